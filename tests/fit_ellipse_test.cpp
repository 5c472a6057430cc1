// tests/fit_ellipse_test.cpp: the library's entry point on the inputs that are not an
// ordinary noisy contour: five points, points exactly on one conic, degenerate points under
// every method, the warnings; the exact conic itself; and the point reader on files as
// people write them.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace EllipseFitting;
using test_support::kF0;
using test_support::Points;

namespace {

// One fixed ellipse is the known truth that the tests sample, fit and compare against, and small
// generators supply the hyperbola and straight-line inputs that no ellipse explains. Two tables
// drive the parameterised tests: one sends point sets through fit_ellipse with default settings,
// the other sends text through read_points. The plain tests between them call fit_ellipse with
// chosen methods and exact_conic directly. The tables are built during static initialisation from
// the constants and helpers above them, so those definitions must stay first.
const test_support::Ellipse kEllipse{320, 240, 120, 70, 0.4};

// Points of the hyperbola x²/80² − y²/50² = 1 about (300, 200), both branches.
Points hyperbola(int n, double noise) {
  // Odd i lands on the right branch and even i on the left, so n = 5 gives t = -1.5, -0.75, 0,
  // 0.75, 1.5 with three points left and two right. The noise is a fixed function of i, which
  // makes every run identical. n must be at least 2 because of the division by n - 1.
  Points p;
  for (int i = 0; i < n; ++i) {
    const double t = -1.5 + 3.0 * i / (n - 1);
    p.emplace_back(300 + 80 * std::cosh(t) * (i % 2 ? 1 : -1) + noise * std::sin(7.0 * i),
                   200 + 50 * std::sinh(t) + noise * std::cos(5.0 * i));
  }
  return p;
}

// Steps of (7, 3) from (10, 20) keep every coordinate a small integer, so the points are collinear
// exactly and not just to rounding.
Points line(int n) {
  Points p;
  for (int i = 0; i < n; ++i) p.emplace_back(10.0 + 7 * i, 20.0 + 3 * i);
  return p;
}

// Gives 0 for an empty set, so callers need points for the bound to mean anything.
double worst_distance(const Points& p, const EllipseGeometry& e) {
  double worst = 0;
  for (const Eigen::Vector2d& q : p) worst = std::max(worst, distance_to_ellipse(q, e));
  return worst;
}

struct AutoCase {
  const char* name;
  Points points;
  FitStatus status;
  bool ellipse;       // with status fitted
  // A non-empty value only has to occur somewhere in the warning, while "" demands that the
  // warning is empty.
  const char* words;  // in the warning ("" for none)
};
void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

// At x = 50 the line passes near y = 37.1, so (50, 90) is clearly off it. The line paired with any
// line through that fifth point is a conic through all five, hence no unique answer.
Points four_collinear_and_one() {
  Points p = line(4);
  p.emplace_back(50, 90);
  return p;
}

// Five points fix a conic, so the rows sit on both sides of that limit. A hyperbola still counts
// as fitted, with is_ellipse false and a warning, whereas the rows without a usable conic each
// expect their own status. FourPoints expects a refusal with no warning text, so callers must read
// the status.
const AutoCase kAuto[] = {
    {"FiveOnAnEllipse", test_support::sample(kEllipse, 5, 0.3, 5.5, 0, 1), FitStatus::fitted, true,
     ""},
    {"SixNoiseFreeOnAnEllipse", test_support::sample(kEllipse, 6, 0, 2.5, 0, 1), FitStatus::fitted,
     true, ""},
    // Many points: the spread sample that screens the exact conic still finds it.
    {"FiveHundredNoiseFreeOnAnEllipse", test_support::sample(kEllipse, 500, 0, 6, 0, 1),
     FitStatus::fitted, true, ""},
    {"FiveOnAHyperbola", hyperbola(5, 0), FitStatus::fitted, false,
     "not an ellipse: exact gave a hyperbola"},
    {"FourCollinearAndOne", four_collinear_and_one(), FitStatus::no_conic, false,
     "four of them on a line"},
    {"SevenCollinear", line(7), FitStatus::degenerate, false, "collinear"},
    {"FourPoints", test_support::sample(kEllipse, 4, 0, 4, 0, 1), FitStatus::too_few_points, false,
     ""},
};

class AutoOnFewPoints : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoOnFewPoints, GivesTheExactConicOrSaysWhy) {
  const AutoCase& c = GetParam();
  FitResult r;
  const bool ok = fit_ellipse(c.points.data(), static_cast<int>(c.points.size()), FitSettings(), r);
  EXPECT_EQ(ok, c.status == FitStatus::fitted);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.is_ellipse, c.ellipse);
  if (*c.words) {
    EXPECT_NE(r.warning.find(c.words), std::string::npos) << r.warning;
  } else {
    EXPECT_EQ(r.warning, "");
  }
  // A refused fit has no conic to compare, so the remaining checks apply to fitted rows alone.
  if (c.status != FitStatus::fitted) return;
  EXPECT_EQ(r.method, Method::exact);
  EXPECT_TRUE(r.converged);
  if (c.ellipse) {
    // The points lie on the reported ellipse to 1e-9 of its size, and it is the truth.
    EXPECT_LT(worst_distance(c.points, r.ellipse), 1e-9 * r.ellipse.a);
    // θ and -θ describe the same conic, so the comparison must not depend on the sign.
    EXPECT_LT(test_support::distance_up_to_sign(r.theta, kEllipse.theta()), 1e-9);
  } else {
    Points p = c.points;
    EXPECT_LT(test_support::distance_up_to_sign(r.theta,
                                                [&] {
                                                  Vector6d t;
                                                  // A hyperbola's θ: its matrix from x²/80² −
                                                  // y²/50² = 1 about (300, 200).
                                                  const double A = 1 / 6400.0, C = -1 / 2500.0;
                                                  // The entries follow Ax² + 2Bxy + Cy² + 2f0(Dx + Ey)
                                                  // + f0²F = 0. Expanding A(x - 300)² gives -600Ax, so
                                                  // D = -300A / f0. The constant is 14.0625 - 16 - 1 =
                                                  // -2.9375 before division by f0².
                                                  t << A, 0, C, -A * 300 / kF0, -C * 200 / kF0,
                                                      (A * 300 * 300 + C * 200 * 200 - 1) /
                                                          (kF0 * kF0);
                                                  return t;
                                                }()),
              1e-9);
  }
}
// The row names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, AutoOnFewPoints, ::testing::ValuesIn(kAuto),
                         [](const auto& info) { return std::string(info.param.name); });

