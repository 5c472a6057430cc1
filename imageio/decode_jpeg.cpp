// imageio/decode_jpeg.cpp
//
// JPEG through libjpeg(-turbo). The frame header gives the size, checked before the image
// is allocated; libjpeg converts to grey (the luma channel, as cv::imread has it) or to
// BGR itself, CMYK and YCCK files are read as CMYK and converted here (Adobe's inverted
// CMYK). The EXIF orientation of an APP1 marker is applied at the end.
//
// A file whose data end early is refused: libjpeg warns ("Premature end of JPEG file")
// and pads the missing rows with grey, an image that looks whole and is not. So are the
// other warnings of corrupt entropy-coded data (a bad Huffman code, a premature end of a
// segment, lost restart markers): their pixels are not the file's. Warnings about bytes
// between segments or unknown marker revisions leave the pixels intact and are ignored.
// No libjpeg message is printed: the first error or fatal warning ends the one line.
//
// Bounded work on hostile input: libjpeg may use at most a memory budget that follows
// the pixel limit, and a progressive file of more than kMaxScans scans is refused.
//
// libjpeg reports errors by longjmp: the functions that call it keep no C++ objects with
// destructors on their frames.
#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include <opencv2/core.hpp>

#include "decoders.h"

namespace ImageIO {
namespace detail {

namespace {

constexpr int kMaxScans = 1000;

struct ErrorState {
  jpeg_error_mgr mgr;  // first: libjpeg's pointer to it is this struct's address
  jmp_buf jump;
  bool truncated;
  bool corrupt;
  bool truncated_first;  // the data ended before any corrupt-data warning
  char message[JMSG_LENGTH_MAX];  // the first error or fatal warning
};

void keep_message(j_common_ptr c) {
  ErrorState* s = reinterpret_cast<ErrorState*>(c->err);
  if (s->message[0] == '\0') c->err->format_message(c, s->message);
}

void on_error_exit(j_common_ptr c) {
  keep_message(c);
  longjmp(reinterpret_cast<ErrorState*>(c->err)->jump, 1);
}

void on_output_message(j_common_ptr) {}  // nothing reaches standard error

void on_emit_message(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  ErrorState* s = reinterpret_cast<ErrorState*>(c->err);
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
      if (!s->corrupt) s->truncated_first = true;
      s->truncated = true;
      break;
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
      if (!s->corrupt) keep_message(c);
      s->corrupt = true;
      break;
    default:
      break;
  }
}

void on_progress(j_common_ptr c) {
  if (c->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    ErrorState* s = reinterpret_cast<ErrorState*>(c->err);
    std::snprintf(s->message, sizeof s->message, "more than %d scans", kMaxScans);
    longjmp(s->jump, 1);
  }
}

// The orientation (1–8) of the EXIF data of an APP1 marker; 1 when there is none.
int exif_orientation(const unsigned char* d, size_t n) {
  if (n < 14 || std::memcmp(d, "Exif\0\0", 6) != 0) return 1;
  const unsigned char* t = d + 6;
  const size_t tn = n - 6;
  const bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
  auto u16 = [&](size_t at) { return little ? le16(t + at) : be16(t + at); };
  auto u32 = [&](size_t at) { return little ? le32(t + at) : be32(t + at); };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd > tn || tn - ifd < 2) return 1;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (e > tn || tn - e < 12) break;
    if (u16(e) == 0x0112 && u16(e + 2) == 3 && u32(e + 4) == 1) {
      const int v = static_cast<int>(u16(e + 8));
      return v >= 1 && v <= 8 ? v : 1;
    }
  }
  return 1;
}

struct Layout {
  JDIMENSION w, h;
  int components;  // of the output: 1, 3 or 4 (CMYK)
  int orientation;
};

bool read_header(j_decompress_ptr c, ErrorState& s, const unsigned char* b, size_t n,
                 const Request& r, Layout& out) {
  if (setjmp(s.jump)) return false;
  jpeg_mem_src(c, b, static_cast<unsigned long>(n));
  jpeg_save_markers(c, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(c, TRUE);
  out.w = c->image_width;
  out.h = c->image_height;
  out.orientation = 1;
  for (jpeg_saved_marker_ptr m = c->marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) {
      out.orientation = exif_orientation(m->data, m->data_length);
      if (out.orientation != 1) break;
    }
  }
  if (c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK) {
    c->out_color_space = JCS_CMYK;
  } else if (r.grey || c->jpeg_color_space == JCS_GRAYSCALE) {
    c->out_color_space = JCS_GRAYSCALE;
  } else {
    c->out_color_space = JCS_EXT_BGR;
  }
  out.components = c->out_color_space == JCS_CMYK ? 4 : c->out_color_space == JCS_GRAYSCALE ? 1 : 3;
  return true;
}

