// tests/geometric_estimators_test.cpp
//
// geometric_distance_minimization and hyperaccurate_correction, the two estimators built on
// fns_core: exact points, the sum of squared point-to-ellipse distances (computed here
// independently of the library's first-order projection), the fixed point the corrected
// points reach, the bias the correction removes, and what each way out leaves in θ.
#include <cmath>
#include <string>
#include <vector>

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

// ‖θ‖ after θ / ‖θ‖ or from the solver's unit eigenvectors: a few ulps.
constexpr double kNormTolerance = 1e-14;
// Distance to the true θ (up to sign) at σ = 1 px, 100 points: as for FNS, at most 3.3e-3 on
// the whole ellipse and 0.012 on a half arc over 300 seeds.
constexpr double kNoisyTolerance = 0.02;

// Samples of the angular parameter before the bisection of nearest_on_ellipse: the points
// lie within a few pixels of ellipses of semi-axes near 300 and 200, far from the centre,
// so the squared distance has one minimum within a step of the nearest sample.
constexpr int kFootSamples = 720;

// The ellipse of a fitted θ, as conic_to_ellipse reads it; false when θ is none.
bool ellipse_of(const Vector6d& theta, Ellipse& e) {
  Eigen::Vector2d c;
  double a, b, angle;
  if (!conic_to_ellipse(theta, kF0, c, a, b, angle)) return false;
  e = Ellipse{c(0), c(1), a, b, angle};
  return true;
}

// Σ ‖p_α − foot_α‖² on e, squared pixels.
double sum_squared_distances(const Ellipse& e, const Points& p) {
  double s = 0;
  for (const Eigen::Vector2d& q : p)
    s += (q - nearest_on_ellipse(e, q, kFootSamples)).squaredNorm();
  return s;
}

// ---------------------------------------------------------------------------------------
// What both leave in θ on the ways out that do not correct.

class FnsBased : public ::testing::TestWithParam<Estimator> {};

// With one pass fns_core cannot converge: false at once with its single pass, which is
// the eigenvector of (1/n) Σ ξ ξᵀ (the corrections are zero and ξ* = ξ exactly).
TEST_P(FnsBased, PassLimitOneReturnsTheSingleFnsPass) {
  Points p = closed_ellipse(1.0, 1);
  Vector6d want, theta = sentinel();
  fns(p.data(), kReferenceCount, want, 1, kEps, kF0);
  EXPECT_FALSE(GetParam().fit(p.data(), kReferenceCount, theta, 1, kEps, kF0));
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
    for (Points p : {closed_ellipse(1.0, seed), half_arc(1.0, seed)}) {
      Vector6d theta = sentinel();
      ASSERT_TRUE(GetParam().fit(p.data(), kReferenceCount, theta, kMaxPasses, kEps, kF0)) << seed;
      EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
      EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kNoisyTolerance) << seed;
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
  Points p = closed_ellipse(0.0, 1);
  Vector6d theta = sentinel(), plain;
  EXPECT_TRUE(geometric_distance_minimization(p.data(), kReferenceCount, theta, 2, kEps, kF0));
  ASSERT_TRUE(fns(p.data(), kReferenceCount, plain, 2, kEps, kF0));
  EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), 1e-7);
  EXPECT_LT(distance_up_to_sign(theta, plain), 1e-7);
  Ellipse e{};
  ASSERT_TRUE(ellipse_of(theta, e));
  EXPECT_LT(sum_squared_distances(e, p), 1e-12);
}

// Noisy points: converged, and no worse than FNS (the Sampson error is the distance only to
// first order) by the true sum of squared distances.
TEST(GeometricDistanceMinimization, NoWorseThanFnsByTheGeometricDistance) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    for (Points p : {closed_ellipse(1.0, seed), half_arc(1.0, seed)}) {
      Vector6d geo, plain;
      ASSERT_TRUE(
          geometric_distance_minimization(p.data(), kReferenceCount, geo, kMaxPasses, kEps, kF0));
      ASSERT_TRUE(fns(p.data(), kReferenceCount, plain, kMaxPasses, kEps, kF0));
      Ellipse geo_e{}, plain_e{};
      ASSERT_TRUE(ellipse_of(geo, geo_e)) << seed;
      ASSERT_TRUE(ellipse_of(plain, plain_e)) << seed;
      const double g = sum_squared_distances(geo_e, p), f = sum_squared_distances(plain_e, p);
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
    ASSERT_TRUE(
        geometric_distance_minimization(p.data(), kReferenceCount, theta, kMaxPasses, kEps, kF0));
    Ellipse e{};
    ASSERT_TRUE(ellipse_of(theta, e)) << seed;
    std::vector<Vector6d> xi;
    std::vector<Matrix6d> V0;
    for (Eigen::Vector2d& q : p) {
      Eigen::Vector2d hat = nearest_on_ellipse(e, q, kFootSamples), tilde = q - hat;
      xi.push_back(convert_vec6_st(hat, tilde, kF0));
      V0.push_back(make_cov_mat(hat, kF0));
    }
    std::vector<double> W(kReferenceCount, 1.0);
    Vector6d refit;
    Matrix6d M;
    ASSERT_TRUE(fns_core(xi.data(), V0.data(), W.data(), kReferenceCount, refit, M, kMaxPasses,
                         kEps));
    EXPECT_LT(distance_up_to_sign(refit, theta), kFixedPointTolerance) << seed;
  }
}

