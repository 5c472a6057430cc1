// tests/reference/hyperls.cpp
//
// The straightforward hyperls, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <cmath>
#include <memory>
#include <new>

#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"
#include "reference.h"

namespace reference {

using namespace EllipseFitting;

namespace detail {

int hyperls_column(double lambda0, double lambda5) {
  return std::abs(lambda5) > std::abs(lambda0) ? 5 : 0;
}

}  // namespace detail

bool hyperls(Eigen::Vector2d* points, int n, Vector6d& theta, double f0) {
  if (n <= 0) return false;  // no average to take; theta left untouched
  // Aligned (C++17) and non-throwing: an allocation failure is a false result.
  std::unique_ptr<Vector6d[]> xi(new (std::nothrow) Vector6d[n]);
  std::unique_ptr<Matrix6d[]> V(new (std::nothrow) Matrix6d[n]);
  if (!xi || !V) return false;  // theta left untouched

  Vector6d e = ZeroVec6;
  e(0) = 1;
  e(2) = 1;
  Matrix6d M = ZeroMat6;
  Matrix6d N1 = ZeroMat6;
  Matrix6d N2 = ZeroMat6;
  for (int a = 0; a < n; ++a) {
    xi[a] = convert_vec6(points[a], f0);
    V[a] = make_cov_mat(points[a], f0);
    M += xi[a] * xi[a].transpose();
    N1 += V[a] + Sym2(xi[a] * e.transpose());
  }
  const double r = 1.0 / n;
  M *= r;
  // Checked before the truncated inverse, which divides by eigenvalues near zero for fewer
  // than five points.
  if (!moment_matrix_is_definite(M)) return false;  // theta left untouched

  Matrix6d P = trancated_generalized_inverse(M, 5);
  for (int a = 0; a < n; ++a) {
    const Vector6d u = P * xi[a];
    const double s = xi[a].dot(u);
    const Vector6d w = V[a] * u;
    N2 += s * V[a] + Sym2(w * xi[a].transpose());
  }
  const double dn = n;
  const Matrix6d N = N1 / dn - N2 / (dn * dn);

  Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
  if (solver.info() != Eigen::Success) return false;  // theta left untouched
  const int col = detail::hyperls_column(solver.eigenvalues()(0), solver.eigenvalues()(5));
  theta = solver.eigenvectors().col(col);
  theta *= 1.0 / theta.norm();
  return true;
}

}  // namespace reference
