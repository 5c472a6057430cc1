// tests/least_squares_test.cpp
#include <cmath>

#include <gtest/gtest.h>

#include "EllipseFitting.h"
#include "test_support.h"

using namespace EllipseFitting;
using namespace test_support;

namespace {

// Exact points: θ is the null vector of M, found to about the conditioning of M times
// machine precision.
constexpr double kExactTolerance = 1e-7;

TEST(LeastSquares, ExactPointsRecoverTheConicUpToSign) {
  Points p = closed_ellipse(0.0, 1, 20);
  Vector6d theta = ZeroVec6;
  ASSERT_TRUE(least_squares(p.data(), int(p.size()), theta, kF0));
  EXPECT_NEAR(theta.norm(), 1.0, 1e-12);
  EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kExactTolerance);
}

// Six coefficients known only up to scale leave five unknowns, so five distinct points give M rank
// 5 and a single null direction; with four, the null space would be a plane and θ arbitrary within
// it.
TEST(LeastSquares, FivePointsDetermineTheConic) {
  Points p = sample(kReferenceEllipse, 5, 0.3, 4.0, 0.0, 1);
  Vector6d theta = ZeroVec6;
  ASSERT_TRUE(least_squares(p.data(), 5, theta, kF0));
  EXPECT_LT(distance_up_to_sign(theta, kReferenceEllipse.theta()), kExactTolerance);
}

// Each point counted twice doubles both the sum and n, so the mean matrix and its eigenvectors
// stay put; only summation rounding differs, hence a tolerance instead of equality.
TEST(LeastSquares, DuplicatingThePointListChangesNothing) {
  Points p = sample(kReferenceEllipse, 40, 0, M_PI, 1.0, 7);
  Points twice = p;
  twice.insert(twice.end(), p.begin(), p.end());
  Vector6d a, b;
  ASSERT_TRUE(least_squares(p.data(), int(p.size()), a, kF0));
  ASSERT_TRUE(least_squares(twice.data(), int(twice.size()), b, kF0));
  EXPECT_LT(distance_up_to_sign(a, b), 1e-9);
}

TEST(LeastSquares, NoPointsReturnsFalseAndLeavesTheta) {
  Vector6d theta = Vector6d::Constant(0.5);
  EXPECT_FALSE(least_squares(nullptr, 0, theta, kF0));
  EXPECT_FALSE(least_squares(nullptr, -4, theta, kF0));
  // One check covers both calls, since neither resets θ; the constant has norm √1.5, so no unit
  // solution could pass for it.
  EXPECT_EQ(theta, Vector6d::Constant(0.5));
}

}  // namespace