// The centre of a conic has a zero gradient. Points symmetric about the origin with integer
// coordinates fit a conic centred there (D = E = 0 up to rounding); with ε = 2 the first fit
// is accepted at once. Where the fit's D and E are exactly zero, the origin's correction
// is NaN and the next fit fails in its first pass: false, and θ as that fit set it on
// entry, zero. Where the eigen-step leaves them at rounding level (1e-16), the correction
// is finite and large: the call still ends, with a unit θ or that zero.
TEST(GeometricDistanceMinimization, VanishingGradientEndsTheCall) {
  Points p = symmetric_with_origin();
  Vector6d theta = sentinel();
  const bool ok = geometric_distance_minimization(p.data(), int(p.size()), theta, kMaxPasses,
                                                  2.0, kF0);
  if (ok) {
    EXPECT_NEAR(theta.norm(), 1.0, 1e-12);
  } else {
    EXPECT_TRUE(theta == ZeroVec6 || std::fabs(theta.norm() - 1.0) < 1e-12) << theta.transpose();
  }
}

// ---------------------------------------------------------------------------------------
// Hyperaccurate correction.

// Exact points: (θ, M θ) vanishes up to rounding, so σ² and the correction do too.
TEST(HyperaccurateCorrection, ExactPointsKeepTheFnsFit) {
  Points p = closed_ellipse(0.0, 1);
  Vector6d theta = sentinel(), plain;
  EXPECT_TRUE(hyperaccurate_correction(p.data(), kReferenceCount, theta, kMaxPasses, kEps, kF0));
  ASSERT_TRUE(fns(p.data(), kReferenceCount, plain, kMaxPasses, kEps, kF0));
  EXPECT_LT((theta - plain).norm(), 1e-12);
}

// Five points or fewer leave no residual for the noise estimate: false with FNS's θ.
TEST(HyperaccurateCorrection, FivePointsOrFewerStayUncorrected) {
  for (int n = 1; n <= 5; ++n) {
    Points p = sample(kReferenceEllipse, n, 0.2, 4.0, 1.0, 1);
    Vector6d theta = sentinel(), plain = sentinel();
    fns(p.data(), n, plain, kMaxPasses, kEps, kF0);
    EXPECT_FALSE(hyperaccurate_correction(p.data(), n, theta, kMaxPasses, kEps, kF0)) << n;
    for (int k = 0; k < 6; ++k)  // the same value, or NaN in both
      EXPECT_TRUE(theta(k) == plain(k) || (std::isnan(theta(k)) && std::isnan(plain(k))))
          << n << ", " << k << ": " << theta(k) << " vs " << plain(k);
  }
}

// Hyper-renormalization removes the same second-order bias of FNS by other means, so on
// average over seeded trials the correction must move FNS's θ as far, and the same way, as
// hyper-renormalization's θ lies from it (the components off the true θ, signs aligned).
// Measured on a quarter arc at σ = 0.5 px: they agree to 1–15 % for 50–200 trials; a second
// term n times too small moves θ 2 % of the way, a wrong sign the other way.
TEST(HyperaccurateCorrection, MovesFnsAsFarAsHyperRenormalizationOnAverage) {
  const Vector6d truth = kReferenceEllipse.theta();
  auto off_truth = [&](Vector6d v) {
    if (v.dot(truth) < 0) v = -v;
    return Vector6d(v - v.dot(truth) * truth);
  };
  Vector6d by_correction = Vector6d::Zero(), by_hyper = Vector6d::Zero();
  const int kTrials = 50, n = 50;
  for (int s = 0; s < kTrials; ++s) {
    Points p = sample(kReferenceEllipse, n, 0, M_PI / 2, 0.5, 1000 + s);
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
