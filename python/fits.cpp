// python/fits.cpp
//
// fit, fit_robust and fit_many: the library's fitting entry point (fit_ellipse) with the
// settings, the errors and the results as the package shows them. The method table, the
// `auto` rule, the geometry, the distances and the uncertainty are all fit_ellipse's.
//
// Errors: bad settings and, for fit and fit_robust, bad points raise ValueError naming the
// problem (TypeError for an array that does not hold numbers); a fit that runs but finds no
// ellipse returns a Fit whose ellipse is None. fit_many never raises for one contour: that
// entry's Fit has status and error set, and the others are fitted as usual.
//
// Threads: fit and fit_many release the GIL while fitting. The robust fit restarts the
// process-wide random generator, so fit_robust keeps the GIL (two Python threads never run
// it at once) and fit_many does not take "robust".
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"

namespace ellipse_python {

using EllipseFitting::FitResult;
using EllipseFitting::FitSettings;
using EllipseFitting::FitStatus;
using EllipseFitting::Method;

namespace {

// A Fit: the entry point's result, plus, for an entry of fit_many that could not be
// fitted, the message fit would have raised.
struct Fit {
  FitResult r;
  std::string error;
  bool bad_input = false;  // the contour could not be read as points
  // The RMS distance on first reading: a private copy of the fitted points (the caller's
  // array may change after the call), shared by the entries of one fit_many, released
  // once the distance is computed.
  mutable std::shared_ptr<const std::vector<Eigen::Vector2d>> pending_points;
  size_t pending_first = 0;

