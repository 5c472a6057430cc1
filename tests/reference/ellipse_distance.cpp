// tests/reference/ellipse_distance.cpp
//
// The Euclidean distance from a point to an ellipse by bisection to the last bit, the
// straightforward form the library's Newton steps are held to. In the ellipse's own
// frame, with the point folded into the first quadrant, the foot x of the
// perpendicular has x_i = y_i e_i² / (t + e_i²) for the root t of
//   F(t) = (e0 y0 / (t + e0²))² + (e1 y1 / (t + e1²))² − 1,
// which is decreasing on t > −e1²; with s = t / e1² the root is bracketed by
// [z1 − 1, ‖(r0 z0, z1)‖ − 1] (z = y/e, r0 = (e0/e1)²) and bisected to the last
// bit (Eberly's construction). The points on an axis are handled in closed
// form.
#include <cmath>

#include "EllipseFitting.h"

namespace reference {

using namespace EllipseFitting;

namespace {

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
      // Bisected in w = s + 1, m = r0 − 1: a root near s = −1 keeps its precision there.
      const double m = (e0 - e1) * (e0 + e1) / (e1 * e1);
      double w0 = z1, w1 = g < 0 ? 1 : std::hypot(n0, z1), w = 0;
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
      const double x0 = r0 * y0 / (w + m), x1 = y1 / w;
      return std::hypot(x0 - y0, x1 - y1);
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

}  // namespace

double distance_to_ellipse_bisection(const Eigen::Vector2d& p, const EllipseGeometry& e) {
  if (!p.allFinite()) return kNaN;
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  const Eigen::Vector2d d = p - e.centre;
  const double u = c * d(0) + s * d(1), v = -s * d(0) + c * d(1);
  return distance_first_quadrant(e.a, e.b, std::fabs(u), std::fabs(v));
}

}  // namespace reference
