// tests/iterative_estimators_test.cpp
//
// iterative_reweight, renormalization, hyper_renormalization and fns against the pass loop
// they share: how many passes run, when the flag is true, what θ holds on each way out,
// the sign-insensitive convergence test; then what the two cores leave in θ, M and the
// weights, and the accuracy on noisy points of a known ellipse.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "EllipseFitting.h"
#include "iteration.h"
#include "test_support.h"

using namespace EllipseFitting;
using namespace test_support;

namespace {

using Fit = bool (*)(Eigen::Vector2d*, int, Vector6d&, int, double, double);
using DirectFit = bool (*)(Eigen::Vector2d*, int, Vector6d&, double);

struct Estimator {
  const char* name;
  Fit fit;
  DirectFit first_pass;  // the direct fit that the first pass (all weights 1) solves
  // Noise of the "exact" points: renormalization and hyper-renormalization factor M by
  // Cholesky, which breaks down when M is singular, as it is for points exactly on a conic.
  double exact_sigma;
  bool clears_theta;  // θ is zero, not the caller's value, when the first solve fails
};
void PrintTo(const Estimator& e, std::ostream* os) { *os << e.name; }
const Estimator kEstimators[] = {
    {"IterativeReweight", iterative_reweight, least_squares, 0.0, false},
    {"Renormalization", renormalization, taubin, 1e-4, false},
    {"HyperRenormalization", hyper_renormalization, hyperls, 1e-4, false},
    {"FNS", fns, least_squares, 0.0, true},
};

constexpr int kMaxPasses = 30;
constexpr double kEps = 1e-5;

// Distance to the true θ (up to sign) at σ = 1 px, 100 points: over 300 seeds the largest is
// 3.3e-3 on the whole ellipse and 0.012 on a half arc, alike for the four. A wrong column or
// a lost weight lands far off.
constexpr double kNoisyTolerance = 0.02;
// Points on the ellipse to 1e-4 px (or exactly): θ is within 6e-7 of the truth over 48
// ellipses; the first pass on them already gives the conic to that accuracy.
constexpr double kExactTolerance = 1e-5;
// The first pass against the direct fit it equals: the same operations give the same bits;
// FNS divides by n where least squares multiplies by 1/n, 2e-13 at worst.
constexpr double kFirstPassTolerance = 1e-9;
// ‖θ‖ after θ *= 1/‖θ‖ or from the solver's unit eigenvectors: a few ulps.
constexpr double kNormTolerance = 1e-14;

// The reference ellipse all round, with σ = 1 px noise or with the estimator's own.
Points noisy(unsigned seed) { return closed_ellipse(1.0, seed); }
Points exact(const Estimator& e) { return closed_ellipse(e.exact_sigma, 5); }

// ---------------------------------------------------------------------------------------
// The pass loop, one table for the four estimators.

enum class Data { kNoisy, kExact };
enum class Expect { kFirstPass, kNotFirstPass, kTruth, kNearTruth };

struct LoopCase {  // name, points, pass limit, ε, result, what θ must be
  const char* name;
  Data data;
  int limit;
  double eps;
  bool ok;
  Expect theta;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }
const LoopCase kLoopCases[] = {
    {"LimitOneMakesOnePass", Data::kNoisy, 1, kEps, false, Expect::kFirstPass},
    {"LimitZeroStillMakesOnePass", Data::kNoisy, 0, kEps, false, Expect::kFirstPass},
    {"NegativeLimitStillMakesOnePass", Data::kNoisy, -3, kEps, false, Expect::kFirstPass},
    {"LimitTwoMakesASecondPass", Data::kNoisy, 2, kEps, false, Expect::kNotFirstPass},
    {"ThresholdTwoConvergesAtOnce", Data::kNoisy, 1, 2.0, true, Expect::kFirstPass},
    {"ThresholdTwoWithLimitZeroIsFalse", Data::kNoisy, 0, 2.0, false, Expect::kFirstPass},
    {"ExactPointsConvergeOnTheSecondPass", Data::kExact, 2, kEps, true, Expect::kTruth},
    {"ExactPointsNeedTheSecondPass", Data::kExact, 1, kEps, false, Expect::kTruth},
    {"NoisyPointsConvergeWithinTheLimit", Data::kNoisy, kMaxPasses, kEps, true,
     Expect::kNearTruth},
};

class PassLoop : public ::testing::TestWithParam<std::tuple<Estimator, LoopCase>> {};

TEST_P(PassLoop, ResultAndThetaAsTheLoopDefines) {
  const Estimator& e = std::get<0>(GetParam());
  const LoopCase& c = std::get<1>(GetParam());
  Points p = c.data == Data::kNoisy ? noisy(3) : exact(e);
  const int n = int(p.size());
  Vector6d theta = sentinel();
  EXPECT_EQ(e.fit(p.data(), n, theta, c.limit, c.eps, kF0), c.ok);
  EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);

