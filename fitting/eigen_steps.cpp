// fitting/eigen_steps.cpp
//
// The certified warm-started eigen-steps of eigenproblems.h and the definiteness test of
// the moment matrix: 6×6 Cholesky and LU factorisations, LDLᵀ inertia counts, power and
// shifted inverse steps. The full decompositions they fall back to are in
// eigen_decompositions.cpp.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "eigenproblems.h"

namespace EllipseFitting {

bool moment_matrix_is_definite(const Matrix6d& M) {
  const Eigen::LLT<Matrix6d> llt(M);
  if (llt.info() != Eigen::Success) return false;
  return !(llt.rcond() < std::numeric_limits<double>::epsilon());
}

namespace eigen_step {

namespace {

// Column j of the LDLᵀ factorisation of negative_count, then the next (unrolled: with j a
// constant the inner sums have fixed bounds and are laid out flat; the same operations in
// the same order as the loops they replace). False for a zero or non-finite pivot.
template <int j>
bool ldlt_column(const Matrix6d& A, double (&L)[6][6], double (&d)[6], int& negative,
                 double& growth) {
  if constexpr (j < 6) {
    double djj = A(j, j);
#pragma GCC unroll 6
    for (int k = 0; k < j; ++k) djj -= L[j][k] * L[j][k] * d[k];
    if (!(djj != 0) || !std::isfinite(djj)) return false;
    d[j] = djj;
    L[j][j] = 1;
#pragma GCC unroll 6
    for (int i = j + 1; i < 6; ++i) {
      double s = A(i, j);
#pragma GCC unroll 6
      for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k] * d[k];
      L[i][j] = s / djj;
    }
    double col = 0;
#pragma GCC unroll 6
    for (int i = j; i < 6; ++i) col += L[i][j] * L[i][j];
    growth += std::fabs(djj) * col;
    if (djj < 0) ++negative;
    return ldlt_column<j + 1>(A, L, d, negative, growth);
  } else {
    return true;
  }
}

}  // namespace

int negative_count(const Matrix6d& A, double* error) {
  double L[6][6], d[6];
  int negative = 0;
  double growth = 0;
  if (!ldlt_column<0>(A, L, d, negative, growth)) return -1;
  *error = 24 * std::numeric_limits<double>::epsilon() * growth;
  return std::isfinite(growth) ? negative : -1;
}

int count_beyond(const Matrix6d& X, double shift, bool above, double margin) {
  Matrix6d A = above ? Matrix6d(Matrix6d::Identity() * shift - X)
                     : Matrix6d(X - Matrix6d::Identity() * shift);
  double e;
  const int c = negative_count(A, &e);
  return c >= 0 && e < margin ? c : -1;
}

bool certified(const Matrix6d& X, double rho, double r, double scale, End end) {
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

bool stands_still(double change, double previous_change) {
  return change <= 1e-15 || (change <= 1e-13 && change <= 0.1 * previous_change);
}

namespace {

// Step k of the factorisation (the loops unrolled: at fixed bounds the compiler lays them
// out flat, where variable ones cost several times their arithmetic in loop control).
template <int k>
void lu_step(double (&m)[6][6], int (&swaps)[6]) {
  if constexpr (k < 5) {
    // The first of the largest magnitudes in column k, on or below the diagonal.
    double biggest = std::fabs(m[k][k]);
    int p = k;
#pragma GCC unroll 6
    for (int i = k + 1; i < 6; ++i) {
      const double v = std::fabs(m[i][k]);
      if (v > biggest) {
        biggest = v;
        p = i;
      }
    }
    swaps[k] = p;
    if (biggest != 0) {
      if (p != k) {
#pragma GCC unroll 6
        for (int j = 0; j < 6; ++j) std::swap(m[k][j], m[p][j]);
      }
      const double pivot = m[k][k];
#pragma GCC unroll 6
      for (int i = k + 1; i < 6; ++i) m[i][k] /= pivot;
    }
#pragma GCC unroll 6
    for (int j = k + 1; j < 6; ++j) {
#pragma GCC unroll 6
      for (int i = k + 1; i < 6; ++i) m[i][j] -= m[k][j] * m[i][k];
    }
    lu_step<k + 1>(m, swaps);
  } else {
    swaps[5] = 5;
  }
}

// Σ p[first + i] x[first + i], i < length, summed pairwise: the halves' sums added.
template <int first, int length>
double pairwise(const double* p, const double* x) {
  if constexpr (length == 1) {
    return p[first] * x[first];
  } else {
    constexpr int half = length / 2;
    return pairwise<first, half>(p, x) + pairwise<first + half, length - half>(p, x);
  }
}

// Row i of the unit lower solve, then the next.
template <int i>
void lower_rows(const double (&m)[6][6], double* x) {
  if constexpr (i < 6) {
    x[i] -= pairwise<0, i>(m[i], x);
    lower_rows<i + 1>(m, x);
  }
}

// Row i of the upper solve, then the one above.
template <int i>
void upper_rows(const double (&m)[6][6], double* x) {
  if constexpr (i < 5) x[i] -= pairwise<i + 1, 5 - i>(m[i], x);
  x[i] /= m[i][i];
  if constexpr (i > 0) upper_rows<i - 1>(m, x);
}

}  // namespace

void Lu6::compute(const Matrix6d& A) {
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[i][j] = A(i, j);
  lu_step<0>(m, swaps);
}

Vector6d Lu6::solve(const Vector6d& b) const {
  double x[6];
  for (int i = 0; i < 6; ++i) x[i] = b(i);
  for (int k = 0; k < 6; ++k) std::swap(x[k], x[swaps[k]]);
  lower_rows<1>(m, x);
  upper_rows<5>(m, x);
  Vector6d v;
  for (int i = 0; i < 6; ++i) v(i) = x[i];
  return v;
}

bool inverse_iteration(const Matrix6d& X, const Vector6d& start, End end, bool warm,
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
  Lu6 lu;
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

Matrix6d lower_inverse(const Matrix6d& L) {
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

}  // namespace eigen_step

bool smallest_eigenvector_near(const Matrix6d& X, const Vector6d& start, bool warm,
                               Vector6d& theta) {
  if (eigen_step::inverse_iteration(X, start, eigen_step::End::smallest, warm, theta))
    return true;
  return smallest_eigenvector(X, theta);
}

bool generalized_eigenvector_near(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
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

namespace {

// The Cholesky factor of a 6×6 symmetric matrix, L Lᵀ = A, from its lower triangle, with the
// reciprocals of its diagonal; false for a pivot that is not positive (NaN included).
struct Cholesky6 {
  double L[6][6];
  double inv[6];  // 1 / L[i][i]
  bool compute(const Matrix6d& A) {
#pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) {
      double d = A(j, j);
#pragma GCC unroll 6
      for (int k = 0; k < j; ++k) d -= L[j][k] * L[j][k];
      if (!(d > 0)) return false;
      const double l = std::sqrt(d);
      L[j][j] = l;
      inv[j] = 1 / l;
#pragma GCC unroll 6
      for (int i = j + 1; i < 6; ++i) {
        double v = A(i, j);
#pragma GCC unroll 6
        for (int k = 0; k < j; ++k) v -= L[i][k] * L[j][k];
        L[i][j] = v * inv[j];
      }
    }
    return true;
  }
  // x ← L⁻¹ x.
  void solve_lower(double* x) const {
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) {
      double v = x[i];
#pragma GCC unroll 6
      for (int k = 0; k < i; ++k) v -= L[i][k] * x[k];
      x[i] = v * inv[i];
    }
  }
  // x ← L⁻ᵀ x.
  void solve_upper(double* x) const {
#pragma GCC unroll 6
    for (int i = 5; i >= 0; --i) {
      double v = x[i];
#pragma GCC unroll 6
      for (int k = i + 1; k < 6; ++k) v -= L[k][i] * x[k];
      x[i] = v * inv[i];
    }
  }
  // L⁻¹, its columns solved side by side.
  Matrix6d lower_inverse() const {
    Matrix6d X = ZeroMat6;
#pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) {
      X(j, j) = inv[j];
#pragma GCC unroll 6
      for (int i = j + 1; i < 6; ++i) {
        double v = 0;
#pragma GCC unroll 6
        for (int k = j; k < i; ++k) v -= L[i][k] * X(k, j);
        X(i, j) = v * inv[i];
      }
    }
    return X;
  }
};

// T⁻¹ of an upper-triangular T with a non-zero diagonal.
Matrix6d upper_inverse(const Matrix6d& T) {
  Matrix6d X = ZeroMat6;
  double inv[6];
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) inv[i] = 1 / T(i, i);
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) {
    X(j, j) = inv[j];
#pragma GCC unroll 6
    for (int i = j - 1; i >= 0; --i) {
      double v = 0;
#pragma GCC unroll 6
      for (int k = i + 1; k <= j; ++k) v -= T(i, k) * X(k, j);
      X(i, j) = v * inv[i];
    }
  }
  return X;
}

