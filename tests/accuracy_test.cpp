// tests/accuracy_test.cpp: conic_to_ellipse, the Cramér–Rao lower bound of the accuracy
// experiment, the estimators against that bound at small noise, and the ellipse_accuracy program.
#include <cmath>
#include <fstream>
#include <sstream>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "accuracy_experiment.h"
#include "test_support.h"

using namespace EllipseFitting;

using test_support::kF0;

namespace {

// ---------------------------------------------------------------------------------------
// conic_to_ellipse on a table of conics.

// Geometric parameters recovered from θ: rounding of a few operations on entries of unit
// size, amplified by at most the axis ratio of the ellipses below.
constexpr double kGeometryTolerance = 1e-9;

Vector6d theta_of(double cx, double cy, double a, double b, double angle_deg) {
  return accuracy::ellipse_theta(accuracy::Ellipse{cx, cy, a, b, angle_deg * M_PI / 180}, kF0);
}
Vector6d raw(double A, double B, double C, double D, double E, double F) {
  Vector6d t;
  t << A, B, C, D, E, F;
  return t;
}

struct ConicCase {  // name, θ, expected result, and on success centre, a, b, angle (degrees)
  const char* name;
  Vector6d theta;
  bool ok;
  double cx, cy, a, b, angle_deg;
};
void PrintTo(const ConicCase& c, std::ostream* os) { *os << c.name; }

const ConicCase kConics[] = {
    {"AxisAligned", theta_of(0, 0, 100, 50, 0), true, 0, 0, 100, 50, 0},
    {"RotatedOffCentre", theta_of(200, 150, 150, 90, 30), true, 200, 150, 150, 90, 30},
    {"RotatedNegative", theta_of(-40, 75, 80, 20, -65), true, -40, 75, 80, 20, -65},
    // The a-axis along the second image axis: +90°, the top of the angle range.
    {"LongAxisVertical", theta_of(10, -10, 90, 30, 90), true, 10, -10, 90, 30, 90},
    // Given with b > a: a and b come back sorted and the angle turns by 90°.
    {"AxesGivenSwapped", theta_of(5, 5, 30, 60, 10), true, 5, 5, 60, 30, -80},
    {"Circle", theta_of(-300, 20, 75, 75, 0), true, -300, 20, 75, 75, 0},
    {"SignFlipped", -theta_of(200, 150, 150, 90, 30), true, 200, 150, 150, 90, 30},
    {"ScaledByAThousandth", 1e-3 * theta_of(200, 150, 150, 90, 30), true, 200, 150, 150, 90, 30},
    // x² − y² = 100²: a hyperbola.
    {"Hyperbola", raw(1, 0, -1, 0, 0, -1.0e4 / (kF0 * kF0)), false, 0, 0, 0, 0, 0},
    // y = x²/100: a parabola, AC − B² = 0.
    {"Parabola", raw(1, 0, 0, 0, -50.0 / kF0, 0), false, 0, 0, 0, 0, 0},
    // x² + y² + 100² = 0 has no real point.
    {"ImaginaryEllipse", raw(1, 0, 1, 0, 0, 1.0e4 / (kF0 * kF0)), false, 0, 0, 0, 0, 0},
    // (x − 60)² + y² = 0: the single point (60, 0).
    {"PointEllipse", raw(1, 0, 1, -60.0 / kF0, 0, 3600.0 / (kF0 * kF0)), false, 0, 0, 0, 0, 0},
    {"LinePair", raw(1, 0, -4, 0, 0, 0), false, 0, 0, 0, 0, 0},
    {"Zero", raw(0, 0, 0, 0, 0, 0), false, 0, 0, 0, 0, 0},
    {"NotANumber", raw(1, 0, 1, 0, 0, std::nan("")), false, 0, 0, 0, 0, 0},
};
class ConicToEllipse : public ::testing::TestWithParam<ConicCase> {};

TEST_P(ConicToEllipse, RecoversTheGeometryOrRefuses) {
  const ConicCase& c = GetParam();
  Eigen::Vector2d centre(-7, -7);
  double a = -7, b = -7, angle = -7;
  const bool ok = conic_to_ellipse(c.theta, kF0, centre, a, b, angle);
  ASSERT_EQ(ok, c.ok);
  if (!ok) {  // nothing written
    EXPECT_EQ(centre, Eigen::Vector2d(-7, -7));
    EXPECT_EQ(a, -7);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(angle, -7);
    return;
  }
  const double scale = std::max({std::abs(c.cx), std::abs(c.cy), c.a});
  EXPECT_NEAR(centre(0), c.cx, kGeometryTolerance * scale);
  EXPECT_NEAR(centre(1), c.cy, kGeometryTolerance * scale);
  EXPECT_NEAR(a, c.a, kGeometryTolerance * scale);
  EXPECT_NEAR(b, c.b, kGeometryTolerance * scale);
  // Directions ±90° are one axis: compare modulo π.
  EXPECT_NEAR(std::remainder(angle - c.angle_deg * M_PI / 180, M_PI), 0, 1e-7);
  EXPECT_GE(a, b);
  EXPECT_GT(angle, -M_PI / 2);
  EXPECT_LE(angle, M_PI / 2);
}
INSTANTIATE_TEST_SUITE_P(Table, ConicToEllipse, ::testing::ValuesIn(kConics),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConicToEllipseScale, F0OnlyRescalesTheCoefficients) {
  // The same ellipse written with f0 = 1 must give the same geometry; f0 ≤ 0 is refused.
  const Vector6d t1 = accuracy::ellipse_theta(accuracy::Ellipse{200, 150, 150, 90, 0.5}, 1.0);
  Eigen::Vector2d c;
  double a, b, angle;
  ASSERT_TRUE(conic_to_ellipse(t1, 1.0, c, a, b, angle));
  EXPECT_NEAR(c(0), 200, 1e-8);
  EXPECT_NEAR(a, 150, 1e-8);
  EXPECT_NEAR(angle, 0.5, 1e-9);
  EXPECT_FALSE(conic_to_ellipse(t1, 0.0, c, a, b, angle));
  EXPECT_FALSE(conic_to_ellipse(t1, -600.0, c, a, b, angle));
}

// ---------------------------------------------------------------------------------------
// The true points of an experiment.

TEST(TruePoints, HalfArcIncludesBothEndsAndFullTurnRepeatsNothing) {
  accuracy::Design d;  // 31 points on the half ellipse x²/100² + y²/50² = 1
  accuracy::Points p = accuracy::true_points(d);
  ASSERT_EQ(p.size(), 31u);
  EXPECT_NEAR((p.front() - Eigen::Vector2d(100, 0)).norm(), 0, 1e-12);
  EXPECT_NEAR((p.back() - Eigen::Vector2d(-100, 0)).norm(), 0, 1e-12);
  EXPECT_NEAR((p[15] - Eigen::Vector2d(0, 50)).norm(), 0, 1e-12);
  d.arc = 2 * M_PI;
  d.n = 8;
  p = accuracy::true_points(d);
  ASSERT_EQ(p.size(), 8u);
  EXPECT_GT((p.back() - p.front()).norm(), 1.0);  // the last point is not the first again
  d.n = 0;
  EXPECT_TRUE(accuracy::true_points(d).empty());
}

// ---------------------------------------------------------------------------------------
// The experiment's Cramér–Rao lower bound against an independent computation: the bound of
// the point model itself. Observations p_α = c + R(φ) (a cos t_α, b sin t_α) + Gaussian noise of σ in each
// coordinate, with unknowns g = (cx, cy, a, b, φ) and the nuisance t_α. Its Fisher
// information is Jᵀ J / σ², J the exact Jacobian of the 2N coordinates; the bound for g is
// the g-block of its inverse, carried to the unit θ(g) by the numerical Jacobian G = ∂θ/∂g.
// It shares no code with the tool's bound (no ξ, V0, M̄ or truncated inverse).

// Central differences with steps of 1e-5 of each parameter's scale: truncation ~1e-10 and
// rounding ~1e-11 relative, so the two bounds must agree far below this.
constexpr double kBoundAgreement = 1e-6;

Matrix6d point_model_bound(const accuracy::Design& d, double sigma) {
  const accuracy::Ellipse& e = d.ellipse;
  const accuracy::Points truth = accuracy::true_points(d);
  const int n = int(truth.size());
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i) {
    // The angular parameter of each true point, recovered in the ellipse's own frame.
    const Eigen::Vector2d q = Eigen::Rotation2Dd(-e.angle) * (truth[i] - Eigen::Vector2d(e.cx, e.cy));
    t[i] = std::atan2(q(1) / e.b, q(0) / e.a);
  }
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2 * n, 5 + n);
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  for (int i = 0; i < n; ++i) {
    const double u = e.a * std::cos(t[i]), v = e.b * std::sin(t[i]);
    // x = cx + u c − v s, y = cy + u s + v c
    J.block<2, 5>(2 * i, 0) << 1, 0, std::cos(t[i]) * c, -std::sin(t[i]) * s, -u * s - v * c,
                               0, 1, std::cos(t[i]) * s, std::sin(t[i]) * c, u * c - v * s;
    const double du = -e.a * std::sin(t[i]), dv = e.b * std::cos(t[i]);
    J(2 * i, 5 + i) = du * c - dv * s;
    J(2 * i + 1, 5 + i) = du * s + dv * c;
  }
  const Eigen::MatrixXd cov = sigma * sigma * (J.transpose() * J).inverse();

  const double g0[5] = {e.cx, e.cy, e.a, e.b, e.angle};
  const double h[5] = {1e-5 * e.a, 1e-5 * e.a, 1e-5 * e.a, 1e-5 * e.b, 1e-5};
  Eigen::Matrix<double, 6, 5> G;
  for (int k = 0; k < 5; ++k) {
    double gp[5], gm[5];
    std::copy(g0, g0 + 5, gp);
    std::copy(g0, g0 + 5, gm);
    gp[k] += h[k];
    gm[k] -= h[k];
    const Vector6d tp = accuracy::ellipse_theta({gp[0], gp[1], gp[2], gp[3], gp[4]}, kF0);
    const Vector6d tm = accuracy::ellipse_theta({gm[0], gm[1], gm[2], gm[3], gm[4]}, kF0);
    G.col(k) = (tp - tm) / (2 * h[k]);
  }
  return G * cov.topLeftCorner<5, 5>() * G.transpose();
}

