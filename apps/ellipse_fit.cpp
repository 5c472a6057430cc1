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
// Output goes to a buffer that is written once the fit is made. Exit status: 0
// only when an ellipse is reported (a warning on standard error when it deserves
// doubt); 1 when the input cannot be read or is too short (one line on standard
// error, nothing on standard output), or when the fit gives no ellipse (one line
// naming why; the report is still printed: with --json always, in text when
// there is a conic); 2 the command line is wrong.
#include <sys/stat.h>

#include <algorithm>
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


// Turns a command line into one call of fit_ellipse and one report. In main, parse_args fills
// Options, read_point_file fills the points, a count check guards the fit, and no_ellipse_reason
// condenses the FitResult into the string why. That string steers the rest: empty means an ellipse
// is reported and the status can be 0, while any text becomes the JSON error and ends in status 1.
// Command-line errors travel to main as a Failure, which fail_with prints and turns into the exit
// status. The text and JSON writers only return strings, so main can finish the mask file before
// it prints anything.
const char kUsage[] =
    "Usage: ellipse_fit [options] [FILE]\n"
    "Fits an ellipse to the points of FILE, or of standard input when FILE is "
    "- or absent.\n"
    "\n"
    "Input: a point file (a count line, then one \"x y\" line per point), or "
    "plain lines\n"
    "of columns separated by blanks, tabs, commas or semicolons: x and y are the "
    "first two\n"
    "(or those --columns names), further columns are ignored. A first line of column "
    "names\n"
    "places x and y by name (x, X [px], x_px, pos_x ...). Quoted fields, a first line "
    "sep=;\n"
    "and decimal commas with ; or tab separators are read. Blank lines and lines starting\n"
    "with # are skipped.\n"
    "\n"
    "Options:\n"
    "  --method NAME    the estimator (default auto):\n"
    "                     auto                 exact for five points or points "
    "on one\n"
    "                                          conic; else hyper_renormalization, "
    "or\n"
    "                                          fitzgibbon (with a warning) when "
    "that\n"
    "                                          gives no ellipse\n"
    "                     exact                the conic through the points (five, "
    "or more\n"
    "                                          on one conic)\n"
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
    "  --threshold PX   robust: inlier distance in pixels (default 2), or auto: "
    "2.5 times\n"
    "                   the noise level estimated from the data\n"
    "  --seed N         robust: seed of the random draws, 0 to 4294967295 "
    "(default 1)\n"
    "  --f0 F           scale constant of the conic coefficients (default "
    "600)\n"
    "  --columns I,J    the columns of x and y, counted from 1, or by their names in\n"
    "                   the header (NAME,NAME; default: the columns named x and y, else\n"
    "                   the first two)\n"
    "  --inliers FILE   write the inlier mask, one 0 or 1 a line (every point is "
    "used but\n"
    "                   for robust)\n"
    "  --json           print one JSON object instead of text\n"
    "  --inlier-mask    add \"inlier_mask\" (an array of 0 and 1) to the JSON\n"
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
    "JSON also has warning (null or a sentence) and error (null, or why there is "
    "no ellipse).\n"
    "\n"
    "converged: the estimator's own test. The direct ones (least_squares, taubin, "
    "hyperls,\n"
    "fitzgibbon) converge whenever they give a conic. The iterative ones "
    "converge when θ\n"
    "moved by less than 1e-5 between passes within 30 passes "
    "(geometric_distance_minimization:\n"
    "when the mean squared correction settled; hyperaccurate_correction: when "
    "its FNS fit\n"
    "converged). exact: the points lie on the conic (residual below 1e-7 of the "
    "scaled\n"
    "system). robust: the refinement on the inliers converged to an ellipse.\n"
    "\n"
    "Warnings (standard error and \"warning\"): a fallback taken (auto's "
    "fitzgibbon, robust's\n"
    "unrefined five-point conic) or an ellipse that explains the points poorly "
    "(RMS distance\n"
    "above 3 times the estimated noise level or a tenth of the minor "
    "semi-axis).\n"
    "\n"
    "Exit status: 0 an ellipse is reported; 1 unreadable input, fewer than five "
    "points,\n"
    "or no ellipse (degenerate points: collinear or fewer than five distinct; no "
    "conic;\n"
    "not an ellipse); 2 bad command line.\n";

// ---------------------------------------------------------------------------------------
// Command line.

