// imageio/decode_pnm.cpp
//
// Netpbm's PBM, PGM and PPM (P1–P6), read here. The header's numbers may be separated by
// white space and comments ('#' to the end of the line); the size is checked before the
// image is allocated, and for the binary forms the data's extent in the file too, so a
// truncated file is refused whole. Samples are kept as the file has them (binary files:
// 8 bits up to a maxval of 255, 16 bits big-endian above), except ASCII grey and colour
// files of a maxval under 255, whose samples are scaled to 0–255, and bitmaps, whose 1 is
// black and 0 white (cv::imread's reading of each).
#include <cstring>

#include "decoders.h"

namespace ImageIO {
namespace detail {

namespace {

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// White space and comments from k on.
void skip(const unsigned char* b, size_t n, size_t& k) {
  for (;;) {
    while (k < n && space(b[k])) ++k;
    if (k < n && b[k] == '#') {
      while (k < n && b[k] != '\n' && b[k] != '\r') ++k;
      continue;
    }
    return;
  }
}

// A decimal number of at most 10 digits at k (after white space); false if none.
bool number(const unsigned char* b, size_t n, size_t& k, long long& v) {
  skip(b, n, k);
  if (k >= n || b[k] < '0' || b[k] > '9') return false;
  v = 0;
  int digits = 0;
  while (k < n && b[k] >= '0' && b[k] <= '9') {
    if (++digits > 10) return false;
    v = 10 * v + (b[k] - '0');
    ++k;
  }
  return true;
}

}  // namespace

bool decode_pnm(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                std::string& error) {
  const int kind = b[1] - '0';  // 1–6, checked by the caller
  const bool bitmap = kind == 1 || kind == 4, ascii = kind <= 3;
  const int channels = kind == 3 || kind == 6 ? 3 : 1;
  size_t k = 2;
  long long w = 0, h = 0, maxval = 1;
  if (!number(b, n, k, w) || !number(b, n, k, h) || (!bitmap && !number(b, n, k, maxval))) {
    error = "PNM header is corrupt";
    return false;
  }
  if (!check_size(w, h, r.max_pixels, error)) return false;
  if (maxval < 1 || maxval > 65535) {
    error = "PNM maxval " + std::to_string(maxval) + " is not from 1 to 65535";
    return false;
  }
  // Binary data start after one white-space character.
  if (!ascii) {
    if (k >= n || !space(b[k])) {
      error = "PNM header is corrupt";
      return false;
    }
    ++k;
  }
  const bool wide = maxval > 255;
  const int cols = static_cast<int>(w), rows = static_cast<int>(h);
  const size_t samples = static_cast<size_t>(w) * channels;
  if (!ascii) {
    const size_t row_bytes = bitmap ? (static_cast<size_t>(w) + 7) / 8 : samples * (wide ? 2 : 1);
    if ((n - k) / row_bytes < static_cast<size_t>(h)) {
      error = "PNM data end early: the file is truncated";
      return false;
    }
  } else {
    // Each ASCII sample takes at least a digit and, but in a bitmap, a separator.
    const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h) * channels;
    if ((n - k) / (bitmap ? 1 : 2) + 1 < total) {
      error = "PNM data end early: the file is truncated";
      return false;
    }
  }
  cv::Mat image(rows, cols, CV_MAKETYPE(wide ? CV_16U : CV_8U, channels));
  for (int y = 0; y < rows; ++y) {
    unsigned char* d8 = image.ptr<unsigned char>(y);
    uint16_t* d16 = image.ptr<uint16_t>(y);
    for (size_t i = 0; i < samples; ++i) {
      long long v = 0;
      if (kind == 4) {
        const size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
        v = (b[k + row_bytes * y + i / 8] >> (7 - i % 8)) & 1;
      } else if (kind == 1) {
        skip(b, n, k);
        if (k >= n || (b[k] != '0' && b[k] != '1')) {
          error = "PNM data are corrupt or end early";
          return false;
        }
        v = b[k++] - '0';
      } else if (ascii) {
        if (!number(b, n, k, v) || v > maxval) {
          error = "PNM data are corrupt or end early";
          return false;
        }
        if (!wide && maxval != 255) v = v * 255 / maxval;
      } else if (wide) {
        v = be16(b + k);
        k += 2;
      } else {
        v = b[k++];
      }
      if (bitmap) v = v ? 0 : 255;
      // Samples in the file's order (RGB) into BGR.
      const size_t at = channels == 3 ? i - i % 3 + (2 - i % 3) : i;
      if (wide) {
        d16[at] = static_cast<uint16_t>(v);
      } else {
        d8[at] = static_cast<unsigned char>(v);
      }
    }
  }
  out = image;
  return true;
}

}  // namespace detail
}  // namespace ImageIO
