// python/module.cpp
//
// The extension module _ellipse_toolkit, imported by the package ellipse_toolkit.
#include "bindings.h"
#ifdef ELLIPSE_PYTHON_IMAGES
#include "images.h"
#endif

PYBIND11_MODULE(_ellipse_toolkit, m) {
  // Each docstring of doc:: begins with a text signature taken from the stubs (names and
  // defaults, read by inspect.signature and help()); pybind11's own lines would name the
  // C++ argument types (handle, object) instead.
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() = "C++ core of the ellipse_toolkit package";
  m.attr("__version__") = ELLIPSE_TOOLKIT_VERSION;
#ifdef ELLIPSE_PYTHON_CIRCLE
  m.attr("has_circle") = true;
  ellipse_python::register_circle(m);
#else
  m.attr("has_circle") = false;
#endif
#ifdef ELLIPSE_PYTHON_IMAGES
  m.attr("has_detect") = true;
  ellipse_python::register_detect(m);
  ellipse_python::register_front_view(m);
#else
  m.attr("has_detect") = false;
#endif
  ellipse_python::register_geometry(m);
  ellipse_python::register_fits(m);
  // For the tests: whether the points would be read in place (not copied).
  m.def("_reads_in_place", [](const pybind11::handle& points) {
    return ellipse_python::to_points(points, "points").in_place();
  });
}
