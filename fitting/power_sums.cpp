// fitting/power_sums.cpp
//
// The power sums of power_sums.h and the 6 × 6 matrices made from them.
#include "power_sums.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "eigenproblems.h"

namespace EllipseFitting {
namespace power_sums {

namespace {

// ξ̃_k = kC[k] u^kI[k] v^kJ[k].
constexpr double kC[6] = {1, 2, 1, 2, 2, 1};
constexpr int kI[6] = {2, 1, 0, 1, 0, 0};
constexpr int kJ[6] = {0, 1, 2, 0, 1, 0};

// Ṽ0's non-zero entries (k, l), k ≤ l, as sums of coefficient × u^i v^j.
struct Term {
  int k, l;
  double c;
  int i, j;
};
constexpr Term kV0[] = {
    {0, 0, 4, 2, 0}, {0, 1, 4, 1, 1}, {0, 3, 4, 1, 0}, {1, 1, 4, 2, 0}, {1, 1, 4, 0, 2},
    {1, 2, 4, 1, 1}, {1, 3, 4, 0, 1}, {1, 4, 4, 1, 0}, {2, 2, 4, 0, 2}, {2, 4, 4, 0, 1},
    {3, 3, 4, 0, 0}, {4, 4, 4, 0, 0}};

// The positions (i, j), i + j ≤ 4, where second_order's polynomial w̃_k can have a
// non-zero coefficient (Ṽ0's terms of row or column k times ξ̃'s monomials), in the order
// its loops visit them (i, then j). w̃_5 has none: Ṽ0's last row and column are zero.
struct WPositions {
  int count = 0;
  int i[15] = {}, j[15] = {};
};
constexpr std::array<WPositions, 6> w_positions() {
  bool on[6][5][5] = {};
  for (const Term& t : kV0)
    for (int b = 0; b < 6; ++b) {
      on[t.k][t.i + kI[b]][t.j + kJ[b]] = true;
      on[t.l][t.i + kI[b]][t.j + kJ[b]] = true;
    }
  std::array<WPositions, 6> p{};
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 5; ++i)
      for (int j = 0; i + j < 5; ++j)
        if (on[k][i][j]) {
          p[k].i[p[k].count] = i;
          p[k].j[p[k].count] = j;
          ++p[k].count;
        }
  return p;
}
constexpr std::array<WPositions, 6> kWPositions = w_positions();

// w̃ from Ṽ0's terms and P̃'s rows as second_order's loops make it (the same products,
// added in the same order), each index a constant.
constexpr int kV0Terms = sizeof(kV0) / sizeof(kV0[0]);
template <int T = 0, int B = 0>
inline void add_v0_terms(const Matrix6d& Pt, double (&w)[6][5][5]) {
  if constexpr (T < kV0Terms) {
    constexpr Term t = kV0[T];
    w[t.k][t.i + kI[B]][t.j + kJ[B]] += t.c * Pt(t.l, B) * kC[B];
    if constexpr (t.k != t.l) w[t.l][t.i + kI[B]][t.j + kJ[B]] += t.c * Pt(t.k, B) * kC[B];
    if constexpr (B + 1 < 6) {
      add_v0_terms<T, B + 1>(Pt, w);
    } else {
      add_v0_terms<T + 1, 0>(Pt, w);
    }
  }
}

// sum += w̃_K[i][j] p2[i + kI[L]][j + kJ[L]] over K's positions from the M-th on, in order,
// each index a constant.
template <int K, int L, int M = 0>
inline void add_w_terms(const double (&w)[5][5], const Sums& s, double& sum) {
  if constexpr (M < kWPositions[K].count) {
    constexpr int i = kWPositions[K].i[M], j = kWPositions[K].j[M];
    sum += w[i][j] * s.p2[i + kI[L]][j + kJ[L]];
    add_w_terms<K, L, M + 1>(w, s, sum);
  }
}
template <int K, int L>
inline void u_entries(const double (&w)[6][5][5], const Sums& s, Matrix6d& U) {
  double sum = 0;
  add_w_terms<K, L>(w[K], s, sum);
  U(K, L) = kC[L] * sum;
  if constexpr (L + 1 < 6) {
    u_entries<K, L + 1>(w, s, U);
  } else if constexpr (K + 1 < 6) {
    u_entries<K + 1, 0>(w, s, U);
  }
}

}  // namespace

Frame frame_of(const Eigen::Vector2d* points, int n, double f0) {
  Frame f;
  double sx = 0, sy = 0;
  for (int a = 0; a < n; ++a) {
    sx += points[a](0);
    sy += points[a](1);
  }
  f.cx = sx / n;
  f.cy = sy / n;
  double spread = 0;
  for (int a = 0; a < n; ++a)
    spread = std::max(spread, std::max(std::fabs(points[a](0) - f.cx),
                                       std::fabs(points[a](1) - f.cy)));
  if (spread > 0 && std::isfinite(spread)) {
    int e;
    std::frexp(spread, &e);  // spread = m·2^e, m in [0.5, 1)
    f.s = std::ldexp(1.0, e);
    f.inv_s = std::ldexp(1.0, -e);
  } else if (!std::isfinite(spread)) {
    f.s = f.inv_s = spread;  // NaN or ∞: every sum follows
  }
  const double s = f.s, cx = f.cx, cy = f.cy;
  f.T << s * s, 0, 0, cx * s, 0, cx * cx,       //
      0, s * s, 0, cy * s, cx * s, 2 * cx * cy,  //
      0, 0, s * s, 0, cy * s, cy * cy,           //
      0, 0, 0, f0 * s, 0, 2 * f0 * cx,           //
      0, 0, 0, 0, f0 * s, 2 * f0 * cy,           //
      0, 0, 0, 0, 0, f0 * f0;
  return f;
}

namespace {

// accumulate with the test for W made at compile time and every loop unrolled, so that
// each sum's index is a constant and the per-point work is straight-line code.
template <bool Weighted>
void accumulate_sums(const Eigen::Vector2d* points, const double* W, int n, const Frame& f,
                     Sums& out) {
  typedef double Pair __attribute__((vector_size(16)));
  Pair a1[15], a2[28];
  for (Pair& q : a1) q = Pair{0.0, 0.0};
  for (Pair& q : a2) q = Pair{0.0, 0.0};
  const Pair cx = {f.cx, f.cx}, cy = {f.cy, f.cy}, is = {f.inv_s, f.inv_s};
  auto add = [&](Pair u, Pair v, Pair w1) {
    const Pair w2 = w1 * w1;
    Pair vp[7];
    vp[0] = Pair{1.0, 1.0};
#pragma GCC unroll 8
    for (int j = 1; j < 7; ++j) vp[j] = vp[j - 1] * v;
    Pair wu2 = w2, wu1 = w1;
    int k1 = 0, k2 = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i) {
#pragma GCC unroll 8
      for (int j = 0; i + j < 7; ++j) a2[k2++] += wu2 * vp[j];
      if (Weighted && i < 5)
#pragma GCC unroll 8
        for (int j = 0; i + j < 5; ++j) a1[k1++] += wu1 * vp[j];
      wu2 *= u;
      wu1 *= u;
    }
  };
  int a = 0;
  for (; a + 2 <= n; a += 2) {
    const Pair u = (Pair{points[a](0), points[a + 1](0)} - cx) * is;
    const Pair v = (Pair{points[a](1), points[a + 1](1)} - cy) * is;
    add(u, v, Weighted ? Pair{W[a], W[a + 1]} : Pair{1.0, 1.0});
  }
  if (a < n) {  // the last point in lane 0, a zero weight in lane 1
    const Pair u = (Pair{points[a](0), f.cx} - cx) * is;
    const Pair v = (Pair{points[a](1), f.cy} - cy) * is;
    add(u, v, Pair{Weighted ? W[a] : 1.0, 0.0});
  }
  int k1 = 0, k2 = 0;
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; i + j < 7; ++j, ++k2) out.p2[i][j] = a2[k2][0] + a2[k2][1];
    if (i < 5)
      for (int j = 0; i + j < 5; ++j, ++k1)
        out.p1[i][j] = Weighted ? a1[k1][0] + a1[k1][1] : out.p2[i][j];
  }
}

}  // namespace

