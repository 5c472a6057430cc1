// fitting/moment_sums.h
//
// The per-point sums the estimators build, accumulated as fast as plain C++ allows without
// changing one bit of them. Every entry of a sum is still added point after point in array
// order, each term computed by the same operations as the straightforward Eigen code
// (M += ξ ξᵀ, N += V0[ξ], ...), so the sums come out identical; what changes is how much
// is computed:
//   - only the 21 entries of the lower triangle (the solvers read nothing else), two
//     entries to an SSE2 register, every accumulator in a register;
//   - ξ and V0[ξ] recomputed from the point by the formulas of convert_vec6 and
//     make_cov_mat instead of being stored and streamed back;
//   - the structural zeros of V0[ξ] (and of e) skipped. A sum that starts at +0 never
//     becomes −0 (round to nearest gives +0 for x + (−x) and for +0 + −0), so adding a zero
//     term is a no-op: skipping terms that are ±0 leaves the sum as it is. Inside a term,
//     dropping a ±0 addend gives the same value or, when that is a zero, a zero of perhaps
//     the other sign, and so does every later sum or product with finite numbers; such a
//     term is then a no-op too. Skipping is exact as long as a skipped zero cannot be NaN,
//     i.e. its factors are finite; callers check that and otherwise sum the straightforward
//     way. A value whose sign of zero would show (a weight 1/q) is recomputed that way too;
//   - a term that is the same at every point (f0⁴, 4f0²) summed as n·c when every partial
//     sum is exact (repeated_sum);
//   - per-point work that never meets across points (weights, quadratic forms) done for
//     two points a step.
// The bit-exact test (tests/bit_exact_test.cpp) holds every user of this header to the
// straightforward code it replaced. Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_MOMENT_SUMS_H
#define ELLIPSE_TOOLKIT_FITTING_MOMENT_SUMS_H

#include <cmath>
#include <cstring>

#include "EllipseFitting.h"

