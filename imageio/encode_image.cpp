// imageio/encode_image.cpp
//
// PNG through libpng and JPEG through libjpeg, encoded into memory (the files are written
// by write_images, so an encoder never leaves a half file behind). Neither library prints
// anything: their errors come back as the one line.
#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "decoders.h"

namespace ImageIO {

namespace {

// One PngSink serves as both libpng's error pointer and its write pointer. It does not own the
// vector, and an empty message means that no error has been reported yet.
struct PngSink {
  std::vector<unsigned char>* bytes;
  char message[200];
};

// libpng requires that an error handler never return, so this one jumps to the setjmp in png_rows.
// Only the first message is kept, cut to fit the buffer.
void png_on_error(png_structp png, png_const_charp text) {
  PngSink* s = static_cast<PngSink*>(png_get_error_ptr(png));
  if (s->message[0] == '\0') std::snprintf(s->message, sizeof s->message, "%s", text);
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}
// libpng hands over the file in pieces, each appended here. An exception must not unwind through
// libpng's C frames, so a failed allocation becomes a libpng error instead.
void png_on_write(png_structp png, png_bytep data, png_size_t length) {
  PngSink* s = static_cast<PngSink*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    s->bytes->insert(s->bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory");  // outside the handler: it longjmps
}
// Memory needs no flushing, but a null callback would make libpng use its own stdio flush.
void png_on_flush(png_structp) {}

// The calls that may longjmp; no C++ objects with destructors on this frame.
bool png_rows(png_structp png, png_infop info, const cv::Mat& image, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int ch = image.channels();
  // encode_image lets only 1, 3 or 4 channels through, so the last case is 4.
  const int colour_type = ch == 1 ? PNG_COLOR_TYPE_GRAY
                          : ch == 3 ? PNG_COLOR_TYPE_RGB
                                    : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows), image.depth() == CV_16U ? 16 : 8,
               colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Fast: one filter for every row instead of libpng's trial of all five, the lowest
  // compression level (the pixels are the same whatever the choice).
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Both transforms act on the rows, not the header, and must be set before the first row is
  // written. With four channels blue and red change places and alpha stays last.
  if (ch >= 3) png_set_bgr(png);
  // PNG stores 16-bit samples high byte first: 0x1234 lies in a little-endian host's memory as 34
  // 12 and is written as 12 34.
  if (image.depth() == CV_16U) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// The file is built in a local vector and swapped into out only on success, so a failure leaves
// out as it was.
bool encode_png(const cv::Mat& image, std::vector<unsigned char>& out, std::string& error) {
  std::vector<unsigned char> bytes;
  PngSink sink{&bytes, {0}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_on_error, png_on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = "out of memory";
    return false;
  }
  png_set_write_fn(png, &sink, png_on_write, png_on_flush);
  std::vector<png_bytep> rows(static_cast<size_t>(image.rows));
  // Each row gets its own pointer, so a matrix with padding between its rows encodes correctly.
  // The cast only suits libpng's signature: it transforms a copy of each row.
  for (int y = 0; y < image.rows; ++y) rows[y] = const_cast<png_bytep>(image.ptr<png_byte>(y));
  const bool ok = png_rows(png, info, image, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) {
    error = std::string("PNG cannot be encoded: ") +
            (sink.message[0] ? detail::one_line(sink.message) : "libpng error");
    return false;
  }
  out.swap(bytes);
  return true;
}

// libjpeg knows only the address of mgr. The error handler casts it back to JpegErrors, which
// works only while mgr is the first member.
struct JpegErrors {
  jpeg_error_mgr mgr;  // first
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process.
void jpeg_on_error(j_common_ptr c) {
  JpegErrors* e = reinterpret_cast<JpegErrors*>(c->err);
  if (e->message[0] == '\0') c->err->format_message(c, e->message);
  longjmp(e->jump, 1);
}
void jpeg_on_output(j_common_ptr) {}

bool jpeg_rows(j_compress_ptr c, JpegErrors& e, const cv::Mat& image, int quality,
               unsigned char** buffer, unsigned long* size) {
  // Takes e.jump over from encode_jpeg, so that errors during compression land in this live frame.
  if (setjmp(e.jump)) return false;
  jpeg_mem_dest(c, buffer, size);
  c->image_width = static_cast<JDIMENSION>(image.cols);
  c->image_height = static_cast<JDIMENSION>(image.rows);
  c->input_components = image.channels();
  // OpenCV's BGR order is passed as it is. The input colour space must be set before
  // jpeg_set_defaults, which derives the file's colour space from it.
  c->in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  jpeg_start_compress(c, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (c->next_scanline < c->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr<JSAMPLE>(static_cast<int>(c->next_scanline)));
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

bool encode_jpeg(const cv::Mat& image, int quality, std::vector<unsigned char>& out,
                 std::string& error) {
  jpeg_compress_struct c;
  JpegErrors e;
  std::memset(&e, 0, sizeof e);
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_on_error;
  e.mgr.output_message = jpeg_on_output;
  // Guards jpeg_create_compress, which can already fail before jpeg_rows sets its own jump target.
  if (setjmp(e.jump)) {
    error = "out of memory";
    return false;
  }
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_rows(&c, e, image, quality, &buffer, &size);
  jpeg_destroy_compress(&c);
  if (!ok) {
    std::free(buffer);
    error = std::string("JPEG cannot be encoded: ") +
            (e.message[0] ? detail::one_line(e.message) : "libjpeg error");
    return false;
  }
  // The buffer comes from malloc and jpeg_destroy_compress does not release it, so it must be
  // freed even when this copy throws.
  try {
    out.assign(buffer, buffer + size);
  } catch (const std::bad_alloc&) {
    std::free(buffer);
    error = "out of memory";
    return false;
  }
  std::free(buffer);
  return true;
}

}  // namespace

// Only a dot in the last path component counts: "a.b/c" gives unknown, "a/b.PNG" gives png.
Format output_format(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return Format::unknown;
  }
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "png") return Format::png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return Format::jpeg;
  return Format::unknown;
}

// The encoders rely on these checks of dimensions, depth and channels and do not repeat them.
// jpeg_quality is ignored for PNG.
bool encode_image(const cv::Mat& image, Format format, std::vector<unsigned char>& bytes,
                  std::string& error, int jpeg_quality) {
  if (image.empty() || image.dims != 2) {
    error = "no image to encode";
    return false;
  }
  const int depth = image.depth(), ch = image.channels();
  if (format == Format::png) {
    if ((depth != CV_8U && depth != CV_16U) || (ch != 1 && ch != 3 && ch != 4)) {
      error = "PNG holds 8- or 16-bit images of 1, 3 or 4 channels";
      return false;
    }
    return encode_png(image, bytes, error);
  }
  if (format == Format::jpeg) {
    if (depth != CV_8U || (ch != 1 && ch != 3)) {
      error = "JPEG holds 8-bit images of 1 or 3 channels";
      return false;
    }
    if (jpeg_quality < 1 || jpeg_quality > 100) {
      error = "JPEG quality must be from 1 to 100";
      return false;
    }
    return encode_jpeg(image, jpeg_quality, bytes, error);
  }
  error = "images are written as PNG or JPEG only";
  return false;
}

}  // namespace ImageIO
