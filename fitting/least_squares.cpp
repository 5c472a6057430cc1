// fitting/least_squares.cpp
//
// Algebraic least squares: minimises Σ (ξ_α, θ)² over unit θ, which is the eigenvector of
// the moment matrix M = (1/n) Σ ξ_α ξ_αᵀ for its smallest eigenvalue. M is summed entry by
// entry in point order (only its lower triangle, which is all the solver reads; moment_sums.h).
#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "moment_sums.h"

namespace EllipseFitting {

bool least_squares(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no moment matrix to average; theta left untouched
  Matrix6d M;
  moment_sums::moment_sum(points, n, f0, M);
  const double r = 1.0 / n;
  M *= r;

  // M is positive semi-definite: the cold step, or the full decomposition.
  return smallest_eigenvector_near(M, eigen_step::cold_start(), false, theta);  // false: theta left untouched
}

}  // namespace EllipseFitting
