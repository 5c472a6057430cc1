// apps/ellipse_fit.cpp
//
// ellipse_fit [options] [FILE]: fits a conic to the points of one file (or standard input)
// with one chosen estimator, for use from scripts. It prints θ, whether the fit converged
// and, for a real ellipse, its centre, semi-axes and angle, the RMS distance of the points
// from it, and the number of points used, as text or as one JSON object.
//
// Input: a point file as the toolkit writes it (a count line, then one "x y" line per
// point) or plain lines of "x y" or "x,y"; the first line that is neither blank nor a
// '#' comment decides: a single integer makes it a count line. Lines are read one at a
// time and only the parsed points are kept, so memory stays proportional to the input;
// nothing is allocated from the count itself. Non-finite coordinates are refused.
//
// Distances: the true Euclidean distance from a point to the ellipse, from the point's
// position in the ellipse frame by Eberly's bisection on the normal-foot equation (robust
// for every position, circles included); see distance_to_ellipse.
//
// Output goes to a buffer that is written only once everything succeeded: an error leaves
// one line on standard error and nothing on standard output. Exit status: 0 fitted, 1 the
// input cannot be used or no conic came out of it, 2 the command line is wrong.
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

constexpr int kMaxPasses = 30;
constexpr double kConvergence = 1e-5;
constexpr int kMinPoints = 6;  // every estimator needs a positive definite moment matrix
// No point line comes near this; it bounds the memory an endless line (/dev/zero) can take.
constexpr size_t kMaxLine = 65536;

const char kUsage[] =
    "Usage: ellipse_fit [options] [FILE]\n"
    "Fits an ellipse to the points of FILE, or of standard input when FILE is - or absent.\n"
    "\n"
    "Input: a point file (a count line, then one \"x y\" line per point), or plain lines\n"
    "of \"x y\" or \"x,y\". Blank lines and lines starting with # are skipped.\n"
    "\n"
    "Options:\n"
    "  --method NAME    the estimator (default auto):\n"
    "                     auto                 hyper_renormalization, or fitzgibbon when\n"
    "                                          that gives no ellipse\n"
    "                     robust               five-point sample consensus, refined by\n"
    "                                          hyper_renormalization on the inliers\n"
    "                     least_squares, iterative_reweight, taubin, renormalization,\n"
    "                     hyperls, hyper_renormalization, fns,\n"
    "                     geometric_distance_minimization, hyperaccurate_correction,\n"
    "                     fitzgibbon\n"
    "  --threshold PX   robust: inlier distance in pixels (default 2)\n"
    "  --seed N         robust: seed of the random draws, 0 to 4294967295 (default 1)\n"
    "  --f0 F           scale constant of the conic coefficients (default 600)\n"
    "  --json           print one JSON object instead of text\n"
    "  --help           print this help and exit\n"
    "Options also take the form --name=VALUE; -- ends the options.\n"
    "\n"
    "Output: method, theta (A B C D E F of A x^2 + 2B xy + C y^2 + 2f0 (D x + E y)\n"
    "+ f0^2 F = 0, unit norm), converged, and for a real ellipse its centre, semi-axes\n"
    "(a >= b), angle_deg (of the a-axis from the x axis, in (-90, 90]) and rms_distance\n"
    "(true point-to-ellipse distance, over the inliers for robust); then points and\n"
    "inliers (the points the fit used: all of them except for robust). JSON keys: method,\n"
    "theta, converged, ellipse (null or {centre, semi_axes, angle_deg}), rms_distance,\n"
    "points, inliers.\n"
    "\n"
    "Exit status: 0 fitted; 1 unreadable or unusable input, or no conic found;\n"
    "2 bad command line.\n";

// ---------------------------------------------------------------------------------------
// The estimators by name.

using Points = std::vector<Eigen::Vector2d>;

struct Estimator {
  const char* name;
  bool (*fit)(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);
};

// An iterative estimator with the pass limit and threshold of the programs.
template <bool (*Iterative)(Eigen::Vector2d*, int, Vector6d&, int, double, double)>
bool with_passes(Eigen::Vector2d* p, int n, Vector6d& t, double f0) {
  return Iterative(p, n, t, kMaxPasses, kConvergence, f0);
}

const Estimator kEstimators[] = {
    {"least_squares", least_squares},
    {"iterative_reweight", with_passes<iterative_reweight>},
    {"taubin", taubin},
    {"renormalization", with_passes<renormalization>},
    {"hyperls", hyperls},
    {"hyper_renormalization", with_passes<hyper_renormalization>},
    {"fns", with_passes<fns>},
    {"geometric_distance_minimization", with_passes<geometric_distance_minimization>},
    {"hyperaccurate_correction", with_passes<hyperaccurate_correction>},
    {"fitzgibbon", fitzgibbon},
};