// Many noisy points are fitted, not taken as one exact conic.
TEST(FitEllipse, ManyNoisyPointsAreFittedByHyperRenormalization) {
  const Points p = test_support::sample(kEllipse, 500, 0, 6, 0.5, 2);
  FitResult r;
  ASSERT_TRUE(fit_ellipse(p.data(), 500, FitSettings(), r));
  EXPECT_EQ(r.method, Method::hyper_renormalization);
}

// auto hands its first sums and a weight buffer of the thread to hyper_renormalization:
// the fit is the estimator's bit for bit, one call after another (the buffer reused, small
// and large), and the RMS distance switch changes nothing else.
TEST(FitEllipse, AutoIsHyperRenormalizationBitForBit) {
  for (int n : {6, 10, 100, 1000, 70000, 12}) {
    const Points p = test_support::sample(kEllipse, n, 0, 2.1, 0.8, 9 + n);
    FitResult r;
    ASSERT_TRUE(fit_ellipse(p.data(), n, FitSettings(), r)) << n;
    ASSERT_EQ(r.method, Method::hyper_renormalization) << n;
    Points q = p;
    Vector6d t = ZeroVec6;
    const bool converged = hyper_renormalization(q.data(), n, t, 30, 1e-5, kF0);
    EXPECT_EQ(r.converged, converged) << n;
    EXPECT_EQ(r.theta, t / t.norm()) << n;
    FitSettings no_rms;
    no_rms.rms_distance = false;
    FitResult s;
    ASSERT_TRUE(fit_ellipse(p.data(), n, no_rms, s));
    EXPECT_EQ(s.theta, r.theta);
    EXPECT_EQ(s.noise_sigma, r.noise_sigma);
    EXPECT_TRUE(std::isnan(s.rms_distance) && r.rms_distance > 0);
  }
}

