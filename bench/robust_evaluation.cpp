// bench/robust_evaluation.cpp
//
// The robust fit's recovery table. Every scene is the ellipse of contour_outliers' Scene
// (centre (200, 150), semi-axes 150 and 90, turned 30°) with 140 points at equal steps on
// an arc from parameter 0, σ = 1 px, and outliers making up a given fraction of all
// points, kept at least 10 px from the ellipse:
//   uniform    all scattered over the ellipse's bounding box grown by 20 px;
//   spur       half of them on a straight spur leaving the arc at 60% of its length, the
//              rest scattered;
//   clustered  half of them in a blob (σ = 6 px) centred 25 px outside the arc at 40% of
//              its length, the rest scattered.
// The points come as the generator writes them: the arc in order, then the spur, the
// scattered points and the blob.
//
// A fit recovers the ellipse when the largest of its centre's distance and its two
// semi-axes' errors is within five times the RMS of that error for hyper-renormalization
// given only the 140 true points of the same arc over the same seeds: the spread the
// truth itself allows at that arc. (Short arcs allow more: 6.5 px at 120°, 0.2 px for a
// whole ellipse.) The same seeds give the same arc points in every scene, so the outliers
// are the only difference along a row. File-local steps: make_case, error_of, run_version,
// the tables, the cost measurement and the picture.
#include "robust_evaluation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "contour_outliers.h"
#include "svg_plot.h"

