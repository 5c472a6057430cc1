// apps/ellipse_detect.cpp
//
// ellipse_detect IMAGE [options]: finds the ellipses of an image with the detection
// library and prints them, as text or as one JSON object; --overlay writes the image with
// the detections drawn. The work is the library's (read_grey_image, detect_ellipses); this
// file parses the command line and formats the result.
//
// Output is built in a buffer and written once everything succeeded: an error leaves one
// line on standard error and nothing on standard output (the image reader prints nothing
// itself). The overlay is drawn on the image decoded in colour; the detection runs on its
// grey decoding. Exit status: 0 the image was read (also when no ellipse is found), 1 it
// cannot be read or decoded (or the overlay cannot be written), 2 the command line is
// wrong.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "EllipseDetection.h"
#include "ImageIO.h"

using namespace EllipseDetection;

namespace {

const char kUsage[] =
    "Usage: ellipse_detect IMAGE [options]\n"
    "Finds ellipses in IMAGE (PNG, JPEG, TIFF, WebP, BMP, PGM/PPM/PBM) and prints one\n"
    "line per ellipse, best first: centre x y, semi-axes a b (a along the angle), the angle\n"
    "in degrees from +x towards +y, the score (fraction of the perimeter supported by\n"
    "edges) and the number of supporting edge pixels. Pixel coordinates: origin at the\n"
    "centre of the top-left pixel, x to the right, y down.\n"
    "\n"
    "Options:\n"
    "  --json               print one JSON object instead of text (numbers with 17\n"
    "                       significant digits)\n"
    "  --overlay OUT        write the colour image with the detections drawn (.png or\n"
    "                       .jpg)\n"
    "  --min-semi-axis PX   smallest semi-minor axis reported (default 6)\n"
    "  --max-semi-axis PX   largest semi-major axis reported (default: the diagonal)\n"
    "  --max-count N        report at most the N best (default: all)\n"
    "  --min-score S        smallest score reported, in (0, 1] (default 0.55)\n"
    "  --blur-sigma PX      Gaussian smoothing before the gradients, in [0, 10]; 0 none\n"
    "                       (default 1)\n"
    "  --edge-floor G       lowest hysteresis high threshold on the gradient magnitude,\n"
    "                       >= 0 (default 24)\n"
    "  --support-distance PX  an edge supports an ellipse within this distance, in\n"
    "                       (0, 10] (default 1.5)\n"
    "  --support-angle-deg A  and with its gradient within this angle of the normal, in\n"
    "                       (0, 90) (default 25)\n"
    "  --max-pixels N       refuse larger images, from their header (default 40000000)\n"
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

// The numeric options: the parameters of DetectionParams, with the ranges Python's
// detect takes (the bounds of the first four as the program had them).
struct NumberOption {
  const char* name;
  double lo, hi;
  bool open_lo, open_hi, whole;
  void (*set)(DetectionParams&, double);
};
const NumberOption kNumberOptions[] = {
    {"--min-semi-axis", 1e-3, 1e6, false, false, false,
     [](DetectionParams& p, double v) { p.min_semi_axis = v; }},
    {"--max-semi-axis", 0, 1e7, false, false, false,
     [](DetectionParams& p, double v) { p.max_semi_axis = v; }},
    {"--max-count", 0, 1e6, false, false, true,
     [](DetectionParams& p, double v) { p.max_count = static_cast<int>(v); }},
    {"--min-score", 1e-6, 1, false, false, false,
     [](DetectionParams& p, double v) { p.min_score = v; }},
    {"--blur-sigma", 0, 10, false, false, false,
     [](DetectionParams& p, double v) { p.blur_sigma = v; }},
    {"--edge-floor", 0, 1e9, false, false, false,
     [](DetectionParams& p, double v) { p.edge_floor = v; }},
    {"--support-distance", 0, 10, true, false, false,
     [](DetectionParams& p, double v) { p.support_distance = v; }},
    {"--support-angle-deg", 0, 90, true, true, false,
     [](DetectionParams& p, double v) { p.support_angle_deg = v; }},
    {"--max-pixels", 1, 1e15, false, false, true,
     [](DetectionParams& p, double v) { p.max_pixels = static_cast<long long>(v); }},
};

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
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string value;
    const NumberOption* option = nullptr;
    for (const NumberOption& k : kNumberOptions) {
      if (name == k.name) option = &k;
    }
    if (name != "--overlay" && option == nullptr) {
      error = "unknown option '" + name + "' (try --help)";
      return false;
    }
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (option == nullptr) {  // --overlay
      if (value.empty()) {
        error = "option --overlay needs a file name";
        return false;
      }
      if (ImageIO::output_format(value) == ImageIO::Format::unknown) {
        error = "--overlay " + value + ": no image format for this file name's extension (.png, .jpg)";
        return false;
      }
      o.overlay = value;
      continue;
    }
    double v = 0;
    if (!parse_number(value, option->lo, option->hi, v) || (option->open_lo && v == option->lo) ||
        (option->open_hi && v == option->hi) || (option->whole && v != std::floor(v))) {
      error = "bad value '" + value + "' for " + name + " (try --help)";
      return false;
    }
    option->set(o.params, v);
  }
  if (!o.help && !have_image) {
    error = "no image given (try --help)";
    return false;
  }
  return true;
}

double degrees(double radians) { return radians * 180.0 / M_PI; }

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

// The colour image with each detection drawn (sub-pixel, anti-aliased).
cv::Mat overlay(const cv::Mat& image, const std::vector<Detection>& found) {
  cv::Mat colour = image.clone();
  constexpr int kShift = 4;
  const double scale = 1 << kShift;
  const int thickness = std::max(1, std::min(image.cols, image.rows) / 400);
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
  // One reading of the file; the colour decoding only for the overlay.
  std::vector<unsigned char> bytes;
  cv::Mat grey, colour;
  if (!ImageIO::read_file(o.image, bytes, error) ||
      !decode_grey_image(bytes.data(), bytes.size(), o.params.max_pixels, grey, error) ||
      (!o.overlay.empty() &&
       !ImageIO::decode_image(bytes.data(), bytes.size(), ImageIO::Pixels::colour,
                              o.params.max_pixels, colour, error))) {
    std::cerr << "ellipse_detect: " << o.image << ": " << error << '\n';
    return 1;
  }
  std::vector<Detection> found;
  if (!detect_ellipses(grey, o.params, found)) {
    std::cerr << "ellipse_detect: " << o.image << ": the image cannot be processed\n";
    return 1;
  }
  if (!o.overlay.empty() && !ImageIO::write_image(o.overlay, overlay(colour, found), error)) {
    std::cerr << "ellipse_detect: cannot write the overlay " << error << '\n';
    return 1;
  }
  std::ostringstream out;
  out.precision(o.json ? 17 : 6);  // JSON: every double as it is (17 significant digits)
  if (o.json) {
    write_json(out, grey, found);
  } else {
    write_text(out, o.image, grey, found);
  }
  std::cout << out.str();
  return 0;
}
