// fitting/fit_batch.cpp
//
// Many contours at once: fit_ellipse on each, the contours dealt round-robin to worker
// threads (contour i to thread i mod T), each thread writing only its own results, so the
// threads share nothing they write and every result is that of a one-by-one call. A robust
// batch stays in the calling thread (the random generator is process-wide).
#include <system_error>
#include <thread>
#include <vector>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

void fit_share(const PointSpan* contours, int count, const FitSettings& settings,
               FitResult* results, int first, int stride) noexcept {
  for (int i = first; i < count; i += stride)
    fit_ellipse(contours[i].points, contours[i].n, settings, results[i]);
}

}  // namespace

bool fit_batch(const PointSpan* contours, int count, const FitSettings& settings,
               FitResult* results, int threads) noexcept {
  if (count < 0 || threads < 0 || (count > 0 && (!contours || !results))) return false;
  if (count == 0) return true;
  if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1 || settings.method == Method::robust) threads = 1;
  if (threads > count) threads = count;

  // Workers 1 … T−1 in their own threads, worker 0 in this one; a worker whose thread
  // cannot be made (or whose vector slot cannot be) runs here after worker 0.
  std::vector<std::thread> workers;
  std::vector<int> here{0};
  try {
    workers.reserve(threads - 1);
    here.reserve(threads);
  } catch (...) {
    fit_share(contours, count, settings, results, 0, 1);
    return true;
  }
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(fit_share, contours, count, std::cref(settings), results, t, threads);
    } catch (const std::system_error&) {
      here.push_back(t);
    }
  }
  for (int t : here) fit_share(contours, count, settings, results, t, threads);
  for (std::thread& w : workers) w.join();
  return true;
}

}  // namespace EllipseFitting
