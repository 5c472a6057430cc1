// python/detect.cpp
//
// detect: the detection library's entry point (detect_ellipses) on a numpy image, its
// parameter struct as keyword arguments with the struct's defaults, and the class
// Detection. The stages, the thresholds and the score are all the library's.
//
// The image is read in place when it is C-contiguous (a copy otherwise) and the GIL is
// released while the detector runs: Python threads may detect on different images at once.
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "EllipseDetection.h"
#include "images.h"

namespace ellipse_python {

using EllipseDetection::Detection;
using EllipseDetection::DetectionParams;

namespace {

// One keyword of detect: its member of DetectionParams and the range the library accepts
// (checked here only to name the parameter in the message).
struct Keyword {
  // One row of kKeywords. Exactly one of real, count and big is set in each row; detection_params
  // and default_params pick the conversion by testing which it is, so a row with none would be
  // checked but stored nowhere.
  const char* name;
  double DetectionParams::*real = nullptr;
  int DetectionParams::*count = nullptr;
  long long DetectionParams::*big = nullptr;
  // Completes the message "<name> must be <range>, not <value>", so it has to say the same as
  // valid.
  const char* range;
  // Takes a double for all three kinds of member; detection_params converts whole numbers before
  // calling it.
  bool (*valid)(double);
};

// The one list of accepted names: parsing, the error text and the dictionary of defaults all walk
// it, the last two in this order. A new parameter needs a row here and nothing else in these
// functions.
const Keyword kKeywords[] = {
    {"min_semi_axis", &DetectionParams::min_semi_axis, nullptr, nullptr, "> 0",
     [](double v) { return v > 0; }},
    {"max_semi_axis", &DetectionParams::max_semi_axis, nullptr, nullptr, ">= 0 (0: the diagonal)",
     [](double v) { return v >= 0; }},
    {"max_count", nullptr, &DetectionParams::max_count, nullptr, ">= 0 (0: all)",
     [](double v) { return v >= 0; }},
    {"min_score", &DetectionParams::min_score, nullptr, nullptr, "in (0, 1]",
     [](double v) { return v > 0 && v <= 1; }},
    {"blur_sigma", &DetectionParams::blur_sigma, nullptr, nullptr, "in [0, 10]",
     [](double v) { return v >= 0 && v <= 10; }},
    {"edge_floor", &DetectionParams::edge_floor, nullptr, nullptr, ">= 0",
     [](double v) { return v >= 0; }},
    {"support_distance", &DetectionParams::support_distance, nullptr, nullptr, "in (0, 10]",
     [](double v) { return v > 0 && v <= 10; }},
    {"support_angle_deg", &DetectionParams::support_angle_deg, nullptr, nullptr, "in (0, 90)",
     [](double v) { return v > 0 && v < 90; }},
    {"max_pixels", nullptr, nullptr, &DetectionParams::max_pixels, "> 0",
     [](double v) { return v > 0; }},
};

std::string keyword_list() {
  std::string s;
  for (const Keyword& k : kKeywords) s += std::string(s.empty() ? "" : ", ") + k.name;
  return s;
}

}  // namespace

// Starts from the struct's defaults and overwrites the members named in kwargs. Unknown names are
// collected and reported together after the loop, so a bad value of a known parameter raises
// first: with foo=1 and min_score=2 the error is the ValueError for min_score, not the TypeError
// for foo.
DetectionParams detection_params(const py::dict& kwargs, const char* function) {
  DetectionParams p;
  std::vector<std::string> unknown;
  for (const auto& item : kwargs) {
    const std::string name = py::str(item.first);
    const Keyword* k = nullptr;
    for (const Keyword& c : kKeywords)
      if (name == c.name) k = &c;
    if (!k) {
      unknown.push_back("'" + name + "'");
      continue;
    }
    double v;
    // The member is set before its range is checked; this does no harm because a failed check
    // throws and p is never returned.
    if (k->real) {
      v = to_real(item.second, k->name);
      p.*(k->real) = v;
    } else {
      const long long n = to_whole(item.second, k->name);
      // Rounding of very large whole numbers does not matter here: the rows with count or big only
      // compare v with 0, and the member itself is set from n.
      v = static_cast<double>(n);
      // Must come before the narrowing below: 3000000000 for max_count fits a long long but not an
      // int, and is refused instead of being changed by the cast.
      if (k->count && (n < INT_MIN || n > INT_MAX))
        throw py::value_error(std::string(k->name) + " is out of range");
      if (k->count) p.*(k->count) = static_cast<int>(n);
      if (k->big) p.*(k->big) = n;
    }
    // The finiteness test is needed beside valid, since a rule such as v > 0 accepts infinity.
    if (!std::isfinite(v) || !k->valid(v))
      throw py::value_error(std::string(k->name) + " must be " + k->range + ", not " +
                            std::string(py::str(item.second)));
  }
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& u : unknown) names += (names.empty() ? "" : ", ") + u;
    throw py::type_error(std::string(function) + "() got unknown keyword argument" +
                         (unknown.size() > 1 ? "s " : " ") + names + "; the parameters are " +
                         keyword_list());
  }
  return p;
}