void accumulate(const Eigen::Vector2d* points, const double* W, int n, const Frame& f,
                Sums& out) {
  if (W)
    accumulate_sums<true>(points, W, n, f, out);
  else
    accumulate_sums<false>(points, W, n, f, out);
}

Matrix6d moment_tilde(const Sums& s) {
  Matrix6d Mt;
  for (int r = 0; r < 6; ++r)
    for (int k = r; k < 6; ++k)
      Mt(r, k) = Mt(k, r) = kC[r] * kC[k] * s.p1[kI[r] + kI[k]][kJ[r] + kJ[k]];
  return Mt;
}

Matrix6d moment(const Sums& s, const Frame& f) {
  return f.T * moment_tilde(s) * f.T.transpose();
}

namespace {

// Σ w1 Ṽ0 and Σ w1 ξ̃.
void first_order_parts(const Sums& s, Matrix6d& Vt, Vector6d& xit) {
  Vt = ZeroMat6;
  for (const Term& t : kV0) {
    Vt(t.k, t.l) += t.c * s.p1[t.i][t.j];
    if (t.k != t.l) Vt(t.l, t.k) = Vt(t.k, t.l);
  }
  for (int k = 0; k < 6; ++k) xit(k) = kC[k] * s.p1[kI[k]][kJ[k]];
}

}  // namespace

