// tests/reference/taubin.cpp
//
// The straightforward taubin, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.

#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"

namespace reference {

using namespace EllipseFitting;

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