namespace EllipseFitting {
namespace moment_sums {

// Two doubles in an SSE2 register (GCC's and clang's vector extension): +, −, ×, ÷ act
// lane by lane with the same IEEE rounding as scalar code.
typedef double Pair __attribute__((vector_size(16)));

inline Pair both(double a) { return Pair{a, a}; }

// (a[i], b[j − 2]) for lane numbers i, j of the concatenation (a0, a1, b0, b1).
template <int i, int j>
inline Pair shuffle(Pair a, Pair b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, i, j);
#else
  typedef long long Lanes __attribute__((vector_size(16)));
  return __builtin_shuffle(a, b, Lanes{i, j});
#endif
}

// ξ of the point p = (x, y) as three register pairs (ξ0, ξ1), (ξ2, ξ3), (ξ4, ξ5), each
// lane the same operations as convert_vec6: x·x, (2x)·y, y·y, (2f0)·x, (2f0)·y, f0·f0
// (2x is exact, so (x·1)·x and (x·2)·y are x·x and (2x)·y to the bit).
struct Embedded {
  Pair e01, e23, e45;
};

inline Embedded embed_pairs(const double* p, double f0) {
  Pair xy;
  std::memcpy(&xy, p, sizeof xy);  // (x, y) in one load
  const Pair consts = {2 * f0, f0};
  const Pair xx = shuffle<0, 0>(xy, xy);
  const Pair yx = shuffle<1, 0>(xy, xy);
  const Pair y_2f0 = shuffle<1, 2>(xy, consts);
  const Pair y_f0 = shuffle<1, 3>(xy, consts);
  Embedded e;
  e.e01 = (xx * Pair{1.0, 2.0}) * xy;
  e.e23 = y_2f0 * yx;
  e.e45 = consts * y_f0;
  return e;
}

// Σ of n copies of c added one after the other from +0, as a loop over the points would
// add them. When every partial sum k·c is a double (c = m·2^e with m odd and n·m < 2⁵³,
// and n·c finite), each addition is exact and the sum is n·c, one product; otherwise the
// loop itself runs.
inline double repeated_sum(double c, int n) {
  if (c == 0) return 0.0;  // +0 + ±0 is +0
  if (std::isfinite(c)) {
    int e;
    const double f = std::frexp(std::fabs(c), &e);  // |c| = f·2^e, f in [0.5, 1)
    unsigned long long m = static_cast<unsigned long long>(std::ldexp(f, 53));
    while ((m & 1) == 0) m >>= 1;
    const double product = static_cast<double>(n) * c;
    if (static_cast<unsigned __int128>(m) * static_cast<unsigned>(n) < (1ULL << 53) &&
        std::isfinite(product))
      return product;
  }
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += c;
  return s;
}

// The lower triangle of Σ r cᵀ, entry (i, j), i ≥ j, accumulating r_i × c_j: with r = c = ξ
// the terms of M += ξ ξᵀ; with r = W ξ and c = ξ those of M += W ξ ξᵀ as Eigen evaluates
// it (the column factor ξ_j times the scaled ξ_i). Ten register pairs, each the product of
// two pairs of ξ with at most one shuffle each:
//   p0 (0,0) (1,1)   p1 (2,0) (3,1)   p2 (4,0) (5,1)   p3 (2,2) (3,3)   p4 (4,2) (5,3)
//   p5 (4,4) (5,4)   p6 (3,0) (2,1)   p7 (5,0) (4,1)   p8 (5,2) (4,3)   p9 (1,0) (3,2)
// and the entry (5,5) apart: for M += ξ ξᵀ its term is f0²·f0² at every point, a
// repeated_sum; a weighted sum keeps it in a scalar accumulator.
// The entries (i, j) held in lane 0 and lane 1 of each of the ten register pairs above.
constexpr int kLowerLanes[10][2][2] = {
    {{0, 0}, {1, 1}}, {{2, 0}, {3, 1}}, {{4, 0}, {5, 1}}, {{2, 2}, {3, 3}},
    {{4, 2}, {5, 3}}, {{4, 4}, {5, 4}}, {{3, 0}, {2, 1}}, {{5, 0}, {4, 1}},
    {{5, 2}, {4, 3}}, {{1, 0}, {3, 2}}};

// Writes the 20 entries of the ten pairs into M and mirrors them; (5, 5) is the caller's.
inline void store_lower_lanes(const Pair (&p)[10], Matrix6d& M) {
  for (int k = 0; k < 10; ++k)
    for (int lane = 0; lane < 2; ++lane) {
      const int i = kLowerLanes[k][lane][0], j = kLowerLanes[k][lane][1];
      M(i, j) = M(j, i) = p[k][lane];
    }
}

struct Lower {
  Pair p[10];
  double p55 = 0.0;

  Lower() {
    for (Pair& q : p) q = Pair{0.0, 0.0};
  }

  // r and c as pairs (r0, r1), (r2, r3), (r4, r5) and likewise for c. Each shuffled pair is
  // used right after it is made: ten accumulators leave six of the sixteen SSE registers
  // for the rest, and a spilled accumulator would put a store and a load into every step
  // of its chain.
  void add_lower20(Pair r01, Pair r23, Pair r45, Pair c01, Pair c23, Pair c45) {
    p[9] += shuffle<1, 3>(r01, r23) *
            shuffle<0, 2>(c01, c23);
    const Pair r32 = shuffle<1, 0>(r23, r23);
    p[6] += r32 * c01;
    const Pair r54 = shuffle<1, 0>(r45, r45);
    p[7] += r54 * c01;
    p[8] += r54 * c23;
    p[5] += r45 * shuffle<0, 0>(c45, c45);
    p[0] += r01 * c01;
    p[1] += r23 * c01;
    p[2] += r45 * c01;
    p[3] += r23 * c23;
    p[4] += r45 * c23;
  }

  // M += ξ ξᵀ; (5,5) is left to finish().
  void add(const Embedded& xi) { add_lower20(xi.e01, xi.e23, xi.e45, xi.e01, xi.e23, xi.e45); }

  // M += W ξ ξᵀ, with wxi = W ξ as Eigen forms it (W·ξ_i).
  void add_weighted(const Embedded& wxi, const Embedded& xi) {
    add_lower20(wxi.e01, wxi.e23, wxi.e45, xi.e01, xi.e23, xi.e45);
    p55 += wxi.e45[1] * xi.e45[1];
  }

  // After n unweighted points: (5,5) = the sum of n terms (f0·f0)·(f0·f0).
  void finish(double f0, int n) {
    const double f0f0 = f0 * f0;
    p55 = repeated_sum(f0f0 * f0f0, n);
  }

