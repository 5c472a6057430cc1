// bench/ellipse_accuracy.cpp
//
// How accurate is each estimator? A Monte-Carlo experiment against the Cramér–Rao lower bound:
// points on a known ellipse get Gaussian noise of σ pixels, every estimator fits them, and
// for each σ the RMS of the error of θ orthogonal to the truth is compared with √tr V_CR.
// Writes a CSV file and an SVG picture (RMS against σ, and RMS / bound against σ), and
// prints the RMS / bound table in Markdown on standard output.
//
// A second mode (--fits FILE) fits the points of a point file with every estimator and
// draws the points and the fitted conics into an SVG picture.
//
// The default experiment: 31 points at equal steps of the angular parameter on half of the
// ellipse x²/100² + y²/50² = 1, σ = 0.1, 0.2, …, 1.0 px, 1000 trials per σ, f0 = 600.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

#include "accuracy_experiment.h"
#include "svg_plot.h"

using namespace accuracy;
using namespace svg_plot;

namespace {

// The values in brackets repeat the defaults set in Options and Design, so the two must be changed
// together. The text goes to standard output for --help and to standard error after a bad command
// line.
const char kUsage[] =
    "Usage: ellipse_accuracy [options]\n"
    "       ellipse_accuracy --fits FILE [--svg PATH] [--truth CX,CY,A,B,DEG] [--f0 F]\n"
    "\n"
    "Monte-Carlo accuracy of the estimators against the Cramér–Rao lower bound.\n"
    "  --a A, --b B          semi-axes of the true ellipse in pixels (100, 50)\n"
    "  --cx X, --cy Y        its centre (0, 0)\n"
    "  --angle DEG           angle of its a-axis from the first image axis (0)\n"
    "  --points N            number of points, at equal steps of the angular parameter (31)\n"
    "  --arc-start DEG       angular parameter of the first point (0)\n"
    "  --arc DEG             angular extent of the points; both ends included below 360 (180)\n"
    "  --sigma-min S         smallest noise level in pixels (0.1)\n"
    "  --sigma-max S         largest noise level (1.0)\n"
    "  --levels K            number of noise levels, equally spaced (10)\n"
    "  --trials T            trials per noise level (1000)\n"
    "  --seed S              MT19937 seed of every level (1)\n"
    "  --f0 F                scale constant handed to the estimators (600)\n"
    "  --estimators A,B,...  library names of the estimators to run (all)\n"
    "  --csv PATH            CSV output (accuracy.csv)\n"
    "  --svg PATH            SVG output (accuracy.svg; example_fits.svg with --fits)\n"
    "  --table S1,S2,...     noise levels of the Markdown table (every level)\n"
    "  --quiet               no progress on standard error\n"
    "CSV columns: estimator, sigma, trials, rms, cr_bound_rms, rms_over_cr_bound, bias, false_results,\n"
    "non_ellipses, unusable. The row first_order_optimal is the first-order error of an\n"
    "optimal estimator on the same noise: the bound as realised by the trials.\n";

// Limits that keep a mistyped option from asking for an absurd run or allocation.
constexpr int kMaxPoints = 100000;
constexpr int kMaxLevels = 1000;
constexpr int kMaxTrials = 10000000;
constexpr double kMaxLength = 1e6;  // pixels; also bounds f0, so that f0² and x² stay finite
// Runs that finish sooner print no progress at all.
constexpr double kProgressAfterSeconds = 2.0;
// For a conic that is not an ellipse it is the number of steps across the sampling window.
constexpr int kCurveSteps = 240;  // polyline points of a whole ellipse in the fits picture
constexpr int kZoom = 8;          // magnification of its zoomed view

// A bad command line: message on standard error, exit status 2.
struct UsageError {
  // An empty message stands for a request for help, which main() answers with exit status 0.
  std::string message;
};

// Accepts the text only if strtod consumed all of it: an empty string leaves end at the start, and
// "1.5px" leaves it at the p. The spellings nan and inf parse without error and are caught by
// isfinite.
double parse_double(const std::string& option, const char* text) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // reject a good number.
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    throw UsageError{option + " needs a finite number, not \"" + text + "\""};
  return v;
}

// Both limits are included. Base 10 is fixed, so "010" means ten and "0x10" is refused. Callers
// that narrow the result to int rely on their upper limit fitting into one.
long parse_long(const std::string& option, const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw UsageError{option + " needs a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not \"" + text + "\""};
  return v;
}

// An empty part between two commas is kept, but a trailing comma adds none: "a,,b" gives three
// parts and "a," gives one. Empty text gives no parts, which the callers turn into an error of
// their own.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) parts.push_back(item);
  return parts;
}

