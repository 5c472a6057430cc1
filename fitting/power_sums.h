// fitting/power_sums.h
//
// The second-order sums of HyperLS and hyper-renormalization from power sums of centred,
// scaled coordinates, at a cost per point close to the moment sum's.
//
// The identity. With the centre (cx, cy) of the points and a scale s (a power of two, so
// that dividing by it is exact), u = (x − cx)/s and v = (y − cy)/s, the embedding is linear
// in the embedding of (u, v) with f0 = 1:
//   ξ(x, y) = T ξ̃(u, v),   ξ̃ = (u², 2uv, v², 2u, 2v, 1),
// T upper triangular with rows
//   x²    (s², 0, 0, cx s, 0, cx²)       2xy   (0, s², 0, cy s, cx s, 2 cx cy)
//   y²    (0, 0, s², 0, cy s, cy²)       2f0 x (0, 0, 0, f0 s, 0, 2 f0 cx)
//   2f0 y (0, 0, 0, 0, f0 s, 2 f0 cy)    f0²   (0, 0, 0, 0, 0, f0²).
// V0[ξ] = J Jᵀ with J = (∂ξ/∂x, ∂ξ/∂y) = T J̃ / s, so V0[ξ] = T Ṽ0 Tᵀ / s², Ṽ0 = V0[ξ̃]
// (make_cov_mat of (u, v) with f0 = 1). Hence, with P̃ = Tᵀ P T:
//   (ξ, P ξ) = (ξ̃, P̃ ξ̃),   V0 P ξ ξᵀ = T (Ṽ0 P̃ ξ̃ ξ̃ᵀ) Tᵀ / s²,
//   N2 = Σ w ((ξ, P ξ) V0 + Sym2(V0 P ξ ξᵀ)) = T Ñ2 Tᵀ / s²,
// and Ñ2 = Σ w ((ξ̃, P̃ ξ̃) Ṽ0 + Sym2(Ṽ0 P̃ ξ̃ ξ̃ᵀ)) has entries that are polynomials in
// (u, v) of degree at most six with coefficients linear in P̃: every entry is a fixed
// combination of the 28 weighted power sums S_ij = Σ w u^i v^j (i + j ≤ 6). Likewise
// Σ w' ξ ξᵀ = T (Σ w' ξ̃ ξ̃ᵀ) Tᵀ from the 15 sums of degree ≤ 4, and Σ w' V0[ξ] and Σ w' ξ
// from those of degree ≤ 2. Per point: the powers, 28 (or 28 + 15) products and sums;
// per pass: the combination, a few thousand operations whatever n is.
//
// Why it is numerically safe. After centring and scaling |u|, |v| ≲ 1, so every monomial
// is O(1) and the power sums are sums of terms of one size: no cancellation inside them,
// whatever the offset of the points (the straightforward sums of raw ξ add terms up to
// x⁴ ~ 10²⁰ for points 10⁵ px from the origin and lose the low-order information to
// rounding). The per-pass combination works on O(1) numbers; the only large numbers are
// those of T, applied once to 6 × 6 matrices, which is the straightforward code's own
// embedding (ξ = T ξ̃) done once instead of per point, with the same magnitudes. P̃ = Tᵀ P T
// is the inverse of the well-conditioned tilde-frame moment matrix on the five kept
// eigen-directions; its rounding is that of P, which the straightforward code meets in
// (ξ, P ξ) at every point. s is a power of two near the spread of the points and f0 enters
// only through T, so the scaling of the coordinates by f0 is kept exactly. Non-finite input
// makes the centre, and so every sum, non-finite: the solvers then fail as before.
// Defined in power_sums.cpp. Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_POWER_SUMS_H
#define ELLIPSE_TOOLKIT_FITTING_POWER_SUMS_H

#include "EllipseFitting.h"

namespace EllipseFitting {
namespace power_sums {

// The frame of the points: centre, scale s (a power of two), and the map T above.
struct Frame {
  double cx = 0, cy = 0, s = 1, inv_s = 1;
  Matrix6d T;
};

// The frame of n ≥ 1 points (non-finite input: a non-finite frame).
Frame frame_of(const Eigen::Vector2d* points, int n, double f0);

// Σ w1 u^i v^j (i + j ≤ 4) and Σ w2 u^i v^j (i + j ≤ 6), as p1[i][j] and p2[i][j].
struct Sums {
  double p1[7][7] = {};
  double p2[7][7] = {};
};

// Accumulates the points with weights w1 = W[a] and w2 = W[a]² (W null: both 1, and p1
// is read off p2). Two points a step, one register pair per sum.
void accumulate(const Eigen::Vector2d* points, const double* W, int n, const Frame& f,
                Sums& out);

// Σ w1 ξ ξᵀ = T (Σ w1 ξ̃ ξ̃ᵀ) Tᵀ, and the tilde frame's Σ w1 ξ̃ ξ̃ᵀ alone.
Matrix6d moment(const Sums& s, const Frame& f);
Matrix6d moment_tilde(const Sums& s);

// N1 = Σ w1 (V0[ξ] + Sym2(ξ eᵀ)), e = (1, 0, 1, 0, 0, 0), and Ñ1 = T⁻¹ N1 T⁻ᵀ.
Matrix6d first_order(const Sums& s, const Frame& f);
Matrix6d first_order_tilde(const Sums& s, const Frame& f);

// N2 = Σ w2 ((ξ, P ξ) V0[ξ] + Sym2(V0[ξ] P ξ ξᵀ)) by the identity above, and
// Ñ2 = T⁻¹ N2 T⁻ᵀ (P in the points' own frame in both).
Matrix6d second_order(const Sums& s, const Frame& f, const Matrix6d& P);
Matrix6d second_order_tilde(const Sums& s, const Frame& f, const Matrix6d& P);
// Ñ2 from P̃ = Tᵀ P T.
Matrix6d second_order_of(const Sums& s, const Frame& f, const Matrix6d& Pt);

// Whether the unweighted sums (W null) of n points prove that exact_conic's residual of
// the points, σ6 / σ1 of their scaled system, is above 10 × `residual`: the screen `auto`
// runs before that QR and SVD. The system's Gram matrix is D M̃ D, M̃ = Σ ξ̃ ξ̃ᵀ of these
// sums and D = diag(k², k², k², k, k, 1) the change from this frame's scale to
// exact_conic's (k = √2 / the RMS radius of the points in units of s, the same centre).
// σ6² is its smallest eigenvalue and σ1² ≤ its trace t; an LDLᵀ inertia count certifies
// λ_min > (100 residual² + 4 n ε) t, where 4 n ε t bounds the rounding of the sums. False
// ("maybe") whenever that is not certain, non-finite sums included.
bool surely_off_one_conic(const Sums& unit_sums, int n, double residual);

// Hyper-renormalization (hyper_renormalization.cpp) with the first pass's sums made by the
// caller (accumulate with W null, as the estimator makes them: the same bits as unit
// weights), the weights in W (n entries, overwritten) and f0 the frame's: bit for bit the
// estimator's result.
bool hyper_renormalization_from(Eigen::Vector2d* points, int n, const Frame& frame,
                                const Sums& unit_sums, double* W, Vector6d& theta,
                                int max_passes, double eps, double f0);

}  // namespace power_sums
}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_POWER_SUMS_H
