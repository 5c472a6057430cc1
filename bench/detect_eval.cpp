// bench/detect_eval.cpp
//
// Evaluation of the ellipse detector on synthetic scenes with exact ground truth, against
// the usual recipe (Canny with median-based thresholds, cv::findContours, cv::fitEllipse
// per contour with a residual filter, duplicates removed), on the same images.
//
// Protocol: a detection matches a true ellipse when the intersection over union of the two
// filled ellipses is at least 0.8; matching is one to one, best overlap first. A detection
// matching an `ignore` ellipse (under 60% of its outline visible) counts neither way.
// Precision, recall and F-measure per kind of scene and overall; times per image on one
// thread (cv::setNumThreads(1)); the time against the image size and edge count.
//
//   detect_eval [--images N] [--min-score S] [--picture OUT.png] [--scaling] [--verbose]
// (--verbose lists each miss and false detection of the detector)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseDetection.h"
#include "detect_scenes.h"

using detect_scenes::TrueEllipse;

namespace {

constexpr double kIou = 0.8;

// The usual recipe, as commonly written.
std::vector<TrueEllipse> usual_recipe(const cv::Mat& grey) {
  cv::Mat blurred, edges;
  cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0);
  // One bin per grey level; the image must be single-channel with 8 bits, as the pixel access
  // below assumes.
  std::vector<int> histogram(256, 0);
  for (int y = 0; y < blurred.rows; ++y)
    for (int x = 0; x < blurred.cols; ++x) ++histogram[blurred.at<unsigned char>(y, x)];
  int median = 0;
  // Finds the first level at which the running count reaches half the pixels: 153600 of the 307200
  // in a 640 x 480 image. The 64-bit count keeps 2 * seen from overflowing on large images.
  for (long long seen = 0; median < 256; ++median) {
    seen += histogram[median];
    if (2 * seen >= static_cast<long long>(blurred.total())) break;
  }
  // A median of 100 gives the thresholds 66 and 133; a median of 200 gives 132 and 255, the upper
  // one being cut off at the largest grey level.
  cv::Canny(blurred, edges, std::max(0.0, 0.66 * median), std::min(255.0, 1.33 * median));
  std::vector<std::vector<cv::Point>> contours;
  // CHAIN_APPROX_NONE keeps each border pixel, so c.size() measures contour length and the fit
  // sees evenly spread points. RETR_LIST returns the inner and the outer border of a closed edge
  // as separate contours, which is one reason for the duplicate removal below.
  cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  struct Found {
    TrueEllipse e;
    size_t points;
  };
  std::vector<Found> found;
  for (const std::vector<cv::Point>& c : contours) {
    // cv::fitEllipse needs at least five points; the higher limit also drops short fragments.
    if (c.size() < 20) continue;
    const cv::RotatedRect r = cv::fitEllipse(c);
    // RotatedRect holds full side lengths and degrees, TrueEllipse semi-axes and radians. Nothing
    // orders the axes here, so a may be smaller than b.
    TrueEllipse e{r.center.x, r.center.y, r.size.width / 2.0, r.size.height / 2.0,
                  r.angle * M_PI / 180.0};
    // Rejects non-finite fits, semi-axes under 6 pixels and semi-axes longer than the image
    // diagonal, which is 800 pixels for 640 x 480.
    if (!(std::isfinite(e.a) && std::isfinite(e.b)) || std::min(e.a, e.b) < 6 ||
        std::max(e.a, e.b) > std::hypot(grey.cols, grey.rows)) {
      continue;
    }
    // Residual filter: mean distance of the contour from the ellipse (radial, in pixels).
    const double ca = std::cos(e.angle_rad), sa = std::sin(e.angle_rad);
    double sum = 0;
    for (const cv::Point& p : c) {
      // u and v are the point's coordinates along the ellipse's own axes, where rho is 1 on the
      // outline, below 1 inside and above 1 outside.
      const double u = (p.x - e.cx) * ca + (p.y - e.cy) * sa;
      const double v = -(p.x - e.cx) * sa + (p.y - e.cy) * ca;
      const double rho = std::sqrt(u * u / (e.a * e.a) + v * v / (e.b * e.b));
      // The outline lies at 1 / rho of the point's distance from the centre. For a circle of
      // radius 10 and a point at distance 12, rho is 1.2 and the term is 0.2 * 12 / 1.2 = 2
      // pixels. The lower limit on rho avoids 0 / 0 at the centre itself.
      sum += std::abs(rho - 1) * std::hypot(u, v) / std::max(rho, 1e-9);
    }
    if (sum / c.size() > 1.5) continue;
    found.push_back({e, c.size()});
  }
  // Longest contour first, so that among duplicates the fit resting on the most points is the one
  // kept.
  std::sort(found.begin(), found.end(),
            [](const Found& p, const Found& q) { return p.points > q.points; });
  std::vector<TrueEllipse> kept;
  for (const Found& f : found) {
    bool duplicate = false;
    for (const TrueEllipse& k : kept) {
      // A tenth of the kept ellipse's minor semi-axis, but at least 2 pixels: 5 for a minor
      // semi-axis of 50, 2 for one of 12.
      const double tol = std::max(2.0, 0.1 * std::min(k.a, k.b));
      // The larger and the smaller semi-axes are compared separately because a and b may be
      // swapped between two fits of the same outline. The angle plays no part in the test.
      if (std::hypot(k.cx - f.e.cx, k.cy - f.e.cy) < tol &&
          std::abs(std::max(k.a, k.b) - std::max(f.e.a, f.e.b)) < tol &&
          std::abs(std::min(k.a, k.b) - std::min(f.e.a, f.e.b)) < tol) {
        duplicate = true;
      }
    }
    if (!duplicate) kept.push_back(f.e);
  }
  return kept;
}

