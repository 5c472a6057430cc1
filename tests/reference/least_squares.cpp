// tests/reference/least_squares.cpp
//
// The straightforward least_squares, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"

namespace reference {

using namespace EllipseFitting;

bool least_squares(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no moment matrix to average; theta left untouched
  Matrix6d M = ZeroMat6;
  for (int a = 0; a < n; ++a) {
    const Vector6d xi = convert_vec6(points[a], f0);
    M += xi * xi.transpose();
  }
  const double r = 1.0 / n;
  M *= r;

  Eigen::SelfAdjointEigenSolver<Matrix6d> solver(M, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return false;  // theta left untouched
  theta = solver.eigenvectors().col(0);
  return true;
}

}  // namespace reference
