// bench/detect_time.cpp
//
// Time of the detector per image, in process, on one thread: the median of R calls per
// image, and a digest of what was found, so that two builds run side by side (interleaved,
// on a loaded machine) can be compared for time and for identical results.
//
//   detect_time [--size WxH] [--repeats R] IMAGE...
// Prints one line per image: its name, the median and the lowest time in ms, the count of
// detections and a digest of their parameters (rounded to 1e-6 px / rad).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseDetection.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// FNV-1a over the detections' parameters rounded to a millionth.
std::uint64_t digest(const std::vector<EllipseDetection::Detection>& found) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](double v) {
    const long long q = std::llround(v * 1e6);
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<std::uint64_t>(q >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const auto& d : found) {
    mix(d.centre.x());
    mix(d.centre.y());
    mix(d.a);
    mix(d.b);
    mix(d.angle);
    mix(d.score);
    mix(d.support);
    mix(d.polarity);
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0, repeats = 21;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--size") && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        std::fprintf(stderr, "--size takes WxH\n");
        return 2;
      }
    } else if (!std::strcmp(argv[i], "--repeats") && has_value) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: detect_time [--size WxH] [--repeats R] IMAGE...\n");
    return 2;
  }
  cv::setNumThreads(1);
  const EllipseDetection::DetectionParams params;
  for (const std::string& path : paths) {
    cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) {
      std::fprintf(stderr, "%s: cannot read\n", path.c_str());
      return 1;
    }
    if (width > 0) cv::resize(image, image, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    std::vector<EllipseDetection::Detection> found;
    std::vector<double> ms;
    for (int r = 0; r < repeats; ++r) {
      const double t0 = now_ms();
      EllipseDetection::detect_ellipses(image, params, found);
      ms.push_back(now_ms() - t0);
    }
    std::sort(ms.begin(), ms.end());
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-20s %8.2f %8.2f %4zu %016llx\n", name.c_str(), ms[ms.size() / 2], ms[0],
                found.size(), static_cast<unsigned long long>(digest(found)));
  }
  return 0;
}