  double rms_distance() const {
    if (pending_points) {
      r_rms = EllipseFitting::rms_distance_to_ellipse(pending_points->data() + pending_first,
                                                      r.points, nullptr, r.ellipse);
      pending_points.reset();
    }
    return r.is_ellipse ? r_rms : EllipseFitting::kNaN;
  }
  mutable double r_rms = EllipseFitting::kNaN;
};

// The keyword rms_distance: None (computed when first read), True (now), False (never).
enum class Rms { on_read, now, never };
Rms rms_mode(const std::optional<bool>& v) {
  return !v ? Rms::on_read : *v ? Rms::now : Rms::never;
}
// A flag that may be None (left to the default).
std::optional<bool> optional_flag(const py::handle& v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return to_flag(v, what);
}

const char* status_name(const Fit& f) {
  if (f.bad_input) return "bad_input";
  switch (f.r.status) {
    case FitStatus::fitted:
      return "fitted";
    case FitStatus::too_few_points:
      return "too_few_points";
    case FitStatus::bad_point:
      return "bad_point";
    case FitStatus::bad_settings:
      return "bad_settings";
    case FitStatus::no_conic:
      return "no_conic";
    case FitStatus::no_sample:
      return "no_sample";
    case FitStatus::out_of_memory:
      return "out_of_memory";
    case FitStatus::degenerate:
      return "degenerate";
  }
  return "unknown";
}

// The message for a result whose input was unusable; empty when the fit ran (fitted, or
// no conic or sample came out of good points).
// `what` names the points in the message.
std::string input_error(const FitResult& r, const std::string& what) {
  switch (r.status) {
    case FitStatus::too_few_points:
      return what + ": at least 5 points are needed (6 for the estimators), got " +
             std::to_string(r.points);
    case FitStatus::bad_point:
      return what + ": point " + std::to_string(r.bad_index) + " is not finite";
    case FitStatus::bad_settings:
      return "the settings were refused by the fit";
    case FitStatus::out_of_memory:
      return "out of memory";
    default:
      return "";
  }
}

// Raises for the input errors of one fit (fit, fit_robust).
void raise_input_error(const FitResult& r) {
  if (r.status == FitStatus::out_of_memory) throw std::bad_alloc();
  const std::string message = input_error(r, "points");
  if (!message.empty()) throw py::value_error(message);
}

std::string method_list() {
  std::string s = "auto";
  for (int m = 0; m <= static_cast<int>(Method::fitzgibbon); ++m)
    s += std::string(", ") + EllipseFitting::method_name(static_cast<Method>(m));
  return s;
}

// One of the ten estimators or, with allow_auto, "auto"; ValueError otherwise.
Method parse_estimator(const std::string& name, bool allow_auto, const char* what) {
  Method m;
  if (!EllipseFitting::parse_method(name, m))
    throw py::value_error(std::string("unknown ") + what + " '" + name + "'; expected one of " +
                          method_list());
  if (m == Method::robust)
    throw py::value_error(std::string(what) + " 'robust': use fit_robust for the robust fit");
  if (m == Method::automatic && !allow_auto)
    throw py::value_error(std::string(what) + " must be one of the ten estimators, not 'auto'");
  return m;
}

FitSettings make_settings(const std::string& method, const py::handle& f0_in,
                          const py::handle& max_passes_in, const py::handle& eps_in,
                          const py::handle& uncertainty) {
  FitSettings s;
  s.uncertainty = to_flag(uncertainty, "uncertainty");
  s.method = parse_estimator(method, true, "method");
  const double f0 = to_real(f0_in, "f0"), eps = to_real(eps_in, "eps");
  const long long max_passes = to_whole(max_passes_in, "max_passes");
  check_positive(f0, "f0");
  if (max_passes < 1) throw py::value_error("max_passes must be at least 1");
  if (max_passes > INT_MAX) throw py::value_error("max_passes is out of range");
  if (!std::isfinite(eps) || eps < 0) throw py::value_error("eps must be finite and >= 0");
  s.f0 = f0;
  s.max_passes = static_cast<int>(max_passes);
  s.eps = eps;
  return s;
}

// fit_many's threads are the library's fit_batch: no more than kMaxThreads of them.
constexpr int kMaxThreads = 256;

py::object fit(const py::handle& points, const std::string& method, const py::handle& f0,
               const py::handle& max_passes, const py::handle& eps, const py::handle& uncertainty,
               const py::handle& rms_distance) {
  FitSettings settings = make_settings(method, f0, max_passes, eps, uncertainty);
  const Rms rms = rms_mode(optional_flag(rms_distance, "rms_distance"));
  settings.rms_distance = rms == Rms::now;
  PointView view = to_points(points, "points");
  Fit out;
  {
    py::gil_scoped_release release;
    EllipseFitting::fit_ellipse(view.data, view.n, settings, out.r);
  }
  raise_input_error(out.r);
  out.r_rms = out.r.rms_distance;
  if (rms == Rms::on_read && out.r.is_ellipse)
    out.pending_points = std::make_shared<const std::vector<Eigen::Vector2d>>(
        view.in_place() ? std::vector<Eigen::Vector2d>(view.data, view.data + view.n)
                        : std::move(view.copy));
  return py::cast(std::move(out));
}

py::object fit_robust(const py::handle& points, const py::handle& threshold_in,
                      const py::handle& confidence_in, const py::handle& seed_in,
                      const std::string& refit, const py::handle& f0,
                      const py::handle& max_passes, const py::handle& eps,
                      const py::handle& uncertainty) {
  const double threshold = to_real(threshold_in, "threshold");
  const double confidence = to_real(confidence_in, "confidence");
  const long long seed = to_whole(seed_in, "seed");
  FitSettings settings = make_settings("auto", f0, max_passes, eps, uncertainty);
  settings.method = Method::robust;
  settings.robust_refit = parse_estimator(refit, false, "refit");
  if (!std::isfinite(threshold) || !(threshold > 0))
    throw py::value_error("threshold must be a positive number of pixels, not " +
                          std::string(py::str(py::float_(threshold))));
  if (!(confidence > 0 && confidence <= 1))
    throw py::value_error("confidence must be in (0, 1], not " +
                          std::string(py::str(py::float_(confidence))));
  if (seed < 0 || seed > 4294967295LL) throw py::value_error("seed must be in 0 ... 2**32 - 1");
  settings.robust.threshold = threshold;
  settings.robust.confidence = confidence;
  settings.robust.seed = static_cast<unsigned long>(seed);
  const PointView view = to_points(points, "points");
  Fit out;
  EllipseFitting::fit_ellipse(view.data, view.n, settings, out.r);  // GIL held: see above
  raise_input_error(out.r);
  out.r_rms = out.r.rms_distance;
  return py::cast(std::move(out));
}

// fit_many's results as arrays, one row a contour: the geometry and θ as fit gives them,
// NaN where there is none, and the status names.
py::dict result_arrays(const std::vector<Fit>& fits, bool with_rms) {
  const py::ssize_t n = static_cast<py::ssize_t>(fits.size());
  py::array_t<double> centre({n, py::ssize_t(2)}), semi_axes({n, py::ssize_t(2)}),
      angle({n}), theta({n, py::ssize_t(6)}), sigma({n}), errors({n, py::ssize_t(5)}),
      rms({with_rms ? n : py::ssize_t(0)});
  const py::dtype status_type("<U14");  // the longest status name: "too_few_points"
  py::array status(status_type, std::vector<py::ssize_t>{n});
  double *c = centre.mutable_data(), *ab = semi_axes.mutable_data(), *an = angle.mutable_data(),
         *t = theta.mutable_data(), *sg = sigma.mutable_data(), *er = errors.mutable_data(),
         *rm = rms.mutable_data();
  char* st = static_cast<char*>(status.mutable_data());
  const double nan = EllipseFitting::kNaN;
  for (py::ssize_t i = 0; i < n; ++i) {
    const FitResult& r = fits[i].r;
    const bool e = r.is_ellipse;
    c[2 * i] = e ? r.ellipse.centre(0) : nan;
    c[2 * i + 1] = e ? r.ellipse.centre(1) : nan;
    ab[2 * i] = e ? r.ellipse.a : nan;
    ab[2 * i + 1] = e ? r.ellipse.b : nan;
    an[i] = e ? r.ellipse.angle * kDegrees : nan;
    for (int k = 0; k < 6; ++k) t[6 * i + k] = fits[i].bad_input ? nan : r.theta(k);
    sg[i] = r.has_noise ? r.noise_sigma : nan;
    const bool u = r.has_uncertainty;
    er[5 * i] = u ? r.centre_std(0) : nan;
    er[5 * i + 1] = u ? r.centre_std(1) : nan;
    er[5 * i + 2] = u ? r.semi_axes_std(0) : nan;
    er[5 * i + 3] = u ? r.semi_axes_std(1) : nan;
    er[5 * i + 4] = u ? r.angle_std * kDegrees : nan;
    if (with_rms) rm[i] = e ? r.rms_distance : nan;
    // UCS-4, zero-padded: 14 code points a name.
    char32_t* name = reinterpret_cast<char32_t*>(st + 56 * i);
    const char* text = status_name(fits[i]);
    int k = 0;
    for (; text[k] && k < 14; ++k) name[k] = static_cast<unsigned char>(text[k]);
    for (; k < 14; ++k) name[k] = 0;
  }
  py::dict out;
  out["centre"] = centre;
  out["semi_axes"] = semi_axes;
  out["angle_deg"] = angle;
  out["theta"] = theta;
  out["noise_sigma"] = sigma;
  out["std_errors"] = errors;
  out["status"] = status;
  if (with_rms) out["rms_distance"] = rms;
  return out;
}

py::object fit_many(const py::iterable& contours, const std::string& method,
                    const py::handle& threads_in, const py::handle& f0,
                    const py::handle& max_passes, const py::handle& eps,
                    const py::handle& uncertainty, const py::handle& rms_distance_in,
                    const py::handle& as_arrays_in) {
  FitSettings settings = make_settings(method, f0, max_passes, eps, uncertainty);
  const long long threads_whole = to_whole(threads_in, "threads");
  if (threads_whole < 0) throw py::value_error("threads must be >= 0 (0: the machine's cores)");
  const int threads = static_cast<int>(std::min<long long>(threads_whole, kMaxThreads));
  const std::optional<bool> rms_distance = optional_flag(rms_distance_in, "rms_distance");
  const bool as_arrays = to_flag(as_arrays_in, "as_arrays");
  // Arrays are complete when returned: no distance to compute later.
  const Rms rms = as_arrays && !rms_distance ? Rms::never : rms_mode(rms_distance);
  settings.rms_distance = rms == Rms::now;
  std::vector<PointView> views;
  std::vector<Fit> fits;
  for (const py::handle item : contours) {
    fits.emplace_back();
    views.emplace_back();
    const std::string what = "contour " + std::to_string(views.size() - 1);
    try {
      views.back() = to_points(item, what.c_str());
    } catch (const py::builtin_exception& e) {
      fits.back().bad_input = true;
      fits.back().error = e.what();
    } catch (py::error_already_set& e) {  // numpy's own failure while converting
      if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like
      fits.back().bad_input = true;
      fits.back().error = what + ": " + std::string(py::str(e.value()));
    }
  }
  {
    // The contours that converted, fitted by fit_batch; the results go back to their
    // entries.
    std::vector<EllipseFitting::PointSpan> spans;
    std::vector<size_t> index;
    spans.reserve(views.size());
    index.reserve(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
      if (fits[i].bad_input) continue;
      spans.push_back({views[i].data, views[i].n});
      index.push_back(i);
    }
    std::vector<FitResult> results(spans.size());
    py::gil_scoped_release release;
    EllipseFitting::fit_batch(spans.data(), static_cast<int>(spans.size()), settings,
                              results.data(), std::min(threads, kMaxThreads));
    for (size_t k = 0; k < index.size(); ++k) fits[index[k]].r = std::move(results[k]);
  }
  for (size_t i = 0; i < fits.size(); ++i) {
    Fit& f = fits[i];
    f.r_rms = f.r.rms_distance;
    if (!f.bad_input) f.error = input_error(f.r, "contour " + std::to_string(i));
  }
  if (as_arrays) return result_arrays(fits, rms == Rms::now);
  if (rms == Rms::on_read) {
    // One private copy of the points of every fitted ellipse, shared by their entries.
    size_t total = 0;
    for (size_t i = 0; i < fits.size(); ++i)
      if (fits[i].r.is_ellipse) total += static_cast<size_t>(views[i].n);
    auto copy = std::make_shared<std::vector<Eigen::Vector2d>>();
    copy->reserve(total);
    for (size_t i = 0; i < fits.size(); ++i) {
      if (!fits[i].r.is_ellipse) continue;
      fits[i].pending_first = copy->size();
      copy->insert(copy->end(), views[i].data, views[i].data + views[i].n);
    }
    std::shared_ptr<const std::vector<Eigen::Vector2d>> shared = std::move(copy);
    for (Fit& f : fits)
      if (f.r.is_ellipse) f.pending_points = shared;
  }
  py::list out(fits.size());
  for (size_t i = 0; i < fits.size(); ++i) {
    Fit& f = fits[i];
    if (f.bad_input) f.r.theta.setConstant(EllipseFitting::kNaN);
    out[i] = py::cast(std::move(f));
  }
  return out;
}

// Seconds per call of fit_ellipse on the points, timed in C++ over `repeats` calls: the
// reference the benchmark sets the binding's overhead against (rms_distance as fit makes it
// by default: not computed).
double native_seconds_per_fit(const py::handle& points, const std::string& method,
                              const py::handle& repeats_in, const py::handle& uncertainty,
                              const py::handle& rms_distance) {
  FitSettings settings =
      make_settings(method, py::float_(600.0), py::int_(30), py::float_(1e-5), uncertainty);
  settings.rms_distance = to_flag(rms_distance, "rms_distance");
  const PointView view = to_points(points, "points");
  const long long repeats_whole = to_whole(repeats_in, "repeats");
  if (repeats_whole < 1) throw py::value_error("repeats must be at least 1");
  if (repeats_whole > INT_MAX) throw py::value_error("repeats is out of range");
  const int repeats = static_cast<int>(repeats_whole);
  py::gil_scoped_release release;
  FitResult r;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) EllipseFitting::fit_ellipse(view.data, view.n, settings, r);
  const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
  return t.count() / repeats;
}

std::string fit_repr(const Fit& f) {
  std::string s = "Fit(status='" + std::string(status_name(f)) + "'";
  if (!f.error.empty()) return s + ", error='" + f.error + "')";
  s += ", method='" + std::string(EllipseFitting::method_name(f.r.method)) + "'";
  s += std::string(", converged=") + (f.r.converged ? "True" : "False");
  s += ", ellipse=" + (f.r.is_ellipse ? std::string(py::repr(py::cast(Ellipse{f.r.ellipse})))
                                      : std::string("None"));
  if (f.r.is_ellipse) s += ", rms_distance=" + format_number(f.rms_distance());
  if (f.r.has_noise) s += ", noise_sigma=" + format_number(f.r.noise_sigma);
  if (!f.r.inlier_mask.empty())
    s += ", inliers=" + std::to_string(f.r.inliers) + "/" + std::to_string(f.r.points);
  return s + ")";
}

}  // namespace

