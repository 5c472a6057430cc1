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
// The reference agreement test (tests/reference_agreement_test.cpp) holds every user of
// this header to the straightforward code it replaced, to rounding; the second-order sums
// have moved to power sums of centred coordinates (power_sums.h). Internal to the fitting
// library; not installed.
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

}  // namespace moment_sums
}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_MOMENT_SUMS_H