  // Writes entry (i, j), i > j, into M(j, i): the upper triangle of a sum whose (j, i)
  // term is this sum's (i, j) term (Σ W ξ ξᵀ above the diagonal, from r = ξ, c = W ξ).
  void store_upper(Matrix6d& M) const {
    for (int k = 0; k < 10; ++k)
      for (int lane = 0; lane < 2; ++lane) {
        const int i = kLowerLanes[k][lane][0], j = kLowerLanes[k][lane][1];
        if (i > j) M(j, i) = p[k][lane];
      }
  }

  // Writes the lower triangle into M and mirrors it into the upper one.
  void store(Matrix6d& M) const {
    store_lower_lanes(p, M);
    M(5, 5) = p55;
  }
};

// Σ ξ_α ξ_αᵀ of the points, undivided: the lower triangle summed in point order, mirrored.
inline void moment_sum(const Eigen::Vector2d* points, int n, double f0, Matrix6d& M) {
  Lower sum;
  for (int a = 0; a < n; ++a) sum.add(embed_pairs(points[a].data(), f0));
  sum.finish(f0, n);
  sum.store(M);
}

// V0[ξ] of (x, y), its seven distinct entries as make_cov_mat computes them.
struct Covariance {
  double xx, xy, xxyy, yy, fx, fy, ff;  // 4x², 4xy, 4(x² + y²), 4y², 4f0 x, 4f0 y, 4f0²
  Covariance(double x, double y, double f0) {
    const double sx = x * x, sxy = x * y, sy = y * y;
    xx = 4 * sx;
    xy = 4 * sxy;
    xxyy = 4 * (sx + sy);
    yy = 4 * sy;
    fx = 4 * (f0 * x);
    fy = 4 * (f0 * y);
    ff = 4 * (f0 * f0);
  }
};

// The first-order sum of HyperLS and hyper-renormalization, N1 = Σ (V0[ξ] + Sym2(ξ eᵀ)) with
// e = (1, 0, 1, 0, 0, 0), or Σ W (…) with weights. Entry (i, j) of the term is
// V0(i, j) + (ξ_i e_j + ξ_j e_i); with e_j ∈ {0, 1} and finite ξ that is the sum of the
// non-zero parts below, or a zero when it is one (ξ·1 is ξ, ξ·0 a zero, and a zero added
// changes nothing that is not itself zero). Eleven distinct sums:
//   (0,0) 4x² + (ξ0 + ξ0)    (1,0) = (2,1) 4xy + ξ1    (2,0) ξ2 + ξ0    (3,0) 4f0 x + ξ3
//   (4,0) ξ4    (1,1) 4(x² + y²)    (3,1) 4f0 y    (4,1) 4f0 x    (2,2) 4y² + (ξ2 + ξ2)
//   (3,2) ξ3    (4,2) 4f0 y + ξ4
// and two of a repeated term, (5,0) = (5,2) ξ5 = f0² and (3,3) = (4,4) 4f0², which a
// weighted sum accumulates like the others. The rest are zeros. Requires finite ξ and W.
struct FirstOrderSum {
  Pair a00_a22{0.0, 0.0}, a10_a42{0.0, 0.0}, a20_a30{0.0, 0.0}, a40_a32{0.0, 0.0};
  Pair a41_a31{0.0, 0.0}, a11_a50{0.0, 0.0};
  double a33 = 0.0;

  // The eleven terms as pairs (the lane of a50 and a33 left out).
  static void terms(const double* p, double f0, Pair* t) {
    const double x = p[0], y = p[1];
    const Covariance v(x, y, f0);
    const double xi0 = x * x, xi1 = 2 * x * y, xi2 = y * y, xi3 = 2 * f0 * x, xi4 = 2 * f0 * y;
    t[0] = Pair{v.xx, v.yy} + (Pair{xi0, xi2} + Pair{xi0, xi2});
    t[1] = Pair{v.xy, v.fy} + Pair{xi1, xi4};
    t[2] = Pair{xi2, v.fx} + Pair{xi0, xi3};
    t[3] = Pair{xi4, xi3};
    t[4] = Pair{v.fx, v.fy};
    t[5] = Pair{v.xxyy, 0.0};
  }

