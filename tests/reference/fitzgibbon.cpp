// tests/reference/fitzgibbon.cpp
//
// The straightforward fitzgibbon, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.

#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"

namespace reference {

using namespace EllipseFitting;

bool fitzgibbon(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  Matrix6d M = ZeroMat6;
  for (int a = 0; a < n; ++a) {
    const Vector6d xi = convert_vec6(points[a], f0);
    M += xi * xi.transpose();
  }
  const double r = 1.0 / n;
  M *= r;
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  // θᵀ N_c θ = 2AC − 2B².
  Matrix6d Nc = ZeroMat6;
  Nc(0, 2) = 1;
  Nc(2, 0) = 1;
  Nc(1, 1) = -2;

  Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(Nc, M);
  if (solver.info() != Eigen::Success) return false;  // theta left untouched
  theta = solver.eigenvectors().col(5);  // the one positive λ: the ellipse
  theta *= 1.0 / theta.norm();
  return true;
}

}  // namespace reference
