// include/EllipseDetection.h
//
// Finding ellipses in images: from a grey or colour image to a list of fitted ellipses,
// sorted by how well the image supports each one.
//
// The stages (each in its own source under detection/): edges with sub-pixel positions and
// gradient directions, linked into chains and split into smooth arcs at corners and
// inflections; arcs grouped into ellipse candidates by geometric and gradient-polarity
// consistency; each candidate fitted by hyper-renormalization on its pooled edge points
// (the ellipse-specific direct fit when that gives no ellipse) and validated against the
// edge image along the whole fitted ellipse; duplicates merged. A second pass at half
// resolution (one pyramid level) finds large ellipses whose full-resolution edges are weak
// or broken, and confirms each on the full-resolution edges. Outlines whose polarity changes
// along them (a disc whose grey lies between its background's) are found by a pass of their
// own on the edges the others left: pieces of edge linked where the polarity flips at a
// junction with an edge that meets the outline.
//
// Conventions: pixel units, origin at the centre of the top-left pixel, x to the right, y
// down. The angle of an ellipse is that of its first semi-axis a, measured from +x towards
// +y (the sense cv::ellipse draws with). θ follows EllipseFitting.h with f0 = kDetectionF0.
//
// A drawn ring (an outlined ellipse) has two edges of opposite polarity, inner and outer:
// the detector reports the mid-line of the pair, one ellipse, with the two supports added.
// Two such edges further apart than a drawn stroke (over 7 px and a tenth of the outer
// semi-minor axis: a cup's wall, a sign's border) are the rim of an object, reported by its
// outer edge.
// The two sides of a stroke that ends (a letter C or G: one edge chain runs along both and
// round the stroke's ends) are not a ring, and a single edge with the other side of a
// stroke beside it along much of its support (the bowl of a d) is not an ellipse.
//
// Thread safety: detect_ellipses keeps no state between calls that could change a result
// and does not use the process-wide random generator; calls on different images may run
// concurrently. Each thread keeps its image-sized scratch buffers from one call to the next
// (about 23 bytes a pixel of the largest image since, for images of up to 3072 x 2048: at
// most about 80 MB a thread), so that a stream of frames does not allocate them again.
#ifndef ELLIPSE_TOOLKIT_ELLIPSE_DETECTION_H
#define ELLIPSE_TOOLKIT_ELLIPSE_DETECTION_H

#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "EllipseFitting.h"

