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
#include <string>
#include <vector>

#include "EllipseDetection.h"
#include "image_fuzz.h"

namespace {

constexpr long long kMaxPixels = 1 << 20;  // 1 MB of grey; colour decoding stays far under
                                           // the fuzzer's 64 MB allocation limit
constexpr size_t kDetectPixels = 256 * 256;

void check(bool condition, const char* what) {
  image_fuzz::check(condition, "decode_image", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::Mat grey = image_fuzz::untouched();
  std::string error;
  if (!EllipseDetection::decode_grey_image(data, size, kMaxPixels, grey, error)) {
    image_fuzz::check_refusal(error, grey, "decode_image");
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
