// tests/fuzz/decode_image_fuzz.cpp
//
// libFuzzer target for the detector's image reader: each input is a whole image file.
// Beyond the sanitizers' checks (and the allocation limit, which catches a decoder
// allocating from a header the size check let through), a refusal must come with a
// one-line message and leave the output untouched, and a decoded image must be 8-bit grey
// within the pixel limit. Small decoded images go on through the whole detector, whose
// results must be finite ellipses with scores in (0, 1].
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "EllipseDetection.h"

namespace {

constexpr long long kMaxPixels = 1 << 20;  // 1 MB of grey; colour decoding stays far under
                                           // the fuzzer's 64 MB allocation limit
constexpr size_t kDetectPixels = 256 * 256;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "decode_image: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cv::setNumThreads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::Mat grey(3, 5, CV_8UC1, cv::Scalar(7));
  std::string error;
  if (!EllipseDetection::decode_grey_image(data, size, kMaxPixels, grey, error)) {
    check(!error.empty() && error.find('\n') == std::string::npos, "message");
    check(grey.rows == 3 && grey.cols == 5 && grey.at<unsigned char>(1, 1) == 7,
          "output written on failure");
    return 0;
  }
  check(grey.type() == CV_8UC1 && !grey.empty(), "type");
  check(static_cast<long long>(grey.total()) <= kMaxPixels, "size over the limit");
  if (grey.total() <= kDetectPixels) {
    std::vector<EllipseDetection::Detection> found;
    check(EllipseDetection::detect_ellipses(grey, EllipseDetection::DetectionParams(), found),
          "detector refused a decoded image");
    for (const EllipseDetection::Detection& d : found) {
      check(std::isfinite(d.centre.x()) && std::isfinite(d.centre.y()) && d.a >= d.b &&
                d.b > 0 && std::isfinite(d.a) && d.score > 0 && d.score <= 1,
            "detection");
    }
  }
  return 0;
}
