// analysis/front_view.cpp
//
// The front view of a circle's plane for a camera of any focal length and principal
// point. The conic is moved from the pixel frame to principal-point coordinates, where
// the plane reconstruction's ray (x, y, f) is the camera frame's (x right, y down, z
// forward); both planes come from supporting_planes and their centres from
// center_of_circle. The view is a homography from output pixels to input pixels through
// a frame laid on the plane, rendered by OpenCV's perspective warp (bilinear by default),
// with the part of the plane beyond its horizon blanked.
//
// Conventions: θ and Q are f0-scaled (x/f0, y/f0, 1); points in pixels; see FrontView.h
// for the frames.
#include "FrontView.h"

#include <cmath>
#include <new>

#include <Eigen/Geometry>  // cross product

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseAnalysis.h"

namespace EllipseAnalysis {

namespace {

bool finite(const Eigen::Vector3d& v) { return v.allFinite(); }

// The ray coordinates of a principal-point image point: (x, y, f).
Eigen::Vector3d ray(const Eigen::Vector2d& c, double f) { return Eigen::Vector3d(c(0), c(1), f); }

// The pose of one plane normal: oriented towards the camera, centre on the plane.
bool make_pose(const Eigen::Matrix3d& Q, Eigen::Vector3d n, double h, const Camera& camera,
               double f0, CirclePose& pose) {
  Eigen::Vector2d c;
  center_of_circle(Q, n, c, camera.focal, f0);
  const Eigen::Vector3d d = ray(c, camera.focal);
  double along = n.dot(d);
  if (along > 0) {  // the centre is in front (d has z = f > 0): n must point back at us
    n = -n;
    along = -along;
  }
  const double t = h / -along;
  pose.normal = n;
  pose.distance = h;
  pose.centre = t * d;
  pose.centre_image = c + camera.principal;
  return finite(pose.normal) && std::isfinite(h) && finite(pose.centre) &&
         pose.centre_image.allFinite();
}

}  // namespace

Eigen::Vector2d image_centre(int cols, int rows) {
  return Eigen::Vector2d((cols - 1) * 0.5, (rows - 1) * 0.5);
}

Eigen::Vector3d pixel_to_ray(const Camera& camera, const Eigen::Vector2d& pixel) {
  return ray(pixel - camera.principal, camera.focal);
}

bool camera_to_pixel(const Camera& camera, const Eigen::Vector3d& X, Eigen::Vector2d& pixel) {
  if (!(X(2) > 0)) return false;
  pixel = camera.principal + camera.focal / X(2) * Eigen::Vector2d(X(0), X(1));
  return true;
}

Eigen::Matrix3d conic_to_camera(const EllipseFitting::Vector6d& theta, const Camera& camera,
                                double f0) {
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(0, 2) = camera.principal(0) / f0;
  T(1, 2) = camera.principal(1) / f0;
  return T.transpose() * EllipseFitting::toMatrix3d(theta) * T;
}

PoseStatus circle_poses(const EllipseFitting::Vector6d& theta, const Camera& camera,
                        double radius, double f0, CirclePose poses[2]) {
  if (!(std::isfinite(camera.focal) && camera.focal > 0) || !camera.principal.allFinite()) {
    return PoseStatus::bad_camera;
  }
  if (!(std::isfinite(radius) && radius > 0)) return PoseStatus::bad_radius;
  Eigen::Vector2d centre;
  double a, b, angle;
  if (!EllipseFitting::conic_to_ellipse(theta, f0, centre, a, b, angle)) {
    return PoseStatus::not_an_ellipse;
  }
  // Scaled to unit norm first: the reconstruction does not depend on the scale, and its
  // intermediate products stay in range for any θ conic_to_ellipse accepts.
  const Eigen::Matrix3d Q = conic_to_camera(theta / theta.norm(), camera, f0);
  Eigen::Vector3d normals[2];
  double h;
  if (!supporting_planes(Q, radius, normals, &h, camera.focal, f0)) {
    return PoseStatus::no_solution;
  }
  CirclePose found[2];
  for (int i = 0; i < 2; ++i) {
    if (!make_pose(Q, normals[i], h, camera, f0, found[i])) return PoseStatus::no_solution;
    if (!(found[i].centre(2) > 0)) return PoseStatus::behind_camera;
  }
  // The less tilted plane first: its normal has the larger |z| (both are unit vectors).
  const bool swap = std::fabs(found[1].normal(2)) > std::fabs(found[0].normal(2));
  poses[0] = found[swap ? 1 : 0];
  poses[1] = found[swap ? 0 : 1];
  return PoseStatus::ok;
}

double tilt_deg(const CirclePose& pose) {
  return std::acos(std::fmin(1.0, std::fabs(pose.normal(2)))) * (180 / M_PI);
}

bool poses_ambiguous(const CirclePose poses[2]) {
  const double cos_between = poses[0].normal.normalized().dot(poses[1].normal.normalized());
  const double between =
      std::acos(std::fmax(-1.0, std::fmin(1.0, cos_between))) * (180 / M_PI);
  return between > kAmbiguousTiltDeg &&
         std::fabs(tilt_deg(poses[0]) - tilt_deg(poses[1])) < kAmbiguousTiltDeg;
}

bool parse_interpolation(const std::string& name, Interpolation& out) {
  if (name == "nearest") {
    out = Interpolation::nearest;
  } else if (name == "linear") {
    out = Interpolation::linear;
  } else if (name == "cubic") {
    out = Interpolation::cubic;
  } else {
    return false;
  }
  return true;
}

bool complete_view_frame(double semi_major_px, double radius, ViewFrame& frame) {
  if (!(std::isfinite(radius) && radius > 0)) return false;
  const bool sized = frame.cols != 0 || frame.rows != 0;
  if (sized && (frame.cols < 1 || frame.rows < 1)) return false;
  // The square that holds the circle and half a radius all round at a scale.
  auto square = [&](double scale) { return 2 * std::ceil(1.5 * scale * radius); };
  if (frame.scale == 0 && !sized) {
    if (!std::isfinite(semi_major_px)) return false;
    double scale = std::fmax(semi_major_px, 8.0) / radius;
    if (square(scale) > kMaxDefaultViewSide) scale = kMaxDefaultViewSide / (3 * radius);
    frame.scale = scale;
  } else if (frame.scale == 0) {
    frame.scale = std::fmin(frame.cols, frame.rows) / (3 * radius);
  }
  if (!(std::isfinite(frame.scale) && frame.scale > 0)) return false;
  if (!sized) {
    const double side = square(frame.scale);
    if (!(side <= kMaxViewSide)) return false;
    frame.cols = frame.rows = static_cast<int>(std::fmax(side, 2.0));
  }
  return frame.cols <= kMaxViewSide && frame.rows <= kMaxViewSide &&
         static_cast<long long>(frame.cols) * frame.rows <= kMaxViewPixels;
}

Eigen::Matrix3d front_view_homography(const CirclePose& pose, const Camera& camera,
                                      const ViewFrame& frame) {
  const Eigen::Vector3d& n = pose.normal;
  Eigen::Vector3d e1 = Eigen::Vector3d::UnitX() - n(0) * n;
  if (e1.norm() < 1e-6) e1 = Eigen::Vector3d::UnitY() - n(1) * n;  // seen edge-on along x
  e1.normalize();
  const Eigen::Vector3d e2 = e1.cross(n);

  Eigen::Matrix3d K;
  K << camera.focal, 0, camera.principal(0), 0, camera.focal, camera.principal(1), 0, 0, 1;
  Eigen::Matrix3d P;
  P.col(0) = e1;
  P.col(1) = e2;
  P.col(2) = pose.centre;
  const Eigen::Vector2d o = image_centre(frame.cols, frame.rows);
  Eigen::Matrix3d S;
  S << 1 / frame.scale, 0, -o(0) / frame.scale, 0, 1 / frame.scale, -o(1) / frame.scale, 0, 0,
      1;
  return K * P * S;
}

bool render_front_view(const cv::Mat& src, const CirclePose& pose, const Camera& camera,
                       const ViewFrame& frame, cv::Mat& dst, Interpolation interpolation) {
  int flag;
  switch (interpolation) {
    case Interpolation::nearest:
      flag = cv::INTER_NEAREST;
      break;
    case Interpolation::linear:
      flag = cv::INTER_LINEAR;
      break;
    case Interpolation::cubic:
      flag = cv::INTER_CUBIC;
      break;
    default:
      return false;
  }
  if (src.empty() || src.dims != 2 || src.depth() != CV_8U || src.channels() == 2 ||
      src.channels() > 4) {
    return false;
  }
  if (frame.cols < 1 || frame.rows < 1 || !(frame.scale > 0) ||
      static_cast<long long>(frame.cols) * frame.rows > kMaxViewPixels) {
    return false;
  }
  const Eigen::Matrix3d H = front_view_homography(pose, camera, frame);
  if (!H.allFinite()) return false;
  cv::Mat out, map(3, 3, CV_64F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) map.at<double>(i, j) = H(i, j);
  try {
    cv::warpPerspective(src, out, map, cv::Size(frame.cols, frame.rows),
                        flag | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The homography's third row is the depth of the plane point, up to a positive factor
  // (K and S keep its sign): where it is not positive the point lies behind the camera
  // and the warp would show the photograph mirrored through the centre of projection.
  const std::size_t px = out.elemSize();
  for (int i = 0; i < out.rows; ++i) {
    unsigned char* row = out.ptr<unsigned char>(i);
    for (int j = 0; j < out.cols; ++j) {
      if (!(H(2, 0) * j + H(2, 1) * i + H(2, 2) > 0)) {
        for (std::size_t k = 0; k < px; ++k) row[j * px + k] = 0;
      }
    }
  }
  dst = out;
  return true;
}

}  // namespace EllipseAnalysis
