// tests/fit_batch_test.cpp
//
// fit_batch against one-by-one fit_ellipse calls on a mixed set of contours (noisy arcs and
// full ellipses of several sizes, too few points, an empty one, a NaN, collinear points),
// with one and several threads and for the default, an iterative, a direct and the robust
// method: every field of every result the same, bit for bit. Bad arguments give false.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "EllipseFitting.h"
#include "test_support.h"

namespace {

using namespace EllipseFitting;
using test_support::Ellipse;
using test_support::Points;

// Builds 29 contours, 24 of them fittable, and checks that fitting them as a batch gives what
// fitting them singly gives. The vector of contours owns the points and the spans only point into
// it, so it must stay unchanged while they are in use. Single fits are made once per method, then
// each thread count fills a new batch, and expect_same compares the two by index. That also shows
// results landing in the order of the input, whichever thread made them.
std::vector<Points> mixed_contours() {
  std::vector<Points> c;
  for (int k = 0; k < 24; ++k) {
    const Ellipse e{100.0 + 13 * k, 80.0 + 7 * k, 40.0 + 3 * k, 25.0 + k, 0.2 * k};
    // By k % 3 the arc is a full turn, half a turn or a third of one.
    const double arc = k % 3 == 0 ? 2 * M_PI : (k % 3 == 1 ? M_PI : 2 * M_PI / 3);
    // From 20 points at k = 0 to 411 at k = 23, so the fits differ widely in work and threads
    // finish out of step.
    c.push_back(test_support::sample(e, 20 + 17 * k, 0.1 * k, 0.1 * k + arc, 0.5, k + 1));
  }
  c.push_back(Points{Eigen::Vector2d(1, 2), Eigen::Vector2d(3, 4), Eigen::Vector2d(5, 1)});
  c.push_back(Points{});
  Points nan = c[3];
  // Contour 3 has 20 + 17 * 3 = 71 points, so index 5 exists. Only y is NaN.
  nan[5](1) = std::numeric_limits<double>::quiet_NaN();
  c.push_back(nan);
  Points line;
  for (int i = 0; i < 30; ++i) line.emplace_back(2.0 * i, 5.0 - i);
  c.push_back(line);
  // Index 25 is the empty contour. Inserting an element of the vector into itself is allowed here,
  // and later contours move up by one.
  c.insert(c.begin() + 7, c[25]);  // a bad contour among the good ones
  return c;
}

// Compares memory, not values: a NaN equals the same NaN, which == would deny, and 0.0 differs
// from -0.0. Suitable only for types without padding or pointers, such as double and fixed-size
// Eigen matrices.
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Also applied to contours whose fit failed, so a batch has to leave the compared fields of a
// failed result just as fit_ellipse does.
void expect_same(const FitResult& a, const FitResult& b, size_t i) {
  EXPECT_EQ(a.status, b.status) << i;
  EXPECT_EQ(a.method, b.method) << i;
  EXPECT_TRUE(same_bits(a.theta, b.theta)) << i;
  EXPECT_EQ(a.converged, b.converged) << i;
  EXPECT_EQ(a.is_ellipse, b.is_ellipse) << i;
  EXPECT_TRUE(same_bits(a.ellipse.centre, b.ellipse.centre)) << i;
  EXPECT_TRUE(same_bits(a.ellipse.a, b.ellipse.a) && same_bits(a.ellipse.b, b.ellipse.b) &&
              same_bits(a.ellipse.angle, b.ellipse.angle))
      << i;
  EXPECT_TRUE(same_bits(a.rms_distance, b.rms_distance)) << i;
  EXPECT_EQ(a.points, b.points) << i;
  EXPECT_EQ(a.inliers, b.inliers) << i;
  EXPECT_EQ(a.inlier_mask, b.inlier_mask) << i;
  EXPECT_EQ(a.bad_index, b.bad_index) << i;
  EXPECT_EQ(a.has_noise, b.has_noise) << i;
  EXPECT_TRUE(same_bits(a.noise_sigma, b.noise_sigma)) << i;
  EXPECT_EQ(a.has_uncertainty, b.has_uncertainty) << i;
  EXPECT_TRUE(same_bits(a.theta_covariance, b.theta_covariance)) << i;
  EXPECT_TRUE(same_bits(a.centre_std, b.centre_std) && same_bits(a.angle_std, b.angle_std)) << i;
}

class FitBatch : public ::testing::TestWithParam<Method> {};

TEST_P(FitBatch, SameAsOneByOneWithOneAndSeveralThreads) {
  const std::vector<Points> contours = mixed_contours();
  std::vector<PointSpan> spans;
  // For the empty contour data() may be null, with n = 0.
  for (const Points& p : contours) spans.push_back({p.data(), static_cast<int>(p.size())});
  FitSettings settings;
  settings.method = GetParam();
  std::vector<FitResult> single(contours.size());
  int fitted = 0;
  for (size_t i = 0; i < contours.size(); ++i)
    fitted += fit_ellipse(spans[i].points, spans[i].n, settings, single[i]);
  EXPECT_GT(fitted, 20);
  EXPECT_LT(fitted, static_cast<int>(contours.size()));  // the bad ones fail
  for (int threads : {1, 3, 8, 0}) {
    // New results for each thread count, so that an element left unwritten cannot pass on values
    // from the round before.
    std::vector<FitResult> batch(contours.size());
    ASSERT_TRUE(fit_batch(spans.data(), static_cast<int>(spans.size()), settings, batch.data(),
                          threads));
    for (size_t i = 0; i < contours.size(); ++i) expect_same(batch[i], single[i], i);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, FitBatch,
                         ::testing::Values(Method::automatic, Method::fns, Method::taubin,
                                           Method::robust),
                         [](const auto& info) { return std::string(method_name(info.param)); });

TEST(FitBatchArguments, BadArgumentsGiveFalseAndAnEmptyBatchTrue) {
  FitSettings settings;
  FitResult r;
  // A marker: the refused calls below must leave the result untouched.
  r.points = 77;
  PointSpan span;
  EXPECT_FALSE(fit_batch(&span, -1, settings, &r, 1));
  EXPECT_FALSE(fit_batch(nullptr, 1, settings, &r, 1));
  EXPECT_FALSE(fit_batch(&span, 1, settings, nullptr, 1));
  EXPECT_FALSE(fit_batch(&span, 1, settings, &r, -2));
  EXPECT_EQ(r.points, 77);
  // With a count of zero, both pointers may be null.
  EXPECT_TRUE(fit_batch(nullptr, 0, settings, nullptr, 4));
}

}  // namespace
