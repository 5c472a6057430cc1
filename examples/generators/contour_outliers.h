// examples/generators/contour_outliers.h
//
// Seeded synthetic edge contours: noisy points on an arc of a known ellipse, mixed with the
// two kinds of outliers an edge detector produces, points scattered over the image region
// (neighbouring edges, texture) and a short straight spur leaving the contour. Used by
// make_contour_outliers (the example file and its picture), by the robust-fit tests and
// by the benchmark. Header only; needs the toolkit's MT19937 (ellipse_common).
//
// Randomness: init_genrand(seed), then, in this order, one Box–Muller pair per arc point,
// one per spur point, and two genrand_res53 draws per candidate scattered point. The
// generator is process-wide, so a call restarts its sequence. The pairs are
// standard_normal.h's, as in make_sim; z0 perturbs x, z1 y.
//
// Outliers keep a clearance of at least `clearance` pixels from the ellipse: a point nearer
// than a few σ cannot be told from a noisy contour point by any method, so calling it an
// outlier would only blur what the tests measure. Scattered points are drawn uniformly in
// the ellipse's axis-aligned bounding box grown by `margin` on each side and redrawn while
// they fall in the band |r − 1| · b < clearance, where r is the point's normalised radius
// √((u/a)² + (v/b)²) in the ellipse frame. (r − 1) · b is a lower bound of the distance to
// the ellipse (the gap between the ellipse and its scaled copy through the point is
// narrowest at the minor vertices), so the band holds every point nearer than clearance.
#ifndef ELLIPSE_TOOLKIT_CONTOUR_OUTLIERS_H
#define ELLIPSE_TOOLKIT_CONTOUR_OUTLIERS_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "EllipseFitting.h"
#include "standard_normal.h"

namespace contour_outliers {

struct Scene {
  // The ellipse: centre, semi-axes a ≥ b, angle of the a-axis from the first image axis.
  double cx = 200, cy = 150, a = 150, b = 90, angle_deg = 30;
  // The contour: n_arc points at equal steps of the angular parameter over
  // [arc_from_deg, arc_to_deg] (both ends included), each coordinate with N(0, σ²) noise.
  double arc_from_deg = 0, arc_to_deg = 240;
  int n_arc = 140;
  double sigma = 1.0;
  // Scattered outliers, uniform in the bounding box grown by margin pixels.
  int n_scattered = 40;
  double margin = 20;
  // The spur: n_spur points at spacing spur_step along a straight line that leaves the
  // contour at angular parameter spur_at_deg, turned spur_turn_deg from the outward normal.
  // It starts where its distance along the normal reaches clearance + 3σ, so that its
  // noisy points keep the clearance too. Same noise as the arc.
  int n_spur = 20;
  double spur_at_deg = 120, spur_turn_deg = 35, spur_step = 1.5;
  double clearance = 10;
};

struct Contour {
  std::vector<Eigen::Vector2d> points;  // arc points, then the spur, then scattered points
  std::vector<bool> on_ellipse;         // true for the arc points
};

// The contour of scene s with seed seed.
inline Contour make_contour(const Scene& s, unsigned long seed) {
  const double deg = M_PI / 180;
  const double c = std::cos(s.angle_deg * deg), sn = std::sin(s.angle_deg * deg);
  auto at = [&](double t) {  // point at angular parameter t
    const double u = s.a * std::cos(t), v = s.b * std::sin(t);
    return Eigen::Vector2d(s.cx + u * c - v * sn, s.cy + u * sn + v * c);
  };
  auto outward_normal = [&](double t) {
    const double nu = s.b * std::cos(t), nv = s.a * std::sin(t);  // ∝ (u/a², v/b²)
    const Eigen::Vector2d n(nu * c - nv * sn, nu * sn + nv * c);
    return Eigen::Vector2d(n / n.norm());
  };

  Contour out;
  init_genrand(seed);
  double z0, z1;
  for (int i = 0; i < s.n_arc; ++i) {
    const double t =
        (s.n_arc > 1 ? s.arc_from_deg + (s.arc_to_deg - s.arc_from_deg) * i / (s.n_arc - 1)
                     : s.arc_from_deg) *
        deg;
    sampling::standard_normal_pair(z0, z1);
    out.points.push_back(at(t) + s.sigma * Eigen::Vector2d(z0, z1));
    out.on_ellipse.push_back(true);
  }

  const double ts = s.spur_at_deg * deg, turn = s.spur_turn_deg * deg;
  const Eigen::Vector2d nrm = outward_normal(ts);
  const Eigen::Vector2d dir(nrm(0) * std::cos(turn) - nrm(1) * std::sin(turn),
                            nrm(0) * std::sin(turn) + nrm(1) * std::cos(turn));
  const double start = (s.clearance + 3 * s.sigma) / std::cos(turn);
  for (int i = 0; i < s.n_spur; ++i) {
    sampling::standard_normal_pair(z0, z1);
    out.points.push_back(at(ts) + (start + i * s.spur_step) * dir +
                         s.sigma * Eigen::Vector2d(z0, z1));
    out.on_ellipse.push_back(false);
  }

  const double hx = std::hypot(s.a * c, s.b * sn) + s.margin;
  const double hy = std::hypot(s.a * sn, s.b * c) + s.margin;
  for (int i = 0; i < s.n_scattered; ++i) {
    Eigen::Vector2d p;
    for (int tries = 0; tries < 1000; ++tries) {  // the band is a small part of the box
      p = Eigen::Vector2d(s.cx + hx * (2 * genrand_res53() - 1),
                          s.cy + hy * (2 * genrand_res53() - 1));
      const double dx = p(0) - s.cx, dy = p(1) - s.cy;
      const double u = dx * c + dy * sn, v = -dx * sn + dy * c;
      const double r = std::hypot(u / s.a, v / s.b);
      if (std::fabs(r - 1) * s.b >= s.clearance) break;
    }
    out.points.push_back(p);
    out.on_ellipse.push_back(false);
  }
  return out;
}

// The benchmark's set: n points on the whole ellipse of Scene's defaults with σ = 1 px,
// of which a fraction outlier_ratio are outliers, a fifth of them (at most 20) in the spur
// and the rest scattered.
inline Contour make_contour_with_outliers(int n, double outlier_ratio, unsigned long seed) {
  Scene s;
  const int n_out = static_cast<int>(std::lround(n * outlier_ratio));
  s.n_arc = n - n_out;
  s.arc_from_deg = 0;
  s.arc_to_deg = 360.0 * (s.n_arc - 1) / (s.n_arc > 0 ? s.n_arc : 1);  // no doubled end
  s.n_spur = std::min(20, n_out / 5);
  s.n_scattered = n_out - s.n_spur;
  return make_contour(s, seed);
}

}  // namespace contour_outliers

#endif  // ELLIPSE_TOOLKIT_CONTOUR_OUTLIERS_H