// Degenerate input is never an ellipse, whatever the method.
TEST(FitEllipse, DegenerateInputIsRefusedByEveryMethod) {
  // The list is kept by hand, so a new method is covered only once it is added here.
  const Method methods[] = {Method::least_squares,
                            Method::iterative_reweight,
                            Method::taubin,
                            Method::renormalization,
                            Method::hyperls,
                            Method::hyper_renormalization,
                            Method::fns,
                            Method::geometric_distance_minimization,
                            Method::hyperaccurate_correction,
                            Method::fitzgibbon,
                            Method::automatic,
                            Method::robust,
                            Method::exact};
  // Twelve entries but only (0,0), (1,1), (2,4) and (3,9), each three times. They lie on y = x²,
  // where no three points are collinear, so the refusal has to come from counting distinct points.
  Points coincident;
  for (int i = 0; i < 12; ++i) coincident.push_back(Eigen::Vector2d(i % 4, (i % 4) * (i % 4)));
  Points noisy_line = line(30);
  // The ripple breaks exact collinearity by at most 1e-8 px, so the refusal must use a tolerance
  // and not a test for exact zero.
  for (size_t i = 0; i < noisy_line.size(); ++i) noisy_line[i](1) += 1e-8 * std::sin(3.0 * i);
  const struct {
    const char* name;
    Points points;
    const char* why;
  } sets[] = {{"collinear", line(7), "collinear"},
              {"collinear to 1e-8 px", noisy_line, "collinear"},
              {"four distinct points", coincident, "fewer than five"},
              {"one point", Points(9, Eigen::Vector2d(5, 5)), "coincide"}};
  for (const auto& set : sets)
    for (Method m : methods) {
      // Names the set and method in any failure, since the same checks run for all 52
      // combinations.
      SCOPED_TRACE(std::string(set.name) + " " + method_name(m));
      FitSettings s;
      s.method = m;
      FitResult r;
      EXPECT_FALSE(fit_ellipse(set.points.data(), static_cast<int>(set.points.size()), s, r));
      EXPECT_EQ(r.status, FitStatus::degenerate);
      EXPECT_FALSE(r.is_ellipse);
      EXPECT_NE(r.warning.find(set.why), std::string::npos) << r.warning;
    }
}

// Warnings: a fallback, and an ellipse far from its points; none for an ordinary fit.
TEST(FitEllipse, WarnsOfFallbacksAndPoorFits) {
  const Points hyp = hyperbola(30, 0.4);
  FitSettings s;
  FitResult r;
  // The default settings try hyper_renormalization first, get a hyperbola and fall back to
  // fitzgibbon, whose constraint admits only ellipses. Both warnings must then appear in the one
  // string.
  ASSERT_TRUE(fit_ellipse(hyp.data(), 30, s, r));
  EXPECT_EQ(r.method, Method::fitzgibbon);
  EXPECT_NE(r.warning.find("hyper_renormalization gave no ellipse"), std::string::npos);
  EXPECT_NE(r.warning.find("explains the points poorly"), std::string::npos) << r.warning;

  s.method = Method::fitzgibbon;
  ASSERT_TRUE(fit_ellipse(hyp.data(), 30, s, r));
  EXPECT_TRUE(r.is_ellipse);
  // The branches are at least 160 px apart before noise, so no single ellipse can follow both
  // closely.
  EXPECT_GT(r.rms_distance, 20);
  EXPECT_NE(r.warning.find("explains the points poorly"), std::string::npos) << r.warning;

  s.method = Method::hyper_renormalization;
  // A method asked for by name is not replaced by a fallback. The call still returns true for a
  // hyperbola, so success alone does not promise an ellipse.
  ASSERT_TRUE(fit_ellipse(hyp.data(), 30, s, r));
  EXPECT_FALSE(r.is_ellipse);
  EXPECT_EQ(r.warning, "not an ellipse: hyper_renormalization gave a hyperbola");

  const Points noisy = test_support::sample(kEllipse, 40, 0, 4.5, 1.0, 11);
  // r still holds the hyperbola warning from the previous call, so the empty warning expected
  // below also shows that each call resets it. Method::exact must stay last because the check
  // after the loop reads its result.
  for (Method m : {Method::automatic, Method::robust, Method::fitzgibbon, Method::exact}) {
    s.method = m;
    ASSERT_TRUE(fit_ellipse(noisy.data(), 40, s, r)) << method_name(m);
    EXPECT_TRUE(r.is_ellipse) << method_name(m);
    EXPECT_EQ(r.warning, "") << method_name(m);
  }
  EXPECT_FALSE(r.converged);  // exact on noisy points: not on one conic
}

