// include/FrontView.h
//
// The front view of a circle's plane from a photograph taken with a known pinhole camera:
// pixel coordinates as image files have them, both planes an imaged circle admits, and a
// rectified rendering of either one (OpenCV images; cv::Mat is only forward declared, so
// this header needs no OpenCV).
//
// Frames:
//   pixel   origin at the centre of the top-left pixel, x to the right, y down; pixel
//           (i, j) of an image is row i, column j, at (x, y) = (j, i)
//   camera  x right, y down, z forward along the optical axis, origin at the centre of
//           projection; the pixel (x, y) sees the ray (x − cx, y − cy, f)
// Conics θ in pixel coordinates follow the f0-scaled convention of EllipseFitting.h, as
// ellipse_fit prints them for points in pixels.
#ifndef ELLIPSE_TOOLKIT_FRONT_VIEW_H
#define ELLIPSE_TOOLKIT_FRONT_VIEW_H

#include <string>

#include <Eigen/Core>

#include "EllipseFitting.h"

namespace cv {
class Mat;
}

namespace EllipseAnalysis {

// A pinhole camera: focal length and principal point in pixels.
struct Camera {
  double focal = 0;                                     // > 0
  Eigen::Vector2d principal = Eigen::Vector2d::Zero();  // pixel frame
};

// The centre of a cols × rows image in the pixel frame, ((cols − 1)/2, (rows − 1)/2): the
// default principal point.
Eigen::Vector2d image_centre(int cols, int rows);

// The direction of the ray of a pixel in the camera frame, (x − cx, y − cy, f) (not
// normalised; its third component is the focal length).
Eigen::Vector3d pixel_to_ray(const Camera& camera, const Eigen::Vector2d& pixel);

// The pixel where the camera-frame point X projects: (cx + f X/Z, cy + f Y/Z). False,
// pixel untouched, unless Z > 0 (the point in front of the camera).
bool camera_to_pixel(const Camera& camera, const Eigen::Vector3d& X, Eigen::Vector2d& pixel);

// The conic θ of the pixel frame as the f0-scaled Q of principal-point coordinates
// (x − cx, y − cy), the coordinates the plane reconstruction and center_of_circle take:
// Q' = Tᵀ Q T with T the translation by the principal point in f0 units. Any scale of θ.
Eigen::Matrix3d conic_to_camera(const EllipseFitting::Vector6d& theta, const Camera& camera,
                                double f0);

// One plane that carries a circle of known radius seen as an ellipse.
struct CirclePose {
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();  // unit, camera frame, towards the camera
  double distance = 0;  // of the plane from the centre of projection, the radius's unit
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();  // the circle's centre, camera frame
  Eigen::Vector2d centre_image = Eigen::Vector2d::Zero();  // its image, pixel frame
};

enum class PoseStatus {
  ok,
  not_an_ellipse,  // θ is no real ellipse (conic_to_ellipse refuses it)
  bad_camera,      // focal length not finite and positive, principal point not finite
  bad_radius,      // radius not finite and positive
  no_solution,     // the eigen-decomposition failed, or a result is not finite
  behind_camera,   // the circle's centre would not lie in front of the camera (Z ≤ 0)
};

// Both planes whose circle of the given radius the camera sees as the ellipse θ (pixel
// frame), from supporting_planes and center_of_circle on conic_to_camera(θ): each normal
// is turned towards the camera (normal · centre < 0), and centre = t · ray(centre_image)
// with t > 0 so that normal · centre = −distance. poses[0] is the plane whose normal is
// nearer the optical axis (the less tilted one; for an ellipse seen head-on both are the
// same plane), poses[1] the other.
//   theta    the ellipse, pixel frame (read only), any scale
//   camera   as above
//   radius   the circle's radius, in the unit wanted for distance and centre
//   f0       scale constant of θ
//   poses    output, two entries, written only when the result is ok
// Closed form: one 3×3 eigen-decomposition, no allocation.
PoseStatus circle_poses(const EllipseFitting::Vector6d& theta, const Camera& camera,
                        double radius, double f0, CirclePose poses[2]);

// The tilt of a plane: the angle between its normal and the optical axis, in degrees,
// from 0 (facing the camera) to 90 (seen edge-on).
double tilt_deg(const CirclePose& pose);

// The two planes of circle_poses are ordered by tilt, but an ellipse is the image of a
// circle in either plane exactly, so the order is a convention, not evidence: it favours
// the plane that faces the camera more. When the two tilts are within kAmbiguousTiltDeg
// the convention does not tell them apart (near the principal point the two tilts are
// close: 50.0° and 48.4° for a circle tilted by 50° on the optical axis), and the choice
// has to come from elsewhere: the two views, a second circle or a known shape on the plane.
constexpr double kAmbiguousTiltDeg = 5.0;

// True when the two poses are different planes (their normals more than
// kAmbiguousTiltDeg apart) whose tilts differ by less than kAmbiguousTiltDeg. Planes
// whose normals are that close give nearly the same view, and the choice does not matter.
bool poses_ambiguous(const CirclePose poses[2]);

// The size and scale of a front view: the circle's centre at the output's centre
// image_centre(cols, rows), `scale` output pixels per unit of the radius.
struct ViewFrame {
  int cols = 0, rows = 0;  // 0 × 0: chosen by complete_view_frame
  double scale = 0;        // 0: chosen by complete_view_frame
};

// The largest front view complete_view_frame accepts: each side and the pixel count.
constexpr int kMaxViewSide = 16384;
constexpr long long kMaxViewPixels = 64LL * 1024 * 1024;
// Where a default view stops growing: a square of 16 M pixels, written in seconds.
constexpr int kMaxDefaultViewSide = 4096;

// Fills in what frame leaves to be chosen, so that the whole circle and a margin of half
// its radius all round are in view:
//   nothing given   scale = max(a, 8) / radius, a square of side 2 ⌈1.5 · scale · radius⌉
//                   (the circle about as many pixels across as the ellipse's major axis),
//                   the scale lowered to make that side kMaxDefaultViewSide when larger
//   scale only      the square of side 2 ⌈1.5 · scale · radius⌉
//   size only       scale = min(cols, rows) / (3 · radius)
//   both            as given
//   semi_major_px   the ellipse's semi-major axis a in pixels (used when nothing is given)
//   radius          the circle's radius, > 0
// False, frame partly filled, when a given or computed value is out of range: scale not
// finite and positive, a side below 1 or above kMaxViewSide, more than kMaxViewPixels
// pixels, or only one of cols and rows given.
bool complete_view_frame(double semi_major_px, double radius, ViewFrame& frame);

// The homography H that takes a pixel of the front view to the input pixel it shows:
// with the plane's axes e1 = normalised(x̂ − (x̂ · n) n) (the camera's x axis laid on the
// plane; ŷ instead when the plane is seen edge-on along x) and e2 = e1 × n, the output
// pixel p shows the plane point centre + ((p − o)/scale) in (e1, e2), o = image_centre of
// the output, and H = K [e1 e2 centre] S with K the camera matrix and S that shift and
// scale. The view is from the camera's side of the plane, not mirrored, its x axis along
// the camera's as far as the tilt allows.
Eigen::Matrix3d front_view_homography(const CirclePose& pose, const Camera& camera,
                                      const ViewFrame& frame);

// How render_front_view samples the photograph at the point an output pixel shows, as
// OpenCV's warps do (positions to 1/32 pixel, weights in fixed point):
//   nearest  the nearest pixel (jagged edges when the view magnifies)
//   linear   bilinear, from the 2 × 2 pixels around the point (the default)
//   cubic    bicubic (Keys' kernel, a = −0.75), from the 4 × 4 pixels around it: sharper
//            than linear, with a slight overshoot at hard edges
// Neighbours outside src count as black.
enum class Interpolation { nearest, linear, cubic };

// The names "nearest", "linear" and "cubic" (as ellipse_front and Python take them) to
// the enum; false, out untouched, for any other text.
bool parse_interpolation(const std::string& name, Interpolation& out);

// Renders the front view of src for the pose into dst (allocated here as frame.rows ×
// frame.cols of src's type): each output pixel takes src at H applied to it, sampled as
// `interpolation` says, black outside src and wherever the plane point lies behind the
// camera (beyond the plane's horizon in the photograph).
//   src     8-bit image of one, three or four channels (read only)
//   frame   complete (complete_view_frame)
// False, dst untouched, for an empty or unsupported src, a frame that is not complete, an
// interpolation outside the enum, or a failed allocation. One pass over the output,
// allocates dst only.
bool render_front_view(const cv::Mat& src, const CirclePose& pose, const Camera& camera,
                       const ViewFrame& frame, cv::Mat& dst,
                       Interpolation interpolation = Interpolation::linear);

}  // namespace EllipseAnalysis

#endif  // ELLIPSE_TOOLKIT_FRONT_VIEW_H