std::vector<double> parse_doubles(const std::string& option, const std::string& text) {
  std::vector<double> v;
  // An empty part, as in "0.1,,0.3", fails in parse_double, so a list is accepted whole or not at
  // all.
  for (const std::string& part : split_commas(text)) v.push_back(parse_double(option, part.c_str()));
  if (v.empty()) throw UsageError{option + " needs at least one number"};
  return v;
}

// Angles are kept in degrees as typed, for the captions, beside the radians inside design, which
// parse() fills in at its end. Code that changes the degrees later must convert again.
struct Options {
  Design design;
  double angle_deg = 0, arc_start_deg = 0, arc_deg = 180;
  double sigma_min = 0.1, sigma_max = 1.0;
  int levels = 10;
  int trials = 1000;
  unsigned long seed = 1;
  double f0 = 600;
  // Not owned. The position in this list is also the index of an estimator in LevelResult::fits
  // and the index of its colour.
  std::vector<const Estimator*> fits;
  std::string csv = "accuracy.csv", svg;
  std::vector<double> table;
  bool quiet = false;
  std::string fits_file;  // --fits mode when set
  bool has_truth = false;
  Ellipse truth;  // drawn dashed in --fits mode
};

// Reads the options first and checks their ranges afterwards, so their order on the command line
// does not matter. The first problem found ends the parse with a UsageError, and no partly filled
// Options reaches main().
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") throw UsageError{""};
    // Options without a value must be handled before the next argument is taken as one.
    if (opt == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (i + 1 >= argc) throw UsageError{"unknown option or missing value: " + opt};
    // The next argument is taken whatever it looks like, so negative numbers such as --cx -20
    // work.
    const char* val = argv[++i];
    if (opt == "--a") o.design.ellipse.a = parse_double(opt, val);
    else if (opt == "--b") o.design.ellipse.b = parse_double(opt, val);
    else if (opt == "--cx") o.design.ellipse.cx = parse_double(opt, val);
    else if (opt == "--cy") o.design.ellipse.cy = parse_double(opt, val);
    else if (opt == "--angle") o.angle_deg = parse_double(opt, val);
    else if (opt == "--points") o.design.n = int(parse_long(opt, val, 6, kMaxPoints));
    else if (opt == "--arc-start") o.arc_start_deg = parse_double(opt, val);
    else if (opt == "--arc") o.arc_deg = parse_double(opt, val);
    else if (opt == "--sigma-min") o.sigma_min = parse_double(opt, val);
    else if (opt == "--sigma-max") o.sigma_max = parse_double(opt, val);
    else if (opt == "--levels") o.levels = int(parse_long(opt, val, 1, kMaxLevels));
    else if (opt == "--trials") o.trials = int(parse_long(opt, val, 1, kMaxTrials));
    else if (opt == "--seed") o.seed = (unsigned long)parse_long(opt, val, 0, 4294967295L);
    else if (opt == "--f0") o.f0 = parse_double(opt, val);
    else if (opt == "--csv") o.csv = val;
    else if (opt == "--svg") o.svg = val;
    else if (opt == "--fits") o.fits_file = val;
    else if (opt == "--table") o.table = parse_doubles(opt, val);
    else if (opt == "--estimators") {
      // The order given here is the order in the CSV file, the table and the legends.
      for (const std::string& name : split_commas(val)) {
        const Estimator* e = find_estimator(name);
        if (e == nullptr) throw UsageError{"no estimator called \"" + name + "\""};
        o.fits.push_back(e);
      }
      if (o.fits.empty()) throw UsageError{"--estimators needs at least one name"};
    } else if (opt == "--truth") {
      const std::vector<double> v = parse_doubles(opt, val);
      if (v.size() != 5 || !(v[2] > 0) || !(v[3] > 0))
        throw UsageError{"--truth needs CX,CY,A,B,DEG with A, B > 0"};
      o.truth = Ellipse{v[0], v[1], v[2], v[3], v[4] * M_PI / 180};
      o.has_truth = true;
    } else {
      throw UsageError{"unknown option: " + opt};
    }
  }
  const Ellipse& e = o.design.ellipse;
  if (!(e.a > 0) || !(e.b > 0) || e.a > kMaxLength || e.b > kMaxLength)
    throw UsageError{"--a and --b must be in (0, 1e6]"};
  if (std::abs(e.cx) > kMaxLength || std::abs(e.cy) > kMaxLength)
    throw UsageError{"--cx and --cy must be within ±1e6"};
  if (o.sigma_max > kMaxLength) throw UsageError{"--sigma-max must be at most 1e6"};
  // Written as a negated comparison, so that a value that does not compare, such as NaN, would be
  // refused as well.
  if (!(o.arc_deg > 0) || o.arc_deg > 360) throw UsageError{"--arc must be in (0, 360]"};
  // Zero noise is excluded because the Cramér–Rao bound shrinks to zero with σ, and each reported
  // ratio divides by it.
  if (!(o.sigma_min > 0) || o.sigma_max < o.sigma_min)
    throw UsageError{"need 0 < --sigma-min <= --sigma-max"};
  if (!(o.f0 > 0) || o.f0 > kMaxLength) throw UsageError{"--f0 must be in (0, 1e6]"};
  // Converted after the loop, so the defaults in degrees take the same path as typed values.
  o.design.ellipse.angle = o.angle_deg * M_PI / 180;
  o.design.t0 = o.arc_start_deg * M_PI / 180;
  o.design.arc = o.arc_deg * M_PI / 180;
  // The pointers go into the list that estimators() hands out, which therefore has to outlive the
  // options.
  if (o.fits.empty())
    for (const Estimator& est : estimators()) o.fits.push_back(&est);
  if (o.svg.empty()) o.svg = o.fits_file.empty() ? "accuracy.svg" : "example_fits.svg";
  return o;
}

