// fitting/eigenproblems.h
//
// The eigenproblems the estimators end their passes with: the smallest eigenvector of a
// symmetric matrix (least squares, iterative reweight, FNS), and the generalised problem
// N θ = λ M θ of the Taubin-form estimators with the test the direct ones make on M first;
// each by a full decomposition, or by a certified warm-started step (below) that falls
// back to it.
// Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H
#define ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "EllipseFitting.h"

namespace EllipseFitting {

// The generalised solver factors M by Cholesky without checking the factorisation, and
// hands back meaningless numbers when M is singular: fewer than six points, or points lying
// exactly on one conic. M counts as positive definite when its Cholesky factorisation
// succeeds and its estimated reciprocal condition number is at least machine epsilon; below
// that, M is singular to working precision, and whether the factorisation itself succeeds
// is decided by rounding alone. A NaN estimate passes, so NaN input reaches the solver.
inline bool moment_matrix_is_definite(const Matrix6d& M) {
  const Eigen::LLT<Matrix6d> llt(M);
  if (llt.info() != Eigen::Success) return false;
  return !(llt.rcond() < std::numeric_limits<double>::epsilon());
}

// θ = the unit eigenvector of the symmetric X for its smallest eigenvalue, with the
// solver's sign. False, θ untouched, when the solver reports failure.
inline bool smallest_eigenvector(const Matrix6d& X, Vector6d& theta) {
  Eigen::SelfAdjointEigenSolver<Matrix6d> solver(X, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return false;
  theta = solver.eigenvectors().col(0);
  return true;
}

// Which eigenvector of N θ = λ M θ an estimator takes.
enum class Wanted {
  largest,            // the largest λ (N positive semi-definite, or one positive λ)
  largest_magnitude,  // the largest |λ|, the smallest |μ| = 1/|λ|, for an indefinite N
};

// Solves N θ = λ M θ (M on the right, its factorisation not checked) and takes the wanted
// eigenvector, scaled to unit length. For the largest magnitude that is λ_5 only when it is
// strictly larger in magnitude than λ_0 (a tie or a NaN takes λ_0). False, θ untouched,
// when the solver reports failure.
inline bool generalized_eigenvector(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                    Vector6d& theta) {
  Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
  if (solver.info() != Eigen::Success) return false;
  const int col = wanted == Wanted::largest
                      ? 5
                      : detail::hyperls_column(solver.eigenvalues()(0), solver.eigenvalues()(5));
  theta = solver.eigenvectors().col(col);
  theta *= 1.0 / theta.norm();
  return true;
}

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

// The number of negative eigenvalues of the symmetric A by LDLᵀ without pivoting, and in
// *error the bound on the backward error of that count. −1 for a zero or non-finite pivot.
inline int negative_count(const Matrix6d& A, double* error) {
  double L[6][6], d[6];
  int negative = 0;
  double growth = 0;
  for (int j = 0; j < 6; ++j) {
    double djj = A(j, j);
    for (int k = 0; k < j; ++k) djj -= L[j][k] * L[j][k] * d[k];
    if (!(djj != 0) || !std::isfinite(djj)) return -1;
    d[j] = djj;
    L[j][j] = 1;
    for (int i = j + 1; i < 6; ++i) {
      double s = A(i, j);
      for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k] * d[k];
      L[i][j] = s / djj;
    }
    double col = 0;
    for (int i = j; i < 6; ++i) col += L[i][j] * L[i][j];
    growth += std::fabs(djj) * col;
    if (djj < 0) ++negative;
  }
  *error = 24 * std::numeric_limits<double>::epsilon() * growth;
  return std::isfinite(growth) ? negative : -1;
}

// The number of eigenvalues of X below `shift` (above it when `above`), or −1 when the
// count is not certain by at least `margin`: the count holds for every matrix within
// `margin` − e of X (e the factorisation's error bound).
inline int count_beyond(const Matrix6d& X, double shift, bool above, double margin) {
  Matrix6d A = above ? Matrix6d(Matrix6d::Identity() * shift - X)
                     : Matrix6d(X - Matrix6d::Identity() * shift);
  double e;
  const int c = negative_count(A, &e);
  return c >= 0 && e < margin ? c : -1;
}

// (ρ, v) is the wanted end of X's spectrum, apart from the rest by δ (see above).
inline bool certified(const Matrix6d& X, double rho, double r, double scale, End end) {
  const double delta = std::max(kGap * scale, 4 * r);
  const double margin = delta / 4;  // e < δ/4 and r ≤ δ/4: δ − e − r ≥ δ/2
  switch (end) {
    case End::smallest:
      return count_beyond(X, rho + delta, false, margin) == 1;
    case End::largest:
      return count_beyond(X, rho - delta, true, margin) == 1;
    case End::largest_magnitude: {
      const double m = std::fabs(rho) - delta;  // every other |λ| below m
      if (!(m > 0)) return false;
      const bool positive = rho > 0;
      return count_beyond(X, positive ? m : -m, positive, margin) == 1 &&
             count_beyond(X, positive ? -m : m, !positive, margin) == 0;
    }
  }
  return false;
}

// The unit eigenvector of the symmetric X at `end` by inverse iteration from `start`,
// shifted by start's Rayleigh quotient (warm) or by 0 (cold, for a positive semi-definite
// X and its smallest eigenvalue), certified; the sign of start. False, v untouched, when
// it is not certain (the caller then decomposes X fully).
// The iterates stand still: see "converged" above.
inline bool stands_still(double change, double previous_change) {
  return change <= 1e-15 || (change <= 1e-13 && change <= 0.1 * previous_change);
}

inline bool inverse_iteration(const Matrix6d& X, const Vector6d& start, End end, bool warm,
                              Vector6d& v) {
  const double scale = X.norm();
  if (!(scale > 0) || !std::isfinite(scale) || !start.allFinite()) return false;
  const double start_norm = start.norm();
  if (!(start_norm > 0)) return false;
  Vector6d u = start / start_norm;
  auto finish = [&](const Vector6d& w) {
    const Vector6d Xw = X * w;
    const double rho = w.dot(Xw);
    const double r = (Xw - rho * w).norm();
    if (!certified(X, rho, r, scale, end)) return false;
    v = w.dot(start) < 0 ? Vector6d(-w) : w;
    return true;
  };
  // The end of largest magnitude by power steps first: no factorisation, and for these
  // matrices (C of a Taubin-form pencil, whose largest λ = 1/μ is the inverse of a noise
  // level) the ratio to the next eigenvalue is small. A result that is not certified, or
  // no convergence within kPowerSteps, goes on to the shifted steps from the start.
  if (end != End::smallest) {
    Vector6d w = u;
    double change = std::numeric_limits<double>::infinity();
    for (int k = 0; k < kPowerSteps; ++k) {
      Vector6d next = X * w;
      const double norm = next.norm();
      if (!(norm > 0) || !std::isfinite(norm)) break;
      next /= norm;
      if (next.dot(w) < 0) next = -next;
      const double previous_change = change;
      change = (next - w).norm();
      w = next;
      if (stands_still(change, previous_change)) {
        if (finish(w)) return true;
        break;
      }
    }
  }
  // Rayleigh-quotient iteration: the shift follows the iterate (cubic convergence) until
  // the iterate changes by less than 1e-6, and then stays, so that the shifted matrix does
  // not become singular to working precision; a cold start first makes two steps with
  // shift 0 to come near the smallest eigenvector.
  const int solves = warm ? kWarmSolves : kColdSolves;
  int fixed_shift_steps = warm ? 0 : 2;
  double change = std::numeric_limits<double>::infinity();
  double shift = 0;
  Eigen::PartialPivLU<Matrix6d> lu;
  bool factored = false;  // at a Rayleigh shift
  for (int k = 0; k < solves; ++k) {
    if (fixed_shift_steps > 0) {
      if (k == 0) lu.compute(X);
      --fixed_shift_steps;
    } else if (change > 1e-6 || !factored) {
      shift = u.dot(X * u);
      lu.compute(X - Matrix6d::Identity() * shift);
      factored = true;
    }
    Vector6d next = lu.solve(u);
    const double norm = next.norm();
    if (!(norm > 0) || !std::isfinite(norm)) return false;
    next /= norm;
    if (next.dot(u) < 0) next = -next;  // the sign of a shifted step can flip
    const double previous_change = change;
    change = (next - u).norm();
    u = next;
    if (stands_still(change, previous_change)) return finish(u);
  }
  return false;
}

// L⁻¹ of a lower-triangular L by forward substitution, column by column: at this fixed
// size an unrolled loop, where the library's triangular solve takes its blocked path.
inline Matrix6d lower_inverse(const Matrix6d& L) {
  Matrix6d Li = Matrix6d::Zero();
  for (int j = 0; j < 6; ++j) {
    Li(j, j) = 1 / L(j, j);
    for (int i = j + 1; i < 6; ++i) {
      double sum = 0;
      for (int k = j; k < i; ++k) sum += L(i, k) * Li(k, j);
      Li(i, j) = -sum / L(i, i);
    }
  }
  return Li;
}

// The generic cold start: every eigenvector has a component along it unless it is
// orthogonal to the diagonal of ones, and the certificate catches that case.
inline Vector6d cold_start() { return Vector6d::Constant(1.0); }

}  // namespace eigen_step

