// tests/conic_geometry_test.cpp: intersections of two conics and the perpendicular foot,
// checked against facts computed here independently (conic equations, the roots of the
// pencil's cubic from an eigen-solver, a dense search along the ellipse).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "EllipseAnalysis.h"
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