  void add(const double* p, double f0) {
    Pair t[6];
    terms(p, f0, t);
    a00_a22 += t[0];
    a10_a42 += t[1];
    a20_a30 += t[2];
    a40_a32 += t[3];
    a41_a31 += t[4];
    a11_a50 += t[5];
  }

  // N1 += W (V0[ξ] + Sym2(ξ eᵀ)): every term times W, the constant ones too.
  void add_weighted(const double* p, double f0, double W) {
    Pair t[6];
    terms(p, f0, t);
    const Pair w = both(W);
    a00_a22 += w * t[0];
    a10_a42 += w * t[1];
    a20_a30 += w * t[2];
    a40_a32 += w * t[3];
    a41_a31 += w * t[4];
    a11_a50 += w * Pair{t[5][0], f0 * f0};
    a33 += W * (4 * (f0 * f0));
  }

  // After n unweighted points: the two repeated terms.
  void finish(double f0, int n) {
    a11_a50[1] = repeated_sum(f0 * f0, n);
    a33 = repeated_sum(4 * (f0 * f0), n);
  }

  void store(Matrix6d& N) const {
    N = ZeroMat6;
    N(0, 0) = a00_a22[0];
    N(2, 2) = a00_a22[1];
    N(1, 0) = N(0, 1) = N(2, 1) = N(1, 2) = a10_a42[0];
    N(4, 2) = N(2, 4) = a10_a42[1];
    N(2, 0) = N(0, 2) = a20_a30[0];
    N(3, 0) = N(0, 3) = a20_a30[1];
    N(4, 0) = N(0, 4) = a40_a32[0];
    N(3, 2) = N(2, 3) = a40_a32[1];
    N(4, 1) = N(1, 4) = a41_a31[0];
    N(3, 1) = N(1, 3) = a41_a31[1];
    N(1, 1) = a11_a50[0];
    N(5, 0) = N(0, 5) = N(5, 2) = N(2, 5) = a11_a50[1];
    N(3, 3) = N(4, 4) = a33;
  }
};

// The second-order sum of HyperLS, N2 = Σ (s V0[ξ] + Sym2(w ξᵀ)), u = P ξ, s = (ξ, u),
// w = V0[ξ] u, or Σ W² (…) with weights. u and s come from the same Eigen expressions as
// in the straightforward code; w skips the structural zeros of V0[ξ] (a zero term changes
// no non-zero sum: w_i is the same or a zero either way, and so is every later use of it);
// entry (i, j) of the term is s V0(i, j) + (w_i ξ_j + w_j ξ_i), the Sym2 sum in that order,
// with V0's zeros multiplied as zeros where a lane pair needs the product anyway and left
// out where both lanes are zeros. Lane layout of Lower; (5,5) is s·0 + (w5 ξ5 + w5 ξ5)
// with w5 = 0, a zero, and is left out. add() returns false, adding nothing, when s is
// not finite (then u may not be either, and a skipped zero of V0 would have been NaN).
struct SecondOrderSum {
  Pair p[10];

  SecondOrderSum() {
    for (Pair& q : p) q = Pair{0.0, 0.0};
  }

