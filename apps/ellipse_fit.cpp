// apps/ellipse_fit.cpp
//
// ellipse_fit [options] [FILE]: fits a conic to the points of one file (or
// standard input) with one chosen estimator, for use from scripts. It prints θ,
// whether the fit converged and, for a real ellipse, its centre, semi-axes and
// angle, the RMS distance of the points from it, and the number of points used,
// as text or as one JSON object.
//
// The reading, the method table, the fit, the distance and the uncertainty are
// the library's (read_point_file, fit_ellipse); this file parses options and
// prints.
//
// Output goes to a buffer that is written only once everything succeeded: an
// error leaves one line on standard error and nothing on standard output. Exit
// status: 0 fitted, 1 the input cannot be used or no conic came out of it, 2
// the command line is wrong.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EllipseFitting.h"

using namespace EllipseFitting;

namespace {

// main checks this against the number of points read before it looks at the method, so five points
// are refused even for robust, although its samples hold five.
constexpr int kMinPoints = 6;  // every estimator needs a positive definite moment matrix

// The defaults quoted in this text are plain words. They repeat the initial values in Options
// (threshold 2, seed 1, f0 600), so a default has to be changed in both places.
const char kUsage[] =
    "Usage: ellipse_fit [options] [FILE]\n"
    "Fits an ellipse to the points of FILE, or of standard input when FILE is "
    "- or absent.\n"
    "\n"
    "Input: a point file (a count line, then one \"x y\" line per point), or "
    "plain lines\n"
    "of \"x y\" or \"x,y\". Blank lines and lines starting with # are "
    "skipped.\n"
    "\n"
    "Options:\n"
    "  --method NAME    the estimator (default auto):\n"
    "                     auto                 hyper_renormalization, or "
    "fitzgibbon when\n"
    "                                          that gives no ellipse\n"
    "                     robust               five-point sample consensus, "
    "refined by\n"
    "                                          hyper_renormalization on the "
    "inliers\n"
    "                     least_squares, iterative_reweight, taubin, "
    "renormalization,\n"
    "                     hyperls, hyper_renormalization, fns,\n"
    "                     geometric_distance_minimization, "
    "hyperaccurate_correction,\n"
    "                     fitzgibbon\n"
    "                   also by fitting_test's headings (ls, Taubin, FNS,\n"
    "                   geometric_mini, hyperaccurate, Fitzgibbon), in any "
    "letter case\n"
    "  --threshold PX   robust: inlier distance in pixels (default 2)\n"
    "  --seed N         robust: seed of the random draws, 0 to 4294967295 "
    "(default 1)\n"
    "  --f0 F           scale constant of the conic coefficients (default "
    "600)\n"
    "  --json           print one JSON object instead of text\n"
    "  --help           print this help and exit\n"
    "Options also take the form --name=VALUE; -- ends the options.\n"
    "\n"
    "Output: method, theta (A B C D E F of A x^2 + 2B xy + C y^2 + 2f0 (D x + "
    "E y)\n"
    "+ f0^2 F = 0, unit norm), converged, and for a real ellipse its centre, "
    "semi-axes\n"
    "(a >= b), angle_deg (of the a-axis from the x axis, in (-90, 90]) and "
    "rms_distance\n"
    "(true point-to-ellipse distance, over the inliers for robust), "
    "noise_sigma (the\n"
    "noise level in pixels estimated from the fit's residual) and std_errors "
    "(first-order\n"
    "standard errors of centre, semi-axes and angle_deg; none where they do "
    "not exist);\n"
    "then points and inliers (the points the fit used: all of them except for "
    "robust).\n"
    "JSON keys: method, theta, converged, ellipse (null or {centre, "
    "semi_axes,\n"
    "angle_deg}), rms_distance, points, inliers, noise_sigma, std_errors (null "
    "or\n"
    "{centre, semi_axes, angle_deg}); null where a value does not exist.\n"
    "\n"
    "Exit status: 0 fitted; 1 unreadable or unusable input, or no conic "
    "found;\n"
    "2 bad command line.\n";

// ---------------------------------------------------------------------------------------
// Command line.

struct Options {
  // Used when --method is absent. parse_method overwrites it, so when the option is repeated the
  // last one counts.
  Method method = Method::automatic;
  double threshold = 2.0;
  unsigned long seed = 1;
  double f0 = 600.0;
  bool json = false;
  bool help = false;
  // "-" means standard input, so leaving FILE out and naming "-" take the same path through
  // read_point_file.
  std::string file = "-";
};

// A failure with its message; the exit status tells usage errors from input
// errors.
struct Failure {
  // parse_args sets 2 for a bad command line, main sets 1 for unusable input or a failed fit;
  // fail_with returns it as the exit status.
  int status;
  std::string message;
};

// Accepts a finite number above zero that fills the whole string; out keeps its old value on
// failure. strtod skips leading blanks, so " 2" passes while "2 " does not.
bool parse_positive(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // For "2px" strtod stops at the p, short of the end, so the text is refused. "1e999" becomes
  // infinity and "nan" is not finite, so both fail isfinite. Zero and negative numbers fail the
  // last test.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return false;
  out = v;
  return true;
}

// The largest seed, 4294967295, has ten digits, so longer text is refused at once, leading zeros
// included. Ten digits also fit easily in 64 bits, so strtoull below cannot overflow.
bool parse_seed(const std::string& text, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  // Digits only: strtoull by itself would take leading blanks and a sign, and would turn "-1" into
  // a huge positive number instead of failing.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // Ten digits can still exceed 32 bits: 4294967296 gets this far and is refused here. After this
  // test the cast below loses nothing, even where unsigned long has 32 bits.
  if (v > 4294967295ULL) return false;
  out = static_cast<unsigned long>(v);
  return true;
}

// Reads the arguments from left to right and stops at the first error, which it leaves in f with
// status 2. --help does not end the loop, so a wrong option after it is still an error.
bool parse_args(int argc, char** argv, Options& o, Failure& f) {
  bool have_file = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is tested here because it starts with a dash yet names standard input. After "--"
    // everything is a file name, even "-x". An empty argument has no dash and so also counts as a
    // file.
    if (options_done || arg == "-" || arg.compare(0, 1, "-") != 0) {
      if (have_file) {
        f = {2, "more than one input file (try --help)"};
        return false;
      }
      o.file = arg;
      have_file = true;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first '=', so a value may itself contain one. "--seed=" counts as having an
    // empty value, which the parser then refuses; it does not take the next argument.
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // The bare flags were handled above, so only forms such as --json=1 reach this test.
    if (name == "--json" || name == "--help") {
      f = {2, "option " + name + " takes no value"};
      return false;
    }
    // Refuses unknown names before a value is fetched, so that "--bogus" at the end is reported as
    // unknown and not as lacking a value.
    if (name != "--method" && name != "--threshold" && name != "--seed" && name != "--f0") {
      f = {2, "unknown option '" + name + "' (try --help)"};
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        f = {2, "option " + name + " needs a value"};
        return false;
      }
      // The next argument is taken whatever it looks like: in "--seed --json" the seed is
      // "--json", which parse_seed then refuses.
      value = argv[++i];
    }
    if (name == "--method") {
      if (!parse_method(value, o.method)) {
        f = {2, "unknown method '" + value + "' (try --help)"};
        return false;
      }
    } else if (name == "--threshold") {
      if (!parse_positive(value, o.threshold)) {
        f = {2, "--threshold needs a positive number of pixels"};
        return false;
      }
    } else if (name == "--f0") {
      if (!parse_positive(value, o.f0)) {
        f = {2, "--f0 needs a positive number"};
        return false;
      }
    } else if (!parse_seed(value, o.seed)) {
      // The name test above leaves only --seed for this last branch. An option added to that test
      // needs its own branch before this one, or its value would be read as a seed.
      f = {2, "--seed needs an integer from 0 to 4294967295"};
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Fitting and output.

std::string format(const char* fmt, double v) {
  // fmt must hold exactly one conversion for a double. The longest form used, %.17g, needs about
  // 24 characters, so 64 leave ample room.
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// JSON has no NaN or infinity: those become null.
std::string json_number(double v) { return std::isfinite(v) ? format("%.17g", v) : "null"; }

// Turns the library's radians into degrees, for the angle and for its standard error alike, since
// the conversion is a plain factor.
const double kDegrees = 180 / M_PI;

// A value in text output: "none" where it does not exist.
std::string text_number(double v) { return std::isfinite(v) ? format("%.10g", v) : "none"; }

// Writes one "name: value" line per item. The lines from centre to std_errors appear only for a
// real ellipse.
std::string text_output(const FitResult& r) {
  std::ostringstream o;
  o << "method: " << method_name(r.method) << "\ntheta:";
  for (int k = 0; k < 6; ++k) o << ' ' << format("%.10e", r.theta(k));
  o << "\nconverged: " << (r.converged ? "yes" : "no") << '\n';
  if (r.is_ellipse) {
    o << "centre: " << format("%.10g", r.ellipse.centre(0)) << ' '
      << format("%.10g", r.ellipse.centre(1)) << "\nsemi_axes: " << format("%.10g", r.ellipse.a)
      << ' ' << format("%.10g", r.ellipse.b)
      << "\nangle_deg: " << format("%.10g", r.ellipse.angle * kDegrees)
      << "\nrms_distance: " << format("%.10g", r.rms_distance) << '\n';
    // The noise level and the standard errors go through text_number, so a value that is not
    // finite prints as "none" while its neighbours still print as numbers.
    o << "noise_sigma: " << text_number(r.noise_sigma) << "\nstd_errors: ";
    if (r.has_uncertainty) {
      o << "centre " << text_number(r.centre_std(0)) << ' ' << text_number(r.centre_std(1))
        << "  semi_axes " << text_number(r.semi_axes_std(0)) << ' '
        << text_number(r.semi_axes_std(1)) << "  angle_deg " << text_number(r.angle_std * kDegrees)
        << '\n';
    } else {
      o << "none\n";
    }
  } else {
    // For any other conic this one line stands in place of all the ellipse lines, so a script can
    // tell the two cases apart by it.
    o << "ellipse: none\n";
  }
  o << "points: " << r.points << "\ninliers: " << r.inliers << '\n';
  return o.str();
}

// Every key is written in every case, with null for what does not exist, so a reader need not test
// for missing keys. The method name goes in unescaped, so names must stay free of quotes and
// backslashes.
std::string json_output(const FitResult& r) {
  std::ostringstream o;
  o << "{\"method\": \"" << method_name(r.method) << "\", \"theta\": [";
  // json_number prints 17 significant digits, enough to read back the same double; the text form
  // keeps 11 for θ.
  for (int k = 0; k < 6; ++k) o << (k ? ", " : "") << json_number(r.theta(k));
  o << "], \"converged\": " << (r.converged ? "true" : "false") << ", \"ellipse\": ";
  if (r.is_ellipse) {
    o << "{\"centre\": [" << json_number(r.ellipse.centre(0)) << ", "
      << json_number(r.ellipse.centre(1)) << "], \"semi_axes\": [" << json_number(r.ellipse.a)
      << ", " << json_number(r.ellipse.b)
      << "], \"angle_deg\": " << json_number(r.ellipse.angle * kDegrees) << "}";
  } else {
    o << "null";
  }
  // Without an ellipse the distance and the noise level are null whatever the result's fields
  // hold.
  o << ", \"rms_distance\": " << (r.is_ellipse ? json_number(r.rms_distance) : "null")
    << ", \"points\": " << r.points << ", \"inliers\": " << r.inliers
    << ", \"noise_sigma\": " << (r.is_ellipse ? json_number(r.noise_sigma) : "null")
    << ", \"std_errors\": ";
  if (r.is_ellipse && r.has_uncertainty) {
    o << "{\"centre\": [" << json_number(r.centre_std(0)) << ", " << json_number(r.centre_std(1))
      << "], \"semi_axes\": [" << json_number(r.semi_axes_std(0)) << ", "
      << json_number(r.semi_axes_std(1))
      << "], \"angle_deg\": " << json_number(r.angle_std * kDegrees) << "}";
  } else {
    o << "null";
  }
  o << "}\n";
  return o.str();
}

// Prints the program's single error line and hands back the status, so that main can write "return
// fail_with(...)".
int fail_with(const Failure& f) {
  std::cerr << "ellipse_fit: " << f.message << std::endl;
  return f.status;
}

}  // namespace

// The steps run in a fixed order: command line, help, points, fit, output. Each failure returns at
// once, before anything but the help could reach standard output.
int main(int argc, char** argv) {
  Options o;
  Failure f{0, ""};
  if (!parse_args(argc, argv, o, f)) return fail_with(f);
  if (o.help) {
    std::cout << kUsage;
    return 0;
  }
  std::vector<Eigen::Vector2d> points;
  std::string error;
  // The reader's message is printed as it stands; the messages made below add the name of the
  // source themselves.
  if (!read_point_file(o.file, points, error)) return fail_with({1, error});
  const std::string source = o.file == "-" ? "standard input" : o.file;
  if (points.size() < static_cast<size_t>(kMinPoints)) {
    return fail_with({1, source + ": too few points: " + std::to_string(points.size()) +
                             " (at least " + std::to_string(kMinPoints) + " needed)"});
  }
  FitSettings settings;
  settings.method = o.method;
  settings.f0 = o.f0;
  // The threshold and the seed are passed on for every method, though the help describes them for
  // robust alone.
  settings.robust.threshold = o.threshold;
  settings.robust.seed = o.seed;
  FitResult r;
  if (!fit_ellipse(points.data(), static_cast<int>(points.size()), settings, r)) {
    // The status selects the message. The default case names the method recorded in the result,
    // not the option given.
    switch (r.status) {
      case FitStatus::no_sample:
        return fail_with({1, "robust: no five points of the input lie on an ellipse"});
      case FitStatus::out_of_memory:
        return fail_with({1, source + ": out of memory"});
      default:
        return fail_with({1, std::string(method_name(r.method)) +
                                 ": no conic found (are the points degenerate?)"});
    }
  }
  const std::string out = o.json ? json_output(r) : text_output(r);
  std::cout << out << std::flush;
  // The flush above makes a failed write show in the stream's state here, so that a full disk, for
  // example, gives status 1 instead of 0.
  return std::cout ? 0 : 1;
}
