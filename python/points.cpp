// python/points.cpp
//
// Python array-likes into the library's point arrays and conic vectors. numpy does the
// reading (numpy.asarray for lists and other sequences, a cast for integer arrays and for
// other orders and strides); a C-ordered float64 array aligned for Eigen::Vector2d is used
// in place. Integer contours from cv2.findContours, of shape (n, 1, 2), are points too.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bindings.h"

namespace ellipse_python {

namespace {

// Turns Python arguments into the C++ values the bindings work on, and C++ results back into numpy
// arrays and text. Array arguments pass through numeric_array, which settles that the data are
// numbers; to_points and to_vector then check the shape and either borrow the memory or convert to
// double. Scalars take a separate path through to_real, to_whole and to_flag, which keep bools,
// integers and reals apart before any conversion. The `what` argument runs through these checks so
// that an error names the caller's parameter. These functions call into Python, so the GIL must be
// held.
std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(a.shape(i));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// obj as a numpy array of integers or floats; TypeError or ValueError naming `what`.
py::array numeric_array(const py::handle& obj, const char* what) {
  py::array a;
  // An existing array is only borrowed, with its dtype and strides untouched, so that to_points
  // can still use its memory in place.
  if (py::isinstance<py::array>(obj)) {
    a = py::reinterpret_borrow<py::array>(obj);
  } else {
    try {
      a = py::module_::import("numpy").attr("asarray")(obj);
    } catch (py::error_already_set& e) {
      const std::string reason = py::str(e.value());
      // A ValueError from numpy, such as one for a ragged list, stays a ValueError; other failures
      // become a TypeError.
      if (e.matches(PyExc_ValueError)) throw py::value_error(std::string(what) + ": " + reason);
      throw py::type_error(std::string(what) + " must be an array of numbers: " + reason);
    }
  }
  const char kind = a.dtype().kind();
  // Kinds are signed, unsigned and float. Bool, complex, string and object arrays stop here,
  // before the forcecast of DoubleArray could convert them.
  if (kind != 'i' && kind != 'u' && kind != 'f')
    throw py::type_error(std::string(what) + " must hold numbers, not dtype " +
                         std::string(py::str(a.dtype())));
  return a;
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

}  // namespace

PointView to_points(const py::handle& obj, const char* what) {
  py::array a = numeric_array(obj, what);
  const bool pairs = a.ndim() == 2 && a.shape(1) == 2;
  const bool contour = a.ndim() == 3 && a.shape(1) == 1 && a.shape(2) == 2;
  if (!pairs && !contour)
    throw py::value_error(std::string(what) + " must have shape (n, 2) or (n, 1, 2), not " +
                          shape_text(a));
  // Must come before the cast below, since view.n is an int.
  if (a.shape(0) > INT_MAX)
    throw py::value_error(std::string(what) + ": more than " + std::to_string(INT_MAX) + " points");
  PointView view;
  view.n = static_cast<int>(a.shape(0));
  // check_ compares only the dtype here, so C order is tested separately. Eigen::Vector2d may need
  // stricter alignment than a double: where it is 16, data at an address ending in 8 (hexadecimal)
  // is copied.
  const bool in_place = py::array_t<double>::check_(a) && (a.flags() & py::array::c_style) &&
                        reinterpret_cast<std::uintptr_t>(a.data()) % alignof(Eigen::Vector2d) == 0;
  if (in_place) {
    // In C order, (n, 2) and (n, 1, 2) have the same layout: two adjacent doubles per point.
    // `keep` holds a reference to the array so the memory outlives the caller's own.
    view.data = static_cast<const Eigen::Vector2d*>(a.data());
    view.keep = a;
    return view;
  }
  DoubleArray d = DoubleArray::ensure(a);
  if (!d) throw py::error_already_set();
  view.copy.resize(view.n);
  // With no points, copy.data() may be null and must not be dereferenced. Otherwise column i of
  // the 2 × n column-major map is row i of the array.
  if (view.n > 0)
    Eigen::Map<Eigen::Matrix2Xd>(view.copy.data()->data(), 2, view.n) =
        Eigen::Map<const Eigen::Matrix2Xd>(d.data(), 2, view.n);
  view.data = view.copy.data();
  return view;
}

// The shape must match exactly: for size 6, (6,) passes but (1, 6) does not. The result owns its
// values, as the converted array ends with this call.
Eigen::VectorXd to_vector(const py::handle& obj, int size, const char* what) {
  py::array a = numeric_array(obj, what);
  if (a.ndim() != 1 || a.shape(0) != size)
    throw py::value_error(std::string(what) + " must have shape (" + std::to_string(size) +
                          ",), not " + shape_text(a));
  DoubleArray d = DoubleArray::ensure(a);
  if (!d) throw py::error_already_set();
  Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(d.data(), size);
  if (!v.allFinite()) throw py::value_error(std::string(what) + " has a non-finite entry");
  return v;
}

EllipseFitting::Vector6d to_theta(const py::handle& obj, const char* what) {
  EllipseFitting::Vector6d theta = to_vector(obj, 6, what);
  // Tolerance 0 refuses exact zeros only; a tiny θ passes, and its scale is left as given.
  if (theta.isZero(0)) throw py::value_error(std::string(what) + " is the zero vector");
  return theta;
}

namespace {

std::string type_name(const py::handle& value) {
  return py::str(value.get_type().attr("__name__"));
}

// numpy.bool_ (numpy.bool in numpy 2), without importing numpy.
bool is_numpy_bool(const py::handle& value) {
  const std::string t = type_name(value);
  return (t == "bool_" || t == "bool") && !PyBool_Check(value.ptr());
}

}  // namespace

double to_real(const py::handle& value, const char* what) {
  // Comes first because Python's bool is a subclass of int and would otherwise pass as 0 or 1.
  if (PyBool_Check(value.ptr()) || is_numpy_bool(value))
    throw py::type_error(std::string(what) + " must be a number, not bool");
  // NaN and infinity pass through here; callers that need a finite or positive value check it
  // themselves.
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const bool integral = PyIndex_Check(value.ptr()) != 0;  // int, numpy integers
  if (!integral && !py::isinstance(value, py::module_::import("numbers").attr("Real")))
    throw py::type_error(std::string(what) + " must be a number, not " + type_name(value));
  double v;
  if (integral) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    v = PyLong_AsDouble(index.ptr());
  } else {
    v = PyFloat_AsDouble(value.ptr());  // numpy floats, Fraction
  }
  // −1.0 is both a valid result and the C API's error value, so the error indicator decides. An
  // int such as 10**400 overflows and becomes a ValueError; other exceptions go on unchanged.
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::value_error(std::string(what) + " is out of the range of a double: " +
                          std::string(py::repr(value)).substr(0, 40));
  }
  return v;
}

