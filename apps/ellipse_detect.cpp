// apps/ellipse_detect.cpp
//
// ellipse_detect IMAGE [options]: finds the ellipses of an image with the detection
// library and prints them, as text or as one JSON object; --overlay writes the image with
// the detections drawn. The work is the library's (read_grey_image, detect_ellipses); this
// file parses the command line and formats the result.
//
// Output is built in a buffer and written once everything succeeded: an error leaves one
// line on standard error and nothing on standard output. The image decoders' own messages
// (libpng's errors, libjpeg's warnings about a truncated file) are silenced while the
// image is decoded, so that the program's line is the only one. Exit status: 0 the image was read
// (also when no ellipse is found), 1 it cannot be read or decoded (or the overlay cannot
// be written), 2 the command line is wrong.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseDetection.h"

using namespace EllipseDetection;

namespace {

const char kUsage[] =
    "Usage: ellipse_detect IMAGE [options]\n"
    "Finds ellipses in IMAGE (PNG, JPEG, BMP, PGM/PPM/PBM) and prints one line per\n"
    "ellipse, best first: centre x y, semi-axes a b (a along the angle), the angle in\n"
    "degrees from +x towards +y, the score (fraction of the perimeter supported by edges)\n"
    "and the number of supporting edge pixels. Pixel coordinates: origin at the centre of\n"
    "the top-left pixel, x to the right, y down.\n"
    "\n"
    "Options:\n"
    "  --json               print one JSON object instead of text\n"
    "  --overlay OUT.png    write the image with the detections drawn\n"
    "  --min-semi-axis PX   smallest semi-minor axis reported (default 6)\n"
    "  --max-semi-axis PX   largest semi-major axis reported (default: the diagonal)\n"
    "  --max-count N        report at most the N best (default: all)\n"
    "  --min-score S        smallest score reported, in (0, 1] (default 0.55)\n"
    "  --help               print this help and exit\n"
    "Options also take the form --name=VALUE. Exit status: 0 the image was read, 1 it\n"
    "cannot be read or decoded, 2 bad command line.\n";

struct Options {
  std::string image, overlay;
  bool json = false, help = false;
  DetectionParams params;
};

bool parse_number(const std::string& text, double lo, double hi, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < lo ||
      v > hi) {
    return false;
  }
  out = v;
  return true;
}

// False with the message for standard error.
bool parse_args(int argc, char** argv, Options& o, std::string& error) {
  bool have_image = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg.compare(0, 2, "--") != 0 || arg == "-") {
      if (have_image) {
        error = "more than one image (try --help)";
        return false;
      }
      o.image = arg;
      have_image = true;
      continue;
    }
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (name == "--overlay" || name == "--min-semi-axis" || name == "--max-semi-axis" ||
               name == "--max-count" || name == "--min-score") {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    double v = 0;
    if (name == "--overlay" && !value.empty()) {
      o.overlay = value;
    } else if (name == "--min-semi-axis" && parse_number(value, 1e-3, 1e6, v)) {
      o.params.min_semi_axis = v;
    } else if (name == "--max-semi-axis" && parse_number(value, 0, 1e7, v)) {
      o.params.max_semi_axis = v;
    } else if (name == "--max-count" && parse_number(value, 0, 1e6, v) && v == std::floor(v)) {
      o.params.max_count = static_cast<int>(v);
    } else if (name == "--min-score" && parse_number(value, 1e-6, 1, v)) {
      o.params.min_score = v;
    } else if (name == "--overlay" || name == "--min-semi-axis" || name == "--max-semi-axis" ||
               name == "--max-count" || name == "--min-score") {
      error = "bad value '" + value + "' for " + name + " (try --help)";
      return false;
    } else {
      error = "unknown option '" + name + "' (try --help)";
      return false;
    }
  }
  if (!o.help && !have_image) {
    error = "no image given (try --help)";
    return false;
  }
  return true;
}

double degrees(double radians) { return radians * 180.0 / M_PI; }

// Standard error goes to /dev/null while one of these lives (nothing happens if that
// cannot be arranged).
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    const int null = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