namespace EllipseDetection {

constexpr double kDetectionF0 = 600.0;  // f0 of Detection::theta

// Settings; the defaults work on ordinary photographs and need no tuning per image (the
// edge thresholds come from each image's own gradient statistics).
struct DetectionParams {
  double min_semi_axis = 6.0;   // smallest semi-minor axis reported, pixels; > 0
  double max_semi_axis = 0.0;   // largest semi-major axis reported, pixels; 0: the image
                                // diagonal
  int max_count = 0;            // keep only the best max_count ellipses; 0: all
  double min_score = 0.55;      // smallest score reported, in (0, 1]
  double blur_sigma = 1.0;      // Gaussian smoothing before the gradients, pixels; 0: none
  double edge_floor = 24.0;     // lowest hysteresis high threshold on the Sobel gradient
                                // magnitude (a clean step of 6 grey levels)
  double support_distance = 1.5;   // an edge supports the ellipse within this distance
                                   // along the normal, pixels (plus 0.5% of a)
  double support_angle_deg = 25.0;  // and with its gradient within this angle of the normal
  long long max_pixels = 40000000;  // larger images are refused (false); ImageIO's
                                    // kDefaultMaxPixels
};

// Standard errors of a detection's centre, semi-axes and angle: the spread of each value
// over repeated images of the scene with fresh noise, with, for the semi-axes and the
// angle, the errors common to the whole outline that no number of edge points averages
// away. In the units of the values they belong to: pixels, and radians for the angle (the
// programs and Python give the angle's in degrees, beside angle_deg). ±1.96 of them cover
// the true value about 95% of the time on the generated scenes for semi-minor axes of
// 12 px and more (docs/detect_uncertainty.md: 0.92 to 0.96 per quantity); heavy blur,
// JPEG and occluders make them too small, under 12 px they are larger than the errors.
//
// Model (detection/uncertainty.cpp, detection_stages.h): the edge points supporting the
// detection (each of a ring's two edges) are the outline plus an error along its normal,
// whose level is estimated from their own residuals; the fitting library's first-order
// covariance of the fit (hyper-renormalization's) is scaled for the correlation of
// neighbouring edge points along the smoothed outline (over the scale of blur_sigma and
// the Sobel kernel). The semi-axes add an outline-wide offset of the edges (0.02 px) and
// the shift of a blurred curved edge towards its centre of curvature (s² κ / 2, s² =
// blur_sigma² + 0.5, κ the curvature at the axis' ends), which the detector leaves
// uncorrected; the angle adds the turn of the outline that an outline-wide error of
// 0.02 px makes. The centre is free of both (they are the same on opposite sides).
//
// NaN where there is no estimate: fewer than twelve supporting edge points, fewer than
// six fitted points per independent one, or a fit whose covariance cannot be formed (all
// three NaN then). The angle's alone is NaN where the angle is not determined: a circle,
// or an outline that is a circle within its uncertainty (a first-order error above π/√12,
// the spread of an angle drawn uniformly over its half turn). Near-circles below that get
// large first-order values, less reliable than the others.
struct StdErrors {
  Eigen::Vector2d centre = Eigen::Vector2d::Constant(EllipseFitting::kNaN);     // px
  Eigen::Vector2d semi_axes = Eigen::Vector2d::Constant(EllipseFitting::kNaN);  // of a, b; px
  double angle = EllipseFitting::kNaN;                                          // radians
};

struct Detection {
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();  // pixels
  double a = 0, b = 0;   // semi-axes, a ≥ b > 0, pixels
  double angle = 0;      // radians in (−π/2, π/2], direction of a from +x towards +y
  EllipseFitting::Vector6d theta = EllipseFitting::Vector6d::Zero();  // unit norm, f0 600
  // The fraction of the ellipse's perimeter inside the image (arc-length weighted) along
  // which an edge pixel lies within the support distance with its gradient along the
  // ellipse's normal, pointing the same way (in or out) all round (either way for an outline
  // whose polarity changes). In [0, 1].
  double score = 0;
  int support = 0;       // edge pixels that gave that support
  double residual = 0;   // RMS distance of those edge pixels from the ellipse, pixels
  int polarity = 0;      // +1 the inside is brighter than the outside, −1 darker, 0 a ring
                         // or an outline brighter than its surround in places and darker
                         // in others (a disc on a checkerboard)
  StdErrors std_errors;  // of centre, a and b, angle (see StdErrors)
};

// What a call found on the way, for diagnostics and the evaluation.
struct DetectionStats {
  int width = 0, height = 0;
  double low_threshold = 0, high_threshold = 0;  // hysteresis thresholds used
  int edge_pixels = 0, chains = 0, arcs = 0, candidates = 0, validated = 0;
};

// Finds the ellipses of an image.
//   image    8-bit or 16-bit, one, three (BGR) or four (BGRA) channels; read only.
//            16-bit images are scaled to 8 bits by their own range.
//   params   as above
//   found    output: the ellipses, best score first (ties by support, then position);
//            cleared first
//   stats    optional counts
// False, with found empty, when the image is empty, of another type, or has more than
// params.max_pixels pixels, or params are out of range. An image without ellipses gives
// true and an empty list. Time and memory grow with the pixel count (a few passes of
// OpenCV's filters) and with the number of edge pixels (linking, arcs, a spatial grid of
// arcs for the grouping), not with their square.
bool detect_ellipses(const cv::Mat& image, const DetectionParams& params,
                     std::vector<Detection>& found, DetectionStats* stats = nullptr);

// The image reader of the detection programs (a thin layer over ImageIO.h's reader).
//
// Decodes an encoded image (PNG, JPEG, TIFF, WebP, BMP, PGM/PPM/PBM) into an 8-bit grey
// image: the grey of cv::imread's IMREAD_GRAYSCALE | IMREAD_ANYDEPTH, 16-bit images then
// scaled by their own range. The dimensions are read from the format's header before
// anything is decoded, so an image whose header claims more than max_pixels pixels is
// refused without the decoder allocating for it.
//   bytes, size   the encoded file (read only)
//   max_pixels    refuse larger images
//   grey          output, CV_8UC1; untouched on false
//   error         output on false: one line without a newline, for the user
// False for an empty input, an unknown or unsupported format, a header that cannot be
// parsed, a size of zero or over max_pixels, and data the decoder rejects (truncated or
// corrupt files included: never a partly decoded image).
bool decode_grey_image(const unsigned char* bytes, size_t size, long long max_pixels,
                       cv::Mat& grey, std::string& error);

// Reads the file at path (a regular file of at most 1 GiB, opened without blocking, so a
// FIFO or a device is refused at once) and decodes it as above. The error names no path:
// callers prefix it.
bool read_grey_image(const std::string& path, long long max_pixels, cv::Mat& grey,
                     std::string& error);

}  // namespace EllipseDetection

#endif  // ELLIPSE_TOOLKIT_ELLIPSE_DETECTION_H
