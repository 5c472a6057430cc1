// bench/accuracy_experiment.cpp
//
// The estimator table, the true points, the Cramér–Rao lower bound and the trials of one
// noise level.
// Every estimator sees the same noisy points in a trial (common random numbers), so the
// differences between their figures are not blurred by different noise.
#include "accuracy_experiment.h"

#include <limits>

namespace accuracy {

using namespace EllipseFitting;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Accumulates Δ⊥θ of one estimator over the trials.
struct ErrorSum {
  Vector6d sum = ZeroVec6;
  double sum_sq = 0;
  int used = 0;

  void add(const Vector6d& delta) {
    sum += delta;
    sum_sq += delta.squaredNorm();
    ++used;
  }
  void finish(Tally& t) const {
    t.rms = used > 0 ? std::sqrt(sum_sq / used) : kNaN;
    t.mean = used > 0 ? Vector6d(sum / used) : Vector6d::Constant(kNaN);
    t.bias = t.mean.norm();
  }
};

// Δ⊥θ of an estimate against the unit truth, or false when the estimate is not usable.
bool orthogonal_error(const Vector6d& estimate, const Vector6d& truth, Vector6d& delta) {
  if (!estimate.allFinite()) return false;
  const double norm = estimate.norm();
  if (!(norm > 0)) return false;
  Vector6d u = estimate / norm;
  if (u.dot(truth) < 0) u = -u;
  delta = u - truth * truth.dot(u);
  return true;
}

// M̄ = (1/N) Σ ξ̄ ξ̄ᵀ / (θ̄, V0[ξ̄] θ̄).
Matrix6d weighted_moment(const Points& truth, const Vector6d& theta, double f0) {
  Matrix6d M = ZeroMat6;
  for (Eigen::Vector2d p : truth) {
    const Vector6d xi = convert_vec6(p, f0);
    const double w = 1.0 / theta.dot(make_cov_mat(p, f0) * theta);
    M += w * xi * xi.transpose();
  }
  return M / double(truth.size());
}

// (M̄)⁻₅ of the true points (not empty), the matrix both V_CR and the first-order error
// are made from.
Matrix6d moment_inverse(const Points& truth, const Vector6d& theta, double f0) {
  Matrix6d M = weighted_moment(truth, theta, f0);
  return trancated_generalized_inverse(M, 5);
}

// V_CR = (σ²/N) (M̄)⁻₅ from (M̄)⁻₅ of N true points.
Matrix6d covariance(const Matrix6d& inverse, double sigma, int n) {
  return (sigma * sigma / double(n)) * inverse;
}

}  // namespace

const std::vector<Estimator>& estimators() {
  static const std::vector<Estimator> table = {
      {"least_squares", "least squares",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return least_squares(p, n, t, f0);
       }},
      {"iterative_reweight", "iterative reweight",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return iterative_reweight(p, n, t, kMaxPasses, kConvergence, f0);
       }},
      {"taubin", "Taubin",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) { return taubin(p, n, t, f0); }},
      {"renormalization", "renormalization",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return renormalization(p, n, t, kMaxPasses, kConvergence, f0);
       }},
      {"hyperls", "HyperLS",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) { return hyperls(p, n, t, f0); }},
      {"hyper_renormalization", "hyper-renormalization",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return hyper_renormalization(p, n, t, kMaxPasses, kConvergence, f0);
       }},
      {"fns", "FNS",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return fns(p, n, t, kMaxPasses, kConvergence, f0);
       }},
      {"geometric_distance_minimization", "geometric distance minimization",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return geometric_distance_minimization(p, n, t, kMaxPasses, kConvergence, f0);
       }},
      {"hyperaccurate_correction", "hyperaccurate correction",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return hyperaccurate_correction(p, n, t, kMaxPasses, kConvergence, f0);
       }},
      {"fitzgibbon", "Fitzgibbon",
       [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
         return fitzgibbon(p, n, t, f0);
       }},
  };
  return table;
}

const Estimator* find_estimator(const std::string& name) {
  for (const Estimator& e : estimators())
    if (name == e.name) return &e;
  return nullptr;
}

Points true_points(const Design& d) {
  Points p;
  if (d.n <= 0) return p;
  const Ellipse& e = d.ellipse;
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  const bool full_turn = std::abs(d.arc) >= 2 * M_PI;
  const double step = d.n == 1 ? 0.0 : d.arc / (full_turn ? d.n : d.n - 1);
  p.reserve(d.n);
  for (int i = 0; i < d.n; ++i) {
    const double t = d.t0 + step * i;
    const double u = e.a * std::cos(t), v = e.b * std::sin(t);
    p.emplace_back(e.cx + u * c - v * s, e.cy + u * s + v * c);
  }
  return p;
}

