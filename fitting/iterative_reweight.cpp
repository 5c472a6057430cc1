// fitting/iterative_reweight.cpp
//
// Iteratively reweighted least squares: each pass takes θ as the unit eigenvector of the
// weighted moment matrix M = (1/n) Σ W_α ξ_α ξ_αᵀ for its smallest eigenvalue, then
// reweights with W_α = 1 / (θ, V0[ξ_α] θ). Weights start at 1, so the first pass is plain
// least squares.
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

bool iterative_reweight(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                        double eps, double f0) {
  std::unique_ptr<double[]> weights = iteration::unit_weights(n);
  if (!weights) return false;  // n ≤ 0 or no memory; theta left untouched
  double* W = weights.get();
  const double r = 1.0 / n;

  bool warm = false;  // theta holds a pass's eigenvector
  auto reweight = [&] { moment_sums::reweight_points(points, n, f0, theta, W); };
  return iteration::run_passes_with(reweight, theta, max_passes, eps, [&] {
    Matrix6d M;
    moment_sums::weighted_moment(points, W, n, f0, M);
    M *= r;
    // From the previous pass's θ; the first pass from the generic start (M is positive
    // semi-definite). False: theta keeps the previous pass.
    if (!smallest_eigenvector_near(M, warm ? theta : eigen_step::cold_start(), warm, theta))
      return false;
    warm = true;
    return true;
  });
}

}  // namespace EllipseFitting
