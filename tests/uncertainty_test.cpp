// tests/uncertainty_test.cpp: the uncertainty of a fit. The geometry Jacobian against
// central differences of conic_to_ellipse; the reported standard errors against the spread
// of refits over fresh noise; the defined false results; the confidence ellipse; the fitting
// entry point's method names and statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using namespace EllipseFitting;
using test_support::kF0;
using test_support::Points;

namespace {

// The geometry as conic_to_ellipse gives it, as a 5-vector.
bool geometry_of(const Vector6d& t, Vector5d& g) {
  Eigen::Vector2d c;
  double a, b, angle;
  if (!conic_to_ellipse(t, kF0, c, a, b, angle)) return false;
  g << c(0), c(1), a, b, angle;
  return true;
}

struct JacobianCase {
  const char* name;
  test_support::Ellipse e;
  bool negate;  // θ with A + C < 0: the other branch of the sign
};

const JacobianCase kJacobianCases[] = {
    {"tilted", {200, 150, 150, 90, M_PI / 6}, false},
    {"tilted_negated", {200, 150, 150, 90, M_PI / 6}, true},
    {"axis_aligned", {-40, 70, 120, 60, 0}, false},
    {"steep", {10, 20, 80, 30, 1.4}, false},
    {"nearly_circular", {300, 200, 100, 99.5, 0.7}, false},
    {"very_eccentric", {250, 250, 300, 5, -0.4}, false},
    {"far_from_origin", {5000, -3000, 80, 50, 2.0}, false},
};

class Jacobian : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(Jacobian, MatchesCentralDifferences) {
  const JacobianCase& c = GetParam();
  Vector6d t = c.e.theta();
  if (c.negate) t = -t;
  Vector5d g;
  Eigen::Matrix<double, 5, 6> J;
  ASSERT_TRUE(ellipse_geometry_jacobian(t, kF0, g, J));
  Vector5d g0;
  ASSERT_TRUE(geometry_of(t, g0));
  EXPECT_EQ(g, g0);
  for (int k = 0; k < 6; ++k) {
    // A step relative to the component, so that the small D, E, F of a far ellipse move.
    const double h = 1e-7 * std::max(std::fabs(t(k)), 1e-3);
    Vector6d tp = t, tm = t;
    tp(k) += h;
    tm(k) -= h;
    Vector5d gp, gm;
    ASSERT_TRUE(geometry_of(tp, gp) && geometry_of(tm, gm)) << k;
    Vector5d d = (gp - gm) / (2 * h);
    // The angle is taken modulo π.
    double da = gp(4) - gm(4);
    da -= M_PI * std::round(da / M_PI);
    d(4) = da / (2 * h);
    for (int r = 0; r < 5; ++r)
      EXPECT_NEAR(J(r, k), d(r), 1e-5 * std::fabs(J(r, k)) + 1e-7 * J.row(r).cwiseAbs().maxCoeff())
          << "row " << r << " column " << k;
  }
  // The geometry does not change with the scale of θ.
  const Vector5d along = J * t;
  for (int r = 0; r < 5; ++r) EXPECT_NEAR(along(r), 0, 1e-9 * J.row(r).cwiseAbs().maxCoeff()) << r;
}

INSTANTIATE_TEST_SUITE_P(Table, Jacobian, ::testing::ValuesIn(kJacobianCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A circle: the angle has no derivative, the centre and the axes do.
TEST(Uncertainty, CircleLeavesOnlyTheAngleUndefined) {
  const test_support::Ellipse circle{300, 200, 100, 100, 0};
  Vector5d g;
  Eigen::Matrix<double, 5, 6> J;
  ASSERT_TRUE(ellipse_geometry_jacobian(circle.theta(), kF0, g, J));
  EXPECT_TRUE(J.topRows<4>().allFinite());
  EXPECT_FALSE(J.row(4).allFinite());

  const Points p = test_support::sample(circle, 60, 0, 2 * M_PI * 59 / 60, 0.5, 3);
  FitResult r;
  ASSERT_TRUE(fit_ellipse(p.data(), 60, FitSettings(), r));
  ASSERT_TRUE(r.has_uncertainty);
  EXPECT_TRUE(r.centre_std.allFinite() && r.semi_axes_std.allFinite());
  EXPECT_GT(r.centre_std.minCoeff(), 0);
  EXPECT_LT(r.semi_axes_std.maxCoeff(), 1.0);
}

// The reported standard errors against the spread of the estimates over fresh noise on the
// same true points: median reported ÷ empirical within 12% for every parameter, for an
// optimal estimator (the Cramér–Rao form) and for algebraic ones (their own sandwich form).
// The eccentric arc makes the point weights differ by a factor of about 14, so that the
// algebraic estimators' own form and the Cramér–Rao form tell apart.
struct SpreadCase {
  const char* name;
  Method method;
  test_support::Ellipse e;
  double arc_deg;
};

constexpr test_support::Ellipse kTilted{200, 150, 150, 90, M_PI / 6};
constexpr test_support::Ellipse kEccentric{200, 150, 150, 40, M_PI / 6};

const SpreadCase kSpreadCases[] = {
    {"hyper_renormalization", Method::hyper_renormalization, kTilted, 200},
    {"fns", Method::fns, kTilted, 200},
    {"least_squares", Method::least_squares, kTilted, 200},
    {"taubin", Method::taubin, kTilted, 200},
    {"least_squares_eccentric", Method::least_squares, kEccentric, 300},
    {"fitzgibbon_eccentric", Method::fitzgibbon, kEccentric, 300},
    {"fns_eccentric", Method::fns, kEccentric, 300},
};

class Spread : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(Spread, ReportedStandardErrorsMatchTheEmpiricalOnes) {
  const SpreadCase& c = GetParam();
  const int n = 50, trials = 400;
  const double sigma = 0.6;
  const Points truth = test_support::sample(c.e, n, 0, c.arc_deg * M_PI / 180, 0, 0);
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0, sigma);
  FitSettings s;
  s.method = GetParam().method;
  std::vector<Vector5d> estimates;
  std::vector<std::vector<double>> reported(5);
  for (int k = 0; k < trials; ++k) {
    Points p = truth;
    for (auto& q : p) q += Eigen::Vector2d(noise(rng), noise(rng));
    FitResult r;
    ASSERT_TRUE(fit_ellipse(p.data(), n, s, r));
    ASSERT_TRUE(r.has_uncertainty);
    Vector5d g;
    g << r.ellipse.centre, r.ellipse.a, r.ellipse.b, r.ellipse.angle;
    estimates.push_back(g);
    const double se[] = {r.centre_std(0), r.centre_std(1), r.semi_axes_std(0), r.semi_axes_std(1),
                         r.angle_std};
    for (int i = 0; i < 5; ++i) reported[i].push_back(se[i]);
  }
  Vector5d mean = Vector5d::Zero();
  for (const auto& g : estimates) mean += g / trials;
  for (int i = 0; i < 5; ++i) {
    double ss = 0;
    for (const auto& g : estimates) ss += (g(i) - mean(i)) * (g(i) - mean(i));
    const double empirical = std::sqrt(ss / (trials - 1));
    std::nth_element(reported[i].begin(), reported[i].begin() + trials / 2, reported[i].end());
    const double median = reported[i][trials / 2];
    EXPECT_NEAR(median / empirical, 1.0, 0.12) << "parameter " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Spread, ::testing::ValuesIn(kSpreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On the noise of one draw, the Cramér–Rao covariance evaluated at the truth with the true
// σ, which no noisy term enters, is the benchmark: the estimate's noise-corrected form
// comes closer to it than the uncorrected one on a noisy arc.
TEST(Uncertainty, NoiseCorrectionMovesTheEstimateTowardsTheBound) {
  const test_support::Ellipse e{200, 150, 150, 90, M_PI / 6};
  const int n = 40;
  const double sigma = 1.5;
  const Points truth = test_support::sample(e, n, 0, M_PI, 0, 0);
  Matrix6d bound;
  ASSERT_TRUE(
      theta_covariance(truth.data(), n, e.theta(), sigma, CovarianceForm::cramer_rao, kF0, bound));
  double corrected = 0, uncorrected = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const Points p = test_support::sample(e, n, 0, M_PI, sigma, seed);
    Vector6d t;
    ASSERT_TRUE(fns(const_cast<Eigen::Vector2d*>(p.data()), n, t, 30, 1e-5, kF0));
    Matrix6d Vc, Vu;
    ASSERT_TRUE(theta_covariance(p.data(), n, t, sigma, CovarianceForm::cramer_rao, kF0, Vc));
    ASSERT_TRUE(
        theta_covariance(p.data(), n, t, sigma, CovarianceForm::cramer_rao_uncorrected, kF0, Vu));
    corrected += Vc.trace() / bound.trace() / 20;
    uncorrected += Vu.trace() / bound.trace() / 20;
    EXPECT_NEAR((Vc * t).norm(), 0, 1e-12 * Vc.norm());  // on the tangent space
  }
  EXPECT_LT(uncorrected, corrected);
  EXPECT_NEAR(corrected, 1.0, 0.1);
}

// The defined false results: outputs untouched.
TEST(Uncertainty, RefusesWhatHasNoUncertainty) {
  const test_support::Ellipse e{200, 150, 150, 90, M_PI / 6};
  const Points p = test_support::sample(e, 30, 0, M_PI, 0.5, 4);
  const Vector6d t = e.theta();
  const Vector6d nan_theta = Vector6d::Constant(std::numeric_limits<double>::quiet_NaN());
  Vector6d hyperbola;
  hyperbola << 1, 0, -1, 0, 0, 0.1;
  Points line;
  for (int i = 0; i < 10; ++i) line.emplace_back(10.0 * i, 5.0 * i + 3);
  const Matrix6d marker = Matrix6d::Constant(7);
  const double s = 0.5;
  struct Row {
    const char* name;
    const Points* points;
    int n;
    Vector6d theta;
    double sigma;
  };
  const Row rows[] = {
      {"five_points", &p, 5, t, s},
      {"no_points", &p, 0, t, s},
      {"nan_theta", &p, 30, nan_theta, s},
      {"zero_theta", &p, 30, Vector6d::Zero(), s},
      {"nan_sigma", &p, 30, t, std::numeric_limits<double>::quiet_NaN()},
      {"collinear", &line, 10, hyperbola, s},
  };
  for (const Row& r : rows) {
    for (CovarianceForm form : {CovarianceForm::cramer_rao, CovarianceForm::algebraic}) {
      Matrix6d V = marker;
      EXPECT_FALSE(theta_covariance(r.points->data(), r.n, r.theta, r.sigma, form, kF0, V))
          << r.name;
      EXPECT_EQ(V, marker) << r.name;
    }
    if (std::string(r.name) == "nan_sigma" || std::string(r.name) == "collinear") continue;
    double sigma = -1;
    EXPECT_FALSE(noise_level(r.points->data(), r.n, r.theta, kF0, sigma)) << r.name;
    EXPECT_EQ(sigma, -1) << r.name;
  }
  // Geometry: a conic that is not an ellipse, or a covariance that is not finite.
  Matrix5d G = Matrix5d::Constant(7);
  EXPECT_FALSE(geometry_covariance(hyperbola, Matrix6d::Identity(), kF0, G));
  EXPECT_FALSE(geometry_covariance(t, Matrix6d::Constant(NAN), kF0, G));
  EXPECT_FALSE(geometry_covariance(nan_theta, Matrix6d::Identity(), kF0, G));
  EXPECT_EQ(G, Matrix5d::Constant(7));
}

TEST(Uncertainty, CentreConfidenceEllipseIsTheChiSquareContour) {
  Matrix5d G = Matrix5d::Zero();
  // Variances 4 and 1 along axes turned by 30°.
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  Eigen::Matrix2d R;
  R << c, -s, s, c;
  G.topLeftCorner<2, 2>() = R * Eigen::Vector2d(4, 1).asDiagonal() * R.transpose();
  Eigen::Vector2d centre;
  double a, b, angle;
  ASSERT_TRUE(centre_confidence_ellipse({10, 20}, G, 0.95, centre, a, b, angle));
  const double chi2 = 5.991464547107979;  // χ²₂ at 0.95
  EXPECT_EQ(centre, Eigen::Vector2d(10, 20));
  EXPECT_NEAR(a, std::sqrt(chi2 * 4), 1e-12);
  EXPECT_NEAR(b, std::sqrt(chi2), 1e-12);
  EXPECT_NEAR(angle, M_PI / 6, 1e-12);
  for (double level : {0.0, 1.0, -0.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(centre_confidence_ellipse({10, 20}, G, level, centre, a, b, angle)) << level;
  Matrix5d singular = Matrix5d::Zero();
  singular(0, 0) = 1;
  EXPECT_FALSE(centre_confidence_ellipse({10, 20}, singular, 0.95, centre, a, b, angle));
}

// ---------------------------------------------------------------------------------------
// The entry point.

TEST(FitEllipse, MethodNamesIncludeFittingTestHeadings) {
  const std::pair<const char*, Method> names[] = {
      {"ls", Method::least_squares},
      {"least_squares", Method::least_squares},
      {"Taubin", Method::taubin},
      {"FNS", Method::fns},
      {"fns", Method::fns},
      {"geometric_mini", Method::geometric_distance_minimization},
      {"hyperaccurate", Method::hyperaccurate_correction},
      {"Fitzgibbon", Method::fitzgibbon},
      {"HYPER_RENORMALIZATION", Method::hyper_renormalization},
      {"auto", Method::automatic},
      {"robust", Method::robust},
  };
  for (const auto& [name, want] : names) {
    Method m = Method::robust;
    ASSERT_TRUE(parse_method(name, m)) << name;
    EXPECT_EQ(m, want) << name;
  }
  for (const char* bad : {"", "lsq", "fns ", "automatic", "hyper"}) {
    Method m = Method::taubin;
    EXPECT_FALSE(parse_method(bad, m)) << bad;
    EXPECT_EQ(m, Method::taubin);
  }
  // Every canonical name reads back as its method.
  for (int k = 0; k <= static_cast<int>(Method::robust); ++k) {
    Method m;
    ASSERT_TRUE(parse_method(method_name(static_cast<Method>(k)), m)) << k;
    EXPECT_EQ(static_cast<int>(m), k);
  }
}

TEST(FitEllipse, StatusesOfUnusableInput) {
  const test_support::Ellipse e{200, 150, 150, 90, M_PI / 6};
  Points p = test_support::sample(e, 30, 0, M_PI, 0.5, 4);
  FitResult r;
  EXPECT_FALSE(fit_ellipse(p.data(), 5, FitSettings(), r));
  EXPECT_EQ(r.status, FitStatus::too_few_points);
  p[17](1) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(fit_ellipse(p.data(), 30, FitSettings(), r));
  EXPECT_EQ(r.status, FitStatus::bad_point);
  EXPECT_EQ(r.bad_index, 17);
  p[17](1) = 0;
  FitSettings s;
  s.f0 = 0;
  EXPECT_FALSE(fit_ellipse(p.data(), 30, s, r));
  EXPECT_EQ(r.status, FitStatus::bad_settings);
  Points same(10, Eigen::Vector2d(3, 4));
  s = FitSettings();
  s.method = Method::robust;
  EXPECT_FALSE(fit_ellipse(same.data(), 10, s, r));
  EXPECT_EQ(r.status, FitStatus::no_sample);
}

// The robust fit's uncertainty is that of its refit on the inliers: the outliers do not
// inflate the noise estimate.
TEST(FitEllipse, RobustUncertaintyDescribesTheInliers) {
  const test_support::Ellipse e{200, 150, 150, 90, M_PI / 6};
  Points p = test_support::sample(e, 80, 0, 1.5 * M_PI, 0.5, 8);
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0, 400);
  for (int k = 0; k < 20; ++k) p.emplace_back(u(rng), u(rng));
  FitSettings s;
  s.method = Method::robust;
  FitResult r;
  ASSERT_TRUE(fit_ellipse(p.data(), static_cast<int>(p.size()), s, r));
  ASSERT_EQ(r.inlier_mask.size(), p.size());
  ASSERT_TRUE(r.has_uncertainty);
  EXPECT_NEAR(r.noise_sigma, 0.5, 0.15);
  std::vector<Eigen::Vector2d> kept;
  for (size_t i = 0; i < p.size(); ++i)
    if (r.inlier_mask[i]) kept.push_back(p[i]);
  double sigma;
  ASSERT_TRUE(noise_level(kept.data(), static_cast<int>(kept.size()), r.theta, kF0, sigma));
  EXPECT_DOUBLE_EQ(sigma, r.noise_sigma);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The power sums against the straightforward per-point sums.

namespace reference {
bool theta_covariance_straightforward(const Eigen::Vector2d* points, int n, const Vector6d& theta,
                                      double sigma, CovarianceForm form, double f0, Matrix6d& V);
}

namespace {

struct SumsCase {
  const char* name;
  Points points;
};

std::vector<SumsCase> sums_cases() {
  std::vector<SumsCase> cases;
  cases.push_back({"arc", test_support::sample({200, 150, 150, 90, 0.5}, 50, 0, 3, 1.0, 1)});
  cases.push_back({"full", test_support::sample({300, 200, 120, 60, 1.2}, 200, 0, 6.2, 0.5, 2)});
  cases.push_back(
      {"far_offset", test_support::sample({4000, -2500, 80, 50, 0.3}, 60, 0, 4, 0.3, 3)});
  cases.push_back({"thin", test_support::sample({100, 100, 300, 2, 0.1}, 80, 0, 6.2, 0.05, 4)});
  cases.push_back({"six_points", test_support::sample({50, 60, 40, 30, 0}, 6, 0, 5, 0.5, 5)});
  cases.push_back({"exact", test_support::sample({0, 0, 100, 50, 0.7}, 30, 0, 5, 0, 0)});
  return cases;
}

TEST(Uncertainty, PowerSumsAgreeWithPerPointSums) {
  // Every case's uncertainty exists; the comparison is of the values.
  for (const SumsCase& c : sums_cases()) {
    const int n = static_cast<int>(c.points.size());
    Vector6d t;
    Eigen::Vector2d* p = const_cast<Eigen::Vector2d*>(c.points.data());
    if (!fns(p, n, t, 30, 1e-5, kF0)) {
      ASSERT_TRUE(taubin(p, n, t, kF0)) << c.name;
    }
    for (CovarianceForm form : {CovarianceForm::cramer_rao, CovarianceForm::cramer_rao_uncorrected,
                                CovarianceForm::algebraic}) {
      Matrix6d fast, slow;
      const bool a = theta_covariance(c.points.data(), n, t, 0.5, form, kF0, fast);
      const bool b =
          reference::theta_covariance_straightforward(c.points.data(), n, t, 0.5, form, kF0, slow);
      ASSERT_TRUE(a && b) << c.name << " form " << static_cast<int>(form);
      // What a caller sees: the standard errors of the geometry, to rounding amplified by
      // the conditioning of M (a thin ellipse's M − L, a far ellipse's moment sums, whose
      // condition the algebraic sandwich M⁻ S M⁻ squares: about 1e-5 there, 1e-8 elsewhere).
      const double tolerance =
          std::string(c.name) == "far_offset" && form == CovarianceForm::algebraic ? 1e-4 : 1e-6;
      Matrix5d gf, gs;
      ASSERT_TRUE(geometry_covariance(t, fast, kF0, gf) && geometry_covariance(t, slow, kF0, gs));
      for (int k = 0; k < 5; ++k)
        EXPECT_NEAR(std::sqrt(gf(k, k)), std::sqrt(gs(k, k)), tolerance * std::sqrt(gs(k, k)))
            << c.name << " form " << static_cast<int>(form) << " parameter " << k;
    }
  }
}

}  // namespace