EllipseDetection::DetectionParams g_params;  // the defaults, or as the command line sets

// Turns the detections into the type the recipe returns, so that match() scores both sides in the
// same way. The stats pointer is handed on as it is; callers that want only the ellipses pass
// nullptr.
std::vector<TrueEllipse> ours(const cv::Mat& grey, EllipseDetection::DetectionStats* stats) {
  std::vector<EllipseDetection::Detection> found;
  EllipseDetection::detect_ellipses(grey, g_params, found, stats);
  std::vector<TrueEllipse> out;
  for (const auto& d : found) out.push_back({d.centre.x(), d.centre.y(), d.a, d.b, d.angle});
  return out;
}

// The tallies of one image or, after add(), of many. Ratios are computed from the summed counts,
// so an image with many ellipses weighs more than one with few. The field ms is a sum of per-image
// times, which row() divides by the number of images.
struct Counts {
  int tp = 0, fp = 0, fn = 0, images = 0, truths = 0;
  int clean = 0;  // images without a false detection
  double ms = 0;
  void add(const Counts& o) {
    tp += o.tp;
    fp += o.fp;
    fn += o.fn;
    images += o.images;
    truths += o.truths;
    clean += o.clean;
    ms += o.ms;
  }
  // With no detection that counts, precision is 1, and recall is 1 when there is nothing to find.
  // An image without ellipses or detections thus scores 1 instead of dividing by zero.
  double precision() const { return tp + fp > 0 ? double(tp) / (tp + fp) : 1.0; }
  double recall() const { return tp + fn > 0 ? double(tp) / (tp + fn) : 1.0; }
  // The harmonic mean: 8 hits, 2 false and 8 missed give P = 0.8, R = 0.5 and F = 0.615. With no
  // hits but both kinds of error P and R are 0, and F is set to 0.
  double f() const {
    const double p = precision(), r = recall();
    return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
  }
};

bool g_verbose = false;  // list the misses and false detections

