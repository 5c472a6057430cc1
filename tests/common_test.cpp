// tests/common_test.cpp: conversions, embeddings, matrix helpers and the random generator.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "EllipseFitting.h"
#include "test_support.h"

using namespace EllipseFitting;
using test_support::kF0;

namespace {

// Products of a few unit-size numbers: agreement to a few ulps of the largest entry.
constexpr double kRounding = 1e-12;

TEST(Conversions, RoundTripIsExactAndReadsTheUpperTriangle) {
  Vector6d t;
  t << 1.5, -2.25, 3.125, 4e-3, -5e7, 6.0 / 7.0;
  EXPECT_EQ(toVector6d(toMatrix3d(t)), t);
  Eigen::Matrix3d Q = toMatrix3d(t);
  EXPECT_EQ(Q, Q.transpose());
  Q(1, 0) = 99;  // lower triangle differs from the upper one
  Q(2, 0) = 98;
  Q(2, 1) = 97;
  EXPECT_EQ(toVector6d(Q), t);
}

TEST(Embeddings, XiIsTheConicFormAtThePoint) {
  Eigen::Vector2d p(123.5, -47.25);
  Vector6d t;
  t << 0.3, -0.1, 0.7, 0.2, -0.4, 0.05;
  const double x = p(0), y = p(1);
  const double form = t(0) * x * x + 2 * t(1) * x * y + t(2) * y * y +
                      2 * kF0 * (t(3) * x + t(4) * y) + kF0 * kF0 * t(5);
  EXPECT_NEAR(convert_vec6(p, kF0).dot(t), form, kRounding * kF0 * kF0);
}

TEST(Embeddings, OriginAndZeroCorrection) {
  Eigen::Vector2d o(0, 0);
  Vector6d xi0;
  xi0 << 0, 0, 0, 0, 0, kF0 * kF0;
  EXPECT_EQ(convert_vec6(o, kF0), xi0);
  Matrix6d V0 = make_cov_mat(o, kF0);
  Matrix6d want = Matrix6d::Zero();
  want(3, 3) = want(4, 4) = 4 * kF0 * kF0;
  EXPECT_EQ(V0, want);

  Eigen::Vector2d p(17.5, -3.0), zero(0, 0);
  EXPECT_EQ(convert_vec6_st(p, zero, kF0), convert_vec6(p, kF0));
}

TEST(Embeddings, CovarianceIsTheJacobianProduct) {
  // V0[ξ] = J Jᵀ with J = ∂ξ/∂(x, y), the first-order covariance for unit noise.
  Eigen::Vector2d p(211.0, -73.5);
  const double x = p(0), y = p(1);
  Eigen::Matrix<double, 6, 2> J;
  J << 2 * x, 0, 2 * y, 2 * x, 0, 2 * y, 2 * kF0, 0, 0, 2 * kF0, 0, 0;
  const Matrix6d V = make_cov_mat(p, kF0);
  EXPECT_LT((V - J * J.transpose()).norm(), kRounding * V.norm());
  EXPECT_EQ(V.row(5).norm(), 0.0);
}

TEST(Embeddings, XiStarIsTheFirstOrderExpansion) {
  // ξ* = ξ(p̂) + J(p̂) p̃ to first order: the expansion of ξ at p = p̂ + p̃ without the
  // second-order terms.
  Eigen::Vector2d ph(40.0, 25.0), pt(0.5, -0.25);
  Eigen::Vector2d p = ph + pt;
  const Vector6d expect_second = convert_vec6(p, kF0) - convert_vec6_st(ph, pt, kF0);
  Vector6d second;  // ξ(p) − ξ*: only the quadratic terms of the correction remain
  second << pt(0) * pt(0), 2 * pt(0) * pt(1), pt(1) * pt(1), 0, 0, 0;
  EXPECT_LT((expect_second - second).norm(), kRounding * kF0 * kF0);
}

TEST(MatrixHelpers, SymmetrisationsOfSymmetricAndAntisymmetric) {
  Matrix6d R;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) R(i, j) = std::sin(1.0 + 7 * i + j);
  const Matrix6d S = R + R.transpose();
  const Matrix6d K = R - R.transpose();
  EXPECT_EQ(Sym(S), S);
  EXPECT_EQ(Sym2(S), 2 * S);
  EXPECT_EQ(Sym(K), Matrix6d::Zero());
  EXPECT_EQ(Sym2(K), Matrix6d::Zero());
}

struct InverseCase {
  const char* name;
  Vector6d diag;
  int r;
  Vector6d want;
};
void PrintTo(const InverseCase& c, std::ostream* os) { *os << c.name; }

Vector6d v6(double a, double b, double c, double d, double e, double f) {
  Vector6d v;
  v << a, b, c, d, e, f;
  return v;
}