// ---------------------------------------------------------------------------------------
// The Monte-Carlo experiment.

std::string describe(const Options& o) {
  const Ellipse& e = o.design.ellipse;
  std::ostringstream s;
  s << o.design.n << " points on a " << fmt("%g", o.arc_deg) << "° arc of the ellipse a = "
    << fmt("%g", e.a) << ", b = " << fmt("%g", e.b);
  if (o.angle_deg != 0) s << " turned by " << fmt("%g", o.angle_deg) << "°";
  s << "; " << o.trials << " trials per σ";
  return s.str();
}

std::string csv_text(const Options& o, const std::vector<LevelResult>& levels) {
  std::ostringstream s;
  // These names must stay in step with the order in which the row lambda below writes its fields.
  s << "estimator,sigma,trials,rms,cr_bound_rms,rms_over_cr_bound,bias,false_results,non_ellipses,"
       "unusable\n";
  auto row = [&](const char* name, const LevelResult& l, const Tally& t) {
    s << name << "," << fmt("%.6g", l.sigma) << "," << t.trials << "," << fmt("%.6g", t.rms)
      << "," << fmt("%.6g", l.cr_bound_rms) << "," << fmt("%.6g", t.rms / l.cr_bound_rms) << ","
      << fmt("%.6g", t.bias) << "," << t.false_results << "," << t.non_ellipses << ","
      << t.unusable << "\n";
  };
  // All levels of one estimator stand together, so each curve is a contiguous block of rows. The
  // first-order reference closes the file in the same columns.
  for (size_t k = 0; k < o.fits.size(); ++k)
    for (const LevelResult& l : levels) row(o.fits[k]->name, l, l.fits[k]);
  for (const LevelResult& l : levels) row("first_order_optimal", l, l.first_order);
  return s.str();
}