// The scaled system keeps the exact conic exact for a small ellipse far from the origin,
// where the columns of the unscaled system differ by seven orders of magnitude; the
// residual tells points on one conic from noisy ones.
TEST(ExactConic, ExactFarFromTheOriginAndItsResidual) {
  const test_support::Ellipse far{5000, -3000, 30, 20, 1.0};
  Points p = test_support::sample(far, 5, 0, 5, 0, 1);
  Vector6d theta;
  double residual = -1;
  ASSERT_TRUE(exact_conic(p.data(), 5, kF0, theta, &residual));
  // Five points leave nothing over to disagree with the conic, so the residual must be exactly
  // zero; the starting -1 shows that it was written.
  EXPECT_EQ(residual, 0);
  EXPECT_LT(test_support::distance_up_to_sign(theta, far.theta()), 1e-7);
  Eigen::Vector2d c;
  double a, b, angle;
  ASSERT_TRUE(conic_to_ellipse(theta, kF0, c, a, b, angle));
  // The geometry is held to 3e-8 px for the 30 px axis, a separate check from the looser 1e-7
  // bound on θ.
  EXPECT_LT(worst_distance(p, {c, a, b, angle}), 1e-9 * a);

  p = test_support::sample(kEllipse, 20, 0, 6, 0, 1);
  ASSERT_TRUE(exact_conic(p.data(), 20, kF0, theta, &residual));
  EXPECT_LT(residual, 1e-13);
  p = test_support::sample(kEllipse, 20, 0, 6, 0.5, 1);
  // Noisy points still return true with a conic, so the caller must judge the fit by the residual.
  // The two bounds, 1e-13 and 1e-5, leave eight orders of magnitude for a threshold.
  ASSERT_TRUE(exact_conic(p.data(), 20, kF0, theta, &residual));
  EXPECT_GT(residual, 1e-5);
  // The recognisable value 3 in each entry shows that a refused call leaves its output alone, both
  // for too few points and for four on a line.
  Vector6d untouched = Vector6d::Constant(3);
  EXPECT_FALSE(exact_conic(p.data(), 4, kF0, untouched));
  EXPECT_FALSE(exact_conic(four_collinear_and_one().data(), 5, kF0, untouched));
  EXPECT_EQ(untouched, Vector6d::Constant(3));
}

// ---------------------------------------------------------------------------------------
// The point reader on files as people have them.

struct ReadCase {
  const char* name;
  std::string text;
  PointColumns columns;
  Points points;      // when read
  // Matched as a substring, so a row can pin just the line number and the reason.
  std::string error;  // part of the message when refused ("" when read)
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Columns count from 1: cols(3, 4) on "id,t,x,y" selects x and y.
PointColumns cols(int x, int y) {
  PointColumns c;
  c.x = x;
  c.y = y;
  return c;
}
// The expected result of every accepted row. These values are exact in binary, which lets the test
// compare points with plain equality.
const Points kTwo = {{1.5, -2}, {3, 4e2}};

// A header is accepted only as the first line, and a lone number there is a point count. "1.5;;-2"
// must be refused, not collapsed into two values, and non-finite values matter only in the columns
// being read. In the byte order mark row, the last hex escape ends before x_px only because x is
// not a hex digit.
const ReadCase kReads[] = {
    {"HeaderOfNames", "x,y\n1.5,-2\n3,4e2\n", {}, kTwo, ""},
    {"QuotedHeaderSemicolons", "\"x\";\"y\"\n1.5;-2\n3 ; 4e2\n", {}, kTwo, ""},
    {"ByteOrderMarkHeaderTabs", "\xEF\xBB\xBFx_px\ty_px\n1.5\t-2\n3\t4e2\n", {}, kTwo, ""},
    {"ThirdColumnIgnored", "# from a tracker\n1.5 -2 0.9 edge\n3 4e2 0.8 edge\n", {}, kTwo, ""},
    {"ChosenColumns", "id,t,x,y\n7,0.1,1.5,-2\n8,0.2,3,4e2\n", cols(3, 4), kTwo, ""},
    {"SwappedColumns", "-2 1.5\n4e2 3\n", cols(2, 1), kTwo, ""},
    {"CountLineAndThirdColumn", "2\n1.5 -2 9\n3 4e2 9\n", {}, kTwo, ""},
    {"HeaderNotFirst", "1.5 -2\nx y\n", {}, {}, "in:2: expected two numbers"},
    {"NumberInHeader", "x 2\n1 2\n", {}, {}, "in:1: expected a point count or two numbers"},
    {"EmptyColumn", "1.5;;-2\n", {}, {}, "in:1: expected"},
    {"MissingChosenColumn",
     "1 2 3\n4 5\n",
     cols(1, 3),
     {},
     "in:2: expected at least 3 columns, found 2"},
    {"TextInChosenColumn", "1 2 q\n", cols(1, 3), {}, "in:1: expected numbers in columns 1 and 3"},
    {"SameColumnTwice", "1 2\n", cols(2, 2), {}, "two different columns"},
    {"InfiniteInExtraColumnIsFine", "1.5 -2 inf\n3 4e2 nan\n", {}, kTwo, ""},
    {"InfiniteCoordinate", "1.5 inf\n", {}, {}, "in:1: a coordinate is not a finite number"},
};

class ReadPoints : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPoints, ReadsOrRefusesWithLineAndReason) {
  const ReadCase& c = GetParam();
  std::istringstream in(c.text);
  Points p;
  std::string error;
  // The "in" passed here is the source name that prefixes messages, which is why the table expects
  // texts such as "in:2:".
  const bool ok = read_points(in, "in", c.columns, p, error);
  if (c.error.empty()) {
    // Stops at a refusal, showing the reader's message, before the points are compared.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(p, c.points);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}
INSTANTIATE_TEST_SUITE_P(Table, ReadPoints, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