// Shared by detect and front_view. Finding nothing is not an error here: the vector comes back
// empty and the caller decides, as front_view does by raising.
std::vector<Detection> run_detector(const py::handle& image, const DetectionParams& params) {
  const ImageView view = to_image(image, true, "image");
  // total() counts pixels, not channels: a 640 x 480 image counts 307200 whether grey or colour.
  // An image of exactly max_pixels passes.
  if (static_cast<long long>(view.mat.total()) > params.max_pixels)
    throw py::value_error("image has " + std::to_string(view.mat.total()) +
                          " pixels, more than max_pixels = " + std::to_string(params.max_pixels));
  std::vector<Detection> found;
  bool ok;
  {
    // The inner braces bound the release, so the GIL is held again before the result is handed on.
    // Nothing inside them may touch a Python object; view stays alive outside them because
    // view.mat may be reading the array's own memory.
    py::gil_scoped_release release;
    ok = EllipseDetection::detect_ellipses(view.mat, params, found);
  }
  if (!ok) throw py::value_error("the detector refused the image or the parameters");
  return found;
}

namespace {

// Reads a default-constructed struct through the same table, so the values shown are those
// detection_params starts from. One of the three tests holds for each row, and the member's type
// decides whether Python sees a float or an int.
py::dict default_params() {
  const DetectionParams p;
  py::dict d;
  for (const Keyword& k : kKeywords) {
    if (k.real) d[k.name] = p.*(k.real);
    if (k.count) d[k.name] = p.*(k.count);
    if (k.big) d[k.name] = p.*(k.big);
  }
  return d;
}

}  // namespace

void register_detect(py::module_& m) {
  using namespace pybind11::literals;
  // Angles are scaled by kDegrees wherever Python sees a number; the library's own value stays in
  // d.angle.
  py::class_<Detection>(m, "Detection", doc::Detection)
      .def_property_readonly("centre",
                             [](const Detection& d) { return to_array(d.centre.data(), {2}); },
                             doc::Detection_centre)
      .def_property_readonly("semi_axes",
                             [](const Detection& d) {
                               // to_array reads consecutive values from one pointer, so the two
                               // separate fields are gathered first.
                               const double ab[2] = {d.a, d.b};
                               return to_array(ab, {2});
                             },
                             doc::Detection_semi_axes)
      .def_property_readonly("angle_deg", [](const Detection& d) { return d.angle * kDegrees; },
                             doc::Detection_angle_deg)
      .def_property_readonly("theta",
                             [](const Detection& d) { return to_array(d.theta.data(), {6}); },
                             doc::Detection_theta)
      .def_readonly("score", &Detection::score, doc::Detection_score)
      .def_readonly("support", &Detection::support, doc::Detection_support)
      .def_readonly("residual", &Detection::residual, doc::Detection_residual)
      .def_readonly("polarity", &Detection::polarity, doc::Detection_polarity)
      .def_property_readonly(
          "std_errors",
          [](const Detection& d) -> py::object {
            const EllipseDetection::StdErrors& e = d.std_errors;
            // None when an error of the centre or of the semi-axes is not finite. The angle's
            // error is not part of the test and is passed on as it is.
            if (!e.centre.allFinite() || !e.semi_axes.allFinite()) return py::none();
            // The cast runs when the attribute is read, so register_fits, which registers
            // StdErrors, must have run by then.
            return py::cast(StdErrors{e.centre, e.semi_axes, e.angle * kDegrees});
          },
          doc::Detection_std_errors)
      .def_property_readonly("ellipse",
                             [](const Detection& d) {
                               Ellipse e;
                               // The angle is copied unscaled, unlike in angle_deg: Ellipse holds
                               // the library's geometry.
                               e.g.centre = d.centre;
                               e.g.a = d.a;
                               e.g.b = d.b;
                               e.g.angle = d.angle;
                               return e;
                             },
                             doc::Detection_ellipse)
      .def("__repr__", [](const Detection& d) {
        std::string r = geometry_repr("Detection", d.centre, d.a, d.b, d.angle * kDegrees);
        // Drops the closing parenthesis of geometry_repr's text so that score and support can be
        // added inside it; the last line closes it again.
        r.pop_back();
        return r + ", score=" + format_number(d.score) +
               ", support=" + std::to_string(d.support) + ")";
      });

  // Python accepts any keyword here, and detection_params does the refusing. It runs before
  // run_detector starts, so a bad parameter is reported before the image is looked at.
  m.def(
      "detect",
      [](const py::handle& image, const py::kwargs& kwargs) {
        return run_detector(image, detection_params(kwargs, "detect"));
      },
      "image"_a, doc::detect);
  m.def("detection_defaults", &default_params, doc::detection_defaults);
}

}  // namespace ellipse_python
