// common/ellipse_distance.cpp
//
// The Euclidean distance from a point to an ellipse. In the ellipse's own
// frame, with the point folded into the first quadrant, the foot x of the
// perpendicular has x_i = y_i e_i² / (t + e_i²) for the root t of
//   F(t) = (e0 y0 / (t + e0²))² + (e1 y1 / (t + e1²))² − 1,
// which is decreasing on t > −e1²; with s = t / e1² the root is bracketed by
// [z1 − 1, ‖(r0 z0, z1)‖ − 1] (z = y/e, r0 = (e0/e1)²) and found to the last
// bits by Newton steps safeguarded by bisection (Eberly's construction). The points on an axis are handled in closed
// form.
#include <cmath>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

// ‖(a, b)‖: the plain square root where the squares cannot overflow or underflow
// to nothing, std::hypot (slower) elsewhere.
inline double norm2(double a, double b) {
  const double m = std::fmax(std::fabs(a), std::fabs(b));
  if (m < 1e150 && m > 1e-150) return std::sqrt(a * a + b * b);
  return std::hypot(a, b);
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
      double s0 = z1 - 1, s1 = g < 0 ? 0 : norm2(n0, z1) - 1;
      // s = 0 is the root for a point on the ellipse: contour points start next to it.
      double s = s0 <= 0 && 0 <= s1 ? 0.0 : 0.5 * (s0 + s1);
      // Newton steps on F, kept inside the bracket (a step that leaves it is replaced by
      // bisection), until the root is fixed to below an ulp of s + 1 (and so of s + r0 ≥
      // s + 1, the denominators of the foot) or the bracket closes: F is convex and
      // decreasing, so this ends at the root to rounding in three to five steps instead
      // of ~60 halvings.
      for (int i = 0; i < 2200; ++i) {
        const double i0 = 1 / (s + r0), i1 = 1 / (s + 1);
        const double a = n0 * i0, b = z1 * i1;
        const double gs = a * a + b * b - 1;
        if (gs > 0) {
          s0 = s;
        } else if (gs < 0) {
          s1 = s;
        } else {
          break;
        }
        const double step = gs / (2 * (a * a * i0 + b * b * i1));  // −F / F'
        double next = s + step;
        if (!(next > s0 && next < s1)) next = 0.5 * (s0 + s1);
        if (next == s || next == s0 || next == s1) break;
        s = next;
        // Quadratic convergence: after a step of e, what is left is about e² F'' / 2F',
        // below 1e-17 (s + 1) once e ≤ 1e-9 (s + 1).
        if (std::fabs(step) <= 1e-9 * (s + 1)) break;
      }
      const double x0 = r0 * y0 / (s + r0), x1 = y1 / (s + 1);
      return norm2(x0 - y0, x1 - y1);
    }
    return std::fabs(y1 - e1);
  }
  const double numer = e0 * y0, denom = e0 * e0 - e1 * e1;
  if (numer < denom) {  // inside, near the major axis: the foot leaves the axis
    const double xd = numer / denom;
    const double x0 = e0 * xd, x1 = e1 * std::sqrt(1 - xd * xd);
    return norm2(x0 - y0, x1);
  }
  return std::fabs(y0 - e0);
}

}  // namespace

double distance_to_ellipse(const Eigen::Vector2d& p, const EllipseGeometry& e) noexcept {
  if (!p.allFinite()) return kNaN;
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  const Eigen::Vector2d d = p - e.centre;
  const double u = c * d(0) + s * d(1), v = -s * d(0) + c * d(1);
  return distance_first_quadrant(e.a, e.b, std::fabs(u), std::fabs(v));
}

}  // namespace EllipseFitting
