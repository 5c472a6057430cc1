// analysis/perpendicular_to_ellipse.cpp
//
// Foot of the perpendicular from a point p = (x0, y0) to an ellipse Q: the nearest of
// the points of Q whose normal passes through p. Those points lie on the rectangular
// hyperbola H with
//   f0² H(x, y) = (B x + C y + f0 E)(x − x0) − (A x + B y + f0 D)(y − y0),
// zero where the normal (A x + B y + f0 D, B x + C y + f0 E) of Q is parallel to the
// offset from p; the candidates are the intersections of Q and H, in closed form.
//
// For a circle (B = 0, A = C) H has no quadratic part: it is the line through p and the
// centre, with the line at infinity, and the foot is the radial projection of p. At the
// centre itself H vanishes and every point of the circle is a foot; the one returned is
// the point straight along the first image axis from the centre, (cx + ρ, cy).
//
// Conventions: Q and H are f0-scaled, (x/f0, y/f0, 1); points are in pixels.
#include <cmath>

#include "EllipseAnalysis.h"

namespace EllipseAnalysis {

void perpendicular_to_ellipse(const Eigen::Matrix3d& Q, const Eigen::Vector2d& p,
                              Eigen::Vector2d& foot, double f0) {
  const double A = Q(0, 0), B = Q(0, 1), C = Q(1, 1), D = Q(0, 2), E = Q(1, 2);
  const double x0 = p(0), y0 = p(1);  // copied: foot may be the same object as p

  if (B == 0 && A == C && A != 0) {
    // A circle: centre (cx, cy) and radius ρ, ρ² = cx² + cy² − f0² F / A.
    const double cx = -f0 * D / A, cy = -f0 * E / A;
    const double rho2 = cx * cx + cy * cy - f0 * f0 * Q(2, 2) / A;
    const double dx = x0 - cx, dy = y0 - cy;
    // Within rounding of the centre the direction to p means nothing: take the fixed foot.
    if (rho2 > 0 && dx * dx + dy * dy <= 1e-24 * rho2) {
      foot = Eigen::Vector2d(cx + std::sqrt(rho2), cy);
      return;
    }
  }

  Eigen::Matrix3d H;
  H(0, 0) = B;
  H(0, 1) = H(1, 0) = (C - A) * 0.5;
  H(1, 1) = -B;
  H(0, 2) = H(2, 0) = (A * y0 - B * x0 + f0 * E) / (2 * f0);
  H(1, 2) = H(2, 1) = (B * y0 - C * x0 - f0 * D) / (2 * f0);
  H(2, 2) = (D * y0 - E * x0) / f0;

  Eigen::Vector2d candidates[4];
  if (!ellipse_intersections(Q, H, candidates[0], candidates[1], candidates[2],
                             candidates[3], f0)) {
    return;  // no real line pair in the pencil: foot untouched
  }
  // Strictly nearer only: ties keep the earlier candidate, NaN candidates never win, and
  // when none is nearer than 1e99 the foot stays unwritten.
  double best = 1e99;
  for (const Eigen::Vector2d& c : candidates) {
    const double dx = c(0) - x0, dy = c(1) - y0;
    const double d2 = dx * dx + dy * dy;
    if (d2 < best) {
      foot = c;
      best = d2;
    }
  }
}

}  // namespace EllipseAnalysis