std::string accuracy_svg(const Options& o, const std::vector<LevelResult>& levels) {
  // The legend holds the fits and two reference lines, four to a row, and the integer division
  // rounds the rows up: 10 fits make 12 entries, (10 + 5) / 4 = 3 rows and a height of 600.
  const int W = 1040, H = int(540 + 20 * ((o.fits.size() + 5) / 4));
  std::ostringstream s;
  s << svg_head(W, H);
  s << "<text x=\"" << W / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\" "
    << "font-weight=\"bold\">Accuracy against the Cramér–Rao lower bound: "
    << xml_escape(describe(o)) << "</text>\n";

  std::vector<double> sigma, bound, one;
  for (const LevelResult& l : levels) {
    sigma.push_back(l.sigma);
    bound.push_back(l.cr_bound_rms);
    one.push_back(1.0);
  }
  // Starting both ratios at 1 keeps the line of the bound inside the right panel even if each
  // estimator lies on one side of it.
  double rms_max = 0, ratio_min = 1, ratio_max = 1;
  for (const LevelResult& l : levels) {
    rms_max = std::max(rms_max, l.cr_bound_rms);
    for (const Tally& t : l.fits) {
      // An estimator without a finite RMS must not decide the scale of the axes.
      if (!std::isfinite(t.rms)) continue;
      rms_max = std::max(rms_max, t.rms);
      ratio_min = std::min(ratio_min, t.rms / l.cr_bound_rms);
      ratio_max = std::max(ratio_max, t.rms / l.cr_bound_rms);
    }
  }
  // Far-off estimators would flatten the ratio panel: it stops at 2.5 and clips the rest,
  // which the RMS panel shows in full.
  ratio_max = std::min(ratio_max, 2.5);
  const double ys = nice_step(rms_max, 6);
  // The ratio axis starts at 0.95 or lower and ratio_max is at least 1, so the range handed to
  // nice_step never vanishes, even if each ratio equals 1.
  const double rs = nice_step(ratio_max - std::min(ratio_min, 0.95), 6);
  const double xmax = o.sigma_max * 1.04;
  // The small addition pushes a maximum that falls exactly on a tick up to the next one: rms_max /
  // ys = 5 gives 6 steps, so the highest point does not lie on the frame.
  Panel left{80, 60, 400, 400, 0, xmax, 0, std::ceil(rms_max / ys + 1e-9) * ys};
  Panel right{590, 60, 400, 400, 0, xmax, std::floor(std::min(ratio_min, 0.95) / rs) * rs,
              std::ceil(ratio_max / rs + 1e-9) * rs};
  draw_axes(s, left, "clipL", "RMS error of θ", "σ (pixels)", "RMS of Δ⊥θ");
  draw_axes(s, right, "clipR", "RMS error / Cramér–Rao lower bound", "σ (pixels)", "ratio");
  // The reference lines come first so that the estimators' curves are drawn over them.
  draw_series(s, left, "clipL", sigma, bound, "#000", true, false);
  draw_series(s, right, "clipR", sigma, one, "#000", true, false);
  std::vector<double> ref;
  // What an optimal estimator reaches on these same trials. Its distance from 1 shows how much of
  // a curve's deviation comes from the finite number of trials.
  for (const LevelResult& l : levels) ref.push_back(l.first_order.rms / l.cr_bound_rms);
  draw_series(s, right, "clipR", sigma, ref, "#999", true, false);
  for (size_t k = 0; k < o.fits.size(); ++k) {
    std::vector<double> rms, ratio;
    for (const LevelResult& l : levels) {
      rms.push_back(l.fits[k].rms);
      ratio.push_back(l.fits[k].rms / l.cr_bound_rms);
    }
    draw_series(s, left, "clipL", sigma, rms, colour(k), false, true);
    draw_series(s, right, "clipR", sigma, ratio, colour(k), false, true);
  }
  const double lx = 80, ly = 530, col = 240, rowh = 20;
  legend_entry(s, lx, ly, "#000", true, "Cramér–Rao lower bound");
  legend_entry(s, lx + col, ly, "#999", true, "first-order optimal, same noise");
  for (size_t k = 0; k < o.fits.size(); ++k) {
    // The first two places belong to the reference lines. With four places to a row, k = 2 gets
    // slot 4 and opens the second row.
    const size_t slot = k + 2;
    legend_entry(s, lx + col * double(slot % 4), ly + rowh * double(slot / 4), colour(k), false,
                 o.fits[k]->label);
  }
  s << "</svg>\n";
  return s.str();
}

std::string markdown_table(const Options& o, const std::vector<LevelResult>& levels) {
  std::vector<const LevelResult*> cols;
  if (o.table.empty()) {
    for (const LevelResult& l : levels) cols.push_back(&l);
  } else {
    // Columns follow the order of --table. The levels are computed, so 0.3 may differ from the
    // typed value in its last digits, and the comparison allows a relative 1e-9. A requested level
    // that was not run gets no column.
    for (double want : o.table)
      for (const LevelResult& l : levels)
        if (std::abs(l.sigma - want) <= 1e-9 * std::max(1.0, std::abs(want))) {
          cols.push_back(&l);
          break;
        }
  }
  std::ostringstream s;
  s << "| estimator |";
  for (const LevelResult* l : cols) s << " σ = " << fmt("%g", l->sigma) << " |";
  s << "\n|---|";
  for (size_t i = 0; i < cols.size(); ++i) s << "---:|";
  s << "\n";
  for (size_t k = 0; k < o.fits.size(); ++k) {
    s << "| " << o.fits[k]->label << " |";
    for (const LevelResult* l : cols) {
      const Tally& t = l->fits[k];
      s << " " << fmt("%.3f", t.rms / l->cr_bound_rms);
      // A low ratio means little if the estimator also reported failures, so their number stands
      // beside it.
      if (t.false_results > 0) s << " (" << t.false_results << " false)";
      s << " |";
    }
    s << "\n";
  }
  s << "| first-order optimal, same noise |";
  for (const LevelResult* l : cols) s << " " << fmt("%.3f", l->first_order.rms / l->cr_bound_rms) << " |";
  // This row holds the bound itself and not a ratio, hence the exponent format; multiplying a
  // ratio above by it gives back the RMS.
  s << "\n| Cramér–Rao lower bound √tr V_CR |";
  for (const LevelResult* l : cols) s << " " << fmt("%.3e", l->cr_bound_rms) << " |";
  s << "\n";
  return s.str();
}

