// tests/reference/taubin.cpp
//
// The straightforward taubin, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"

namespace reference {

using namespace EllipseFitting;

namespace {

// The generalised solver factors M by Cholesky without checking the factorisation, and
// hands back meaningless numbers when M is singular: fewer than six points, or points lying
// exactly on one conic. M counts as positive definite when its Cholesky factorisation
// succeeds and its estimated reciprocal condition number is at least machine epsilon; below
// that, M is singular to working precision, and whether the factorisation itself succeeds
// is decided by rounding alone. A NaN estimate passes, so NaN input reaches the solver.
// The same test guards hyperls and fitzgibbon.
bool moment_matrix_is_definite(const Matrix6d& M) {
  const Eigen::LLT<Matrix6d> llt(M);
  if (llt.info() != Eigen::Success) return false;
  return !(llt.rcond() < std::numeric_limits<double>::epsilon());
}

}  // namespace

bool taubin(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  Matrix6d M = ZeroMat6;
  Matrix6d N = ZeroMat6;
  for (int a = 0; a < n; ++a) {
    const Vector6d xi = convert_vec6(points[a], f0);
    M += xi * xi.transpose();
    N += make_cov_mat(points[a], f0);
  }
  const double r = 1.0 / n;
  M *= r;
  N *= r;
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  // N is singular (row and column 6 are zero): solve N θ = λ M θ, M on the right.
  Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
  if (solver.info() != Eigen::Success) return false;  // theta left untouched
  theta = solver.eigenvectors().col(5);  // largest λ, scaled so that θᵀ M θ = 1
  theta *= 1.0 / theta.norm();
  return true;
}

}  // namespace reference
