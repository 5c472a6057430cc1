// bench/ellipse_coverage.cpp
//
// Are the standard errors a fit reports right? Runs the coverage experiment (see
// coverage_experiment.h) over its table of scenes for every estimator, writes a CSV file
// with one row per scene, estimator and parameter, an SVG picture (reported against
// empirical standard error, and one fit over its points with the 95% confidence ellipse of
// its centre, zoomed), and prints the Markdown tables on standard output.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "coverage_experiment.h"
#include "svg_plot.h"

using namespace coverage;
using namespace svg_plot;
using EllipseFitting::FitResult;
using EllipseFitting::FitSettings;
using EllipseFitting::method_name;

namespace {

// The defaults in parentheses repeat the initialisers in Options, and the column list repeats the
// header row in csv_text. Nothing ties them together in code, so a change to one has to be made in
// the other by hand.
const char kUsage[] =
    "Usage: ellipse_coverage [--trials K] [--seed S] [--csv PATH] [--svg PATH] [--quiet]\n"
    "                        [--uncorrected]\n"
    "\n"
    "Coverage of the nominal 95% interval (estimate ± 1.96 reported standard errors, and\n"
    "± Student's t(n − 5) ones) and the ratio of the median reported standard error to\n"
    "the empirical one, per scene, estimator and parameter.\n"
    "  --trials K    trials per scene (1000)\n"
    "  --seed S      MT19937 seed of every scene (1)\n"
    "  --csv PATH    CSV output (coverage.csv)\n"
    "  --svg PATH    SVG output (coverage.svg)\n"
    "  --quiet       no progress on standard error\n"
    "  --uncorrected the optimal family's covariance from the noisy moment matrix M, not\n"
    "                the noise-corrected M − L (for comparison)\n"
    "CSV columns: scene, first_order_regime, estimator, parameter, trials, used, coverage,\n"
    "coverage_t, median_se, empirical_sd, ratio, bias.\n";

struct Options {
  int trials = 1000;
  unsigned long seed = 1;
  std::string csv = "coverage.csv", svg = "coverage.svg";
  bool quiet = false;
  bool uncorrected = false;
};

// Returns false both for a bad command line and for a help request, and the two are told apart by
// error: it is left empty for help, which main answers with the usage text on standard output and
// exit status 0. An option given twice keeps its last value.
bool parse(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // The two switches are handled first because they take no value. Everything below may assume
    // that a value has to follow.
    if (opt == "--quiet" || opt == "--uncorrected") {
      (opt == "--quiet" ? o.quiet : o.uncorrected) = true;
      continue;
    }
    // The test on i + 1 guards the read of argv[++i] below. An unknown option in last place is
    // therefore reported here, while one followed by another word is reported by the final else.
    if (opt == "--help" || opt == "-h" || i + 1 >= argc) {
      error = opt == "--help" || opt == "-h" ? "" : "unknown option or missing value: " + opt;
      return false;
    }
    const std::string val = argv[++i];
    char* end = nullptr;
    if (opt == "--trials" || opt == "--seed") {
      const long v = std::strtol(val.c_str(), &end, 10);
      // Trials start at 2 because a spread between trials needs at least two of them. The seed
      // limit is 2^32 − 1, the largest 32-bit value.
      const long lo = opt == "--trials" ? 2 : 0, hi = opt == "--trials" ? 1000000 : 4294967295L;
      // Both tests on end are needed: "12x" stops at the x, so *end is not the terminator, whereas
      // an empty value leaves *end at the terminator but end still at the start of the string.
      if (*end != '\0' || end == val.c_str() || v < lo || v > hi) {
        error = opt + " needs an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
      }
      if (opt == "--trials")
        o.trials = int(v);
      else
        o.seed = (unsigned long)v;
    } else if (opt == "--csv") {
      o.csv = val;
    } else if (opt == "--svg") {
      o.svg = val;
    } else {
      error = "unknown option: " + opt;
      return false;
    }
  }
  return true;
}