  template <bool kWeighted>
  bool add(const double* pt, double f0, const Matrix6d& P, double W2) {
    const double x = pt[0], y = pt[1];
    const Embedded xi = embed_pairs(pt, f0);  // convert_vec6
    const Pair x01 = xi.e01, x23 = xi.e23, x45 = xi.e45;
    // u = P ξ as Eigen's product of a 6×6 matrix and a 6-vector forms it: row pairs, the
    // columns added in order, each P(:, j) ξ_j added to the sum so far.
    const double* Pc = P.data();  // column-major
    auto column = [&](int j, int row) {
      Pair c;
      std::memcpy(&c, Pc + 6 * j + row, sizeof c);
      return c;
    };
    const Pair b[6] = {shuffle<0, 0>(x01, x01), shuffle<1, 1>(x01, x01),
                       shuffle<0, 0>(x23, x23), shuffle<1, 1>(x23, x23),
                       shuffle<0, 0>(x45, x45), shuffle<1, 1>(x45, x45)};
    Pair u01 = column(0, 0) * b[0], u23 = column(0, 2) * b[0], u45 = column(0, 4) * b[0];
    for (int j = 1; j < 6; ++j) {
      u01 = column(j, 0) * b[j] + u01;
      u23 = column(j, 2) * b[j] + u23;
      u45 = column(j, 4) * b[j] + u45;
    }
    // s = (ξ, u) in the order of Eigen's dot.
    const Pair su = x01 * u01 + (x23 * u23 + x45 * u45);
    const double s = su[0] + su[1];
    if (!std::isfinite(s)) return false;
    const Covariance v(x, y, f0);
    // w = V0 u, each row in column order as Eigen's product adds it.
    const double u0 = u01[0], u1 = u01[1], u2 = u23[0], u3 = u23[1], u4 = u45[0];
    const double w0 = (v.xx * u0 + v.xy * u1) + v.fx * u3;
    const double w1 = (((v.xy * u0 + v.xxyy * u1) + v.xy * u2) + v.fy * u3) + v.fx * u4;
    const double w2 = (v.xy * u1 + v.yy * u2) + v.fy * u4;
    const double w3 = (v.fx * u0 + v.fy * u1) + v.ff * u3;
    const double w4 = (v.fx * u1 + v.fy * u2) + v.ff * u4;
    const Pair w01 = {w0, w1}, w23 = {w2, w3}, w45 = {w4, 0.0};
    const Pair ss = both(s), ww = both(W2);
    // One term pair at a time, added as soon as it is made. On the diagonal w_i ξ_i is
    // the same product twice.
    auto put = [&](int k, Pair t) {
      if (kWeighted) t = ww * t;
      p[k] += t;
    };
    Pair d = w01 * x01;
    put(0, ss * Pair{v.xx, v.xxyy} + (d + d));
    d = w23 * x23;
    put(3, ss * Pair{v.yy, v.ff} + (d + d));
    put(1, ss * Pair{0.0, v.fy} + (w23 * x01 + x23 * w01));
    put(2, w45 * x01 + x45 * w01);  // (4,0) and (5,1): V0 is 0 there, s·0 a zero
    put(4, ss * Pair{v.fy, 0.0} + (w45 * x23 + x45 * w23));
    put(5, ss * Pair{v.ff, 0.0} +
               (w45 * shuffle<0, 0>(x45, x45) +
                x45 * shuffle<0, 0>(w45, w45)));
    const Pair w32 = shuffle<1, 0>(w23, w23);
    const Pair x32 = shuffle<1, 0>(x23, x23);
    put(6, ss * Pair{v.fx, v.xy} + (w32 * x01 + x32 * w01));
    const Pair w54 = shuffle<1, 0>(w45, w45);
    const Pair x54 = shuffle<1, 0>(x45, x45);
    put(7, ss * Pair{0.0, v.fx} + (w54 * x01 + x54 * w01));
    put(8, w54 * x23 + x54 * w23);  // (5,2) and (4,3): likewise
    put(9, ss * Pair{v.xy, 0.0} +
               (shuffle<1, 3>(w01, w23) *
                    shuffle<0, 2>(x01, x23) +
                shuffle<1, 3>(x01, x23) *
                    shuffle<0, 2>(w01, w23)));
    return true;
  }

  void store(Matrix6d& N) const {
    store_lower_lanes(p, N);
    N(5, 5) = 0.0;
  }
};

// Σ V0[ξ] by its seven distinct entries, each a sum over the points of the term
// make_cov_mat puts there: 4x², 4xy (at (1,0) and (2,1)), 4(x² + y²), 4y², 4f0 x (at (3,0)
// and (4,1)), 4f0 y (at (3,1) and (4,2)) and 4f0² (at (3,3) and (4,4)). The other entries
// of V0[ξ] are the +0 of ZeroMat6, so their sums stay +0.
struct CovarianceSum {
  Pair xx_xy{0.0, 0.0};     // Σ 4x², Σ 4xy
  Pair fx_fy{0.0, 0.0};     // Σ 4f0 x, Σ 4f0 y
  Pair xxyy_yy{0.0, 0.0};   // Σ 4(x² + y²), Σ 4y²
  double f0f0 = 0.0;        // Σ 4f0², the same term at every point: finish()

