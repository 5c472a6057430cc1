// tests/reference/hyper_renormalization.cpp
//
// The straightforward hyper_renormalization, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <Eigen/Eigenvalues>
#include <cmath>

#include "EllipseFitting.h"
#include "reference.h"
#include "iteration.h"

namespace reference {

using namespace EllipseFitting;

bool hyper_renormalization_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n,
                                Vector6d& theta, int max_passes, double eps) {
  if (n <= 0) return false;  // theta and W left untouched
  Eigen::Matrix<double, 1, 6> e;
  e << 1, 0, 1, 0, 0, 0;
  const double dn = n;
  const double nn = dn * dn;

  return iteration::run_passes(V0, W, n, theta, max_passes, eps, [&] {
    Matrix6d M = ZeroMat6, N1 = ZeroMat6, N2 = ZeroMat6;
    for (int a = 0; a < n; ++a) {
      M += W[a] * xi[a] * xi[a].transpose();
      const Matrix6d xi_e = xi[a] * e;
      N1 += W[a] * (V0[a] + Sym2(xi_e));
    }
    M *= 1.0 / dn;

    Matrix6d Mi = trancated_generalized_inverse(M, 5);
    for (int a = 0; a < n; ++a) {
      const Vector6d v = Mi * xi[a];
      const double s = xi[a].dot(v);
      const Vector6d u = V0[a] * v;
      const Matrix6d u_xi = u * xi[a].transpose();
      N2 += (W[a] * W[a]) * (s * V0[a] + Sym2(u_xi));
    }
    const Matrix6d N = N1 / dn - N2 / nn;

    // N is indefinite and M on the right; M's Cholesky factorisation is not checked.
    Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
    if (solver.info() != Eigen::Success) return false;  // theta and W keep the last pass
    const Vector6d& lambda = solver.eigenvalues();
    // The smallest |μ| = 1/|λ|: λ5 only when strictly larger in magnitude (a tie or a NaN
    // takes λ0).
    theta = std::fabs(lambda(5)) > std::fabs(lambda(0)) ? solver.eigenvectors().col(5)
                                                         : solver.eigenvectors().col(0);
    theta *= 1.0 / theta.norm();
    return true;
  });
}

bool hyper_renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                           double eps, double f0) {
  iteration::PointArrays a;
  if (!iteration::embed_points(points, n, f0, a)) return false;  // theta left untouched
  return hyper_renormalization_core(a.xi.get(), a.V0.get(), a.W.get(), n, theta, max_passes,
                                    eps);
}

}  // namespace reference