int run_experiment(const Options& o) {
  // The true points and the true θ do not depend on σ, so the levels share them.
  const Points truth = true_points(o.design);
  const Vector6d theta = ellipse_theta(o.design.ellipse, o.f0);
  const bool tty = isatty(2);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&]() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  bool reported = false;

  std::vector<LevelResult> levels;
  for (int k = 0; k < o.levels; ++k) {
    // Both ends are included: ten levels from 0.1 to 1.0 are 0.1 apart, and k = 2 gives 0.3. A
    // single level takes sigma_min, where the formula would divide zero by zero.
    const double sigma = o.levels == 1 ? o.sigma_min
                                       : o.sigma_min + (o.sigma_max - o.sigma_min) * k /
                                                           double(o.levels - 1);
    auto progress = [&](int done) {
      if (o.quiet || elapsed() < kProgressAfterSeconds) return;
      if (!tty && done != o.trials) return;  // a log gets one line per level
      // On a terminal the carriage return rewrites the same line, and the trailing blanks cover
      // what a longer earlier text left behind.
      std::fprintf(stderr, "%sσ = %-6g (level %d/%d): %d/%d trials, %.0f s%s",
                   tty ? "\r" : "", sigma, k + 1, o.levels, done, o.trials, elapsed(),
                   tty ? "   " : "\n");
      reported = true;
    };
    // Each level receives the same seed, so its result does not depend on how many levels ran
    // before it.
    levels.push_back(run_level(truth, theta, o.f0, sigma, o.trials, o.seed, o.fits, progress));
  }
  // Ends the line that was being rewritten, so later output starts on a fresh one.
  if (reported && tty) std::fprintf(stderr, "\n");

  // The files are written before the table is printed, so a failed write ends with status 1 and an
  // empty standard output.
  if (!write_file("ellipse_accuracy", o.csv, csv_text(o, levels))) return 1;
  if (!write_file("ellipse_accuracy", o.svg, accuracy_svg(o, levels))) return 1;
  std::cout << "RMS error / Cramér–Rao lower bound, " << describe(o) << ", seed " << o.seed << ":\n\n"
            << markdown_table(o, levels);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The fitted conics of a point file.

// Polylines of the conic θ inside the view [x0, x1] × [y0, y1]: an ellipse from its
// parameters, any other conic column by column from the two roots in y (or row by row in x
// when the conic has no y² term), a non-real root breaking the line.
std::vector<std::vector<Eigen::Vector2d>> conic_polylines(const Vector6d& t, double f0,
                                                          double x0, double x1, double y0,
                                                          double y1, int steps) {
  std::vector<std::vector<Eigen::Vector2d>> lines;
  Eigen::Vector2d c;
  double a, b, angle;
  // An ellipse is traced through its angular parameter and not through the roots, which would
  // crowd or miss points near its left and right ends. It is drawn whole, even where it leaves the
  // window.
  if (EllipseFitting::conic_to_ellipse(t, f0, c, a, b, angle)) {
    std::vector<Eigen::Vector2d> l;
    // Runs to steps inclusive, so the last point repeats the first and closes the curve.
    for (int i = 0; i <= steps; ++i) {
      const double u = 2 * M_PI * i / steps;
      const double px = a * std::cos(u), py = b * std::sin(u);
      l.emplace_back(c(0) + px * std::cos(angle) - py * std::sin(angle),
                     c(1) + px * std::sin(angle) + py * std::cos(angle));
    }
    lines.push_back(l);
    return lines;
  }
  // A fit that left NaN in θ has no curve, and the caller gets an empty list.
  if (!t.allFinite()) return lines;
  // Solve q2 v² + q1 v + q0 = 0 for the second coordinate v along the first one u.
  const bool by_column = std::abs(t(2)) >= std::abs(t(0));
  // The coordinate solved for is the one with the larger squared term, since that coefficient
  // becomes the divisor. Afterwards A and D belong to u, C and E to v. For the parabola y = x²,
  // t(2) is 0, so the rows are scanned and x is solved for.
  const double A = by_column ? t(0) : t(2), C = by_column ? t(2) : t(0);
  const double D = by_column ? t(3) : t(4), E = by_column ? t(4) : t(3);
  const double u0 = by_column ? x0 : y0, u1 = by_column ? x1 : y1;
  std::vector<Eigen::Vector2d> branch[2];
  // Undoes the exchange of coordinates, so the stored points are always (x, y).
  auto put = [&](int k, double u, double v) {
    branch[k].push_back(by_column ? Eigen::Vector2d(u, v) : Eigen::Vector2d(v, u));
  };
  // Closes both branches at a gap. A lone point makes no line and is dropped.
  auto flush = [&]() {
    for (auto& br : branch) {
      if (br.size() > 1) lines.push_back(br);
      br.clear();
    }
  };
  for (int i = 0; i <= steps; ++i) {
    const double u = u0 + (u1 - u0) * i / steps;
    // The conic sorted by powers of v with u held fixed. The mixed coefficient t(1) is symmetric
    // in the two coordinates and needs no exchange.
    const double q2 = C, q1 = 2 * (t(1) * u + f0 * E), q0 = A * u * u + 2 * f0 * D * u + f0 * f0 * t(5);
    // C is the larger of the two squared coefficients, so this holds only when both practically
    // vanish. What remains is linear in v with one root, which goes to the first branch; where q1
    // is zero too, the line breaks.
    if (std::abs(q2) < 1e-300) {
      if (std::abs(q1) > 0) put(0, u, -q0 / q1);
      else flush();
      continue;
    }
    const double disc = q1 * q1 - 4 * q2 * q0;
    // No real root means the curve has no point at this u, as between the two halves of a
    // hyperbola. Joining across the gap would draw a line that is not part of the conic.
    if (!(disc >= 0)) {
      flush();
      continue;
    }
    const double r = std::sqrt(disc);
    // q2 is the same at each step, so the minus root stays on one side of the plus root and each
    // branch is a continuous curve.
    put(0, u, (-q1 - r) / (2 * q2));
    put(1, u, (-q1 + r) / (2 * q2));
  }
  flush();
  return lines;
}