struct Options {
  // These initial values are what the fit receives when an option is absent, and kUsage states
  // them too (auto, 2, 1, 600): change both together.
  Method method = Method::automatic;
  double threshold = 2.0;
  // A flag of its own, because "auto" has no numeric form that parse_positive would accept; main
  // passes it on beside threshold.
  bool threshold_auto = false;
  PointColumns columns;
  std::string inliers_file;
  bool inlier_mask = false;
  // Holds values up to 4294967295 = 2^32 − 1, which fits on every platform because unsigned long
  // has at least 32 bits.
  unsigned long seed = 1;
  double f0 = 600.0;
  bool json = false;
  bool help = false;
  // "-" stands for standard input, both when it is typed and when no file is named; main tests for
  // it to word its messages.
  std::string file = "-";
};

// A failure with its message; the exit status tells usage errors from input
// errors.
struct Failure {
  // Becomes the exit status of the program: parse_args sets 2 throughout, main sets 1 for trouble
  // with the input, the fit or the mask file.
  int status;
  std::string message;
};

// Accepts a finite number above zero that fills the whole text, and leaves out alone otherwise.
// "2.5px" fails because strtod stops at the p; "inf" and "1e999" fail the finiteness test; "0" and
// "-3" fail the last one.
bool parse_positive(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return false;
  out = v;
  return true;
}

// Takes decimal digits only. The digit check has to precede strtoull, which would accept "-1" and
// wrap it round to a huge value. At most ten characters are allowed, so the number is at most
// 9999999999 and cannot overflow 64 bits; eleven characters are refused even when they are leading
// zeros.
bool parse_seed(const std::string& text, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // Still needed after the length check: 4294967296 has ten digits too.
  if (v > 4294967295ULL) return false;
  out = static_cast<unsigned long>(v);
  return true;
}

// "I,J": two different column numbers from 1 on, or "NAME,NAME": two names of the header
// (a number and a name may not be mixed).
bool parse_columns(const std::string& text, PointColumns& out) {
  // Exactly one comma is required, so "1,2,3" is refused, and a header name that itself contains a
  // comma cannot be given here.
  const size_t comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return false;
  const std::string part[2] = {text.substr(0, comma), text.substr(comma + 1)};
  long v[2];
  int numbers = 0;
  for (int k = 0; k < 2; ++k) {
    if (part[k].empty()) return false;
    // Six digits at most keep strtol within even a 32-bit long. A longer run of digits counts as a
    // name: in "1234567,2" one part is a name and the other a number, which the mixing test below
    // refuses.
    bool digits = part[k].size() <= 6;
    for (char c : part[k]) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      v[k] = std::strtol(part[k].c_str(), nullptr, 10);
      ++numbers;
    }
  }
  // Besides refusing "x,2", this protects the reads of v below: an entry of v is set only for a
  // numeric part, so both are initialised only when numbers is 2.
  if (numbers == 1) return false;
  if (numbers == 0) {
    if (part[0] == part[1]) return false;
    out.x_name = part[0];
    out.y_name = part[1];
    return true;
  }
  if (v[0] < 1 || v[1] < 1 || v[0] == v[1]) return false;
  out.x = static_cast<int>(v[0]);
  out.y = static_cast<int>(v[1]);
  // Set only for column numbers; the branch for names returns earlier and leaves x_name and y_name
  // to carry the choice.
  out.chosen = true;
  return true;
}

