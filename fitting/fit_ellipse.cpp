// fitting/fit_ellipse.cpp
//
// One fit by name, as every front end (the command, the bindings, the detector)
// asks for it: the method table, the `auto` rule, the robust fit's mask, the
// ellipse's geometry, the RMS distance of the points used, and the fit's
// uncertainty. File-local steps: kMethods, same_name, estimate, finish.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <new>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

// An estimator called with the settings' pass limit and threshold.
typedef bool (*Estimate)(Eigen::Vector2d* points, int n, Vector6d& theta, const FitSettings& s);

template <bool (*Direct)(Eigen::Vector2d*, int, Vector6d&, double)>
bool direct(Eigen::Vector2d* p, int n, Vector6d& t, const FitSettings& s) {
  return Direct(p, n, t, s.f0);
}
template <bool (*Iterative)(Eigen::Vector2d*, int, Vector6d&, int, double, double)>
bool iterative(Eigen::Vector2d* p, int n, Vector6d& t, const FitSettings& s) {
  return Iterative(p, n, t, s.max_passes, s.eps, s.f0);
}

struct MethodRow {
  Method method;
  const char* name;       // canonical
  const char* heading;    // as fitting_test prints it
  Estimate fit;           // null for auto and robust
  ConicEstimator refine;  // the robust fit's refinement by this estimator
  CovarianceForm form;
};

// Wrappers with the robust fit's refinement signature for the direct
// estimators.
template <bool (*Direct)(Eigen::Vector2d*, int, Vector6d&, double)>
bool refine_direct(Eigen::Vector2d* p, int n, Vector6d& t, int, double, double f0) {
  return Direct(p, n, t, f0);
}

const MethodRow kMethods[] = {
    {Method::least_squares, "least_squares", "ls", direct<least_squares>,
     refine_direct<least_squares>, CovarianceForm::algebraic},
    {Method::iterative_reweight, "iterative_reweight", "iterative_reweight",
     iterative<iterative_reweight>, iterative_reweight, CovarianceForm::cramer_rao_uncorrected},
    {Method::taubin, "taubin", "Taubin", direct<taubin>, refine_direct<taubin>,
     CovarianceForm::algebraic},
    {Method::renormalization, "renormalization", "renormalization", iterative<renormalization>,
     renormalization, CovarianceForm::cramer_rao},
    {Method::hyperls, "hyperls", "hyperls", direct<hyperls>, refine_direct<hyperls>,
     CovarianceForm::algebraic},
    {Method::hyper_renormalization, "hyper_renormalization", "hyper_renormalization",
     iterative<hyper_renormalization>, hyper_renormalization, CovarianceForm::cramer_rao},
    {Method::fns, "fns", "FNS", iterative<fns>, fns, CovarianceForm::cramer_rao},
    {Method::geometric_distance_minimization, "geometric_distance_minimization", "geometric_mini",
     iterative<geometric_distance_minimization>, geometric_distance_minimization,
     CovarianceForm::cramer_rao},
    {Method::hyperaccurate_correction, "hyperaccurate_correction", "hyperaccurate",
     iterative<hyperaccurate_correction>, hyperaccurate_correction, CovarianceForm::cramer_rao},
    {Method::fitzgibbon, "fitzgibbon", "Fitzgibbon", direct<fitzgibbon>, refine_direct<fitzgibbon>,
     CovarianceForm::algebraic},
    {Method::automatic, "auto", "auto", nullptr, nullptr, CovarianceForm::cramer_rao},
    {Method::robust, "robust", "robust", nullptr, nullptr, CovarianceForm::cramer_rao},
};

const MethodRow* row(Method m) {
  for (const MethodRow& r : kMethods)
    if (r.method == m) return &r;
  return nullptr;
}

