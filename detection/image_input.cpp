// detection/image_input.cpp
//
// Reading images for the detector. OpenCV's decoders allocate the whole image from the
// size its header claims before they read the data, so a file of a hundred bytes could
// ask for gigabytes; the size is therefore read from the header here first (PNG's IHDR,
// JPEG's start-of-frame, BMP's info header, the PNM header) and checked against the
// caller's limit. Formats whose header is not read here are refused.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detection_stages.h"

namespace EllipseDetection {

namespace {

constexpr long long kMaxFileBytes = 1LL << 30;

uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return (uint32_t(p[1]) << 8) | p[0]; }
uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }

// Width and height from the header; false with a message when it cannot be read.
bool header_size(const unsigned char* b, size_t n, long long& w, long long& h,
                 std::string& error) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 8 && std::memcmp(b, kPng, 8) == 0) {
    if (n < 24 || std::memcmp(b + 12, "IHDR", 4) != 0) {
      error = "PNG without its header chunk";
      return false;
    }
    w = be32(b + 16);
    h = be32(b + 20);
    return true;
  }
  if (n >= 2 && b[0] == 0xff && b[1] == 0xd8) {
    size_t k = 2;
    while (k + 1 < n) {
      if (b[k] != 0xff) {
        error = "JPEG header is corrupt";
        return false;
      }
      const unsigned char m = b[k + 1];
      if (m == 0xff) {  // fill byte
        ++k;
        continue;
      }
      k += 2;
      if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) continue;  // no length field
      if (m == 0xd9 || m == 0xda) break;                   // end or scan before a frame
      if (k + 2 > n) break;
      const size_t len = be16(b + k);
      if (len < 2) break;
      const bool frame = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
      if (frame) {
        if (k + 7 > n) break;
        h = be16(b + k + 3);
        w = be16(b + k + 5);
        return true;
      }
      k += len;
    }
    error = "JPEG without a frame header (truncated?)";
    return false;
  }
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') {
    if (n < 26) {
      error = "BMP header is truncated";
      return false;
    }
    const uint32_t info = le32(b + 14);
    if (info == 12) {
      w = le16(b + 18);
      h = le16(b + 20);
    } else {
      w = static_cast<int32_t>(le32(b + 18));
      h = static_cast<int32_t>(le32(b + 22));
      if (h < 0) h = -h;
    }
    return true;
  }
  // The magic number and white space, as OpenCV's own PNM decoder wants them: a header
  // this reader would size but that decoder would not take goes to another decoder.
  if (n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' &&
      std::strchr(" \t\r\n\v\f", b[2]) != nullptr && b[2] != 0) {
    size_t k = 2;
    long long v[2];
    for (long long& x : v) {
      for (;;) {  // white space and comments
        while (k < n && std::strchr(" \t\r\n\v\f", b[k]) != nullptr && b[k] != 0) ++k;
        if (k < n && b[k] == '#') {
          while (k < n && b[k] != '\n') ++k;
          continue;
        }
        break;
      }
      if (k >= n || b[k] < '0' || b[k] > '9') {
        error = "PNM header is corrupt";
        return false;
      }
      x = 0;
      while (k < n && b[k] >= '0' && b[k] <= '9') {
        if (x > (1LL << 40)) break;
        x = 10 * x + (b[k] - '0');
        ++k;
      }
      // A number ends at white space. OpenCV's decoder reads a '#' right after one as a
      // separator, not as a comment, and would see another size than this reader.
      if (k >= n || std::strchr(" \t\r\n\v\f", b[k]) == nullptr || b[k] == 0) {
        error = "PNM header is corrupt";
        return false;
      }
    }
    w = v[0];
    h = v[1];
    return true;
  }
  error = n == 0 ? "empty file"
                 : "not an image in a format read here (PNG, JPEG, BMP, PGM/PPM/PBM)";
  return false;
}

}  // namespace

namespace stages {

bool to_grey8(const cv::Mat& image, cv::Mat& grey) {
  if (image.empty() || image.dims != 2) return false;
  const int depth = image.depth(), ch = image.channels();
  if ((depth != CV_8U && depth != CV_16U) || (ch != 1 && ch != 3 && ch != 4)) return false;
  cv::Mat one;
  if (ch == 1) {
    one = image;
  } else {
    cv::cvtColor(image, one, ch == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
  }
  if (depth == CV_8U) {
    grey = ch == 1 ? one.clone() : one;
    return true;
  }
  double lo, hi;
  cv::minMaxLoc(one, &lo, &hi);
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
  one.convertTo(grey, CV_8U, scale, -lo * scale);
  return true;
}

}  // namespace stages

bool decode_grey_image(const unsigned char* bytes, size_t size, long long max_pixels,
                       cv::Mat& grey, std::string& error) {
  long long w = 0, h = 0;
  if (!header_size(bytes, size, w, h, error)) return false;
  // OpenCV picks its decoder by signature, and the DICOM decoder's ("DICM" at byte 128)
  // is tried before some of the formats read here: such a file would reach a decoder
  // whose header was not checked (and which allocates what its length fields claim).
  if (size >= 132 && std::memcmp(bytes + 128, "DICM", 4) == 0) {
    error = "not an image in a format read here (it carries a DICOM signature)";
    return false;
  }
  if (w <= 0 || h <= 0) {
    error = "the header gives a size of " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  if (w > max_pixels || h > max_pixels || w * h > max_pixels) {
    error = "image too large: " + std::to_string(w) + " x " + std::to_string(h) +
            " pixels (at most " + std::to_string(max_pixels) + ")";
    return false;
  }
  cv::Mat decoded;
  try {
    const cv::Mat buffer(1, static_cast<int>(std::min<size_t>(size, INT32_MAX)), CV_8U,
                         const_cast<unsigned char*>(bytes));
    decoded = cv::imdecode(buffer, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
  } catch (const cv::Exception&) {
    decoded.release();
  }
  cv::Mat out;
  if (decoded.empty() || static_cast<long long>(decoded.total()) > max_pixels ||
      !stages::to_grey8(decoded, out)) {
    error = "the image data cannot be decoded";
    return false;
  }
  grey = out;
  return true;
}

bool read_grey_image(const std::string& path, long long max_pixels, cv::Mat& grey,
                     std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  if (st.st_size > kMaxFileBytes) {
    error = "file larger than 1 GiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), st.st_size)) {
    error = "cannot be read";
    return false;
  }
  return decode_grey_image(bytes.data(), bytes.size(), max_pixels, grey, error);
}

}  // namespace EllipseDetection
