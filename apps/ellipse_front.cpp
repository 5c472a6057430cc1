// apps/ellipse_front.cpp
//
// ellipse_front IMAGE (--conic FILE | --points FILE | --detect [--pick K]) --focal F
// [options] -o OUT: the front view of the plane of a circle in a photograph, written as
// an image file, with both planes the ellipse admits reported as text or JSON, and a
// warning when the two are tilted alike (poses_ambiguous). No window is opened.
//
// The ellipse comes from a conic file (the six numbers A B C D E F of θ in pixel
// coordinates, f0 = 600 unless --f0 says otherwise: what ellipse_fit prints for the
// circle's edge points), from such edge points, fitted as ellipse_fit fits them by
// default, or from the detector. The camera is a pinhole with the given focal length and principal point (by
// default the image centre), both in pixels of the image file (origin at the centre of
// the top-left pixel, x right, y down). The reconstruction and the view are the circle
// library's (FrontView.h); this file reads, checks and prints.
//
// Output is assembled first and printed once everything succeeded: an error leaves one
// line on standard error and nothing on standard output. Exit status: 0 written, 1 the
// input cannot be used (image, conic, points, output file), 2 the command line is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "FrontView.h"
#include "ImageIO.h"
#ifdef ELLIPSE_FRONT_DETECT
#include "EllipseDetection.h"
#endif

using namespace EllipseAnalysis;