namespace robust_evaluation {

namespace {

using EllipseFitting::RobustReport;
using EllipseFitting::RobustSettings;
using EllipseFitting::Vector6d;
using Points = std::vector<Eigen::Vector2d>;
using svg_plot::fmt;

constexpr double kF0 = 600;
constexpr int kArcPoints = 140;
constexpr double kTolerance = 5;      // × the oracle's RMS error
constexpr double kAxesPercent = 1.5;  // the spurred arcs' criterion
constexpr int kMaxSeeds = 100000;

const char kUsage[] =
    "Usage: ellipse_accuracy --robust [--seeds N] [--csv PATH] [--svg PATH] [--quiet]\n"
    "\n"
    "Recoveries of the robust fit, first version against the library's, on seeded arcs\n"
    "with outliers; Markdown tables on standard output.\n"
    "  --seeds N    seeds per scene (50)\n"
    "  --csv PATH   CSV output (robust.csv)\n"
    "  --svg PATH   picture of a hard case (robust_hard_case.svg)\n"
    "  --quiet      no progress on standard error\n"
    "CSV columns: arc_deg, outliers, kind, version, seeds, recovered, axes_within_1.5pct,\n"
    "median_error_px, microseconds_per_fit.\n";

enum class Kind { uniform, spur, clustered };
const char* kind_name(Kind k) {
  return k == Kind::uniform ? "uniform" : k == Kind::spur ? "spur" : "clustered";
}

// One version of the fit under evaluation.
struct Version {
  const char* name;
  bool (*fit)(Eigen::Vector2d*, int, Vector6d&, bool*, const RobustSettings&, double,
              RobustReport*);
  bool estimate_threshold;
};
const Version kVersions[] = {
    {"first version", robust_v1::robust_fit_v1, false},
    {"current", EllipseFitting::robust_fit, false},
    {"current, estimated threshold", EllipseFitting::robust_fit, true},
};
constexpr int kVersionCount = 3;

struct Case {
  double arc_deg;
  double outliers;  // fraction of all points
  Kind kind;
  double spur_fraction = -1;  // the spurred arcs: fractions of all points in the spur and
  double scattered_fraction = -1;  // scattered, instead of outliers and kind
};

contour_outliers::Scene scene_of(const Case& c, int& n_cluster) {
  contour_outliers::Scene s;
  s.n_arc = kArcPoints;
  s.arc_from_deg = 0;
  s.arc_to_deg = c.arc_deg >= 360 ? 360.0 * (kArcPoints - 1) / kArcPoints : c.arc_deg;
  s.spur_at_deg = 0.6 * s.arc_to_deg;
  n_cluster = 0;
  if (c.spur_fraction >= 0) {
    const double rest = 1 - c.spur_fraction - c.scattered_fraction;
    s.n_spur = static_cast<int>(std::lround(kArcPoints * c.spur_fraction / rest));
    s.n_scattered = static_cast<int>(std::lround(kArcPoints * c.scattered_fraction / rest));
    return s;
  }
  const int n_out = static_cast<int>(std::lround(kArcPoints * c.outliers / (1 - c.outliers)));
  s.n_spur = c.kind == Kind::spur ? n_out / 2 : 0;
  n_cluster = c.kind == Kind::clustered ? n_out / 2 : 0;
  s.n_scattered = n_out - s.n_spur - n_cluster;
  return s;
}

// The contour of the case for the seed; the blob's points continue the generator's
// sequence after make_contour, two Box–Muller pairs' worth at most per accepted point.
contour_outliers::Contour make_case(const Case& c, unsigned long seed,
                                    contour_outliers::Scene& s) {
  int n_cluster = 0;
  s = scene_of(c, n_cluster);
  contour_outliers::Contour out = contour_outliers::make_contour(s, seed);
  if (n_cluster == 0) return out;
  const double deg = M_PI / 180, cs = std::cos(s.angle_deg * deg), sn = std::sin(s.angle_deg * deg);
  const double t = 0.4 * s.arc_to_deg * deg;
  const double u = s.a * std::cos(t), v = s.b * std::sin(t);
  const Eigen::Vector2d on(s.cx + u * cs - v * sn, s.cy + u * sn + v * cs);
  Eigen::Vector2d normal(s.b * std::cos(t) * cs - s.a * std::sin(t) * sn,
                         s.b * std::cos(t) * sn + s.a * std::sin(t) * cs);
  normal.normalize();
  const Eigen::Vector2d centre = on + (s.clearance + 15) * normal;
  for (int i = 0; i < n_cluster; ++i) {
    Eigen::Vector2d p = centre;
    for (int tries = 0; tries < 1000; ++tries) {
      double z0, z1;
      sampling::standard_normal_pair(z0, z1);
      p = centre + 6.0 * Eigen::Vector2d(z0, z1);
      const double dx = p(0) - s.cx, dy = p(1) - s.cy;
      const double pu = dx * cs + dy * sn, pv = -dx * sn + dy * cs;
      if (std::fabs(std::hypot(pu / s.a, pv / s.b) - 1) * s.b >= s.clearance) break;
    }
    out.points.push_back(p);
    out.on_ellipse.push_back(false);
  }
  return out;
}

struct Error {
  double worst = INFINITY;  // max of centre distance and the semi-axes' errors, px
  double axes_percent = INFINITY;  // larger relative error of the two semi-axes, %
};

Error error_of(bool has_theta, const Vector6d& theta, const contour_outliers::Scene& s) {
  Error e;
  Eigen::Vector2d c;
  double a, b, angle;
  if (!has_theta || !EllipseFitting::conic_to_ellipse(theta, kF0, c, a, b, angle)) return e;
  e.worst = std::max({(c - Eigen::Vector2d(s.cx, s.cy)).norm(), std::fabs(a - s.a),
                      std::fabs(b - s.b)});
  e.axes_percent = 100 * std::max(std::fabs(a - s.a) / s.a, std::fabs(b - s.b) / s.b);
  return e;
}

// The RMS error of hyper-renormalization on the true points of the arc alone.
double oracle_rms(double arc_deg, int seeds) {
  Case c{arc_deg, 0, Kind::uniform};
  double sum = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    contour_outliers::Scene s;
    contour_outliers::Contour k = make_case(c, seed, s);
    Vector6d theta;
    const bool ok = EllipseFitting::hyper_renormalization(k.points.data(), kArcPoints, theta,
                                                          30, 1e-5, kF0);
    const double e = error_of(ok || theta.allFinite(), theta, s).worst;
    sum += std::isfinite(e) ? e * e : 1e12;
  }
  return std::sqrt(sum / seeds);
}

struct Tally {
  int recovered = 0, axes_ok = 0, fits = 0;
  std::vector<double> errors;
  double seconds = 0;
  double median() {
    if (errors.empty()) return NAN;
    std::sort(errors.begin(), errors.end());
    return errors[errors.size() / 2];
  }
};

void run_version(const Version& v, contour_outliers::Contour& k, const contour_outliers::Scene& s,
                 unsigned long seed, double tolerance, Tally& tally, Error* error = nullptr) {
  RobustSettings settings;
  settings.seed = seed;
  settings.estimate_threshold = v.estimate_threshold;
  Vector6d theta = EllipseFitting::ZeroVec6;
  RobustReport report;
  const auto t0 = std::chrono::steady_clock::now();
  v.fit(k.points.data(), static_cast<int>(k.points.size()), theta, nullptr, settings, kF0,
        &report);
  tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const bool has = report.outcome == EllipseFitting::RobustOutcome::fitted ||
                   report.outcome == EllipseFitting::RobustOutcome::refinement_failed;
  const Error e = error_of(has, theta, s);
  ++tally.fits;
  tally.recovered += e.worst <= tolerance;
  tally.axes_ok += e.axes_percent <= kAxesPercent;
  tally.errors.push_back(e.worst);
  if (error) *error = e;
}

// -- the picture ------------------------------------------------------------------------

void ellipse_path(std::ostream& out, const Vector6d& theta, double scale, double x0, double y0,
                  const char* stroke, const char* dash) {
  Eigen::Vector2d c;
  double a, b, angle;
  if (!EllipseFitting::conic_to_ellipse(theta, kF0, c, a, b, angle)) return;
  out << "<polyline fill=\"none\" stroke=\"" << stroke << "\" stroke-width=\"1.6\""
      << (dash ? std::string(" stroke-dasharray=\"") + dash + "\"" : std::string()) << " points=\"";
  for (int i = 0; i <= 240; ++i) {
    const double t = 2 * M_PI * i / 240;
    const double u = a * std::cos(t), v = b * std::sin(t);
    const double x = c(0) + u * std::cos(angle) - v * std::sin(angle);
    const double y = c(1) + u * std::sin(angle) + v * std::cos(angle);
    out << fmt("%.1f", (x - x0) * scale) << ',' << fmt("%.1f", (y - y0) * scale) << ' ';
  }
  out << "\"/>\n";
}

bool write_picture(const std::string& path, const contour_outliers::Contour& k,
                   const contour_outliers::Scene& s, const Vector6d& old_theta,
                   const Vector6d& new_theta, const std::string& title) {
  const double x0 = s.cx - 210, y0 = s.cy - 190, scale = 1.6;
  std::ostringstream out;
  out << svg_plot::svg_head(672, 680)
      << "<text x=\"12\" y=\"20\" font-family=\"sans-serif\" font-size=\"14\">" << title
      << "</text>\n<g transform=\"translate(0,30)\">\n";
  for (size_t i = 0; i < k.points.size(); ++i)
    out << "<circle cx=\"" << fmt("%.1f", (k.points[i](0) - x0) * scale) << "\" cy=\""
        << fmt("%.1f", (k.points[i](1) - y0) * scale) << "\" r=\"2\" fill=\""
        << (k.on_ellipse[i] ? "#777" : "#e08000") << "\"/>\n";
  const Eigen::Vector2d c(s.cx, s.cy);
  const double deg = M_PI / 180;
  Eigen::Matrix3d Q;
  // The truth as θ, through its matrix: (p − c)ᵀ R diag(1/a², 1/b²) Rᵀ (p − c) = 1.
  Eigen::Matrix2d R;
  R << std::cos(s.angle_deg * deg), -std::sin(s.angle_deg * deg), std::sin(s.angle_deg * deg),
      std::cos(s.angle_deg * deg);
  const Eigen::Matrix2d A = R * Eigen::Vector2d(1 / (s.a * s.a), 1 / (s.b * s.b)).asDiagonal() *
                            R.transpose();
  Q.topLeftCorner<2, 2>() = A;
  Q.topRightCorner<2, 1>() = -A * c / kF0;
  Q.bottomLeftCorner<1, 2>() = (-A * c / kF0).transpose();
  Q(2, 2) = (c.dot(A * c) - 1.0) / (kF0 * kF0);
  ellipse_path(out, EllipseFitting::toVector6d(Q), scale, x0, y0, "#000", "6,4");
  ellipse_path(out, old_theta, scale, x0, y0, "#d62728", nullptr);
  ellipse_path(out, new_theta, scale, x0, y0, "#1f77b4", nullptr);
  out << "</g>\n";
  svg_plot::legend_entry(out, 20, 640, "#000", true, "true ellipse");
  svg_plot::legend_entry(out, 200, 640, "#d62728", false, "first version");
  svg_plot::legend_entry(out, 380, 640, "#1f77b4", false, "current version");
  out << "<text x=\"20\" y=\"668\" font-family=\"sans-serif\" font-size=\"12\">"
      << "arc points grey, outliers orange</text>\n</svg>\n";
  return svg_plot::write_file("ellipse_accuracy", path, out.str());
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 50;
  std::string csv_path = "robust.csv", svg_path = "robust_hard_case.svg";
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (opt == "--quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= argc || (opt != "--seeds" && opt != "--csv" && opt != "--svg")) {
      std::cerr << "ellipse_accuracy: unknown option or missing value: " << opt << "\n"
                << kUsage;
      return 2;
    }
    const std::string val = argv[++i];
    if (opt == "--csv") csv_path = val;
    else if (opt == "--svg") svg_path = val;
    else {
      char* end = nullptr;
      const long v = std::strtol(val.c_str(), &end, 10);
      if (val.empty() || *end != '\0' || v < 1 || v > kMaxSeeds) {
        std::cerr << "ellipse_accuracy: --seeds must be an integer in [1, 100000]\n";
        return 2;
      }
      seeds = static_cast<int>(v);
    }
  }

