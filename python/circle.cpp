// python/circle.cpp
//
// The circle functions (built with OpenCV): supporting_plane, circle_centre_image and
// front_image, on numpy values and images.
//
// Camera: a pinhole of focal length `focal` (pixels) with the principal point at the image
// centre; image coordinates have their origin at the image centre, the first growing upward
// from the centre row and the second to the right from the centre column, as the library's
// circle code takes them. θ (and f0) are of the ellipse in those coordinates.
//
// Both planes. A plane of unit normal n cuts the cone Q̄ of the ellipse in a circle exactly
// when Q̄ restricted to n⊥ is a multiple λ of the identity; then Q̄ − λ I = sym(n qᵀ) for a
// vector q along the other such plane's normal (the two normals are the ± combinations
// of the outer eigenvectors that the library's reconstruction takes one of). So from the
// library's n: λ = wᵀ Q̄ w for a unit w ⟂ n, r = (Q̄ − λ I) n, q = 2r − (r·n) n. Both planes
// are at the same distance (it depends on λ only).
#include <pybind11/stl.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "EllipseAnalysis.h"
#include "bindings.h"

namespace ellipse_python {

namespace {

// Q̄ = diag(1/f0, 1/f0, 1/f) Q diag(1/f0, 1/f0, 1/f), scaled to determinant −1.
Eigen::Matrix3d camera_conic(const Eigen::Matrix3d& Q, double focal, double f0) {
  const Eigen::DiagonalMatrix<double, 3> D(1 / f0, 1 / f0, 1 / focal);
  const Eigen::Matrix3d Qbar = D * Q * D;
  return Qbar * std::cbrt(-1 / Qbar.determinant());
}

// The other plane's unit normal, oriented as n along the optical axis; false when it is
// the same plane to within 1e-6 rad (the image of a circle facing the camera).
bool other_normal(const Eigen::Matrix3d& Qbar, const Eigen::Vector3d& n, Eigen::Vector3d& m) {
  Eigen::Vector3d w = n.unitOrthogonal();
  const double lambda = w.dot(Qbar * w);
  const Eigen::Vector3d r = (Qbar - lambda * Eigen::Matrix3d::Identity()) * n;
  const Eigen::Vector3d q = 2 * r - r.dot(n) * n;
  if (!(q.norm() > 0) || q.normalized().cross(n).norm() < 1e-6) return false;
  m = q.normalized();
  if (m(2) * n(2) < 0) m = -m;
  return m.allFinite();
}

void check_camera(double focal, double f0) {
  check_positive(focal, "focal");
  check_positive(f0, "f0");
}

py::list supporting_plane(const py::handle& theta, const py::handle& focal_in,
                          const py::handle& radius_in, const py::handle& f0_in) {
  const double focal = to_real(focal_in, "focal"), radius = to_real(radius_in, "radius");
  const double f0 = to_real(f0_in, "f0");
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(to_theta(theta, "theta"));
  check_camera(focal, f0);
  check_positive(radius, "radius");
  Eigen::Vector3d n;
  double h = 0;
  if (!EllipseAnalysis::supporting_plane_reconstruction(Q, radius, n, &h, focal, f0) ||
      !n.allFinite() || !std::isfinite(h))
    throw py::value_error("theta is not the image of a circle: no supporting plane");
  py::list planes;
  planes.append(py::make_tuple(to_array(n.data(), {3}), h));
  Eigen::Vector3d m;
  if (other_normal(camera_conic(Q, focal, f0), n, m))
    planes.append(py::make_tuple(to_array(m.data(), {3}), h));
  return planes;
}

py::array_t<double> circle_centre_image(const py::handle& theta, const py::handle& normal,
                                        const py::handle& focal_in, const py::handle& f0_in) {
  const double focal = to_real(focal_in, "focal"), f0 = to_real(f0_in, "f0");
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(to_theta(theta, "theta"));
  const Eigen::Vector3d n = to_vector(normal, 3, "normal");
  if (n.isZero(0)) throw py::value_error("normal is the zero vector");
  check_camera(focal, f0);
  Eigen::Vector2d c;
  EllipseAnalysis::center_of_circle(Q, n, c, focal, f0);
  if (!c.allFinite())
    throw py::value_error("no centre image: theta is singular or the plane is edge-on");
  return to_array(c.data(), {2});
}

py::array front_image(const py::handle& image, const py::handle& theta,
                      const py::handle& focal_in, const py::handle& radius_in,
                      const py::handle& f0_in, const py::object& size) {
  const double focal = to_real(focal_in, "focal"), radius = to_real(radius_in, "radius");
  const double f0 = to_real(f0_in, "f0");
  if (!py::isinstance<py::array>(image))
    throw py::type_error("image must be a numpy array of dtype uint8");
  py::array in = py::reinterpret_borrow<py::array>(image);
  if (!py::array_t<std::uint8_t>::check_(in))
    throw py::type_error("image must have dtype uint8, not " + std::string(py::str(in.dtype())));
  const bool colour = in.ndim() == 3 && in.shape(2) == 3;
  if (!(in.ndim() == 2 || colour) || in.shape(0) < 1 || in.shape(1) < 1)
    throw py::value_error("image must have shape (H, W) or (H, W, 3)");
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(to_theta(theta, "theta"));
  check_camera(focal, f0);
  check_positive(radius, "radius");
  py::ssize_t rows = 2 * in.shape(0), cols = 2 * in.shape(1);
  if (!size.is_none()) {
    const std::vector<long long> hw = to_wholes(size, "size");
    if (hw.size() != 2 || hw[0] < 1 || hw[1] < 1 || hw[0] > 1 << 15 || hw[1] > 1 << 15)
      throw py::value_error("size must be (H, W), each from 1 to 32768");
    rows = hw[0];
    cols = hw[1];
  }
  using Image = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
  Image src = Image::ensure(in);
  std::vector<py::ssize_t> shape = {rows, cols};
  if (colour) shape.push_back(3);
  Image dst(shape);
  const int type = colour ? CV_8UC3 : CV_8UC1;
  cv::Mat src_mat(static_cast<int>(src.shape(0)), static_cast<int>(src.shape(1)), type,
                  src.mutable_data());
  cv::Mat dst_mat(static_cast<int>(rows), static_cast<int>(cols), type, dst.mutable_data());
  bool ok;
  {
    py::gil_scoped_release release;
    ok = EllipseAnalysis::front_image_of_the_circle(Q, radius, src_mat, dst_mat, focal, f0);
  }
  if (!ok) throw py::value_error("theta is not the image of a circle: no supporting plane");
  return std::move(dst);
}

}  // namespace

void register_circle(py::module_& m) {
  using namespace pybind11::literals;
  m.def("supporting_plane", &supporting_plane, "theta"_a, "focal"_a = 600.0, "radius"_a = 300.0,
        "f0"_a = 600.0, doc::supporting_plane);
  m.def("circle_centre_image", &circle_centre_image, "theta"_a, "normal"_a, "focal"_a = 600.0,
        "f0"_a = 600.0, doc::circle_centre_image);
  m.def("front_image", &front_image, "image"_a, "theta"_a, "focal"_a = 600.0, "radius"_a = 300.0,
        "f0"_a = 600.0, "size"_a = py::none(), doc::front_image);
}

}  // namespace ellipse_python
