// fitting/hyper_renormalization.cpp
//
// Hyper-renormalization: each pass solves N θ = λ M θ with
//   M = (1/n) Σ W_α ξ_α ξ_αᵀ,
//   N = (1/n) Σ W_α (V0[ξ_α] + ξ_α eᵀ + e ξ_αᵀ)
//     − (1/n²) Σ W_α² ((ξ_α, M⁻ ξ_α) V0[ξ_α] + V0[ξ_α] M⁻ ξ_α ξ_αᵀ + ξ_α ξ_αᵀ M⁻ V0[ξ_α]),
// e = (1, 0, 1, 0, 0, 0) and M⁻ the rank-5 truncated generalised inverse of M. It takes the
// eigenvector whose λ is largest in magnitude, scaled to unit length, then reweights with
// W_α = 1 / (θ, V0[ξ_α] θ). With all weights 1 the first pass is the HyperLS fit.
//
// Conventions: hyper_renormalization_core runs the passes on caller-made arrays;
// hyper_renormalization runs the same passes from power sums of the centred, scaled
// coordinates (power_sums.h), storing only the weights, with the warm-started eigen-steps
// of eigenproblems.h; it agrees with the core to rounding. Its passes work in the tilde
// frame of those coordinates, ξ = T ξ̃: M's truncated inverse as Tᵀ (M)⁻₅ T, from M's
// smallest eigenvector found through T and M̃ (truncated_inverse_in_frame), and the pencil
// as Ñ φ = λ M̃ φ, θ = T⁻ᵀ φ. Short arcs give graded M whose two smallest eigenvalues are
// 1e-12 to 1e-10 of its norm; made and solved from M itself their θ is decided by the
// rounding of M's large entries, while the tilde frame's O(1) matrices keep it to rounding
// of a long-double computation of the same passes. The pass loop, convergence test
// and weight update are iteration.h's.
#include <cmath>
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "iteration.h"
#include "moment_sums.h"
#include "power_sums.h"

namespace EllipseFitting {

bool hyper_renormalization_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n,
                                Vector6d& theta, int max_passes, double eps) {
  if (n <= 0) return false;  // theta and W left untouched
  Eigen::Matrix<double, 1, 6> e;
  e << 1, 0, 1, 0, 0, 0;
  const double dn = n;
  const double nn = dn * dn;

  return iteration::run_passes(V0, W, n, theta, max_passes, eps, [&] {
    Matrix6d M = ZeroMat6, N1 = ZeroMat6, N2 = ZeroMat6;
    for (int a = 0; a < n; ++a) {
      M += W[a] * xi[a] * xi[a].transpose();
      const Matrix6d xi_e = xi[a] * e;
      N1 += W[a] * (V0[a] + Sym2(xi_e));
    }
    M *= 1.0 / dn;

    Matrix6d Mi = trancated_generalized_inverse(M, 5);
    for (int a = 0; a < n; ++a) {
      const Vector6d v = Mi * xi[a];
      const double s = xi[a].dot(v);
      const Vector6d u = V0[a] * v;
      const Matrix6d u_xi = u * xi[a].transpose();
      N2 += (W[a] * W[a]) * (s * V0[a] + Sym2(u_xi));
    }
    const Matrix6d N = N1 / dn - N2 / nn;

    // false: theta and W keep the last pass
    return generalized_eigenvector(N, M, Wanted::largest_magnitude, theta);
  });
}

bool power_sums::hyper_renormalization_from(Eigen::Vector2d* points, int n, const Frame& frame,
                                            const Sums& unit_sums, double* W, Vector6d& theta,
                                            int max_passes, double eps, double f0) {
  for (int a = 0; a < n; ++a) W[a] = 1.0;
  const double dn = n;
  const double nn = dn * dn;

  bool warm = false;                      // theta holds a pass's eigenvector
  bool first = true;                      // the caller's sums are the first pass's
  Vector6d u0 = eigen_step::cold_start();  // M's smallest eigenvector
  bool have_u0 = false;
  const Matrix6d Ti = upper_triangular_inverse(frame.T);  // the frame's, for every pass
  auto reweight = [&] { moment_sums::reweight_points(points, n, f0, theta, W); };
  return iteration::run_passes_with(reweight, theta, max_passes, eps, [&] {
    // One pass over the points: the power sums weighted by W (degree ≤ 4) and W²
    // (degree ≤ 6), from which M, N1 and N2 follow (power_sums.h).
    Sums weighted;
    if (!first) accumulate(points, W, n, frame, weighted);
    const Sums& sums = first ? unit_sums : weighted;
    first = false;
    const Matrix6d Mt = moment_tilde(sums) / dn;
    // M's smallest eigenvector from the previous pass's (the generic start first), and the
    // truncated inverse in the tilde frame; when that does not settle, from M itself.
    Matrix6d Pt;
    if (!truncated_inverse_in_frame(Mt, frame.T, Ti, &u0, have_u0, Pt)) {
      Matrix6d M = frame.T * Mt * frame.T.transpose();
      Pt = frame.T.transpose() * truncated_inverse_near(M, &u0, have_u0) * frame.T;
    }
    have_u0 = true;
    // The pencil N θ = λ M θ in the tilde frame: N = T Ñ Tᵀ and M = T M̃ Tᵀ, so that
    // Ñ φ = λ M̃ φ has the same λ and φ = Tᵀ θ. M̃ and Ñ are made of O(1) sums, where M and
    // N span the powers of the offset and of f0.
    const Matrix6d Nt =
        first_order_tilde(sums, frame) / dn - second_order_of(sums, frame, Pt) / nn;

    // From the previous pass's θ, the first pass from M's smallest eigenvector (the
    // least-squares fit). False: theta and W keep the last pass.
    const Vector6d start = frame.T.transpose() * (warm ? theta : u0);
    Vector6d phi;
    if (!pencil_eigenvector_near(Nt, Mt, Wanted::largest_magnitude, start, phi))
      return false;
    // θ = T⁻ᵀ φ (Tᵀ lower triangular), unit length.
    Vector6d t = frame.T.transpose().triangularView<Eigen::Lower>().solve(phi);
    theta = t / t.norm();
    warm = true;
    return true;
  });
}

bool hyper_renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                           double eps, double f0) {
  std::unique_ptr<double[]> weights = iteration::unit_weights(n);
  if (!weights) return false;  // n ≤ 0 or no memory; theta left untouched
  const power_sums::Frame frame = power_sums::frame_of(points, n, f0);
  power_sums::Sums sums;
  power_sums::accumulate(points, nullptr, n, frame, sums);  // W = 1: the same bits
  return power_sums::hyper_renormalization_from(points, n, frame, sums, weights.get(), theta,
                                                max_passes, eps, f0);
}

}  // namespace EllipseFitting
