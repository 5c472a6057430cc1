// common/conic_parameters.cpp
//
// The geometric parameters (centre, semi-axes, orientation) of the ellipse given by θ.
// Writing the conic as uᵀ A2 u + 2 dᵀ u + F = 0 in the scaled coordinates u = (x, y)/f0,
// with A2 = ((A, B), (B, C)) and d = (D, E), the centre is u_c = −A2⁻¹ d and the curve is
// (u − u_c)ᵀ A2 (u − u_c) = k with k = −(F + dᵀ u_c). For A + C > 0 it is a real ellipse
// exactly when det A2 = AC − B² > 0 and k > 0; the semi-axes are √(k/λ) for the two
// eigenvalues λ of A2, and the long one lies along the eigenvector of the smaller λ.
#include <cmath>
#include <utility>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {
// Relative size of k below which it is cancellation noise: 64 units in the last place.
constexpr double kPointEllipse = 64 * 2.220446049250313e-16;
}  // namespace

bool conic_to_ellipse(const Vector6d& theta, double f0, Eigen::Vector2d& centre, double& a,
                      double& b, double& angle) {
  if (!theta.allFinite() || !std::isfinite(f0) || !(f0 > 0)) return false;
  // The curve does not depend on the scale of θ; make A + C positive so that a real
  // ellipse has a positive definite A2 and a positive k.
  const double s = (theta(0) + theta(2) < 0) ? -1.0 : 1.0;
  const double A = s * theta(0), B = s * theta(1), C = s * theta(2);
  const double D = s * theta(3), E = s * theta(4), F = s * theta(5);

  const double det = A * C - B * B;
  if (!(det > 0)) return false;  // hyperbola, parabola, line pair (and NaN)
  const double ux = -(C * D - B * E) / det;
  const double uy = -(A * E - B * D) / det;
  const double k = -(F + D * ux + E * uy);
  // k ≤ 0 is an imaginary ellipse. A k that is only the rounding left by the cancellation
  // of its three terms is the single point u_c: its axes would be rounding noise.
  const double terms = std::abs(F) + std::abs(D * ux) + std::abs(E * uy);
  if (!(k > kPointEllipse * terms)) return false;

  // Eigenvalues of A2: λ2 = m + r is free of cancellation; λ1 = det / λ2 avoids m − r.
  const double m = 0.5 * (A + C);
  const double r = std::hypot(0.5 * (A - C), B);
  const double l2 = m + r;
  const double l1 = det / l2;
  double a_out = f0 * std::sqrt(k / l1);
  double b_out = f0 * std::sqrt(k / l2);
  if (a_out < b_out) std::swap(a_out, b_out);  // a circle, off by rounding
  // The quadratic form along direction ψ is m + ((A − C)/2) cos 2ψ + B sin 2ψ; it is
  // smallest, and the radius largest, at 2ψ = atan2(−2B, C − A).
  double psi = 0.5 * std::atan2(-2 * B, C - A);
  if (psi <= -0.5 * M_PI) psi += M_PI;  // atan2(−0, negative) is −π
  const Eigen::Vector2d c(f0 * ux, f0 * uy);
  if (!c.allFinite() || !std::isfinite(a_out) || !(b_out > 0)) return false;

  centre = c;
  a = a_out;
  b = b_out;
  angle = psi;
  return true;
}

}  // namespace EllipseFitting
