// bench/coverage_experiment.cpp
//
// The scenes, the trials and the statistics of the coverage experiment (see the header).
#include "coverage_experiment.h"

#include <algorithm>
#include <cmath>

namespace coverage {

using namespace EllipseFitting;

namespace {

constexpr double kDeg = M_PI / 180;
constexpr double kNormal975 = 1.959963984540054;

// Takes its argument by value because nth_element reorders it. After the partition v[m] is the
// upper middle value, and for an even count the lower one is the largest of the elements before
// it: {4, 1, 3, 2} gives m = 2, upper 3, lower 2 and the result 2.5. An empty sample gives NaN.
double median(std::vector<double> v) {
  if (v.empty()) return kNaN;
  const size_t m = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + m, v.end());
  if (v.size() % 2) return v[m];
  const double upper = v[m];
  return 0.5 * (upper + *std::max_element(v.begin(), v.begin() + m));
}

// The error of an estimate of parameter k; the angle modulo π.
double error_of(int k, double estimate, double truth) {
  double d = estimate - truth;
  // An ellipse turned by half a turn is the same ellipse, so the difference is brought into [-π/2,
  // π/2]. An estimate of 89° against a truth of -89° differs by 178°, rounds to one π and counts
  // as -2°.
  if (k == 4) d -= M_PI * std::round(d / M_PI);
  return d;
}

}  // namespace

const char* const kParameterNames[kParameters] = {"centre_x", "centre_y", "a", "b", "angle"};

bool Scene::first_order_regime() const {
  // 150×90 gives 0.4 and passes the limit below; 100×99 gives 0.01 and fails it, since a
  // near-circle hardly fixes its angle.
  const double flattening = 1 - ellipse.b / ellipse.a;
  return arc_deg >= 180 && sigma <= 0.02 * ellipse.b && n >= 20 && flattening > 0.05;
}

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> kScenes = [] {
    const accuracy::Ellipse big{200, 150, 150, 90, 30 * kDeg};
    const accuracy::Ellipse small{100, 80, 60, 40, -20 * kDeg};
    const accuracy::Ellipse steep{300, 100, 150, 90, 75 * kDeg};
    const accuracy::Ellipse round{250, 250, 100, 99, 10 * kDeg};
    return std::vector<Scene>{
        {"full 150×90 n=100 σ=1", big, 100, 360, 1.0},
        {"full 60×40 n=20 σ=0.3", small, 20, 360, 0.3},
        {"full 150×90 n=500 σ=1.8", steep, 500, 360, 1.8},
        {"270° 150×90 n=50 σ=1", big, 50, 270, 1.0},
        {"270° 60×40 n=100 σ=0.8", small, 100, 270, 0.8},
        {"180° 150×90 n=100 σ=1", big, 100, 180, 1.0},
        {"180° 150×90 n=20 σ=0.3", big, 20, 180, 0.3},
        {"180° 150×90 n=500 σ=1.8", steep, 500, 180, 1.8},
        {"180° 60×40 n=50 σ=0.5", small, 50, 180, 0.5},
        {"120° 150×90 n=100 σ=1", big, 100, 120, 1.0},
        {"120° 150×90 n=50 σ=2", big, 50, 120, 2.0},
        {"near-circle 100×99 n=100 σ=1", round, 100, 360, 1.0},
    };
  }();
  return kScenes;
}

accuracy::Points scene_points(const Scene& scene) {
  accuracy::Design d;
  d.ellipse = scene.ellipse;
  d.n = scene.n;
  d.t0 = 0;
  d.arc = scene.arc_deg * kDeg;
  return accuracy::true_points(d);
}

double student_t_quantile(double p, int dof) {
  // The normal quantile by bisection on erfc, then Cornish–Fisher terms in 1/ν.
  double lo = 0, hi = 10;
  // The search covers z in [0, 10] only, hence p above 0.5. Two hundred halvings go far beyond
  // double precision, so the loop needs no stopping test.
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
  }
  // The degrees of freedom become a double so that the powers of v below neither overflow nor
  // divide as integers. For p = 0.975 and 15 degrees of freedom z = 1.960, the corrections are
  // 0.158, 0.013 and 0.001, and the result is about 2.131.
  const double z = 0.5 * (lo + hi), v = dof;
  const double z2 = z * z, z3 = z2 * z, z5 = z3 * z2, z7 = z5 * z2, z9 = z7 * z2;
  return z + (z3 + z) / (4 * v) + (5 * z5 + 16 * z3 + 3 * z) / (96 * v * v) +
         (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * v * v * v) +
         (79 * z9 + 776 * z7 + 1482 * z5 - 1920 * z3 - 945 * z) / (92160 * v * v * v * v);
}

const std::vector<Method>& all_estimators() {
  // The ten estimators open the Method enum, in the fitting driver's order.
  static const std::vector<Method> kAll = [] {
    std::vector<Method> all;
    // Counts through the enum values up to and including fitzgibbon, so the estimators must stay
    // contiguous from 0 with fitzgibbon last; a value inserted among them joins the list by
    // itself.
    for (int k = 0; k <= static_cast<int>(Method::fitzgibbon); ++k)
      all.push_back(static_cast<Method>(k));
    return all;
  }();
  return kAll;
}

