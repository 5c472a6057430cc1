// fitting/hyperls.cpp
//
// HyperLS: the direct fit of the Taubin form M θ = μ N θ, with a weight matrix carrying
// second-order terms,
//   N = (1/n) Σ (V0[ξ_α] + Sym2(ξ_α eᵀ))
//     − (1/n²) Σ ((ξ_α, P ξ_α) V0[ξ_α] + Sym2(V0[ξ_α] P ξ_α ξ_αᵀ)),
// e = (1, 0, 1, 0, 0, 0) and P = (M)⁻₅. N has terms of both signs, so the wanted θ, the μ of
// smallest magnitude, is the eigenvector of N θ = λ M θ whose λ = 1/μ is largest in
// magnitude: λ_0 or λ_5, the two ends of the sorted spectrum.
//
// Conventions: θ is f0-scaled and returned with unit norm and the sign of the eigen-step.
// M, N1 and N2 come from one pass of power sums over centred, scaled coordinates
// (power_sums.h): no per-point arrays, and non-finite input makes every sum non-finite
// (the definiteness test or the solver then decides, as for the straightforward sums). M
// is tested for definiteness, the eigenproblems are solved with the steps of
// eigenproblems.h.
#include <cmath>

#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "power_sums.h"

namespace EllipseFitting {

namespace detail {

int hyperls_column(double lambda0, double lambda5) {
  return std::abs(lambda5) > std::abs(lambda0) ? 5 : 0;
}

}  // namespace detail

bool hyperls(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  // One pass over the points: the 28 power sums of the centred, scaled coordinates, from
  // which M, N1 and N2 follow (power_sums.h).
  const power_sums::Frame frame = power_sums::frame_of(points, n, f0);
  power_sums::Sums sums;
  power_sums::accumulate(points, nullptr, n, frame, sums);
  const double dn = n;
  Matrix6d M = power_sums::moment(sums, frame) / dn;
  // Checked before the truncated inverse, which divides by eigenvalues near zero for fewer
  // than five points.
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  Vector6d u0;  // M's smallest eigenvector, the least-squares fit: the start of the last step
  const Matrix6d P = truncated_inverse_near(M, &u0, false);
  const Matrix6d N = power_sums::first_order(sums, frame) / dn -
                     power_sums::second_order(sums, frame, P) / (dn * dn);
  return generalized_eigenvector_near(N, M, Wanted::largest_magnitude, u0, theta);  // false: theta left untouched
}

}  // namespace EllipseFitting
