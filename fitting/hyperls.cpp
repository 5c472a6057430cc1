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
// Conventions: θ is f0-scaled and returned with unit norm and the solver's sign. Both passes
// recompute ξ_α and V0[ξ_α] from the point and sum entry by entry in point order, skipping
// the known zeros (moment_sums.h), which gives the sums of the straightforward version bit
// for bit when every value is finite; input with a non-finite ξ or (ξ, Pξ) runs that
// version itself, with its stored arrays (hyperls_stored). Both test M for definiteness
// and solve the eigenproblem with the steps of eigenproblems.h.
#include <cmath>
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "moment_sums.h"

namespace EllipseFitting {

namespace {

// The straightforward HyperLS on stored ξ_α and V0[ξ_α], for input with non-finite values,
// whose NaNs and infinities the sums with skipped zeros would not carry alike. n ≥ 1.
bool hyperls_stored(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  // Aligned (C++17) and non-throwing: an allocation failure is a false result.
  std::unique_ptr<Vector6d[]> xi(new (std::nothrow) Vector6d[n]);
  std::unique_ptr<Matrix6d[]> V(new (std::nothrow) Matrix6d[n]);
  if (!xi || !V) return false;  // theta left untouched

  Vector6d e = ZeroVec6;
  e(0) = 1;
  e(2) = 1;
  Matrix6d M = ZeroMat6;
  Matrix6d N1 = ZeroMat6;
  Matrix6d N2 = ZeroMat6;
  for (int a = 0; a < n; ++a) {
    xi[a] = convert_vec6(points[a], f0);
    V[a] = make_cov_mat(points[a], f0);
    M += xi[a] * xi[a].transpose();
    N1 += V[a] + Sym2(xi[a] * e.transpose());
  }
  const double r = 1.0 / n;
  M *= r;
  // Checked before the truncated inverse, which divides by eigenvalues near zero for fewer
  // than five points.
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  Matrix6d P = trancated_generalized_inverse(M, 5);
  for (int a = 0; a < n; ++a) {
    const Vector6d u = P * xi[a];
    const double s = xi[a].dot(u);
    const Vector6d w = V[a] * u;
    N2 += s * V[a] + Sym2(w * xi[a].transpose());
  }
  const double dn = n;
  const Matrix6d N = N1 / dn - N2 / (dn * dn);

  return generalized_eigenvector(N, M, Wanted::largest_magnitude, theta);  // false: theta left untouched
}

}  // namespace

namespace detail {

int hyperls_column(double lambda0, double lambda5) {
  return std::abs(lambda5) > std::abs(lambda0) ? 5 : 0;
}

}  // namespace detail

bool hyperls(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  // First pass: M and N1, each in its own loop so that its accumulators stay in registers.
  Matrix6d M;
  moment_sums::moment_sum(points, n, f0, M);
  // M(i, i) = Σ ξ_i²: finite exactly when every ξ is (or a square overflowed).
  if (!M.diagonal().allFinite()) return hyperls_stored(points, n, theta, f0);
  moment_sums::FirstOrderSum n1_sum;
  for (int a = 0; a < n; ++a) n1_sum.add(points[a].data(), f0);
  n1_sum.finish(f0, n);
  Matrix6d N1;
  n1_sum.store(N1);

  const double r = 1.0 / n;
  M *= r;
  // Checked before the truncated inverse, which divides by eigenvalues near zero for fewer
  // than five points.
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  Vector6d u0;  // M's smallest eigenvector, the least-squares fit: the start of the last step
  Matrix6d P = truncated_inverse_near(M, &u0, false);
  moment_sums::SecondOrderSum n2_sum;
  for (int a = 0; a < n; ++a)
    if (!n2_sum.add<false>(points[a].data(), f0, P, 1.0))
      return hyperls_stored(points, n, theta, f0);
  Matrix6d N2;
  n2_sum.store(N2);
  const double dn = n;
  const Matrix6d N = N1 / dn - N2 / (dn * dn);

  return generalized_eigenvector_near(N, M, Wanted::largest_magnitude, u0, theta);  // false: theta left untouched
}

}  // namespace EllipseFitting