// Walks argv once: file names first, then the flags without a value, then the options with one.
// The first error ends the walk with o partly filled, which main then does not use. --help does
// not stop the walk, so "--help --bogus" is still a command-line error with status 2.
bool parse_args(int argc, char** argv, Options& o, Failure& f) {
  bool have_file = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" must be caught here, before the option tests, since it also starts with a dash.
    // After "--" everything is a file name, so "-- -data.txt" reads the file -data.txt.
    if (options_done || arg == "-" || arg.compare(0, 1, "-") != 0) {
      if (have_file) {
        f = {2, "more than one input file (try --help)"};
        return false;
      }
      o.file = arg;
      // A separate flag is needed because o.file starts as "-" and may also be given as "-";
      // comparing names could not tell the two apart, and "- -" must be refused.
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
    if (arg == "--inlier-mask") {
      o.inlier_mask = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first equals sign, so the value may contain more of them: "--inliers=a=b.txt"
    // names the file a=b.txt.
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      // Tells "--inliers=", whose value is present but empty, from a bare "--inliers", which takes
      // the next argument.
      has_value = true;
    }
    // The bare forms were handled above, so only spellings such as "--json=1" get this far.
    if (name == "--json" || name == "--help" || name == "--inlier-mask") {
      f = {2, "option " + name + " takes no value"};
      return false;
    }
    // Keep this list in step with the chain below, whose final else treats whatever name is left
    // as --seed. Testing the name before fetching a value also makes a trailing "--bogus" report
    // an unknown option, not a missing value.
    if (name != "--method" && name != "--threshold" && name != "--seed" && name != "--f0" &&
        name != "--columns" && name != "--inliers") {
      f = {2, "unknown option '" + name + "' (try --help)"};
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        f = {2, "option " + name + " needs a value"};
        return false;
      }
      // The next argument is taken whatever it looks like: "--method --json" tries "--json" as a
      // method name. Advancing i keeps the loop from reading the value again as an argument.
      value = argv[++i];
    }
    if (name == "--method") {
      if (!parse_method(value, o.method)) {
        f = {2, "unknown method '" + value + "' (try --help)"};
        return false;
      }
    } else if (name == "--columns") {
      if (!parse_columns(value, o.columns)) {
        f = {2, "--columns needs two different column numbers from 1 on (I,J) or two "
                "names of the header (NAME,NAME)"};
        return false;
      }
    } else if (name == "--inliers") {
      // An empty inliers_file means "no mask wanted" in main, so "--inliers=" would otherwise be
      // ignored without a word.
      if (value.empty()) {
        f = {2, "--inliers needs a file name"};
        return false;
      }
      o.inliers_file = value;
    } else if (name == "--threshold") {
      if (value == "auto") {
        o.threshold_auto = true;
      } else if (!parse_positive(value, o.threshold)) {
        f = {2, "--threshold needs a positive number of pixels"};
        return false;
      }
    } else if (name == "--f0") {
      if (!parse_positive(value, o.f0)) {
        f = {2, "--f0 needs a positive number"};
        return false;
      }
    } else if (!parse_seed(value, o.seed)) {
      f = {2, "--seed needs an integer from 0 to 4294967295"};
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Fitting and output.

std::string format(const char* fmt, double v) {
  // Ample for the %g and %e formats: the longest %.17g result, such as -1.7976931348623157e+308,
  // has 24 characters. snprintf cuts off anything longer instead of overrunning the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// JSON has no NaN or infinity: those become null.
std::string json_number(double v) { return std::isfinite(v) ? format("%.17g", v) : "null"; }

// Angles and their standard errors are held in radians and multiplied by this on output; the
// factor suits both because the conversion is linear.
const double kDegrees = 180 / M_PI;

// A value in text output: "none" where it does not exist.
std::string text_number(double v) { return std::isfinite(v) ? format("%.10g", v) : "none"; }

// Needs a θ to print: main calls it only when fit_ellipse returned true. A conic that is not an
// ellipse still gets its coefficients, followed by "ellipse: none". Warnings are left out, as main
// sends them to standard error.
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
    o << "noise_sigma: " << text_number(r.noise_sigma) << "\nstd_errors: ";
    // The flag covers the group as a whole; within it text_number still prints "none" for a single
    // entry that is not finite.
    if (r.has_uncertainty) {
      o << "centre " << text_number(r.centre_std(0)) << ' ' << text_number(r.centre_std(1))
        << "  semi_axes " << text_number(r.semi_axes_std(0)) << ' '
        << text_number(r.semi_axes_std(1)) << "  angle_deg " << text_number(r.angle_std * kDegrees)
        << '\n';
    } else {
      o << "none\n";
    }
  } else {
    o << "ellipse: none\n";
  }
  o << "points: " << r.points << "\ninliers: " << r.inliers << '\n';
  return o.str();
}

// A JSON string: quotes, backslashes and control characters escaped.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += format("\\u%04x", static_cast<unsigned char>(c));
    } else {
      // Bytes from 0x80 on end up here, so UTF-8 text passes through unchanged. That relies on the
      // cast in the test above: where char is signed, such bytes are negative and would count as
      // below 0x20.
      out += c;
    }
  }
  return out + "\"";
}

