// common/ellipse_distance.cpp
//
// The Euclidean distance from a point to an ellipse. In the ellipse's own
// frame, with the point folded into the first quadrant, the foot x of the
// perpendicular has x_i = y_i e_i² / (t + e_i²) for the root t of
//   F(t) = (e0 y0 / (t + e0²))² + (e1 y1 / (t + e1²))² − 1,
// which is decreasing on t > −e1²; with s = t / e1² the root is bracketed by
// [z1 − 1, ‖(r0 z0, z1)‖ − 1] (z = y/e, r0 = (e0/e1)²) and bisected to the last
// bit (Eberly's construction). The points on an axis are handled in closed
// form.
#include <algorithm>
#include <cmath>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

// Newton steps before bisection takes over; convergence takes fewer than 40 even for
// axis ratios of 10⁶.
constexpr int kNewtonSteps = 100;

// √(u² + v²) without hypot's cost where the squares cannot overflow.
inline double norm2(double u, double v) {
  const double au = std::fabs(u), av = std::fabs(v);
  if (au < 1e150 && av < 1e150) return std::sqrt(au * au + av * av);
  return std::hypot(u, v);
}

// Distance from (y0, y1), y0, y1 ≥ 0, to the ellipse (x0/e0)² + (x1/e1)² = 1,
// e0 ≥ e1 > 0.
double distance_first_quadrant(double e0, double e1, double y0, double y1) {
  if (y1 > 0) {
    if (y0 > 0) {
      const double z0 = y0 / e0, z1 = y1 / e1;
      const double g = z0 * z0 + z1 * z1 - 1;
      if (g == 0) return 0;
      const double r0 = (e0 / e1) * (e0 / e1);
      const double n0 = r0 * z0;
      // In w = s + 1 (so that a root near s = −1, a point just off the major axis inside,
      // keeps its relative precision): G(w) = (n0 / (w + m))² + (z1 / w)² − 1 with
      // m = r0 − 1 ≥ 0, the bracket [z1, ‖(n0, z1)‖] outside or [z1, 1] inside.
      const double m = (e0 - e1) * (e0 + e1) / (e1 * e1);
      double w0 = z1, w1 = g < 0 ? 1 : norm2(n0, z1), w = 1;
      // From w = 1 (the foot at the point itself): G(1) = g, so for a point outside 1 is
      // already left of the root; for one inside, one Newton step from the right lands at
      // or left of it (the tangent lies below the curve). Points near the ellipse, the
      // common case, then take three steps or so.
      if (g < 0) w = std::max(w0, 1 + g / (2 * (n0 * n0 / (r0 * r0 * r0) + z1 * z1)));
      bool settled = false;
      for (int i = 0; i < kNewtonSteps; ++i) {
        const double p = w + m;
        const double a = n0 / p, b = z1 / w;
        const double gw = a * a + b * b - 1;
        if (!(gw > 0)) {  // at the root, or past it by rounding
          settled = true;
          break;
        }
        const double next = w + gw / (2 * (a * a / p + b * b / w));
        if (!(next < w1)) break;  // past the bracket (or NaN): bisect what is left
        if (!(next > w)) {        // no further progress: w is the root to rounding
          settled = true;
          break;
        }
        w = next;
      }
      if (!settled) {
        w0 = w;
        for (int i = 0; i < 2200; ++i) {  // a double interval halves to nothing well before
          w = 0.5 * (w0 + w1);
          if (w == w0 || w == w1) break;
          const double a = n0 / (w + m), b = z1 / w;
          const double gw = a * a + b * b - 1;
          if (gw > 0) {
            w0 = w;
          } else if (gw < 0) {
            w1 = w;
          } else {
            break;
          }
        }
      }
      const double x0 = r0 * y0 / (w + m), x1 = y1 / w;
      return norm2(x0 - y0, x1 - y1);
    }
    return std::fabs(y1 - e1);
  }
  const double numer = e0 * y0, denom = e0 * e0 - e1 * e1;
  if (numer < denom) {  // inside, near the major axis: the foot leaves the axis
    const double xd = numer / denom;
    const double x0 = e0 * xd, x1 = e1 * std::sqrt(1 - xd * xd);
    return std::hypot(x0 - y0, x1);
  }
  return std::fabs(y0 - e0);
}

// The distance of p in the frame of e, whose axis direction is (c, s).
inline double distance_in_frame(const Eigen::Vector2d& p, const EllipseGeometry& e, double c,
                                double s) {
  if (!p.allFinite()) return kNaN;
  const Eigen::Vector2d d = p - e.centre;
  const double u = c * d(0) + s * d(1), v = -s * d(0) + c * d(1);
  return distance_first_quadrant(e.a, e.b, std::fabs(u), std::fabs(v));
}

}  // namespace

double distance_to_ellipse(const Eigen::Vector2d& p, const EllipseGeometry& e) noexcept {
  return distance_in_frame(p, e, std::cos(e.angle), std::sin(e.angle));
}

double rms_distance_to_ellipse(const Eigen::Vector2d* points, int n, const unsigned char* mask,
                               const EllipseGeometry& e) noexcept {
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  double sum = 0;
  int used = 0;
  for (int i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    const double d = distance_in_frame(points[i], e, c, s);
    sum += d * d;
    ++used;
  }
  return used > 0 ? std::sqrt(sum / used) : kNaN;
}

}  // namespace EllipseFitting
