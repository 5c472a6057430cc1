// fitting/fit_batch.cpp
//
// Many contours at once: fit_ellipse on each, the contours taken by the worker threads in
// runs of kRun from a shared counter (so that a thread slowed by long contours or by a busy
// core takes fewer), each result written by the one thread that took its contour, so the
// threads share nothing they write but the counter, and every result is that of a
// one-by-one call. A robust
// batch stays in the calling thread (the random generator is process-wide).
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

constexpr int kRun = 8;  // contours taken at a time

void fit_share(const PointSpan* contours, int count, const FitSettings& settings,
               FitResult* results, std::atomic<long long>* next) noexcept {
  for (;;) {
    const long long start = next->fetch_add(kRun, std::memory_order_relaxed);
    if (start >= count) return;
    const int first = static_cast<int>(start);
    const int last = count - first < kRun ? count : first + kRun;
    for (int i = first; i < last; ++i)
      fit_ellipse(contours[i].points, contours[i].n, settings, results[i]);
  }
}

}  // namespace

bool fit_batch(const PointSpan* contours, int count, const FitSettings& settings,
               FitResult* results, int threads) noexcept {
  if (count < 0 || threads < 0 || (count > 0 && (!contours || !results))) return false;
  if (count == 0) return true;
  if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1 || settings.method == Method::robust) threads = 1;
  if (threads > count) threads = count;

  // Workers 1 … T−1 in their own threads, and this thread; a thread that cannot be made
  // leaves its share to the others.
  std::atomic<long long> next{0};  // wide: count + kRun × threads never wraps
  std::vector<std::thread> workers;
  try {
    workers.reserve(threads - 1);
  } catch (...) {
    threads = 1;
  }
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(fit_share, contours, count, std::cref(settings), results, &next);
    } catch (const std::system_error&) {
      break;  // the threads started and this one take every contour
    }
  }
  fit_share(contours, count, settings, results, &next);
  for (std::thread& w : workers) w.join();
  return true;
}

}  // namespace EllipseFitting
