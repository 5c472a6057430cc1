// fitting/exact_conic_system.cpp
//
// The null vector of the scaled system of more than five points (exact_conic.h): the rows
// in blocks, R of the QR of [R; block] keeping the system's singular values, then the SVD
// of the 6 × 6 triangle. Allocates nothing.
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>

#include "exact_conic.h"

namespace EllipseFitting {
namespace exact_steps {

bool system_null_vector(const Eigen::Vector2d* points, int n, const Frame& f, Vector6d& v,
                        double* ratio) {
  Matrix6d R = ZeroMat6;
  Eigen::Matrix<double, 64, 6> block;
  for (int start = 0; start < n; start += 58) {
    const int m = std::min(58, n - start);
    block.setZero();
    block.topRows<6>() = R;
    for (int i = 0; i < m; ++i) block.row(6 + i) = scaled_row(points[start + i], f).transpose();
    Eigen::HouseholderQR<Eigen::Matrix<double, 64, 6>> qr(block);
    R = qr.matrixQR().topRows<6>().triangularView<Eigen::Upper>();
  }
  Eigen::JacobiSVD<Matrix6d> svd(R, Eigen::ComputeFullV);
  const auto& sv = svd.singularValues();
  if (!(sv(4) > kUnique * sv(0))) return false;
  v = svd.matrixV().col(5);
  *ratio = sv(5) / sv(0);
  return true;
}

}  // namespace exact_steps
}  // namespace EllipseFitting