bool same_name(const std::string& a, const char* b) {
  const size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool usable(const Vector6d& t) { return t.allFinite() && t.norm() > 0; }

bool is_real_ellipse(const Vector6d& t, double f0) {
  Eigen::Vector2d c;
  double a, b, angle;
  return usable(t) && conic_to_ellipse(t, f0, c, a, b, angle);
}

// θ by one of the ten estimators, from zero.
bool estimate(const MethodRow& r, Eigen::Vector2d* p, int n, const FitSettings& s, FitResult& out) {
  out.theta = ZeroVec6;
  out.converged = r.fit(p, n, out.theta, s);
  out.method = r.method;
  return usable(out.theta);
}

// The geometry, the RMS distance and the uncertainty of the points used.
void finish(const Eigen::Vector2d* points, int n, const FitSettings& s, CovarianceForm form,
            FitResult& out) {
  out.theta /= out.theta.norm();
  Eigen::Vector2d c;
  double a, b, angle;
  out.is_ellipse = conic_to_ellipse(out.theta, s.f0, c, a, b, angle);
  if (out.is_ellipse) out.ellipse = {c, a, b, angle};
  const bool masked = !out.inlier_mask.empty();
  int used = 0;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    if (masked && !out.inlier_mask[i]) continue;
    ++used;
    if (out.is_ellipse) {
      const double d = distance_to_ellipse(points[i], out.ellipse);
      sum += d * d;
    }
  }
  out.inliers = used;
  out.rms_distance = out.is_ellipse && used > 0 ? std::sqrt(sum / used) : kNaN;
  if (!s.uncertainty || !out.is_ellipse) return;

  // The uncertainty of the fit to the points it used.
  std::vector<Eigen::Vector2d> kept;
  const Eigen::Vector2d* fitted = points;
  int m = n;
  if (masked) {
    kept.reserve(used);
    for (int i = 0; i < n; ++i)
      if (out.inlier_mask[i]) kept.push_back(points[i]);
    fitted = kept.data();
    m = used;
  }
  double sigma;
  if (!noise_level(fitted, m, out.theta, s.f0, sigma)) return;
  out.has_noise = true;
  out.noise_sigma = sigma;
  Matrix6d V;
  Matrix5d G;
  if (!theta_covariance(fitted, m, out.theta, sigma, form, s.f0, V) ||
      !geometry_covariance(out.theta, V, s.f0, G))
    return;
  out.has_uncertainty = true;
  out.theta_covariance = V;
  out.geometry_covariance = G;
  const Vector5d d = G.diagonal();
  out.centre_std = Eigen::Vector2d(std::sqrt(d(0)), std::sqrt(d(1)));
  out.semi_axes_std = Eigen::Vector2d(std::sqrt(d(2)), std::sqrt(d(3)));
  out.angle_std = std::sqrt(d(4));
}

bool fit_unguarded(const Eigen::Vector2d* points, int n, const FitSettings& s, FitResult& out) {
  out = FitResult();
  out.points = std::max(n, 0);
  out.method = s.method;
  const MethodRow* r = row(s.method);
  if (!r || !std::isfinite(s.f0) || !(s.f0 > 0)) return false;  // bad_settings
  if (n < 6) {
    out.status = FitStatus::too_few_points;
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (!points[i].allFinite()) {
      out.status = FitStatus::bad_point;
      out.bad_index = i;
      return false;
    }
  }
  // The estimators read their points and never write them.
  Eigen::Vector2d* p = const_cast<Eigen::Vector2d*>(points);
  CovarianceForm form = r->form;
  if (s.method == Method::robust) {
    const MethodRow* refit = row(s.robust_refit);
    if (!refit || !refit->refine) return false;  // bad_settings
    RobustSettings rs = s.robust;
    rs.refine = refit->refine;
    rs.max_passes = s.max_passes;
    rs.eps = s.eps;
    std::unique_ptr<bool[]> mask(new bool[n]);
    RobustReport report;
    out.converged = robust_fit(p, n, out.theta, mask.get(), rs, s.f0, &report);
    if (report.outcome == RobustOutcome::bad_settings) return false;
    if (report.outcome != RobustOutcome::fitted &&
        report.outcome != RobustOutcome::refinement_failed) {
      out.status = FitStatus::no_sample;
      return false;
    }
    out.inlier_mask.assign(mask.get(), mask.get() + n);
    form = refit->form;
  } else if (s.method == Method::automatic) {
    if (!estimate(*row(Method::hyper_renormalization), p, n, s, out) ||
        !is_real_ellipse(out.theta, s.f0)) {
      estimate(*row(Method::fitzgibbon), p, n, s, out);
      form = CovarianceForm::algebraic;
    }
  } else {
    estimate(*r, p, n, s, out);
  }
  if (!usable(out.theta)) {
    out.status = FitStatus::no_conic;
    return false;
  }
  finish(points, n, s, form, out);
  out.status = FitStatus::fitted;
  return true;
}

}  // namespace

bool parse_method(const std::string& name, Method& method) noexcept {
  for (const MethodRow& r : kMethods) {
    if (same_name(name, r.name) || same_name(name, r.heading)) {
      method = r.method;
      return true;
    }
  }
  return false;
}

const char* method_name(Method method) noexcept {
  const MethodRow* r = row(method);
  return r ? r->name : "unknown";
}

CovarianceForm covariance_form(Method method) noexcept {
  const MethodRow* r = row(method);
  return r ? r->form : CovarianceForm::cramer_rao;
}

bool fit_ellipse(const Eigen::Vector2d* points, int n, const FitSettings& settings,
                 FitResult& result) noexcept {
  try {
    return fit_unguarded(points, n, settings, result);
  } catch (const std::bad_alloc&) {
    result = FitResult();
    result.status = FitStatus::out_of_memory;
    result.points = std::max(n, 0);
    return false;
  }
}

}  // namespace EllipseFitting