  std::ostringstream csv;
  csv << "arc_deg,outliers,kind,version,seeds,recovered,axes_within_1.5pct,median_error_px,"
         "microseconds_per_fit\n";
  std::ostream& md = std::cout;

  // -- the recovery table --
  const double arcs[] = {90, 120, 180, 360};
  const double fractions[] = {0, 0.15, 0.30, 0.45};
  const Kind kinds[] = {Kind::uniform, Kind::spur, Kind::clustered};
  md << "Recovered of " << seeds << " seeds (first version / current / current with the "
     << "threshold from the estimated noise); tolerance 5 × the oracle's RMS error.\n\n"
     << "| arc | oracle RMS px | outliers | kind | recovered | median error px | µs per fit |\n"
     << "|---|---:|---:|---|---:|---:|---:|\n";
  double worst_old = -1;
  Case hard{120, 0.30, Kind::spur};
  unsigned long hard_seed = 1;
  for (double arc : arcs) {
    const double oracle = oracle_rms(arc, seeds);
    const double tolerance = kTolerance * oracle;
    for (double f : fractions)
      for (Kind kind : kinds) {
        if (f == 0 && kind != Kind::uniform) continue;
        const Case c{arc, f, kind};
        Tally tally[kVersionCount];
        for (int seed = 1; seed <= seeds; ++seed) {
          contour_outliers::Scene s;
          contour_outliers::Contour k = make_case(c, seed, s);
          for (int v = 0; v < kVersionCount; ++v) {
            Error e;
            run_version(kVersions[v], k, s, seed, tolerance, tally[v], &e);
            // The hard case for the picture: the first version's worst miss on 120° arcs
            // with 30% outliers in a spur.
            if (v == 0 && arc == 120 && f == 0.30 && kind == Kind::spur &&
                std::isfinite(e.worst) && e.worst > worst_old) {
              worst_old = e.worst;
              hard_seed = seed;
            }
          }
        }
        std::string rec, med, us;
        for (int v = 0; v < kVersionCount; ++v) {
          const char* sep = v ? " / " : "";
          rec += sep + std::to_string(tally[v].recovered);
          med += sep + fmt("%.2f", tally[v].median());
          us += sep + fmt("%.0f", 1e6 * tally[v].seconds / tally[v].fits);
          csv << arc << ',' << f << ',' << kind_name(kind) << ",\"" << kVersions[v].name
              << "\"," << seeds << ',' << tally[v].recovered << ',' << tally[v].axes_ok << ','
              << tally[v].median() << ',' << 1e6 * tally[v].seconds / tally[v].fits << '\n';
        }
        md << "| " << (arc >= 360 ? std::string("full") : fmt("%.0f°", arc)) << " | "
           << fmt("%.2f", oracle) << " | " << fmt("%.0f%%", 100 * f) << " | "
           << (f == 0 ? "—" : kind_name(kind)) << " | " << rec << " | " << med << " | " << us
           << " |\n";
        if (!quiet) std::cerr << "." << std::flush;
      }
  }
  if (!quiet) std::cerr << "\n";