// The unit eigenvector of the symmetric X for its smallest eigenvalue, from the start
// vector near it (warm: the previous pass's θ) or, when X is positive semi-definite and no
// start is at hand, from the generic one (warm = false); the full decomposition
// (smallest_eigenvector) when the step is not certain. False, θ untouched, when the full
// solver fails.
inline bool smallest_eigenvector_near(const Matrix6d& X, const Vector6d& start, bool warm,
                                      Vector6d& theta) {
  if (eigen_step::inverse_iteration(X, start, eigen_step::End::smallest, warm, theta))
    return true;
  return smallest_eigenvector(X, theta);
}

// The wanted eigenvector of N θ = λ M θ from a start near it, unit length, by the step on
// C = L⁻¹ N L⁻ᵀ (y = Lᵀ θ); generalized_eigenvector when M's Cholesky factorisation fails
// or the step is not certain. False, θ untouched, when the full solver fails.
inline bool generalized_eigenvector_near(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                         const Vector6d& start, Vector6d& theta) {
  const Eigen::LLT<Matrix6d> llt(M);
  if (llt.info() == Eigen::Success && start.allFinite()) {
    const Matrix6d L = llt.matrixL();
    const Matrix6d Li = eigen_step::lower_inverse(L);
    Matrix6d C = Li * N * Li.transpose();
    C = (0.5 * (C + C.transpose())).eval();
    const Vector6d y0 = L.transpose() * start;
    Vector6d y;
    const eigen_step::End end = wanted == Wanted::largest
                                    ? eigen_step::End::largest
                                    : eigen_step::End::largest_magnitude;
    if (eigen_step::inverse_iteration(C, y0, end, true, y)) {
      Vector6d t = Li.transpose() * y;
      const double norm = t.norm();
      if (norm > 0 && std::isfinite(norm)) {
        theta = t / norm;
        return true;
      }
    }
  }
  return generalized_eigenvector(N, M, wanted, theta);
}

