// tests/ellipse_distance_test.cpp: the distance to an ellipse by Newton's steps against the
// straightforward bisection to the last bit, on a table of ellipses and of point positions
// (near the curve, far, inside near the centre, on the axes, the centre itself).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "EllipseFitting.h"

namespace reference {
double distance_to_ellipse_bisection(const Eigen::Vector2d& p,
                                     const EllipseFitting::EllipseGeometry& e);
}

namespace {

using EllipseFitting::EllipseGeometry;

struct DistanceCase {
  const char* name;
  EllipseGeometry e;
};

const DistanceCase kCases[] = {
    {"tilted", {{200, 150}, 150, 90, 0.5}},          {"circle", {{-30, 40}, 80, 80, 0}},
    {"nearly_circular", {{0, 0}, 100, 99.999, 1.1}}, {"thin", {{300, 200}, 300, 2, -0.3}},
    {"needle", {{0, 0}, 1000, 0.01, 0.2}},           {"far", {{40000, -25000}, 60, 40, 2.5}},
};

TEST(EllipseDistance, NewtonAgreesWithBisection) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (const DistanceCase& c : kCases) {
    const EllipseGeometry& e = c.e;
    const double co = std::cos(e.angle), si = std::sin(e.angle);
    auto frame = [&](double u, double v) {
      return Eigen::Vector2d(e.centre(0) + co * u - si * v, e.centre(1) + si * u + co * v);
    };
    std::vector<Eigen::Vector2d> points = {e.centre,
                                           frame(e.a, 0),
                                           frame(0, -e.b),
                                           frame(0.3 * e.a, 0),
                                           frame(0, 0.5 * e.b),
                                           frame(3 * e.a, 0),
                                           frame(0, 4 * e.b)};
    for (int k = 0; k < 400; ++k) {
      const double t = 3.2 * unit(rng);
      const double scale = k % 4 == 0 ? 0.3 * e.a : 1.0;  // near the curve, or anywhere
      points.push_back(frame(e.a * std::cos(t), e.b * std::sin(t)) +
                       scale * Eigen::Vector2d(noise(rng), noise(rng)));
      points.push_back(frame(0.5 * e.b * unit(rng), 0.5 * e.b * unit(rng)));  // near the centre
    }
    for (const Eigen::Vector2d& p : points) {
      const double fast = EllipseFitting::distance_to_ellipse(p, e);
      const double slow = reference::distance_to_ellipse_bisection(p, e);
      // Both are exact to rounding of the point's frame coordinates.
      EXPECT_NEAR(fast, slow, 1e-12 * (e.a + (p - e.centre).norm()))
          << c.name << " " << p.transpose();
    }
  }
}

// A point inside, a rounding error off the major axis, is as far as the point on the axis
// (whose two feet leave the axis symmetrically): the root of the normal-foot equation lies
// within rounding of its pole there.
TEST(EllipseDistance, JustOffTheMajorAxisInside) {
  const EllipseGeometry e{{0, 0}, 150, 90, 0};
  for (double off : {0.0, 1e-14, 1e-9, -1e-12}) {
    const Eigen::Vector2d p(45, off);
    const double xd = 150.0 * 45 / (150.0 * 150 - 90.0 * 90);  // closed form on the axis
    const double on_axis = std::hypot(150 * xd - 45, 90 * std::sqrt(1 - xd * xd));
    EXPECT_NEAR(EllipseFitting::distance_to_ellipse(p, e), on_axis, 1e-6) << off;
    EXPECT_NEAR(reference::distance_to_ellipse_bisection(p, e), on_axis, 1e-6) << off;
  }
}

TEST(EllipseDistance, RmsOverTheMaskedPoints) {
  const EllipseGeometry e{{0, 0}, 100, 50, 0};
  const std::vector<Eigen::Vector2d> p = {{103, 0}, {0, 46}, {0, 0}, {1e9, 0}};
  const unsigned char mask[] = {1, 1, 0, 0};
  EXPECT_NEAR(EllipseFitting::rms_distance_to_ellipse(p.data(), 4, mask, e),
              std::sqrt((9.0 + 16.0) / 2), 1e-12);
  const unsigned char none[] = {0, 0, 0, 0};
  EXPECT_TRUE(std::isnan(EllipseFitting::rms_distance_to_ellipse(p.data(), 4, none, e)));
  const std::vector<Eigen::Vector2d> bad = {{103, 0}, {NAN, 0}};
  EXPECT_TRUE(std::isnan(EllipseFitting::rms_distance_to_ellipse(bad.data(), 2, nullptr, e)));
}

}  // namespace
