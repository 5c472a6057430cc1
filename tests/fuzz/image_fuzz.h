// tests/fuzz/image_fuzz.h
//
// Shared by the image reader's fuzz targets: the check that aborts (a finding) with the
// target's name, the checks of a refusal (one line, the output untouched), and the
// initialisation (OpenCV on one thread). Included once by each target.
#ifndef ELLIPSE_TOOLKIT_IMAGE_FUZZ_H
#define ELLIPSE_TOOLKIT_IMAGE_FUZZ_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>

namespace image_fuzz {

inline void check(bool condition, const char* target, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
  }
}

// The output every target passes in: 5 x 3, grey 7.
inline cv::Mat untouched() { return cv::Mat(3, 5, CV_8UC1, cv::Scalar(7)); }

inline void check_refusal(const std::string& error, const cv::Mat& image, const char* target) {
  check(!error.empty() && error.find('\n') == std::string::npos, target, "message");
  check(image.rows == 3 && image.cols == 5 && image.type() == CV_8UC1 &&
            image.at<unsigned char>(1, 1) == 7,
        target, "output written on failure");
}

}  // namespace image_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cv::setNumThreads(1);
  return 0;
}

#endif  // ELLIPSE_TOOLKIT_IMAGE_FUZZ_H