  // p = (x, y); the lanes compute x·x, x·y, y·y, f0·x, f0·y, f0·f0 and then 4·(…) as
  // make_cov_mat does.
  void add(const double* p, double f0) {
    Pair xy;
    std::memcpy(&xy, p, sizeof xy);
    const Pair xx = shuffle<0, 0>(xy, xy);
    const Pair sq = xx * xy;                       // x·x, x·y
    const Pair yy = both(xy[1] * xy[1]);           // y·y
    const Pair four = both(4.0);
    xx_xy += four * sq;
    fx_fy += four * (both(f0) * xy);
    xxyy_yy += four * (Pair{sq[0], 0.0} + yy);     // x·x + y·y; 0 + y·y is y·y
  }

  void finish(double f0, int n) { f0f0 = repeated_sum(4 * (f0 * f0), n); }

  // Σ V0[ξ] as make_cov_mat lays V0[ξ] out, zeros elsewhere.
  void store(Matrix6d& N) const {
    N = ZeroMat6;
    N(0, 0) = xx_xy[0];
    N(0, 1) = N(1, 0) = N(1, 2) = N(2, 1) = xx_xy[1];
    N(0, 3) = N(3, 0) = N(1, 4) = N(4, 1) = fx_fy[0];
    N(1, 3) = N(3, 1) = N(2, 4) = N(4, 2) = fx_fy[1];
    N(1, 1) = xxyy_yy[0];
    N(2, 2) = xxyy_yy[1];
    N(3, 3) = N(4, 4) = f0f0;
  }
};

// Σ w_α V0[ξ_α] for weights w_α (W_α, or s² for the L of FNS), each term w·V0(i, j) as
// Eigen's w * V0 computes it: the seven distinct entries, and the structural zeros, whose
// sums Σ w·(+0) are all the same number (+0, or NaN once some w is not finite), kept in
// one lane. Exact for every w.
struct WeightedCovarianceSum {
  Pair xx_xy{0.0, 0.0};    // Σ w 4x², Σ w 4xy
  Pair fx_fy{0.0, 0.0};    // Σ w 4f0 x, Σ w 4f0 y
  Pair xxyy_yy{0.0, 0.0};  // Σ w 4(x² + y²), Σ w 4y²
  Pair ff_zero{0.0, 0.0};  // Σ w 4f0², Σ w·0

  void add(const double* p, double f0, double w) {
    Pair xy;
    std::memcpy(&xy, p, sizeof xy);
    const Pair xx = shuffle<0, 0>(xy, xy);
    const Pair sq = xx * xy;  // x·x, x·y
    const Pair yy = both(xy[1] * xy[1]);
    const Pair four = both(4.0), ww = both(w);
    xx_xy += ww * (four * sq);
    fx_fy += ww * (four * (both(f0) * xy));
    xxyy_yy += ww * (four * (Pair{sq[0], 0.0} + yy));
    ff_zero += ww * Pair{4 * (f0 * f0), 0.0};
  }

