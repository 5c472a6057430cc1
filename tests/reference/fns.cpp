// tests/reference/fns.cpp
//
// The straightforward fns, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"
#include "iteration.h"

namespace reference {

using namespace EllipseFitting;

bool fns_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n, Vector6d& theta,
              Matrix6d& M, int max_passes, double eps) {
  theta = ZeroVec6;  // never read: the first pass has L = 0
  if (n <= 0) {
    M = ZeroMat6;
    return false;  // W left untouched
  }
  const double dn = n;

  return iteration::run_passes(V0, W, n, theta, max_passes, eps, [&] {
    M = ZeroMat6;  // the caller's matrix holds the undivided sum of the last pass
    Matrix6d L = ZeroMat6;
    for (int a = 0; a < n; ++a) {
      M += W[a] * xi[a] * xi[a].transpose();
      const double s = W[a] * xi[a].dot(theta);  // θ of the previous pass
      L += (s * s) * V0[a];
    }
    const Matrix6d X = (M - L) / dn;
    Eigen::SelfAdjointEigenSolver<Matrix6d> solver(X, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;  // theta keeps the previous pass
    theta = solver.eigenvectors().col(0);  // unit norm, the solver's sign
    return true;
  });
}

bool fns(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes, double eps,
         double f0) {
  iteration::PointArrays a;
  if (!iteration::embed_points(points, n, f0, a)) return false;  // theta left untouched
  Matrix6d M;  // the core's moment sum; FNS itself has no use for it
  return fns_core(a.xi.get(), a.V0.get(), a.W.get(), n, theta, M, max_passes, eps);
}

}  // namespace reference