  Vector6d first = sentinel();
  ASSERT_TRUE(e.first_pass(p.data(), n, first, kF0));
  switch (c.theta) {
    case Expect::kFirstPass:
      EXPECT_LT(distance_up_to_sign(theta, first), kFirstPassTolerance);
      break;
    case Expect::kNotFirstPass:  // the reweighted pass moves θ by 1.3e-4 here
      EXPECT_GT(distance_up_to_sign(theta, first), kEps);
      break;
    case Expect::kTruth:
      EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kExactTolerance);
      break;
    case Expect::kNearTruth:
      EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kNoisyTolerance);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassLoop, ::testing::Combine(::testing::ValuesIn(kEstimators),
                                        ::testing::ValuesIn(kLoopCases)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------------------
// Each estimator on its own.

class IterativeEstimator : public ::testing::TestWithParam<Estimator> {};

TEST_P(IterativeEstimator, NoisyPointsConvergeNearTheTruth) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    for (Points p : {noisy(seed), half_arc(1.0, seed)}) {
      Vector6d theta = sentinel();
      ASSERT_TRUE(GetParam().fit(p.data(), int(p.size()), theta, kMaxPasses, kEps, kF0))
          << "seed " << seed;
      EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
      EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kNoisyTolerance)
          << "seed " << seed;
    }
  }
}

// The second pass's flag against the test recomputed from the first two passes (a limit-1
// call gives the first pass's θ, the same bits as inside the limit-2 call), a sign flip
// between them counting as converged. The warm-started eigen-step keeps the previous
// pass's sign, so flips come only from the full decomposition where the step falls back;
// the test itself is checked with −θ0 below.
TEST_P(IterativeEstimator, OppositeSignCountsAsConverged) {
  const Estimator& e = GetParam();
  for (int k = 0; k < 200; ++k) {
    const Ellipse el{-200.0 + 7 * k, 300.0 - 11 * k, 150.0 + k, 100 + 0.5 * k, 0.37 * k};
    const int n = 10 + k % 40;
    Points p = sample(el, n, 0.05 * k, 0.05 * k + 2 * M_PI * (0.3 + 0.003 * k), 1e-4, k + 1);
    Vector6d first, second;
    e.fit(p.data(), n, first, 1, kEps, kF0);
    const bool ok = e.fit(p.data(), n, second, 2, kEps, kF0);
    const double d_minus = (second - first).norm(), d_plus = (second + first).norm();
    ASSERT_EQ(ok, d_minus < kEps || d_plus < kEps) << "ellipse " << k;
  }
}

TEST(PassLoopTest, ConvergenceTestIgnoresTheSign) {
  Vector6d t;
  t << 0.3, -0.2, 0.8, 0.1, -0.4, 0.2;
  t.normalize();
  Vector6d moved = t;
  moved(2) += 0.5 * kEps;
  EXPECT_TRUE(EllipseFitting::iteration::converged(-moved, t, kEps));
  EXPECT_TRUE(EllipseFitting::iteration::converged(moved, t, kEps));
  moved(2) += kEps;
  EXPECT_FALSE(EllipseFitting::iteration::converged(-moved, t, kEps));
}