void register_fits(py::module_& m) {
  py::class_<StdErrors>(m, "StdErrors", doc::StdErrors)
      .def_property_readonly("centre",
                             [](const StdErrors& e) { return to_array(e.centre.data(), {2}); },
                             doc::StdErrors_centre)
      .def_property_readonly("semi_axes",
                             [](const StdErrors& e) { return to_array(e.semi_axes.data(), {2}); },
                             doc::StdErrors_semi_axes)
      .def_readonly("angle_deg", &StdErrors::angle_deg, doc::StdErrors_angle_deg)
      .def("__repr__", [](const StdErrors& e) {
        return geometry_repr("StdErrors", e.centre, e.semi_axes(0), e.semi_axes(1), e.angle_deg);
      });

  py::class_<Fit>(m, "Fit", doc::Fit)
      .def_property_readonly("theta", [](const Fit& f) { return to_array(f.r.theta.data(), {6}); },
                             doc::Fit_theta)
      .def_property_readonly("method",
                             [](const Fit& f) { return EllipseFitting::method_name(f.r.method); },
                             doc::Fit_method)
      .def_property_readonly("converged", [](const Fit& f) { return f.r.converged; },
                             doc::Fit_converged)
      .def_property_readonly("ellipse",
                             [](const Fit& f) -> py::object {
                               if (!f.r.is_ellipse) return py::none();
                               return py::cast(Ellipse{f.r.ellipse});
                             },
                             doc::Fit_ellipse)
      .def_property_readonly(
          "rms_distance", [](const Fit& f) { return f.rms_distance(); }, doc::Fit_rms_distance)
      .def_property_readonly("inliers",
                             [](const Fit& f) -> py::object {
                               if (f.r.inlier_mask.empty()) return py::none();
                               py::array_t<bool> mask(f.r.inlier_mask.size());
                               bool* out = mask.mutable_data();
                               for (size_t i = 0; i < f.r.inlier_mask.size(); ++i)
                                 out[i] = f.r.inlier_mask[i] != 0;
                               return std::move(mask);
                             },
                             doc::Fit_inliers)
      .def_property_readonly(
          "noise_sigma",
          [](const Fit& f) { return f.r.has_noise ? f.r.noise_sigma : EllipseFitting::kNaN; },
          doc::Fit_noise_sigma)
      .def_property_readonly(
          "std_errors",
          [](const Fit& f) -> py::object {
            if (!f.r.has_uncertainty) return py::none();
            return py::cast(StdErrors{f.r.centre_std, f.r.semi_axes_std, f.r.angle_std * kDegrees});
          },
          doc::Fit_std_errors)
      .def_property_readonly("status", [](const Fit& f) { return status_name(f); },
                             doc::Fit_status)
      .def_property_readonly("error",
                             [](const Fit& f) -> py::object {
                               if (f.error.empty()) return py::none();
                               return py::str(f.error);
                             },
                             doc::Fit_error)
      .def("__repr__", &fit_repr);

  using namespace pybind11::literals;
  m.def("fit", &fit, "points"_a, "method"_a = "auto", py::kw_only(), "f0"_a = 600.0,
        "max_passes"_a = 30, "eps"_a = 1e-5, "uncertainty"_a = true,
        "rms_distance"_a = py::none(), doc::fit);
  m.def("fit_robust", &fit_robust, "points"_a, py::kw_only(), "threshold"_a = 2.0,
        "confidence"_a = 0.99, "seed"_a = 0, "refit"_a = "hyper_renormalization", "f0"_a = 600.0,
        "max_passes"_a = 30, "eps"_a = 1e-5, "uncertainty"_a = true, doc::fit_robust);
  m.def("fit_many", &fit_many, "contours"_a, "method"_a = "auto", py::kw_only(), "threads"_a = 0,
        "f0"_a = 600.0, "max_passes"_a = 30, "eps"_a = 1e-5, "uncertainty"_a = true,
        "rms_distance"_a = py::none(), "as_arrays"_a = false, doc::fit_many);
  m.def("_native_seconds_per_fit", &native_seconds_per_fit, "points"_a, "method"_a = "auto",
        "repeats"_a = 1000, "uncertainty"_a = true, "rms_distance"_a = false);
}

}  // namespace ellipse_python