std::string csv_text(const std::vector<SceneResult>& results) {
  std::ostringstream s;
  s << "scene,first_order_regime,estimator,parameter,trials,used,coverage,coverage_t,"
       "median_se,empirical_sd,ratio,bias\n";
  for (const SceneResult& r : results)
    for (const EstimatorResult& e : r.fits)
      for (int p = 0; p < kParameters; ++p) {
        const ParameterStats& st = e.params[p];
        // The scene name is quoted so that a comma in it would not split the column. Quotes inside
        // a name are not doubled, so names must not contain any.
        s << '"' << r.scene.name << "\"," << (r.scene.first_order_regime() ? 1 : 0) << ','
          << method_name(e.method) << ',' << kParameterNames[p] << ',' << e.trials << ',' << e.used
          << ',' << fmt("%.4f", st.coverage) << ',' << fmt("%.4f", st.coverage_t) << ','
          << fmt("%.6g", st.median_se) << ',' << fmt("%.6g", st.empirical_sd) << ','
          << fmt("%.4f", st.ratio) << ',' << fmt("%.3f", st.bias) << '\n';
      }
  return s.str();
}

// Averages by adding each share divided by kParameters, so e.params has to hold exactly that many
// entries. With five parameters at 0.95, 0.94, 0.96, 0.93 and 0.97 the result is 0.95.
double mean_coverage(const EstimatorResult& e) {
  double m = 0;
  for (const ParameterStats& st : e.params) m += st.coverage / kParameters;
  return m;
}

std::string markdown(const Options& o, const std::vector<SceneResult>& results) {
  std::ostringstream s;
  const std::vector<Method>& methods = all_estimators();
  // Counts the scenes that enter the first table. It later serves as a divisor, but only for a
  // scene that passed the same test, so it is at least 1 there.
  int regime = 0;
  for (const SceneResult& r : results) regime += r.scene.first_order_regime();
  s << "Coverage of estimate ± 1.96 reported standard errors and median reported ÷ empirical "
       "standard error, "
    << o.trials << " trials per scene, seed " << o.seed << ".\n\n";
  s << "Per estimator, over the " << regime
    << " scenes where first-order theory holds (arcs of 180° and more, σ ≤ 2% of b, "
       "n ≥ 20, not a near-circle):\n\n";
  s << "| estimator | mean coverage (lowest scene) | lowest parameter | ratio range | "
       "largest abs(bias) / sd |\n|---|---:|---:|---:|---:|\n";
  for (size_t k = 0; k < methods.size(); ++k) {
    // Each start value gives way to the first real figure: coverage is a fraction, so 1 is the top
    // for the minima, and the absolute bias cannot fall below 0.
    double sum = 0, lowest_scene = 1, lowest = 1, rmin = 1e9, rmax = 0, bmax = 0;
    for (const SceneResult& r : results) {
      if (!r.scene.first_order_regime()) continue;
      // Pairs results with methods by position. This relies on fits having the order of
      // all_estimators(), the list that main hands to run_scene.
      const EstimatorResult& e = r.fits[k];
      const double m = mean_coverage(e);
      sum += m / regime;
      lowest_scene = std::min(lowest_scene, m);
      // The running value is the first argument of std::min and std::max on purpose: a comparison
      // with NaN is false, so a NaN statistic leaves the running value as it was. With the
      // arguments swapped, the NaN would be taken over.
      for (const ParameterStats& st : e.params) {
        lowest = std::min(lowest, st.coverage);
        rmin = std::min(rmin, st.ratio);
        rmax = std::max(rmax, st.ratio);
        bmax = std::max(bmax, std::fabs(st.bias));
      }
    }
    s << "| " << method_name(methods[k]) << " | " << fmt("%.3f", sum) << " ("
      << fmt("%.3f", lowest_scene) << ") | " << fmt("%.3f", lowest) << " | " << fmt("%.3f", rmin)
      << "–" << fmt("%.3f", rmax) << " | " << fmt("%.2f", bmax) << " |\n";
  }
  s << "\nPer scene: mean coverage over the five parameters / ratio range, per estimator "
       "(* marks the scenes outside the first-order regime):\n\n| scene |";
  for (Method m : methods) s << ' ' << method_name(m) << " |";
  s << "\n|---|";
  for (size_t k = 0; k < methods.size(); ++k) s << "---:|";
  s << '\n';
  for (const SceneResult& r : results) {
    s << "| " << r.scene.name << (r.scene.first_order_regime() ? "" : " *") << " |";
    for (const EstimatorResult& e : r.fits) {
      double rmin = 1e9, rmax = 0;
      for (const ParameterStats& st : e.params) {
        // Unlike the first table, this one also covers scenes outside the regime. A ratio that is
        // infinite or NaN is left out so that it cannot become an end of the printed range.
        if (!std::isfinite(st.ratio)) continue;
        rmin = std::min(rmin, st.ratio);
        rmax = std::max(rmax, st.ratio);
      }
      s << ' ' << fmt("%.3f", mean_coverage(e)) << " / " << fmt("%.2f", rmin) << "–"
        << fmt("%.2f", rmax) << " |";
    }
    s << '\n';
  }
  // Index of the method in the list, used below as the index into each scene's fits. The method
  // must be in all_estimators(): otherwise find returns the end and the index lies past the last
  // fit.
  const size_t hr =
      std::find(methods.begin(), methods.end(), Method::hyper_renormalization) - methods.begin();
  s << "\nPer parameter, hyper-renormalization (`ellipse_fit`'s default): coverage with 1.96, "
       "with Student's t(n − 5), and the ratio:\n\n| scene |";
  for (const char* p : kParameterNames) s << ' ' << p << " |";
  s << "\n|---|";
  for (int p = 0; p < kParameters; ++p) s << "---:|";
  s << '\n';
  for (const SceneResult& r : results) {
    s << "| " << r.scene.name << (r.scene.first_order_regime() ? "" : " *") << " |";
    for (const ParameterStats& st : r.fits[hr].params)
      s << ' ' << fmt("%.3f", st.coverage) << " / " << fmt("%.3f", st.coverage_t) << " / "
        << fmt("%.2f", st.ratio) << " |";
    s << '\n';
  }
  return s.str();
}