const Estimator* find_estimator(const std::string& name) {
  for (const Estimator& e : kEstimators)
    if (name == e.name) return &e;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Command line.

struct Options {
  std::string method = "auto";
  double threshold = 2.0;
  unsigned long seed = 1;
  double f0 = 600.0;
  bool json = false;
  bool help = false;
  std::string file = "-";
};

// A failure with its message; the exit status tells usage errors from input errors.
struct Failure {
  int status;
  std::string message;
};

bool parse_positive(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return false;
  out = v;
  return true;
}

bool parse_seed(const std::string& text, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 4294967295ULL) return false;
  out = static_cast<unsigned long>(v);
  return true;
}

bool parse_args(int argc, char** argv, Options& o, Failure& f) {
  bool have_file = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--json" || name == "--help") {
      f = {2, "option " + name + " takes no value"};
      return false;
    }
    if (name != "--method" && name != "--threshold" && name != "--seed" && name != "--f0") {
      f = {2, "unknown option '" + name + "' (try --help)"};
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        f = {2, "option " + name + " needs a value"};
        return false;
      }
      value = argv[++i];
    }
    if (name == "--method") {
      if (value != "auto" && value != "robust" && !find_estimator(value)) {
        f = {2, "unknown method '" + value + "' (try --help)"};
        return false;
      }
      o.method = value;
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
      f = {2, "--seed needs an integer from 0 to 4294967295"};
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Input.

// Leading and trailing blanks (space, tab, CR, vertical tab, form feed) removed.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "x y" or "x,y", blanks allowed around the comma; nothing else on the line.
enum class PointLine { ok, not_two_numbers, not_finite };
PointLine parse_point(const std::string& line, Eigen::Vector2d& p) {
  const char* s = line.c_str();
  char* end = nullptr;
  const double x = std::strtod(s, &end);
  if (end == s) return PointLine::not_two_numbers;
  const char* q = end;
  bool separated = false;
  while (is_blank(*q)) {
    ++q;
    separated = true;
  }
  if (*q == ',') {
    ++q;
    separated = true;
    while (is_blank(*q)) ++q;
  }
  if (!separated) return PointLine::not_two_numbers;
  const double y = std::strtod(q, &end);
  if (end == q) return PointLine::not_two_numbers;
  if (*end != '\0') return PointLine::not_two_numbers;  // trimmed: only text remains
  if (!std::isfinite(x) || !std::isfinite(y)) return PointLine::not_finite;
  p = Eigen::Vector2d(x, y);
  return PointLine::ok;
}

// A count line: one integer, optionally signed, nothing else.
bool parse_count(const std::string& line, long long& count) {
  size_t i = (line[0] == '+' || line[0] == '-') ? 1 : 0;
  if (i == line.size()) return false;
  for (size_t k = i; k < line.size(); ++k)
    if (line[k] < '0' || line[k] > '9') return false;
  if (line.size() - i > 12) {  // more digits than any int: keep it out of range
    count = line[0] == '-' ? -1 : LLONG_MAX;
    return true;
  }
  count = std::strtoll(line.c_str(), nullptr, 10);
  return true;
}

// One line without its newline into line, at most kMaxLine characters. False at the end
// of the input with nothing read, or for a longer line (too_long set).
bool read_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') return true;
    if (line.size() == kMaxLine) {
      too_long = true;
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
}

bool read_points(std::istream& in, const std::string& source, Points& points, Failure& f) {
  auto fail = [&](long long line_no, const std::string& what) {
    f = {1, source + (line_no > 0 ? ":" + std::to_string(line_no) : "") + ": " + what};
    return false;
  };
  std::string raw;
  long long line_no = 0;
  long long count = -1;  // -1: plain lines
  bool first = true;
  bool too_long = false;
  while (read_line(in, raw, too_long)) {
    ++line_no;
    if (raw.find('\0') != std::string::npos) return fail(line_no, "not a text line");
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const bool first_line = first;
    first = false;
    if (first_line) {
      if (parse_count(line, count)) {
        if (count < 0) return fail(line_no, "the point count is negative");
        if (count > INT_MAX) return fail(line_no, "the point count is too large");
        continue;
      }
      count = -1;
    }
    if (count >= 0 && static_cast<long long>(points.size()) == count)
      return fail(line_no,
                  "more points than the count line says (" + std::to_string(count) + ")");
    if (points.size() >= static_cast<size_t>(INT_MAX)) return fail(line_no, "too many points");
    Eigen::Vector2d p;
    switch (parse_point(line, p)) {
      case PointLine::ok:
        points.push_back(p);
        break;
      case PointLine::not_finite:
        return fail(line_no, "a coordinate is not a finite number");
      case PointLine::not_two_numbers:
        return fail(line_no, first_line ? "expected a point count or two numbers"
                                        : "expected two numbers, \"x y\" or \"x,y\"");
    }
  }
  if (too_long)
    return fail(line_no + 1, "line longer than " + std::to_string(kMaxLine) + " characters");
  if (in.bad()) return fail(0, "read error");
  if (count >= 0 && static_cast<long long>(points.size()) < count)
    return fail(0, "the count line says " + std::to_string(count) + " points, found " +
                       std::to_string(points.size()));
  return true;
}

bool load(const std::string& file, Points& points, Failure& f) {
  if (file == "-") return read_points(std::cin, "standard input", points, f);
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    f = {1, "cannot open '" + file + "': " + std::strerror(errno)};
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    f = {1, "cannot read '" + file + "': it is a directory"};
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    f = {1, "cannot open '" + file + "': " + std::strerror(errno)};
    return false;
  }
  return read_points(in, file, points, f);
}