Vector6d ellipse_theta(const Ellipse& e, double f0) {
  // (X/a)² + (Y/b)² = 1 in the ellipse's own frame, written in image coordinates.
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  const double ia = 1 / (e.a * e.a), ib = 1 / (e.b * e.b);
  const double A = c * c * ia + s * s * ib;
  const double B = c * s * (ia - ib);
  const double C = s * s * ia + c * c * ib;
  const double D = -(A * e.cx + B * e.cy);
  const double E = -(B * e.cx + C * e.cy);
  const double F = A * e.cx * e.cx + 2 * B * e.cx * e.cy + C * e.cy * e.cy - 1;
  Vector6d t;
  t << A, B, C, D / f0, E / f0, F / (f0 * f0);
  return t / t.norm();
}

Matrix6d cr_bound_covariance(const Points& truth, const Vector6d& theta, double sigma, double f0) {
  if (truth.empty()) return ZeroMat6;
  return covariance(moment_inverse(truth, theta, f0), sigma, int(truth.size()));
}

double cr_bound_rms(const Points& truth, const Vector6d& theta, double sigma, double f0) {
  return std::sqrt(cr_bound_covariance(truth, theta, sigma, f0).trace());
}

LevelResult run_level(const Points& truth, const Vector6d& theta, double f0, double sigma,
                      int trials, unsigned long seed, const std::vector<const Estimator*>& fits,
                      const std::function<void(int done)>& progress) {
  LevelResult r;
  r.sigma = sigma;
  r.fits.resize(fits.size());
  std::vector<ErrorSum> sums(fits.size());
  ErrorSum first_order;
  const int n = int(truth.size());
  if (trials <= 0 || n == 0) trials = 0;

  // The first-order expansion: δ = −P Σ W̄_α (Δ₁ξ_α, θ̄) ξ̄_α with P = (M̄)⁻₅ / N, where
  // (Δ₁ξ_α, θ̄) = 2 ((A x + B y + f0 D) Δx + (B x + C y + f0 E) Δy) at the true point.
  // (M̄)⁻₅ is decomposed once, for the bound and for P.
  std::vector<Vector6d> xi(n);
  std::vector<double> weight(n);
  std::vector<Eigen::Vector2d> gradient(n);
  Matrix6d P = ZeroMat6;
  if (n > 0) {  // no true points: the bound stays 0
    const Matrix6d inverse = moment_inverse(truth, theta, f0);
    r.cr_bound_rms = std::sqrt(covariance(inverse, sigma, n).trace());
    P = inverse / double(n);
  }
  if (trials > 0) {
    const double A = theta(0), B = theta(1), C = theta(2), D = theta(3), E = theta(4);
    for (int i = 0; i < n; ++i) {
      Eigen::Vector2d p = truth[i];
      xi[i] = convert_vec6(p, f0);
      weight[i] = 1.0 / theta.dot(make_cov_mat(p, f0) * theta);
      gradient[i] = 2 * Eigen::Vector2d(A * p(0) + B * p(1) + f0 * D,
                                        B * p(0) + C * p(1) + f0 * E);
    }
  }

  init_genrand(seed);
  Points noisy(n);
  for (int trial = 0; trial < trials; ++trial) {
    Vector6d g = ZeroVec6;
    for (int i = 0; i < n; ++i) {
      double z0, z1;
      standard_normal_pair(z0, z1);
      const Eigen::Vector2d noise(sigma * z0, sigma * z1);
      noisy[i] = truth[i] + noise;
      g += weight[i] * gradient[i].dot(noise) * xi[i];
    }
    Vector6d delta = -(P * g);
    first_order.add(delta - theta * theta.dot(delta));

    for (size_t k = 0; k < fits.size(); ++k) {
      Tally& t = r.fits[k];
      Vector6d estimate = Vector6d::Constant(kNaN);
      ++t.trials;
      if (!fits[k]->fit(noisy.data(), n, estimate, f0)) ++t.false_results;
      if (!orthogonal_error(estimate, theta, delta)) {
        ++t.unusable;
        continue;
      }
      sums[k].add(delta);
      Eigen::Vector2d centre;
      double a, b, angle;
      if (!conic_to_ellipse(estimate, f0, centre, a, b, angle)) ++t.non_ellipses;
    }
    ++r.first_order.trials;
    if (progress && ((trial + 1) % 64 == 0 || trial + 1 == trials)) progress(trial + 1);
  }
  first_order.finish(r.first_order);
  for (size_t k = 0; k < fits.size(); ++k) sums[k].finish(r.fits[k]);
  return r;
}

}  // namespace accuracy