// A NaN coordinate makes the first matrix NaN and its decomposition fail.
TEST_P(IterativeEstimator, FirstDecompositionFailureLeavesTheCallersTheta) {
  const Estimator& e = GetParam();
  Points p = noisy(1);
  p[7](0) = std::numeric_limits<double>::quiet_NaN();
  Vector6d theta = sentinel();
  EXPECT_FALSE(e.fit(p.data(), int(p.size()), theta, kMaxPasses, kEps, kF0));
  EXPECT_EQ(theta, e.clears_theta ? ZeroVec6 : sentinel());
}

TEST_P(IterativeEstimator, NoPointsReturnsFalseAndLeavesTheta) {
  for (int n : {0, -5}) {
    Vector6d theta = sentinel();
    EXPECT_FALSE(GetParam().fit(nullptr, n, theta, kMaxPasses, kEps, kF0)) << n;
    EXPECT_EQ(theta, sentinel()) << n;
  }
}

// The first pass fits these points with D = E = 0, where (θ, V0[ξ] θ) = 4f0² (D² + E²) is
// zero at the origin. The origin's infinite weight turns the second pass's matrices into
// NaN: that pass fails, the call returns false with the first pass's θ, finite.
// Where the first pass's eigen-step leaves D and E at rounding level (1e-47 after the cold
// step, 1e-19 from hyper-renormalization's 1/n² terms) instead of exactly zero, the weight
// there is huge but finite and nothing is promised beyond a unit θ.
TEST(IterativeEstimators, InfiniteWeightEndsTheCallWithTheFirstPass) {
  Points p = symmetric_with_origin();
  const int n = int(p.size());
  int exact_zeros = 0;
  for (const Estimator& e : kEstimators) {
    Vector6d first, theta;
    e.fit(p.data(), n, first, 1, kEps, kF0);
    const bool ok = e.fit(p.data(), n, theta, kMaxPasses, kEps, kF0);
    EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance) << e.name;
    EXPECT_LT(std::fabs(first(3)) + std::fabs(first(4)), 1e-15) << e.name;
    if (first(3) != 0.0 || first(4) != 0.0) continue;
    ++exact_zeros;
    EXPECT_EQ(first(3), 0.0) << e.name;
    EXPECT_EQ(first(4), 0.0) << e.name;
    EXPECT_FALSE(ok) << e.name;
    EXPECT_EQ(theta, first) << e.name;
  }
  // Today no estimator's first pass gives exact zeros here (the full decomposition did);
  // the infinite weight stays reachable through the cores on caller-made arrays.
  (void)exact_zeros;
}