  // -- spurred arcs: axes within 1.5% --
  md << "\nSpurred arcs (spur and 10% scattered outliers): axes within " << kAxesPercent
     << "% in " << seeds << " seeds (first version / current / estimated threshold)\n\n"
     << "| arc | spur 10% | spur 25% |\n|---|---:|---:|\n";
  for (double arc : {150.0, 175.0, 200.0}) {
    md << "| " << fmt("%.0f°", arc);
    for (double spur : {0.10, 0.25}) {
      Case c{arc, 0, Kind::spur, spur, 0.10};
      Tally tally[kVersionCount];
      for (int seed = 1; seed <= seeds; ++seed) {
        contour_outliers::Scene s;
        contour_outliers::Contour k = make_case(c, seed, s);
        for (int v = 0; v < kVersionCount; ++v) run_version(kVersions[v], k, s, seed, 0, tally[v]);
      }
      int oracle_ok = 0;
      for (int seed = 1; seed <= seeds; ++seed) {
        contour_outliers::Scene s;
        contour_outliers::Contour k = make_case(c, seed, s);
        Vector6d theta;
        EllipseFitting::hyper_renormalization(k.points.data(), kArcPoints, theta, 30, 1e-5, kF0);
        oracle_ok += error_of(theta.allFinite(), theta, s).axes_percent <= kAxesPercent;
      }
      md << " | " << tally[0].axes_ok << " / " << tally[1].axes_ok << " / " << tally[2].axes_ok
         << " (" << oracle_ok << ")";
      for (int v = 0; v < kVersionCount; ++v)
        csv << arc << ",spur " << spur << "+scattered 0.1,spur,\"" << kVersions[v].name << "\","
            << seeds << ",," << tally[v].axes_ok << ',' << tally[v].median() << ','
            << 1e6 * tally[v].seconds / tally[v].fits << '\n';
    }
    md << " |\n";
  }