Matrix6d first_order(const Sums& s, const Frame& f) {
  Matrix6d Vt;
  Vector6d xit;
  first_order_parts(s, Vt, xit);
  const Vector6d xi = f.T * xit;
  Matrix6d N1 = f.T * Vt * f.T.transpose() * (f.inv_s * f.inv_s);
  Vector6d e = ZeroVec6;
  e(0) = e(2) = 1;
  const Matrix6d xe = xi * e.transpose();
  return N1 + xe + xe.transpose();
}

Matrix6d first_order_tilde(const Sums& s, const Frame& f) {
  Matrix6d Vt;
  Vector6d xit;
  first_order_parts(s, Vt, xit);
  // T ẽ = e for ẽ = (e_0 + e_2) / s², exactly (s is a power of two).
  const double is2 = f.inv_s * f.inv_s;
  Matrix6d N1 = Vt * is2;
  for (int k = 0; k < 6; ++k) {
    N1(k, 0) += xit(k) * is2;
    N1(k, 2) += xit(k) * is2;
    N1(0, k) += xit(k) * is2;
    N1(2, k) += xit(k) * is2;
  }
  return N1;
}

namespace {

// Σ w2 ((ξ̃, P̃ ξ̃) Ṽ0 + Sym2(Ṽ0 P̃ ξ̃ ξ̃ᵀ)): s² Ñ2.
Matrix6d second_order_unscaled(const Sums& s, const Matrix6d& Pt);

}  // namespace

Matrix6d second_order(const Sums& s, const Frame& f, const Matrix6d& P) {
  const Matrix6d Nt = second_order_unscaled(s, f.T.transpose() * P * f.T);
  return f.T * Nt * f.T.transpose() * (f.inv_s * f.inv_s);
}

Matrix6d second_order_tilde(const Sums& s, const Frame& f, const Matrix6d& P) {
  return second_order_of(s, f, f.T.transpose() * P * f.T);
}

Matrix6d second_order_of(const Sums& s, const Frame& f, const Matrix6d& Pt) {
  return second_order_unscaled(s, Pt) * (f.inv_s * f.inv_s);
}