// Fewer than six points: M is singular and nothing is promised about θ, but every call
// returns, for every count.
TEST_P(IterativeEstimator, FewPointsReturn) {
  for (int n = 1; n <= 6; ++n) {
    Points p = sample(kReferenceEllipse, n, 0.2, 4.0, 0.0, 1);
    Vector6d theta = sentinel();
    GetParam().fit(p.data(), n, theta, kMaxPasses, kEps, kF0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, IterativeEstimator, ::testing::ValuesIn(kEstimators),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The cores on caller-made arrays.

struct Arrays {
  std::vector<Vector6d> xi;
  std::vector<Matrix6d> V0;
  std::vector<double> W;
  int n() const { return int(xi.size()); }
};

Arrays embed(Points& p) {
  Arrays a;
  for (Eigen::Vector2d& q : p) {
    a.xi.push_back(convert_vec6(q, kF0));
    a.V0.push_back(make_cov_mat(q, kF0));
    a.W.push_back(1.0);
  }
  return a;
}

// Σ W_α ξ_α ξ_αᵀ, undivided, with the given weights.
Matrix6d moment_sum(const Arrays& a, const std::vector<double>& W) {
  Matrix6d M = Matrix6d::Zero();
  for (int i = 0; i < a.n(); ++i) M += W[i] * a.xi[i] * a.xi[i].transpose();
  return M;
}

std::vector<double> weights_from(const Arrays& a, const Vector6d& theta) {
  std::vector<double> W;
  for (const Matrix6d& V : a.V0) W.push_back(1.0 / theta.dot(V * theta));
  return W;
}

// Relative agreement of two sums built in different orders, NaN and infinity matching in
// place. The sums reach 1e11 and cancel little: 1e-12 is a hundred times the rounding.
void expect_same_matrix(const Matrix6d& got, const Matrix6d& want) {
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      const double g = got(i, j), w = want(i, j);
      if (!std::isfinite(w)) {
        EXPECT_TRUE(std::isnan(w) ? std::isnan(g) : g == w) << i << "," << j;
      } else {
        EXPECT_NEAR(g, w, 1e-12 * want.cwiseAbs().maxCoeff()) << i << "," << j;
      }
    }
}

// The outputs of fns_core on each way out.
class FnsCore : public ::testing::Test {
 protected:
  Points points = noisy(2);
  Arrays a = embed(points);
  // Weights other than 1, which the first pass must start from.
  std::vector<double> varied() const {
    std::vector<double> W;
    for (int i = 0; i < a.n(); ++i) W.push_back(1e-6 * (1 + i % 4));
    return W;
  }
  bool run(Arrays& arr, std::vector<double>& W, Vector6d& theta, Matrix6d& M, int limit) {
    return fns_core(arr.xi.data(), arr.V0.data(), W.data(), arr.n(), theta, M, limit, kEps);
  }
};

TEST_F(FnsCore, PassLimitOutStartsFromTheCallersWeights) {
  const std::vector<double> W_in = varied();
  std::vector<double> W = W_in;
  Vector6d theta = sentinel();
  Matrix6d M;
  EXPECT_FALSE(run(a, W, theta, M, 1));

  // The single pass: the smallest eigenvector of (1/n) Σ W_in ξ ξᵀ (L is zero).
  const Matrix6d want_M = moment_sum(a, W_in);
  Eigen::SelfAdjointEigenSolver<Matrix6d> solver(want_M / a.n());
  EXPECT_LT(distance_up_to_sign(theta, solver.eigenvectors().col(0)), kFirstPassTolerance);
  EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
  expect_same_matrix(M, want_M);  // the sum of the pass, with the weights it used
  const std::vector<double> want_W = weights_from(a, theta);  // one step ahead of M
  for (int i = 0; i < a.n(); ++i) EXPECT_DOUBLE_EQ(W[i], want_W[i]) << i;
}

TEST_F(FnsCore, ConvergedPassKeepsItsWeightsAndItsSum) {
  // The pass that converges: the smallest limit whose call is true.
  int passes = 0;
  Vector6d theta, before;
  Matrix6d M;
  std::vector<double> W, W_before;
  for (int limit = 1; limit <= kMaxPasses && passes == 0; ++limit) {
    W_before = W;
    before = theta;
    W = varied();
    theta = limit % 2 ? sentinel() : kReferenceEllipse.theta();  // the incoming θ is never read
    if (run(a, W, theta, M, limit)) passes = limit;
  }
  ASSERT_GE(passes, 2) << "a noisy set cannot converge in one pass for ε = 1e-5";
  // W holds what the converged pass used: the weights of the pass before, as the call that
  // stopped there returned them.
  for (int i = 0; i < a.n(); ++i) EXPECT_EQ(W[i], W_before[i]) << i;
  // And M is the sum with the returned weights.
  expect_same_matrix(M, moment_sum(a, W));
  EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
  EXPECT_LT(std::min((theta - before).norm(), (theta + before).norm()), kEps);
  EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kNoisyTolerance);
}

TEST_F(FnsCore, FirstFailureLeavesZeroThetaAndTheWeights) {
  a.xi[3](1) = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> W_in = varied();
  std::vector<double> W = W_in;
  Vector6d theta = sentinel();
  Matrix6d M;
  EXPECT_FALSE(run(a, W, theta, M, kMaxPasses));
  EXPECT_EQ(theta, ZeroVec6);
  EXPECT_EQ(W, W_in);
  expect_same_matrix(M, moment_sum(a, W_in));  // the failing pass's sum, NaN included
}

TEST_F(FnsCore, LaterFailureLeavesThePreviousPass) {
  // A zero V0 gives point 0 an infinite weight after the first pass, and the second pass's
  // L then holds ∞ · 0 = NaN.
  a.V0[0] = Matrix6d::Zero();
  std::vector<double> W1(a.n(), 1.0), W(a.n(), 1.0);
  Vector6d first, theta;
  Matrix6d M1, M;
  EXPECT_FALSE(run(a, W1, first, M1, 1));
  ASSERT_TRUE(std::isinf(W1[0]));
  EXPECT_FALSE(run(a, W, theta, M, kMaxPasses));
  EXPECT_EQ(theta, first);
  for (int i = 0; i < a.n(); ++i) EXPECT_EQ(W[i], W1[i]) << i;  // the failing pass's
  expect_same_matrix(M, moment_sum(a, W1));                      // its sum, with ∞
}

TEST_F(FnsCore, NoPointsClearsThetaAndM) {
  Vector6d theta = sentinel();
  Matrix6d M = Matrix6d::Constant(3);
  double W = 0.5;
  EXPECT_FALSE(fns_core(nullptr, nullptr, &W, 0, theta, M, kMaxPasses, kEps));
  EXPECT_EQ(theta, ZeroVec6);
  EXPECT_EQ(M, ZeroMat6);
  EXPECT_EQ(W, 0.5);
}

TEST(HyperRenormalizationCore, StartsFromTheCallersWeights) {
  Points p = noisy(4);
  Arrays a = embed(p);
  auto one_pass = [&](std::vector<double> W) {
    Vector6d theta = sentinel();
    EXPECT_FALSE(
        hyper_renormalization_core(a.xi.data(), a.V0.data(), W.data(), a.n(), theta, 1, kEps));
    EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
    // W comes back recomputed from that pass's θ.
    const std::vector<double> want = weights_from(a, theta);
    for (int i = 0; i < a.n(); ++i) EXPECT_DOUBLE_EQ(W[i], want[i]) << i;
    return theta;
  };
  const Vector6d ones = one_pass(std::vector<double>(a.n(), 1.0));
  Vector6d direct;
  ASSERT_TRUE(hyperls(p.data(), a.n(), direct, kF0));
  EXPECT_LT(distance_up_to_sign(ones, direct), kFirstPassTolerance);
  // A common factor scales M, N1 and N2 alike (M⁻ by its inverse): the same θ.
  EXPECT_LT(distance_up_to_sign(one_pass(std::vector<double>(a.n(), 3.0)), ones), 1e-9);
  // Uneven weights are a different problem.
  std::vector<double> uneven;
  for (int i = 0; i < a.n(); ++i) uneven.push_back(i % 2 ? 1.0 : 10.0);
  EXPECT_GT(distance_up_to_sign(one_pass(uneven), ones), 1e-6);
}

TEST(HyperRenormalizationCore, FailureAndNoPointsLeaveThetaAndWeights) {
  Points p = noisy(4);
  Arrays a = embed(p);
  a.xi[0](0) = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> W(a.n(), 2.0);
  Vector6d theta = sentinel();
  EXPECT_FALSE(hyper_renormalization_core(a.xi.data(), a.V0.data(), W.data(), a.n(), theta,
                                          kMaxPasses, kEps));
  EXPECT_EQ(theta, sentinel());
  EXPECT_EQ(W, std::vector<double>(a.n(), 2.0));

  double w = 0.5;
  EXPECT_FALSE(hyper_renormalization_core(nullptr, nullptr, &w, 0, theta, kMaxPasses, kEps));
  EXPECT_EQ(theta, sentinel());
  EXPECT_EQ(w, 0.5);
}

}  // namespace