// has_conic: θ exists (the fit gave one); error: why there is no ellipse, or empty.
std::string json_output(const FitResult& r, bool has_conic, const std::string& error,
                        bool with_mask) {
  std::ostringstream o;
  o << "{\"method\": \"" << method_name(r.method) << "\", \"theta\": ";
  // Having a conic is weaker than having an ellipse: for a hyperbola θ is printed while "ellipse"
  // is null and "error" says why.
  if (has_conic) {
    o << '[';
    for (int k = 0; k < 6; ++k) o << (k ? ", " : "") << json_number(r.theta(k));
    o << ']';
  } else {
    o << "null";
  }
  o << ", \"converged\": " << (r.converged ? "true" : "false") << ", \"ellipse\": ";
  if (r.is_ellipse) {
    o << "{\"centre\": [" << json_number(r.ellipse.centre(0)) << ", "
      << json_number(r.ellipse.centre(1)) << "], \"semi_axes\": [" << json_number(r.ellipse.a)
      << ", " << json_number(r.ellipse.b)
      << "], \"angle_deg\": " << json_number(r.ellipse.angle * kDegrees) << "}";
  } else {
    o << "null";
  }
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
  // An error silences the warning, whose text no_ellipse_reason may already have worked into the
  // error; at most one of the two keys is not null.
  o << ", \"warning\": " << (r.warning.empty() || !error.empty() ? "null" : json_string(r.warning))
    << ", \"error\": " << (error.empty() ? "null" : json_string(error));
  if (with_mask) {
    o << ", \"inlier_mask\": [";
    // An empty mask means that every point was used and prints as all ones. A mask that is not
    // empty must hold r.points entries, since it is indexed without a check; mask_text follows the
    // same convention.
    for (int i = 0; i < r.points; ++i)
      o << (i ? ", " : "") << (r.inlier_mask.empty() || r.inlier_mask[i] ? 1 : 0);
    o << ']';
  }
  o << "}\n";
  return o.str();
}

int fail_with(const Failure& f) {
  std::cerr << "ellipse_fit: " << f.message << std::endl;
  return f.status;
}

// Why the fit gave no ellipse, or empty when it gave one. automatic: the method was auto,
// whose fallback to fitzgibbon leaves its warning in r.
std::string no_ellipse_reason(const FitResult& r, const std::string& source, bool automatic) {
  // Relies on r.status being set even when fit_ellipse returns false. The default branch serves
  // no_conic and any status without a case of its own.
  switch (r.status) {
    case FitStatus::fitted:
      // main takes an empty result for success, so a fitted conic that is not an ellipse must come
      // with a warning text.
      return r.is_ellipse ? "" : r.warning;  // "not an ellipse: … gave a hyperbola"
    case FitStatus::degenerate:
      return "degenerate input: " + r.warning;
    case FitStatus::no_sample:
      return "robust: no five points of the input lie on an ellipse";
    case FitStatus::out_of_memory:
      return source + ": out of memory";
    default:
      // Here r.method is the estimator that ran last. Under auto, fitzgibbon means that the
      // fallback failed as well; a user who asked for fitzgibbon directly has automatic false and
      // gets the plain message below.
      if (automatic && r.method == Method::fitzgibbon)
        return "hyper_renormalization gave no ellipse, and fitzgibbon, tried in its place, "
               "no conic";
      return std::string(method_name(r.method)) + ": " +
             (r.warning.empty() ? "no conic found" : r.warning);
  }
}

// When the fit's sums overflow (they hold fourth powers of the coordinates and of f0), the
// sentence that says so; else empty.
std::string overflow_reason(const std::vector<Eigen::Vector2d>& points, double f0) {
  double largest = 0;
  for (const Eigen::Vector2d& p : points)
    largest = std::max({largest, std::fabs(p(0)), std::fabs(p(1))});
  // f0 takes part because it can be the larger number. The test is whether 16 n m⁴ stays finite:
  // five points up to 1000 with f0 = 600 give 16 · 5 · 10¹² = 8 · 10¹³, which passes, while a
  // coordinate of 1e80 makes m⁴ = 10³²⁰, beyond the double limit of about 1.8 · 10³⁰⁸.
  const double m = std::max(largest, f0);
  if (std::isfinite(16.0 * static_cast<double>(points.size()) * m * m * m * m)) return "";
  return "the numbers are too large for the fit: coordinates up to " + format("%.3g", largest) +
         " and f0 = " + format("%.3g", f0) +
         " make its sums of fourth powers overflow the double range; scale the points, or "
         "give --f0 a value near their size if f0 is the large one";
}