// A square window of the plane [x0, x0 + side] × [y0, y0 + side] drawn into a square of
// the picture with its top-left corner at (left, top); y grows upward as in the plane.
struct View {
  // The first three are in picture units, the next three in units of the points.
  double left, top, size;
  double x0, y0, side;
  double px(double x) const { return left + (x - x0) / side * size; }
  // SVG counts y downward, hence the subtraction: y0 lands on the bottom edge, top + size, and y0
  // + side on top.
  double py(double y) const { return top + size - (y - y0) / side * size; }
};

// Draws the parts of the polyline l that come near the view; points whose neighbours are
// both outside it are left out, which keeps the zoomed view's file small.
void draw_polyline(std::ostream& s, const View& v, const std::string& clip,
                   const std::vector<Eigen::Vector2d>& l, const char* stroke, bool dashed) {
  // A tenth of the side beyond the frame, so that lines run past the clipped edge instead of
  // stopping short of it.
  const double m = 0.1 * v.side;
  auto near = [&](size_t i) {
    // The test on the index also serves the call with i + 1 at the last point, which then counts
    // as outside.
    return i < l.size() && l[i](0) >= v.x0 - m && l[i](0) <= v.x0 + v.side + m &&
           l[i](1) >= v.y0 - m && l[i](1) <= v.y0 + v.side + m;
  };
  std::string pts;
  auto flush = [&]() { flush_polyline(s, clip, stroke, dashed, 1.4, pts); };
  for (size_t i = 0; i < l.size(); ++i) {
    // A point just outside is kept if a neighbour is inside, because the segment between them
    // crosses the frame. Ending the polyline at a dropped point prevents a straight stroke between
    // two separate visits to the view.
    if (!near(i) && !(i > 0 && near(i - 1)) && !near(i + 1)) {
      flush();
      continue;
    }
    pts += fmt("%.1f", v.px(l[i](0))) + "," + fmt("%.1f", v.py(l[i](1))) + " ";
  }
  flush();
}

// Also defines the clip path. The same name has to be passed to draw_polyline and to the group of
// data points, which refer to it by id.
void draw_frame(std::ostream& s, const View& v, const std::string& clip, const std::string& title) {
  s << "<clipPath id=\"" << clip << "\"><rect x=\"" << v.left << "\" y=\"" << v.top
    << "\" width=\"" << v.size << "\" height=\"" << v.size << "\"/></clipPath>\n";
  s << "<rect x=\"" << v.left << "\" y=\"" << v.top << "\" width=\"" << v.size << "\" height=\""
    << v.size << "\" fill=\"white\" stroke=\"#333\"/>\n";
  s << "<text x=\"" << v.left + v.size / 2 << "\" y=\"" << v.top - 8
    << "\" text-anchor=\"middle\" font-weight=\"bold\">" << xml_escape(title) << "</text>\n";
}