// Collects the pairs that overlap enough, sorts them by overlap and accepts each pair whose two
// members are still free. What stays free at the end is a miss or a false detection.
Counts match(const std::vector<TrueEllipse>& truth, const std::vector<TrueEllipse>& found,
             const char* what = "") {
  struct Pair {
    double iou;
    size_t t, d;
  };
  std::vector<Pair> pairs;
  for (size_t t = 0; t < truth.size(); ++t) {
    for (size_t d = 0; d < found.size(); ++d) {
      const double iou = detect_scenes::ellipse_iou(truth[t], found[d]);
      if (iou >= kIou) pairs.push_back({iou, t, d});
    }
  }
  // If one detection overlaps truth A by 0.95 and truth B by 0.85, A takes it and B needs another
  // detection.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& p, const Pair& q) { return p.iou > q.iou; });
  std::vector<bool> t_used(truth.size(), false), d_used(found.size(), false);
  Counts c;
  for (const Pair& p : pairs) {
    if (t_used[p.t] || d_used[p.d]) continue;
    t_used[p.t] = d_used[p.d] = true;
    // The detection was marked as used even when its truth is ignored, which keeps it out of the
    // false count below without making it a hit.
    if (!truth[p.t].ignore) ++c.tp;
  }
  for (size_t t = 0; t < truth.size(); ++t) {
    if (!truth[t].ignore) {
      ++c.truths;
      if (!t_used[t]) ++c.fn;
      if (!t_used[t] && g_verbose) {
        const TrueEllipse& e = truth[t];
        std::printf("  %s missed (%.1f, %.1f) %.1f %.1f %.0f°\n", what, e.cx, e.cy, e.a, e.b,
                    e.angle_rad * 180 / M_PI);
      }
    }
  }
  for (size_t d = 0; d < found.size(); ++d) {
    // A second detection of an ellipse already matched is still free here, so it counts as false.
    c.fp += !d_used[d];
    if (!d_used[d] && g_verbose) {
      const TrueEllipse& e = found[d];
      std::printf("  %s false (%.1f, %.1f) %.1f %.1f %.0f°\n", what, e.cx, e.cy, e.a, e.b,
                  e.angle_rad * 180 / M_PI);
    }
  }
  c.images = 1;
  c.clean = c.fp == 0;
  return c;
}