long long to_whole(const py::handle& value, const char* what) {
  if (PyBool_Check(value.ptr()) || is_numpy_bool(value) || !PyIndex_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be an int, not " + type_name(value));
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // On overflow the call returns −1 without setting an exception, so this flag is tested before
  // the −1 below.
  if (overflow != 0)
    throw py::value_error(std::string(what) + " is out of range: " +
                          std::string(py::repr(value)).substr(0, 40));
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// lo and hi must themselves fit in an int, or the final cast could change the value.
int to_int(const py::handle& value, const char* what, long long lo, long long hi) {
  const long long v = to_whole(value, what);
  if (v < lo || v > hi)
    throw py::value_error(std::string(what) + " must be from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", not " + std::to_string(v));
  return static_cast<int>(v);
}

std::vector<long long> to_wholes(const py::handle& value, const char* what) {
  // A str is itself a sequence, so it needs its own refusal. Sets and generators fail the sequence
  // test.
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value))
    throw py::type_error(std::string(what) + " must be a sequence of ints, not " +
                         type_name(value));
  std::vector<long long> out;
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  // Each element is named by its index, so a bad second entry of columns is reported as
  // columns[1].
  for (size_t i = 0; i < seq.size(); ++i)
    out.push_back(to_whole(seq[i], (std::string(what) + "[" + std::to_string(i) + "]").c_str()));
  return out;
}

bool to_flag(const py::handle& value, const char* what) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_numpy_bool(value) || PyIndex_Check(value.ptr())) {  // numpy.bool_, 0 and 1
    // Any non-zero integer counts as true, so 2 gives true. The truth test can itself raise, which
    // shows as −1.
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  throw py::type_error(std::string(what) + " must be a bool, not " + type_name(value));
}

void check_positive(double value, const char* what) {
  if (!std::isfinite(value) || !(value > 0))
    throw py::value_error(std::string(what) + " must be a positive finite number, not " +
                          std::string(py::str(py::float_(value))));
}

std::string format_number(double v) {
  char buf[32];
  // Six significant digits: 123456.789 prints as 123457, so the repr is for reading and not for
  // restoring exact values.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string geometry_repr(const char* name, const Eigen::Vector2d& centre, double a, double b,
                          double angle_deg) {
  return std::string(name) + "(centre=(" + format_number(centre(0)) + ", " +
         format_number(centre(1)) + "), semi_axes=(" + format_number(a) + ", " + format_number(b) +
         "), angle_deg=" + format_number(angle_deg) + ")";
}

py::array_t<double> to_array(const double* values, std::vector<py::ssize_t> shape) {
  py::array_t<double> a(shape);
  // `values` must hold the product of `shape` doubles in C order. It may be null when that product
  // is 0, as read_points passes it for shape (0, 2).
  if (a.size() > 0) std::memcpy(a.mutable_data(), values, sizeof(double) * a.size());
  return a;
}

}  // namespace ellipse_python
