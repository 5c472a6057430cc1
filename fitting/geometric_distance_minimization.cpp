// fitting/geometric_distance_minimization.cpp
//
// Geometric distance minimisation: minimises the sum of squared distances from the points
// to the conic by alternating an FNS fit (fns_core) of the vectors ξ*_α, built from a
// corrected point x̂_α and its correction x̃_α = p_α − x̂_α, with a first-order projection of
// every point onto the conic just fitted. It stops when the mean squared correction
// S = (1/n) Σ ‖x̃_α‖² changes by less than ε. The corrections start at zero, so the first
// fit is plain FNS.
//
// Conventions: θ is written only by the FNS fits; the weights stay in their array between
// them, so each fit starts from the weights the previous one left. The fits run fns_core's
// passes with ξ*_α and V0 recomputed from x̂_α and x̃_α (fns_passes.h) instead of stored
// arrays, bit for bit the same; only x̂, x̃ and W are stored.
#include <cmath>
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "iteration.h"
#include "fns_passes.h"
#include "moment_sums.h"

namespace EllipseFitting {

bool geometric_distance_minimization(Eigen::Vector2d* points, int n, Vector6d& theta,
                                     int max_passes, double eps, double f0) {
  if (n <= 0) return false;  // theta left untouched
  std::unique_ptr<double[]> weights = iteration::unit_weights(n);
  std::unique_ptr<Eigen::Vector2d[]> hat(new (std::nothrow) Eigen::Vector2d[n]);
  std::unique_ptr<Eigen::Vector2d[]> tilde(new (std::nothrow) Eigen::Vector2d[n]);
  if (!weights || !hat || !tilde) return false;  // theta left untouched
  double* W = weights.get();
  for (int i = 0; i < n; ++i) {
    hat[i] = points[i];
    tilde[i] = Eigen::Vector2d::Zero();
  }
  double S0 = 1e99;
  const fns_passes::CorrectedPoints vectors{hat.get(), tilde.get(), f0};

  Vector6d previous;  // the last fit, the start of the next one's first eigen-step
  for (int k = 0;;) {
    if (!fns_passes::run(vectors, hat.get(), W, n, f0, theta, max_passes, eps,
                         k > 0 ? &previous : nullptr))
      return false;
    previous = theta;

    // Project each p_α onto the conic linearised at x̂_α: x̃_α is (ξ*_α, θ) times the
    // gradient 2 (A x̂ + B ŷ + f0 D, B x̂ + C ŷ + f0 E) over its squared length (θ, V0_α θ).
    // Unguarded: where the gradient vanishes x̃_α is NaN, S is NaN and never passes, and the
    // next fit fails on the NaN ξ*_α. ξ*_α and (θ, V0_α θ) are those of the fit's vectors,
    // recomputed before x̂_α and x̃_α change; a form that is zero or not finite is taken the
    // straightforward way (moment_sums::quadratic_forms).
    const double A = theta(0), B = theta(1), C = theta(2), D = theta(3), E = theta(4);
    const moment_sums::ThetaPairs t(theta);
    const bool finite = theta.allFinite();
    double S = 0;
    auto correct = [&](int i, double q) {  // q = (θ, V0_α θ) as the fit's V0_α gives it
      if (!(finite && moment_sums::usable_form(q))) q = theta.dot(make_cov_mat(hat[i], f0) * theta);
      const double c = 2 * moment_sums::dot(vectors.xi(i), t) / q;
      const double xh = hat[i](0), yh = hat[i](1);
      tilde[i] = Eigen::Vector2d(c * (A * xh + B * yh + f0 * D), c * (B * xh + C * yh + f0 * E));
      hat[i] = points[i] - tilde[i];
      S = S + tilde[i](0) * tilde[i](0) + tilde[i](1) * tilde[i](1);
    };
    int i = 0;
    for (; i + 2 <= n; i += 2) {  // the forms of two points at once, then each in turn
      const moment_sums::Pair q = moment_sums::quadratic_forms(
          moment_sums::Pair{hat[i](0), hat[i + 1](0)}, moment_sums::Pair{hat[i](1), hat[i + 1](1)},
          f0, theta);
      correct(i, q[0]);
      correct(i + 1, q[1]);
    }
    for (; i < n; ++i)
      correct(i, moment_sums::quadratic_forms(moment_sums::both(hat[i](0)),
                                              moment_sums::both(hat[i](1)), f0, theta)[0]);
    S = S / double(n);

    if (std::fabs(S - S0) < eps) return k < max_passes;  // at least two iterations
    if (++k >= max_passes) return false;  // theta holds this iteration's fit
    S0 = S;
  }
}

}  // namespace EllipseFitting