const InverseCase kInverses[] = {
    {"RankFiveDropsSmallest", v6(1, 2, 3, 4, 5, 6), 5, v6(0, 1. / 2, 1. / 3, 1. / 4, 1. / 5, 1. / 6)},
    {"RankSixIsInverse", v6(1, 2, 3, 4, 5, 6), 6, v6(1, 1. / 2, 1. / 3, 1. / 4, 1. / 5, 1. / 6)},
    {"RankZeroIsZero", v6(1, 2, 3, 4, 5, 6), 0, v6(0, 0, 0, 0, 0, 0)},
    {"RankAboveSixKeepsAll", v6(1, 2, 3, 4, 5, 6), 9, v6(1, 1. / 2, 1. / 3, 1. / 4, 1. / 5, 1. / 6)},
    {"OrderIsBySignedValue", v6(-1, 1, 1, 1, 1, 1), 5, v6(0, 1, 1, 1, 1, 1)},
};
class TruncatedInverse : public ::testing::TestWithParam<InverseCase> {};

TEST_P(TruncatedInverse, OfDiagonalMatrices) {
  const InverseCase& c = GetParam();
  Matrix6d M = c.diag.asDiagonal();
  const Matrix6d before = M;
  const Matrix6d P = trancated_generalized_inverse(M, c.r);
  EXPECT_EQ(M, before);
  const Matrix6d want = c.want.asDiagonal();
  EXPECT_LT((P - want).norm(), kRounding);
}
INSTANTIATE_TEST_SUITE_P(Table, TruncatedInverse, ::testing::ValuesIn(kInverses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TruncatedInverse, IsAGeneralisedInverseOfARankFiveMatrix) {
  // M = Σ ξ ξᵀ over five points: positive semi-definite of rank 5.
  Matrix6d M = Matrix6d::Zero();
  const double pts[5][2] = {{100, 20}, {-50, 80}, {30, -60}, {210, 140}, {-120, -10}};
  for (const auto& q : pts) {
    Eigen::Vector2d p(q[0] / kF0, q[1] / kF0);  // unit-size entries
    const Vector6d xi = convert_vec6(p, 1.0);
    M += xi * xi.transpose();
  }
  const Matrix6d before = M;
  const Matrix6d P = trancated_generalized_inverse(M, 5);
  EXPECT_EQ(M, before);
  EXPECT_LT((M * P * M - M).norm(), 1e-9 * M.norm());
  EXPECT_LT((P - P.transpose()).norm(), 1e-12 * P.norm());
}

// Each test runs in a process of its own, so the generator starts unseeded here.
TEST(RandomGenerator, UnseededFirstOutputs) {
  EXPECT_EQ(genrand_int32(), 3499211612UL);
  EXPECT_EQ(genrand_int32(), 581869302UL);
  EXPECT_EQ(genrand_int32(), 3890346734UL);
}

TEST(RandomGenerator, ReferenceSequenceFromInitByArray) {
  // The reference implementation's own check: key {0x123, 0x234, 0x345, 0x456}.
  unsigned long key[] = {0x123, 0x234, 0x345, 0x456};
  init_by_array(key, 4);
  const unsigned long first[5] = {1067595299UL, 955945823UL, 477289528UL, 4107218783UL,
                                  4228976476UL};
  for (unsigned long w : first) EXPECT_EQ(genrand_int32(), w);
  for (int i = 5; i < 1000; ++i) genrand_int32();
  EXPECT_NEAR(genrand_real2(), 0.76275443, 1e-8);  // the 1001st output, as a real in [0, 1)
}

TEST(RandomGenerator, RealConversionsAndReseeding) {
  init_genrand(5489UL);  // the same sequence as unseeded
  EXPECT_EQ(genrand_int32(), 3499211612UL);
  init_genrand(5489UL);
  EXPECT_EQ(genrand_real1(), 3499211612.0 / 4294967295.0);
  EXPECT_EQ(genrand_real2(), 581869302.0 / 4294967296.0);
  EXPECT_EQ(genrand_real3(), (3890346734.0 + 0.5) / 4294967296.0);
  init_genrand(5489UL);
  EXPECT_EQ(genrand_int31(), static_cast<long>(3499211612UL >> 1));
  init_genrand(5489UL);
  const double r = genrand_res53();
  EXPECT_EQ(r, ((3499211612UL >> 5) * 67108864.0 + (581869302UL >> 6)) / 9007199254740992.0);
}

TEST(SampleUniqueIndices, UnseededFiveOfHundred) {
  int idx[5];
  sample_unique_indices(idx, 5, 100);
  const int want[5] = {81, 13, 90, 83, 12};
  EXPECT_TRUE(std::equal(idx, idx + 5, want));
}

TEST(SampleUniqueIndices, UnseededPermutationOfTen) {
  int idx[10];
  sample_unique_indices(idx, 10, 10);
  const int want[10] = {8, 1, 9, 2, 6, 3, 0, 5, 7, 4};
  EXPECT_TRUE(std::equal(idx, idx + 10, want));
}

TEST(SampleUniqueIndices, RefusedCallsDrawAndWriteNothing) {
  int idx[4] = {-7, -7, -7, -7};
  sample_unique_indices(idx, 0, 10);
  sample_unique_indices(idx, -3, 10);
  sample_unique_indices(idx, 4, 3);  // more than the range holds: would never finish
  sample_unique_indices(idx, 2, 0);
  for (int v : idx) EXPECT_EQ(v, -7);
  EXPECT_EQ(genrand_int32(), 3499211612UL);  // still the first draw of the unseeded state
}

}  // namespace