// The steady clock never jumps with the system time. Its origin is arbitrary, so only differences
// between two readings mean anything.
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Median over repeats of one call's time.
template <class F>
double time_ms(F&& f, int repeats) {
  // Needs at least one repeat, since the median is read from this list. An even number of repeats
  // yields the upper of the two middle times.
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = now_ms();
    f();
    t.push_back(now_ms() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void row(const char* name, const Counts& o, const Counts& u) {
  // A double, so that the counts divide as fractions; the floor of 1 covers an empty tally.
  const double n = std::max(1, o.images);
  std::printf("| %s | %d | %d | %.3f | %.3f | %.3f | %.2f | %d | %.3f | %.3f | %.3f | %.2f | %d "
              "| %.2f | %.2f |\n",
              name, o.images, o.truths, o.precision(), o.recall(), o.f(), o.fp / n, o.clean,
              u.precision(), u.recall(), u.f(), u.fp / n, u.clean, o.ms / n, u.ms / n);
}

}  // namespace

int main(int argc, char** argv) {
  int images = 20;
  std::string picture;
  bool scaling = false;
  for (int i = 1; i < argc; ++i) {
    // The test on i + 1 sends an option whose value is missing to the usage message in the last
    // branch.
    if (!std::strcmp(argv[i], "--images") && i + 1 < argc) {
      images = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--picture") && i + 1 < argc) {
      picture = argv[++i];
    } else if (!std::strcmp(argv[i], "--min-score") && i + 1 < argc) {
      g_params.min_score = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--blur") && i + 1 < argc) {
      g_params.blur_sigma = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--verbose")) {
      g_verbose = true;
    } else if (!std::strcmp(argv[i], "--scaling")) {
      scaling = true;
    } else {
      std::fprintf(stderr, "usage: detect_eval [--images N] [--min-score S] [--picture OUT.png] "
                           "[--scaling] [--verbose]\n");
      return 2;
    }
  }
  // Has to come before the timings, which are meant for one thread on both sides.
  cv::setNumThreads(1);
  constexpr int kRepeats = 3;

  std::printf("Synthetic scenes, 640 x 480, %d per kind; IoU >= %.1f, one-to-one. P, R, F:\n"
              "precision, recall, F-measure; clean images: those without a false detection.\n\n",
              images, kIou);
  std::printf("| scenes | images | true ellipses | ours P | ours R | ours F | ours false/image "
              "| ours clean images | recipe P | recipe R | recipe F | recipe false/image "
              "| recipe clean images | ours ms | recipe ms |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  Counts all_o, all_u;
  for (detect_scenes::Kind kind : detect_scenes::kAllKinds) {
    Counts ko, ku;
    for (int s = 1; s <= images; ++s) {
      const detect_scenes::Scene scene = detect_scenes::make_scene(kind, 640, 480, s);
      std::vector<TrueEllipse> o, u;
      // The lambdas leave their last result in o and u, so the scoring below needs no further run
      // of either detector.
      const double to = time_ms([&] { o = ours(scene.image, nullptr); }, kRepeats);
      const double tu = time_ms([&] { u = usual_recipe(scene.image); }, kRepeats);
      const std::string what = std::string(detect_scenes::kind_name(kind)) + " " + std::to_string(s);
      Counts co = match(scene.truth, o, what.c_str()), cu = match(scene.truth, u);
      co.ms = to;
      cu.ms = tu;
      ko.add(co);
      ku.add(cu);
    }
    row(detect_scenes::kind_name(kind), ko, ku);
    // Adds counts instead of averaging the rows, so the total row weighs each kind by its number
    // of ellipses.
    all_o.add(ko);
    all_u.add(ku);
  }
  row("**all**", all_o, all_u);

  if (scaling) {
    std::printf("\nTime against size (clutter scenes, median of %d runs over 3 seeds, one thread):\n\n",
                kRepeats);
    std::printf("| size | edge pixels | ours ms | recipe ms | ours ms per 1000 edge pixels |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    const int sizes[3][2] = {{640, 480}, {1280, 960}, {2560, 1920}};
    for (const auto& sz : sizes) {
      double to = 0, tu = 0, edges = 0;
      for (int s = 1; s <= 3; ++s) {
        const detect_scenes::Scene scene =
            detect_scenes::make_scene(detect_scenes::Kind::clutter, sz[0], sz[1], 100 + s);
        EllipseDetection::DetectionStats st;
        to += time_ms([&] { ours(scene.image, &st); }, kRepeats);
        tu += time_ms([&] { usual_recipe(scene.image); }, kRepeats);
        edges += st.edge_pixels;
      }
      // The last column divides summed time by summed edge pixels: 30 ms in all over 60000 edge
      // pixels gives 0.5 ms per thousand.
      std::printf("| %d x %d | %.0f | %.2f | %.2f | %.1f |\n", sz[0], sz[1], edges / 3, to / 3,
                  tu / 3, 1000 * to / edges);
    }
  }

  if (!picture.empty()) {
    // The clutter scene (of the first `images`) where the recipe falls furthest behind.
    unsigned pick = 1;
    // Lower than any real gap, so the first scene is accepted at once; later ones must be strictly
    // better, and ties keep the earlier scene.
    int widest = -1000000;
    for (int s = 1; s <= images; ++s) {
      const detect_scenes::Scene scene =
          detect_scenes::make_scene(detect_scenes::Kind::clutter, 640, 480, s);
      const Counts o = match(scene.truth, ours(scene.image, nullptr));
      const Counts u = match(scene.truth, usual_recipe(scene.image));
      // Hits minus false detections on each side: 5 hits and 0 false against 3 hits and 4 false
      // give 5 - (-1) = 6.
      const int gap = (o.tp - o.fp) - (u.tp - u.fp);
      if (gap > widest) {
        widest = gap;
        pick = s;
      }
    }
    std::printf("\nPicture: clutter scene %u.\n", pick);
    // The kind, size and seed are those of the search above and of the table, so the printed
    // number names the same scene in both.
    const detect_scenes::Scene scene =
        detect_scenes::make_scene(detect_scenes::Kind::clutter, 640, 480, pick);
    std::vector<EllipseDetection::Detection> found;
    EllipseDetection::detect_ellipses(scene.image, EllipseDetection::DetectionParams(), found);
    cv::Mat colour;
    cv::cvtColor(scene.image, colour, cv::COLOR_GRAY2BGR);
    for (const auto& d : found) {
      // The final argument 4 is OpenCV's shift: centre and axes are in sixteenths of a pixel, so
      // 100.25 is passed as 1604. Whole pixels would visibly displace small ellipses.
      cv::ellipse(colour, cv::Point(cvRound(d.centre.x() * 16), cvRound(d.centre.y() * 16)),
                  cv::Size(cvRound(d.a * 16), cvRound(d.b * 16)), d.angle * 180 / M_PI, 0, 360,
                  cv::Scalar(0, 220, 0), 2, cv::LINE_AA, 4);
    }
    // Red at width 1 goes on top of the detector's green at width 2, so green edges remain visible
    // where both agree.
    for (const auto& u : usual_recipe(scene.image)) {
      cv::ellipse(colour, cv::Point(cvRound(u.cx * 16), cvRound(u.cy * 16)),
                  cv::Size(cvRound(u.a * 16), cvRound(u.b * 16)), u.angle_rad * 180 / M_PI, 0,
                  360, cv::Scalar(0, 0, 255), 1, cv::LINE_AA, 4);
    }
    if (!cv::imwrite(picture, colour)) {
      std::fprintf(stderr, "cannot write %s\n", picture.c_str());
      return 1;
    }
  }
  return 0;
}
