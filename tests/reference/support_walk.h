// tests/reference/support_walk.h
//
// The support walk of an ellipse in its plain form: every sample's steps taken (no screen
// by the dilated map, no early stop), each step in the loop over distances and sides as the
// walk first had it. Kept as the reference that detection_test compares
// EllipseDetection::stages::ellipse_support with, score, coverage, supporters and offsets.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_SUPPORT_WALK_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_SUPPORT_WALK_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "detection_stages.h"

namespace reference {

struct SupportWalk {
  double score = 0, coverage = 0;
  std::vector<int> supporters;  // sorted, each once
  std::vector<float> offsets;   // per sample inside the image, NaN where none
};

inline SupportWalk support_walk(const EllipseDetection::stages::EdgeMap& map,
                                const EllipseDetection::stages::Ellipse& e, int polarity,
                                const EllipseDetection::DetectionParams& params) {
  using EllipseDetection::stages::floor_to_int;
  SupportWalk r;
  const double perimeter =
      M_PI * (3 * (e.a + e.b) - std::sqrt((3 * e.a + e.b) * (e.a + 3 * e.b)));
  const int samples = std::max(16, static_cast<int>(std::ceil(perimeter)));
  const double dt = 2 * M_PI / samples;
  const double cu = std::cos(e.angle), su = std::sin(e.angle);
  const double reach = params.support_distance + 0.005 * e.a;
  const double min_cos = std::cos(params.support_angle_deg * M_PI / 180.0);
  // cos t, sin t of the samples: from (1, 0), each the last rotated by dt and renormalised.
  const double cd = std::cos(dt), sd = std::sin(dt);
  double ct = 1, st = 0, inside = 0, supported = 0;
  for (int i = 0; i < samples; ++i) {
    if (i > 0) {
      const double c2 = ct * cd - st * sd, s2 = st * cd + ct * sd;
      const double n = 1 / std::sqrt(c2 * c2 + s2 * s2);
      ct = c2 * n;
      st = s2 * n;
    }
    const double px = e.centre.x() + e.a * ct * cu - e.b * st * su;
    const double py = e.centre.y() + e.a * ct * su + e.b * st * cu;
    if (px < 1 || py < 1 || px > map.width - 2 || py > map.height - 2) continue;
    const double w = std::sqrt(e.a * e.a * st * st + e.b * e.b * ct * ct) * dt;
    inside += w;
    const double gx = ct / e.a, gy = st / e.b;
    double nx = gx * cu - gy * su, ny = gx * su + gy * cu;
    const double nn = 1 / std::sqrt(nx * nx + ny * ny);
    nx *= nn;
    ny *= nn;
    int hit = -1;
    float offset = NAN;
    int last_x[2] = {INT_MIN, INT_MIN}, last_y[2] = {INT_MIN, INT_MIN};
    for (double s = 0; s <= reach && hit < 0; s += 0.5) {
      for (int side = 0; side < (s > 0 ? 2 : 1) && hit < 0; ++side) {
        const double o = side == 0 ? s : -s;
        const int x = floor_to_int(px + o * nx + 0.5);
        const int y = floor_to_int(py + o * ny + 0.5);
        if (x == last_x[side] && y == last_y[side]) continue;
        last_x[side] = x;
        last_y[side] = y;
        if (s == 0) {
          last_x[1] = x;
          last_y[1] = y;
        }
        const int k = map.at(x, y);
        if (k < 0) continue;
        const EllipseDetection::stages::EdgePoint& q = map.points[k];
        const double along_normal = (q.x - px) * nx + (q.y - py) * ny;
        if (std::abs(along_normal) > reach) continue;
        const double c = q.nx * nx + q.ny * ny;
        const bool along = polarity > 0 ? -c >= min_cos : polarity < 0 ? c >= min_cos
                                                                        : std::abs(c) >= min_cos;
        if (along) {
          hit = k;
          offset = static_cast<float>(along_normal);
        }
      }
    }
    if (hit >= 0) {
      supported += w;
      r.supporters.push_back(hit);
    }
    r.offsets.push_back(offset);
  }
  std::sort(r.supporters.begin(), r.supporters.end());
  r.supporters.erase(std::unique(r.supporters.begin(), r.supporters.end()), r.supporters.end());
  r.coverage = supported / perimeter;
  r.score = inside >= 8.0 ? supported / inside : 0.0;
  return r;
}

}  // namespace reference

#endif
