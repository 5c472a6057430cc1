// imageio/decode_image.cpp
//
// The reader's entry: the format from the signature, the decoder of that format, and the
// conversion of its output (8 or 16 bits, grey or BGR) to the pixels asked for, in the
// order cv::imread converts: 16 bits reduced to 8 first (the high byte; for colour TIFF
// v / 257 to the nearest), then colour to grey or grey to colour. The file itself is read
// by ToolkitFiles::read_regular (regular files only, opened without blocking).
#include <cstring>
#include <new>

#include "ToolkitFiles.h"
#include "decoders.h"

namespace ImageIO {

namespace detail {

bool check_size(long long w, long long h, long long max_pixels, std::string& error) {
  if (w <= 0 || h <= 0) {
    error = "the header gives a size of " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  // Sides are also kept to what cv::Mat and the programs' int arithmetic hold.
  if (w > max_pixels || h > max_pixels || w * h > max_pixels || w > (1 << 28) || h > (1 << 28)) {
    error = "image too large: " + std::to_string(w) + " x " + std::to_string(h) +
            " pixels (at most " + std::to_string(max_pixels) + ")";
    return false;
  }
  return true;
}

template <typename T>
void bgr_to_grey_rows(const cv::Mat& bgr, int shift, cv::Mat& grey) {
  // 0.299, 0.587, 0.114 · 2^shift, the blue weight making up the sum.
  const int r = shift == 15 ? 9798 : 4899, g = shift == 15 ? 19235 : 9617;
  const int b = (1 << shift) - r - g, half = 1 << (shift - 1);
  for (int y = 0; y < bgr.rows; ++y) {
    const T* p = bgr.ptr<T>(y);
    T* q = grey.ptr<T>(y);
    for (int x = 0; x < bgr.cols; ++x, p += 3) {
      q[x] = static_cast<T>((static_cast<long long>(p[0]) * b + p[1] * g + p[2] * r + half) >> shift);
    }
  }
}

void bgr_to_grey(const cv::Mat& bgr, cv::Mat& grey, int shift) {
  cv::Mat out(bgr.rows, bgr.cols, CV_MAKETYPE(bgr.depth(), 1));
  if (bgr.depth() == CV_16U) {
    bgr_to_grey_rows<uint16_t>(bgr, shift, out);
  } else {
    bgr_to_grey_rows<unsigned char>(bgr, shift, out);
  }
  grey = out;
}

std::string one_line(const std::string& text) {
  std::string s;
  for (unsigned char c : text) {
    const char k = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    if (k == ' ' && (s.empty() || s.back() == ' ')) continue;
    s += k;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.size() > 200) s.resize(200);
  return s;
}

}  // namespace detail

using namespace detail;

Format detect_format(const unsigned char* b, size_t n) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return Format::png;
  if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return Format::jpeg;
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)))) {
    return Format::tiff;
  }
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) {
    return Format::webp;
  }
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return Format::bmp;
  if (n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' &&
      std::strchr(" \t\r\n\v\f#", b[2]) != nullptr && b[2] != 0) {
    return Format::pnm;
  }
  return Format::unknown;
}

const char* format_name(Format format) {
  switch (format) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::tiff: return "TIFF";
    case Format::webp: return "WebP";
    case Format::bmp: return "BMP";
    case Format::pnm: return "PNM";
    default: return "unknown";
  }
}

bool decode_image(const unsigned char* bytes, size_t size, Pixels pixels, long long max_pixels,
                  cv::Mat& image, std::string& error) {
  if (size == 0 || bytes == nullptr) {
    error = "empty file";
    return false;
  }
  if (max_pixels <= 0) {
    error = "no image size is allowed (the pixel limit is not positive)";
    return false;
  }
  const Format format = detect_format(bytes, size);
  Request r;
  r.grey = pixels == Pixels::grey || pixels == Pixels::grey_any_depth;
  r.any_depth = pixels == Pixels::grey_any_depth;
  r.max_pixels = max_pixels;
  cv::Mat m;
  bool ok = false;
  try {
    switch (format) {
      case Format::png: ok = decode_png(bytes, size, r, m, error); break;
      case Format::jpeg: ok = decode_jpeg(bytes, size, r, m, error); break;
      case Format::tiff: ok = decode_tiff(bytes, size, r, m, error); break;
      case Format::webp: ok = decode_webp(bytes, size, r, m, error); break;
      case Format::bmp: ok = decode_bmp(bytes, size, r, m, error); break;
      case Format::pnm: ok = decode_pnm(bytes, size, r, m, error); break;
      default:
        error = "not an image in a format read here (PNG, JPEG, TIFF, WebP, BMP, PGM/PPM/PBM)";
        return false;
    }
    if (!ok) return false;
    if (m.depth() == CV_16U && !r.any_depth) {
      // The high byte; colour TIFF to the nearest of v / 257 (as cv::imread has them).
      const bool nearest = format == Format::tiff && m.channels() == 3;
      cv::Mat eight(m.rows, m.cols, CV_MAKETYPE(CV_8U, m.channels()));
      const int count = m.cols * m.channels();
      for (int y = 0; y < m.rows; ++y) {
        const uint16_t* p = m.ptr<uint16_t>(y);
        unsigned char* q = eight.ptr<unsigned char>(y);
        for (int i = 0; i < count; ++i) {
          q[i] = static_cast<unsigned char>(nearest ? (p[i] * 255u + 32767u) / 65535u : p[i] >> 8u);
        }
      }
      m = eight;
    }
    if (r.grey && m.channels() == 3) {
      // WebP's grey is cv::cvtColor's (15-bit weights), the others' the codecs' own (14).
      bgr_to_grey(m, m, format == Format::webp ? 15 : 14);
    } else if (pixels == Pixels::colour && m.channels() == 1) {
      cv::Mat c;
      cv::merge(std::vector<cv::Mat>{m, m, m}, c);
      m = c;
    }
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  } catch (const cv::Exception&) {
    error = "out of memory";
    return false;
  }
  image = m;
  return true;
}

bool read_file(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  return ToolkitFiles::read_regular(path, kMaxFileBytes, bytes, error);
}

bool read_image(const std::string& path, Pixels pixels, long long max_pixels, cv::Mat& image,
                std::string& error) {
  std::vector<unsigned char> bytes;
  return read_file(path, bytes, error) &&
         decode_image(bytes.data(), bytes.size(), pixels, max_pixels, image, error);
}

}  // namespace ImageIO
