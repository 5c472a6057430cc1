// python/bindings.h
//
// Shared pieces of the extension module _ellipse_toolkit: the conversion of Python point
// arrays and conic vectors into the library's types, and the registration function of each
// source. Every conversion raises (TypeError, ValueError) with the argument's name in the
// message; nothing reaches the library unchecked in shape or type.
#ifndef ELLIPSE_TOOLKIT_PYTHON_BINDINGS_H
#define ELLIPSE_TOOLKIT_PYTHON_BINDINGS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "docstrings.h"  // doc::NAME, generated from the package's stubs

namespace ellipse_python {

namespace py = pybind11;

// An ellipse as the package shows it (the class Ellipse): the library's geometry, angle in
// radians in (−π/2, π/2], a ≥ b > 0.
struct Ellipse {
  EllipseFitting::EllipseGeometry g;
};

// First-order standard errors of an ellipse's geometry (the class StdErrors, of a Fit and
// of a Detection): pixels, the angle's in degrees.
struct StdErrors {
  Eigen::Vector2d centre, semi_axes;
  double angle_deg;
};

// Points handed to the library: either a pointer into the caller's numpy array (a C-ordered
// float64 (n, 2) or (n, 1, 2) array aligned for Eigen::Vector2d: no copy), or a copy of
// another array-like. `keep` holds the array the pointer points into.
struct PointView {
  const Eigen::Vector2d* data = nullptr;
  int n = 0;
  std::vector<Eigen::Vector2d> copy;
  py::object keep;
  bool in_place() const { return static_cast<bool>(keep); }
};

// Converts `obj` (what = its name in messages). TypeError when it is not an array of
// numbers (bool, complex, strings, objects); ValueError for a shape other than (n, 2) or
// (n, 1, 2) and for more than INT_MAX points. Finite values are not checked here (the
// fitting entry point reports the first bad point).
PointView to_points(const py::handle& obj, const char* what);

// A (6,) conic vector θ as an Eigen vector: TypeError / ValueError as above, ValueError for
// non-finite entries or a zero vector.
EllipseFitting::Vector6d to_theta(const py::handle& obj, const char* what);

// A vector of `size` finite numbers.
Eigen::VectorXd to_vector(const py::handle& obj, int size, const char* what);

// Numbers from Python as every public function takes them: Python's int and float and
// numpy's scalars (numpy.int64, numpy.float32, …). TypeError naming the parameter for
// anything else (bool included: True is no number here); ValueError naming it for a value
// outside the C++ type's range (10**400).
double to_real(const py::handle& value, const char* what);
long long to_whole(const py::handle& value, const char* what);
// A whole number in [lo, hi] (ValueError naming the parameter and the range otherwise).
int to_int(const py::handle& value, const char* what, long long lo, long long hi);
// A sequence of whole numbers (a tuple, a list, a numpy array), each as to_whole.
std::vector<long long> to_wholes(const py::handle& value, const char* what);
// bool, numpy.bool_ or a whole number (its truth); TypeError otherwise.
bool to_flag(const py::handle& value, const char* what);

// ValueError unless f0 is finite and positive.
void check_positive(double value, const char* what);

// A fresh float64 array of the given shape holding `values` (row-major).
py::array_t<double> to_array(const double* values, std::vector<py::ssize_t> shape);

constexpr double kDegrees = 180.0 / M_PI;

// v with six significant digits ("nan", "inf" as printf writes them).
std::string format_number(double v);
// "Name(centre=(x, y), semi_axes=(a, b), angle_deg=d)", the repr of Ellipse and StdErrors.
std::string geometry_repr(const char* name, const Eigen::Vector2d& centre, double a, double b,
                          double angle_deg);

void register_fits(py::module_& m);
void register_geometry(py::module_& m);
void register_circle(py::module_& m);

}  // namespace ellipse_python

#endif  // ELLIPSE_TOOLKIT_PYTHON_BINDINGS_H