// The direct estimators' generalised eigenvector, started from the least-squares solution
// (M's smallest eigenvector by the cold step), which lies near it for points near an
// ellipse; the full solver when either step is not certain.
inline bool generalized_eigenvector_from_ls(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                            Vector6d& theta) {
  Vector6d start;
  if (eigen_step::inverse_iteration(M, eigen_step::cold_start(), eigen_step::End::smallest,
                                    false, start))
    return generalized_eigenvector_near(N, M, wanted, start, theta);
  return generalized_eigenvector(N, M, wanted, theta);
}

// The rank-5 truncated inverse (M)⁻₅ of a positive semi-definite M from its certified
// smallest eigenvector u0: with c = trace M, M + c u0 u0ᵀ has the eigenpairs of M but
// λ0 + c for u0, is as well conditioned as M's five largest eigenvalues allow, and
// Π (M + c u0 u0ᵀ)⁻¹ Π with Π = I − u0 u0ᵀ is Σ_{k≥1} u_k u_kᵀ / λ_k. The full
// decomposition (trancated_generalized_inverse) when no certified u0 is found from the
// start (or the generic one, warm = false) or the factorisation fails. *u0 receives the
// eigenvector used (the start of the next call), or stays as it is after a fallback.
inline Matrix6d truncated_inverse_near(Matrix6d& M, Vector6d* u0, bool warm) {
  Vector6d u;
  if (eigen_step::inverse_iteration(M, warm ? *u0 : eigen_step::cold_start(),
                                    eigen_step::End::smallest, warm, u)) {
    const Eigen::LLT<Matrix6d> llt(M + M.trace() * (u * u.transpose()));
    if (llt.info() == Eigen::Success) {
      const Matrix6d Li = eigen_step::lower_inverse(llt.matrixL());
      const Matrix6d inv = Li.transpose() * Li;
      const Vector6d w = inv * u;
      const Matrix6d P = inv - w * u.transpose() - u * w.transpose() +
                         u.dot(w) * (u * u.transpose());
      if (P.allFinite()) {
        *u0 = u;
        return 0.5 * (P + P.transpose());
      }
    }
  }
  return trancated_generalized_inverse(M, 5);
}

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H
