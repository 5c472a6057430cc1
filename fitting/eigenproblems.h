// fitting/eigenproblems.h
//
// The eigenproblems the estimators end their passes with: the smallest eigenvector of a
// symmetric matrix (least squares, iterative reweight, FNS), and the generalised problem
// N θ = λ M θ of the Taubin-form estimators with the test the direct ones make on M first;
// each by a full decomposition, or by a certified warm-started step (below) that falls
// back to it. Declared here, defined once: the full decompositions in
// eigen_decompositions.cpp, the steps in eigen_steps.cpp (Eigen's solvers are instantiated
// in those two units only, which keeps every estimator's unit light to compile).
// Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H
#define ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H

#include "EllipseFitting.h"

namespace EllipseFitting {

// The generalised solver factors M by Cholesky without checking the factorisation, and
// hands back meaningless numbers when M is singular: fewer than six points, or points lying
// exactly on one conic. M counts as positive definite when its Cholesky factorisation
// succeeds and its estimated reciprocal condition number is at least machine epsilon; below
// that, M is singular to working precision, and whether the factorisation itself succeeds
// is decided by rounding alone. A NaN estimate passes, so NaN input reaches the solver.
bool moment_matrix_is_definite(const Matrix6d& M);

// The eigenvalues of the symmetric X in increasing order and its unit eigenvectors as the
// columns of `vectors` (Eigen's SelfAdjointEigenSolver, which reads the lower triangle).
// False, outputs untouched, when the solver reports failure.
bool symmetric_eigen(const Matrix6d& X, Vector6d& values, Matrix6d& vectors);

// θ = the unit eigenvector of the symmetric X for its smallest eigenvalue, with the
// solver's sign. False, θ untouched, when the solver reports failure.
bool smallest_eigenvector(const Matrix6d& X, Vector6d& theta);

// Which eigenvector of N θ = λ M θ an estimator takes.
enum class Wanted {
  largest,            // the largest λ (N positive semi-definite, or one positive λ)
  largest_magnitude,  // the largest |λ|, the smallest |μ| = 1/|λ|, for an indefinite N
};

// Solves N θ = λ M θ (M on the right, its factorisation not checked) and takes the wanted
// eigenvector, scaled to unit length. For the largest magnitude that is λ_5 only when it is
// strictly larger in magnitude than λ_0 (a tie or a NaN takes λ_0). False, θ untouched,
// when the solver reports failure.
bool generalized_eigenvector(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                             Vector6d& theta);

// ---------------------------------------------------------------------------------------
// Warm-started eigen-steps. Each pass of an iterative estimator wants one eigenvector, at
// an end of the spectrum and close to the previous pass's θ. Power steps (for the end of
// largest magnitude, which dominates in the Taubin-form pencils) or inverse iteration
// shifted by the Rayleigh quotient of the iterate reach it in a few 6×6 products or
// solves; the result is then certified, and any doubt falls back to the full
// decomposition:
//   - converged: the step is a fixed map, and its iterates are stopped once they stand
//     still, a change c_k ≤ 1e-13 that has shrunk at least tenfold since the step before
//     (or c_k ≤ 1e-15), so that what is left of the geometric convergence, c_k q / (1 − q)
//     with q ≈ c_k / c_{k−1}, is below 1.2e-14. A residual test alone would not do: the
//     residual r = ‖X v − ρ v‖ (v unit, ρ = vᵀ X v) cannot fall below about ε‖X‖, which for
//     these graded matrices allows an angle r / gap of 1e-9 while the iteration's fixed
//     point, like the full solver's result, is good to 1e-11;
//   - the wanted end, with a gap: an LDLᵀ factorisation without pivoting of X shifted by
//     ρ ± δ counts the eigenvalues beyond the shift (Sylvester's law of inertia). The
//     count is exact for some matrix within e of the shifted X, e the factorisation's
//     error bound 4·6·ε Σ_k |d_k| ‖L_:k‖² (large when the factors grow). With
//     δ = max(kGap·‖X‖_F, 4 (e + r)), one eigenvalue on the wanted side and none beyond it
//     on the other means that the eigenvalue within r of ρ is the wanted end and every
//     other eigenvalue is at least δ − e away, so v's angle to the true eigenvector is at
//     most r / (δ − e): rounding, as with the full solver.
// A start of zero or with a non-finite value, a failed solve, a residual that does not
// settle, a count that is not the wanted one or a gap below δ (a near-multiple end
// eigenvalue, where the eigenvector is ill-determined anyway): the full decomposition, as
// before. The eigenvector comes back with the start vector's sign (the convergence test
// of the passes ignores the sign). The generalised problems N θ = λ M θ are reduced to the
// symmetric C = L⁻¹ N L⁻ᵀ (M = L Lᵀ) as the full solver reduces them.
namespace eigen_step {

// Which end of the spectrum.
enum class End { smallest, largest, largest_magnitude };

constexpr double kGap = 1e-10;     // × ‖X‖_F: the smallest gap certified
constexpr int kWarmSolves = 6;     // inverse-iteration steps from a warm start
constexpr int kColdSolves = 8;     // from the generic start
constexpr int kPowerSteps = 10;    // power steps for an end of largest magnitude
constexpr int kFrameSolves = 40;   // unshifted steps of truncated_inverse_in_frame

// The number of negative eigenvalues of the symmetric A by LDLᵀ without pivoting, and in
// *error the bound on the backward error of that count. −1 for a zero or non-finite pivot.
int negative_count(const Matrix6d& A, double* error);

// The number of eigenvalues of X below `shift` (above it when `above`), or −1 when the
// count is not certain by at least `margin`: the count holds for every matrix within
// `margin` − e of X (e the factorisation's error bound).
int count_beyond(const Matrix6d& X, double shift, bool above, double margin);

// (ρ, v) is the wanted end of X's spectrum, apart from the rest by δ (see above).
bool certified(const Matrix6d& X, double rho, double r, double scale, End end);

// The iterates stand still: see "converged" above.
bool stands_still(double change, double previous_change);

// The unit eigenvector of the symmetric X at `end` by inverse iteration from `start`,
// shifted by start's Rayleigh quotient (warm) or by 0 (cold, for a positive semi-definite
// X and its smallest eigenvalue), certified; the sign of start. False, v untouched, when
// it is not certain (the caller then decomposes X fully).
bool inverse_iteration(const Matrix6d& X, const Vector6d& start, End end, bool warm,
                       Vector6d& v);

// L⁻¹ of a lower-triangular L by forward substitution, column by column: at this fixed
// size an unrolled loop, where the library's triangular solve takes its blocked path.
Matrix6d lower_inverse(const Matrix6d& L);

// The LU factorisation of a 6×6 matrix with partial pivoting, and solves with it: the
// arithmetic of Eigen's PartialPivLU<Matrix6d> (the same pivots, and the same operations in
// the same order, the triangular solves' sums pairwise as its unrolled ones are, so the same
// bits: eigen_step_test checks it) without the general-size machinery its factorisation
// goes through, which at this size cost several times the arithmetic.
struct Lu6 {
  double m[6][6];  // L below the diagonal (unit diagonal), U on and above; rows swapped
  int swaps[6];    // row k was swapped with row swaps[k] ≥ k, in order
  void compute(const Matrix6d& A);
  Vector6d solve(const Vector6d& b) const;
};

// The generic cold start: every eigenvector has a component along it unless it is
// orthogonal to the diagonal of ones, and the certificate catches that case.
inline Vector6d cold_start() { return Vector6d::Constant(1.0); }

}  // namespace eigen_step

// The unit eigenvector of the symmetric X for its smallest eigenvalue, from the start
// vector near it (warm: the previous pass's θ) or, when X is positive semi-definite and no
// start is at hand, from the generic one (warm = false); the full decomposition
// (smallest_eigenvector) when the step is not certain. False, θ untouched, when the full
// solver fails.
bool smallest_eigenvector_near(const Matrix6d& X, const Vector6d& start, bool warm,
                               Vector6d& theta);

// The wanted eigenvector of N θ = λ M θ from a start near it, unit length, by the step on
// C = L⁻¹ N L⁻ᵀ (y = Lᵀ θ); generalized_eigenvector when M's Cholesky factorisation fails
// or the step is not certain. False, θ untouched, when the full solver fails.
bool generalized_eigenvector_near(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                  const Vector6d& start, Vector6d& theta);

// generalized_eigenvector_near with M's Cholesky factor and C made by fixed-size
// substitutions (no explicit L⁻¹): for a pencil whose M is well scaled, as the tilde frame's
// of power_sums.h is, where the factor's rounding is small beside M's own.
bool pencil_eigenvector_near(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                             const Vector6d& start, Vector6d& theta);

// The direct estimators' generalised eigenvector, started from the least-squares solution
// (M's smallest eigenvector by the cold step), which lies near it for points near an
// ellipse; the full solver when either step is not certain.
bool generalized_eigenvector_from_ls(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                     Vector6d& theta);

// The direct ellipse fit's eigenvector: N_c θ = λ M θ for the one positive λ, where
// θᵀ N_c θ = 2(AC − B²). N_c = Q D Qᵀ has rank three (Q's columns (e0 ± e2)/√2 and e1,
// D = diag(1, −1, −2)), so the pencil's finite eigenvectors are θ = M⁻¹ Q z with
// D K z = λ z, K = Qᵀ M⁻¹ Q: with K = R Rᵀ and w = Rᵀ z, the symmetric 3×3 problem
// Rᵀ D R w = λ w, whose largest eigenvalue is the positive λ. Two Cholesky
// factorisations and a 3×3 decomposition, where the 6×6 pencil's cost a full reduction
// (the warm steps on it seldom settle: its largest magnitude is a negative λ, and the
// least-squares start of a short arc lies nearer another end). Unit length, the sign of
// the 3×3 solver's w. False, θ untouched, when M or K is not positive definite to the
// factorisation or the 3×3 solver fails (the caller then solves the pencil).
bool ellipse_constraint_eigenvector(const Matrix6d& M, Vector6d& theta);

// The rank-5 truncated inverse (M)⁻₅ of a positive semi-definite M from its certified
// smallest eigenvector u0: with c = trace M, M + c u0 u0ᵀ has the eigenpairs of M but
// λ0 + c for u0, is as well conditioned as M's five largest eigenvalues allow, and
// Π (M + c u0 u0ᵀ)⁻¹ Π with Π = I − u0 u0ᵀ is Σ_{k≥1} u_k u_kᵀ / λ_k. The full
// decomposition (trancated_generalized_inverse) when no certified u0 is found from the
// start (or the generic one, warm = false) or the factorisation fails. *u0 receives the
// eigenvector used (the start of the next call), or stays as it is after a fallback.
Matrix6d truncated_inverse_near(Matrix6d& M, Vector6d* u0, bool warm);

// T⁻¹ of an upper-triangular T with a non-zero diagonal, by substitution.
Matrix6d upper_triangular_inverse(const Matrix6d& T);

// The same truncated inverse for M = T M̃ Tᵀ (T upper triangular and invertible, Ti = T⁻¹, M̃ positive
// definite and well scaled: the tilde frame of power_sums.h), returned in that frame:
// Pt = Tᵀ (M)⁻₅ T. M's smallest eigenvector u0 comes from inverse iteration through
// M⁻¹ = T⁻ᵀ M̃⁻¹ T⁻¹ (substitutions with T and M̃'s Cholesky factor, never M itself, whose
// entries span the powers of the offset), from *u0 (warm) or the generic start; then
// Pt = (I − g hᵀ) (M̃ + c h hᵀ)⁻¹ (I − h gᵀ), g = Tᵀ u0, h = T⁻¹ u0. False, Pt and *u0
// untouched, when M̃ is not positive definite to its factorisation, the iterates do not
// settle within eigen_step::kFrameSolves, or the result is not finite (the caller then
// takes truncated_inverse_near of M). *u0 receives the eigenvector used.
bool truncated_inverse_in_frame(const Matrix6d& Mt, const Matrix6d& T, const Matrix6d& Ti,
                                Vector6d* u0, bool warm, Matrix6d& Pt);

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H
