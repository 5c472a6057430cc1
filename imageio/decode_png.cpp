// imageio/decode_png.cpp
//
// PNG through libpng. The header (IHDR) is read and the size checked before the image is
// allocated; the rows are then decoded straight into it with libpng's transforms: palette
// and low bit depths expanded to 8 bits, alpha and tRNS dropped, 16 bits kept (byte-
// swapped to the host's order) or cut to their high byte, BGR order, and colour to grey
// by libpng's own conversion with the weights 0.299 and 0.587 when grey is asked for
// (cv::imread's way, so that the grey pixels agree with it). Any libpng error, a short
// read included, refuses the whole image; libpng's message ends the one line.
//
// libpng reports errors by longjmp: the two functions that call it keep no C++ objects
// with destructors on their frames (the image is allocated between them).
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoders.h"

namespace ImageIO {
namespace detail {

namespace {

struct Source {
  const unsigned char* data;
  size_t size, at;
  char message[200];  // the first libpng error
};

void on_error(png_structp png, png_const_charp text) {
  Source* s = static_cast<Source*>(png_get_error_ptr(png));
  if (s->message[0] == '\0') std::snprintf(s->message, sizeof s->message, "%s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}  // not an error: never shown

void on_read(png_structp png, png_bytep out, png_size_t length) {
  Source* s = static_cast<Source*>(png_get_io_ptr(png));
  if (length > s->size - s->at) png_error(png, "the file is truncated");
  std::memcpy(out, s->data + s->at, length);
  s->at += length;
}

// The header and the transforms; the size and layout after them. False on a libpng error.
bool read_header(png_structp png, png_infop info, const Request& r, png_uint_32& w,
                 png_uint_32& h, int& channels, int& depth) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int bit_depth = 0, colour_type = 0;
  png_get_IHDR(png, info, &w, &h, &bit_depth, &colour_type, nullptr, nullptr, nullptr);
  // The size is checked by the caller before anything is allocated for the rows.
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  if (bit_depth == 16) {
    if (r.any_depth) {
      png_set_swap(png);
    } else {
      png_set_strip_16(png);
    }
  }
  // Grey with alpha is colour to cv::imread, unless grey is asked for.
  if (colour_type == PNG_COLOR_TYPE_GRAY_ALPHA && !r.grey) png_set_gray_to_rgb(png);
  if (colour_type & PNG_COLOR_MASK_COLOR || (colour_type == PNG_COLOR_TYPE_GRAY_ALPHA && !r.grey)) {
    if (r.grey) {
      png_set_rgb_to_gray(png, 1, 0.299, 0.587);
    } else {
      png_set_bgr(png);
    }
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  channels = png_get_channels(png, info);
  depth = png_get_bit_depth(png, info);
  return true;
}

bool read_rows(png_structp png, png_infop info, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

}  // namespace

bool decode_png(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                std::string& error) {
  // The header's size, checked before libpng reads further (it reads up to the first
  // image data chunk before it gives the header back).
  if (n >= 24 && std::memcmp(b + 12, "IHDR", 4) == 0 &&
      !check_size(be32(b + 16), be32(b + 20), r.max_pixels, error)) {
    return false;
  }
  Source src{b, n, 0, {0}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "out of memory";
    return false;
  }
  png_set_read_fn(png, &src, on_read);
  png_uint_32 w = 0, h = 0;
  int channels = 0, depth = 0;
  bool ok = read_header(png, info, r, w, h, channels, depth);
  if (ok && !check_size(w, h, r.max_pixels, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (ok && !((channels == 1 || channels == 3) && (depth == 8 || depth == 16))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "PNG of an unsupported layout";
    return false;
  }
  cv::Mat image;
  std::vector<png_bytep> rows;
  if (ok) {
    image.create(static_cast<int>(h), static_cast<int>(w),
                 CV_MAKETYPE(depth == 16 ? CV_16U : CV_8U, channels));
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = image.ptr<png_byte>(static_cast<int>(y));
    ok = read_rows(png, info, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    error = std::string("PNG data cannot be decoded: ") +
            (src.message[0] ? one_line(src.message) : "libpng error");
    return false;
  }
  out = image;
  return true;
}

}  // namespace detail
}  // namespace ImageIO
