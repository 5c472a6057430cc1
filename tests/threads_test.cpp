// tests/threads_test.cpp
//
// The thread-using parts from several threads at once: fit_batch with its own workers,
// several fit_batch calls side by side, and detect_ellipses called from several threads.
// Each gives what one call alone gives, bit for bit. The ThreadSanitizer build of
// scripts/test runs these (and fit_batch_tests) to catch data races the results would not
// show.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "EllipseFitting.h"
#include "test_support.h"
#ifdef ELLIPSE_THREADS_DETECT
#include "EllipseDetection.h"
#include "detect_scenes.h"
#endif

namespace {

using namespace EllipseFitting;
using test_support::Points;

std::vector<Points> contours(int count) {
  std::vector<Points> c;
  for (int k = 0; k < count; ++k) {
    const test_support::Ellipse e{200.0 + 5 * k, 150.0 - 3 * k, 60.0 + k, 35.0 + k, 0.1 * k};
    c.push_back(test_support::sample(e, 30 + 5 * (k % 7), 0, 4 + 0.1 * (k % 5), 0.5, k + 1));
  }
  return c;
}

std::vector<PointSpan> spans_of(const std::vector<Points>& c) {
  std::vector<PointSpan> s;
  for (const Points& p : c) s.push_back({p.data(), static_cast<int>(p.size())});
  return s;
}

bool same_theta(const FitResult& a, const FitResult& b) {
  return a.status == b.status && std::memcmp(&a.theta, &b.theta, sizeof a.theta) == 0 &&
         a.inlier_mask == b.inlier_mask;
}

// Four callers, each a batch with three workers of its own, on the same read-only
// contours: every caller's results are those of one-by-one calls.
TEST(Threads, FitBatchesSideBySide) {
  const std::vector<Points> c = contours(40);
  const std::vector<PointSpan> spans = spans_of(c);
  for (Method method : {Method::automatic, Method::fns, Method::robust}) {
    FitSettings s;
    s.method = method;
    std::vector<FitResult> alone(spans.size());
    for (size_t i = 0; i < spans.size(); ++i)
      fit_ellipse(spans[i].points, spans[i].n, s, alone[i]);
    std::vector<std::vector<FitResult>> got(4, std::vector<FitResult>(spans.size()));
    // The robust fit seeds the process-wide generator: its batches run one at a time.
    const bool one_at_a_time = method == Method::robust;
    std::vector<std::thread> callers;
    for (auto& g : got) {
      if (one_at_a_time) {
        ASSERT_TRUE(fit_batch(spans.data(), static_cast<int>(spans.size()), s, g.data(), 3));
      } else {
        callers.emplace_back([&spans, &s, &g] {
          fit_batch(spans.data(), static_cast<int>(spans.size()), s, g.data(), 3);
        });
      }
    }
    for (std::thread& t : callers) t.join();
    for (const auto& g : got)
      for (size_t i = 0; i < spans.size(); ++i)
        EXPECT_TRUE(same_theta(g[i], alone[i])) << method_name(method) << " " << i;
  }
}

#ifdef ELLIPSE_THREADS_DETECT
// Detection from six threads, each on its own copy of a scene: the same ellipses as one
// call.
TEST(Threads, DetectFromSeveralThreads) {
  const detect_scenes::Scene scene =
      detect_scenes::make_scene(detect_scenes::Kind::overlap, 320, 240, 5);
  const EllipseDetection::DetectionParams params;
  std::vector<EllipseDetection::Detection> alone;
  ASSERT_TRUE(EllipseDetection::detect_ellipses(scene.image, params, alone));
  ASSERT_FALSE(alone.empty());
  std::vector<std::vector<EllipseDetection::Detection>> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&scene, &params, &g] {
      const cv::Mat mine = scene.image.clone();
      EllipseDetection::detect_ellipses(mine, params, g);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), alone.size());
    for (size_t i = 0; i < g.size(); ++i)
      EXPECT_EQ(std::memcmp(&g[i].theta, &alone[i].theta, sizeof g[i].theta), 0) << i;
  }
}
#endif

}  // namespace