// Power steps with C² for the end of C's spectrum of largest magnitude (or the largest,
// when that is also of largest magnitude): each a step of two, so that a ratio q of the next
// magnitude converges as q². Stopped once what is left of the geometric convergence,
// c_k q / (1 − q) with q ≈ c_k / c_{k−1}, is below 1e-14 (or c_k ≤ 1e-15), then certified
// on C as eigen_step::inverse_iteration certifies; the sign of start. False, v untouched,
// when the steps do not settle within kPowerSteps or the result is not certified.
bool power_steps_squared(const Matrix6d& C, const Vector6d& start, eigen_step::End end,
                         Vector6d& v) {
  const double scale = C.norm();
  if (!(scale > 0) || !std::isfinite(scale)) return false;
  const double start_norm = start.norm();
  if (!(start_norm > 0) || !std::isfinite(start_norm)) return false;
  const Matrix6d C2 = C * C;
  Vector6d w = start / start_norm;
  double change = std::numeric_limits<double>::infinity();
  for (int k = 0; k < eigen_step::kPowerSteps; ++k) {
    Vector6d next = C2 * w;
    const double norm = next.norm();
    if (!(norm > 0) || !std::isfinite(norm)) return false;
    next *= (next.dot(w) < 0 ? -1 : 1) / norm;
    const double c = (next - w).norm();
    w = next;
    const double q = c / change;
    change = c;
    if (c <= 1e-15 || (k > 0 && q < 0.9 && c * q / (1 - q) <= 1e-14)) {
      const Vector6d Cw = C * w;
      const double rho = w.dot(Cw);
      const double r = (Cw - rho * w).norm();
      if (!eigen_step::certified(C, rho, r, scale, end)) return false;
      v = w.dot(start) < 0 ? Vector6d(-w) : w;
      return true;
    }
  }
  return false;
}

}  // namespace

