// fitting/taubin.cpp
//
// Taubin method: minimises (θ, Mθ) / (θ, Nθ), with M = (1/n) Σ ξ_α ξ_αᵀ the moment matrix
// of least squares and N = (1/n) Σ V0[ξ_α] the average point covariance. The minimiser is
// the eigenvector of M θ = μ N θ with the smallest μ; since N is singular (its sixth row and
// column are zero) the problem is solved as N θ = λ M θ and the largest λ = 1/μ is taken.
//
// Conventions: θ is f0-scaled and returned with unit norm and the solver's sign. M is
// tested for definiteness first (eigenproblems.h).
#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "moment_sums.h"

namespace EllipseFitting {

bool taubin(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  // M and N summed entry by entry in point order: the lower triangle of M, the seven
  // distinct entries of N (moment_sums.h).
  moment_sums::Lower m_sum;
  moment_sums::CovarianceSum n_sum;
  for (int a = 0; a < n; ++a) {
    m_sum.add(moment_sums::embed_pairs(points[a].data(), f0));
    n_sum.add(points[a].data(), f0);
  }
  m_sum.finish(f0, n);
  n_sum.finish(f0, n);
  Matrix6d M, N;
  m_sum.store(M);
  n_sum.store(N);
  const double r = 1.0 / n;
  M *= r;
  N *= r;
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  // N is singular (row and column 6 are zero): solve N θ = λ M θ, M on the right.
  return generalized_eigenvector_from_ls(N, M, Wanted::largest, theta);  // false: theta untouched
}

}  // namespace EllipseFitting
