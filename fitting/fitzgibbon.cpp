// fitting/fitzgibbon.cpp
//
// Ellipse-specific direct fit: minimises Σ (ξ_α, θ)² subject to θᵀ N_c θ = 2(AC − B²) > 0,
// a constraint positive exactly for ellipses. With M = (1/n) Σ ξ_α ξ_αᵀ this is the
// generalised eigenproblem N_c θ = λ M θ; N_c has one positive eigenvalue, so for a
// positive definite M exactly one λ is positive, the largest, and its eigenvector is an
// ellipse whatever the points are.
//
// Conventions: θ is f0-scaled and returned with unit norm and the solver's sign. M is
// tested for definiteness first (eigenproblems.h).
#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "moment_sums.h"

namespace EllipseFitting {

bool fitzgibbon(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  // M summed entry by entry in point order, its lower triangle only (moment_sums.h).
  Matrix6d M;
  moment_sums::moment_sum(points, n, f0, M);
  const double r = 1.0 / n;
  M *= r;
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  // θᵀ N_c θ = 2AC − 2B².
  Matrix6d Nc = ZeroMat6;
  Nc(0, 2) = 1;
  Nc(2, 0) = 1;
  Nc(1, 1) = -2;

  // The one positive λ, the largest: the ellipse, by the pencil's 3×3 reduction
  // (eigenproblems.h), the 6×6 pencil where that fails. False: theta left untouched.
  if (ellipse_constraint_eigenvector(M, theta)) return true;
  return generalized_eigenvector_from_ls(Nc, M, Wanted::largest, theta);
}

}  // namespace EllipseFitting
