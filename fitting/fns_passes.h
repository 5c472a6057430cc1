// fitting/fns_passes.h
//
// The FNS passes of fns_core with ξ_α and V0[ξ_α] recomputed from points in every pass
// instead of read from stored arrays, for the three estimators whose vectors come from
// points: fns (ξ of the data points), hyperaccurate correction (the same) and geometric
// distance minimization (ξ* of the corrected points and their corrections, V0 at the
// corrected points). The sums are those of fns_core bit for bit (moment_sums.h): the lower
// triangle of M = Σ W ξ ξᵀ, L = Σ (W (ξ, θ))² V0[ξ] by its distinct entries, the weights
// two points a step. Only the weights are stored. Internal to the fitting library.
#ifndef ELLIPSE_TOOLKIT_FITTING_FNS_PASSES_H
#define ELLIPSE_TOOLKIT_FITTING_FNS_PASSES_H

#include "EllipseFitting.h"
#include "eigenproblems.h"
#include "iteration.h"
#include "moment_sums.h"

namespace EllipseFitting {
namespace fns_passes {

// ξ_α = convert_vec6(p_α, f0).
struct DataPoints {
  const Eigen::Vector2d* p;
  double f0;
  moment_sums::Embedded xi(int a) const { return moment_sums::embed_pairs(p[a].data(), f0); }
};

// ξ*_α = convert_vec6_st(x̂_α, x̃_α, f0), operation for operation.
struct CorrectedPoints {
  const Eigen::Vector2d* hat;
  const Eigen::Vector2d* tilde;
  double f0;
  moment_sums::Embedded xi(int a) const {
    const double xh = hat[a](0), yh = hat[a](1), xt = tilde[a](0), yt = tilde[a](1);
    moment_sums::Embedded e;
    e.e01 = moment_sums::Pair{xh * xh + 2 * xh * xt, 2 * (xh * yh + yh * xt + xh * yt)};
    e.e23 = moment_sums::Pair{yh * yh + 2 * yh * yt, 2 * f0 * (xh + xt)};
    e.e45 = moment_sums::Pair{2 * f0 * (yh + yt), f0 * f0};
    return e;
  }
};

// fns_core's passes on ξ_α = vectors.xi(α) and V0[ξ_α] = make_cov_mat(v0_points[α], f0),
// with the same outputs: θ (zero on entry), W (in and out) and the result. n ≥ 1.
// The first pass's eigen-step starts from *start when given (geometric distance
// minimization: the previous fit), from the generic start otherwise (X = M/n is positive
// semi-definite there); later passes from the previous pass's θ.
template <class Vectors>
bool run(const Vectors& vectors, const Eigen::Vector2d* v0_points, double* W, int n, double f0,
         Vector6d& theta, int max_passes, double eps, const Vector6d* start = nullptr) {
  const Vector6d first = start ? *start : eigen_step::cold_start();
  bool warm = false;  // theta holds a pass's eigenvector
  theta = ZeroVec6;  // never read: the first pass has L = 0
  const double dn = n;
  auto reweight = [&] { moment_sums::reweight_points(v0_points, n, f0, theta, W); };
  return iteration::run_passes_with(reweight, theta, max_passes, eps, [&] {
    // M and L in two sweeps, so that each one's accumulators stay in registers.
    moment_sums::Lower m_sum;
    for (int a = 0; a < n; ++a) {
      const moment_sums::Embedded xi = vectors.xi(a);
      const moment_sums::Pair w = moment_sums::both(W[a]);
      m_sum.add_weighted(moment_sums::Embedded{w * xi.e01, w * xi.e23, w * xi.e45}, xi);
    }
    moment_sums::WeightedCovarianceSum l_sum;
    const moment_sums::ThetaPairs t(theta);  // θ of the previous pass
    for (int a = 0; a < n; ++a) {
      const double s = W[a] * moment_sums::dot(vectors.xi(a), t);
      l_sum.add(v0_points[a].data(), f0, s * s);
    }
    Matrix6d M, L;
    m_sum.store(M);
    l_sum.store(L);
    const Matrix6d X = (M - L) / dn;
    // False: theta keeps the previous pass.
    if (!smallest_eigenvector_near(X, warm ? theta : first, warm || start, theta)) return false;
    warm = true;
    return true;
  });
}

}  // namespace fns_passes
}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_FNS_PASSES_H
