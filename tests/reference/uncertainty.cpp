// tests/reference/uncertainty.cpp
//
// The covariance of θ as first written: each point's ξ ξᵀ and V0[ξ] formed as 6×6 matrices
// and summed. The library sums weighted power sums of the coordinates instead; the
// uncertainty test holds it to this copy to rounding.
#include <Eigen/Eigenvalues>
#include <cmath>

#include "EllipseFitting.h"

namespace reference {

using namespace EllipseFitting;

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
  Eigen::SelfAdjointEigenSolver<Matrix6d> solver(0.5 * (Y + Y.transpose()));
  if (solver.info() != Eigen::Success) return false;
  // Ascending: the smallest eigenvalue belongs to θ (zero); the other five must
  // be positive and not lost in rounding against the largest.
  const auto& l = solver.eigenvalues();
  if (!(l(1) > kRankTolerance * l(5))) return false;
  inverse = ZeroMat6;
  for (int k = 1; k < 6; ++k) {
    const Vector6d v = solver.eigenvectors().col(k);
    inverse += (v * v.transpose()) / l(k);
  }
  inverse = P * inverse * P;  // exactly on the tangent space
  return inverse.allFinite();
}

bool unit(const Vector6d& theta, Vector6d& u) {
  if (!theta.allFinite()) return false;
  const double norm = theta.norm();
  if (!(norm > 0)) return false;
  u = theta / norm;
  return true;
}

}  // namespace

bool theta_covariance_straightforward(const Eigen::Vector2d* points, int n, const Vector6d& theta,
                                      double sigma, CovarianceForm form, double f0, Matrix6d& V) {
  Vector6d t;
  if (n <= 5 || !unit(theta, t) || !std::isfinite(sigma) || !std::isfinite(f0) || !(f0 > 0))
    return false;
  Matrix6d M = ZeroMat6;  // Σ W ξ ξᵀ (W = 1 for the algebraic form)
  Matrix6d S = ZeroMat6;  // L for the Cramér–Rao form, Σ (θ, V0 θ) ξ ξᵀ for the algebraic
  for (int a = 0; a < n; ++a) {
    Eigen::Vector2d p = points[a];
    const Vector6d xi = convert_vec6(p, f0);
    double phi, grad2;
    residual_terms(p, t, f0, phi, grad2);
    const Matrix6d xx = xi * xi.transpose();
    if (form == CovarianceForm::algebraic) {
      M += xx;
      S += grad2 * xx;
    } else {
      const double W = 1 / grad2;
      if (!std::isfinite(W)) return false;
      M += W * xx;
      if (form == CovarianceForm::cramer_rao) S += (W * phi) * (W * phi) * make_cov_mat(p, f0);
    }
  }
  Matrix6d inverse;
  const double s2 = sigma * sigma;
  if (form == CovarianceForm::algebraic) {
    if (!tangent_inverse(M, t, inverse)) return false;
    const Matrix6d R = s2 * inverse * S * inverse;
    if (!R.allFinite()) return false;
    V = 0.5 * (R + R.transpose());
    return true;
  }
  if (!tangent_inverse(form == CovarianceForm::cramer_rao ? Matrix6d(M - S) : M, t, inverse))
    return false;
  V = s2 * inverse;
  return V.allFinite();
}

}  // namespace reference
