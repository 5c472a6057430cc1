// analysis/center_of_circle.cpp
//
// The image of a circle's centre. Under perspective it is not the centre of the image
// ellipse but the image of the direction Q̄⁻¹ n, the pole of the vanishing line of the
// circle's plane with respect to the cone Q̄ = diag(1/f0, 1/f0, 1/f) Q diag(1/f0, 1/f0, 1/f).
// Q⁻¹ comes from the adjugate; the diagonal scalings are folded into k = Q̄⁻¹ n.
//
// Conventions: Q is f0-scaled, (x/f0, y/f0, 1); the centre comes out in pixels.
#include "EllipseAnalysis.h"

namespace EllipseAnalysis {

bool center_of_circle(const Eigen::Matrix3d& Q, const Eigen::Vector3d& n, Eigen::Vector2d& c,
                      double f, double f0) {
  // Adjugate: R_ij is the cofactor of Q_ji.
  Eigen::Matrix3d R;
  R(0, 0) = Q(1, 1) * Q(2, 2) - Q(1, 2) * Q(2, 1);
  R(0, 1) = Q(0, 2) * Q(2, 1) - Q(0, 1) * Q(2, 2);
  R(0, 2) = Q(0, 1) * Q(1, 2) - Q(0, 2) * Q(1, 1);
  R(1, 0) = Q(1, 2) * Q(2, 0) - Q(1, 0) * Q(2, 2);
  R(1, 1) = Q(0, 0) * Q(2, 2) - Q(0, 2) * Q(2, 0);
  R(1, 2) = Q(0, 2) * Q(1, 0) - Q(0, 0) * Q(1, 2);
  R(2, 0) = Q(1, 0) * Q(2, 1) - Q(1, 1) * Q(2, 0);
  R(2, 1) = Q(0, 1) * Q(2, 0) - Q(0, 0) * Q(2, 1);
  R(2, 2) = Q(0, 0) * Q(1, 1) - Q(0, 1) * Q(1, 0);
  const double det = R(0, 0) * Q(0, 0) + R(0, 1) * Q(1, 0) + R(0, 2) * Q(2, 0);
  const Eigen::Matrix3d m = R / det;  // no guard: a singular Q gives non-finite entries

  const double ff0 = f * f0, f0f0 = f0 * f0;
  const double k1 = f0f0 * (m(0, 0) * n(0) + m(0, 1) * n(1)) + ff0 * m(0, 2) * n(2);
  const double k2 = f0f0 * (m(1, 0) * n(0) + m(1, 1) * n(1)) + ff0 * m(1, 2) * n(2);
  const double k3 = ff0 * (m(2, 0) * n(0) + m(2, 1) * n(1)) + f * f * m(2, 2) * n(2);
  c << f * k1 / k3, f * k2 / k3;
  return true;
}

}  // namespace EllipseAnalysis
