// fitting/renormalization.cpp
//
// Renormalization: each pass solves N θ = λ M θ with the weighted moment matrix
// M = (1/n) Σ W_α ξ_α ξ_αᵀ and the weighted covariance N = (1/n) Σ W_α V0[ξ_α], takes the
// eigenvector of the largest λ scaled to unit length, then reweights with
// W_α = 1 / (θ, V0[ξ_α] θ). With all weights 1 the first pass is the Taubin fit.
//
// Conventions: the pass loop and convergence test are iteration.h's. ξ_α and V0[ξ_α] are
// recomputed from the points in every pass instead of being stored (moment_sums.h), which
// gives the same sums and weights bit for bit; only the weights are kept.
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "iteration.h"
#include "moment_sums.h"

namespace EllipseFitting {

bool renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                     double eps, double f0) {
  std::unique_ptr<double[]> weights = iteration::unit_weights(n);
  if (!weights) return false;  // n ≤ 0 or no memory; theta left untouched
  double* W = weights.get();
  const double r = 1.0 / n;

  bool warm = false;  // theta holds a pass's eigenvector
  auto reweight = [&] { moment_sums::reweight_points(points, n, f0, theta, W); };
  return iteration::run_passes_with(reweight, theta, max_passes, eps, [&] {
    Matrix6d M, N;
    moment_sums::weighted_moment(points, W, n, f0, M);
    moment_sums::WeightedCovarianceSum n_sum;
    for (int i = 0; i < n; ++i) n_sum.add(points[i].data(), f0, W[i]);
    n_sum.store(N);
    M *= r;
    N *= r;
    // N is singular (row and column 6 are zero): solve N θ = λ M θ, M on the right. The
    // Cholesky factorisation of M is not checked; a singular M gives whatever the solver
    // makes of it.
    // From the previous pass's θ; the first pass (Taubin's) from the least-squares one.
    // False: theta keeps the previous pass.
    if (!(warm ? generalized_eigenvector_near(N, M, Wanted::largest, theta, theta)
               : generalized_eigenvector_from_ls(N, M, Wanted::largest, theta)))
      return false;
    warm = true;
    return true;
  });
}

}  // namespace EllipseFitting