void write_json(std::ostream& out, const cv::Mat& image, const std::vector<Detection>& found) {
  out << "{\"width\": " << image.cols << ", \"height\": " << image.rows << ", \"ellipses\": [";
  for (size_t i = 0; i < found.size(); ++i) {
    const Detection& d = found[i];
    out << (i ? ", " : "") << "{\"centre\": [" << d.centre.x() << ", " << d.centre.y()
        << "], \"semi_axes\": [" << d.a << ", " << d.b << "], \"angle_deg\": " << degrees(d.angle)
        << ", \"score\": " << d.score << ", \"support\": " << d.support
        << ", \"std_errors\": ";
    // Standard errors in the units of the values beside them (pixels, degrees); null where
    // there is none (and for the angle of a circle, which has none).
    const StdErrors& e = d.std_errors;
    auto number = [&out](double v) -> std::ostream& {
      return std::isfinite(v) ? out << v : out << "null";
    };
    if (e.centre.allFinite() && e.semi_axes.allFinite()) {
      out << "{\"centre\": [";
      number(e.centre.x()) << ", ";
      number(e.centre.y()) << "], \"semi_axes\": [";
      number(e.semi_axes.x()) << ", ";
      number(e.semi_axes.y()) << "], \"angle_deg\": ";
      number(degrees(e.angle)) << "}";
    } else {
      out << "null";
    }
    out << "}";
  }
  out << "]}\n";
}

void write_text(std::ostream& out, const std::string& name, const cv::Mat& image,
                const std::vector<Detection>& found) {
  out << name << ": " << image.cols << " x " << image.rows << ", " << found.size()
      << (found.size() == 1 ? " ellipse\n" : " ellipses\n");
  for (const Detection& d : found) {
    out << "centre " << d.centre.x() << ' ' << d.centre.y() << "  semi-axes " << d.a << ' '
        << d.b << "  angle " << degrees(d.angle) << "  score " << d.score << "  support "
        << d.support << "  residual " << d.residual << '\n';
  }
}

// The grey image in colour with each detection drawn (sub-pixel, anti-aliased).
cv::Mat overlay(const cv::Mat& grey, const std::vector<Detection>& found) {
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  constexpr int kShift = 4;
  const double scale = 1 << kShift;
  const int thickness = std::max(1, std::min(grey.cols, grey.rows) / 400);
  for (const Detection& d : found) {
    cv::ellipse(colour, cv::Point(cvRound(d.centre.x() * scale), cvRound(d.centre.y() * scale)),
                cv::Size(cvRound(d.a * scale), cvRound(d.b * scale)), degrees(d.angle), 0, 360,
                cv::Scalar(0, 220, 0), thickness, cv::LINE_AA, kShift);
  }
  return colour;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse_args(argc, argv, o, error)) {
    std::cerr << "ellipse_detect: " << error << '\n';
    return 2;
  }
  if (o.help) {
    std::cout << kUsage;
    return 0;
  }
  cv::Mat grey;
  bool read = false;
  {
    QuietStderr quiet;
    read = read_grey_image(o.image, o.params.max_pixels, grey, error);
  }
  if (!read) {
    std::cerr << "ellipse_detect: " << o.image << ": " << error << '\n';
    return 1;
  }
  std::vector<Detection> found;
  if (!detect_ellipses(grey, o.params, found)) {
    std::cerr << "ellipse_detect: " << o.image << ": the image cannot be processed\n";
    return 1;
  }
  if (!o.overlay.empty()) {
    bool written = false;
    try {
      written = cv::imwrite(o.overlay, overlay(grey, found));
    } catch (const cv::Exception&) {
      written = false;
    }
    if (!written) {
      std::cerr << "ellipse_detect: cannot write the overlay " << o.overlay << '\n';
      return 1;
    }
  }
  std::ostringstream out;
  out.precision(6);
  if (o.json) {
    write_json(out, grey, found);
  } else {
    write_text(out, o.image, grey, found);
  }
  std::cout << out.str();
  return 0;
}