namespace {

const char kUsage[] =
    "Usage: ellipse_front IMAGE (--conic FILE | --points FILE | --detect [--pick K])\n"
    "                     --focal F [options] -o OUT\n"
    "Writes the front view of the plane of a circle seen in IMAGE (PNG, JPEG, TIFF, WebP,\n"
    "BMP, PGM/PPM/PBM) as the image file OUT and reports both planes the ellipse admits.\n"
    "\n"
    "The ellipse:\n"
    "  --conic FILE       a conic file: A B C D E F on its first line, the conic\n"
    "                     A x^2 + 2B xy + C y^2 + 2f0 (D x + E y) + f0^2 F = 0 in pixel\n"
    "                     coordinates (as ellipse_fit prints theta)\n"
    "  --points FILE      edge points of the ellipse (a point file, or lines \"x y\" or\n"
    "                     \"x,y\"), fitted as ellipse_fit fits them by default\n"
#ifdef ELLIPSE_FRONT_DETECT
    "  --detect           the ellipse the detector (ellipse_detect) scores best in IMAGE\n"
    "  --pick K           with --detect: the K-th best instead (1 is the best)\n"
#else
    "  --detect           (not available: this build has no ellipse detector)\n"
#endif
    "  --f0 F             scale constant of the conic coefficients (default 600)\n"
    "The camera and the circle:\n"
    "  --focal F          focal length in pixels (required)\n"
    "  --principal CX,CY  principal point in pixels (default the image centre,\n"
    "                     ((width - 1)/2, (height - 1)/2))\n"
    "  --radius R         the circle's radius, in the unit the distance is wanted in\n"
    "                     (default 1)\n"
    "The view:\n"
    "  --solution 1|2|both  which plane's view to write (default 1); both writes OUT\n"
    "                     with -1 and -2 before its extension\n"
    "  --scale S          output pixels per unit of the radius (default: the circle as\n"
    "                     wide as the ellipse's major axis, half a radius of margin)\n"
    "  --size WxH         output size in pixels (default a square holding the circle and\n"
    "                     half a radius all round); with --size alone the scale fits it\n"
    "  --interpolation nearest|linear|cubic\n"
    "                     how the view samples IMAGE (default linear: bilinear)\n"
    "  -o, --output OUT   the image file to write (its extension gives the format:\n"
    "                     .png or .jpg)\n"
    "  --json             print one JSON object instead of text\n"
    "  --help             print this help and exit\n"
    "Options also take the form --name=VALUE.\n"
    "\n"
    "Coordinates: pixels with the origin at the centre of the top-left pixel, x right,\n"
    "y down; the camera frame has x right, y down, z forward (the optical axis).\n"
    "Solution 1 is the plane less tilted from the camera, solution 2 the other; for each:\n"
    "normal (unit, towards the camera), distance (of the plane from the camera centre),\n"
    "centre_3d (the circle's centre), centre_image (its image) and output (the file\n"
    "written, or none). JSON: {\"solutions\": [{\"normal\": [nx, ny, nz], \"distance\": d,\n"
    "\"centre_3d\": [X, Y, Z], \"centre_image\": [x, y], \"output\": \"FILE\" or null}, ...],\n"
    "\"ambiguous\": true or false, \"warning\": a sentence or null}.\n"
    "Ambiguous: the two planes are different (normals more than 5 degrees apart) but\n"
    "their tilts are within 5 degrees, so \"less tilted\" does not tell them apart; a\n"
    "warning then goes to standard error. Look at both views (--solution both): a second\n"
    "circle or a known square on the plane comes out round or square in the right one.\n"
    "\n"
    "Exit status: 0 written; 1 unusable input (unreadable image, no ellipse, the conic\n"
    "not an ellipse, the circle behind the camera, an output that cannot be written);\n"
    "2 bad command line.\n";

struct Options {
  std::string image, conic, points, output;
  bool detect = false, json = false, help = false;
  double f0 = 600, focal = 0, radius = 1;
  bool have_principal = false;
  Eigen::Vector2d principal = Eigen::Vector2d::Zero();
  int solution = 1;  // 1, 2, or 3 for both
  int pick = 0;      // --pick K, 0 when not given
  Interpolation interpolation = Interpolation::linear;
  ViewFrame frame;   // what --scale and --size give; the rest is chosen
};

// A failure with its message; the exit status tells usage errors from input errors.
struct Failure {
  int status = 0;
  std::string message;
};

// Stores the failure and returns false in every case, so that a function can fail in one
// statement: return fail(f, 1, "...").
bool fail(Failure& f, int status, const std::string& message) {
  f = {status, message};
  return false;
}

// A whole-string finite number.
bool parse_number(const std::string& text, double& out) {
  // Puts no limit on sign or size; callers that need a positive or whole number test that
  // themselves. out is unchanged on failure.
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // "12a" leaves end at the a and is refused. Overflow to infinity, "inf" and "nan" are refused by
  // isfinite.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// "A<sep>B" with two numbers; for sizes, whole numbers from 1 to kMaxViewSide.
bool parse_pair(const std::string& text, char sep, double& a, double& b) {
  // Splits at the first separator: "319.5,239.5" gives 319.5 and 239.5, while "1,2,3" leaves "2,3"
  // for the second number and fails. a may already be set when b turns out to be bad, so callers
  // use the values only on success.
  const size_t at = text.find(sep);
  return at != std::string::npos && parse_number(text.substr(0, at), a) &&
         parse_number(text.substr(at + 1), b);
}
bool parse_size(const std::string& text, int& cols, int& rows) {
  double w = 0, h = 0;
  if (!parse_pair(text, 'x', w, h)) return false;
  // The tests are made on the doubles, before the casts, so that a huge number never reaches an
  // int conversion. "640x480" passes, "640.5x480" and "0x480" do not.
  if (w != std::floor(w) || h != std::floor(h) || w < 1 || h < 1 || w > kMaxViewSide ||
      h > kMaxViewSide) {
    return false;
  }
  cols = static_cast<int>(w);
  rows = static_cast<int>(h);
  return true;
}

bool parse_args(int argc, char** argv, Options& o, Failure& f) {
  bool have_scale = false, have_size = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      if (!o.image.empty()) return fail(f, 2, "more than one image (try --help)");
      o.image = arg;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--json" || arg == "--detect") {
      (arg == "--json" ? o.json : o.detect) = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--json" || name == "--detect" || name == "--help") {
      return fail(f, 2, "option " + name + " takes no value");
    }
    static const char* const kValued[] = {"--conic",     "--points", "--f0",       "--focal",
                                          "--principal", "--radius", "--solution", "--scale",
                                          "--size",      "-o",       "--output",   "--pick",
                                          "--interpolation"};
    bool known = false;
    for (const char* k : kValued) known = known || name == k;
    if (!known) return fail(f, 2, "unknown option '" + name + "' (try --help)");
    if (!has_value) {
      if (i + 1 >= argc) return fail(f, 2, "option " + name + " needs a value");
      value = argv[++i];
    }
    double a = 0, b = 0;
    if (name == "--conic" || name == "--points") {
      (name == "--conic" ? o.conic : o.points) = value;
      if (value.empty()) return fail(f, 2, name + " needs a file name");
    } else if (name == "-o" || name == "--output") {
      if (value.empty()) return fail(f, 2, name + " needs a file name");
      o.output = value;
    } else if (name == "--f0" || name == "--focal" || name == "--radius" || name == "--scale") {
      if (!parse_number(value, a) || !(a > 0)) {
        return fail(f, 2, name + " needs a positive number, not '" + value + "'");
      }
      if (name == "--f0") o.f0 = a;
      if (name == "--focal") o.focal = a;
      if (name == "--radius") o.radius = a;
      if (name == "--scale") {
        o.frame.scale = a;
        have_scale = true;
      }
    } else if (name == "--principal") {
      if (!parse_pair(value, ',', a, b)) {
        return fail(f, 2, "--principal needs two numbers CX,CY, not '" + value + "'");
      }
      o.principal = Eigen::Vector2d(a, b);
      o.have_principal = true;
    } else if (name == "--pick") {
      char* end = nullptr;
      const long k = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || k < 1 || k > 1000000) {
        return fail(f, 2, "--pick needs a whole number from 1 on, not '" + value + "'");
      }
      o.pick = static_cast<int>(k);
    } else if (name == "--interpolation") {
      if (!parse_interpolation(value, o.interpolation)) {
        return fail(f, 2, "--interpolation takes nearest, linear or cubic, not '" + value + "'");
      }
    } else if (name == "--solution") {
      if (value != "1" && value != "2" && value != "both") {
        return fail(f, 2, "--solution takes 1, 2 or both, not '" + value + "'");
      }
      o.solution = value == "both" ? 3 : value[0] - '0';
    } else {  // --size
      if (!parse_size(value, o.frame.cols, o.frame.rows)) {
        return fail(f, 2,
                    "--size needs WxH, whole numbers from 1 to " + std::to_string(kMaxViewSide) +
                        ", not '" + value + "'");
      }
      have_size = true;
    }
  }
  if (o.help) return true;
  if (o.image.empty()) return fail(f, 2, "no image given (try --help)");
