// tests/reference/median_magnitude.h
//
// The edge stage's noise level as first written: the L2 gradient magnitude of every other
// row and column off the border (x, y = 1, 3, 5, …), each a float square root of the
// gradients' squares, counted whole pixels to a bin in one histogram (the last bin taking
// everything above), and the bin where half the samples are reached, plus one half. Kept as
// the reference that detection_test compares the edge map's median with.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_MEDIAN_MAGNITUDE_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_MEDIAN_MAGNITUDE_H

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

namespace reference {

// dx, dy: CV_16SC1 gradients of one size.
inline double median_magnitude(const cv::Mat& dx, const cv::Mat& dy) {
  constexpr int kBins = 2048;
  std::vector<long long> histogram(kBins, 0);
  long long count = 0;
  for (int y = 1; y < dx.rows - 1; y += 2) {
    for (int x = 1; x < dx.cols - 1; x += 2) {
      const float gx = dx.at<short>(y, x), gy = dy.at<short>(y, x);
      const int m = static_cast<int>(std::sqrt(gx * gx + gy * gy));
      ++histogram[std::min(m, kBins - 1)];
      ++count;
    }
  }
  long long seen = 0;
  for (int m = 0; m < kBins; ++m) {
    seen += histogram[m];
    if (2 * seen >= count) return m + 0.5;
  }
  return 0;
}

}  // namespace reference

#endif
