// bench/detect_uncertainty.cpp
//
// Checks the detections' standard errors on synthetic scenes with exact ground truth: for
// every detection matched to a true ellipse (IoU ≥ 0.8, one to one, best overlap first),
// the error of each reported quantity over its standard error, z; the coverage is the
// fraction of |z| ≤ 1.96 (0.95 when the standard errors are right), the scale
// 1.4826 × median |z| (1 when right, unmoved by a few gross errors). Per quantity, per
// kind of scene and per size; the angle where the true outline is elongated enough for
// it to be determined (kAngleElongation), and apart by elongation; the correlation of the
// edge points' residuals along the outline against the model's; and the added time per
// image of the uncertainty stage against the detector's.
//
// --blur sets the detector's blur_sigma (the model's smoothing scale follows it). With
// --real DIR, also the cost on the images of DIR (no truth: the time, and how many
// detections get standard errors).
//
//   detect_uncertainty [--images N] [--blur SIGMA] [--csv OUT.csv] [--real DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "EllipseDetection.h"
#include "detect_scenes.h"
#include "detect_scoring.h"
#include "detection_stages.h"

using detect_scenes::TrueEllipse;
using EllipseDetection::Detection;

namespace {

constexpr double kIou = 0.8;
constexpr double kMinSemiMinor = 12;  // the coverage target's sizes
constexpr double kZ95 = 1.959964;
// The angle is checked where the truth's a − b is at least this fraction of b: a
// rounder outline has an angle that the image barely determines (and the first-order
// error is not meant for it).
constexpr double kAngleElongation = 0.1;

const char* const kQuantities[] = {"centre x", "centre y", "a", "b", "angle"};

constexpr int kLags = 12;
struct Correlation {  // sums over detections
  double rho[kLags] = {};
  double spacing = 0;
  int count = 0;
};

struct Sample {
  std::string kind;
  double b_true, elongation;  // true semi-minor axis, (a − b) / b
  double z[5];                // NaN where not checked
  double se[5];
  int polarity;
};

// Truth and detection paired one to one, best overlap first, at IoU ≥ kIou, as the
// evaluation scores them; pairs with an ignored truth are left out.
std::vector<std::pair<size_t, size_t>> pairs(const std::vector<TrueEllipse>& truth,
                                             const std::vector<Detection>& found) {
  std::vector<TrueEllipse> as_found;
  for (const Detection& f : found) {
    as_found.push_back(TrueEllipse{f.centre.x(), f.centre.y(), f.a, f.b, f.angle});
  }
  const detect_scoring::Assignment a =
      detect_scoring::assign(detect_scoring::overlapping_pairs(truth, as_found, kIou), kIou);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t t = 0; t < truth.size(); ++t) {
    if (a.truth_match[t] >= 0 && !truth[t].ignore) out.emplace_back(t, a.truth_match[t]);
  }
  return out;
}

Sample compare(const TrueEllipse& t, const Detection& d, const char* kind) {
  Sample s;
  s.kind = kind;
  s.b_true = t.b;
  s.elongation = (t.a - t.b) / t.b;
  s.polarity = d.polarity;
  double da = d.angle - t.angle_rad;
  da = std::remainder(da, M_PI);  // an axis: modulo a half turn
  const double err[5] = {d.centre.x() - t.cx, d.centre.y() - t.cy, d.a - t.a, d.b - t.b, da};
  const double se[5] = {d.std_errors.centre.x(), d.std_errors.centre.y(),
                        d.std_errors.semi_axes.x(), d.std_errors.semi_axes.y(), d.std_errors.angle};
  for (int q = 0; q < 5; ++q) {
    s.se[q] = se[q];
    s.z[q] = err[q] / se[q];
  }
  return s;
}

struct Tally {
  int n = 0, in = 0;
  std::vector<double> abs_z;
  int missing = 0;  // no standard error
  void add(double z, bool expected) {
    if (!expected) return;
    if (!std::isfinite(z)) {
      ++missing;
      return;
    }
    ++n;
    in += std::abs(z) <= kZ95;
    abs_z.push_back(std::abs(z));
  }
  std::string coverage() const {
    if (n == 0) return "–";
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", double(in) / n);
    return b;
  }
  std::string scale() {
    if (n == 0) return "–";
    std::nth_element(abs_z.begin(), abs_z.begin() + n / 2, abs_z.end());
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", 1.4826 * abs_z[n / 2]);
    return b;
  }
};

