// include/ImageIO.h
//
// Reading and writing image files for the programs and the examples, through the format
// libraries themselves (libpng, libjpeg-turbo, libtiff, libwebp; BMP and PNM are read
// here) and with no codec stack behind them: only what a file of the six formats below
// needs is reachable from its bytes.
//
// Formats read (recognised by their signature, never by the file name):
//   PNG    1, 2, 4, 8, 16 bits; grey, grey + alpha, colour, colour + alpha, palette
//   JPEG   baseline and progressive, 8 bits; grey, YCbCr, CMYK/YCCK; the EXIF orientation
//          (APP1) is applied
//   TIFF   the first page; 8 and 16 bits grey, grey + alpha, RGB, RGBA (any compression
//          libtiff decodes, strips or tiles, contiguous or planar); other layouts
//          (palette, 1–4 bits, YCbCr, CMYK, …) through libtiff's RGBA reader, 8 bits
//   WebP   lossy and lossless, with or without alpha; a single frame (animations are
//          refused)
//   BMP    1, 4, 8 bits with a palette (4 and 8 also run-length encoded), 16, 24, 32
//          bits (BI_RGB and BI_BITFIELDS), bottom-up or top-down
//   PNM    P1–P6 (PBM, PGM, PPM, ASCII and binary), maxval up to 65535 (16 bits above 255)
// Alpha is dropped (never composited). The pixels are those cv::imread gives with the
// corresponding flags (see Pixels), colour and grey conversions included.
//
// Limits: the width and height are read from the header and an image of more than
// max_pixels pixels is refused before the decoder allocates for it (kDefaultMaxPixels on
// every program); a file over kMaxFileBytes is refused before it is read. Decoding
// allocates the image, a few rows or one strip or tile, and for some layouts one more
// buffer of the image's size (libtiff's RGBA reader, CMYK JPEG, an EXIF rotation, a
// conversion); a progressive JPEG also its coefficients (2 bytes a sample).
//
// Outcomes: true with the whole image, or false with one line (no newline, no path: the
// caller prefixes the file name) and the output untouched. A truncated or corrupt file is
// refused, never returned with a part filled in: a JPEG whose data end early (libjpeg
// would pad the rest with grey) is "truncated". The libraries' own warnings and errors
// are captured and folded into that line; nothing is written to standard error.
//
// Thread safety: every function may be called from several threads at once.
#ifndef ELLIPSE_TOOLKIT_IMAGE_IO_H
#define ELLIPSE_TOOLKIT_IMAGE_IO_H

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace ImageIO {

constexpr long long kDefaultMaxPixels = 40000000;  // 40 Mpx, every program's limit
constexpr long long kMaxFileBytes = 1LL << 30;     // 1 GiB

enum class Format { unknown, png, jpeg, tiff, webp, bmp, pnm };

// What the decoded image holds; each as cv::imread gives it with the flags named.
enum class Pixels {
  grey,            // CV_8UC1 (IMREAD_GRAYSCALE): colour by 0.299 R + 0.587 G + 0.114 B
  grey_any_depth,  // CV_8UC1 or CV_16UC1 (IMREAD_GRAYSCALE | IMREAD_ANYDEPTH)
  colour,          // CV_8UC3, BGR (IMREAD_COLOR): grey repeated in the three channels
  any_colour,      // CV_8UC1 for grey files, CV_8UC3 BGR otherwise (IMREAD_ANYCOLOR)
};

// The format of an encoded image from its first bytes; unknown when none matches.
Format detect_format(const unsigned char* bytes, size_t size);
const char* format_name(Format format);  // "PNG", "JPEG", …; "unknown"

// Decodes an encoded image.
//   bytes, size   the whole file (read only)
//   pixels        what to return, as above
//   max_pixels    refuse an image whose header claims more pixels (> 0)
//   image         output; untouched on false
//   error         output on false: one line for the user
// False for an empty input, an unknown format, a header that cannot be parsed, a size of
// zero or over max_pixels, an unsupported layout, and data the decoder rejects (truncated
// or corrupt).
bool decode_image(const unsigned char* bytes, size_t size, Pixels pixels, long long max_pixels,
                  cv::Mat& image, std::string& error);

// Reads the whole of a regular file into bytes (ToolkitFiles::read_regular with
// kMaxFileBytes). The file is opened without blocking and checked with fstat before
// anything is read, so a FIFO, a device, a socket or a directory gives a message at once
// instead of a hang ("it is a pipe, not a regular file", "it is a directory", …; see
// ToolkitFiles.h). False, with one line and bytes untouched, for those, a missing or
// unreadable file, one over kMaxFileBytes, and one whose length changes while it is read.
bool read_file(const std::string& path, std::vector<unsigned char>& bytes, std::string& error);

// read_file, then decode_image.
bool read_image(const std::string& path, Pixels pixels, long long max_pixels, cv::Mat& image,
                std::string& error);

// The format an output file name asks for, by its extension (case-insensitive): ".png"
// gives png, ".jpg", ".jpeg", ".jpe" give jpeg; any other unknown.
Format output_format(const std::string& path);

// Encodes an image as PNG (8 or 16 bits, 1, 3 or 4 channels, BGR(A)) or JPEG (8 bits,
// 1 or 3 channels; quality 1–100). False, with a message and bytes untouched, for another
// type or format, an empty image, or an encoder error.
bool encode_image(const cv::Mat& image, Format format, std::vector<unsigned char>& bytes,
                  std::string& error, int jpeg_quality = 95);

// Writes images to files, all or none, in the format each file name's extension gives.
// Each is encoded in memory first, then all are written by ToolkitFiles::write_all_or_none:
// a path that is a regular file, or does not exist, is written under a temporary name in
// the same directory, checked to its end (every write and the close) and renamed over the
// path once every file is written, so that a failure leaves neither a half file nor a
// changed one; an existing file keeps its permissions. A symbolic link is followed: the
// file it points to is replaced, not the link. An existing path that is not a regular file
// (a device such as /dev/full, a FIFO) is written directly, checked (a FIFO without a
// reader is an error, not a wait). A directory, and a file the caller may not write, are
// refused.
//   paths, images  as many of each (at least one)
//   error          output on false: one line that names the path, "PATH: reason" (an
//                  encoder's reason, or "cannot write: " and the writer's)
bool write_images(const std::vector<std::string>& paths, const std::vector<cv::Mat>& images,
                  std::string& error, int jpeg_quality = 95);
bool write_image(const std::string& path, const cv::Mat& image, std::string& error,
                 int jpeg_quality = 95);

}  // namespace ImageIO

#endif  // ELLIPSE_TOOLKIT_IMAGE_IO_H
