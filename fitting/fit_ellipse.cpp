// fitting/fit_ellipse.cpp
//
// One fit by name, as every front end (the command, the bindings, the detector)
// asks for it: the method table, the `auto` rule, the robust fit's mask, the
// ellipse's geometry, the RMS distance of the points used, and the fit's
// uncertainty, the exact conic of five points or of points on one conic, the refusal of
// degenerate input and the warnings. File-local steps: kMethods, same_name, degenerate,
// estimate, exact, finish.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <new>

#include "EllipseFitting.h"
#include "power_sums.h"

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
    {Method::exact, "exact", "exact", nullptr, nullptr, CovarianceForm::algebraic},
};

// Points closer to a line than this fraction of their spread are collinear; points closer
// to each other than this fraction of the extent are one point.
constexpr double kCollinear = 1e-6;
constexpr double kCoincident = 1e-9;
// The scaled system's residual below which the points lie on the exact conic.
constexpr double kOnConic = 1e-7;
// An ellipse explains the points poorly when its RMS distance is above this many times the
// noise level the fit estimates, or above this fraction of its minor semi-axis.
constexpr double kPoorOverNoise = 3;
constexpr double kPoorOverMinorAxis = 0.1;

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

// Why the points cannot carry an ellipse, or null: all on a line, or fewer than five
// distinct (which also covers a single repeated point).
const char* degenerate(const Eigen::Vector2d* points, int n) {
  Eigen::Vector2d c = Eigen::Vector2d::Zero();
  for (int i = 0; i < n; ++i) c += points[i];
  c /= n;
  Eigen::Matrix2d S = Eigen::Matrix2d::Zero();
  for (int i = 0; i < n; ++i) S += (points[i] - c) * (points[i] - c).transpose();
  // Eigenvalues of the symmetric 2×2 scatter: the squared spreads across and along the
  // best line.
  const double mean = S.trace() / 2, gap = std::hypot((S(0, 0) - S(1, 1)) / 2, S(0, 1));
  const double along = mean + gap, across = std::max(mean - gap, 0.0);
  if (!(along > 0) || std::sqrt(across) <= kCollinear * std::sqrt(along))
    return along > 0 ? "the points are collinear" : "all points coincide";
  // Five points pairwise farther apart than the tolerance, picked greedily in input order:
  // a real contour has them among its first points, so this stops early and allocates
  // nothing.
  const double tol = kCoincident * std::sqrt(2 * along);
  Eigen::Vector2d kept[5];
  int distinct = 0;
  for (int i = 0; i < n && distinct < 5; ++i) {
    bool apart = true;
    for (int k = 0; k < distinct && apart; ++k)
      apart = (points[i] - kept[k]).lpNorm<Eigen::Infinity>() > tol;
    if (apart) kept[distinct++] = points[i];
  }
  return distinct < 5 ? "fewer than five of the points are distinct" : nullptr;
}

// Appends a sentence to the result's warning.
void warn(FitResult& out, const std::string& text) {
  out.warning += (out.warning.empty() ? "" : "; ") + text;
}

// What kind of conic a non-ellipse θ is, for messages.
const char* conic_kind(const Vector6d& t) {
  const double det = t(0) * t(2) - t(1) * t(1);
  const double scale = t.head<3>().squaredNorm();
  if (det < -1e-12 * scale) return "a hyperbola";
  if (det <= 1e-12 * scale) return "a parabola or a pair of parallel lines";
  return "an imaginary ellipse or a single point";
}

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

// The exact conic of the points; false when they determine none.
bool exact(const Eigen::Vector2d* p, int n, const FitSettings& s, FitResult& out) {
  double residual = 0;
  out.theta = ZeroVec6;
  out.method = Method::exact;
  if (!exact_conic(p, n, s.f0, out.theta, &residual)) return false;
  out.converged = residual < kOnConic;
  return true;
}

// Whether the points may lie on one conic, from a spread sample of 58 of them when there
// are more (the exact conic's QR of every point costs as much as a fit): points that lie
// on one conic have a sample on it too, and a sample off it by a hundred times the
// threshold rules the whole set out. A sample with no unique conic decides nothing.
bool may_be_on_one_conic(const Eigen::Vector2d* p, int n, double f0) {
  constexpr int kSample = 58;
  if (n <= 2 * kSample) return true;
  Eigen::Vector2d sample[kSample];
  for (int k = 0; k < kSample; ++k) sample[k] = p[static_cast<long long>(k) * n / kSample];
  Vector6d t;
  double residual = 0;
  if (!exact_conic(sample, kSample, f0, t, &residual)) return true;
  return residual < 100 * kOnConic;
}