namespace {

Matrix6d second_order_unscaled(const Sums& s, const Matrix6d& Pt) {
  // (ξ̃, P̃ ξ̃) as a polynomial q of degree ≤ 4.
  double q[5][5] = {};
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b) q[kI[a] + kI[b]][kJ[a] + kJ[b]] += Pt(a, b) * kC[a] * kC[b];
  // G[i][j] = Σ w2 q u^i v^j for the monomials of Ṽ0 (degree ≤ 2).
  auto against_q = [&](int ti, int tj) {
    double g = 0;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; i + j < 5; ++j) g += q[i][j] * s.p2[i + ti][j + tj];
    return g;
  };
  double G[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; i + j < 3; ++j) G[i][j] = against_q(i, j);
  Matrix6d Nt = ZeroMat6;
  for (const Term& t : kV0) {
    Nt(t.k, t.l) += t.c * G[t.i][t.j];
    if (t.k != t.l) Nt(t.l, t.k) = Nt(t.k, t.l);
  }
  // w̃_k = (Ṽ0 P̃ ξ̃)_k as polynomials of degree ≤ 4, then Σ w2 w̃_k ξ̃_l.
  // Per term and b: Ṽ0(k, l) (P̃ ξ̃)_l and, off the diagonal, Ṽ0(l, k) (P̃ ξ̃)_k.
  double w[6][5][5] = {};
  add_v0_terms(Pt, w);
  // U(k, l) = kC[l] Σ_ij w̃_k[i][j] p2[i + kI[l]][j + kJ[l]]. With finite sums, over the
  // positions where w̃_k can be non-zero: the terms left out add zeros to a sum that starts
  // at +0 (and so is never −0), which gives the same bits. Non-finite sums take every term,
  // as 0 × ∞ must give NaN. Every |w2 u^i v^j| (i + j ≤ 6) is at most w2 (1 + u⁶ + v⁶), so
  // the sums p2[0][0] + p2[6][0] + p2[0][6] bound every sum's terms: far below the largest
  // double (NaN fails the test), every sum is finite.
  const double bound = s.p2[0][0] + s.p2[6][0] + s.p2[0][6];
  Matrix6d U;
  if (bound <= std::numeric_limits<double>::max() / 16) {
    u_entries<0, 0>(w, s, U);
  } else {
    for (int k = 0; k < 6; ++k)
      for (int l = 0; l < 6; ++l) {
        double sum = 0;
        for (int i = 0; i < 5; ++i)
          for (int j = 0; i + j < 5; ++j) sum += w[k][i][j] * s.p2[i + kI[l]][j + kJ[l]];
        U(k, l) = kC[l] * sum;
      }
  }
  Nt += U + U.transpose();
  return Nt;
}

}  // namespace

bool surely_off_one_conic(const Sums& s, int n, double residual) {
  if (n < 6) return false;
  const double dn = n;
  const double radius2 = (s.p1[2][0] + s.p1[0][2]) / dn;  // mean |u|² in units of s
  if (!(radius2 > 0) || !std::isfinite(radius2)) return false;
  const double k2 = 2 / radius2;
  const double k = std::sqrt(k2);
  const double d[6] = {k2, k2, k2, k, k, 1};
  Matrix6d G;
  for (int r = 0; r < 6; ++r)
    for (int c = r; c < 6; ++c)
      G(r, c) = G(c, r) = d[r] * d[c] * (kC[r] * kC[c] * s.p1[kI[r] + kI[c]][kJ[r] + kJ[c]] / dn);
  const double t = G.trace();
  if (!(t > 0) || !std::isfinite(t)) return false;
  const double bound =
      (100 * residual * residual + 4 * dn * std::numeric_limits<double>::epsilon()) * t;
  // No eigenvalue below 2 × bound, the count certain to within bound: λ_min > bound.
  return eigen_step::count_beyond(G, 2 * bound, false, bound) == 0;
}

}  // namespace power_sums
}  // namespace EllipseFitting