  // -- cost on 1000 points with 30% outliers, the versions interleaved --
  double seconds[kVersionCount] = {};
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r)
    for (int seed = 1; seed <= 20; ++seed) {
      contour_outliers::Contour k = contour_outliers::make_contour_with_outliers(1000, 0.3, seed);
      for (int v = 0; v < kVersionCount; ++v) {
        RobustSettings settings;
        settings.seed = seed;
        settings.estimate_threshold = kVersions[v].estimate_threshold;
        Vector6d theta;
        const auto t0 = std::chrono::steady_clock::now();
        kVersions[v].fit(k.points.data(), 1000, theta, nullptr, settings, kF0, nullptr);
        seconds[v] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
    }
  const int fits = rounds * 20;
  md << "\n1000 points with 30% outliers, " << fits << " fits each: first version "
     << fmt("%.0f", 1e6 * seconds[0] / fits) << " µs, current " << fmt("%.0f", 1e6 * seconds[1] / fits)
     << " µs (" << fmt("%.2f", seconds[1] / seconds[0]) << "×), with the estimated threshold "
     << fmt("%.0f", 1e6 * seconds[2] / fits) << " µs (" << fmt("%.2f", seconds[2] / seconds[0])
     << "×).\n";

  // -- the picture --
  contour_outliers::Scene s;
  contour_outliers::Contour k = make_case(hard, hard_seed, s);
  Vector6d old_theta = EllipseFitting::ZeroVec6, new_theta = EllipseFitting::ZeroVec6;
  RobustSettings settings;
  settings.seed = hard_seed;
  robust_v1::robust_fit_v1(k.points.data(), static_cast<int>(k.points.size()), old_theta,
                           nullptr, settings, kF0);
  EllipseFitting::robust_fit(k.points.data(), static_cast<int>(k.points.size()), new_theta,
                             nullptr, settings, kF0);
  const std::string title = "120° arc, 30% outliers (half in a spur), seed " +
                            std::to_string(hard_seed) + ": first version off by " +
                            fmt("%.1f", worst_old) + " px, current by " +
                            fmt("%.1f", error_of(true, new_theta, s).worst) + " px";
  const bool ok = write_picture(svg_path, k, s, old_theta, new_theta, title) &&
                  svg_plot::write_file("ellipse_accuracy", csv_path, csv.str());
  return ok ? 0 : 1;
}

}  // namespace robust_evaluation
