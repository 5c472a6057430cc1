// tests/conic_geometry_test.cpp: intersections of two conics and the perpendicular foot,
// checked against facts computed here independently (conic equations, the roots of the
// pencil's cubic from an eigen-solver, a dense search along the ellipse).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "EllipseAnalysis.h"
#include "reference/conic_crossings.h"
#include "test_support.h"

using namespace EllipseFitting;
using namespace EllipseAnalysis;
using namespace test_support;

namespace {

// Closed form in double precision at coordinates of a few hundred pixels: the cubic's roots
// cost a few digits, so points land within ~1e-10 px; 1e-7 px is well above that and far
// below the distance between any two candidates.
constexpr double kOnConicPx = 1e-7;
constexpr double kSamePointPx = 1e-7;

Eigen::Matrix3d conic(const Ellipse& e) { return toMatrix3d(e.theta(kF0)); }
Eigen::Matrix3d conic(double A, double B, double C, double D, double E, double F) {
  Vector6d t;
  t << A, B, C, D / kF0, E / kF0, F / (kF0 * kF0);  // D, E, F given in pixel units
  return toMatrix3d(t);
}

// The circle of centre (cx, cy) and radius rho, in pixels.
Eigen::Matrix3d circle(double cx, double cy, double rho) {
  return conic(1, 0, 1, -cx, -cy, cx * cx + cy * cy - rho * rho);
}

bool finite(const Eigen::Vector2d& p) { return std::isfinite(p(0)) && std::isfinite(p(1)); }

// Distance in pixels from p to the conic, to first order: |f(p)| / |∇f(p)| with f the
// pixel-unit conic polynomial.
double distance_to_conic(const Eigen::Matrix3d& Q, const Eigen::Vector2d& p) {
  const Eigen::Vector3d h(p(0) / kF0, p(1) / kF0, 1);
  const double f = kF0 * kF0 * h.dot(Q * h);
  const Eigen::Vector3d g = Q * h;  // ∇f = 2 f0 (g1, g2)
  return std::fabs(f) / (2 * kF0 * std::hypot(g(0), g(1)));
}

using test_support::pencil_roots;  // Eigen's EigenSolver, in a unit of its own

// True when M vanishes along the whole line through a and b (checked away from a and b).
bool conic_contains_line(const Eigen::Matrix3d& M, const Eigen::Vector2d& a,
                         const Eigen::Vector2d& b) {
  for (double t : {-1.0, 0.5, 2.0}) {
    const Eigen::Vector2d p = a + t * (b - a);
    const Eigen::Vector3d h(p(0) / kF0, p(1) / kF0, 1);
    if (std::fabs(h.dot(M * h)) > 1e-9 * M.norm() * h.squaredNorm()) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// ellipse_intersections

struct IntersectionCase {
  const char* name;
  Eigen::Matrix3d Q1, Q2;
  bool ok;                             // expected result
  int finite;                          // expected number of finite points
  std::vector<Eigen::Vector2d> known;  // common points known in closed form, if any
  double known_px = kSamePointPx;      // how near the output must come to each of them
};
void PrintTo(const IntersectionCase& c, std::ostream* os) { *os << c.name; }

const IntersectionCase kIntersections[] = {
    // Three real roots; every member is a real line pair, the largest is used.
    {"FourPoints", conic(kReferenceEllipse), conic({150, 80, 250, 150, -20 * M_PI / 180}), true,
     4, {}},
    // One real root: its member holds the line through the two real points and a real
    // line through the two complex ones, which misses Q1.
    {"TwoPoints", conic(kReferenceEllipse), conic({450, 50, 150, 100, 0.3}), true, 2, {}},
    // Two pairs of complex points: the two largest roots give complex line pairs, which
    // must be passed over, and the smallest a real pair that misses Q1 twice.
    {"Apart", conic(kReferenceEllipse), conic({700, -300, 100, 60, 0.5}), true, 0, {}},
    {"Nested", conic(kReferenceEllipse), conic({110, 60, 100, 50, -0.4}), true, 0, {}},
    // Parabolas with parallel axes: every member has b = c = 0, and the one with a = 0 too
    // is the line y = x − 485 with the line at infinity; that line misses both parabolas.
    {"ParallelAxisParabolasMeetOnlyAtInfinity", conic(1, 0, 0, 0, -200, -40000),
     conic(1, 0, 0, -50, -150, 8500), true, 0, {}},
    // Circles and ellipses of one shape and orientation: the only real line pair of the
    // pencil is the radical axis (or common chord) with the line at infinity.
    {"CirclesCrossing", circle(100, 50, 200), circle(300, 100, 150), true, 2, {}},
    {"CirclesCrossingOnAnAxis", circle(0, 0, 500), circle(600, 0, 500), true, 2,
     {{300, 400}, {300, -400}}},
    // Tangent at (200, 0): the pencil's other root is double (the point circle there), and
    // the tangent line meets Q1 in a double root, found to √ε of the radius (2.4e-6 px).
    {"CirclesTouching", circle(0, 0, 200), circle(300, 0, 100), true, 2, {{200, 0}}, 1e-5},
    {"CirclesApart", circle(0, 0, 100), circle(400, 0, 100), true, 0, {}},
    // The double root's member is the line at infinity twice, the simple one a point
    // circle: nothing splits.
    {"CirclesConcentric", circle(100, 50, 200), circle(100, 50, 120), false, 0, {}},
    {"HomotheticEllipsesCrossing", conic(kReferenceEllipse),
     conic({250, 120, 300, 200, M_PI / 6}), true, 2, {}},
    // Neither conic has an x² term, so every member has a = C11 = 0 and one of its lines
    // is horizontal. xy = 20000 and 50x = y² − 350y + 35000 meet in three finite points
    // and at infinity; the fourth output is the horizontal line's point at infinity.
    {"NoXSquaredTerm", conic(0, 0.5, 0, 0, 0, -20000), conic(0, 0, 1, -25, -175, 35000), true,
     3, {{400, 50}, {200, 100}, {100, 200}}},
    // Nor a y² term: xy = 20000 and (x − 50)(y − 50) = 7500, members 2b xy + linear.
    {"NoSquaredTerms", conic(0, 0.5, 0, 0, 0, -20000), conic(0, 0.5, 0, -25, -25, -5000), true,
     2, {{100, 200}, {200, 100}}},
};
class Intersections : public ::testing::TestWithParam<IntersectionCase> {};

TEST_P(Intersections, FindsTheCommonPoints) {
  const IntersectionCase& c = GetParam();
  const Eigen::Vector2d sentinel(-7, 13);
  Eigen::Vector2d p[4] = {sentinel, sentinel, sentinel, sentinel};
  ASSERT_EQ(ellipse_intersections(c.Q1, c.Q2, p[0], p[1], p[2], p[3], kF0), c.ok);
  if (!c.ok) {
    for (const Eigen::Vector2d& q : p) EXPECT_EQ(q, sentinel);  // untouched after false
    return;
  }
  int n_finite = 0;
  for (const Eigen::Vector2d& q : p) {
    if (!finite(q)) continue;
    ++n_finite;
    EXPECT_LT(distance_to_conic(c.Q1, q), kOnConicPx) << q.transpose();
    EXPECT_LT(distance_to_conic(c.Q2, q), kOnConicPx) << q.transpose();
  }
  EXPECT_EQ(n_finite, c.finite);
  for (const Eigen::Vector2d& k : c.known) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector2d& q : p) {
      if (finite(q)) nearest = std::min(nearest, (q - k).norm());
    }
    EXPECT_LT(nearest, c.known_px) << "missing " << k.transpose();
  }
  if (c.finite == 2 && c.known.empty()) {  // the real points come from one line
    EXPECT_TRUE((finite(p[0]) && finite(p[1])) || (finite(p[2]) && finite(p[3])));
  }
  if (c.finite == 4) {
    // p1 p2 and p3 p4 are the two lines of the member of the largest root.
    const std::vector<double> roots = pencil_roots(c.Q1, c.Q2);
    ASSERT_EQ(roots.size(), 3u);
    const Eigen::Matrix3d M = roots[0] * c.Q1 + c.Q2;
    EXPECT_TRUE(conic_contains_line(M, p[0], p[1]));
    EXPECT_TRUE(conic_contains_line(M, p[2], p[3]));
    for (int i = 0; i < 4; ++i) {
      for (int j = i + 1; j < 4; ++j) EXPECT_GT((p[i] - p[j]).norm(), 1.0) << i << " " << j;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Intersections, ::testing::ValuesIn(kIntersections),
                         [](const auto& info) { return std::string(info.param.name); });

// Swapping the conics changes the cubic, and the points are computed on the other conic,
// yet the set of finite points is the same.
TEST(Intersections, SwappingTheConicsGivesTheSamePoints) {
  for (const IntersectionCase& c : {kIntersections[0], kIntersections[1]}) {
    Eigen::Vector2d a[4], b[4];
    ASSERT_TRUE(ellipse_intersections(c.Q1, c.Q2, a[0], a[1], a[2], a[3], kF0)) << c.name;
    ASSERT_TRUE(ellipse_intersections(c.Q2, c.Q1, b[0], b[1], b[2], b[3], kF0)) << c.name;
    int n_a = 0, n_b = 0;
    for (const Eigen::Vector2d& q : b) n_b += finite(q);
    for (const Eigen::Vector2d& q : a) {
      if (!finite(q)) continue;
      ++n_a;
      double nearest = std::numeric_limits<double>::infinity();
      for (const Eigen::Vector2d& r : b) {
        if (finite(r)) nearest = std::min(nearest, (q - r).norm());
      }
      EXPECT_LT(nearest, kSamePointPx) << c.name << ": " << q.transpose();
    }
    EXPECT_EQ(n_a, c.finite) << c.name;
    EXPECT_EQ(n_b, c.finite) << c.name;
  }
}

// The largest distance from a point of `from` to the nearest point of `to` (0 when `from`
// is empty, infinite when only `to` is).
double farthest_from(const std::vector<Eigen::Vector2d>& from,
                     const std::vector<Eigen::Vector2d>& to) {
  double farthest = 0;
  for (const Eigen::Vector2d& q : from) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector2d& r : to) nearest = std::min(nearest, (q - r).norm());
    farthest = std::max(farthest, nearest);
  }
  return farthest;
}

// Pairs whose common points are known in closed form, each tried both ways round. The
// concentric ones have a member of the pencil that is a pair of parallel lines, whose
// b² − ac is zero only up to rounding.
struct KnownCase {
  std::string name;
  Eigen::Matrix3d Q1, Q2;
  std::vector<Eigen::Vector2d> known;
  bool touching;  // the conics touch there: the point may come once or twice, to √ε
};
void PrintTo(const KnownCase& c, std::ostream* os) { *os << c.name; }

Eigen::Vector2d turned(const Eigen::Vector2d& p, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return Eigen::Vector2d(c * p(0) - s * p(1), s * p(0) + c * p(1));
}

// The case carried by the rigid motion x ↦ R(angle) x + t, conics and points alike.
KnownCase moved(KnownCase k, double angle, const Eigen::Vector2d& t) {
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T.topLeftCorner<2, 2>() << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  T.block<2, 1>(0, 2) = t / kF0;
  const Eigen::Matrix3d Ti = T.inverse();
  k.name += "Moved";
  k.Q1 = Ti.transpose() * k.Q1 * Ti;
  k.Q2 = Ti.transpose() * k.Q2 * Ti;
  for (Eigen::Vector2d& p : k.known) p = turned(p, angle) + t;
  return k;
}

// The circle of radius r and the ellipse of semi-axes a, b at `angle`, both centred at c:
// in the ellipse's frame X² = a²(r² − b²)/(a² − b²), Y² = b²(a² − r²)/(a² − b²).
KnownCase concentric(const std::string& name, double r, double a, double b, double angle,
                     const Eigen::Vector2d& c) {
  KnownCase k{name, circle(c(0), c(1), r), conic({c(0), c(1), a, b, angle}), {}, false};
  if (b < r && r < a) {
    const double X = a * std::sqrt((r * r - b * b) / (a * a - b * b));
    const double Y = b * std::sqrt((a * a - r * r) / (a * a - b * b));
    for (double sx : {-1, 1}) {
      for (double sy : {-1, 1}) k.known.push_back(turned({sx * X, sy * Y}, angle) + c);
    }
  }
  return k;
}

Vector6d raw(double A, double B, double C, double D, double E, double F) {
  Vector6d t;
  t << A, B, C, D, E, F;
  return t;
}

std::vector<KnownCase> known_cases() {
  const double s8000 = std::sqrt(8000.0), s2000 = std::sqrt(2000.0);
  std::vector<KnownCase> v = {
      // x² + y² = 100² against x²/200² + y²/50² = 1, coefficients as given, not scaled.
      {"CircleAndFlatEllipseAsGiven", toMatrix3d(raw(1, 0, 1, 0, 0, -10000 / (kF0 * kF0))),
       toMatrix3d(raw(1 / 40000.0, 0, 1 / 2500.0, 0, 0, -1 / (kF0 * kF0))),
       {{s8000, s2000}, {s8000, -s2000}, {-s8000, s2000}, {-s8000, -s2000}}, false},
      concentric("CircleAndFlatEllipse", 100, 200, 50, 0, {0, 0}),
      concentric("CircleAndTurnedEllipse", 100, 120, 90, M_PI / 6, {250, -120}),
      concentric("CircleAndUprightNeedle", 100, 400, 20, M_PI / 2, {0, 0}),
      concentric("CircleAndEllipseGrazingItsMinorAxis", 100, 1000, 99, 0, {-200, 150}),
      concentric("CircleAndEllipseAtMinus45", 100, 150, 60, -M_PI / 4, {80, 60}),
      // Nested, concentric: no common point.
      concentric("CircleInsideEllipse", 50, 200, 100, 0, {0, 0}),
      concentric("EllipseInsideCircle", 300, 200, 100, 0.4, {-30, 70}),
      {"EllipsesNestedTurned", conic({40, -30, 300, 200, 0.35}), conic({40, -30, 150, 100, 1.22}),
       {}, false},
      // The same ellipse turned by 90° about its centre: four points on the diagonals.
      {"EllipseAndItselfTurned", conic({0, 0, 300, 100, 0}), conic({0, 0, 300, 100, M_PI / 2}),
       {{94.86832980505137, 94.86832980505137}, {94.86832980505137, -94.86832980505137},
        {-94.86832980505137, 94.86832980505137}, {-94.86832980505137, -94.86832980505137}},
       false},
      // Touching twice, at the ends of an axis (the pencil has a double line and a pair of
      // parallel tangents), and touching once from outside and from inside.
      {"TouchingTwiceOnTheMajorAxis", circle(0, 0, 100), conic({0, 0, 100, 50, 0}),
       {{100, 0}, {-100, 0}}, true},
      {"TouchingTwiceOnTheMinorAxis", circle(0, 0, 100), conic({0, 0, 200, 100, 0}),
       {{0, 100}, {0, -100}}, true},
      {"TouchingOutside", circle(0, 0, 100), conic({250, 0, 150, 80, 0}), {{100, 0}}, true},
      {"TouchingInside", conic({0, 0, 200, 100, 0}), circle(170, 0, 30), {{200, 0}}, true},
  };
  for (const char* name : {"CircleAndFlatEllipse", "EllipseAndItselfTurned",
                           "EllipsesNestedTurned", "TouchingTwiceOnTheMajorAxis",
                           "TouchingTwiceOnTheMinorAxis", "TouchingOutside", "TouchingInside"}) {
    for (const KnownCase& k : std::vector<KnownCase>(v)) {
      if (k.name == name) v.push_back(moved(k, 0.5, {40, -70}));
    }
  }
  return v;
}

class KnownPoints : public ::testing::TestWithParam<KnownCase> {};

TEST_P(KnownPoints, AreFoundBothWaysRound) {
  const KnownCase& c = GetParam();
  const double px = c.touching ? 1e-5 : kSamePointPx;
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order == 0 ? "Q1, Q2" : "Q2, Q1");
    const Eigen::Matrix3d& Q1 = order == 0 ? c.Q1 : c.Q2;
    const Eigen::Matrix3d& Q2 = order == 0 ? c.Q2 : c.Q1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::Vector2d p[4] = {{nan, nan}, {nan, nan}, {nan, nan}, {nan, nan}};
    ASSERT_TRUE(ellipse_intersections(Q1, Q2, p[0], p[1], p[2], p[3], kF0));
    std::vector<Eigen::Vector2d> got;
    for (const Eigen::Vector2d& q : p) {
      if (!finite(q)) continue;
      got.push_back(q);
      EXPECT_LT(distance_to_conic(Q1, q), kOnConicPx) << q.transpose();
      EXPECT_LT(distance_to_conic(Q2, q), kOnConicPx) << q.transpose();
    }
    if (!c.touching) {
      EXPECT_EQ(got.size(), c.known.size());
    }
    EXPECT_LT(farthest_from(got, c.known), px);
    EXPECT_LT(farthest_from(c.known, got), px);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, KnownPoints, ::testing::ValuesIn(known_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Randomized: ellipse pairs against the slow reference

// A pair drawn from one of five families, to reach the corners where the pencil's members
// are hard to split (concentric and axis-aligned conics, circles, ellipses of one shape)
// as well as the general case; each conic vector is then scaled by 10^U(−6, 6) with a
// random sign, since the closed form sees the scale of its input.
struct RandomPair {
  Ellipse e1, e2;
  Eigen::Matrix3d Q1, Q2;
};

RandomPair random_pair(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> centre(-300, 300), axis(10, 400), turn(0, M_PI),
      unit(0, 1), decade(-6, 6);
  Ellipse e1{centre(rng), centre(rng), axis(rng), axis(rng), turn(rng)};
  Ellipse e2{centre(rng), centre(rng), axis(rng), axis(rng), turn(rng)};
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
      break;
    case 1:  // concentric
      e2.cx = e1.cx, e2.cy = e1.cy;
      break;
    case 2:  // concentric, both axis-aligned (B = 0 exactly), often a circle and an
             // ellipse whose axes straddle its radius
      e2.cx = e1.cx, e2.cy = e1.cy;
      e1.angle_rad = e2.angle_rad = 0;
      if (unit(rng) < 0.5) e1.b = e1.a;
      if (unit(rng) < 0.5) {
        e2.a = e1.a * (1 + 3 * unit(rng));
        e2.b = e1.b * (0.1 + 0.85 * unit(rng));
      }
      break;
    case 3:  // a circle (A = C, B = 0 exactly) and an ellipse, often concentric
      e1.b = e1.a, e1.angle_rad = 0;
      if (unit(rng) < 0.5) e2.cx = e1.cx, e2.cy = e1.cy;
      break;
    default: {  // one shape and orientation, another size and place
      const double k = 0.3 + 1.4 * unit(rng);
      e2.a = e1.a * k, e2.b = e1.b * k, e2.angle_rad = e1.angle_rad;
      if (unit(rng) < 0.3) e2.angle_rad += M_PI / 2 * (1 + 1e-13 * unit(rng));
      break;
    }
  }
  auto scaled = [&](const Ellipse& e) {
    const double k = std::pow(10.0, decade(rng)) * (unit(rng) < 0.5 ? -1 : 1);
    return Eigen::Matrix3d(k * conic(e));
  };
  const Eigen::Matrix3d Q1 = scaled(e1), Q2 = scaled(e2);
  return {e1, e2, Q1, Q2};
}

constexpr int kRandomPairs = 3000;
constexpr int kCrossingSamples = 4096;
constexpr double kTouching = 1e-6;  // nearer to touching than this: skipped
constexpr double kRandomPx = 1e-6;

TEST(IntersectionsRandomized, AgreeWithTheSlowReference) {
  std::mt19937_64 rng(20261231);
  int compared = 0, touching = 0, wrong = 0;
  double worst_px = 0;
  std::string first_wrong;
  for (int n = 0; n < kRandomPairs; ++n) {
    const RandomPair rp = random_pair(rng);
    for (int order = 0; order < 2; ++order) {
      const Ellipse& e = order == 0 ? rp.e1 : rp.e2;
      const Eigen::Matrix3d& Q1 = order == 0 ? rp.Q1 : rp.Q2;
      const Eigen::Matrix3d& Q2 = order == 0 ? rp.Q2 : rp.Q1;
      const reference::Crossings ref = reference::ellipse_conic_crossings(
          e.cx, e.cy, e.a, e.b, e.angle_rad, Q2, kF0, kCrossingSamples, kTouching);
      if (ref.touching) {
        ++touching;
        continue;
      }
      ++compared;
      const double nan = std::numeric_limits<double>::quiet_NaN();
      Eigen::Vector2d p[4] = {{nan, nan}, {nan, nan}, {nan, nan}, {nan, nan}};
      const bool ok = ellipse_intersections(Q1, Q2, p[0], p[1], p[2], p[3], kF0);
      std::vector<Eigen::Vector2d> got;
      for (const Eigen::Vector2d& q : p) {
        if (ok && finite(q)) got.push_back(q);
      }
      // Same number, and each side within kRandomPx of the other.
      const double px = std::max(farthest_from(got, ref.points), farthest_from(ref.points, got));
      const bool good = got.size() == ref.points.size() && (ok || ref.points.empty()) &&
                        px < kRandomPx;
      if (good) worst_px = std::max(worst_px, px);
      if (!good && wrong++ == 0) {
        std::ostringstream os;
        os << "pair " << n << " order " << order << ": " << (ok ? "true" : "false") << ", "
           << got.size() << " points, reference " << ref.points.size();
        first_wrong = os.str();
      }
    }
  }
  std::printf("randomized intersections: %d ordered pairs compared, %d touching skipped, "
              "%d wrong, worst %.3g px\n", compared, touching, wrong, worst_px);
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
  EXPECT_GT(compared, kRandomPairs);  // the skip is for the rare near-touching pair
}

// ---------------------------------------------------------------------------------------
// perpendicular_to_ellipse

// The true foot, independent of the conic algebra: nearest_on_ellipse from this many steps
// of the angular parameter.
constexpr int kFootSamples = 100000;

// Far below the distance to any other candidate; the bisection and the closed form are
// both good to ~1e-10 px here.
constexpr double kFootPx = 1e-6;

struct FootCase {
  const char* name;
  Ellipse e;
  Eigen::Vector2d p;
  bool unique;  // false: two feet at the same distance (symmetry), either may be returned
};
void PrintTo(const FootCase& c, std::ostream* os) { *os << c.name; }

const FootCase kFeet[] = {
    // One real root: two real candidates, the nearer on the side facing p.
    {"OutsideTakesTheNearSide", kReferenceEllipse, {500, 0}, true},
    {"OutsideAbove", kReferenceEllipse, {0, 500}, true},
    // Four real candidates; the nearest of them.
    {"InsideNearTheCentre", kReferenceEllipse, {120, 60}, true},
    {"OnTheEllipseIsItself", kReferenceEllipse, kReferenceEllipse.at(1.0), true},
    // Axis-aligned ellipse, p on an axis: H is itself a line pair, one line being the axis.
    {"AxisAlignedOutsideOnMajorAxis", {0, 0, 300, 200, 0}, {500, 0}, true},
    {"AxisAlignedInsideOnMajorAxis", {0, 0, 300, 200, 0}, {50, 0}, false},
    {"AxisAlignedInsideOnMinorAxis", {0, 0, 300, 200, 0}, {0, 20}, true},
    // Off the origin, B = 0 exactly: members of the pencil that are parallel line pairs.
    {"AxisAlignedOffCentreOutsideOnMinorAxis", {100, 50, 300, 200, 0}, {100, 300}, true},
    {"AxisAlignedOffCentreAtTheCentre", {100, 50, 300, 200, 0}, {100, 50}, false},
};
class Foot : public ::testing::TestWithParam<FootCase> {};

TEST_P(Foot, IsTheNearestPointOfTheEllipse) {
  const FootCase& c = GetParam();
  const Eigen::Vector2d truth = nearest_on_ellipse(c.e, c.p, kFootSamples);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Vector2d foot(nan, nan);
  perpendicular_to_ellipse(conic(c.e), c.p, foot, kF0);
  ASSERT_TRUE(finite(foot)) << "no foot written";
  EXPECT_LT(distance_to_conic(conic(c.e), foot), kOnConicPx) << foot.transpose();
  EXPECT_NEAR((foot - c.p).norm(), (truth - c.p).norm(), kFootPx);
  if (c.unique) {
    EXPECT_LT((foot - truth).norm(), kFootPx) << foot.transpose();
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Foot, ::testing::ValuesIn(kFeet),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Foot, MayBeTheSameObjectAsThePoint) {
  Eigen::Vector2d p(500, 0);
  const Eigen::Vector2d truth = nearest_on_ellipse(kReferenceEllipse, p, kFootSamples);
  perpendicular_to_ellipse(conic(kReferenceEllipse), p, p, kF0);
  EXPECT_LT((p - truth).norm(), kFootPx);
}

// Random ellipses (general, axis-aligned with B = 0 exactly, nearly circles) and points
// in general position, on an axis, at the centre and near the curve, each conic scaled by
// 10^U(−6, 6): the foot's distance against the dense search's.
TEST(FootRandomized, IsAsNearAsTheDenseSearch) {
  std::mt19937_64 rng(20261231);
  std::uniform_real_distribution<double> centre(-300, 300), axis(10, 400), turn(0, M_PI),
      unit(0, 1), spread(-600, 600), decade(-6, 6);
  int wrong = 0;
  std::string first_wrong;
  for (int n = 0; n < 1500; ++n) {
    Ellipse e{centre(rng), centre(rng), axis(rng), axis(rng), turn(rng)};
    const int shape = std::uniform_int_distribution<int>(0, 2)(rng);
    if (shape == 1) e.angle_rad = 0;
    if (shape == 2) e.b = e.a * (1 + 1e-3 * (unit(rng) - 0.5));
    const Eigen::Matrix3d Q = std::pow(10.0, decade(rng)) * conic(e);
    Eigen::Vector2d p;
    const double c = std::cos(e.angle_rad), s = std::sin(e.angle_rad);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        p = Eigen::Vector2d(spread(rng), spread(rng));
        break;
      case 1: {  // on an axis, inside or outside
        const double t = 2 * (unit(rng) - 0.5) * (e.a + e.b);
        p = unit(rng) < 0.5 ? Eigen::Vector2d(e.cx + t * c, e.cy + t * s)
                            : Eigen::Vector2d(e.cx - t * s, e.cy + t * c);
        break;
      }
      case 2:
        p = Eigen::Vector2d(e.cx, e.cy);
        break;
      default:  // within a few pixels of the curve
        p = e.at(2 * M_PI * unit(rng)) + Eigen::Vector2d(4 * unit(rng) - 2, 4 * unit(rng) - 2);
        break;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::Vector2d foot(nan, nan);
    perpendicular_to_ellipse(Q, p, foot, kF0);
    const double truth = (nearest_on_ellipse(e, p, 20000) - p).norm();
    const bool good = finite(foot) && distance_to_conic(conic(e), foot) < kOnConicPx &&
                      std::fabs((foot - p).norm() - truth) < kFootPx;
    if (!good && wrong++ == 0) {
      std::ostringstream os;
      os << "ellipse " << n << " (" << e.cx << ", " << e.cy << ", " << e.a << ", " << e.b
         << ", " << e.angle_rad << "), p = " << p.transpose() << ": " << foot.transpose()
         << " at " << (foot - p).norm() << ", nearest at " << truth;
      first_wrong = os.str();
    }
  }
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
}

// A circle (B = 0, A = C exactly): H has no quadratic part and is the line through p and
// the centre, so the foot is the radial projection; at the centre every point is a foot
// and the one returned is the point along the first axis, (cx + ρ, cy).
struct CircleFootCase {
  const char* name;
  Eigen::Vector2d p, foot;
};
void PrintTo(const CircleFootCase& c, std::ostream* os) { *os << c.name; }
const CircleFootCase kCircleFeet[] = {  // circle of centre (100, 50), radius 200
    {"Outside", {500, 350}, {260, 170}},
    {"OutsideOnTheFirstAxis", {-400, 50}, {-100, 50}},
    {"Inside", {130, 10}, {220, -110}},
    {"InsideNearTheCentre", {100.001, 50}, {300, 50}},
    {"AtTheCentre", {100, 50}, {300, 50}},
};
class CircleFoot : public ::testing::TestWithParam<CircleFootCase> {};

TEST_P(CircleFoot, IsTheRadialProjection) {
  const CircleFootCase& c = GetParam();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Vector2d foot(nan, nan);
  perpendicular_to_ellipse(circle(100, 50, 200), c.p, foot, kF0);
  EXPECT_LT((foot - c.foot).norm(), kFootPx) << foot.transpose();
}
INSTANTIATE_TEST_SUITE_P(Table, CircleFoot, ::testing::ValuesIn(kCircleFeet),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