  void store(Matrix6d& N) const {
    N.setConstant(ff_zero[1]);
    N(0, 0) = xx_xy[0];
    N(0, 1) = N(1, 0) = N(1, 2) = N(2, 1) = xx_xy[1];
    N(0, 3) = N(3, 0) = N(1, 4) = N(4, 1) = fx_fy[0];
    N(1, 3) = N(3, 1) = N(2, 4) = N(4, 2) = fx_fy[1];
    N(1, 1) = xxyy_yy[0];
    N(2, 2) = xxyy_yy[1];
    N(3, 3) = N(4, 4) = ff_zero[0];
  }
};

// θ as three register pairs.
struct ThetaPairs {
  Pair t01, t23, t45;
  explicit ThetaPairs(const Vector6d& t)
      : t01{t(0), t(1)}, t23{t(2), t(3)}, t45{t(4), t(5)} {}
};

// (ξ, θ) in the order of Eigen's dot of two 6-vectors: the three lane pairs summed as
// p01 + (p23 + p45), then the two lanes.
inline double dot(const Embedded& xi, const ThetaPairs& t) {
  const Pair d = xi.e01 * t.t01 + (xi.e23 * t.t23 + xi.e45 * t.t45);
  return d[0] + d[1];
}

// (θ, V0[ξ] θ) of two points at once, one in each lane: the lanes never meet, so each is
// the scalar computation below. V0[ξ] θ is taken row by row in column order, as Eigen's
// product adds it, without the structural zeros of V0[ξ] (with a finite θ each is a ±0
// that changes no non-zero sum), then dotted with θ in Eigen's order. The result is the
// straightforward one unless both are zeros, possibly of different signs; the caller
// recomputes a zero (whose reciprocal's sign would tell) or a value that is not finite the
// straightforward way.
inline Pair quadratic_forms(Pair x, Pair y, double f0, const Vector6d& t) {
  const Pair sx = x * x, sxy = x * y, sy = y * y, four = both(4.0), f = both(f0);
  const Pair vxx = four * sx, vxy = four * sxy, vxxyy = four * (sx + sy), vyy = four * sy;
  const Pair vfx = four * (f * x), vfy = four * (f * y), vff = both(4 * (f0 * f0));
  const Pair t0 = both(t(0)), t1 = both(t(1)), t2 = both(t(2)), t3 = both(t(3)),
             t4 = both(t(4));
  const Pair g0 = (vxx * t0 + vxy * t1) + vfx * t3;
  const Pair g1 = (((vxy * t0 + vxxyy * t1) + vxy * t2) + vfy * t3) + vfx * t4;
  const Pair g2 = (vxy * t1 + vyy * t2) + vfy * t4;
  const Pair g3 = (vfx * t0 + vfy * t1) + vff * t3;
  const Pair g4 = (vfx * t1 + vfy * t2) + vff * t4;
  // (t0 g0 + (t2 g2 + t4 g4)) + (t1 g1 + (t3 g3 + t5 g5)), g5 a zero.
  return (t0 * g0 + (t2 * g2 + t4 * g4)) + (t1 * g1 + t3 * g3);
}

inline bool usable_form(double q) { return q != 0 && std::isfinite(q); }

// W_α = 1 / (θ, V0[ξ_α] θ) of every point, V0[ξ_α] recomputed from it: bit for bit what
// the weight update of stored arrays gives. Two points a step.
inline void reweight_points(const Eigen::Vector2d* points, int n, double f0,
                            const Vector6d& theta, double* W) {
  auto exact = [&](int a) {
    Eigen::Vector2d p = points[a];
    W[a] = 1.0 / theta.dot(make_cov_mat(p, f0) * theta);
  };
  int a = 0;
  if (theta.allFinite()) {
    for (; a + 2 <= n; a += 2) {
      const double* p = points[a].data();  // x_a, y_a, x_a+1, y_a+1
      const Pair q = quadratic_forms(Pair{p[0], p[2]}, Pair{p[1], p[3]}, f0, theta);
      const Pair w = Pair{1.0, 1.0} / q;
      if (usable_form(q[0])) W[a] = w[0]; else exact(a);
      if (usable_form(q[1])) W[a + 1] = w[1]; else exact(a + 1);
    }
  }
  for (; a < n; ++a) exact(a);
}

// Σ W_α ξ_α ξ_αᵀ of the points, lower triangle mirrored (Lower::add_weighted).
inline void weighted_moment(const Eigen::Vector2d* points, const double* W, int n, double f0,
                            Matrix6d& M) {
  Lower sum;
  for (int a = 0; a < n; ++a) {
    const Embedded xi = embed_pairs(points[a].data(), f0);
    const Pair w = both(W[a]);
    sum.add_weighted(Embedded{w * xi.e01, w * xi.e23, w * xi.e45}, xi);
  }
  sum.store(M);
}

// Σ W_α ξ_α ξ_αᵀ with all 36 entries as Eigen's M += W ξ ξᵀ makes them: entry (i, j) adds
// ξ_j (W ξ_i), which above the diagonal differs from its mirror image by rounding. The
// lower triangle as in weighted_moment, the upper one from a second sweep with the roles
// of the factors swapped.
inline void weighted_moment_full(const Eigen::Vector2d* points, const double* W, int n,
                                 double f0, Matrix6d& M) {
  weighted_moment(points, W, n, f0, M);
  Lower upper;
  for (int a = 0; a < n; ++a) {
    const Embedded xi = embed_pairs(points[a].data(), f0);
    const Pair w = both(W[a]);
    upper.add_lower20(xi.e01, xi.e23, xi.e45, w * xi.e01, w * xi.e23, w * xi.e45);
  }
  upper.store_upper(M);
}

}  // namespace moment_sums
}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_MOMENT_SUMS_H