// An ellipse as a closed polyline string in panel coordinates.
std::string ellipse_points(const Panel& p, double cx, double cy, double a, double b, double angle,
                           double zoom = 1, double zx = 0, double zy = 0) {
  std::string pts;
  const double c = std::cos(angle), s = std::sin(angle);
  // 241 points for 240 steps of 1.5°: the last one repeats the first and so closes the polyline.
  for (int i = 0; i <= 240; ++i) {
    const double t = 2 * M_PI * i / 240;
    // The point (a cos t, b sin t) in the ellipse's own axes, rotated by angle and then moved to
    // the centre.
    const double x = cx + c * a * std::cos(t) - s * b * std::sin(t);
    const double y = cy + s * a * std::cos(t) + c * b * std::sin(t);
    // Magnifies about (zx, zy), which itself stays in place: at zoom 10 a point 3 units to its
    // right is drawn 30 units to its right. With the default zoom of 1, zx and zy cancel out.
    pts += fmt("%.2f", p.px(zx + zoom * (x - zx))) + "," + fmt("%.2f", p.py(zy + zoom * (y - zy))) +
           " ";
  }
  return pts;
}

std::string picture(const std::vector<SceneResult>& results) {
  std::ostringstream s;
  s << svg_head(1100, 520);
  // Left: reported against empirical standard error, log-log.
  Panel left{80, 50, 420, 400, -3.2, 0.2, -3.2, 0.2};
  // The id "clipL" is what the clip-path attributes below refer to, so the strings must agree. The
  // axes run from 10^−3.2, about 0.0006, to 10^0.2, about 1.6.
  draw_axes(s, left, "clipL", "Median reported vs empirical standard error",
            "log10 empirical standard error (px; angle in rad)", "log10 median reported");
  // The diagonal on which reported and empirical standard errors are equal.
  s << "<line clip-path=\"url(#clipL)\" x1=\"" << left.px(-3.2) << "\" y1=\"" << left.py(-3.2)
    << "\" x2=\"" << left.px(0.2) << "\" y2=\"" << left.py(0.2) << "\" stroke=\"#000\"/>\n";
  // A constant ratio is a parallel shift on log axes: a factor of 1.1 moves the line up by
  // log10(1.1) ≈ 0.041, and 0.9 moves it down by about 0.046.
  for (double f : {0.9, 1.1})
    s << "<line clip-path=\"url(#clipL)\" x1=\"" << left.px(-3.2) << "\" y1=\""
      << left.py(-3.2 + std::log10(f)) << "\" x2=\"" << left.px(0.2) << "\" y2=\""
      << left.py(0.2 + std::log10(f)) << "\" stroke=\"#888\" stroke-dasharray=\"4,4\"/>\n";
  for (const SceneResult& r : results) {
    const bool regime = r.scene.first_order_regime();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test on the
    // name. The colour follows from it: a scene that is neither in the regime nor a near-circle
    // gets the colour labelled "120° arcs" in the legend.
    const bool circle = r.scene.name.rfind("near-circle", 0) == 0;
    const char* fill = regime ? "#1f77b4" : circle ? "#7f7f7f" : "#ff7f0e";
    for (const EstimatorResult& e : r.fits)
      for (const ParameterStats& st : e.params) {
        // Both values go through log10 and so must be positive. Written as a negated comparison,
        // the test also drops NaN.
        if (!(st.empirical_sd > 0) || !(st.median_se > 0)) continue;
        const double x = std::log10(st.empirical_sd), y = std::log10(st.median_se);
        s << "<circle clip-path=\"url(#clipL)\" cx=\"" << fmt("%.2f", left.px(x)) << "\" cy=\""
          << fmt("%.2f", left.py(y)) << "\" r=\"2.2\" fill=\"" << fill
          << "\" fill-opacity=\"0.6\"/>\n";
      }
  }
  double ly = 70;
  for (const auto& [fill, label] :
       {std::pair<const char*, const char*>{"#1f77b4", "first-order regime"},
        {"#ff7f0e", "120° arcs"},
        {"#7f7f7f", "near-circle"}}) {
    s << "<circle cx=\"" << left.left + 16 << "\" cy=\"" << ly - 4 << "\" r=\"4\" fill=\"" << fill
      << "\"/><text x=\"" << left.left + 26 << "\" y=\"" << ly << "\">" << label << "</text>\n";
    ly += 18;
  }
  s << "<text x=\"" << left.left + 16 << "\" y=\"" << ly
    << "\">dashed: ±10%; every scene, estimator and parameter</text>\n";

  // Right: one fit of the 180° scene with its points and the centre's 95% ellipse.
  const Scene* scene = nullptr;
  // The match is on the exact name, so renaming the scene in the table moves the picture to the
  // first scene instead. The pointer is used long after the loop, which requires scenes() to
  // return a reference to a lasting list.
  for (const Scene& sc : scenes())
    if (sc.name == "180° 150×90 n=100 σ=1") scene = &sc;
  if (scene == nullptr) scene = &scenes().front();
  const accuracy::Points truth = scene_points(*scene);
  // Seeded with a constant and not with --seed, so the example fit does not depend on the command
  // line. This restarts the shared generator, which does no harm to the experiment because main
  // has finished all scenes by then.
  init_genrand(7);
  accuracy::Points noisy = truth;
  for (auto& q : noisy) {
    double z0, z1;
    accuracy::standard_normal_pair(z0, z1);
    q += scene->sigma * Eigen::Vector2d(z0, z1);
  }
  FitResult r;
  // Left at its defaults. The panel title below spells out hyper-renormalization, so it is right
  // only as long as that is the default method.
  FitSettings settings;
  EllipseFitting::fit_ellipse(noisy.data(), int(noisy.size()), settings, r);
  const accuracy::Ellipse& e = scene->ellipse;
  // The ranges of 380 by 320 units match the 480 by 400 panel closely, at 1.26 and 1.25 pixels per
  // unit, so shapes are hardly distorted.
  Panel right{580, 50, 480, 400, e.cx - 190, e.cx + 190, e.cy - 160, e.cy + 160};
  draw_axes(s, right, "clipR", "hyper-renormalization on " + scene->name, "x (px)", "y (px)");
  for (const auto& q : noisy)
    s << "<circle clip-path=\"url(#clipR)\" cx=\"" << fmt("%.2f", right.px(q(0))) << "\" cy=\""
      << fmt("%.2f", right.py(q(1))) << "\" r=\"2\" fill=\"#555\"/>\n";
  // Without a valid ellipse and its covariance the panel shows the noisy points alone.
  if (r.is_ellipse && r.has_uncertainty) {
    s << "<polyline clip-path=\"url(#clipR)\" fill=\"none\" stroke=\"#d62728\" "
         "stroke-width=\"1.5\" "
      << "points=\""
      << ellipse_points(right, r.ellipse.centre(0), r.ellipse.centre(1), r.ellipse.a, r.ellipse.b,
                        r.ellipse.angle)
      << "\"/>\n";
    Eigen::Vector2d cc;
    double ca, cb, cang;
    if (EllipseFitting::centre_confidence_ellipse(r.ellipse.centre, r.geometry_covariance, 0.95, cc,
                                                  ca, cb, cang)) {
      // The inset: the centre region magnified so that the 95% ellipse is 60 px across.
      const double zoom = 30.0 / (ca * (right.width / (right.x1 - right.x0)));
      // The true centre is the fixed point of the magnification, so the offset of the fitted
      // centre from it is enlarged too. For ca = 0.5 the zoom is 30 / (0.5 × 1.263) ≈ 47.5, which
      // draws the semi-axis 30 pixels long.
      const double zx = e.cx, zy = e.cy;
      // SVG paints in document order, so this filled disc has to come before the inset's contents
      // and after the points and the curve it covers.
      s << "<circle cx=\"" << right.px(zx) << "\" cy=\"" << right.py(zy) << "\" r=\"70\" "
        << "fill=\"#f4f4ff\" stroke=\"#99c\"/>\n";
      s << "<polyline fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1.5\" points=\""
        << ellipse_points(right, cc(0), cc(1), ca, cb, cang, zoom, zx, zy) << "\"/>\n";
      // The same mapping as in ellipse_points, repeated for a single point. The two must stay
      // alike or the red dot leaves the middle of the blue ellipse.
      const double fx = right.px(zx + zoom * (cc(0) - zx)), fy = right.py(zy + zoom * (cc(1) - zy));
      s << "<circle cx=\"" << fmt("%.2f", fx) << "\" cy=\"" << fmt("%.2f", fy)
        << "\" r=\"2.5\" fill=\"#d62728\"/>\n";
      // Relative moves draw the ×: down right by 10, a jump up by 10, then down left by 10. No
      // zoom is applied, as the true centre does not move under it.
      s << "<path d=\"M" << right.px(zx) - 5 << "," << right.py(zy) - 5
        << " l10,10 m0,-10 l-10,10\" "
        << "stroke=\"#000\" stroke-width=\"1.5\"/>\n";
      s << "<text x=\"" << right.px(zx) << "\" y=\"" << right.py(zy) + 88
        << "\" text-anchor=\"middle\">centre ×" << fmt("%.0f", zoom)
        << ": fitted (red), true (×), 95% region (blue)</text>\n";
    }
  }
  s << "</svg>\n";
  return s.str();
}

}  // namespace

// Exit status: 0 for success or help, 1 when an output file cannot be written, 2 for a bad command
// line.
int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) {
    if (error.empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "ellipse_coverage: " << error << "\n" << kUsage;
    return 2;
  }
  std::vector<SceneResult> results;
  for (const Scene& scene : scenes()) {
    // Progress goes to standard error so that standard output holds nothing but the Markdown and
    // can be redirected to a file.
    if (!o.quiet) std::cerr << "ellipse_coverage: " << scene.name << "\n";
    results.push_back(run_scene(scene, o.trials, o.seed, all_estimators(), 600.0, o.uncorrected));
  }
  // The || stops at the first failure: if the CSV cannot be written, the picture is not even
  // computed, and in either case no tables are printed.
  if (!write_file("ellipse_coverage", o.csv, csv_text(results)) ||
      !write_file("ellipse_coverage", o.svg, picture(results)))
    return 1;
  std::cout << markdown(o, results);
  return 0;
}
