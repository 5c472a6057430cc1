// tests/reference/front_image_of_the_circle.cpp
//
// The straightforward front image (every output pixel sampled through get_pixels), kept
// as the reference the bit-exact test compares the library's faster rendering with.
// Same code; only the namespace differs.
#include <cmath>
#include <cstddef>

#include <Eigen/LU>  // 3×3 inverse
#include <opencv2/core.hpp>

#include "EllipseAnalysis.h"
#include "reference.h"

namespace reference {

using namespace EllipseAnalysis;

namespace {

// Truncates d toward zero into out when the result fits an int; false otherwise (also for
// NaN), so that no out-of-range conversion ever happens.
bool truncate_to_int(double d, int& out) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return false;
  out = static_cast<int>(d);
  return true;
}

// H maps the scaled homogeneous vector of a front-image point to that of its input-image
// point. False, with H untouched, when the plane reconstruction or the centre fails.
bool set_convert_matrix(const Eigen::Matrix3d& Q, double r, Eigen::Matrix3d& H, double f,
                        double f0) {
  Eigen::Vector3d n;
  double h;  // the plane's distance; the view does not need it
  if (!supporting_plane_reconstruction(Q, r, n, &h, f, f0)) return false;
  Eigen::Vector2d c;
  if (!center_of_circle(Q, n, c, f, f0)) return false;

  // The rotation below is frontal for a normal pointing back at the camera (n_z < 0);
  // the reconstruction may return either orientation. c does not depend on it.
  if (n(2) > 0) n = -n;

  // Axis ℓ' = n × (0, 0, 1) and angle asin |ℓ'|. A normal along the optical axis has no
  // axis: the camera already faces the plane and the rotation is the identity.
  const double lx = n(1), ly = -n(0);
  const double s = std::sqrt(lx * lx + ly * ly);
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  if (s > 0) {
    // |n| = 1 up to rounding; asin of a value just above 1 would be NaN.
    const double omega = std::asin(s < 1 ? s : 1.0);
    const double ux = lx / s, uy = ly / s, uz = 0;
    const double co = std::cos(omega), si = std::sin(omega), one_co = 1 - co;
    R << co + one_co * ux * ux, one_co * ux * uy - si * uz, one_co * ux * uz + si * uy,
         one_co * uy * ux + si * uz, co + one_co * uy * uy, one_co * uy * uz - si * ux,
         one_co * uz * ux - si * uy, one_co * uz * uy + si * ux, co + one_co * uz * uz;
  }

  const double sc[3] = {f0, f0, f};
  Eigen::Matrix3d A;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A(i, j) = R(i, j) * sc[i] / sc[j];

  // Shift so that the circle's centre lands at the origin of the front image.
  const Eigen::Vector3d ct(c(0) / f0, c(1) / f0, 1);
  const Eigen::Vector3d v = A.transpose() * ct;
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(0, 2) = -v(0) / v(2);
  T(1, 2) = -v(1) / v(2);

  const Eigen::Matrix3d G = T * A.transpose();
  H = G.inverse();
  return true;
}

// Bilinear sample of one channel at column x, row y; 0 unless all four neighbours lie in
// the image. The bounds are tested on the doubles (⌊x⌋ ≥ 0 ⇔ x ≥ 0, ⌈x⌉ ≤ cols − 1 ⇔
// x ≤ cols − 1), so only in-range values are converted to integers.
unsigned char get_pixels(const cv::Mat& image, double x, double y, int channel) {
  if (!(x >= 0 && y >= 0 && x <= image.cols - 1 && y <= image.rows - 1)) return 0;
  const int x0 = static_cast<int>(std::floor(x)), x1 = static_cast<int>(std::ceil(x));
  const int y0 = static_cast<int>(std::floor(y)), y1 = static_cast<int>(std::ceil(y));

  const std::size_t step = image.step[0], px = image.elemSize();
  const unsigned char* data = image.data;
  auto at = [&](int row, int col) {
    return static_cast<double>(data[row * step + col * px + channel]);
  };
  const double p00 = at(y0, x0), p01 = at(y0, x1), p10 = at(y1, x0), p11 = at(y1, x1);
  const double fx = x - x0, fy = y - y0;
  const double value = (1 - fy) * ((1 - fx) * p00 + fx * p01) + fy * ((1 - fx) * p10 + fx * p11);

  const double rounded = value + 0.5;
  if (!(rounded > 0)) return 0;
  if (rounded >= 255) return 255;
  return static_cast<unsigned char>(rounded);
}

bool supported(const cv::Mat& m) {
  return m.dims == 2 && m.depth() == CV_8U && (m.channels() == 1 || m.channels() == 3);
}

}  // namespace

bool front_image_of_the_circle(const Eigen::Matrix3d& Q, double r, cv::Mat& src, cv::Mat& dst,
                               double f, double f0) {
  Eigen::Matrix3d H;
  if (!set_convert_matrix(Q, r, H, f, f0)) return false;
  if (src.channels() != dst.channels()) return false;
  if (!supported(src) || !supported(dst)) return false;  // dst untouched

  const int src_half_rows = src.rows / 2, src_half_cols = src.cols / 2;
  const int dst_half_rows = dst.rows / 2, dst_half_cols = dst.cols / 2;
  const bool three = dst.channels() == 3;
  const std::size_t step = dst.step[0];
  for (int i = 0; i < dst.rows; ++i) {
    unsigned char* row = dst.data + i * step;
    const double X = (dst_half_rows - i) / f0;
    for (int j = 0; j < dst.cols; ++j) {
      const double Y = (j - dst_half_cols) / f0;
      const double a = H(0, 0) * X + H(0, 1) * Y + H(0, 2);
      const double b = H(1, 0) * X + H(1, 1) * Y + H(1, 2);
      const double w = H(2, 0) * X + H(2, 1) * Y + H(2, 2);
      // Positions beyond the int range (or non-finite, on the vanishing line) are outside
      // the image: they sample as 0 like any other outside position.
      int u, v;
      if (!truncate_to_int(f0 * b / w + src_half_cols, u) ||
          !truncate_to_int(src_half_rows - f0 * a / w, v))
        u = v = -1;
      if (three) {
        for (int k = 0; k < 3; ++k) row[j * 3 + k] = get_pixels(src, u, v, k);
      } else {
        row[j] = get_pixels(src, u, v, 0);
      }
    }
  }
  return true;
}

}  // namespace reference