struct BoundCase {
  const char* name;
  accuracy::Design design;
  double sigma;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
const BoundCase kBounds[] = {
    {"DefaultExperiment", accuracy::Design{}, 0.5},
    {"RotatedOffCentreLongArc",
     accuracy::Design{accuracy::Ellipse{230, -120, 140, 60, 0.4}, 25, 0.3, 200 * M_PI / 180}, 1.0},
    {"NearCircleShortArc",
     accuracy::Design{accuracy::Ellipse{-50, 40, 80, 70, -1.1}, 12, 1.0, 100 * M_PI / 180}, 0.2},
};
class CrBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CrBound, EqualsTheCramerRaoBoundOfThePointModel) {
  const BoundCase& c = GetParam();
  const accuracy::Points truth = accuracy::true_points(c.design);
  const Vector6d theta = accuracy::ellipse_theta(c.design.ellipse, kF0);
  const Matrix6d V = accuracy::cr_bound_covariance(truth, theta, c.sigma, kF0);
  const Matrix6d W = point_model_bound(c.design, c.sigma);
  EXPECT_LT((V - W).norm(), kBoundAgreement * W.norm());
  EXPECT_NEAR(accuracy::cr_bound_rms(truth, theta, c.sigma, kF0), std::sqrt(W.trace()),
              kBoundAgreement * std::sqrt(W.trace()));
}
INSTANTIATE_TEST_SUITE_P(Cases, CrBound, ::testing::ValuesIn(kBounds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The estimators against the bound at σ = 0.1 on the default experiment. Every row runs
// the same seeded noise, so δ, the first-order error of an optimal estimator on that noise,
// is the same in all of them.

constexpr int kTrials = 2000;
constexpr double kSmallSigma = 0.1;
constexpr unsigned long kSeed = 20240601UL;

// Sampling error of an RMS over T trials: with Δ ~ N(0, V), ‖Δ‖² has mean tr V and variance
// 2 tr V², so the RMS has relative standard deviation √(1 / (2 T k)) with
// k = (tr V)² / tr V² (the effective number of error components, 1 ≤ k ≤ 5; 1.4 here).
double rms_relative_sd(const Matrix6d& V, int trials) {
  const double k = V.trace() * V.trace() / (V * V).trace();
  return std::sqrt(1.0 / (2.0 * trials * k));
}

// The first-order covariance shared by the algebraic methods M θ = λ N θ, whatever N:
// Δ₁θ = −M̄₀⁻ Δ₁M θ̄ with the unweighted M̄₀ = (1/N) Σ ξ̄ ξ̄ᵀ, so
// V = (σ²/N²) M̄₀⁻ (Σ (θ̄, V0[ξ̄] θ̄) ξ̄ ξ̄ᵀ) M̄₀⁻.
Matrix6d algebraic_covariance(const accuracy::Points& truth, const Vector6d& theta,
                              double sigma) {
  Matrix6d M = Matrix6d::Zero(), S = Matrix6d::Zero();
  for (Eigen::Vector2d p : truth) {
    const Vector6d xi = convert_vec6(p, kF0);
    M += xi * xi.transpose();
    S += theta.dot(make_cov_mat(p, kF0) * theta) * xi * xi.transpose();
  }
  const double n = double(truth.size());
  M /= n;
  const Matrix6d P = trancated_generalized_inverse(M, 5);
  return (sigma * sigma / (n * n)) * P * S * P;
}

struct SmallNoiseResult {
  accuracy::LevelResult level;
  Matrix6d cr_bound, algebraic;
};
SmallNoiseResult run_small_noise(const std::vector<const accuracy::Estimator*>& fits) {
  accuracy::Design d;
  const accuracy::Points truth = accuracy::true_points(d);
  const Vector6d theta = accuracy::ellipse_theta(d.ellipse, kF0);
  return {accuracy::run_level(truth, theta, kF0, kSmallSigma, kTrials, kSeed, fits),
          accuracy::cr_bound_covariance(truth, theta, kSmallSigma, kF0),
          algebraic_covariance(truth, theta, kSmallSigma)};
}

TEST(SmallNoise, FirstOrderErrorRealisesTheBound) {
  // δ is linear in the noise with covariance V_CR exactly, so its RMS over the trials checks
  // the noise (Box–Muller scale, independence of x and y) and the bound together, to four
  // standard deviations of the sampling error.
  const SmallNoiseResult r = run_small_noise({});
  EXPECT_EQ(r.level.first_order.trials, kTrials);
  EXPECT_NEAR(r.level.first_order.rms / r.level.cr_bound_rms, 1.0,
              4 * rms_relative_sd(r.cr_bound, kTrials));
  // Unbiased: ‖mean δ‖ is of the order of rms / √T.
  EXPECT_LT(r.level.first_order.bias, 4 * r.level.cr_bound_rms / std::sqrt(double(kTrials)));
}

// What theory says of an estimator's covariance to first order.
enum class FirstOrder {
  kOptimal,    // the Cramér–Rao lower bound: the weighted (iterative) methods
  kAlgebraic,  // that of least squares, above the bound: the algebraic methods
};
struct Expectation {
  const char* name;
  FirstOrder first_order;
};
void PrintTo(const Expectation& e, std::ostream* os) { *os << e.name; }
const Expectation kExpectations[] = {
    {"least_squares", FirstOrder::kAlgebraic},
    {"iterative_reweight", FirstOrder::kOptimal},
    {"taubin", FirstOrder::kAlgebraic},
    {"renormalization", FirstOrder::kOptimal},
    {"hyperls", FirstOrder::kAlgebraic},
    {"hyper_renormalization", FirstOrder::kOptimal},
    {"fns", FirstOrder::kOptimal},
    {"geometric_distance_minimization", FirstOrder::kOptimal},
    {"hyperaccurate_correction", FirstOrder::kOptimal},
    {"fitzgibbon", FirstOrder::kAlgebraic},
};
class SmallNoise : public ::testing::TestWithParam<Expectation> {};

// An optimal estimate differs from δ on the same noise by O(σ²) per trial, so the ratio of
// its RMS to δ's is free of most of the sampling error: 2% covers the second-order terms at
// σ = 0.1 (measured: under 0.5% for every optimal estimator of the table).
constexpr double kSecondOrder = 0.02;
// The algebraic methods' first-order RMS is 7.2% above the bound on this design (the
// algebraic covariance above). Paired with δ on the same noise, their ratio to it was
// 1.066–1.078 over eight seeds at 2000 trials, so a 4% excess is a clear margin below them
// and far above any optimal estimator (at most 0.5% above δ).
constexpr double kAlgebraicExcess = 0.04;

TEST_P(SmallNoise, RmsMatchesItsFirstOrderTheory) {
  const Expectation& e = GetParam();
  const accuracy::Estimator* est = accuracy::find_estimator(e.name);
  ASSERT_NE(est, nullptr) << e.name << " is not in the estimator table";
  const SmallNoiseResult r = run_small_noise({est});
  const accuracy::Tally& t = r.level.fits[0];
  EXPECT_EQ(t.trials, kTrials);
  EXPECT_EQ(t.false_results, 0);
  EXPECT_EQ(t.non_ellipses, 0);
  EXPECT_EQ(t.unusable, 0);
  const double vs_delta = t.rms / r.level.first_order.rms;
  if (e.first_order == FirstOrder::kOptimal) {
    EXPECT_NEAR(vs_delta, 1.0, kSecondOrder);
    // Within a few percent of the bound: the sampling error of δ plus the O(σ²) terms.
    EXPECT_NEAR(t.rms / r.level.cr_bound_rms, 1.0,
                4 * rms_relative_sd(r.cr_bound, kTrials) + kSecondOrder);
  } else {
    EXPECT_GT(vs_delta, 1.0 + kAlgebraicExcess);
    const double theory = std::sqrt(r.algebraic.trace());
    EXPECT_NEAR(t.rms / theory, 1.0, 4 * rms_relative_sd(r.algebraic, kTrials) + kSecondOrder);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, SmallNoise, ::testing::ValuesIn(kExpectations),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Second-order bias at σ = 1: the hyper methods and the hyperaccurate correction exist to
// remove the O(σ²) bias of the method they improve on. The bias is measured against δ on the
// same noise, ‖mean (Δ⊥θ − δ)‖, which cancels the sampling error of the mean (δ has mean
// zero and carries almost all of the per-trial error).

constexpr double kLargeSigma = 1.0;

struct BiasCase {  // an estimator and the one whose second-order bias it removes
  const char* name;
  const char* improves_on;
};
void PrintTo(const BiasCase& c, std::ostream* os) { *os << c.name; }
const BiasCase kBiasCases[] = {
    {"hyperls", "taubin"},
    {"hyper_renormalization", "renormalization"},
    {"hyperaccurate_correction", "fns"},
};
class SecondOrderBias : public ::testing::TestWithParam<BiasCase> {};

// Measured over six seeds at 2000 trials, relative to the bound: Taubin 0.043–0.072 and
// HyperLS 0.003–0.017; renormalization 0.071–0.075 and hyper-renormalization 0.006–0.010;
// FNS 0.048–0.052 and hyperaccurate correction 0.008–0.012 (0.046–0.050 when its second term
// is n times too small). Removing the bias leaves the O(σ⁴) rest and the sampling error of
// the paired mean, well under half of what it removed.
constexpr double kBiasRemoved = 0.5;

TEST_P(SecondOrderBias, IsAtMostHalfOfTheMethodItImprovesOn) {
  const BiasCase& c = GetParam();
  const accuracy::Estimator* est = accuracy::find_estimator(c.name);
  const accuracy::Estimator* base = accuracy::find_estimator(c.improves_on);
  ASSERT_NE(est, nullptr) << c.name << " is not in the estimator table";
  ASSERT_NE(base, nullptr) << c.improves_on << " is not in the estimator table";
  accuracy::Design d;
  const accuracy::Points truth = accuracy::true_points(d);
  const Vector6d theta = accuracy::ellipse_theta(d.ellipse, kF0);
  const accuracy::LevelResult r =
      accuracy::run_level(truth, theta, kF0, kLargeSigma, kTrials, kSeed, {est, base});
  ASSERT_EQ(r.fits[0].unusable + r.fits[1].unusable, 0);
  const double bias = (r.fits[0].mean - r.first_order.mean).norm() / r.cr_bound_rms;
  const double base_bias = (r.fits[1].mean - r.first_order.mean).norm() / r.cr_bound_rms;
  EXPECT_LT(bias, kBiasRemoved * base_bias)
      << c.name << " " << bias << ", " << c.improves_on << " " << base_bias
      << " (second-order bias over the bound)";
}
INSTANTIATE_TEST_SUITE_P(Table, SecondOrderBias, ::testing::ValuesIn(kBiasCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The program, run as a user runs it.

TEST(AccuracyProgram, WritesCsvSvgAndTable) {
  const std::string dir = test_support::make_scratch_dir("accuracy");
  const auto r = test_support::run_program(
      ACCURACY_EXE, dir, 120,
      {"--trials", "20", "--levels", "3", "--sigma-max", "0.3", "--table", "0.2,0.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto csv = test_support::lines(test_support::read_file(dir + "/accuracy.csv"));
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv[0],
            "estimator,sigma,trials,rms,cr_bound_rms,rms_over_cr_bound,bias,false_results,non_ellipses,"
            "unusable");
  // One row per estimator and level, plus the first-order rows.
  EXPECT_EQ(csv.size(), 1 + 3 * (accuracy::estimators().size() + 1));
  EXPECT_EQ(csv[1].rfind("least_squares,0.1,20,", 0), 0u) << csv[1];
  const std::string svg = test_support::read_file(dir + "/accuracy.svg");
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_NE(r.out.find("| estimator | σ = 0.2 | σ = 0.3 |"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("σ = 0.1 |"), std::string::npos);  // only the levels asked for
}

TEST(AccuracyProgram, BadOptionsExitTwoAndWriteNothing) {
  const std::string dir = test_support::make_scratch_dir("accuracy_bad");
  const std::vector<std::vector<std::string>> bad = {
      {"--trials", "0"},       {"--trials", "many"},   {"--points", "5"},
      {"--sigma-min", "-1"},   {"--arc", "400"},       {"--a", "nan"},
      {"--estimators", "nope"}, {"--levels"},          {"--frobnicate", "1"},
      {"--points", "99999999999999999999"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    const auto r = test_support::run_program(ACCURACY_EXE, dir, 30, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ellipse_accuracy: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(std::ifstream(dir + "/accuracy.csv").good());
  EXPECT_FALSE(std::ifstream(dir + "/accuracy.svg").good());
}

TEST(AccuracyProgram, DrawsTheFitsOfAPointFile) {
  const std::string dir = test_support::make_scratch_dir("accuracy_fits");
  const auto r = test_support::run_program(
      ACCURACY_EXE, dir, 60,
      {"--fits", ELLIPSE_EXAMPLES "/sim.dat", "--truth", "200,150,150,90,30"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = test_support::read_file(dir + "/example_fits.svg");
  size_t lines = 0;
  for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1))
    ++lines;
  // Each fit is one closed ellipse, and so is the truth, in the whole view and in the zoom.
  EXPECT_EQ(lines, 2 * (accuracy::estimators().size() + 1));
  EXPECT_EQ(svg.find("not an ellipse"), std::string::npos);
  const auto missing = test_support::run_program(ACCURACY_EXE, dir, 30, {"--fits", "absent.dat"});
  EXPECT_EQ(missing.status, 1);

  // Points on both branches of the hyperbola x²/50² − y²/30² = 1: most estimators return it,
  // and it is drawn as curves and named as no ellipse rather than dropped.
  std::ostringstream hyperbola;
  hyperbola << 20 << "\n";
  for (int i = 0; i < 20; ++i) {
    const double t = -1.2 + 2.4 * (i / 2) / 9.0, side = i % 2 ? -1 : 1;
    hyperbola << side * 50 * std::cosh(t) << " " << 30 * std::sinh(t) << "\n";
  }
  test_support::write_file(dir, "hyperbola.dat", hyperbola.str());
  const auto h = test_support::run_program(ACCURACY_EXE, dir, 60,
                                           {"--fits", "hyperbola.dat", "--svg", "h.svg"});
  ASSERT_EQ(h.status, 0) << h.err;
  const std::string hsvg = test_support::read_file(dir + "/h.svg");
  EXPECT_NE(hsvg.find("least squares (not an ellipse)"), std::string::npos);
  EXPECT_EQ(hsvg.find("nan"), std::string::npos);
}

}  // namespace
