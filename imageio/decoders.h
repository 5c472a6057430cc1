// imageio/decoders.h
//
// The decoders of the image reader, one a format, and what they share. Each decoder reads
// the image's size from its header, refuses it beyond the limit before allocating the
// image, and returns the pixels at the file's own depth (8 or 16 bits) as grey (one
// channel) or BGR (three), alpha dropped. decode_image (decode_image.cpp) finishes the
// conversion to what the caller asked for.
#ifndef ELLIPSE_TOOLKIT_IMAGEIO_DECODERS_H
#define ELLIPSE_TOOLKIT_IMAGEIO_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "ImageIO.h"

namespace ImageIO {
namespace detail {

struct Request {
  bool grey = false;       // grey wanted: a decoder whose library converts colour to grey
                           // (libpng, libjpeg) returns grey by it, as cv::imread does
  bool any_depth = false;  // 16 bits kept; otherwise a decoder may reduce to 8 on the way
  long long max_pixels = kDefaultMaxPixels;
};

// Each: the image, CV_8U or CV_16U, one or three channels; false with one line.
bool decode_png(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                std::string& error);
bool decode_jpeg(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                 std::string& error);
bool decode_tiff(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                 std::string& error);
bool decode_webp(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                 std::string& error);
bool decode_bmp(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                std::string& error);
bool decode_pnm(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                std::string& error);

// False with the message when w × h is not a usable size within max_pixels.
bool check_size(long long w, long long h, long long max_pixels, std::string& error);

// BGR (8 or 16 bits) to grey by 0.299 R + 0.587 G + 0.114 B in fixed point of 14 bits
// (the weights and rounding of OpenCV's image decoders) or 15 (those of cv::cvtColor).
void bgr_to_grey(const cv::Mat& bgr, cv::Mat& grey, int shift = 14);

// A library message made one clean line: control characters to spaces, trimmed, at most
// 200 characters.
std::string one_line(const std::string& text);

inline uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
inline uint32_t le16(const unsigned char* p) { return (uint32_t(p[1]) << 8) | p[0]; }
inline uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }

}  // namespace detail
}  // namespace ImageIO

#endif  // ELLIPSE_TOOLKIT_IMAGEIO_DECODERS_H