bool pencil_eigenvector_near(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                             const Vector6d& start, Vector6d& theta) {
  Cholesky6 f;
  if (start.allFinite() && f.compute(M)) {
    const Matrix6d Li = f.lower_inverse();
    Matrix6d C = Li * N * Li.transpose();
    C = (0.5 * (C + C.transpose())).eval();
    Vector6d y0;
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) {
      double v = 0;
#pragma GCC unroll 6
      for (int k = i; k < 6; ++k) v += f.L[k][i] * start(k);
      y0(i) = v;
    }
    Vector6d y;
    const eigen_step::End end = wanted == Wanted::largest
                                    ? eigen_step::End::largest
                                    : eigen_step::End::largest_magnitude;
    if (power_steps_squared(C, y0, end, y) || eigen_step::inverse_iteration(C, y0, end, true, y)) {
      const Vector6d v = Li.transpose() * y;
      const double norm = v.norm();
      if (norm > 0 && std::isfinite(norm)) {
        theta = v / norm;
        return true;
      }
    }
  }
  return generalized_eigenvector(N, M, wanted, theta);
}

Matrix6d upper_triangular_inverse(const Matrix6d& T) { return upper_inverse(T); }

bool truncated_inverse_in_frame(const Matrix6d& Mt, const Matrix6d& T, const Matrix6d& Ti,
                                Vector6d* u0, bool warm, Matrix6d& Pt) {
  Cholesky6 f;
  if (!f.compute(Mt)) return false;
  const Vector6d start = warm ? *u0 : eigen_step::cold_start();
  if (!start.allFinite()) return false;
  const double start_norm = start.norm();
  if (!(start_norm > 0)) return false;
  // M⁻¹ = T⁻ᵀ M̃⁻¹ T⁻¹ = Rᵀ R with R = L̃⁻¹ T⁻¹: made from T and M̃'s factor, never from M,
  // whose entries span the powers of the offset. Its square G = M⁻² steps the unshifted
  // inverse iteration two at a time.
  const Matrix6d R = f.lower_inverse() * Ti;
  const Matrix6d Minv = R.transpose() * R;
  const Matrix6d G = Minv * Minv;
  if (!G.allFinite()) return false;
  Vector6d u = start / start_norm;
  double change = std::numeric_limits<double>::infinity();
  bool settled = false;
  for (int k = 0; k < eigen_step::kFrameSolves && !settled; ++k) {
    Vector6d next = G * u;
    const double norm = next.norm();
    if (!(norm > 0) || !std::isfinite(norm)) return false;
    next *= (next.dot(u) < 0 ? -1 : 1) / norm;
    const double c = (next - u).norm();
    u = next;
    // Geometric convergence at the rate q ≈ c_k / c_{k−1}: what is left, c_k q / (1 − q),
    // below 1e-14 (or the iterate still to rounding).
    const double q = c / change;
    settled = c <= 1e-15 || (k > 0 && q < 0.9 && c * q / (1 - q) <= 1e-14);
    change = c;
  }
  if (!settled) return false;
  // g = Tᵀ u0 and h = T⁻¹ u0 (hᵀ g = 1). With any c > 0, M + c u0 u0ᵀ = T (M̃ + c h hᵀ) Tᵀ has
  // the eigenpairs of M but λ0 + c for u0, and Tᵀ (M)⁻₅ T = (I − g hᵀ) K (I − h gᵀ),
  // K = (M̃ + c h hᵀ)⁻¹. c makes c h hᵀ as large as M̃'s trace.
  const Vector6d g = T.transpose() * u;
  const Vector6d h = Ti * u;
  const double cshift = Mt.trace() / h.squaredNorm();
  Cholesky6 fa;
  if (!fa.compute(Mt + cshift * (h * h.transpose()))) return false;
  const Matrix6d Li = fa.lower_inverse();
  const Matrix6d K = Li.transpose() * Li;
  const Vector6d Kh = K * h;
  const Matrix6d P = K - g * Kh.transpose() - Kh * g.transpose() + h.dot(Kh) * (g * g.transpose());
  if (!P.allFinite()) return false;
  Pt = 0.5 * (P + P.transpose());
  *u0 = u;
  return true;
}

bool generalized_eigenvector_from_ls(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                     Vector6d& theta) {
  Vector6d start;
  if (eigen_step::inverse_iteration(M, eigen_step::cold_start(), eigen_step::End::smallest,
                                    false, start))
    return generalized_eigenvector_near(N, M, wanted, start, theta);
  return generalized_eigenvector(N, M, wanted, theta);
}

Matrix6d truncated_inverse_near(Matrix6d& M, Vector6d* u0, bool warm) {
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
