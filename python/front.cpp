// python/front.cpp
//
// front_view: the front view of a circle's plane (FrontView.h), as ellipse_front makes it,
// on a numpy image. The ellipse comes from a conic θ (an array, or a conic file), from
// edge points fitted by the library's default fit (an array, or a point file), or from the
// detector (its best-scored ellipse). The camera frame, both planes, the view's size and
// scale and the rendering are the circle library's: this file checks and converts.
#include <pybind11/stl.h>

#include <Eigen/Core>
#include <cmath>
#include <string>
#include <vector>

#include "FrontView.h"
#include "images.h"

namespace ellipse_python {

using EllipseAnalysis::Camera;
using EllipseAnalysis::CirclePose;
using EllipseAnalysis::PoseStatus;
using EllipseAnalysis::ViewFrame;

namespace {

// One plane of the circle and, when it was rendered, its view.
struct FrontSolution {
  // front_view returns one of these for each of the two planes, also for a plane that was not
  // asked for: its pose and frame are filled and view stays None.
  CirclePose pose;
  ViewFrame frame;
  py::object view = py::none();
};

// Tells a file name from an array for the conic and points arguments. Path objects count through
// os.PathLike; anything else goes on to the array conversion.
bool is_path(const py::handle& obj) {
  return py::isinstance<py::str>(obj) ||
         py::isinstance(obj, py::module_::import("os").attr("PathLike"));
}

// os.fspath returns a str unchanged and asks a path object for its text, so both kinds accepted by
// is_path end up as a plain string.
std::string path_of(const py::handle& obj) {
  return py::str(py::module_::import("os").attr("fspath")(obj));
}

// Asks isfile first, so that a missing file or a directory gets its own message instead of the one
// about six numbers.
EllipseFitting::Vector6d conic_from_file(const std::string& path) {
  if (!py::module_::import("os.path").attr("isfile")(path).cast<bool>())
    throw py::value_error("conic: " + path + " is not a readable file");
  // read_Q gets only a pointer, so the copy needs the terminating zero added below to mark where
  // the name ends.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  Eigen::Matrix3d Q;
  if (!read_Q(name.data(), Q))
    throw py::value_error("conic: " + path + ": the first line does not hold six numbers");
  return EllipseFitting::toVector6d(Q);
}

// The points fitted as ellipse_fit fits them by default.
EllipseFitting::Vector6d conic_from_points(const py::handle& obj, double f0) {
  // copy and view are declared at function level because data points into one of them and must
  // stay valid until fit_ellipse returns.
  std::vector<Eigen::Vector2d> copy;
  const Eigen::Vector2d* data;
  int n;
  PointView view;
  if (is_path(obj)) {
    std::string error;
    if (!EllipseFitting::read_point_file(path_of(obj), copy, error))
      throw py::value_error("points: " + error);
    data = copy.data();
    n = static_cast<int>(copy.size());
  } else {
    view = to_points(obj, "points");
    data = view.data;
    n = view.n;
  }
  EllipseFitting::FitSettings settings;
  // The conic is tied to the f0 it was fitted with: front_view passes the same value to
  // conic_to_ellipse and circle_poses.
  settings.f0 = f0;
  // Only theta is returned, so the standard errors are not asked for.
  settings.uncertainty = false;
  EllipseFitting::FitResult r;
  const bool ok = EllipseFitting::fit_ellipse(data, n, settings, r);
  // The specific causes are tested before the general failure, which would otherwise hide them.
  // The last test is separate because a fit can succeed with a conic that is not an ellipse.
  if (r.status == EllipseFitting::FitStatus::too_few_points)
    throw py::value_error("points: at least 6 points are needed, got " + std::to_string(n));
  if (r.status == EllipseFitting::FitStatus::bad_point)
    throw py::value_error("points: point " + std::to_string(r.bad_index) + " is not finite");
  if (!ok) throw py::value_error("points: no conic found (are the points degenerate?)");
  if (!r.is_ellipse) throw py::value_error("points: the points do not give an ellipse");
  return r.theta;
}

// Called only for a status other than ok; the default text covers every status not named above it.
const char* pose_message(PoseStatus status) {
  switch (status) {
    case PoseStatus::behind_camera:
      return "the circle would lie behind the camera";
    case PoseStatus::not_an_ellipse:
      return "the conic is not a real ellipse";
    default:
      return "no plane images the ellipse as a circle";
  }
}

// Checks the arguments first, then gets a conic from one of three sources, turns it into two
// candidate planes and renders those asked for. The checks come before the fit or the detection,
// so a wrong argument fails without that work. The result has two entries whatever solution says.
std::vector<FrontSolution> front_view(const py::handle& image, const py::object& conic,
                                      const py::object& points, const py::handle& detect_in,
                                      const py::handle& focal_in, const py::object& principal,
                                      const py::handle& radius_in, const py::object& solution,
                                      const py::object& scale, const py::object& size,
                                      const py::handle& f0_in,
                                      const std::string& interpolation) {
  const bool detect = to_flag(detect_in, "detect");
  const double focal = to_real(focal_in, "focal"), radius = to_real(radius_in, "radius");
  // Not const: the detector's conic comes with its own f0, which replaces this one below.
  double f0 = to_real(f0_in, "f0");
  const ImageView img = to_image(image, false, "image");
  check_positive(focal, "focal");
  check_positive(radius, "radius");
  check_positive(f0, "f0");
  EllipseAnalysis::Interpolation sampling;
  if (!EllipseAnalysis::parse_interpolation(interpolation, sampling))
    throw py::value_error("interpolation must be 'nearest', 'linear' or 'cubic', not '" +
                          interpolation + "'");
  int rendered;  // bit k: solution k + 1 is rendered
  // Whole numbers are recognised by PyIndex_Check, which lets numpy integers in and keeps floats
  // such as 1.0 out. bool is excluded by name because True would otherwise pass as 1.
  if (py::isinstance<py::str>(solution) && solution.cast<std::string>() == "both") {
    rendered = 3;
  } else if (PyIndex_Check(solution.ptr()) && !py::isinstance<py::bool_>(solution) &&
             (to_whole(solution, "solution") == 1 || to_whole(solution, "solution") == 2)) {
    // The number serves as its own mask: 1 is binary 01 (first solution), 2 is binary 10 (second),
    // and 3 above sets both bits. This works for two solutions only; a third would need the mask
    // 4.
    rendered = static_cast<int>(to_whole(solution, "solution"));
  } else {
    throw py::value_error("solution must be 1, 2 or 'both', not " +
                          std::string(py::repr(solution)));
  }

  Camera camera;
  camera.focal = focal;
  camera.principal = principal.is_none()
                         ? EllipseAnalysis::image_centre(img.mat.cols, img.mat.rows)
                         : Eigen::Vector2d(to_vector(principal, 2, "principal"));
  const Eigen::Vector2d& c = camera.principal;
  // Pixel coordinates run from 0 to size - 1: in an image 640 wide, 639 is accepted and 639.5 is
  // not. Written as a negated conjunction so that NaN, which fails every comparison, is refused
  // too.
  if (!(c(0) >= 0 && c(1) >= 0 && c(0) <= img.mat.cols - 1 && c(1) <= img.mat.rows - 1))
    throw py::value_error("principal (" + format_number(c(0)) + ", " + format_number(c(1)) +
                          ") lies outside the " + std::to_string(img.mat.cols) + " x " +
                          std::to_string(img.mat.rows) + " image");

  // With neither scale nor size given, the frame keeps its initial values, and complete_view_frame
  // settles it later.
  ViewFrame frame;
  if (!scale.is_none() && !size.is_none())
    throw py::value_error("give scale or size, not both");
  if (!scale.is_none()) {
    frame.scale = to_real(scale, "scale");
    check_positive(frame.scale, "scale");
  }
  if (!size.is_none()) {
    // A str is a sequence as well, so it is excluded first and gets this message.
    if (py::isinstance<py::str>(size) || !py::isinstance<py::sequence>(size))
      throw py::type_error("size must be (H, W), two ints");
    const std::vector<long long> hw = to_wholes(size, "size");
    // The length is tested first, which makes hw[0] and hw[1] valid to read, and the upper limit
    // is tested before the casts to int.
    if (hw.size() != 2 || hw[0] < 1 || hw[1] < 1 || hw[0] > EllipseAnalysis::kMaxViewSide ||
        hw[1] > EllipseAnalysis::kMaxViewSide)
      throw py::value_error("size must be (H, W), each from 1 to " +
                            std::to_string(EllipseAnalysis::kMaxViewSide));
    // Rows come first, as in a numpy shape: size=(480, 640) gives 480 rows and 640 columns.
    frame.rows = static_cast<int>(hw[0]);
    frame.cols = static_cast<int>(hw[1]);
  }

  // Each source given adds 1 to the sum. No source gives 0, and conic together with detect=True
  // gives 2; both are refused.
  if (!conic.is_none() + !points.is_none() + detect != 1)
    throw py::value_error("give the ellipse by one of conic, points and detect=True");
  EllipseFitting::Vector6d theta;
  if (!conic.is_none()) {
    theta = is_path(conic) ? conic_from_file(path_of(conic)) : to_theta(conic, "conic");
  } else if (!points.is_none()) {
    theta = conic_from_points(points, f0);
  } else {
    // Runs with the detector's default parameters, so its default max_pixels limits the image on
    // this path. An image over it raises from run_detector.
    const auto found = run_detector(image, EllipseDetection::DetectionParams());
    if (found.empty()) throw py::value_error("detect: no ellipse found in the image");
    // Relies on the detector putting its best-scored ellipse first; nothing is sorted here.
    theta = found[0].theta;
    // theta is meaningful only with the f0 it was computed for, so the caller's f0 has no effect
    // on this path.
    f0 = EllipseDetection::kDetectionF0;
  }

  Eigen::Vector2d centre;
  // The call below serves as a check that the conic is a real ellipse and as the source of a,
  // which sets the view's scale; the centre, b and angle are not used further.
  double a = 0, b, angle;
  if (!EllipseFitting::conic_to_ellipse(theta, f0, centre, a, b, angle))
    throw py::value_error("the conic is not a real ellipse");
  CirclePose poses[2];
  const PoseStatus status = EllipseAnalysis::circle_poses(theta, camera, radius, f0, poses);
  if (status != PoseStatus::ok) throw py::value_error(pose_message(status));
  // Completed once, from the semi-axis a and the radius, before the loop, so both solutions share
  // the same size and scale. The sides of a given size were checked above, but the total number of
  // pixels is limited only here.
  if (!EllipseAnalysis::complete_view_frame(a, radius, frame))
    throw py::value_error("the view would have more than " +
                          std::to_string(EllipseAnalysis::kMaxViewPixels) +
                          " pixels or a side over " +
                          std::to_string(EllipseAnalysis::kMaxViewSide) +
                          ": give a smaller scale or size");

  std::vector<FrontSolution> out(2);
  for (int k = 0; k < 2; ++k) {
    out[k].pose = poses[k];
    out[k].frame = frame;
    // With solution=2 the mask is 2: k = 0 gives 2 & 1 = 0 and is skipped, k = 1 gives 2 & 2 and
    // is rendered. The pose and frame are already stored by then.
    if (!(rendered & (1 << k))) continue;
    cv::Mat view;
    bool ok;
    {
      // Rendering works on matrices and plain structs, so it can run without the GIL. from_image
      // makes a Python object and therefore stays outside these braces.
      py::gil_scoped_release release;
      ok = EllipseAnalysis::render_front_view(img.mat, poses[k], camera, frame, view, sampling);
    }
    if (!ok) throw std::bad_alloc();  // the input was checked: only the allocation fails
    out[k].view = from_image(view);
  }
  return out;
}

}  // namespace

void register_front_view(py::module_& m) {
  using namespace pybind11::literals;
  // scale is the completed one from the frame, so it is the same in both solutions and is set even
  // where view is None.
  py::class_<FrontSolution>(m, "FrontSolution", doc::FrontSolution)
      .def_property_readonly(
          "normal", [](const FrontSolution& s) { return to_array(s.pose.normal.data(), {3}); },
          doc::FrontSolution_normal)
      .def_property_readonly("distance", [](const FrontSolution& s) { return s.pose.distance; },
                             doc::FrontSolution_distance)
      .def_property_readonly(
          "centre_3d", [](const FrontSolution& s) { return to_array(s.pose.centre.data(), {3}); },
          doc::FrontSolution_centre_3d)
      .def_property_readonly(
          "centre_image",
          [](const FrontSolution& s) { return to_array(s.pose.centre_image.data(), {2}); },
          doc::FrontSolution_centre_image)
      .def_property_readonly("scale", [](const FrontSolution& s) { return s.frame.scale; },
                             doc::FrontSolution_scale)
      .def_readonly("view", &FrontSolution::view, doc::FrontSolution_view)
      .def("__repr__", [](const FrontSolution& s) {
        const Eigen::Vector3d& n = s.pose.normal;
        const Eigen::Vector3d& X = s.pose.centre;
        // Shows only the shape of a rendered view, for example view=array(480, 640), never its
        // pixels.
        std::string view = "None";
        if (!s.view.is_none())
          view = "array" + std::string(py::str(s.view.attr("shape")));
        return "FrontSolution(normal=(" + format_number(n(0)) + ", " + format_number(n(1)) +
               ", " + format_number(n(2)) + "), distance=" + format_number(s.pose.distance) +
               ", centre_3d=(" + format_number(X(0)) + ", " + format_number(X(1)) + ", " +
               format_number(X(2)) + "), view=" + view + ")";
      });

  // Everything after conic must be given by name, which is what allows focal to have no default
  // between arguments that do: leaving it out is a TypeError.
  m.def("front_view", &front_view, "image"_a, "conic"_a = py::none(), py::kw_only(),
        "points"_a = py::none(), "detect"_a = false, "focal"_a, "principal"_a = py::none(),
        "radius"_a = 1.0, "solution"_a = 1, "scale"_a = py::none(), "size"_a = py::none(),
        "f0"_a = 600.0, "interpolation"_a = "linear", doc::front_view);
}

}  // namespace ellipse_python
