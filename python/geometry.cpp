// python/geometry.cpp
//
// The class Ellipse (with cv2's box form) and the conic functions: conic_to_ellipse,
// intersections, perpendicular_foot, and the point reader read_points.
//
// Angles: the library gives the angle of the a-axis from the x axis, turning towards the y
// axis. In image coordinates (x right, y down) that is clockwise on the screen, as cv2
// measures the angle of a RotatedRect, so to_cv2 and from_cv2 only change the form of the
// numbers: ((cx, cy), (2a, 2b), angle in degrees). angle_deg is in (−90, 90]; cv2 gives
// [0, 180) and may put the longer axis second.
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "EllipseAnalysis.h"
#include "bindings.h"

namespace ellipse_python {

namespace {

// The ellipse of semi-axes (a, b) at the given angle in degrees, as the library orders it:
// a ≥ b (the axes swapped and the angle turned by 90° when a < b), angle in (−π/2, π/2],
// 0 for a circle.
Ellipse make_ellipse(const Eigen::Vector2d& centre, double a, double b, double angle_deg) {
  if (!centre.allFinite()) throw py::value_error("centre must be finite");
  if (!std::isfinite(a) || !std::isfinite(b) || !(a > 0) || !(b > 0))
    throw py::value_error("semi_axes must be positive and finite");
  if (!std::isfinite(angle_deg)) throw py::value_error("angle_deg must be finite");
  if (a < b) {
    std::swap(a, b);
    angle_deg += 90;
  }
  double psi = std::fmod(angle_deg / kDegrees, M_PI);
  if (psi <= -0.5 * M_PI) psi += M_PI;
  if (psi > 0.5 * M_PI) psi -= M_PI;
  Ellipse e;
  e.g.centre = centre;
  e.g.a = a;
  e.g.b = b;
  e.g.angle = a == b ? 0.0 : psi;
  return e;
}

// θ of unit norm, A + C > 0, of (p − c)ᵀ R diag(1/a², 1/b²) Rᵀ (p − c) = 1 in the f0
// convention (R turns the x axis onto the a-axis).
EllipseFitting::Vector6d ellipse_to_conic(const EllipseFitting::EllipseGeometry& g, double f0) {
  const double c = std::cos(g.angle), s = std::sin(g.angle);
  const double ia = 1 / (g.a * g.a), ib = 1 / (g.b * g.b);
  const double A = c * c * ia + s * s * ib, B = c * s * (ia - ib), C = s * s * ia + c * c * ib;
  const double cx = g.centre(0), cy = g.centre(1);
  EllipseFitting::Vector6d theta;
  theta << A, B, C, -(A * cx + B * cy) / f0, -(B * cx + C * cy) / f0,
      (A * cx * cx + 2 * B * cx * cy + C * cy * cy - 1) / (f0 * f0);
  return theta.normalized();
}

py::object conic_to_ellipse(const py::handle& theta_in, const py::handle& f0_in) {
  const double f0 = to_real(f0_in, "f0");
  const EllipseFitting::Vector6d theta = to_theta(theta_in, "theta");
  check_positive(f0, "f0");
  Ellipse e;
  if (!EllipseFitting::conic_to_ellipse(theta, f0, e.g.centre, e.g.a, e.g.b, e.g.angle))
    return py::none();
  return py::cast(e);
}

py::array_t<double> intersections(const py::handle& theta1, const py::handle& theta2,
                                  const py::handle& f0_in) {
  const double f0 = to_real(f0_in, "f0");
  const Eigen::Matrix3d Q1 = EllipseFitting::toMatrix3d(to_theta(theta1, "theta1"));
  const Eigen::Matrix3d Q2 = EllipseFitting::toMatrix3d(to_theta(theta2, "theta2"));
  check_positive(f0, "f0");
  Eigen::Vector2d p[4];
  std::vector<double> found;
  if (EllipseAnalysis::ellipse_intersections(Q1, Q2, p[0], p[1], p[2], p[3], f0))
    for (const Eigen::Vector2d& q : p)
      if (q.allFinite()) found.insert(found.end(), {q(0), q(1)});
  return to_array(found.data(), {static_cast<py::ssize_t>(found.size() / 2), 2});
}

py::object perpendicular_foot(const py::handle& theta, const py::handle& point,
                              const py::handle& f0_in) {
  const double f0 = to_real(f0_in, "f0");
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(to_theta(theta, "theta"));
  const Eigen::Vector2d p = to_vector(point, 2, "point");
  check_positive(f0, "f0");
  Eigen::Vector2d foot = Eigen::Vector2d::Constant(EllipseFitting::kNaN);
  EllipseAnalysis::perpendicular_to_ellipse(Q, p, foot, f0);
  if (!foot.allFinite()) return py::none();
  return to_array(foot.data(), {2});
}

// columns: None, two column numbers from 1, or two header names.
py::array_t<double> read_points(const py::handle& path_in, const py::handle& columns_in) {
  const std::string path = py::str(py::module_::import("os").attr("fspath")(path_in));
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) != 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  EllipseFitting::PointColumns columns;
  if (!columns_in.is_none()) {
    const bool names = py::isinstance<py::sequence>(columns_in) &&
                       !py::isinstance<py::str>(columns_in) && py::len(columns_in) == 2 &&
                       py::isinstance<py::str>(columns_in[py::int_(0)]) &&
                       py::isinstance<py::str>(columns_in[py::int_(1)]);
    if (names) {
      columns.x_name = py::str(columns_in[py::int_(0)]);
      columns.y_name = py::str(columns_in[py::int_(1)]);
    } else {
      const std::vector<long long> c = to_wholes(columns_in, "columns");
      if (c.size() != 2 || c[0] < 1 || c[1] < 1 || c[0] == c[1] || c[0] > INT_MAX ||
          c[1] > INT_MAX)
        throw py::value_error(
            "columns must be two different column numbers from 1 on, or two names");
      columns.x = static_cast<int>(c[0]);
      columns.y = static_cast<int>(c[1]);
      columns.chosen = true;
    }
  }
  std::vector<Eigen::Vector2d> points;
  std::string error, warning;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = EllipseFitting::read_point_file(path, columns, points, error, &warning);
  }
  if (!ok) throw py::value_error(error);
  if (!warning.empty() && PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0)
    throw py::error_already_set();
  return to_array(points.empty() ? nullptr : points.data()->data(),
                  {static_cast<py::ssize_t>(points.size()), 2});
}

}  // namespace