// The weights of an n-point fit: a buffer of the calling thread, kept between its calls up
// to kKeptWeights entries (so that a batch allocates nothing per contour), or one made for
// the call beyond that and released with it. Throws std::bad_alloc.
constexpr size_t kKeptWeights = 1 << 16;
class Weights {
 public:
  explicit Weights(int n) {
    thread_local std::vector<double> kept;
    const size_t m = static_cast<size_t>(std::max(n, 1));
    if (m <= kKeptWeights) {
      if (kept.size() < m) kept.resize(std::max<size_t>(m, 1024));
      data_ = kept.data();
    } else {
      own_.reset(new double[m]);
      data_ = own_.get();
    }
  }
  double* data() const { return data_; }

 private:
  std::unique_ptr<double[]> own_;
  double* data_ = nullptr;
};

// The geometry, the RMS distance and the uncertainty of the points used.
void finish(const Eigen::Vector2d* points, int n, const FitSettings& s, CovarianceForm form,
            FitResult& out) {
  out.theta /= out.theta.norm();
  Eigen::Vector2d c;
  double a, b, angle;
  out.is_ellipse = conic_to_ellipse(out.theta, s.f0, c, a, b, angle);
  if (out.is_ellipse) out.ellipse = {c, a, b, angle};
  const bool masked = !out.inlier_mask.empty();
  int used = n;
  if (masked)
    used = static_cast<int>(std::count(out.inlier_mask.begin(), out.inlier_mask.end(), 1));
  out.inliers = used;
  out.rms_distance = s.rms_distance && out.is_ellipse && used > 0
                         ? rms_distance_to_ellipse(
                               points, n, masked ? out.inlier_mask.data() : nullptr, out.ellipse)
                         : kNaN;
  const bool poor = out.is_ellipse && out.rms_distance > kPoorOverMinorAxis * b;
  if (poor)
    warn(out, "the ellipse explains the points poorly: their RMS distance from it is " +
                  std::to_string(out.rms_distance) + " px, more than a tenth of its minor " +
                  "semi-axis");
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
  if (!poor && out.rms_distance > kPoorOverNoise * sigma)
    warn(out, "the ellipse explains the points poorly: their RMS distance from it, " +
                  std::to_string(out.rms_distance) + " px, is more than three times the " +
                  "noise level the fit estimates, " + std::to_string(sigma) + " px");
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
  // Five points determine a conic; the ten estimators need six.
  const bool five_will_do =
      s.method == Method::automatic || s.method == Method::exact || s.method == Method::robust;
  if (n < 5 || (n < 6 && !five_will_do)) {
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
  if (const char* why = degenerate(points, n)) {
    out.status = FitStatus::degenerate;
    out.warning = why;
    return false;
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
    if (report.outcome == RobustOutcome::refinement_failed)
      warn(out, std::string("the refinement by ") + refit->name +
                    " on the inliers failed: the best five-point conic is reported");
  } else if (s.method == Method::exact) {
    exact(p, n, s, out);
  } else if (s.method == Method::automatic) {
    // Points on one conic (five always are): the moment matrix the estimators factorise
    // is singular, and the exact conic is the fit.
    form = CovarianceForm::algebraic;
    if (n == 5) {
      if (!exact(p, n, s, out)) {
        out.status = FitStatus::no_conic;
        out.warning = "the five points determine no unique conic (four of them on a line?)";
        return false;
      }
    } else {
      // hyper_renormalization's first sums, which also screen out most point sets that
      // are not on one conic before the exact conic's QR and SVD are asked.
      const power_sums::Frame frame = power_sums::frame_of(p, n, s.f0);
      power_sums::Sums sums;
      power_sums::accumulate(p, nullptr, n, frame, sums);
      const bool maybe = !power_sums::surely_off_one_conic(sums, n, kOnConic);
      if (!maybe || !may_be_on_one_conic(p, n, s.f0) || !exact(p, n, s, out) || !out.converged) {
        form = CovarianceForm::cramer_rao;
        out.theta = ZeroVec6;
        out.method = Method::hyper_renormalization;
        const Weights W(n);
        out.converged = power_sums::hyper_renormalization_from(
            p, n, frame, sums, W.data(), out.theta, s.max_passes, s.eps, s.f0);
        if (!usable(out.theta) || !is_real_ellipse(out.theta, s.f0)) {
          estimate(*row(Method::fitzgibbon), p, n, s, out);
          form = CovarianceForm::algebraic;
          warn(out,
               "hyper_renormalization gave no ellipse: the ellipse-specific fit "
               "(fitzgibbon) is reported");
        }
      }
    }
  } else {
    estimate(*r, p, n, s, out);
  }
  if (!usable(out.theta)) {
    out.status = FitStatus::no_conic;
    return false;
  }
  if (!is_real_ellipse(out.theta, s.f0))
    warn(out, std::string("not an ellipse: ") + method_name(out.method) + " gave " +
                  conic_kind(out.theta));
  finish(points, n, s, form, out);
  out.status = FitStatus::fitted;
  return true;
}

}  // namespace

bool parse_method(const std::string& name, Method& method) noexcept {
  if (same_name(name, "gdm")) {
    method = Method::geometric_distance_minimization;
    return true;
  }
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