// Reads the points, fits them with each estimator, chooses a square view and a zoomed part of it,
// and draws both side by side. An unreadable file or one with too few points ends with status 1
// before anything is written.
int run_fits(const Options& o) {
  double *x = nullptr, *y = nullptr;
  int n = 0;
  // A writable copy, because read_data is given a pointer to its first character.
  std::string path = o.fits_file;
  const bool ok = read_data(&path[0], &x, &y, &n);
  // Takes over both arrays before the result is checked, so each return below releases them.
  std::unique_ptr<double[]> own_x(x), own_y(y);
  if (!ok) {
    std::cerr << "ellipse_accuracy: cannot read the point file " << o.fits_file << "\n";
    return 1;
  }
  if (n < 6) {
    std::cerr << "ellipse_accuracy: " << o.fits_file << " holds fewer than six points\n";
    return 1;
  }
  Points points(n);
  for (int i = 0; i < n; ++i) points[i] = Eigen::Vector2d(x[i], y[i]);
  Eigen::Vector2d lo = points[0], hi = points[0];
  for (const Eigen::Vector2d& p : points) {
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  // The lower limit keeps the window from shrinking to nothing when all points coincide.
  const double span = std::max({hi(0) - lo(0), hi(1) - lo(1), 1e-9});
  const Eigen::Vector2d mid = (lo + hi) / 2;

  struct Fit {
    std::string label;
    Vector6d theta;
    std::vector<std::vector<Eigen::Vector2d>> lines;
  };
  // Conics are sampled over the points' box with a margin of one box size on each side.
  const double wx0 = mid(0) - 1.5 * span, wx1 = mid(0) + 1.5 * span;
  // For points from 0 to 100 the middle is 50 and the span 100, so the window runs from -100 to
  // 200.
  const double wy0 = mid(1) - 1.5 * span, wy1 = mid(1) + 1.5 * span;
  std::vector<Fit> fits;
  for (const Estimator* e : o.fits) {
    // Filled with NaN beforehand, so an estimator that fails without writing θ is recognised below
    // and not drawn from leftover values.
    Vector6d t = Vector6d::Constant(std::nan(""));
    const bool fit_ok = e->fit(points.data(), n, t, o.f0);
    Eigen::Vector2d c;
    double a, b, angle;
    Fit f{e->label, t, conic_polylines(t, o.f0, wx0, wx1, wy0, wy1, kCurveSteps)};
    // A fit that reports failure is still drawn if it left a finite θ; the label tells the reader.
    // The suffix can be followed by one of the two below.
    if (!fit_ok) f.label += " (returned false)";
    if (!t.allFinite()) f.label += " (no result)";
    else if (!EllipseFitting::conic_to_ellipse(t, o.f0, c, a, b, angle)) f.label += " (not an ellipse)";
    fits.push_back(f);
  }
  const Vector6d truth_theta = o.has_truth ? ellipse_theta(o.truth, o.f0) : Vector6d::Zero();
  std::vector<std::vector<Eigen::Vector2d>> truth;
  if (o.has_truth)
    truth = conic_polylines(truth_theta, o.f0, wx0, wx1, wy0, wy1, kCurveSteps);

  // The whole view: the points and every drawn curve inside the sampling window, square.
  Eigen::Vector2d vlo = lo, vhi = hi;
  auto extend = [&](const std::vector<std::vector<Eigen::Vector2d>>& lines) {
    // An ellipse's polyline may reach far outside the window. Counting only points inside it stops
    // one poor fit from shrinking the data to a dot.
    for (const auto& l : lines)
      for (const Eigen::Vector2d& p : l)
        if (p(0) >= wx0 && p(0) <= wx1 && p(1) >= wy0 && p(1) <= wy1) {
          vlo = vlo.cwiseMin(p);
          vhi = vhi.cwiseMax(p);
        }
  };
  for (const Fit& f : fits) extend(f.lines);
  extend(truth);
  // The larger extent sets both sides, which keeps the scale equal in x and y, and the factor
  // leaves a margin of 4% on each side.
  const double vside = 1.08 * std::max(vhi(0) - vlo(0), vhi(1) - vlo(1));
  const Eigen::Vector2d vmid = (vlo + vhi) / 2;
  const double size = 480;
  const View whole{20, 60, size, vmid(0) - vside / 2, vmid(1) - vside / 2, vside};

  // The zoom: a window of an eighth of the view around the point of the reference curve (the
  // truth, else the first fit) farthest from every data point, where the fits extrapolate.
  const auto& reference = !truth.empty() ? truth : fits.empty() ? truth : fits[0].lines;
  // Remains the middle of the points when there is no reference curve, as when the first fit has
  // no lines.
  Eigen::Vector2d focus = mid;
  double farthest = -1;
  for (const auto& l : reference)
    for (const Eigen::Vector2d& p : l) {
      // For each curve point the distance to its closest data point is found, and the curve point
      // with the largest such distance wins.
      double nearest = 1e300;
      for (const Eigen::Vector2d& q : points) nearest = std::min(nearest, (p - q).norm());
      if (nearest > farthest) {
        farthest = nearest;
        focus = p;
      }
    }
  const double zside = vside / kZoom;
  // Left margin 20, the first picture 480 wide and a gap of 20 put the second one at 520.
  const View zoom{40 + size, 60, size, focus(0) - zside / 2, focus(1) - zside / 2, zside};

  // The legend has three places to a row and at most one entry more than there are fits; (10 + 4)
  // / 3 = 4 rows hold the 11 entries of ten fits with a truth.
  const int W = int(60 + 2 * size), H = int(60 + size + 30 + 22 * ((fits.size() + 4) / 3) + 10);
  std::ostringstream s;
  s << svg_head(W, H);
  s << "<text x=\"20\" y=\"24\" font-size=\"15\" font-weight=\"bold\">"
    << xml_escape(o.fits_file.substr(o.fits_file.find_last_of('/') + 1)) << ": " << n
    << " points and the conics fitted by " << fits.size() << " estimators</text>\n";
  draw_frame(s, whole, "whole", "points and fits (x right, y up)");
  draw_frame(s, zoom, "zoom", "the boxed part, magnified " + std::to_string(kZoom) + " times");
  for (const View* v : {&whole, &zoom}) {
    const std::string clip = v == &whole ? "whole" : "zoom";
    // The zoom samples the curves more finely, to stay smooth at its magnification; the
    // points outside it are culled by draw_polyline. The whole view draws the polylines
    // already made.
    auto draw = [&](const Vector6d& t,
                    const std::vector<std::vector<Eigen::Vector2d>>& whole_lines,
                    const char* stroke, bool dashed) {
      if (v == &whole) {
        for (const auto& l : whole_lines) draw_polyline(s, *v, clip, l, stroke, dashed);
        return;
      }
      // Eight times the steps, 1920 in all. An ellipse is still sampled all round, other conics
      // only across the zoomed window.
      for (const auto& l : conic_polylines(t, o.f0, v->x0, v->x0 + v->side, v->y0,
                                           v->y0 + v->side, kZoom * kCurveSteps))
        draw_polyline(s, *v, clip, l, stroke, dashed);
    };
    // The true ellipse goes first and lies beneath the fits; the data points follow last, on top
    // of all curves.
    if (o.has_truth) draw(truth_theta, truth, "#000", true);
    for (size_t k = 0; k < fits.size(); ++k)
      draw(fits[k].theta, fits[k].lines, colour(k), false);
    s << "<g clip-path=\"url(#" << clip << ")\" fill=\"#000\">\n";
    for (const Eigen::Vector2d& p : points) {
      const double cx = v->px(p(0)), cy = v->py(p(1));
      // Dots have a radius of 2.2, so the margin of 5 keeps those that straddle the frame, which
      // the clip path then cuts.
      if (cx < v->left - 5 || cx > v->left + v->size + 5 || cy < v->top - 5 ||
          cy > v->top + v->size + 5)
        continue;
      s << "<circle cx=\"" << fmt("%.1f", cx) << "\" cy=\"" << fmt("%.1f", cy) << "\" r=\"2.2\"/>\n";
    }
    s << "</g>\n";
  }
  // An SVG rectangle starts at its top-left corner, which is the upper edge zoom.y0 + zside in the
  // plane. Its side is 480 / 8 = 60 because the zoomed window is an eighth of the view.
  s << "<rect clip-path=\"url(#whole)\" x=\"" << whole.px(zoom.x0) << "\" y=\"" << whole.py(zoom.y0 + zside)
    << "\" width=\"" << size / kZoom << "\" height=\"" << size / kZoom
    << "\" fill=\"none\" stroke=\"#333\" stroke-dasharray=\"3,3\"/>\n";

  const double ly = 60 + size + 34;
  size_t slot = 0;
  // Places are handed out in call order, three to a row, so the fits move on by one when a true
  // ellipse is listed. Slot 4 is the second place of the second row.
  auto place = [&](const char* stroke, bool dashed, const std::string& label) {
    legend_entry(s, 20 + 330.0 * double(slot % 3), ly + 22.0 * double(slot / 3), stroke, dashed, label);
    ++slot;
  };
  if (o.has_truth) place("#000", true, "true ellipse");
  for (size_t k = 0; k < fits.size(); ++k) place(colour(k), false, fits[k].label);
  s << "</svg>\n";
  return write_file("ellipse_accuracy", o.svg, s.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    // A parse that throws leaves main() with status 0 for help and 2 for a bad command line;
    // status 1 is left for files that cannot be read or written.
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    if (e.message.empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "ellipse_accuracy: " << e.message << "\n" << kUsage;
    return 2;
  }
  // The mode depends only on --fits. Options of the other mode are still read and checked, but
  // have no effect.
  return o.fits_file.empty() ? run_experiment(o) : run_fits(o);
}
