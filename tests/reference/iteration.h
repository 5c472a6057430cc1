// tests/reference/iteration.h
//
// The pass loop of the straightforward iterative estimators, as first written; see
// reference.h. Only the namespace differs.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_ITERATION_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_ITERATION_H

#include <memory>
#include <new>

#include "EllipseFitting.h"

namespace reference {
using namespace EllipseFitting;
namespace iteration {

// ξ_α, V0[ξ_α] and the weights W_α of n points, owned by the estimator call that made them.
struct PointArrays {
  std::unique_ptr<Vector6d[]> xi;
  std::unique_ptr<Matrix6d[]> V0;
  std::unique_ptr<double[]> W;

  // Allocates the three arrays, uninitialised. False when n ≤ 0 or the memory is not there
  // (the estimators throw nothing).
  bool allocate(int n) {
    if (n <= 0) return false;
    xi.reset(new (std::nothrow) Vector6d[n]);
    V0.reset(new (std::nothrow) Matrix6d[n]);
    W.reset(new (std::nothrow) double[n]);
    return xi && V0 && W;
  }
};

// Allocates and fills the arrays from the points: ξ_α = convert_vec6(p_α, f0),
// V0[ξ_α] = make_cov_mat(p_α, f0), W_α = 1. False, with nothing filled, when allocate fails.
inline bool embed_points(Eigen::Vector2d* points, int n, double f0, PointArrays& a) {
  if (!a.allocate(n)) return false;
  for (int i = 0; i < n; ++i) {
    a.xi[i] = convert_vec6(points[i], f0);
    a.V0[i] = make_cov_mat(points[i], f0);
    a.W[i] = 1.0;
  }
  return true;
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
template <class Pass>
bool run_passes(const Matrix6d* V0, double* W, int n, Vector6d& theta, int max_passes,
                double eps, Pass&& pass) {
  Vector6d theta0 = ZeroVec6;
  for (int k = 0;;) {
    if (!pass()) return false;
    if (converged(theta, theta0, eps)) return k < max_passes;
    theta0 = theta;
    reweight(V0, W, n, theta);
    if (++k >= max_passes) return false;
  }
}

}  // namespace iteration
}  // namespace reference

#endif  // ELLIPSE_TOOLKIT_TESTS_REFERENCE_ITERATION_H
