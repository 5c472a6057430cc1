// tests/reference/hyperaccurate_correction.cpp
//
// The straightforward hyperaccurate_correction, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include "EllipseFitting.h"
#include "reference.h"
#include "iteration.h"

namespace reference {

using namespace EllipseFitting;

bool hyperaccurate_correction(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                              double eps, double f0) {
  iteration::PointArrays a;
  if (!iteration::embed_points(points, n, f0, a)) return false;  // theta left untouched
  const Vector6d* xi = a.xi.get();
  const Matrix6d* V0 = a.V0.get();
  const double* W = a.W.get();

  Matrix6d M;
  if (!fns_core(xi, V0, a.W.get(), n, theta, M, max_passes, eps)) return false;
  // Five points or fewer fit a conic exactly: no residual is left to estimate the noise
  // from (1 − 5/n ≤ 0). θ stays the uncorrected FNS fit.
  if (n <= 5) return false;

  const double dn = n;
  const double sigma2 = theta.dot(M * theta) / (1 - 5.0 / dn);
  Matrix6d Mi = trancated_generalized_inverse(M, 5);
  Vector6d e;
  e << 1, 0, 1, 0, 0, 0;
  const double t = e.dot(theta);

  Vector6d s1 = ZeroVec6, s2 = ZeroVec6;
  for (int i = 0; i < n; ++i) {
    s1 += W[i] * t * xi[i];
    s2 += (W[i] * W[i]) * xi[i].dot(Mi * V0[i] * theta) * xi[i];
  }
  const Vector6d v = -s1 / dn + s2 / dn;  // both over n: see the file comment
  theta = theta - sigma2 * Mi * v;
  theta = theta / theta.norm();
  return true;
}

}  // namespace reference
