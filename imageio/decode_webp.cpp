// imageio/decode_webp.cpp
//
// WebP through libwebp: the bitstream's features give the size (checked before the image
// is allocated) and tell animations, which are refused; the still image is decoded into
// BGR (alpha dropped). libwebp prints nothing; its status ends the one line.
#include <webp/decode.h>

#include "decoders.h"

namespace ImageIO {
namespace detail {

namespace {

const char* status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the file is truncated";
    default: return "error";
  }
}

}  // namespace

bool decode_webp(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                 std::string& error) {
  WebPBitstreamFeatures f;
  const VP8StatusCode s = WebPGetFeatures(b, n, &f);
  if (s != VP8_STATUS_OK) {
    error = std::string("WebP header cannot be read: ") + status_text(s);
    return false;
  }
  if (!check_size(f.width, f.height, r.max_pixels, error)) return false;
  if (f.has_animation) {
    error = "WebP animations are not read here";
    return false;
  }
  cv::Mat image(f.height, f.width, CV_8UC3);
  if (WebPDecodeBGRInto(b, n, image.data, image.total() * 3, static_cast<int>(image.step[0])) ==
      nullptr) {
    // The features were read: what fails now is the data, or the file is shorter than
    // its RIFF header says.
    const bool short_file = n >= 12 && n - 8 < le32(b + 4);
    error = std::string("WebP data cannot be decoded") + (short_file ? ": the file is truncated" : "");
    return false;
  }
  out = image;
  return true;
}

}  // namespace detail
}  // namespace ImageIO
