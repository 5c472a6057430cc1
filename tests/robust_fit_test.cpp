// tests/robust_fit_test.cpp: the robust fit on seeded contours with outliers, against the
// truth and against hyper-renormalization on all points; its determinism, its distance
// unit, and every way out of it.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "contour_outliers.h"
#include "test_support.h"

using namespace EllipseFitting;
using contour_outliers::Scene;
using test_support::kF0;
using test_support::Points;

namespace {

constexpr int kPasses = 30;
constexpr double kEps = 1e-5;
// 3σ for the σ = 1 px of the generated contours: a true point's normal offset is N(0, 1),
// so 99.7% of them are inside, and the outliers keep a 10 px clearance.
constexpr double kThreshold = 3.0;

// Largest error of the centre (distance) and of the two semi-axes against the scene.
double ellipse_error(const Vector6d& theta, const Scene& s) {
  Eigen::Vector2d c;
  double a, b, angle;
  if (!conic_to_ellipse(theta, kF0, c, a, b, angle)) return INFINITY;
  return std::max(
      {(c - Eigen::Vector2d(s.cx, s.cy)).norm(), std::fabs(a - s.a), std::fabs(b - s.b)});
}

Scene scene(double arc_to_deg, int n_arc, int n_scattered, int n_spur, double spur_at_deg) {
  Scene s;
  s.arc_to_deg = arc_to_deg;
  s.n_arc = n_arc;
  s.n_scattered = n_scattered;
  s.n_spur = n_spur;
  s.spur_at_deg = spur_at_deg;
  return s;
}

// oracle_rms is the RMS, over seeds 1 … 300, of ellipse_error for hyper-renormalization
// given exactly the true contour points: the spread the truth itself allows at this noise
// and arc. The robust fit must come within five times that; hyper-renormalization on all
// points must not, where outliers_break_plain says so (in all 300 seeds it did not: its
// smallest error there was 1.3 px at 30% and 6.7 px at 50%, and most gave no ellipse).
struct ContourCase {
  const char* name;
  Scene scene;
  double oracle_rms;
  bool outliers_break_plain;
};
void PrintTo(const ContourCase& c, std::ostream* os) { *os << c.name; }

const ContourCase kContours[] = {
    {"NoOutliers", scene(358, 150, 0, 0, 60), 0.211, false},
    {"Outliers30", scene(358, 140, 40, 20, 120), 0.223, true},
    {"Outliers50", scene(358, 100, 80, 20, 120), 0.263, true},
    {"Arc120WithSpur", scene(120, 140, 0, 20, 60), 6.50, false},
    {"Arc200WithLongSpur", scene(200, 120, 0, 30, 100), 0.637, false},
};

Points line_points(int n) {
  Points p;
  for (int i = 0; i < n; ++i) p.emplace_back(10.0 + 7 * i, 20.0 + 3 * i);
  return p;
}

class RobustContour : public ::testing::TestWithParam<ContourCase> {};

TEST_P(RobustContour, FindsTheEllipseAndItsPoints) {
  const ContourCase& c = GetParam();
  const double tolerance = 5 * c.oracle_rms;
  for (unsigned long seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    contour_outliers::Contour contour = contour_outliers::make_contour(c.scene, seed);
    Points& p = contour.points;
    const int n = static_cast<int>(p.size());

    RobustSettings settings;
    settings.threshold = kThreshold;
    settings.seed = seed;
    Vector6d theta;
    std::unique_ptr<bool[]> mask(new bool[n]);
    RobustReport report;
    ASSERT_TRUE(robust_fit(p.data(), n, theta, mask.get(), settings, kF0, &report));
    EXPECT_EQ(report.outcome, RobustOutcome::fitted);
    EXPECT_NEAR(theta.norm(), 1.0, 1e-12);
    EXPECT_LT(ellipse_error(theta, c.scene), tolerance);

    int true_in = 0, found_in = 0, true_out = 0, found_out = 0, marked = 0;
    for (int i = 0; i < n; ++i) {
      (contour.on_ellipse[i] ? true_in : true_out) += 1;
      if (mask[i]) (contour.on_ellipse[i] ? found_in : found_out) += 1;
      marked += mask[i];
    }
    EXPECT_EQ(report.inliers, marked);
    EXPECT_GE(found_in, 0.95 * true_in);
    EXPECT_LE(found_out, 0.02 * true_out);

    if (c.outliers_break_plain) {
      Vector6d plain;
      hyper_renormalization(p.data(), n, plain, kPasses, kEps, kF0);
      EXPECT_GT(ellipse_error(plain, c.scene), tolerance);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, RobustContour, ::testing::ValuesIn(kContours),
                         [](const auto& info) { return std::string(info.param.name); });

// Guided draws (the contour is in order), uniform ones, and an estimated threshold: each
// gives the same θ, mask and report twice.
TEST(RobustFit, SameSeedSameResultBitForBit) {
  contour_outliers::Contour c = contour_outliers::make_contour(scene(140, 140, 40, 20, 80), 7);
  const int n = static_cast<int>(c.points.size());
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    RobustSettings settings;
    settings.seed = 99;
    settings.sampling = variant == 1 ? RobustSampling::uniform : RobustSampling::automatic;
    settings.estimate_threshold = variant == 2;
    Vector6d t1, t2;
    std::unique_ptr<bool[]> m1(new bool[n]), m2(new bool[n]);
    RobustReport r1, r2;
    ASSERT_TRUE(robust_fit(c.points.data(), n, t1, m1.get(), settings, kF0, &r1));
    init_genrand(12345);  // a different generator state in between changes nothing
    genrand_int32();
    ASSERT_TRUE(robust_fit(c.points.data(), n, t2, m2.get(), settings, kF0, &r2));
    EXPECT_EQ(r1.ordered, variant != 1);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t1(k), t2(k)) << k;
    for (int i = 0; i < n; ++i) EXPECT_EQ(m1[i], m2[i]) << i;
    EXPECT_EQ(r1.draws, r2.draws);
    EXPECT_EQ(r1.cost, r2.cost);
    EXPECT_EQ(r1.threshold, r2.threshold);
  }
}

// One draw plants a poor consensus: five noisy points of a 150° arc give a conic that holds
// only part of it. Local optimisation never ends at a higher cost than the single recount
// without it, and nearly always lowers the cost, gathers more of the arc and ends nearer
// the truth (it cannot mend every such draw: from a conic that holds a sixth of the arc a
// refit may find nothing better).
TEST(RobustFit, LocalOptimisationImprovesAPlantedPoorConsensus) {
  const Scene sc = scene(150, 140, 30, 0, 60);
  int planted = 0, improved = 0, closer = 0, recovered = 0;
  for (unsigned long seed = 1; seed <= 100 && planted < 10; ++seed) {
    SCOPED_TRACE(seed);
    contour_outliers::Contour c = contour_outliers::make_contour(sc, seed);
    const int n = static_cast<int>(c.points.size());
    RobustSettings settings;
    settings.seed = seed;
    settings.max_draws = 1;
    settings.min_draws = 0;
    settings.sampling = RobustSampling::uniform;
    settings.max_size = 1e6;  // keep whatever conic the one draw gives
    Vector6d with_lo, without;
    RobustReport lo, plain;
    robust_fit(c.points.data(), n, with_lo, nullptr, settings, kF0, &lo);
    settings.local_rounds = 0;
    robust_fit(c.points.data(), n, without, nullptr, settings, kF0, &plain);
    if (lo.candidates == 0) continue;  // the one draw was not an ellipse
    ++planted;
    EXPECT_EQ(plain.improvements, 0);
    EXPECT_EQ(lo.sample_cost, plain.sample_cost);  // the same draw
    EXPECT_LE(lo.cost, plain.cost);
    improved += lo.improvements > 0 && lo.cost < plain.cost && lo.inliers > plain.inliers;
    closer += ellipse_error(with_lo, sc) < ellipse_error(without, sc);
    recovered += ellipse_error(with_lo, sc) < 5 * 1.0;  // 150°: the oracle's RMS is 1.0 px
  }
  EXPECT_EQ(planted, 10);
  EXPECT_GE(improved, 8);
  EXPECT_GE(closer, 8);
  EXPECT_GE(recovered, 7);
}

// Degenerate samples are rejected before they are scored: coincident or collinear points,
// and the exact conic of a flat arc of a circle of radius 10⁴ seen over 200 px.
TEST(RobustFit, RejectsDegenerateSamplesEarly) {
  Points flat;
  for (int i = 0; i < 40; ++i) {
    const double t = (i - 19.5) * 0.01 / 39;
    flat.emplace_back(300 + 1e4 * std::sin(t), 1e4 * (1 - std::cos(t)));
  }
  Points mixed = test_support::sample({320, 240, 120, 70, 0.4}, 30, 0, 6, 0.3, 4);
  mixed.insert(mixed.end(), 10, Eigen::Vector2d(100, 100));  // one point repeated
  struct Row {
    const char* name;
    Points points;
    RobustOutcome outcome;
  };
  const Row rows[] = {
      {"collinear", line_points(40), RobustOutcome::no_ellipse},
      {"repeated", Points(20, Eigen::Vector2d(3, 4)), RobustOutcome::no_ellipse},
      {"flat arc", flat, RobustOutcome::no_ellipse},
      {"ellipse and a repeated point", mixed, RobustOutcome::fitted},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int n = static_cast<int>(r.points.size());
    Points p = r.points;
    Vector6d theta;
    RobustReport report;
    robust_fit(p.data(), n, theta, nullptr, RobustSettings(), kF0, &report);
    EXPECT_EQ(report.outcome, r.outcome);
    EXPECT_EQ(report.rejected + report.candidates, report.draws);
    if (r.outcome == RobustOutcome::no_ellipse) {
      EXPECT_EQ(report.candidates, 0);
    } else {
      EXPECT_GT(report.rejected, 0);
      EXPECT_EQ(report.inliers, 30);
    }
  }
}

// The threshold derived from the data: 2.5 σ̂ with σ̂ within 15% of the noise, whatever
// the threshold the search starts from; with a given threshold σ̂ is still reported.
TEST(RobustFit, EstimatedThresholdFollowsTheNoise) {
  for (double sigma : {0.3, 1.0, 3.0}) {
    for (double start : {0.5, 2.0, 8.0}) {
      SCOPED_TRACE(sigma);
      SCOPED_TRACE(start);
      Scene sc = scene(240, 200, 40, 0, 60);
      sc.sigma = sigma;
      sc.clearance = 10 * sigma;
      contour_outliers::Contour c = contour_outliers::make_contour(sc, 5);
      RobustSettings settings;
      settings.threshold = start;
      settings.estimate_threshold = true;
      Vector6d theta;
      RobustReport report;
      ASSERT_TRUE(robust_fit(c.points.data(), static_cast<int>(c.points.size()), theta,
                             nullptr, settings, kF0, &report));
      EXPECT_TRUE(report.threshold_estimated);
      EXPECT_NEAR(report.noise_sigma, sigma, 0.15 * sigma);
      EXPECT_NEAR(report.threshold, 2.5 * report.noise_sigma, 0.03 * report.threshold);
      settings.estimate_threshold = false;
      ASSERT_TRUE(robust_fit(c.points.data(), static_cast<int>(c.points.size()), theta,
                             nullptr, settings, kF0, &report));
      EXPECT_FALSE(report.threshold_estimated);
      EXPECT_EQ(report.threshold, start);
      if (start >= 2 * sigma && start <= 4 * sigma) {  // a band that holds the noise only
        EXPECT_NEAR(report.noise_sigma, sigma, 0.15 * sigma);
      }
    }
  }
}

// 48 points on a circle of radius 100 and three at each radial offset ±1.5 px and ±2.5 px:
// with threshold 2 exactly the nearer ones are inliers. The first-order distance there is
// 1.49 and 2.47 px; a distance off by the factor 2 of the gradient (or a squared one) moves
// one group across. (A circle 1 px smaller or larger ties in count, 54, and loses on the
// sum of squared distances.)
TEST(RobustFit, ThresholdIsAGeometricDistanceInPixels) {
  const test_support::Ellipse circle{300, 250, 100, 100, 0};
  Points p;
  std::vector<bool> near;
  for (int i = 0; i < 60; ++i) {
    const double t = 2 * M_PI * i / 60;
    const double offsets[4] = {1.5, 2.5, -1.5, -2.5};
    const double offset = (i % 5 == 0) ? offsets[(i / 5) % 4] : 0.0;
    const Eigen::Vector2d on = circle.at(t), out = (on - Eigen::Vector2d(300, 250)) / 100;
    p.push_back(on + offset * out);
    near.push_back(std::fabs(offset) < 2);
  }
  const int n = static_cast<int>(p.size());
  Vector6d theta;
  std::unique_ptr<bool[]> mask(new bool[n]);
  ASSERT_TRUE(robust_fit(p.data(), n, theta, mask.get(), RobustSettings(), kF0));
  for (int i = 0; i < n; ++i) EXPECT_EQ(mask[i], near[i]) << i;
}

// Exact points give exact five-point conics; a refinement that fails hands back the best
// of them, which is then the true conic, with its consensus as the mask.
bool failing_refinement(Eigen::Vector2d*, int, Vector6d& theta, int, double, double) {
  theta = Vector6d::Constant(7.0);  // a written-then-failed θ must not leak out
  return false;
}

TEST(RobustFit, FailedRefinementReturnsTheBestCandidate) {
  const test_support::Ellipse e{320, 240, 120, 70, 0.4};
  Points p = test_support::closed_ellipse(0.0, 1, 30, e);
  const Points far = {{50, 40}, {600, 30}, {20, 460}, {610, 470}, {320, 240}};
  p.insert(p.end(), far.begin(), far.end());
  const int n = static_cast<int>(p.size());
  RobustSettings settings;
  settings.threshold = 0.5;
  settings.refine = failing_refinement;
  Vector6d theta;
  std::unique_ptr<bool[]> mask(new bool[n]);
  RobustReport report;
  EXPECT_FALSE(robust_fit(p.data(), n, theta, mask.get(), settings, kF0, &report));
  EXPECT_EQ(report.outcome, RobustOutcome::refinement_failed);
  EXPECT_LT(test_support::distance_up_to_sign(theta, e.theta()), 1e-9);
  EXPECT_NEAR(theta.norm(), 1.0, 1e-12);
  EXPECT_EQ(report.inliers, 30);
  for (int i = 0; i < n; ++i) EXPECT_EQ(mask[i], i < 30) << i;
}

// A threshold below rounding leaves every candidate empty: θ is still a candidate (unit
// norm, an ellipse), not the zero vector it started the search from.
TEST(RobustFit, EmptyConsensusStillReturnsACandidate) {
  Points p = test_support::sample({320, 240, 120, 70, 0.4}, 30, 0, 6, 0.5, 2);
  RobustSettings settings;
  settings.threshold = 1e-300;  // its square is zero
  Vector6d theta;
  RobustReport report;
  EXPECT_FALSE(robust_fit(p.data(), 30, theta, nullptr, settings, kF0, &report));
  EXPECT_EQ(report.outcome, RobustOutcome::refinement_failed);
  EXPECT_EQ(report.inliers, 0);
  EXPECT_NEAR(theta.norm(), 1.0, 1e-12);
  EXPECT_GT(theta(0) * theta(2) - theta(1) * theta(1), 0);
}

// The ways out without a conic: θ and the mask keep what they held.
struct NoFitCase {
  const char* name;
  Points points;
  RobustSettings settings;
  double f0;
  RobustOutcome outcome;
};
void PrintTo(const NoFitCase& c, std::ostream* os) { *os << c.name; }

RobustSettings with(void (*change)(RobustSettings&)) {
  RobustSettings s;
  change(s);
  return s;
}
const Points kFour = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
const Points kCircle = test_support::sample({0, 0, 50, 50, 0}, 12, 0, 6, 0.0, 1);

const NoFitCase kNoFits[] = {
    {"NoPoints", {}, RobustSettings(), kF0, RobustOutcome::too_few_points},
    {"FourPoints", kFour, RobustSettings(), kF0, RobustOutcome::too_few_points},
    {"Collinear", line_points(40), RobustSettings(), kF0, RobustOutcome::no_ellipse},
    {"OnePointRepeated", Points(20, Eigen::Vector2d(3, 4)), RobustSettings(), kF0,
     RobustOutcome::no_ellipse},
    {"NaNPoints", Points(8, Eigen::Vector2d(NAN, 1)), RobustSettings(), kF0,
     RobustOutcome::no_ellipse},
    {"ZeroThreshold", kCircle, with([](RobustSettings& s) { s.threshold = 0; }), kF0,
     RobustOutcome::bad_settings},
    {"NaNThreshold", kCircle, with([](RobustSettings& s) { s.threshold = NAN; }), kF0,
     RobustOutcome::bad_settings},
    {"ZeroConfidence", kCircle, with([](RobustSettings& s) { s.confidence = 0; }), kF0,
     RobustOutcome::bad_settings},
    {"NoDraws", kCircle, with([](RobustSettings& s) { s.max_draws = 0; }), kF0,
     RobustOutcome::bad_settings},
    {"NoRefinement", kCircle, with([](RobustSettings& s) { s.refine = nullptr; }), kF0,
     RobustOutcome::bad_settings},
    {"ZeroF0", kCircle, RobustSettings(), 0.0, RobustOutcome::bad_settings},
};

class RobustNoFit : public ::testing::TestWithParam<NoFitCase> {};

TEST_P(RobustNoFit, ReturnsFalseWithOutputsUntouched) {
  const NoFitCase& c = GetParam();
  Points p = c.points;
  const int n = static_cast<int>(p.size());
  const Vector6d before = Vector6d::Constant(-3.0);
  Vector6d theta = before;
  std::unique_ptr<bool[]> mask(new bool[n + 1]);
  for (int i = 0; i <= n; ++i) mask[i] = true;
  RobustReport report;
  EXPECT_FALSE(robust_fit(p.data(), n, theta, mask.get(), c.settings, c.f0, &report));
  EXPECT_EQ(report.outcome, c.outcome);
  EXPECT_EQ(theta, before);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(mask[i]) << i;
  EXPECT_EQ(report.inliers, 0);
}
INSTANTIATE_TEST_SUITE_P(Table, RobustNoFit, ::testing::ValuesIn(kNoFits),
                         [](const auto& info) { return std::string(info.param.name); });

// Few points: 5 to 20, on an ellipse with noise, and the six points of a field report
// whose fit wrote past the bin counts (16 bins for fewer than 32 inliers, counted in an
// array of n). The sanitized build catches any write out of the working arrays.
TEST(RobustFit, FewPointsStayInsideTheWorkingArrays) {
  const Points reported = {{449.9605, 314.9024}, {341.4938, 352.7321}, {211.6229, 277.5844},
                           {189.3637, 164.8339}, {298.8893, 127.7933}, {428.5964, 202.4068}};
  std::vector<Points> sets = {reported};
  for (int n = 5; n <= 20; ++n)
    sets.push_back(test_support::sample({320, 240, 120, 70, 0.4}, n, 0, 6, 0.3, n));
  for (const Points& set : sets) {
    Points p = set;
    const int n = static_cast<int>(p.size());
    Vector6d theta;
    std::unique_ptr<bool[]> mask(new bool[n + 1]());
    RobustReport report;
    const bool ok = robust_fit(p.data(), n, theta, mask.get(), RobustSettings(), kF0, &report);
    EXPECT_EQ(ok, report.outcome == RobustOutcome::fitted) << n;
    if (n >= 6) {  // the sample consensus gave an ellipse, refined or not
      EXPECT_TRUE(report.outcome == RobustOutcome::fitted ||
                  report.outcome == RobustOutcome::refinement_failed)
          << n;
    }
    EXPECT_LE(report.inliers, n) << n;
    EXPECT_FALSE(mask[n]) << n;
  }
}

// The draws stop once an all-inlier sample is likely, but never before min_draws and never
// after max_draws.
TEST(RobustFit, DrawCountFollowsTheInlierRatioWithinItsBounds) {
  contour_outliers::Contour clean = contour_outliers::make_contour(scene(358, 150, 0, 0, 0), 3);
  contour_outliers::Contour half =
      contour_outliers::make_contour(scene(358, 100, 80, 20, 120), 3);
  struct Row {
    contour_outliers::Contour* contour;
    int min_draws, max_draws;
    double confidence;
    int at_least, at_most;
  };
  // log(1 − 0.99) / log(1 − w⁵) draws. All inliers: w is near 0.95 at threshold 2 and
  // σ = 1 px (the consensus of a noisy candidate somewhat less), and w = 0.7 would still
  // need only 25. Half: 145 at w = 0.5 and still 88 at w = 0.55.
  const Row rows[] = {
      {&clean, 0, 2000, 0.99, 1, 25},      {&half, 0, 2000, 0.99, 88, 1999},
      {&half, 0, 40, 0.99, 40, 40},        {&half, 100, 2000, 1.0, 2000, 2000},
      {&clean, 100, 2000, 0.99, 100, 100},
  };
  for (const Row& r : rows) {
    RobustSettings s;
    s.min_draws = r.min_draws;
    s.max_draws = r.max_draws;
    s.confidence = r.confidence;
    Vector6d theta;
    RobustReport report;
    robust_fit(r.contour->points.data(), static_cast<int>(r.contour->points.size()), theta,
               nullptr, s, kF0, &report);
    EXPECT_GE(report.draws, r.at_least) << &r - rows;
    EXPECT_LE(report.draws, r.at_most) << &r - rows;
  }
}

}  // namespace
