// fitting/iteration.h
//
// What the iterative estimators share: the per-point arrays their wrappers fill once per
// call, and the pass loop with its sign-insensitive convergence test and weight update.
// Each estimator supplies only its pass, the matrices it builds and the eigenproblem it
// solves. Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_ITERATION_H
#define ELLIPSE_TOOLKIT_FITTING_ITERATION_H

#include <memory>
#include <new>

#include "EllipseFitting.h"

namespace EllipseFitting {
namespace iteration {

// The weights W_α = 1 of n points, owned by the estimator call that made them; null when
// n ≤ 0 or the memory is not there (the estimators throw nothing).
inline std::unique_ptr<double[]> unit_weights(int n) {
  if (n <= 0) return nullptr;
  std::unique_ptr<double[]> W(new (std::nothrow) double[n]);
  if (W)
    for (int a = 0; a < n; ++a) W[a] = 1.0;
  return W;
}

// ‖θ − θ0‖ < ε or ‖θ + θ0‖ < ε, strictly: the eigenvector's sign is the solver's, so −θ0
// counts as θ0. A NaN distance never passes.
inline bool converged(const Vector6d& theta, const Vector6d& theta0, double eps) {
  return (theta + theta0).norm() < eps || (theta - theta0).norm() < eps;
}

// W_α = 1 / (θ, V0[ξ_α] θ). Not guarded: a zero quadratic form gives an infinite weight,
// which the next pass carries into its matrices (and at worst into a failed or NaN solve).
inline void reweight(const Matrix6d* V0, double* W, int n, const Vector6d& theta) {
  for (int a = 0; a < n; ++a) W[a] = 1.0 / theta.dot(V0[a] * theta);
}

// The pass loop. pass() builds its matrices from the current W (and, if it wants, the θ
// of the previous pass), solves its eigenproblem and writes the new θ; it returns false,
// leaving θ as it was, when the decomposition fails. The loop then
//   - returns false at once on a failed pass (W as that pass used it);
//   - tests the new θ against the previous one (zero before the first pass) and, when the
//     test passes, returns k < max_passes, k being the passes that ended unconverged
//     (W as that pass used it);
//   - otherwise reweights from the new θ and, once k reaches max_passes, returns false
//     (W one step ahead of the last pass).
// At least one pass runs and at most max(max_passes, 1): nothing else can keep it going.
// reweight_all() updates every W_α from the new θ; the estimators that recompute V0[ξ_α]
// from the points supply their own, the others use run_passes below.
template <class Reweight, class Pass>
bool run_passes_with(Reweight&& reweight_all, Vector6d& theta, int max_passes, double eps,
                     Pass&& pass) {
  Vector6d theta0 = ZeroVec6;
  for (int k = 0;;) {
    if (!pass()) return false;
    if (converged(theta, theta0, eps)) return k < max_passes;
    theta0 = theta;
    reweight_all();
    if (++k >= max_passes) return false;
  }
}

// The loop with W_α = 1 / (θ, V0[ξ_α] θ) from stored V0[ξ_α].
template <class Pass>
bool run_passes(const Matrix6d* V0, double* W, int n, Vector6d& theta, int max_passes,
                double eps, Pass&& pass) {
  return run_passes_with([&] { reweight(V0, W, n, theta); }, theta, max_passes, eps, pass);
}

}  // namespace iteration
}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_ITERATION_H
