// python/images.h
//
// numpy images as OpenCV matrices for the extension's image functions (detect,
// front_view): a cv::Mat header over the array's memory, no copy when the array is
// C-contiguous. Colour images are in the channel order cv2 gives them (BGR, BGRA).
#ifndef ELLIPSE_TOOLKIT_PYTHON_IMAGES_H
#define ELLIPSE_TOOLKIT_PYTHON_IMAGES_H

#include <opencv2/core.hpp>
#include <vector>

#include "EllipseDetection.h"
#include "bindings.h"

namespace ellipse_python {

// An image handed to the library: `mat` points into `keep` (the caller's array, or a
// C-contiguous copy of it), which must outlive it.
struct ImageView {
  cv::Mat mat;
  py::array keep;
};

// Converts `obj` (what = its name in messages): a numpy array of shape (H, W), (H, W, 1),
// (H, W, 3) or (H, W, 4), of dtype uint8, or also uint16 when allow_16bit. TypeError for
// something that is not a numpy array or has another dtype; ValueError for another shape
// and for an empty image (H or W zero) or a side over INT_MAX.
ImageView to_image(const py::handle& obj, bool allow_16bit, const char* what);

// A fresh numpy array (H, W) or (H, W, channels) with a copy of an 8-bit matrix.
py::array from_image(const cv::Mat& mat);

// detect's keyword arguments as the library's parameters (function = the caller's name in
// messages): TypeError for an unknown keyword (all of them named) or a value of the wrong
// type, ValueError for a value out of the library's range.
EllipseDetection::DetectionParams detection_params(const py::dict& kwargs, const char* function);

// detect_ellipses on a numpy image (to_image with 16 bits allowed), the GIL released;
// ValueError for an image over params.max_pixels or one the detector refuses.
std::vector<EllipseDetection::Detection> run_detector(
    const py::handle& image, const EllipseDetection::DetectionParams& params);

void register_detect(py::module_& m);
void register_front_view(py::module_& m);

}  // namespace ellipse_python

#endif  // ELLIPSE_TOOLKIT_PYTHON_IMAGES_H
