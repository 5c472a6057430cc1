// analysis/front_image_of_the_circle.cpp
//
// The fronto-parallel view of the plane of an imaged circle. The plane's normal n (from
// the plane reconstruction) gives a rotation R that turns the camera's axis onto the
// normal; A = diag(f0, f0, f) R diag(1/f0, 1/f0, 1/f) carries it to f0-scaled image
// vectors, and a translation T sends the image of the circle's centre to the origin. The
// forward map is G = T Aᵀ; the output is filled by inverse mapping with H = G⁻¹, sampling
// the input at the truncated source position.
//
// The rotation is frontal only for a normal whose third component is negative (pointing
// back at the camera); the reconstruction leaves that sign to the eigen-solver, so the
// normal is turned that way here before the rotation is built.
//
// Conventions: image coordinates have their origin at the pixel (row ⌊rows/2⌋, column
// ⌊cols/2⌋), the first coordinate x = ⌊rows/2⌋ − row upward, the second y = col − ⌊cols/2⌋
// to the right; homogeneous vectors are (x/f0, y/f0, 1). Images are 8-bit, one or three
// interleaved channels, addressed through their row step. File-local steps:
// set_convert_matrix, get_pixels, source_positions.
//
// Speed: the source position is a whole pixel, where get_pixels' bilinear weights are 1
// and 0 and the sample is that pixel's byte exactly, so the loop copies the byte (or
// writes 0 outside) instead of interpolating; the position itself is computed by the same
// operations, two output pixels a step in SSE2 register pairs (the lanes never meet), with
// the per-row and per-column terms computed once. The output is the same byte for byte.
#include <cmath>
#include <cstddef>

#include <Eigen/LU>  // 3×3 inverse
#include <opencv2/core.hpp>

#include "EllipseAnalysis.h"

namespace EllipseAnalysis {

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
// The rendering loop takes its whole-pixel case inline (the sample is the pixel's byte).
[[maybe_unused]] unsigned char get_pixels(const cv::Mat& image, double x, double y,
                                          int channel) {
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

typedef double Pair __attribute__((vector_size(16)));

// The source column and row of the output pixels (i, j) and (i, j + 1), as the per-pixel
// steps compute them: (a, b, w) = H (X, Y, 1)ᵀ, u = f0 b / w + ⌊cols/2⌋,
// v = ⌊rows/2⌋ − f0 a / w, truncated; −1 when a position is beyond the int range or NaN.
// hx is H(·, 0) X of the row (the first product of each row's sum, formed once).
inline void source_positions(const Eigen::Matrix3d& H, const double hx[3], Pair Y, double f0,
                             double src_half_cols, double src_half_rows, int u[2], int v[2]) {
  const Pair a = (Pair{hx[0], hx[0]} + Pair{H(0, 1), H(0, 1)} * Y) + Pair{H(0, 2), H(0, 2)};
  const Pair b = (Pair{hx[1], hx[1]} + Pair{H(1, 1), H(1, 1)} * Y) + Pair{H(1, 2), H(1, 2)};
  const Pair w = (Pair{hx[2], hx[2]} + Pair{H(2, 1), H(2, 1)} * Y) + Pair{H(2, 2), H(2, 2)};
  const Pair f = {f0, f0};
  const Pair cu = (f * b) / w + Pair{src_half_cols, src_half_cols};
  const Pair cv = Pair{src_half_rows, src_half_rows} - (f * a) / w;
  for (int k = 0; k < 2; ++k)
    if (!truncate_to_int(cu[k], u[k]) || !truncate_to_int(cv[k], v[k])) u[k] = v[k] = -1;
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
  const std::size_t step = dst.step[0], src_step = src.step[0];
  const std::size_t px = src.elemSize();
  const unsigned char* src_data = src.data;
  const int src_cols = src.cols, src_rows = src.rows;
  // One output pixel from its source position: get_pixels at a whole pixel is that pixel.
  auto put = [&](unsigned char* out, int u, int v) {
    if (u >= 0 && v >= 0 && u <= src_cols - 1 && v <= src_rows - 1) {
      const unsigned char* in = src_data + v * src_step + u * px;
      out[0] = in[0];
      if (three) {
        out[1] = in[1];
        out[2] = in[2];
      }
    } else {
      out[0] = 0;
      if (three) out[1] = out[2] = 0;
    }
  };
  const std::size_t out_px = three ? 3 : 1;
  for (int i = 0; i < dst.rows; ++i) {
    unsigned char* row = dst.data + i * step;
    const double X = (dst_half_rows - i) / f0;
    const double hx[3] = {H(0, 0) * X, H(1, 0) * X, H(2, 0) * X};
    int j = 0;
    for (; j + 2 <= dst.cols; j += 2) {
      const Pair Y = {(j - dst_half_cols) / f0, (j + 1 - dst_half_cols) / f0};
      int u[2], v[2];
      source_positions(H, hx, Y, f0, src_half_cols, src_half_rows, u, v);
      put(row + j * out_px, u[0], v[0]);
      put(row + (j + 1) * out_px, u[1], v[1]);
    }
    for (; j < dst.cols; ++j) {  // an odd last column: both lanes the same pixel
      const double y = (j - dst_half_cols) / f0;
      int u[2], v[2];
      source_positions(H, hx, Pair{y, y}, f0, src_half_cols, src_half_rows, u, v);
      put(row + j * out_px, u[0], v[0]);
    }
  }
  return true;
}

}  // namespace EllipseAnalysis