// One row: coverage (and scale) per quantity for the samples `take` selects.
template <class Take>
void row(const std::string& name, const std::vector<Sample>& samples, Take take) {
  Tally t[5];
  int count = 0;
  for (const Sample& s : samples) {
    if (!take(s)) continue;
    ++count;
    for (int q = 0; q < 5; ++q) t[q].add(s.z[q], q < 4 || s.elongation >= kAngleElongation);
  }
  std::printf("| %s | %d |", name.c_str(), count);
  for (int q = 0; q < 5; ++q)
    std::printf(" %s (%s) |", t[q].coverage().c_str(), t[q].scale().c_str());
  int missing = 0;
  for (int q = 0; q < 4; ++q) missing = std::max(missing, t[q].missing);
  std::printf(" %d | %d |\n", missing, t[4].missing);
}

void header(const char* first) {
  std::printf("| %s | detections |", first);
  for (const char* q : kQuantities) std::printf(" %s |", q);
  std::printf(" without errors | angle undetermined |\n|---|---:|");
  for (int q = 0; q < 5; ++q) std::printf("---:|");
  std::printf("---:|---:|\n");
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The residuals of a detection's supporting edge points (signed first-order distances),
// in order along the outline, and the mean spacing of the points there.
std::vector<double> residuals_along(const EllipseDetection::stages::EdgeMap& map,
                                    const EllipseDetection::DetectionParams& params,
                                    const Detection& d, double& spacing) {
  const EllipseDetection::stages::Ellipse e = EllipseDetection::stages::ellipse_of(d);
  std::vector<int> support;
  double coverage = 0;
  EllipseDetection::stages::ellipse_support(map, e, d.polarity, params, support, nullptr,
                                            &coverage);
  std::vector<std::pair<double, double>> at;  // (parameter, residual)
  const double c = std::cos(d.angle), s = std::sin(d.angle), f0 = EllipseDetection::kDetectionF0;
  const auto& t = d.theta;
  for (int k : support) {
    const auto& p = map.points[k];
    const double x = p.x, y = p.y, dx = x - d.centre.x(), dy = y - d.centre.y();
    const double u = dx * c + dy * s, v = -dx * s + dy * c;
    const double q = t(0) * x * x + 2 * t(1) * x * y + t(2) * y * y +
                     2 * f0 * (t(3) * x + t(4) * y) + f0 * f0 * t(5);
    const double gx = 2 * (t(0) * x + t(1) * y + f0 * t(3)),
                 gy = 2 * (t(1) * x + t(2) * y + f0 * t(4));
    at.emplace_back(std::atan2(v / d.b, u / d.a), q / std::hypot(gx, gy));
  }
  std::sort(at.begin(), at.end());
  std::vector<double> r;
  for (const auto& p : at) r.push_back(p.second);
  const double perimeter = M_PI * (3 * (d.a + d.b) - std::sqrt((3 * d.a + d.b) * (d.a + 3 * d.b)));
  spacing = support.empty() ? NAN : coverage * perimeter / support.size();
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The uncertainty stage alone on an image's edges and the detections found there, ms: the
// median of three runs.
double uncertainty_stage_ms(const EllipseDetection::stages::EdgeMap& map,
                            const EllipseDetection::DetectionParams& params,
                            const std::vector<Detection>& found) {
  std::vector<double> runs;
  for (int r = 0; r < 3; ++r) {
    std::vector<Detection> copy = found;
    const double t0 = now_ms();
    EllipseDetection::stages::estimate_uncertainty(map, params, copy);
    runs.push_back(now_ms() - t0);
  }
  return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  int images = 20;
  std::string csv, real;
  EllipseDetection::DetectionParams params;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--images") && i + 1 < argc) {
      images = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--csv") && i + 1 < argc) {
      csv = argv[++i];
    } else if (!std::strcmp(argv[i], "--blur") && i + 1 < argc) {
      params.blur_sigma = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--real") && i + 1 < argc) {
      real = argv[++i];
    } else {
      std::fprintf(stderr, "usage: detect_uncertainty [--images N] [--blur SIGMA] [--csv OUT.csv] [--real DIR]\n");
      return 2;
    }
  }
  cv::setNumThreads(1);
  std::vector<Sample> samples;
  std::vector<double> detect_ms, added_ms, share;
  std::map<std::string, Correlation> correlation;
  for (detect_scenes::Kind kind : detect_scenes::kAllKinds) {
    if (kind == detect_scenes::Kind::clutter_only) continue;
    for (int seed = 1; seed <= images; ++seed) {
      const detect_scenes::Scene scene = detect_scenes::make_scene(kind, 640, 480, seed);
      std::vector<Detection> found;
      double t0 = now_ms();
      EllipseDetection::detect_ellipses(scene.image, params, found);
      const double total = now_ms() - t0;
      EllipseDetection::stages::EdgeMap map;
      EllipseDetection::stages::find_edges(scene.image, params, map);
      const double stage = uncertainty_stage_ms(map, params, found);
      detect_ms.push_back(total);
      added_ms.push_back(stage);
      share.push_back(stage / total);
      for (const auto& [t, d] : pairs(scene.truth, found)) {
        samples.push_back(compare(scene.truth[t], found[d], detect_scenes::kind_name(kind)));
        const Detection& f = found[d];
        if (f.polarity == 0 || scene.truth[t].b < kMinSemiMinor) continue;
        // Residual correlation along the outline, lags of 1 … kLags points.
        double spacing = 0;
        const std::vector<double> r = residuals_along(map, params, f, spacing);
        if (r.size() < 4 * kLags) continue;
        double var = 0;
        for (double v : r) var += v * v;
        var /= r.size();
        Correlation& c = correlation[detect_scenes::kind_name(kind)];
        for (int lag = 1; lag <= kLags; ++lag) {
          double sum = 0;
          for (size_t i = 0; i + lag < r.size(); ++i) sum += r[i] * r[i + lag];
          c.rho[lag - 1] += sum / (r.size() - lag) / var;
        }
        c.spacing += spacing;
        ++c.count;
      }
    }
  }

  std::printf(
      "Detections matched to true ellipses (IoU >= %.1f) on %d synthetic scenes of each "
      "kind (640 x 480; clutter-only has none). Each cell: the coverage of ±1.96 standard "
      "errors (target 0.90–0.97) and, in brackets, the scale 1.4826 × median |error / "
      "standard error| (1 when the errors are right). The angle where the true "
      "(a − b) / b ≥ %.2f.\n\n",
      kIou, images, kAngleElongation);
  std::printf("By kind, semi-minor axis ≥ %.0f px:\n\n", kMinSemiMinor);
  header("scenes");
  for (detect_scenes::Kind kind : detect_scenes::kAllKinds) {
    if (kind == detect_scenes::Kind::clutter_only) continue;
    const std::string name = detect_scenes::kind_name(kind);
    row(name, samples,
        [&](const Sample& s) { return s.kind == name && s.b_true >= kMinSemiMinor; });
  }
  row("**all**", samples, [](const Sample& s) { return s.b_true >= kMinSemiMinor; });

  std::printf("\nBy true semi-minor axis, all kinds:\n\n");
  header("semi-minor axis, px");
  const double edges[] = {6, 12, 25, 50, 100, 1e9};
  for (int k = 0; k < 5; ++k) {
    char name[32];
    if (k < 4)
      std::snprintf(name, sizeof name, "%.0f–%.0f", edges[k], edges[k + 1]);
    else
      std::snprintf(name, sizeof name, "≥ %.0f", edges[k]);
    row(name, samples,
        [&](const Sample& s) { return s.b_true >= edges[k] && s.b_true < edges[k + 1]; });
  }

  std::printf(
      "\nThe angle by elongation ((a − b) / b of the truth), semi-minor axis ≥ %.0f px "
      "(rounder ones included here):\n\n| (a − b) / b | detections | angle coverage | "
      "angle undetermined (NaN) |\n|---|---:|---:|---:|\n",
      kMinSemiMinor);
  const double el[] = {0, 0.02, 0.05, 0.1, 0.3, 1e9};
  for (int k = 0; k < 5; ++k) {
    Tally t;
    int count = 0;
    for (const Sample& s : samples) {
      if (s.b_true < kMinSemiMinor || s.elongation < el[k] || s.elongation >= el[k + 1]) continue;
      ++count;
      t.add(s.z[4], true);
    }
    char name[40];
    if (k < 4)
      std::snprintf(name, sizeof name, "%.2f–%.2f", el[k], el[k + 1]);
    else
      std::snprintf(name, sizeof name, "≥ %.2f", el[k]);
    std::printf("| %s | %d | %s | %d |\n", name, count, t.coverage().c_str(), t.missing);
  }

  std::printf(
      "\nCorrelation of the supporting edge points' residuals along the outline "
      "(single edges, semi-minor axis ≥ %.0f px), at lags of 1 … %d points: measured, "
      "and F = 1 + 2 Σ (1 − k / %d) ρ(k) (Bartlett's window) against the model's F "
      "for the mean spacing (s² = blur_sigma² + %.1f):\n\n"
      "| scenes | detections | spacing, px | ρ(1) | ρ(2) | ρ(3) | ρ(4) | ρ(6) | ρ(8) | "
      "measured F | model F |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      kMinSemiMinor, kLags, kLags + 1, EllipseDetection::stages::kSobelVariance);
  const double s =
      std::sqrt(params.blur_sigma * params.blur_sigma + EllipseDetection::stages::kSobelVariance);
  for (detect_scenes::Kind kind : detect_scenes::kAllKinds) {
    const auto it = correlation.find(detect_scenes::kind_name(kind));
    if (it == correlation.end() || it->second.count == 0) continue;
    const Correlation& c = it->second;
    double rho[kLags], F = 1;
    for (int k = 0; k < kLags; ++k) {
      rho[k] = c.rho[k] / c.count;
      F += 2 * (1 - double(k + 1) / (kLags + 1)) * rho[k];
    }
    const double spacing = c.spacing / c.count;
    std::printf("| %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                it->first.c_str(), c.count, spacing, rho[0], rho[1], rho[2], rho[3], rho[5], rho[7],
                F, EllipseDetection::stages::decorrelation_factor(spacing, s));
  }

  std::printf(
      "\nCost, one thread, per image (%zu images): the detector %.2f ms (median), of "
      "which the uncertainty stage %.3f ms (median), %.1f%% (median share).\n",
      detect_ms.size(), median(detect_ms), median(added_ms), 100 * median(share));

  if (!real.empty()) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(real, ec)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".pgm")
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<double> total_ms, stage_ms, ratio;
    int detections = 0, with_errors = 0, with_angle = 0;
    for (const std::string& file : files) {
      cv::Mat grey;
      std::string error;
      if (!EllipseDetection::read_grey_image(file, params.max_pixels, grey, error)) continue;
      std::vector<Detection> found;
      double t0 = now_ms();
      EllipseDetection::detect_ellipses(grey, params, found);
      total_ms.push_back(now_ms() - t0);
      EllipseDetection::stages::EdgeMap map;
      EllipseDetection::stages::find_edges(grey, params, map);
      const double stage = uncertainty_stage_ms(map, params, found);
      stage_ms.push_back(stage);
      ratio.push_back(stage / total_ms.back());
      for (const Detection& d : found) {
        ++detections;
        with_errors += d.std_errors.centre.allFinite();
        with_angle += std::isfinite(d.std_errors.angle);
      }
    }
    if (!total_ms.empty()) {
      std::printf(
          "\nReal images (%zu in %s, no truth), one thread: the detector %.2f ms (median), "
          "the uncertainty stage %.3f ms (median), %.1f%% (median share); %d detections, "
          "%d with standard errors, %d of them with the angle's.\n",
          total_ms.size(), real.c_str(), median(total_ms), median(stage_ms), 100 * median(ratio),
          detections, with_errors, with_angle);
    }
  }

  if (!csv.empty()) {
    FILE* f = std::fopen(csv.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", csv.c_str());
      return 1;
    }
    std::fprintf(f, "kind,b_true,elongation,polarity");
    for (const char* q : {"cx", "cy", "a", "b", "angle"}) std::fprintf(f, ",z_%s,se_%s", q, q);
    std::fprintf(f, "\n");
    for (const Sample& s : samples) {
      std::fprintf(f, "%s,%.3f,%.4f,%d", s.kind.c_str(), s.b_true, s.elongation, s.polarity);
      for (int q = 0; q < 5; ++q) std::fprintf(f, ",%.5g,%.5g", s.z[q], s.se[q]);
      std::fprintf(f, "\n");
    }
    std::fclose(f);
  }
  return 0;
}
