// tests/fuzz/decode_format_fuzz.cpp
//
// libFuzzer target for one decoder of the image reader (ELLIPSE_FUZZ_FORMAT names it: png,
// jpeg, tiff, webp, bmp or pnm); each input is a whole file, and inputs of another format
// are skipped, so the fuzzer's work stays on that decoder. The last byte picks the pixel
// kind asked for. Beyond the sanitizers' checks (and the allocation limit, which catches a
// decoder allocating from a header the size check let through), a refusal must come with
// one line and leave the output untouched, and a decoded image must be of the kind asked
// for and within the pixel limit.
#include <cstdint>
#include <string>

#include "ImageIO.h"
#include "image_fuzz.h"

namespace {

constexpr long long kMaxPixels = 1 << 20;
constexpr const char* kTarget = "decode_" ELLIPSE_FUZZ_FORMAT_NAME;

void check(bool condition, const char* what) { image_fuzz::check(condition, kTarget, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ImageIO::detect_format(data, size) != ImageIO::Format::ELLIPSE_FUZZ_FORMAT) return 0;
  const ImageIO::Pixels kinds[] = {ImageIO::Pixels::grey, ImageIO::Pixels::grey_any_depth,
                                   ImageIO::Pixels::colour, ImageIO::Pixels::any_colour};
  const ImageIO::Pixels pixels = kinds[data[size - 1] % 4];
  cv::Mat image = image_fuzz::untouched();
  std::string error;
  if (!ImageIO::decode_image(data, size, pixels, kMaxPixels, image, error)) {
    image_fuzz::check_refusal(error, image, kTarget);
    return 0;
  }
  check(!image.empty() && static_cast<long long>(image.total()) <= kMaxPixels, "size");
  const int type = image.type();
  switch (pixels) {
    case ImageIO::Pixels::grey: check(type == CV_8UC1, "type"); break;
    case ImageIO::Pixels::grey_any_depth: check(type == CV_8UC1 || type == CV_16UC1, "type"); break;
    case ImageIO::Pixels::colour: check(type == CV_8UC3, "type"); break;
    case ImageIO::Pixels::any_colour: check(type == CV_8UC1 || type == CV_8UC3, "type"); break;
  }
  return 0;
}
