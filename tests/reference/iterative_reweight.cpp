// tests/reference/iterative_reweight.cpp
//
// The straightforward iterative_reweight, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"
#include "iteration.h"

namespace reference {

using namespace EllipseFitting;

bool iterative_reweight(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                        double eps, double f0) {
  iteration::PointArrays a;
  if (!iteration::embed_points(points, n, f0, a)) return false;  // theta left untouched
  const Vector6d* xi = a.xi.get();
  double* W = a.W.get();
  const double r = 1.0 / n;

  return iteration::run_passes(a.V0.get(), W, n, theta, max_passes, eps, [&] {
    Matrix6d M = ZeroMat6;
    for (int i = 0; i < n; ++i) M += W[i] * xi[i] * xi[i].transpose();
    M *= r;
    Eigen::SelfAdjointEigenSolver<Matrix6d> solver(M, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;  // theta keeps the previous pass
    theta = solver.eigenvectors().col(0);  // unit norm, the solver's sign
    return true;
  });
}

}  // namespace reference
