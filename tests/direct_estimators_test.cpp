// tests/direct_estimators_test.cpp
//
// taubin, hyperls and fitzgibbon: accuracy on noisy points of a known ellipse, the property
// that defines each one (Taubin's minimal ratio, HyperLS's choice of spectrum end, the
// ellipse constraint), and false with θ untouched on input whose moment matrix is singular.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "EllipseFitting.h"
#include "test_support.h"

using namespace EllipseFitting;
using namespace test_support;

namespace {

using Fit = bool (*)(Eigen::Vector2d*, int, Vector6d&, double);

struct Estimator {
  const char* name;
  Fit fit;
};
void PrintTo(const Estimator& e, std::ostream* os) { *os << e.name; }
const Estimator kEstimators[] = {{"Taubin", taubin}, {"HyperLS", hyperls},
                                 {"Fitzgibbon", fitzgibbon}};

constexpr double kSigma = 1.0;  // pixels

// Distance to the true θ (up to sign) at σ = 1 px, 100 points: over 500 seeds the RMS is
// 1.3e-3 on the whole ellipse and 4e-3 on a half arc, the largest 0.0125, alike for the
// three. A wrong eigenvector column lands at a distance of order 1.
constexpr double kNoisyTolerance = 0.02;
// Unit norm after θ *= 1/‖θ‖: a few ulps.
constexpr double kNormTolerance = 1e-14;

double ellipse_discriminant(const Vector6d& t) { return t(0) * t(2) - t(1) * t(1); }

// M = (1/n) Σ ξ ξᵀ, written out for the checks below.
Matrix6d moment(Points& p) {
  Matrix6d M = Matrix6d::Zero();
  for (Eigen::Vector2d& q : p) {
    const Vector6d xi = convert_vec6(q, kF0);
    M += xi * xi.transpose();
  }
  return M / double(p.size());
}

class DirectEstimator : public ::testing::TestWithParam<Estimator> {};

TEST_P(DirectEstimator, NoisyEllipseGivesUnitThetaNearTheTruth) {
  for (unsigned seed : {1u, 2u, 3u}) {
    for (Points p : {closed_ellipse(kSigma, seed), half_arc(kSigma, seed)}) {
      Vector6d theta = sentinel();
      ASSERT_TRUE(GetParam().fit(p.data(), int(p.size()), theta, kF0)) << "seed " << seed;
      EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
      EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kNoisyTolerance)
          << "seed " << seed;
      EXPECT_GT(ellipse_discriminant(theta), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, DirectEstimator, ::testing::ValuesIn(kEstimators),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Input whose moment matrix is not positive definite: every estimator returns false and
// leaves θ as it was. A sound set of points next to them still fits.

struct InputCase {
  const char* name;
  Points (*points)();
  bool ok;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

const InputCase kInputs[] = {
    {"NoPoints", [] { return Points(); }, false},
    {"ThreePoints", [] { return sample(kReferenceEllipse, 3, 0.2, 3.0, kSigma, 4); }, false},
    {"FivePoints", [] { return sample(kReferenceEllipse, 5, 0.2, 5.0, kSigma, 4); }, false},
    // Three distinct points, each twice: six points, rank three.
    {"SixPointsThreeDistinct",
     [] {
       Points p = sample(kReferenceEllipse, 3, 0.2, 3.0, kSigma, 4);
       p.insert(p.end(), p.begin(), p.end());
       return p;
     },
     false},
    // Points on one conic: rounding alone decides whether the Cholesky factorisation of M
    // fails (the whole ellipse, the hyperbola) or goes through (five points, the arc, for
    // the build this was written on); all must fail the same way.
    {"ExactEllipsePoints", [] { return closed_ellipse(0.0, 1); }, false},
    {"ExactArcPoints", [] { return sample(kReferenceEllipse, 30, 0.5, 1.5, 0.0, 1); }, false},
    {"ExactHyperbolaPoints",
     [] {
       Points p;
       for (int i = -10; i <= 10; ++i) {
         const double t = 0.15 * i;
         p.emplace_back(200 + 80 * std::cosh(t), -30 + 50 * std::sinh(t));
       }
       return p;
     },
     false},
    {"SixNoisyPoints", [] { return sample(kReferenceEllipse, 6, 0.0, 5.0, kSigma, 4); }, true},
    // Noise of 0.01 px is far from rounding: M is definite (reciprocal condition ~1e-11).
    {"TinyNoise", [] { return half_arc(0.01, 5); }, true},
};

class DegenerateInput
    : public ::testing::TestWithParam<std::tuple<InputCase, Estimator>> {};

TEST_P(DegenerateInput, ReturnsAsDecided) {
  const InputCase& c = std::get<0>(GetParam());
  const Estimator& e = std::get<1>(GetParam());
  Points p = c.points();
  Vector6d theta = sentinel();
  const bool ok = e.fit(p.empty() ? nullptr : p.data(), int(p.size()), theta, kF0);
  ASSERT_EQ(ok, c.ok);
  if (ok) {
    EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
  } else {
    EXPECT_EQ(theta, sentinel());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DegenerateInput,
    ::testing::Combine(::testing::ValuesIn(kInputs), ::testing::ValuesIn(kEstimators)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST(DirectEstimators, NegativeCountReturnsFalseAndLeavesTheta) {
  Points p = closed_ellipse(kSigma, 1);
  for (const Estimator& e : kEstimators) {
    Vector6d theta = sentinel();
    EXPECT_FALSE(e.fit(p.data(), -6, theta, kF0)) << e.name;
    EXPECT_EQ(theta, sentinel()) << e.name;
  }
}

// ---------------------------------------------------------------------------------------
// Taubin minimises J(θ) = (θ, Mθ) / (θ, Nθ), N = (1/n) Σ V0[ξ]: θ is stationary,
// M θ = J(θ) N θ, and no other estimate, least squares in particular, does better on the
// same points.

TEST(Taubin, RatioIsStationaryAndNoLargerThanAtOtherEstimates) {
  // J is scale-free; a relative slack of 1e-10 covers the rounding of both evaluations.
  constexpr double kSlack = 1e-10;
  // Residual of M θ = J N θ relative to ‖M‖: measured ~2e-17, rounding of the products.
  constexpr double kStationarity = 1e-12;
  for (unsigned seed : {1u, 2u, 3u}) {
    Points p = half_arc(3.0, seed);
    const int n = int(p.size());
    const Matrix6d M = moment(p);
    Matrix6d N = Matrix6d::Zero();
    for (Eigen::Vector2d& q : p) N += make_cov_mat(q, kF0);
    N /= double(n);
    auto J = [&](const Vector6d& t) { return t.dot(M * t) / t.dot(N * t); };

    Vector6d t_taubin, t_ls, t_fitz;
    ASSERT_TRUE(taubin(p.data(), n, t_taubin, kF0));
    ASSERT_TRUE(least_squares(p.data(), n, t_ls, kF0));
    ASSERT_TRUE(fitzgibbon(p.data(), n, t_fitz, kF0));
    const double j = J(t_taubin);
    EXPECT_LT((M * t_taubin - j * (N * t_taubin)).norm() / M.norm(), kStationarity);
    EXPECT_LE(j, J(t_ls) * (1 + kSlack)) << "seed " << seed;
    EXPECT_LE(j, J(t_fitz) * (1 + kSlack)) << "seed " << seed;
    EXPECT_LE(j, J(kReferenceEllipse.theta()) * (1 + kSlack)) << "seed " << seed;
    // The least-squares fit is biased on a short arc: Taubin is strictly better there.
    EXPECT_LT(j, J(t_ls)) << "seed " << seed;
  }
}

// ---------------------------------------------------------------------------------------
// HyperLS takes the end of the spectrum of N θ = λ M θ with the larger |λ|. The reference
// spectrum is built here from the written-out weight matrix
//   N = (1/n) Σ (V + ξ eᵀ + e ξᵀ) − (1/n²) Σ ((ξ, Pξ) V + V P ξ ξᵀ + ξ ξᵀ P V).

struct Spectrum {
  Vector6d values;
  Matrix6d vectors;
};

Spectrum hyperls_reference(Points& p) {
  const double n = double(p.size());
  Matrix6d M = moment(p);
  const Matrix6d P = trancated_generalized_inverse(M, 5);
  Vector6d e;
  e << 1, 0, 1, 0, 0, 0;
  Matrix6d N = Matrix6d::Zero();
  for (Eigen::Vector2d& q : p) {
    const Vector6d xi = convert_vec6(q, kF0);
    const Matrix6d V = make_cov_mat(q, kF0);
    N += (V + xi * e.transpose() + e * xi.transpose()) / n;
    N -= (xi.dot(P * xi) * V + V * P * xi * xi.transpose() + xi * xi.transpose() * P * V) /
         (n * n);
  }
  Spectrum s;
  test_support::generalized_eigen(N, M, s.values, s.vectors);
  return s;
}

Points read_fixture(const std::string& name) {
  std::string path = std::string(ELLIPSE_TEST_DATA) + "/" + name;
  double *x = nullptr, *y = nullptr;
  int n = 0;
  const bool ok = read_data(&path[0], &x, &y, &n);
  std::unique_ptr<double[]> own_x(x), own_y(y);
  Points p;
  if (ok)
    for (int i = 0; i < n; ++i) p.emplace_back(x[i], y[i]);
  return p;
}

TEST(HyperLS, TakesTheSpectrumEndOfLargerMagnitude) {
  // Same matrices summed in another order: the eigenvectors agree to rounding amplified by
  // the conditioning of M (measured 2e-13 on the fixture, 3e-16 on the ellipse).
  constexpr double kReferenceTolerance = 1e-10;
  struct Case {
    const char* name;
    Points points;
    int column;
  };
  // The fixture's six points were picked for |λ_0| ≈ 17 |λ_5| (see data/README.md).
  const Case cases[] = {{"NegativeEndFixture", read_fixture("hyperls_negative_end.dat"), 0},
                        {"NoisyEllipse", closed_ellipse(kSigma, 1), 5}};
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.points.size(), 6u);
    const Spectrum s = hyperls_reference(c.points);
    const double l0 = std::abs(s.values(0)), l5 = std::abs(s.values(5));
    // The case must show a clear winner, or it tests nothing.
    ASSERT_GT(c.column == 0 ? l0 : l5, 2 * (c.column == 0 ? l5 : l0));
    Vector6d theta = sentinel();
    ASSERT_TRUE(hyperls(c.points.data(), int(c.points.size()), theta, kF0));
    EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
    EXPECT_LT(distance_up_to_sign(theta, s.vectors.col(c.column)), kReferenceTolerance);
    EXPECT_GT(distance_up_to_sign(theta, s.vectors.col(5 - c.column)), 0.1);
  }
}

TEST(HyperLS, ColumnChoiceComparesMagnitudesAndTiesTakeTheFirst) {
  struct Case {
    double lambda0, lambda5;
    int column;
  };
  const Case cases[] = {
      {-2.0, 1.0, 0},   // negative end larger in magnitude
      {-1.0, 2.0, 5},   // positive end larger
      {-1.5, 1.5, 0},   // tie in magnitude: first column
      {0.0, 0.0, 0},    // tie at zero
      {1.0, 3.0, 5},    // both positive
      {-3.0, -1.0, 0},  // both negative
      {-1e-300, 1e-300, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::hyperls_column(c.lambda0, c.lambda5), c.column)
        << c.lambda0 << ", " << c.lambda5;
}

// ---------------------------------------------------------------------------------------
// fitzgibbon: the constraint θᵀ N_c θ = 2(AC − B²) > 0 makes every result an ellipse.

Points noisy_hyperbola(unsigned seed) {
  // Both branches of (X/120)² − (Y/80)² = 1 about (250, 150), rotated by 0.4 rad, with
  // N(0, 1) noise on each coordinate.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double c = std::cos(0.4), s = std::sin(0.4);
  Points p;
  for (int branch : {-1, 1})
    for (int i = -12; i <= 12; ++i) {
      const double X = branch * 120 * std::cosh(0.1 * i), Y = 80 * std::sinh(0.1 * i);
      const double x = 250 + c * X - s * Y + noise(rng);
      const double y = 150 + s * X + c * Y + noise(rng);
      p.emplace_back(x, y);
    }
  return p;
}

TEST(Fitzgibbon, HyperbolaPointsStillGiveAnEllipse) {
  for (unsigned seed : {1u, 2u}) {
    Points p = noisy_hyperbola(seed);
    const int n = int(p.size());
    Vector6d t_ls, theta = sentinel();
    ASSERT_TRUE(least_squares(p.data(), n, t_ls, kF0));
    ASSERT_LT(ellipse_discriminant(t_ls), 0) << "the data must be hyperbolic";
    ASSERT_TRUE(fitzgibbon(p.data(), n, theta, kF0));
    EXPECT_NEAR(theta.norm(), 1.0, kNormTolerance);
    EXPECT_GT(ellipse_discriminant(theta), 0) << "seed " << seed;
  }
}

TEST(Fitzgibbon, SatisfiesTheLagrangeCondition) {
  // M θ = μ N_c θ with μ > 0, and N_c θ = (C, −2B, A, 0, 0, 0): components 4 to 6 of M θ
  // vanish. Relative to ‖M‖ the residual is rounding: measured ~1e-17.
  constexpr double kStationarity = 1e-12;
  for (Points p : {half_arc(kSigma, 1), noisy_hyperbola(1)}) {
    const Matrix6d M = moment(p);
    Vector6d theta;
    ASSERT_TRUE(fitzgibbon(p.data(), int(p.size()), theta, kF0));
    const Vector6d Mt = M * theta;
    Vector6d Nt;
    Nt << theta(2), -2 * theta(1), theta(0), 0, 0, 0;
    const double mu = theta.dot(Mt) / theta.dot(Nt);
    EXPECT_GT(mu, 0);
    EXPECT_LT((Mt - mu * Nt).norm() / M.norm(), kStationarity);
  }
}

TEST(Fitzgibbon, ReorderingThePointsChangesOnlyRounding) {
  // The sums change by rounding; θ follows to within the conditioning of M (measured 2e-14).
  constexpr double kReorderTolerance = 1e-11;
  Points p = half_arc(kSigma, 3);
  Points reversed(p.rbegin(), p.rend());
  Points interleaved;
  for (size_t i = 0; i < p.size(); i += 2) interleaved.push_back(p[i]);
  for (size_t i = 1; i < p.size(); i += 2) interleaved.push_back(p[i]);
  Vector6d a, b, c;
  ASSERT_TRUE(fitzgibbon(p.data(), int(p.size()), a, kF0));
  ASSERT_TRUE(fitzgibbon(reversed.data(), int(reversed.size()), b, kF0));
  ASSERT_TRUE(fitzgibbon(interleaved.data(), int(interleaved.size()), c, kF0));
  EXPECT_LT(distance_up_to_sign(a, b), kReorderTolerance);
  EXPECT_LT(distance_up_to_sign(a, c), kReorderTolerance);
}

}  // namespace
