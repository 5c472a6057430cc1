// detection/image_input.cpp
//
// Reading images for the detector: the toolkit's image reader (ImageIO.h) decodes the
// file as cv::imread's IMREAD_GRAYSCALE | IMREAD_ANYDEPTH would, with the size checked
// from the header before anything is allocated, and 16-bit images are then scaled to 8
// bits by their own range (to_grey8, also what detect_ellipses does with its input).
#include <opencv2/imgproc.hpp>

#include "ImageIO.h"
#include "detection_stages.h"

namespace EllipseDetection {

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

namespace {

bool to_detector_grey(const cv::Mat& decoded, cv::Mat& grey, std::string& error) {
  cv::Mat out;
  if (!stages::to_grey8(decoded, out)) {
    error = "the image data cannot be decoded";
    return false;
  }
  grey = out;
  return true;
}

}  // namespace

bool decode_grey_image(const unsigned char* bytes, size_t size, long long max_pixels,
                       cv::Mat& grey, std::string& error) {
  cv::Mat decoded;
  return ImageIO::decode_image(bytes, size, ImageIO::Pixels::grey_any_depth, max_pixels,
                               decoded, error) &&
         to_detector_grey(decoded, grey, error);
}

bool read_grey_image(const std::string& path, long long max_pixels, cv::Mat& grey,
                     std::string& error) {
  cv::Mat decoded;
  return ImageIO::read_image(path, ImageIO::Pixels::grey_any_depth, max_pixels, decoded,
                             error) &&
         to_detector_grey(decoded, grey, error);
}

}  // namespace EllipseDetection
