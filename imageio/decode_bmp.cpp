// imageio/decode_bmp.cpp
//
// Windows BMP, read here: the file header, an info header of 12 (OS/2), 40, 52, 56, 64,
// 108 or 124 bytes, a palette for 1, 4 and 8 bits, and uncompressed rows (BI_RGB), run-
// length encoded ones for 4 and 8 bits (BI_RLE4, BI_RLE8: pixels the runs skip are
// palette entry 0) or, for 16 and 32 bits, bit fields. The size is checked and the rows'
// extent in the file too before the image is allocated; a file whose rows or runs end
// early is refused whole. A palette of greys
// gives a grey image, any other a colour one (as cv::imread has it). Channels from bit
// fields are widened to 8 bits by shifting (5 bits v to v << 3).
#include <cstring>
#include <vector>

#include "decoders.h"

namespace ImageIO {
namespace detail {

namespace {

struct Field {
  uint32_t mask = 0;
  int shift = 0, bits = 0;
};

Field field(uint32_t mask) {
  Field f;
  f.mask = mask;
  if (mask == 0) return f;
  while (!((mask >> f.shift) & 1)) ++f.shift;
  while (f.shift + f.bits < 32 && ((mask >> (f.shift + f.bits)) & 1)) ++f.bits;
  return f;
}

unsigned char channel(uint32_t v, const Field& f) {
  if (f.bits == 0) return 0;
  const uint32_t c = (v & f.mask) >> f.shift;
  return static_cast<unsigned char>(f.bits >= 8 ? c >> (f.bits - 8) : c << (8 - f.bits));
}

// The palette indices of run-length encoded rows (bottom-up) into idx (rows × cols,
// zeros where the runs skip); false with the message when the runs are corrupt or end
// before the bitmap does.
bool decode_rle(const unsigned char* s, size_t n, int bpp, cv::Mat& idx, std::string& error) {
  const int rows = idx.rows, cols = idx.cols;
  auto put = [&](int x, int y, int value) { idx.at<unsigned char>(rows - 1 - y, x) = static_cast<unsigned char>(value); };
  int x = 0, y = 0;
  size_t k = 0;
  for (;;) {
    if (n - k < 2) {
      if (y >= rows) return true;  // every row ended, the end-of-bitmap code left out
      error = "BMP data end early: the file is truncated";
      return false;
    }
    const int count = s[k], value = s[k + 1];
    k += 2;
    if (count > 0 || value >= 3) {  // a run, or value pixels given one by one
      const int pixels = count > 0 ? count : value;
      const size_t bytes = count > 0 ? 0 : bpp == 8 ? value : (value + 1) / 2;
      if (y >= rows || pixels > cols - x) {
        error = "BMP run-length data are corrupt (a run past its row)";
        return false;
      }
      if (n - k < bytes + (bytes & 1)) {
        error = "BMP data end early: the file is truncated";
        return false;
      }
      for (int i = 0; i < pixels; ++i) {
        int v = count > 0 ? value : bpp == 8 ? s[k + i] : s[k + i / 2];
        if (bpp == 4) v = i % 2 == 0 ? v >> 4 : v & 15;
        put(x + i, y, v);
      }
      x += pixels;
      k += bytes + (bytes & 1);  // literal pixels are padded to an even count of bytes
    } else if (value == 0) {  // end of the row
      x = 0;
      ++y;
    } else if (value == 1) {  // end of the bitmap
      return true;
    } else {  // a move of (dx, dy)
      if (n - k < 2) {
        error = "BMP data end early: the file is truncated";
        return false;
      }
      x += s[k];
      y += s[k + 1];
      k += 2;
      if (x > cols || y > rows) {
        error = "BMP run-length data are corrupt (a move out of the image)";
        return false;
      }
    }
  }
}

}  // namespace

bool decode_bmp(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                std::string& error) {
  if (n < 26) {
    error = "BMP header is truncated";
    return false;
  }
  const uint32_t offset = le32(b + 10), info = le32(b + 14);
  const bool core = info == 12;
  if (!(core || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 ||
        info == 124)) {
    error = "BMP header of an unknown kind";
    return false;
  }
  if (n < 14 + static_cast<size_t>(info)) {
    error = "BMP header is truncated";
    return false;
  }
  long long w, h;
  uint32_t planes, bpp, compression = 0, colours = 0;
  if (core) {
    w = le16(b + 18);
    h = le16(b + 20);  // unsigned: the OS/2 header has no top-down form
    planes = le16(b + 22);
    bpp = le16(b + 24);
  } else {
    w = static_cast<int32_t>(le32(b + 18));
    h = static_cast<int32_t>(le32(b + 22));
    planes = le16(b + 26);
    bpp = le16(b + 28);
    compression = le32(b + 30);
    colours = le32(b + 46);
  }
  const bool top_down = h < 0;
  if (top_down) h = -h;
  if (!check_size(w, h, r.max_pixels, error)) return false;
  if (planes != 1 || !(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) {
    error = "BMP of an unsupported layout (" + std::to_string(bpp) + " bits a pixel)";
    return false;
  }
  const bool bitfields = compression == 3 || compression == 6;
  const bool rle = (compression == 1 && bpp == 8) || (compression == 2 && bpp == 4);
  if (rle && top_down) {
    error = "BMP of run-length encoded rows top-down (not a valid file)";
    return false;
  }
  if (!(compression == 0 || rle || (bitfields && (bpp == 16 || bpp == 32)))) {
    error = "BMP compression " + std::to_string(compression) + " is not read here";
    return false;
  }
  Field fr, fg, fb;
  if (bitfields) {
    // The masks: inside headers of 52 bytes and more, after a 40-byte one.
    const size_t at = 54;
    if (n < at + 12) {
      error = "BMP header is truncated";
      return false;
    }
    fr = field(le32(b + at));
    fg = field(le32(b + at + 4));
    fb = field(le32(b + at + 8));
  } else if (bpp == 16) {
    fr = field(0x7c00);
    fg = field(0x03e0);
    fb = field(0x001f);
  }
  // The palette.
  std::vector<unsigned char> palette;  // BGR triples
  bool grey = false;
  if (bpp <= 8) {
    const size_t entry = core ? 3 : 4;
    size_t count = colours != 0 && colours < (1u << bpp) ? colours : (1u << bpp);
    const size_t at = 14 + static_cast<size_t>(info) + (compression == 3 && info == 40 ? 12 : 0);
    if (at > n || (n - at) / entry < count) {
      error = "BMP palette is truncated";
      return false;
    }
    palette.assign(3 * (size_t(1) << bpp), 0);
    grey = true;
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* p = b + at + entry * i;
      std::memcpy(&palette[3 * i], p, 3);
      grey = grey && p[0] == p[1] && p[1] == p[2];
    }
  }
  const size_t stride = static_cast<size_t>((w * bpp + 31) / 32 * 4);
  if (offset > n || (!rle && (n - offset) / stride < static_cast<size_t>(h))) {
    error = "BMP data end early: the file is truncated";
    return false;
  }
  const int cols = static_cast<int>(w), rows = static_cast<int>(h);
  cv::Mat indices;  // of run-length encoded rows, top row first
  if (rle) {
    indices = cv::Mat::zeros(rows, cols, CV_8UC1);
    if (!decode_rle(b + offset, n - offset, static_cast<int>(bpp), indices, error)) return false;
  }
  cv::Mat image(rows, cols, CV_8UC(grey ? 1 : 3));
  for (int y = 0; y < rows; ++y) {
    const unsigned char* s = rle ? nullptr
                                 : b + offset + stride * static_cast<size_t>(top_down ? y : rows - 1 - y);
    unsigned char* d = image.ptr<unsigned char>(y);
    for (int x = 0; x < cols; ++x) {
      if (bpp <= 8) {
        const int per_byte = 8 / bpp;
        const int index = rle ? indices.at<unsigned char>(y, x)
                              : (s[x / per_byte] >> (8 - bpp * (x % per_byte + 1))) & ((1 << bpp) - 1);
        if (grey) {
          d[x] = palette[3 * index];
        } else {
          std::memcpy(d + 3 * x, &palette[3 * index], 3);
        }
      } else if (bpp == 24) {
        std::memcpy(d + 3 * x, s + 3 * x, 3);
      } else if (bpp == 32 && !bitfields) {
        std::memcpy(d + 3 * x, s + 4 * x, 3);
      } else {
        const uint32_t v = bpp == 16 ? le16(s + 2 * x) : le32(s + 4 * x);
        d[3 * x] = channel(v, fb);
        d[3 * x + 1] = channel(v, fg);
        d[3 * x + 2] = channel(v, fr);
      }
    }
  }
  out = image;
  return true;
}

}  // namespace detail
}  // namespace ImageIO