bool read_rows(j_decompress_ptr c, ErrorState& s, unsigned char* data, size_t step) {
  if (setjmp(s.jump)) return false;
  jpeg_start_decompress(c);
  if (c->output_width != c->image_width || c->output_height != c->image_height) {
    std::snprintf(s.message, sizeof s.message, "unexpected output size");
    return false;
  }
  while (c->output_scanline < c->output_height) {
    JSAMPROW row = data + step * c->output_scanline;
    if (jpeg_read_scanlines(c, &row, 1) != 1) {
      s.truncated = true;
      return false;
    }
  }
  jpeg_finish_decompress(c);
  return true;
}

// Adobe's inverted CMYK to BGR or grey.
void from_cmyk(const cv::Mat& cmyk, bool grey, cv::Mat& out) {
  cv::Mat bgr(cmyk.rows, cmyk.cols, CV_8UC3);
  for (int y = 0; y < cmyk.rows; ++y) {
    const unsigned char* p = cmyk.ptr<unsigned char>(y);
    unsigned char* q = bgr.ptr<unsigned char>(y);
    for (int x = 0; x < cmyk.cols; ++x, p += 4, q += 3) {
      const int k = p[3];
      q[2] = static_cast<unsigned char>(k - ((255 - p[0]) * k >> 8));
      q[1] = static_cast<unsigned char>(k - ((255 - p[1]) * k >> 8));
      q[0] = static_cast<unsigned char>(k - ((255 - p[2]) * k >> 8));
    }
  }
  if (grey) {
    bgr_to_grey(bgr, out);
  } else {
    out = bgr;
  }
}

void orient(cv::Mat& m, int orientation) {
  cv::Mat t;
  switch (orientation) {
    case 2: cv::flip(m, t, 1); break;
    case 3: cv::flip(m, t, -1); break;
    case 4: cv::flip(m, t, 0); break;
    case 5: cv::transpose(m, t); break;
    case 6: cv::transpose(m, t); cv::flip(t, t, 1); break;
    case 7: cv::transpose(m, t); cv::flip(t, t, -1); break;
    case 8: cv::transpose(m, t); cv::flip(t, t, 0); break;
    default: return;
  }
  m = t;
}

}  // namespace

bool decode_jpeg(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                 std::string& error) {
  jpeg_decompress_struct c;
  ErrorState s;
  std::memset(&s, 0, sizeof s);
  c.err = jpeg_std_error(&s.mgr);
  s.mgr.error_exit = on_error_exit;
  s.mgr.output_message = on_output_message;
  s.mgr.emit_message = on_emit_message;
  jpeg_progress_mgr progress;
  progress.progress_monitor = on_progress;
  if (setjmp(s.jump)) {  // jpeg_create_decompress runs out of memory
    error = "out of memory";
    return false;
  }
  jpeg_create_decompress(&c);
  c.progress = &progress;
  // The budget of libjpeg's own allocations: the coefficients of a progressive file of
  // the largest size allowed (three full-resolution components of 2 bytes, rounded up to
  // whole blocks), its buffers and tables.
  c.mem->max_memory_to_use = static_cast<long>(
      std::min<long long>(8 * r.max_pixels + (32LL << 20), 1LL << 40));
  Layout layout{};
  bool ok = read_header(&c, s, b, n, r, layout) && !s.truncated;
  if (ok && !check_size(layout.w, layout.h, r.max_pixels, error)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  cv::Mat image;
  if (ok) {
    image.create(static_cast<int>(layout.h), static_cast<int>(layout.w),
                 CV_MAKETYPE(CV_8U, layout.components));
    ok = read_rows(&c, s, image.data, image.step[0]);
  }
  jpeg_destroy_decompress(&c);
  if (!ok || s.truncated || s.corrupt) {
    // The first fault is named: a short file also ends its last segment early, and
    // corrupt data often run on to the end of the file.
    if (s.truncated && (s.truncated_first || !s.corrupt)) {
      error = "JPEG data end early: the file is truncated";
    } else {
      error = std::string("JPEG data cannot be decoded: ") +
              (s.message[0] ? one_line(s.message) : "libjpeg error");
    }
    return false;
  }
  if (layout.components == 4) from_cmyk(image, r.grey, image);
  orient(image, layout.orientation);
  out = image;
  return true;
}

}  // namespace detail
}  // namespace ImageIO
