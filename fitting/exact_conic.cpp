// fitting/exact_conic.cpp
//
// The conic through points that determine one: five points in general position, or more
// that lie on one conic to rounding. The moment matrix M = Σ ξ ξᵀ of such points is
// singular, so no estimator that factorises it applies; the conic is the null vector of
// the n × 6 system of the points' ξ, and its accuracy depends on the system's scaling.
// Pixel coordinates of a few hundred make x² a hundred thousand times the constant
// column; the points are therefore moved to their centroid and scaled to an RMS distance
// of √2, the null vector is found there (pivoted QR of the system, then the SVD of its
// 6×6 triangle, exact_conic_system.cpp), and the conic is carried back to pixels and f0.
//
// Conventions: θ as everywhere in the library. File-local steps: frame_of,
// to_pixels.
#include <Eigen/QR>
#include <cmath>

#include "EllipseFitting.h"
#include "exact_conic.h"

namespace EllipseFitting {

namespace {

using exact_steps::Frame;
using exact_steps::kUnique;

bool frame_of(const Eigen::Vector2d* points, int n, Frame& f) {
  Eigen::Vector2d c = Eigen::Vector2d::Zero();
  for (int i = 0; i < n; ++i) c += points[i];
  c /= n;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += (points[i] - c).squaredNorm();
  const double rms = std::sqrt(sum / n);
  if (!c.allFinite() || !(rms > 0) || !std::isfinite(rms)) return false;
  f.c = c;
  f.s = rms / std::sqrt(2.0);
  return true;
}

// θ' of the scaled frame (f0 = 1) as θ of pixels and f0: Q = Tᵀ Q' T with T mapping
// (x/f0, y/f0, 1) to (u, v, 1).
Vector6d to_pixels(const Vector6d& scaled, const Frame& f, double f0) {
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(0, 0) = T(1, 1) = f0 / f.s;
  T(0, 2) = -f.c(0) / f.s;
  T(1, 2) = -f.c(1) / f.s;
  const Eigen::Matrix3d Q = T.transpose() * toMatrix3d(scaled) * T;
  const Vector6d theta = toVector6d(Q);
  return theta / theta.norm();
}

}  // namespace

bool exact_conic(const Eigen::Vector2d* points, int n, double f0, Vector6d& theta,
                 double* residual) noexcept {
  if (points == nullptr || n < 5 || !std::isfinite(f0) || !(f0 > 0)) return false;
  Frame f;
  if (!frame_of(points, n, f)) return false;
  Vector6d scaled;
  double ratio = 0;
  if (n == 5) {
    // The sixth column of Q in the pivoted QR of Xᵀ is orthogonal to the five rows.
    Eigen::Matrix<double, 6, 5> Xt;
    for (int i = 0; i < 5; ++i) Xt.col(i) = exact_steps::scaled_row(points[i], f);
    Eigen::ColPivHouseholderQR<Eigen::Matrix<double, 6, 5>> qr(Xt);
    const auto& R = qr.matrixR();
    if (!(std::fabs(R(4, 4)) > kUnique * std::fabs(R(0, 0)))) return false;
    scaled = qr.householderQ() * Vector6d::Unit(5);
  } else if (!exact_steps::system_null_vector(points, n, f, scaled, &ratio)) {
    return false;
  }
  if (!scaled.allFinite()) return false;
  const Vector6d t = to_pixels(scaled, f, f0);
  if (!t.allFinite()) return false;
  theta = t;
  if (residual) *residual = ratio;
  return true;
}

}  // namespace EllipseFitting
