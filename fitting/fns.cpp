// fitting/fns.cpp
//
// FNS (fundamental numerical scheme): minimises the Sampson error
// J = (1/n) Σ (ξ_α, θ)² / (θ, V0[ξ_α] θ) over unit θ. Each pass takes θ as the unit
// eigenvector of X = (M − L)/n for its smallest eigenvalue, with
//   M = Σ W_α ξ_α ξ_αᵀ and L = Σ (W_α (ξ_α, θ))² V0[ξ_α]
// built from the previous θ, then reweights with W_α = 1 / (θ, V0[ξ_α] θ). At the fixed
// point X θ = 0, the stationarity condition of J.
//
// Conventions: fns_core runs the passes on caller-made arrays; fns runs the same passes
// with ξ_α and V0[ξ_α] recomputed from the points in every pass (fns_passes.h), bit for bit
// the same, storing only the weights. The pass loop, convergence test and weight update
// are iteration.h's.
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "fns_passes.h"
#include "iteration.h"

namespace EllipseFitting {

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
    return smallest_eigenvector(X, theta);  // false: theta keeps the previous pass
  });
}

bool fns(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes, double eps,
         double f0) {
  std::unique_ptr<double[]> weights = iteration::unit_weights(n);
  if (!weights) return false;  // n ≤ 0 or no memory; theta left untouched
  return fns_passes::run(fns_passes::DataPoints{points, f0}, points, weights.get(), n, f0,
                         theta, max_passes, eps);
}

}  // namespace EllipseFitting