// ---------------------------------------------------------------------------------------
// Distance from a point to an ellipse.

// Distance from (y0, y1), y0, y1 ≥ 0, to the ellipse (x0/e0)² + (x1/e1)² = 1, e0 ≥ e1 > 0.
// The foot x has x_i = y_i e_i² / (t + e_i²) for the root t of
//   F(t) = (e0 y0 / (t + e0²))² + (e1 y1 / (t + e1²))² − 1,
// which is decreasing on t > −e1²; with s = t / e1² the root is bracketed by
// [z1 − 1, ‖(r0 z0, z1)‖ − 1] (z = y/e, r0 = (e0/e1)²) and bisected to the last bit.
double distance_first_quadrant(double e0, double e1, double y0, double y1) {
  if (y1 > 0) {
    if (y0 > 0) {
      const double z0 = y0 / e0, z1 = y1 / e1;
      const double g = z0 * z0 + z1 * z1 - 1;
      if (g == 0) return 0;
      const double r0 = (e0 / e1) * (e0 / e1);
      const double n0 = r0 * z0;
      double s0 = z1 - 1, s1 = g < 0 ? 0 : std::hypot(n0, z1) - 1, s = 0;
      for (int i = 0; i < 2200; ++i) {  // a double interval halves to nothing well before
        s = 0.5 * (s0 + s1);
        if (s == s0 || s == s1) break;
        const double a = n0 / (s + r0), b = z1 / (s + 1);
        const double gs = a * a + b * b - 1;
        if (gs > 0) {
          s0 = s;
        } else if (gs < 0) {
          s1 = s;
        } else {
          break;
        }
      }
      const double x0 = r0 * y0 / (s + r0), x1 = y1 / (s + 1);
      return std::hypot(x0 - y0, x1 - y1);
    }
    return std::fabs(y1 - e1);
  }
  const double numer = e0 * y0, denom = e0 * e0 - e1 * e1;
  if (numer < denom) {  // inside, near the major axis: the foot leaves the axis
    const double xd = numer / denom;
    const double x0 = e0 * xd, x1 = e1 * std::sqrt(1 - xd * xd);
    return std::hypot(x0 - y0, x1);
  }
  return std::fabs(y0 - e0);
}

double distance_to_ellipse(const Eigen::Vector2d& p, const Eigen::Vector2d& centre, double a,
                           double b, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  const Eigen::Vector2d d = p - centre;
  const double u = c * d(0) + s * d(1), v = -s * d(0) + c * d(1);
  return distance_first_quadrant(a, b, std::fabs(u), std::fabs(v));
}

// ---------------------------------------------------------------------------------------
// Fitting and output.

struct Result {
  std::string method;
  Vector6d theta;
  bool converged = false;
  bool ellipse = false;
  Eigen::Vector2d centre;
  double a = 0, b = 0, angle = 0;
  double rms = 0;
  int points = 0, inliers = 0;
};

bool usable(const Vector6d& t) { return t.allFinite() && t.norm() > 0; }

