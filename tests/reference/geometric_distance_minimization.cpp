// tests/reference/geometric_distance_minimization.cpp
//
// The straightforward geometric_distance_minimization, kept as the reference the bit-exact test compares the
// library's faster version with. Same arithmetic, same order; only the namespace differs.
#include <cmath>
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "reference.h"
#include "iteration.h"

namespace reference {

using namespace EllipseFitting;

bool geometric_distance_minimization(Eigen::Vector2d* points, int n, Vector6d& theta,
                                     int max_passes, double eps, double f0) {
  iteration::PointArrays a;  // ξ*_α, V0 at x̂_α, W_α
  if (!a.allocate(n)) return false;  // theta left untouched
  std::unique_ptr<Eigen::Vector2d[]> hat(new (std::nothrow) Eigen::Vector2d[n]);
  std::unique_ptr<Eigen::Vector2d[]> tilde(new (std::nothrow) Eigen::Vector2d[n]);
  if (!hat || !tilde) return false;
  Vector6d* xi = a.xi.get();
  Matrix6d* V0 = a.V0.get();
  double* W = a.W.get();
  for (int i = 0; i < n; ++i) {
    hat[i] = points[i];
    tilde[i] = Eigen::Vector2d::Zero();
    W[i] = 1.0;
  }
  double S0 = 1e99;
  Matrix6d M;  // the core's moment sum, not needed here

  for (int k = 0;;) {
    for (int i = 0; i < n; ++i) {
      xi[i] = convert_vec6_st(hat[i], tilde[i], f0);
      V0[i] = make_cov_mat(hat[i], f0);
    }
    if (!fns_core(xi, V0, W, n, theta, M, max_passes, eps)) return false;

    // Project each p_α onto the conic linearised at x̂_α: x̃_α is (ξ*_α, θ) times the
    // gradient 2 (A x̂ + B ŷ + f0 D, B x̂ + C ŷ + f0 E) over its squared length (θ, V0_α θ).
    // Unguarded: where the gradient vanishes x̃_α is NaN, S is NaN and never passes, and the
    // next fit fails on the NaN ξ*_α.
    const double A = theta(0), B = theta(1), C = theta(2), D = theta(3), E = theta(4);
    double S = 0;
    for (int i = 0; i < n; ++i) {
      const double c = 2 * xi[i].dot(theta) / theta.dot(V0[i] * theta);
      const double xh = hat[i](0), yh = hat[i](1);
      tilde[i] = Eigen::Vector2d(c * (A * xh + B * yh + f0 * D), c * (B * xh + C * yh + f0 * E));
      hat[i] = points[i] - tilde[i];
      S = S + tilde[i](0) * tilde[i](0) + tilde[i](1) * tilde[i](1);
    }
    S = S / double(n);

    if (std::fabs(S - S0) < eps) return k < max_passes;  // at least two iterations
    if (++k >= max_passes) return false;  // theta holds this iteration's fit
    S0 = S;
  }
}

}  // namespace reference
