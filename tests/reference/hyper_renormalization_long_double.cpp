// tests/reference/hyper_renormalization_long_double.cpp
//
// The straightforward passes of hyper_renormalization carried out in long double (64-bit
// significand): per-point ξ and V0[ξ], the truncated inverse from a full eigendecomposition,
// the generalised eigenproblem by Eigen's solver, the same convergence test and pass count.
// On short arcs the moment matrix's two smallest eigenvalues lie 1e-12 to 1e-10 of its norm
// apart, so that the double-precision θ of any order of summation is decided by rounding
// beyond 1e-10; this one's rounding is about 2000 times smaller, and it is the yardstick the
// agreement test measures both double versions against there.
#include <Eigen/Eigenvalues>
#include <cmath>
#include <vector>

#include "reference.h"

namespace reference {

bool hyper_renormalization_long_double(const Eigen::Vector2d* points, int n, Vector6d& theta,
                                       int max_passes, double eps, double f0d,
                                       double* last_change) {
  typedef long double LD;
  typedef Eigen::Matrix<LD, 6, 6> M6;
  typedef Eigen::Matrix<LD, 6, 1> V6;
  if (n <= 0) return false;
  const LD f0 = f0d;
  std::vector<V6> xi(n);
  std::vector<M6> V0(n);
  std::vector<LD> W(n, 1);
  for (int a = 0; a < n; ++a) {
    const LD x = points[a](0), y = points[a](1);
    xi[a] << x * x, 2 * x * y, y * y, 2 * f0 * x, 2 * f0 * y, f0 * f0;
    M6 V = M6::Zero();
    V(0, 0) = 4 * x * x;
    V(0, 1) = V(1, 0) = V(1, 2) = V(2, 1) = 4 * x * y;
    V(0, 3) = V(3, 0) = V(1, 4) = V(4, 1) = 4 * f0 * x;
    V(1, 3) = V(3, 1) = V(2, 4) = V(4, 2) = 4 * f0 * y;
    V(1, 1) = 4 * (x * x + y * y);
    V(2, 2) = 4 * y * y;
    V(3, 3) = V(4, 4) = 4 * f0 * f0;
    V0[a] = V;
  }
  Eigen::Matrix<LD, 1, 6> e;
  e << 1, 0, 1, 0, 0, 0;
  V6 t, t0 = V6::Zero();
  for (int k = 0;;) {
    M6 M = M6::Zero(), N1 = M6::Zero(), N2 = M6::Zero();
    for (int a = 0; a < n; ++a) {
      M += W[a] * xi[a] * xi[a].transpose();
      const M6 xe = xi[a] * e;
      N1 += W[a] * (V0[a] + xe + xe.transpose());
    }
    M /= LD(n);
    const Eigen::SelfAdjointEigenSolver<M6> es(M);
    if (es.info() != Eigen::Success) return false;
    M6 P = M6::Zero();
    for (int i = 1; i < 6; ++i)
      P += es.eigenvectors().col(i) * es.eigenvectors().col(i).transpose() / es.eigenvalues()(i);
    for (int a = 0; a < n; ++a) {
      const V6 v = P * xi[a];
      const M6 ux = (V0[a] * v) * xi[a].transpose();
      N2 += W[a] * W[a] * (xi[a].dot(v) * V0[a] + ux + ux.transpose());
    }
    const M6 N = N1 / LD(n) - N2 / (LD(n) * LD(n));
    const Eigen::GeneralizedSelfAdjointEigenSolver<M6> g(N, M);
    if (g.info() != Eigen::Success) return false;
    const V6& l = g.eigenvalues();
    t = std::fabs(l(5)) > std::fabs(l(0)) ? V6(g.eigenvectors().col(5))
                                          : V6(g.eigenvectors().col(0));
    t /= t.norm();
    theta = t.cast<double>();
    if (last_change) *last_change = double(std::min((t + t0).norm(), (t - t0).norm()));
    if ((t + t0).norm() < eps || (t - t0).norm() < eps) return k < max_passes;
    t0 = t;
    for (int a = 0; a < n; ++a) W[a] = 1 / t.dot(V0[a] * t);
    if (++k >= max_passes) return false;
  }
}

}  // namespace reference
