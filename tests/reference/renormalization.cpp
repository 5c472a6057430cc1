// tests/reference/renormalization.cpp
//
// The straightforward renormalization, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"
#include "iteration.h"

namespace reference {

using namespace EllipseFitting;

bool renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                     double eps, double f0) {
  iteration::PointArrays a;
  if (!iteration::embed_points(points, n, f0, a)) return false;  // theta left untouched
  const Vector6d* xi = a.xi.get();
  const Matrix6d* V0 = a.V0.get();
  double* W = a.W.get();
  const double r = 1.0 / n;

  return iteration::run_passes(V0, W, n, theta, max_passes, eps, [&] {
    Matrix6d M = ZeroMat6, N = ZeroMat6;
    for (int i = 0; i < n; ++i) {
      M += W[i] * xi[i] * xi[i].transpose();
      N += W[i] * V0[i];
    }
    M *= r;
    N *= r;
    // N is singular (row and column 6 are zero): solve N θ = λ M θ, M on the right. The
    // Cholesky factorisation of M is not checked; a singular M gives whatever the solver
    // makes of it.
    Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
    if (solver.info() != Eigen::Success) return false;  // theta keeps the previous pass
    theta = solver.eigenvectors().col(5);  // scaled to θᵀ M θ = 1
    theta *= 1.0 / theta.norm();
    return true;
  });
}

}  // namespace reference