bool fit(Points& points, const Options& o, Result& r, Failure& f) {
  const int n = static_cast<int>(points.size());
  std::vector<char> used(n, 1);
  r.points = n;
  if (o.method == "robust") {
    RobustSettings s;
    s.threshold = o.threshold;
    s.seed = o.seed;
    std::unique_ptr<bool[]> mask(new bool[n]);
    RobustReport report;
    r.converged = robust_fit(points.data(), n, r.theta, mask.get(), s, o.f0, &report);
    if (report.outcome != RobustOutcome::fitted &&
        report.outcome != RobustOutcome::refinement_failed) {
      f = {1, "robust: no five points of the input lie on an ellipse"};
      return false;
    }
    for (int i = 0; i < n; ++i) used[i] = mask[i];
    r.method = "robust";
  } else {
    const Estimator* e =
        find_estimator(o.method == "auto" ? "hyper_renormalization" : o.method);
    r.theta = ZeroVec6;
    r.converged = e->fit(points.data(), n, r.theta, o.f0);
    r.method = e->name;
    Eigen::Vector2d c;
    double a, b, angle;
    if (o.method == "auto" &&
        !(usable(r.theta) && conic_to_ellipse(r.theta, o.f0, c, a, b, angle))) {
      e = find_estimator("fitzgibbon");
      r.theta = ZeroVec6;
      r.converged = e->fit(points.data(), n, r.theta, o.f0);
      r.method = e->name;
    }
    if (!usable(r.theta)) {
      f = {1, r.method + ": no conic found (are the points degenerate?)"};
      return false;
    }
  }
  r.theta /= r.theta.norm();
  r.ellipse = conic_to_ellipse(r.theta, o.f0, r.centre, r.a, r.b, r.angle);
  r.inliers = 0;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    if (!used[i]) continue;
    ++r.inliers;
    if (r.ellipse) {
      const double d = distance_to_ellipse(points[i], r.centre, r.a, r.b, r.angle);
      sum += d * d;
    }
  }
  r.rms = r.inliers > 0 ? std::sqrt(sum / r.inliers) : 0;
  return true;
}

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// JSON has no NaN or infinity: those become null.
std::string json_number(double v) { return std::isfinite(v) ? format("%.17g", v) : "null"; }

std::string text_output(const Result& r) {
  std::ostringstream o;
  o << "method: " << r.method << "\ntheta:";
  for (int k = 0; k < 6; ++k) o << ' ' << format("%.10e", r.theta(k));
  o << "\nconverged: " << (r.converged ? "yes" : "no") << '\n';
  if (r.ellipse) {
    o << "centre: " << format("%.10g", r.centre(0)) << ' ' << format("%.10g", r.centre(1))
      << "\nsemi_axes: " << format("%.10g", r.a) << ' ' << format("%.10g", r.b)
      << "\nangle_deg: " << format("%.10g", r.angle * 180 / M_PI)
      << "\nrms_distance: " << format("%.10g", r.rms) << '\n';
  } else {
    o << "ellipse: none\n";
  }
  o << "points: " << r.points << "\ninliers: " << r.inliers << '\n';
  return o.str();
}

std::string json_output(const Result& r) {
  std::ostringstream o;
  o << "{\"method\": \"" << r.method << "\", \"theta\": [";
  for (int k = 0; k < 6; ++k) o << (k ? ", " : "") << json_number(r.theta(k));
  o << "], \"converged\": " << (r.converged ? "true" : "false") << ", \"ellipse\": ";
  if (r.ellipse) {
    o << "{\"centre\": [" << json_number(r.centre(0)) << ", " << json_number(r.centre(1))
      << "], \"semi_axes\": [" << json_number(r.a) << ", " << json_number(r.b)
      << "], \"angle_deg\": " << json_number(r.angle * 180 / M_PI) << "}";
  } else {
    o << "null";
  }
  o << ", \"rms_distance\": " << (r.ellipse ? json_number(r.rms) : "null")
    << ", \"points\": " << r.points << ", \"inliers\": " << r.inliers << "}\n";
  return o.str();
}

int fail_with(const Failure& f) {
  std::cerr << "ellipse_fit: " << f.message << std::endl;
  return f.status;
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
  Points points;
  if (!load(o.file, points, f)) return fail_with(f);
  if (points.size() < static_cast<size_t>(kMinPoints)) {
    const std::string source = o.file == "-" ? "standard input" : o.file;
    return fail_with({1, source + ": too few points: " + std::to_string(points.size()) +
                             " (at least " + std::to_string(kMinPoints) + " needed)"});
  }
  Result r;
  if (!fit(points, o, r, f)) return fail_with(f);
  const std::string out = o.json ? json_output(r) : text_output(r);
  std::cout << out << std::flush;
  return std::cout ? 0 : 1;
}