// Works in two passes: the trials collect errors and standard errors per method and parameter,
// then the samples are reduced to statistics, because the median and the spread about the mean
// need the whole sample.
SceneResult run_scene(const Scene& scene, int trials, unsigned long seed,
                      const std::vector<Method>& methods, double f0, bool uncorrected) {
  const accuracy::Points truth = scene_points(scene);
  const double g_true[kParameters] = {scene.ellipse.cx, scene.ellipse.cy, scene.ellipse.a,
                                      scene.ellipse.b, scene.ellipse.angle};
  // The floor of 1 keeps the expansion from dividing by zero when a scene has five points or
  // fewer.
  const double t = student_t_quantile(0.975, std::max(scene.n - 5, 1));
  const size_t m = methods.size();
  // Per method and parameter: errors and reported standard errors of the used trials.
  std::vector<std::vector<std::vector<double>>> err(m), se(m);
  for (size_t k = 0; k < m; ++k) {
    err[k].resize(kParameters);
    se[k].resize(kParameters);
  }
  SceneResult out;
  out.scene = scene;
  out.fits.resize(m);
  for (size_t k = 0; k < m; ++k) out.fits[k].method = methods[k];

  // Seeding once per call makes a scene's noise independent of the scenes run before it.
  init_genrand(seed);
  accuracy::Points noisy(truth.size());
  FitSettings settings;
  settings.f0 = f0;
  for (int trial = 0; trial < trials; ++trial) {
    for (size_t i = 0; i < truth.size(); ++i) {
      double z0, z1;
      accuracy::standard_normal_pair(z0, z1);
      noisy[i] = truth[i] + scene.sigma * Eigen::Vector2d(z0, z1);
    }
    for (size_t k = 0; k < m; ++k) {
      settings.method = methods[k];
      FitResult r;
      // Counted before the fit, so trials minus used is the number of fits left out.
      ++out.fits[k].trials;
      if (!fit_ellipse(noisy.data(), static_cast<int>(noisy.size()), settings, r) ||
          !r.is_ellipse || !r.has_uncertainty)
        continue;
      // Only methods whose own covariance has the Cramér–Rao form are re-evaluated; the others
      // keep the standard errors from the fit. If either covariance step fails, the trial is left
      // out for this method.
      if (uncorrected && covariance_form(methods[k]) == CovarianceForm::cramer_rao) {
        Matrix6d V;
        Matrix5d G;
        if (!theta_covariance(noisy.data(), static_cast<int>(noisy.size()), r.theta, r.noise_sigma,
                              CovarianceForm::cramer_rao_uncorrected, f0, V) ||
            !geometry_covariance(r.theta, V, f0, G))
          continue;
        // The diagonal of G holds the variances in the order of kParameterNames: centre x, centre
        // y, a, b, angle.
        r.centre_std << std::sqrt(G(0, 0)), std::sqrt(G(1, 1));
        r.semi_axes_std << std::sqrt(G(2, 2)), std::sqrt(G(3, 3));
        r.angle_std = std::sqrt(G(4, 4));
      }
      const double g[kParameters] = {r.ellipse.centre(0), r.ellipse.centre(1), r.ellipse.a,
                                     r.ellipse.b, r.ellipse.angle};
      const double s[kParameters] = {r.centre_std(0), r.centre_std(1), r.semi_axes_std(0),
                                     r.semi_axes_std(1), r.angle_std};
      // Raised together with the pushes below, so each sample of this method holds exactly `used`
      // values.
      ++out.fits[k].used;
      for (int p = 0; p < kParameters; ++p) {
        err[k][p].push_back(error_of(p, g[p], g_true[p]));
        se[k][p].push_back(s[p]);
      }
    }
  }
  for (size_t k = 0; k < m; ++k) {
    EstimatorResult& e = out.fits[k];
    for (int p = 0; p < kParameters; ++p) {
      ParameterStats& st = e.params[p];
      const std::vector<double>& d = err[k][p];
      const std::vector<double>& s = se[k][p];
      const size_t u = d.size();
      // The sample standard deviation divides by u - 1, so fewer than two values give NaN
      // throughout instead of misleading zeros.
      if (u < 2) {
        st = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
        continue;
      }
      double mean = 0;
      for (double x : d) mean += x / u;
      double ss = 0;
      int in_z = 0, in_t = 0;
      for (size_t i = 0; i < u; ++i) {
        // The spread is taken about the mean error, while coverage below uses the error from the
        // truth. A constant bias therefore lowers coverage but leaves empirical_sd unchanged.
        ss += (d[i] - mean) * (d[i] - mean);
        // A NaN standard error (the angle of a circle) covers nothing.
        in_z += std::fabs(d[i]) <= kNormal975 * s[i];
        in_t += std::fabs(d[i]) <= t * s[i];
      }
      st.empirical_sd = std::sqrt(ss / (u - 1));
      st.coverage = double(in_z) / u;
      st.coverage_t = double(in_t) / u;
      st.median_se = median(s);
      st.ratio = st.median_se / st.empirical_sd;
      st.bias = mean / st.empirical_sd;
    }
  }
  return out;
}

}  // namespace coverage