void register_geometry(py::module_& m) {
  using namespace pybind11::literals;
  py::class_<Ellipse>(m, "Ellipse", doc::Ellipse)
      .def(py::init([](const py::handle& centre, const py::handle& semi_axes,
                       const py::handle& angle_deg) {
             const Eigen::Vector2d ab = to_vector(semi_axes, 2, "semi_axes");
             return make_ellipse(to_vector(centre, 2, "centre"), ab(0), ab(1),
                                 to_real(angle_deg, "angle_deg"));
           }),
           "centre"_a, "semi_axes"_a, "angle_deg"_a = 0.0, doc::Ellipse_init)
      .def_property_readonly("centre",
                             [](const Ellipse& e) { return to_array(e.g.centre.data(), {2}); },
                             doc::Ellipse_centre)
      .def_property_readonly("semi_axes",
                             [](const Ellipse& e) {
                               const double ab[2] = {e.g.a, e.g.b};
                               return to_array(ab, {2});
                             },
                             doc::Ellipse_semi_axes)
      .def_property_readonly("angle_deg", [](const Ellipse& e) { return e.g.angle * kDegrees; },
                             doc::Ellipse_angle_deg)
      .def(
          "to_conic",
          [](const Ellipse& e, const py::handle& f0_in) {
            const double f0 = to_real(f0_in, "f0");
            check_positive(f0, "f0");
            return to_array(ellipse_to_conic(e.g, f0).data(), {6});
          },
          "f0"_a = 600.0, doc::Ellipse_to_conic)
      .def("to_cv2",
           [](const Ellipse& e) {
             return std::make_tuple(std::make_tuple(e.g.centre(0), e.g.centre(1)),
                                    std::make_tuple(2 * e.g.a, 2 * e.g.b), e.g.angle * kDegrees);
           },
           doc::Ellipse_to_cv2)
      .def_static(
          "from_cv2",
          [](const py::tuple& box) {
            if (box.size() != 3) throw py::value_error("box must be ((cx, cy), (w, h), angle)");
            const Eigen::Vector2d wh = to_vector(box[1], 2, "box size");
            return make_ellipse(to_vector(box[0], 2, "box centre"), wh(0) / 2, wh(1) / 2,
                                to_real(box[2], "box angle"));
          },
          "box"_a, doc::Ellipse_from_cv2)
      .def("__repr__", [](const Ellipse& e) {
        return geometry_repr("Ellipse", e.g.centre, e.g.a, e.g.b, e.g.angle * kDegrees);
      });

  m.def("conic_to_ellipse", &conic_to_ellipse, "theta"_a, "f0"_a = 600.0, doc::conic_to_ellipse);
  m.def("intersections", &intersections, "theta1"_a, "theta2"_a, "f0"_a = 600.0,
        doc::intersections);
  m.def("perpendicular_foot", &perpendicular_foot, "theta"_a, "point"_a, "f0"_a = 600.0,
        doc::perpendicular_foot);
  m.def("read_points", &read_points, "path"_a, py::kw_only(), "columns"_a = py::none(),
        doc::read_points);
}

}  // namespace ellipse_python