#ifndef ELLIPSE_FRONT_DETECT
  if (o.detect) {
    return fail(f, 2,
                "--detect is not available: this build has no ellipse detector; "
                "give --conic or --points");
  }
#endif
  if (int(!o.conic.empty()) + int(!o.points.empty()) + int(o.detect) != 1) {
    return fail(f, 2, "give the ellipse by one of --conic, --points and --detect");
  }
  if (o.pick > 0 && !o.detect) return fail(f, 2, "--pick goes with --detect");
  if (o.focal == 0) return fail(f, 2, "--focal is required (the focal length in pixels)");
  if (o.output.empty()) return fail(f, 2, "-o OUT is required");
  if (have_scale && have_size) return fail(f, 2, "give --scale or --size, not both");
  if (ImageIO::output_format(o.output) == ImageIO::Format::unknown) {
    return fail(f, 2, o.output + ": no image format for this file name's extension");
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Input.

bool read_conic(const std::string& path, EllipseFitting::Vector6d& theta, Failure& f) {
  std::string why;
  const int fd = EllipseFitting::open_regular_file(path, why);  // no wait on a FIFO
  if (fd < 0) return fail(f, 1, why);
  close(fd);
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  Eigen::Matrix3d Q;
  if (!read_Q(name.data(), Q)) {
    return fail(f, 1, path + ": the first line does not hold six numbers A B C D E F");
  }
  theta = EllipseFitting::toVector6d(Q);
  return true;
}

// The points of the file, fitted as ellipse_fit fits them by default (in the conic
// convention of f0). read_warning: the reader's sentence when it assumed the columns.
bool fit_points(const std::string& path, double f0, EllipseFitting::Vector6d& theta,
                std::string& read_warning, Failure& f) {
  std::vector<Eigen::Vector2d> points;
  std::string error;
  if (!EllipseFitting::read_point_file(path, EllipseFitting::PointColumns{}, points, error,
                                       &read_warning)) {
    return fail(f, 1, error);
  }
  const std::string source = path == "-" ? "standard input" : path;
  if (points.size() < 5) {
    return fail(
        f, 1,
        source + ": too few points: " + std::to_string(points.size()) + " (at least 5 needed)");
  }
  EllipseFitting::FitSettings settings;
  settings.f0 = f0;
  settings.uncertainty = false;  // only θ is used
  EllipseFitting::FitResult r;
  if (!EllipseFitting::fit_ellipse(points.data(), static_cast<int>(points.size()), settings, r)) {
    if (r.status == EllipseFitting::FitStatus::out_of_memory) {
      return fail(f, 1, source + ": out of memory");
    }
    return fail(f, 1, source + ": no conic found (are the points degenerate?)");
  }
  if (!r.is_ellipse) return fail(f, 1, source + ": the points do not give an ellipse");
  theta = r.theta;
  return true;
}

// The ellipse of --detect: the detector's K-th best (by score) in the image, as θ of the
// conic convention of f0 (the detector's θ is of f0 = 600).
bool detect_one(const cv::Mat& image, const Options& o, EllipseFitting::Vector6d& theta,
                Failure& f) {
#ifdef ELLIPSE_FRONT_DETECT
  std::vector<EllipseDetection::Detection> found;
  // The detector runs with its default parameters; only the choice among its results can be
  // changed, with --pick.
  if (!EllipseDetection::detect_ellipses(image, EllipseDetection::DetectionParams(), found)) {
    return fail(f, 1, o.image + ": the detector cannot take this image");
  }
  // --pick counts from 1 and 0 means it was not given, so the default becomes the first, best
  // detection; the index below is k - 1.
  const size_t k = o.pick > 0 ? static_cast<size_t>(o.pick) : 1;
  // Tested before the range, so that an image without ellipses gets a plain message even when
  // --pick is given.
  if (found.empty()) return fail(f, 1, o.image + ": no ellipse detected");
  if (k > found.size()) {
    return fail(f, 1,
                o.image + ": only " + std::to_string(found.size()) +
                    " ellipses detected, no --pick " + std::to_string(k));
  }
  theta = found[k - 1].theta;
  // With f0 = 300, r is 2: D and E double and F grows fourfold. Then 2 * 300 * 2D = 2 * 600 * D
  // and 300² * 4F = 600² * F, so the equation in pixels stays the same.
  const double r = 600.0 / o.f0;  // D, E scale with f0, F with f0²
  theta(3) *= r;
  theta(4) *= r;
  theta(5) *= r * r;
  // Changing three of the six numbers changed the length of θ. A common factor leaves the conic as
  // it is, so θ can be brought back to unit norm.
  theta /= theta.norm();
  return true;
#else
  (void)image, (void)o, (void)theta;
  // parse_args refuses --detect in a build without the detector, so this branch serves to keep the
  // function defined for its call in run.
  return fail(f, 2, "--detect is not available");
#endif
}

// ---------------------------------------------------------------------------------------
// Output.

// OUT with "-k" before its extension (the part of the last path component from its last
// dot, when that dot is not the component's first character).
std::string with_suffix(const std::string& out, int k) {
  // The name after the last slash is found first, so that a dot in a directory name is not taken
  // for an extension.
  const size_t slash = out.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = out.find_last_of('.');
  // Without a usable dot the suffix goes at the end: "out.d/view" becomes "out.d/view-1" and
  // ".png" becomes ".png-1", while "out/view.png" becomes "out/view-1.png".
  if (dot == std::string::npos || dot <= base) dot = out.size();
  return out.substr(0, dot) + "-" + std::to_string(k) + out.substr(dot);
}

// The directory that holds path exists.
bool directory_exists(const std::string& path, std::string& dir) {
  const size_t slash = path.find_last_of('/');
  // Gives "." for "a.png", "/" for "/a.png" and "out" for "out/a.png". dir is set even when the
  // result is false, because the caller's message names it.
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ten significant digits, for text and JSON alike. The longest result, with sign, point and
// exponent, has 17 characters.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// The length comes from the argument's type, so the same code prints image points with two
// coordinates and space vectors with three. The caller chooses the separator and adds any
// brackets.
template <int N>
std::string numbers(const Eigen::Matrix<double, N, 1>& v, const char* sep) {
  std::string s;
  for (int i = 0; i < N; ++i) s += (i ? sep : "") + number(v(i));
  return s;
}

// Needed for the output file names, the only free text in the JSON. Other bytes, UTF-8 included,
// are copied unchanged.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned on purpose: as a signed char, a UTF-8 byte would be negative,
  // pass the test c < 0x20 and be escaped as a control character.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The warning for two planes the tilt does not tell apart; "" when they are not.
std::string ambiguity_warning(const CirclePose poses[2]) {
  if (!poses_ambiguous(poses)) return "";
  char tilts[64];
  std::snprintf(tilts, sizeof tilts, "%.1f and %.1f", tilt_deg(poses[0]), tilt_deg(poses[1]));
  return std::string("the two planes are tilted alike (") + tilts +
         " degrees): solution 1 may be the wrong one; look at both views (--solution both): "
         "a second circle or a known square on the plane decides";
}

// warning: the sentence(s) for standard error and "warning" (the point reader's and the
// ambiguity's), "" when there is none.
std::string report(const Options& o, const Camera& camera, const ViewFrame& frame,
                   const CirclePose poses[2], const std::string outputs[2],
                   const std::string& warning) {
  std::ostringstream s;
  const bool ambiguous = poses_ambiguous(poses);
  if (o.json) {
    s << "{\"solutions\": [";
    for (int k = 0; k < 2; ++k) {
      const CirclePose& p = poses[k];
      s << (k ? ", " : "") << "{\"normal\": [" << numbers(p.normal, ", ")
        << "], \"distance\": " << number(p.distance) << ", \"centre_3d\": ["
        << numbers(p.centre, ", ") << "], \"centre_image\": [" << numbers(p.centre_image, ", ")
        << "], \"output\": " << (outputs[k].empty() ? "null" : json_string(outputs[k])) << "}";
    }
    s << "], \"ambiguous\": " << (ambiguous ? "true" : "false")
      << ", \"warning\": " << (warning.empty() ? "null" : json_string(warning)) << "}\n";
    return s.str();
  }
  s << "camera: focal " << number(camera.focal) << " px, principal point ("
    << numbers(camera.principal, ", ") << "), radius " << number(o.radius) << "\n";
  s << "view: " << frame.cols << " x " << frame.rows << " pixels, " << number(frame.scale)
    << " pixels per unit\n";
  s << "ambiguous: " << (ambiguous ? "yes" : "no") << "\n";
  for (int k = 0; k < 2; ++k) {
    const CirclePose& p = poses[k];
    const double tilt = tilt_deg(p);
    s << "solution " << k + 1 << ": "
      << (outputs[k].empty() ? "not written" : "written to " + outputs[k]) << "\n"
      << "  normal        " << numbers(p.normal, " ") << "\n"
      << "  tilt_deg      " << number(tilt) << "\n"
      << "  distance      " << number(p.distance) << "\n"
      << "  centre_3d     " << numbers(p.centre, " ") << "\n"
      << "  centre_image  " << numbers(p.centre_image, " ") << "\n";
  }
  return s.str();
}

// The caller asks for a text only when the status is not ok; the default case covers any status
// without a text of its own.
const char* pose_failure(PoseStatus status) {
  switch (status) {
    case PoseStatus::not_an_ellipse:
      return "the conic is not a real ellipse";
    case PoseStatus::behind_camera:
      return "the circle would lie behind the camera";
    case PoseStatus::bad_camera:
      return "the camera is not usable";
    case PoseStatus::bad_radius:
      return "the radius is not usable";
    default:
      return "no plane images the ellipse as a circle";
  }
}

bool run(const Options& o, std::string& out, std::string& warning, Failure& f) {
  // The image as cv::imread's IMREAD_ANYCOLOR gives it (grey stays grey, 8 bits), refused
  // beyond the pixel limit every program has, from its header.
  cv::Mat image;
  std::string why;
  if (!ImageIO::read_image(o.image, ImageIO::Pixels::any_colour, ImageIO::kDefaultMaxPixels,
                           image, why)) {
    return fail(f, 1, o.image + ": " + why);
  }

  Camera camera;
  camera.focal = o.focal;
  camera.principal = o.have_principal ? o.principal : image_centre(image.cols, image.rows);
  const Eigen::Vector2d& c = camera.principal;
  if (!(c(0) >= 0 && c(1) >= 0 && c(0) <= image.cols - 1 && c(1) <= image.rows - 1)) {
    return fail(f, 2,
                "--principal " + numbers(c, ",") + " lies outside the " +
                    std::to_string(image.cols) + " x " + std::to_string(image.rows) + " image");
  }

  EllipseFitting::Vector6d theta;
  std::string read_warning;
  if (o.detect) {
    if (!detect_one(image, o, theta, f)) return false;
  } else if (!o.conic.empty() ? !read_conic(o.conic, theta, f)
                              : !fit_points(o.points, o.f0, theta, read_warning, f)) {
    return false;
  }
  const std::string source = o.detect ? o.image : o.conic.empty() ? o.points : o.conic;

  Eigen::Vector2d centre;
  double a = 0, b, angle;
  if (!EllipseFitting::conic_to_ellipse(theta, o.f0, centre, a, b, angle)) {
    return fail(f, 1, source + ": the conic is not a real ellipse");
  }
  CirclePose poses[2];
  const PoseStatus status = circle_poses(theta, camera, o.radius, o.f0, poses);
  if (status != PoseStatus::ok) return fail(f, 1, source + ": " + pose_failure(status));

  ViewFrame frame = o.frame;
  if (!complete_view_frame(a, o.radius, frame)) {
    return fail(f, 2,
                "the view would have more than " + std::to_string(kMaxViewPixels) +
                    " pixels or a side over " + std::to_string(kMaxViewSide) +
                    ": give a smaller --scale or --size");
  }

  std::string dir;
  if (!directory_exists(o.output, dir)) {
    return fail(f, 1, o.output + ": no directory " + dir + " to write into");
  }
  // Every view is rendered first, then all are written or none (ImageIO::write_images).
  std::string outputs[2];
  std::vector<std::string> paths;
  std::vector<cv::Mat> views;
  for (int k = 0; k < 2; ++k) {
    if (!(o.solution & (1 << k))) continue;
    outputs[k] = o.solution == 3 ? with_suffix(o.output, k + 1) : o.output;
    cv::Mat view;
    if (!render_front_view(image, poses[k], camera, frame, view, o.interpolation)) {
      return fail(f, 1, outputs[k] + ": cannot render the view");
    }
    paths.push_back(outputs[k]);
    views.push_back(view);
  }
  if (!ImageIO::write_images(paths, views, why)) return fail(f, 1, why);
  const std::string ambiguity = ambiguity_warning(poses);
  warning = read_warning.empty() ? ambiguity
            : ambiguity.empty()  ? read_warning
                                 : read_warning + "; " + ambiguity;
  out = report(o, camera, frame, poses, outputs, warning);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenCV's own warnings would come before or instead of the one line the program writes
  // itself.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  Options o;
  Failure f;
  std::string out, warning;
  bool ok = parse_args(argc, argv, o, f);
  if (ok && o.help) {
    std::cout << kUsage;
    return 0;
  }
  try {
    ok = ok && run(o, out, warning, f);
  } catch (const std::bad_alloc&) {
    ok = fail(f, 1, "out of memory");
  } catch (const cv::Exception& e) {
    ok = fail(f, 1, std::string("cannot process the image: ") + e.what());
  }
  if (!ok) {
    std::cerr << "ellipse_front: " << f.message << std::endl;
    return f.status;
  }
  if (!warning.empty()) std::cerr << "ellipse_front: warning: " << warning << std::endl;
  std::cout << out << std::flush;
  return 0;
}
