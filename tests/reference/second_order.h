// tests/reference/second_order.h
//
// The straightforward second-order term of the power sums (its loops as they were before the
// library left out the terms that are zero by construction and unrolled the rest), kept as
// the reference power_sums_test compares EllipseFitting::power_sums::second_order with bit
// for bit.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_SECOND_ORDER_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_SECOND_ORDER_H

#include "EllipseFitting.h"
#include "power_sums.h"

namespace reference {

// ξ̃_k = kC[k] u^kI[k] v^kJ[k]; Ṽ0's non-zero entries (k, l), k ≤ l, as c u^i v^j.
namespace second_order_terms {
constexpr double kC[6] = {1, 2, 1, 2, 2, 1};
constexpr int kI[6] = {2, 1, 0, 1, 0, 0};
constexpr int kJ[6] = {0, 1, 2, 0, 1, 0};
struct Term {
  int k, l;
  double c;
  int i, j;
};
constexpr Term kV0[] = {
    {0, 0, 4, 2, 0}, {0, 1, 4, 1, 1}, {0, 3, 4, 1, 0}, {1, 1, 4, 2, 0}, {1, 1, 4, 0, 2},
    {1, 2, 4, 1, 1}, {1, 3, 4, 0, 1}, {1, 4, 4, 1, 0}, {2, 2, 4, 0, 2}, {2, 4, 4, 0, 1},
    {3, 3, 4, 0, 0}, {4, 4, 4, 0, 0}};
}  // namespace second_order_terms

inline EllipseFitting::Matrix6d second_order(const EllipseFitting::power_sums::Sums& s,
                                             const EllipseFitting::power_sums::Frame& f,
                                             const EllipseFitting::Matrix6d& P) {
  using namespace second_order_terms;
  using EllipseFitting::Matrix6d;
  const Matrix6d Pt = f.T.transpose() * P * f.T;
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
  Matrix6d Nt = Matrix6d::Zero();
  for (const Term& t : kV0) {
    Nt(t.k, t.l) += t.c * G[t.i][t.j];
    if (t.k != t.l) Nt(t.l, t.k) = Nt(t.k, t.l);
  }
  // w̃_k = (Ṽ0 P̃ ξ̃)_k as polynomials of degree ≤ 4, then Σ w2 w̃_k ξ̃_l.
  double w[6][5][5] = {};
  for (const Term& t : kV0)
    for (int b = 0; b < 6; ++b) {
      // Ṽ0(k, l) (P̃ ξ̃)_l and, off the diagonal, Ṽ0(l, k) (P̃ ξ̃)_k.
      w[t.k][t.i + kI[b]][t.j + kJ[b]] += t.c * Pt(t.l, b) * kC[b];
      if (t.k != t.l) w[t.l][t.i + kI[b]][t.j + kJ[b]] += t.c * Pt(t.k, b) * kC[b];
    }
  Matrix6d U;
  for (int k = 0; k < 6; ++k)
    for (int l = 0; l < 6; ++l) {
      double sum = 0;
      for (int i = 0; i < 5; ++i)
        for (int j = 0; i + j < 5; ++j) sum += w[k][i][j] * s.p2[i + kI[l]][j + kJ[l]];
      U(k, l) = kC[l] * sum;
    }
  Nt += U + U.transpose();
  return f.T * Nt * f.T.transpose() * (f.inv_s * f.inv_s);
}

}  // namespace reference

#endif  // ELLIPSE_TOOLKIT_TESTS_REFERENCE_SECOND_ORDER_H
