// fitting/uncertainty.cpp
//
// The uncertainty of a fit: the noise level from the residual, the first-order
// covariance of θ for the estimator family (the header derives both forms), and
// its propagation to the ellipse's geometry through the exact Jacobian of θ →
// (centre, semi-axes, angle).
//
// Every covariance of θ lives on the tangent space of the unit sphere at θ: the
// matrices are projected with P = I − θθᵀ before their rank-5 inverse, so θ is
// their exact null vector whichever estimator produced it (only FNS makes θ an
// exact eigenvector of its own matrix). File-local steps: residual_terms,
// tangent_inverse.
#include <cmath>

#include "EllipseFitting.h"
#include "eigenproblems.h"

namespace EllipseFitting {

namespace {

// Below this ratio to the largest, an eigenvalue of a projected moment matrix
// is rounding noise: the points do not determine the conic (collinear, or too
// few distinct ones).
constexpr double kRankTolerance = 1e-12;

// The conic's left side (ξ, θ) and its squared gradient (θ, V0[ξ] θ) at p.
inline void residual_terms(const Eigen::Vector2d& p, const Vector6d& t, double f0, double& phi,
                           double& grad2) {
  const double x = p(0), y = p(1);
  const double gx = t(0) * x + t(1) * y + f0 * t(3);
  const double gy = t(1) * x + t(2) * y + f0 * t(4);
  phi = x * (gx + t(3) * f0) + y * (gy + t(4) * f0) + f0 * f0 * t(5);
  grad2 = 4 * (gx * gx + gy * gy);
}

// (P X P)⁻₅ for the unit θ: false when X is not finite or its projection is not
// of rank 5 with positive eigenvalues.
bool tangent_inverse(const Matrix6d& X, const Vector6d& theta, Matrix6d& inverse) {
  if (!X.allFinite()) return false;
  const Matrix6d P = Matrix6d::Identity() - theta * theta.transpose();
  const Matrix6d Y = P * X * P;
  Vector6d l;
  Matrix6d vectors;
  if (!symmetric_eigen(0.5 * (Y + Y.transpose()), l, vectors)) return false;
  // Ascending: the smallest eigenvalue belongs to θ (zero); the other five must
  // be positive and not lost in rounding against the largest.
  if (!(l(1) > kRankTolerance * l(5))) return false;
  inverse = ZeroMat6;
  for (int k = 1; k < 6; ++k) {
    const Vector6d v = vectors.col(k);
    inverse += (v * v.transpose()) / l(k);
  }
  inverse = P * inverse * P;  // exactly on the tangent space
  return inverse.allFinite();
}

// Σ w ξ ξᵀ without forming it per point: every entry of ξ ξᵀ, ξ = (x², 2xy, y², 2f0 x,
// 2f0 y, f0²), is a constant times a monomial x^i y^j of degree at most four, so the sum is
// fixed by the fifteen weighted power sums P_ij = Σ w x^i y^j (i + j ≤ 4). The sums are
// the matrix's own entries grouped differently (no subtraction anywhere), so they carry no
// extra cancellation; the coordinates are used unscaled, as the per-point products would.
struct PowerSums {
  double p[5][5] = {};  // p[i][j] = Σ w x^i y^j, i + j ≤ 4
  void add(double x, double y, double w) {
    const double x2 = x * x, y2 = y * y;
    const double wx = w * x, wy = w * y, wx2 = w * x2, wy2 = w * y2, wxy = wx * y;
    p[0][0] += w;
    p[1][0] += wx;
    p[0][1] += wy;
    p[2][0] += wx2;
    p[1][1] += wxy;
    p[0][2] += wy2;
    p[3][0] += wx2 * x;
    p[2][1] += wx2 * y;
    p[1][2] += wy2 * x;
    p[0][3] += wy2 * y;
    p[4][0] += wx2 * x2;
    p[3][1] += wx2 * x * y;
    p[2][2] += wx2 * y2;
    p[1][3] += wy2 * x * y;
    p[0][4] += wy2 * y2;
  }
  Matrix6d moment(double f0) const {
    // ξ_k = c_k x^(i_k) y^(j_k).
    const double c[6] = {1, 2, 1, 2 * f0, 2 * f0, f0 * f0};
    const int i[6] = {2, 1, 0, 1, 0, 0}, j[6] = {0, 1, 2, 0, 1, 0};
    Matrix6d M;
    for (int r = 0; r < 6; ++r)
      for (int k = r; k < 6; ++k) M(r, k) = M(k, r) = c[r] * c[k] * p[i[r] + i[k]][j[r] + j[k]];
    return M;
  }
};

// Σ w V0[ξ] from the six sums of its monomials x², xy, y², x, y (and f0², which V0 holds
// on its D and E diagonal).
struct Quadratic {
  double xx = 0, xy = 0, yy = 0, x = 0, y = 0, w = 0;
  void add(double px, double py, double pw) {
    const double wx = pw * px, wy = pw * py;
    xx += wx * px;
    xy += wx * py;
    yy += wy * py;
    x += wx;
    y += wy;
    w += pw;
  }
  Matrix6d cov(double f0) const {
    Matrix6d V = ZeroMat6;
    V(0, 0) = 4 * xx;
    V(0, 1) = V(1, 0) = 4 * xy;
    V(0, 3) = V(3, 0) = 4 * f0 * x;
    V(1, 1) = 4 * (xx + yy);
    V(1, 2) = V(2, 1) = 4 * xy;
    V(1, 3) = V(3, 1) = 4 * f0 * y;
    V(1, 4) = V(4, 1) = 4 * f0 * x;
    V(2, 2) = 4 * yy;
    V(2, 4) = V(4, 2) = 4 * f0 * y;
    V(3, 3) = V(4, 4) = 4 * f0 * f0 * w;
    return V;
  }
};

bool unit(const Vector6d& theta, Vector6d& u) {
  if (!theta.allFinite()) return false;
  const double norm = theta.norm();
  if (!(norm > 0)) return false;
  u = theta / norm;
  return true;
}

}  // namespace

bool noise_level(const Eigen::Vector2d* points, int n, const Vector6d& theta, double f0,
                 double& sigma) noexcept {
  Vector6d t;
  if (n <= 5 || !unit(theta, t) || !std::isfinite(f0) || !(f0 > 0)) return false;
  double sum = 0;
  for (int a = 0; a < n; ++a) {
    double phi, grad2;
    residual_terms(points[a], t, f0, phi, grad2);
    const double d2 = phi * phi / grad2;
    if (!std::isfinite(d2)) return false;
    sum += d2;
  }
  sigma = std::sqrt(sum / (n - 5));
  return true;
}

bool theta_covariance(const Eigen::Vector2d* points, int n, const Vector6d& theta, double sigma,
                      CovarianceForm form, double f0, Matrix6d& V) noexcept {
  Vector6d t;
  if (n <= 5 || !unit(theta, t) || !std::isfinite(sigma) || !std::isfinite(f0) || !(f0 > 0))
    return false;
  // M = Σ w ξ ξᵀ and S (L for the Cramér–Rao form, Σ (θ, V0 θ) ξ ξᵀ for the algebraic one)
  // from weighted power sums: the moment sums and, for L, the six sums of V0's monomials.
  PowerSums m, s;
  Quadratic l;
  for (int a = 0; a < n; ++a) {
    const double x = points[a](0), y = points[a](1);
    double phi, grad2;
    residual_terms(points[a], t, f0, phi, grad2);
    if (form == CovarianceForm::algebraic) {
      m.add(x, y, 1);
      s.add(x, y, grad2);
    } else {
      const double W = 1 / grad2;
      if (!std::isfinite(W)) return false;
      m.add(x, y, W);
      if (form == CovarianceForm::cramer_rao) l.add(x, y, (W * phi) * (W * phi));
    }
  }
  const Matrix6d M = m.moment(f0);
  Matrix6d inverse;
  const double s2 = sigma * sigma;
  if (form == CovarianceForm::algebraic) {
    if (!tangent_inverse(M, t, inverse)) return false;
    const Matrix6d R = s2 * inverse * s.moment(f0) * inverse;
    if (!R.allFinite()) return false;
    V = 0.5 * (R + R.transpose());
    return true;
  }
  if (!tangent_inverse(form == CovarianceForm::cramer_rao ? Matrix6d(M - l.cov(f0)) : M, t,
                       inverse))
    return false;
  V = s2 * inverse;
  return V.allFinite();
}

bool ellipse_geometry_jacobian(const Vector6d& theta, double f0, Vector5d& geometry,
                               Eigen::Matrix<double, 5, 6>& J) noexcept {
  Eigen::Vector2d centre;
  double a, b, angle;
  if (!conic_to_ellipse(theta, f0, centre, a, b, angle)) return false;
  // The branch conic_to_ellipse takes: A + C > 0. g(θ) = g(sθ), so ∂g/∂θ = s
  // ∂g/∂θ'.
  const double s = (theta(0) + theta(2) < 0) ? -1.0 : 1.0;
  const Vector6d t = s * theta;
  const double A = t(0), B = t(1), C = t(2), D = t(3), E = t(4), F = t(5);
  const double det = A * C - B * B;
  // In the scaled coordinates u = (x, y)/f0: the centre u_c = −A2⁻¹ d solves A2
  // u_c + d = 0, so du_c = −A2⁻¹ (dA2 u_c + dd).
  const double ux = -(C * D - B * E) / det, uy = -(A * E - B * D) / det;
  Eigen::Matrix2d A2inv;
  A2inv << C / det, -B / det, -B / det, A / det;
  Eigen::Matrix<double, 2, 6> R;  // ∂(A2 u_c + d)/∂θ at fixed u_c
  R << ux, uy, 0, 1, 0, 0,        //
      0, ux, uy, 0, 1, 0;
  const Eigen::Matrix<double, 2, 6> dc = -f0 * (A2inv * R);
  // k = −(F + dᵀ u_c) = −φ(u_c): the gradient of φ in u vanishes at the centre,
  // so dk = −∂φ/∂θ at fixed u = −(ux², 2 ux uy, uy², 2ux, 2uy, 1).
  Vector6d dk;
  dk << -ux * ux, -2 * ux * uy, -uy * uy, -2 * ux, -2 * uy, -1;
  const double k = -(F + D * ux + E * uy);
  // a = f0 √(k/λ_a), b = f0 √(k/λ_b), λ_a ≤ λ_b the eigenvalues of A2 with unit
  // eigenvectors along the a-axis (cos ψ, sin ψ) and the b-axis (−sin ψ, cos
  // ψ); dλ = vᵀ dA2 v. For a circle ψ = 0 (as conic_to_ellipse reports it)
  // gives one-sided derivatives of the sorted axes, finite.
  const double c = std::cos(angle), sn = std::sin(angle);
  const double la = c * c * A + 2 * c * sn * B + sn * sn * C;
  const double lb = sn * sn * A - 2 * c * sn * B + c * c * C;
  Vector6d dla, dlb;
  dla << c * c, 2 * c * sn, sn * sn, 0, 0, 0;
  dlb << sn * sn, -2 * c * sn, c * c, 0, 0, 0;
  const Vector6d da = 0.5 * a * (dk / k - dla / la);
  const Vector6d db = 0.5 * b * (dk / k - dlb / lb);
  // ψ = ½ atan2(−2B, C − A): dψ = ½ (X dY − Y dX) / (X² + Y²), X = C − A, Y =
  // −2B; not finite for a circle (X = Y = 0).
  const double X = C - A, Y = -2 * B, r2 = X * X + Y * Y;
  Vector6d dpsi;
  dpsi << 0.5 * Y / r2, -X / r2, -0.5 * Y / r2, 0, 0, 0;
  if (!(r2 > 0)) dpsi.head<3>().setConstant(kNaN);

  geometry << centre(0), centre(1), a, b, angle;
  J.row(0) = s * dc.row(0);
  J.row(1) = s * dc.row(1);
  J.row(2) = s * da.transpose();
  J.row(3) = s * db.transpose();
  J.row(4) = s * dpsi.transpose();
  return true;
}

bool geometry_covariance(const Vector6d& theta, const Matrix6d& V_theta, double f0,
                         Matrix5d& V_geometry) noexcept {
  if (!V_theta.allFinite()) return false;
  Vector5d g;
  Eigen::Matrix<double, 5, 6> J;
  if (!ellipse_geometry_jacobian(theta, f0, g, J)) return false;
  // V_theta is the covariance of the unit θ; the Jacobian is taken at that
  // scale.
  J *= theta.norm();
  Matrix5d G = Matrix5d::Zero();
  // The angle's row may be NaN (a circle): keep it out of the other entries.
  const Eigen::Matrix<double, 4, 6> J4 = J.topRows<4>();
  G.topLeftCorner<4, 4>() = J4 * V_theta * J4.transpose();
  const Eigen::Matrix<double, 1, 6> j5 = J.row(4);
  if (j5.allFinite()) {
    G.block<4, 1>(0, 4) = J4 * V_theta * j5.transpose();
    G.block<1, 4>(4, 0) = G.block<4, 1>(0, 4).transpose();
    G(4, 4) = (j5 * V_theta * j5.transpose())(0, 0);
  } else {
    G.row(4).setConstant(kNaN);
    G.col(4).setConstant(kNaN);
  }
  V_geometry = 0.5 * (G + G.transpose());
  return true;
}

bool centre_confidence_ellipse(const Eigen::Vector2d& centre, const Matrix5d& V_geometry,
                               double level, Eigen::Vector2d& ellipse_centre, double& a, double& b,
                               double& angle) noexcept {
  if (!(level > 0 && level < 1) || !centre.allFinite()) return false;
  const Eigen::Matrix2d Vc = V_geometry.topLeftCorner<2, 2>();
  if (!Vc.allFinite()) return false;
  // Eigen-decomposition of the symmetric 2×2 block in closed form.
  const double p = Vc(0, 0), q = 0.5 * (Vc(0, 1) + Vc(1, 0)), r = Vc(1, 1);
  const double m = 0.5 * (p + r), h = std::hypot(0.5 * (p - r), q);
  const double l1 = m + h, l2 = m - h;
  if (!(l2 > 0)) return false;
  const double chi2 = -2 * std::log1p(-level);  // χ² with two degrees of freedom
  double psi = 0.5 * std::atan2(2 * q, p - r);  // direction of the larger variance
  if (psi <= -0.5 * M_PI) psi += M_PI;
  ellipse_centre = centre;
  a = std::sqrt(chi2 * l1);
  b = std::sqrt(chi2 * l2);
  angle = psi;
  return true;
}

}  // namespace EllipseFitting
