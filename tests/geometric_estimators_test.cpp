// tests/geometric_estimators_test.cpp
//
// geometric_distance_minimization and hyperaccurate_correction, the two estimators built on
// fns_core: exact points, the sum of squared point-to-ellipse distances (computed here
// independently of the library's first-order projection), the fixed point the corrected
// points reach, the bias the correction removes, and what each way out leaves in θ.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "EllipseFitting.h"
#include "test_support.h"

using namespace EllipseFitting;
using namespace test_support;

namespace {

using Fit = bool (*)(Eigen::Vector2d*, int, Vector6d&, int, double, double);

struct Estimator {
  const char* name;
  Fit fit;
};
void PrintTo(const Estimator& e, std::ostream* os) { *os << e.name; }
const Estimator kEstimators[] = {
    {"GeometricDistanceMinimization", geometric_distance_minimization},
    {"HyperaccurateCorrection", hyperaccurate_correction},
};

constexpr int kMaxPasses = 30;
constexpr double kEps = 1e-5;
const Ellipse kEllipse{100, 50, 300, 200, M_PI / 6};
constexpr int kCount = 100;

// ‖θ‖ after θ / ‖θ‖ or from the solver's unit eigenvectors: a few ulps.
constexpr double kNormTolerance = 1e-14;
// Distance to the true θ (up to sign) at σ = 1 px, 100 points: as for FNS, at most 3.3e-3 on
// the whole ellipse and 0.012 on a half arc over 300 seeds.
constexpr double kNoisyTolerance = 0.02;

Vector6d sentinel() { return Vector6d::Constant(0.25); }

Points whole(double sigma, unsigned seed) {
  return sample(kEllipse, kCount, 0, 2 * M_PI * (kCount - 1) / kCount, sigma, seed);
}
Points half_arc(double sigma, unsigned seed) {
  return sample(kEllipse, kCount, 0, M_PI, sigma, seed);
}

// The ellipse of a conic θ: centre c, axes a, b along the columns of R. From
// xᵀ A x + 2 f0 dᵀ x + f0² F = 0 with A = ((A, B), (B, C)), d = (D, E): c = −f0 A⁻¹ d, and
// (x − c)ᵀ A (x − c) = cᵀ A c − f0² F.
struct EllipseFrame {
  Eigen::Vector2d c;
  Eigen::Matrix2d R;
  double a, b;
};
EllipseFrame frame_of(const Vector6d& t) {
  Eigen::Matrix2d A;
  A << t(0), t(1), t(1), t(2);
  EllipseFrame f;
  f.c = -kF0 * A.inverse() * Eigen::Vector2d(t(3), t(4));
  const double k = f.c.dot(A * f.c) - kF0 * kF0 * t(5);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> es(A);
  f.R = es.eigenvectors();
  f.a = std::sqrt(k / es.eigenvalues()(0));
  f.b = std::sqrt(k / es.eigenvalues()(1));
  return f;
}

// The foot of the perpendicular from p on the ellipse: the nearest of 720 samples of the
// angular parameter, refined by ternary search over the neighbouring steps (the squared
// distance is unimodal there) to 1e-12 rad.
Eigen::Vector2d foot(const EllipseFrame& f, const Eigen::Vector2d& p) {
  const Eigen::Vector2d q = f.R.transpose() * (p - f.c);
  auto d2 = [&](double t) {
    return (q - Eigen::Vector2d(f.a * std::cos(t), f.b * std::sin(t))).squaredNorm();
  };
  const int kSamples = 720;
  const double h = 2 * M_PI / kSamples;
  double best = 0;
  for (int i = 1; i < kSamples; ++i)
    if (d2(i * h) < d2(best)) best = i * h;
  double lo = best - h, hi = best + h;
  while (hi - lo > 1e-12) {
    const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
    (d2(m1) < d2(m2) ? hi : lo) = d2(m1) < d2(m2) ? m2 : m1;
  }
  const double t = (lo + hi) / 2;
  return f.c + f.R * Eigen::Vector2d(f.a * std::cos(t), f.b * std::sin(t));
}

// Σ ‖p_α − foot_α‖² on the ellipse of θ, squared pixels.
double sum_squared_distances(const Vector6d& theta, const Points& p) {
  const EllipseFrame f = frame_of(theta);
  double s = 0;
  for (const Eigen::Vector2d& q : p) s += (q - foot(f, q)).squaredNorm();
  return s;
}

// ---------------------------------------------------------------------------------------
// What both leave in θ on the ways out that do not correct.

class FnsBased : public ::testing::TestWithParam<Estimator> {};

// With one pass fns_core cannot converge: false at once with its single pass, which is
// the eigenvector of (1/n) Σ ξ ξᵀ (the corrections are zero and ξ* = ξ exactly).
TEST_P(FnsBased, PassLimitOneReturnsTheSingleFnsPass) {
  Points p = whole(1.0, 1);
  Vector6d want, theta = sentinel();
  fns(p.data(), kCount, want, 1, kEps, kF0);
  EXPECT_FALSE(GetParam().fit(p.data(), kCount, theta, 1, kEps, kF0));
  EXPECT_EQ(theta, want);
}

TEST_P(FnsBased, NoPointsReturnsFalseAndLeavesTheta) {
  for (int n : {0, -5}) {
    Vector6d theta = sentinel();
    EXPECT_FALSE(GetParam().fit(nullptr, n, theta, kMaxPasses, kEps, kF0)) << n;
    EXPECT_EQ(theta, sentinel()) << n;
  }
}

TEST_P(FnsBased, NoisyPointsGiveAUnitThetaNearTheTruth) {
  for (unsigned seed : {1u, 2u, 3u}) {
    for (Points p : {whole(1.0, seed), half_arc(1.0, seed)}) {
      Vector6d theta = sentinel();
      ASSERT_TRUE(GetParam().fit(p.data(), kCount, theta, kMaxPasses, kEps, kF0)) << seed;
      EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
      EXPECT_LT(distance_up_to_sign(theta, kEllipse.theta()), kNoisyTolerance) << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, FnsBased, ::testing::ValuesIn(kEstimators),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Geometric distance minimization.

// Exact points: the first fit is the conic, every correction vanishes (S = 0 up to
// rounding), and the second outer iteration refits the same conic with S unchanged. A pass
// limit of 2 bounds the outer iterations to two, and fns_core converges in two passes.
TEST(GeometricDistanceMinimization, ExactPointsConvergeInTwoOuterIterations) {
  Points p = whole(0.0, 1);
  Vector6d theta = sentinel(), plain;
  EXPECT_TRUE(geometric_distance_minimization(p.data(), kCount, theta, 2, kEps, kF0));
  ASSERT_TRUE(fns(p.data(), kCount, plain, 2, kEps, kF0));
  EXPECT_LT(distance_up_to_sign(theta, kEllipse.theta()), 1e-7);
  EXPECT_LT(distance_up_to_sign(theta, plain), 1e-7);
  EXPECT_LT(sum_squared_distances(theta, p), 1e-12);
}

// Noisy points: converged, and no worse than FNS (the Sampson error is the distance only to
// first order) by the true sum of squared distances.
TEST(GeometricDistanceMinimization, NoWorseThanFnsByTheGeometricDistance) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    for (Points p : {whole(1.0, seed), half_arc(1.0, seed)}) {
      Vector6d geo, plain;
      ASSERT_TRUE(geometric_distance_minimization(p.data(), kCount, geo, kMaxPasses, kEps, kF0));
      ASSERT_TRUE(fns(p.data(), kCount, plain, kMaxPasses, kEps, kF0));
      const double g = sum_squared_distances(geo, p), f = sum_squared_distances(plain, p);
      EXPECT_LE(g, f * (1 + 1e-9)) << seed;
    }
  }
}

// At convergence the corrected points are the feet of the perpendiculars on the final conic
// to first order. So FNS on ξ* built from the exact feet (found here by search) and the
// covariances there must give back the same θ: it does to 6e-10, where FNS's own θ (no
// corrections) lies 2e-5 to 7e-5 away.
constexpr double kFixedPointTolerance = 1e-7;
TEST(GeometricDistanceMinimization, CorrectedPointsLieOnTheFinalConic) {
  for (unsigned seed : {1u, 2u}) {
    Points p = half_arc(1.0, seed);
    Vector6d theta;
    ASSERT_TRUE(geometric_distance_minimization(p.data(), kCount, theta, kMaxPasses, kEps, kF0));
    const EllipseFrame f = frame_of(theta);
    std::vector<Vector6d> xi;
    std::vector<Matrix6d> V0;
    for (Eigen::Vector2d& q : p) {
      Eigen::Vector2d hat = foot(f, q), tilde = q - hat;
      xi.push_back(convert_vec6_st(hat, tilde, kF0));
      V0.push_back(make_cov_mat(hat, kF0));
    }
    std::vector<double> W(kCount, 1.0);
    Vector6d refit;
    Matrix6d M;
    ASSERT_TRUE(fns_core(xi.data(), V0.data(), W.data(), kCount, refit, M, kMaxPasses, kEps));
    EXPECT_LT(distance_up_to_sign(refit, theta), kFixedPointTolerance) << seed;
  }
}

// The centre of a conic has a zero gradient. Points symmetric about the origin with integer
// coordinates fit a conic centred exactly there (D = E = 0); with ε = 2 the first fit is
// accepted at once, the origin's correction is NaN, and the next fit fails: false, and no
// endless loop.
TEST(GeometricDistanceMinimization, VanishingGradientEndsTheCall) {
  const int xy[][2] = {{100, 0},  {0, 60},  {80, 36},   {60, 48},   {30, 57},  {91, 25},
                       {-100, 0}, {0, -60}, {-80, -36}, {-60, -48}, {-30, -57}, {-91, -25},
                       {0, 0}};
  Points p;
  for (const auto& q : xy) p.emplace_back(q[0], q[1]);
  Vector6d theta = sentinel();
  EXPECT_FALSE(geometric_distance_minimization(p.data(), int(p.size()), theta, kMaxPasses, 2.0,
                                               kF0));
}

// ---------------------------------------------------------------------------------------
// Hyperaccurate correction.

// Exact points: (θ, M θ) vanishes up to rounding, so σ² and the correction do too.
TEST(HyperaccurateCorrection, ExactPointsKeepTheFnsFit) {
  Points p = whole(0.0, 1);
  Vector6d theta = sentinel(), plain;
  EXPECT_TRUE(hyperaccurate_correction(p.data(), kCount, theta, kMaxPasses, kEps, kF0));
  ASSERT_TRUE(fns(p.data(), kCount, plain, kMaxPasses, kEps, kF0));
  EXPECT_LT((theta - plain).norm(), 1e-12);
}

// Five points or fewer leave no residual for the noise estimate: false with FNS's θ.
TEST(HyperaccurateCorrection, FivePointsOrFewerStayUncorrected) {
  for (int n = 1; n <= 5; ++n) {
    Points p = sample(kEllipse, n, 0.2, 4.0, 1.0, 1);
    Vector6d theta = sentinel(), plain = sentinel();
    fns(p.data(), n, plain, kMaxPasses, kEps, kF0);
    EXPECT_FALSE(hyperaccurate_correction(p.data(), n, theta, kMaxPasses, kEps, kF0)) << n;
    EXPECT_TRUE(theta == plain || (theta.array().isNaN() == plain.array().isNaN()).all()) << n;
  }
}

// Hyper-renormalization removes the same second-order bias of FNS by other means, so on
// average over seeded trials the correction must move FNS's θ as far, and the same way, as
// hyper-renormalization's θ lies from it (the components off the true θ, signs aligned).
// Measured on a quarter arc at σ = 0.5 px: they agree to 1–15 % for 50–200 trials; a second
// term n times too small moves θ 2 % of the way, a wrong sign the other way.
TEST(HyperaccurateCorrection, MovesFnsAsFarAsHyperRenormalizationOnAverage) {
  const Vector6d truth = kEllipse.theta();
  auto off_truth = [&](Vector6d v) {
    if (v.dot(truth) < 0) v = -v;
    return Vector6d(v - v.dot(truth) * truth);
  };
  Vector6d by_correction = Vector6d::Zero(), by_hyper = Vector6d::Zero();
  const int kTrials = 50, n = 50;
  for (int s = 0; s < kTrials; ++s) {
    Points p = sample(kEllipse, n, 0, M_PI / 2, 0.5, 1000 + s);
    Vector6d plain, corrected, hyper;
    ASSERT_TRUE(fns(p.data(), n, plain, kMaxPasses, kEps, kF0));
    ASSERT_TRUE(hyperaccurate_correction(p.data(), n, corrected, kMaxPasses, kEps, kF0));
    ASSERT_TRUE(hyper_renormalization(p.data(), n, hyper, kMaxPasses, kEps, kF0));
    by_correction += off_truth(plain) - off_truth(corrected);
    by_hyper += off_truth(plain) - off_truth(hyper);
  }
  EXPECT_GT(by_hyper.norm() / kTrials, 1e-3);  // a bias well above rounding to compare with
  EXPECT_LT((by_correction - by_hyper).norm(), 0.4 * by_hyper.norm());
}

}  // namespace
