// fitting/hyperaccurate_correction.cpp
//
// Hyperaccurate correction: fits θ by FNS (fns_core) and subtracts its estimated
// second-order bias, written with the averaged moment matrix M̄ = (1/n) Σ W_α ξ_α ξ_αᵀ as
//   Δθ = −(σ̄²/n) M̄⁻ Σ W_α (e, θ) ξ_α + (σ̄²/n²) M̄⁻ Σ W_α² (ξ_α, M̄⁻ V0[ξ_α] θ) ξ_α,
// M̄⁻ the rank-5 truncated inverse, e = (1, 0, 1, 0, 0, 0) and σ̄² = (θ, M̄ θ) / (1 − 5/n) the
// noise variance; the result is normalised again.
//
// Here M is fns_core's undivided sum n M̄, so σ² = (θ, M θ) / (1 − 5/n) = n σ̄² and
// M⁻ = M̄⁻ / n. The first term keeps its form; the second becomes (σ²/n) M⁻ Σ W_α²
// (ξ_α, M⁻ V0[ξ_α] θ) ξ_α, over n and not n²: dividing it by n² as well would shrink the
// dominant term of the correction n times and leave FNS's bias almost as it is.
//
// Conventions: every term uses the θ and the weights the FNS fit returned. The fit runs
// fns_core's passes with ξ_α and V0[ξ_α] recomputed from the points (fns_passes.h), and the
// correction recomputes them too; only the weights are stored.
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "EllipseFitting.h"
#include "iteration.h"
#include "fns_passes.h"
#include "moment_sums.h"

namespace EllipseFitting {

namespace {

using moment_sums::Pair;

// s1 = Σ W t ξ and s2 = Σ W² (ξ, M⁻ V0[ξ] θ) ξ as the straightforward loop sums them,
// (for a finite M⁻ and θ; otherwise non-finite). (M⁻ V0) θ is formed as Eigen forms it, M⁻ V0 column by column
// with the inner index in order and then its columns times θ_j in order, but without the
// structural zeros of V0[ξ] (each a ±0 that changes no non-zero sum; the scalar is the
// same or a zero either way, and a zero term leaves s2 as it is), then dotted with ξ in
// the order of Eigen's dot. Register pairs of rows (0, 1), (2, 3), (4, 5).
void correction_sums(const Eigen::Vector2d* points, const double* W, int n, double f0,
                     const Matrix6d& Mi, const Vector6d& theta, double t, Vector6d& s1,
                     Vector6d& s2) {
  Pair m[6][3];  // M⁻'s columns as row pairs
  for (int k = 0; k < 6; ++k)
    for (int r = 0; r < 3; ++r) m[k][r] = Pair{Mi(2 * r, k), Mi(2 * r + 1, k)};
  Pair a1[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, a2[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
  for (int i = 0; i < n; ++i) {
    const double x = points[i](0), y = points[i](1);
    const moment_sums::Covariance v(x, y, f0);
    const moment_sums::Embedded xi = moment_sums::embed_pairs(points[i].data(), f0);
    Pair col[5][3];  // (M⁻ V0)(:, j), j < 5; column 5 is zeros
    auto combine = [&](int j, std::initializer_list<std::pair<int, double>> terms) {
      bool first = true;
      for (const auto& kv : terms) {
        const Pair b = moment_sums::both(kv.second);
        for (int r = 0; r < 3; ++r)
          col[j][r] = first ? m[kv.first][r] * b : m[kv.first][r] * b + col[j][r];
        first = false;
      }
    };
    combine(0, {{0, v.xx}, {1, v.xy}, {3, v.fx}});
    combine(1, {{0, v.xy}, {1, v.xxyy}, {2, v.xy}, {3, v.fy}, {4, v.fx}});
    combine(2, {{1, v.xy}, {2, v.yy}, {4, v.fy}});
    combine(3, {{0, v.fx}, {1, v.fy}, {3, v.ff}});
    combine(4, {{1, v.fx}, {2, v.fy}, {4, v.ff}});
    Pair T[3];
    for (int r = 0; r < 3; ++r) {
      T[r] = col[0][r] * moment_sums::both(theta(0));
      for (int j = 1; j < 5; ++j) T[r] = col[j][r] * moment_sums::both(theta(j)) + T[r];
    }
    const Pair d = xi.e01 * T[0] + (xi.e23 * T[1] + xi.e45 * T[2]);
    const double q = d[0] + d[1];
    const Pair c1 = moment_sums::both(W[i] * t), c2 = moment_sums::both((W[i] * W[i]) * q);
    a1[0] += c1 * xi.e01;
    a1[1] += c1 * xi.e23;
    a1[2] += c1 * xi.e45;
    a2[0] += c2 * xi.e01;
    a2[1] += c2 * xi.e23;
    a2[2] += c2 * xi.e45;
  }
  for (int r = 0; r < 3; ++r) {
    s1(2 * r) = a1[r][0];
    s1(2 * r + 1) = a1[r][1];
    s2(2 * r) = a2[r][0];
    s2(2 * r + 1) = a2[r][1];
  }
}

}  // namespace

bool hyperaccurate_correction(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                              double eps, double f0) {
  std::unique_ptr<double[]> weights = iteration::unit_weights(n);
  if (!weights) return false;  // n ≤ 0 or no memory; theta left untouched
  double* W = weights.get();

  if (!fns_passes::run(fns_passes::DataPoints{points, f0}, points, W, n, f0, theta, max_passes,
                       eps))
    return false;
  // Five points or fewer fit a conic exactly: no residual is left to estimate the noise
  // from (1 − 5/n ≤ 0). θ stays the uncorrected FNS fit.
  if (n <= 5) return false;

  // The moment sum of FNS's last pass, with the weights that pass used (the converged pass
  // leaves them in W).
  Matrix6d M;
  moment_sums::weighted_moment(points, W, n, f0, M);
  const double dn = n;
  const double sigma2 = theta.dot(M * theta) / (1 - 5.0 / dn);
  Matrix6d Mi = trancated_generalized_inverse(M, 5);
  Vector6d e;
  e << 1, 0, 1, 0, 0, 0;
  const double t = e.dot(theta);

  // Non-finite M⁻ or θ make the sums, and so θ, non-finite.
  Vector6d s1, s2;
  correction_sums(points, W, n, f0, Mi, theta, t, s1, s2);
  const Vector6d v = -s1 / dn + s2 / dn;  // both over n: see the file comment
  theta = theta - sigma2 * Mi * v;
  theta = theta / theta.norm();
  return true;
}

}  // namespace EllipseFitting