// The inlier mask as text, one 0 or 1 a line.
std::string mask_text(const FitResult& r) {
  std::string text;
  // Two characters a point, the digit and its line end.
  text.reserve(2 * static_cast<size_t>(r.points));
  for (int i = 0; i < r.points; ++i)
    text += r.inlier_mask.empty() || r.inlier_mask[i] ? "1\n" : "0\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  Failure f{0, ""};
  if (!parse_args(argc, argv, o, f)) return fail_with(f);
  if (o.help) {
    std::cout << kUsage;
    return 0;
  }
  std::vector<Eigen::Vector2d> points;
  std::string error, read_warning;
  if (!read_point_file(o.file, o.columns, points, error, &read_warning))
    return fail_with({1, error});
  const std::string source = o.file == "-" ? "standard input" : o.file;
  // A conic has six coefficients up to a common factor, so five points can fix it. These three
  // methods are let through with five; the others must have six.
  const bool five_will_do =
      o.method == Method::automatic || o.method == Method::exact || o.method == Method::robust;
  const size_t needed = five_will_do ? 5 : 6;
  if (points.size() < needed) {
    return fail_with({1, source + ": too few points: " + std::to_string(points.size()) +
                             " (at least " + std::to_string(needed) + " needed" +
                             (five_will_do ? " to determine a conic" : " by " +
                              std::string(method_name(o.method))) + ")"});
  }
  FitSettings settings;
  settings.method = o.method;
  settings.f0 = o.f0;
  settings.robust.threshold = o.threshold;
  settings.robust.estimate_threshold = o.threshold_auto;
  settings.robust.seed = o.seed;
  FitResult r;
  const bool fitted = fit_ellipse(points.data(), static_cast<int>(points.size()), settings, r);
  // Asked even when fitted is true, because that only says there is a conic; whether it is an
  // ellipse is settled here.
  std::string why = no_ellipse_reason(r, source, o.method == Method::automatic);
  if (!why.empty()) {
    // Consulted only after a failure, so large numbers alone never reject a fit that worked. An
    // overflow can surface as any of the failures above, so its sentence replaces the reason found
    // there.
    const std::string overflow = overflow_reason(points, o.f0);
    if (!overflow.empty()) why = overflow;
  }
  // Running out of memory, or any status not named here, ends without a report. The three named
  // ones go on, so that --json can still print its object with the error filled in.
  if (!fitted && r.status != FitStatus::degenerate && r.status != FitStatus::no_conic &&
      r.status != FitStatus::no_sample)
    return fail_with({1, why});  // nothing was fitted
  // Has to follow no_ellipse_reason, which builds its text from r.warning: joined earlier, a
  // remark about reading the file would become part of the reason. For a reported ellipse both
  // remarks are kept, the reader's first, separated by a semicolon.
  if (!read_warning.empty())
    r.warning = r.warning.empty() || !why.empty() ? read_warning : read_warning + "; " + r.warning;
  const std::string out =
      o.json ? json_output(r, fitted, why, o.inlier_mask) : fitted ? text_output(r) : "";
  // The mask file first: when it cannot be written, nothing goes to standard output.
  if (why.empty() && !o.inliers_file.empty() &&
      !write_text_file(o.inliers_file, mask_text(r), error))
    return fail_with({1, error});
  std::cout << out << std::flush;
  // The flush above makes this test meaningful: without it a full disk could go unnoticed until
  // the buffer is emptied at exit, after status 0 had been chosen.
  if (!std::cout) return 1;
  if (!why.empty()) {
    // A fitted conic that is no ellipse brings a sentence that already says so, and gets no
    // prefix. The overflow sentence does need one and is recognised by its opening words, so these
    // must match the start of the text in overflow_reason.
    const bool plain = r.status == FitStatus::fitted && why.rfind("the numbers", 0) != 0;
    return fail_with({1, plain ? why : "no ellipse: " + why});
  }
  // Reached only when an ellipse was reported; a warning leaves the exit status at 0.
  if (!r.warning.empty()) std::cerr << "ellipse_fit: warning: " << r.warning << std::endl;
  return 0;
}
