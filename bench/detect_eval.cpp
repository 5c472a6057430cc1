// bench/detect_eval.cpp
//
// Evaluation of the ellipse detector, beside the usual recipe (Canny with median-based
// thresholds, cv::findContours, cv::fitEllipse per contour with a residual filter,
// duplicates removed) on the same images:
//   - synthetic scenes with exact ground truth (examples/generators/detect_scenes), per kind
//     of scene, the clutter-only kind giving the false detections per image where there is
//     nothing to find;
//   - labelled sets of real images (a folder with gt.json, see detect_scoring.h), per group
//     of images at IoU 0.8 and 0.7, recall by semi-minor axis, the median time per image,
//     and an overlay of the worst image of each group.
//
// Protocol (detect_scoring.h): a detection matches a label when the IoU of the two filled
// ellipses is at least the threshold; one to one, best overlap first; `ignore` labels count
// neither way. Times are on one thread (cv::setNumThreads(1)).
//
//   detect_eval [--images N] [--no-scenes] [--scaling] [--picture OUT.png]
//               [--set NAME=DIR]... [--pictures DIR] [--json OUT.json]
//               [--min-score S] [--blur S] [--edge-floor E] [--verbose]
// Prints Markdown tables; --json writes every count (per kind, set, group, size and image)
// for comparing runs. A set whose DIR/gt.json is absent is reported as skipped; so is an
// image whose file is absent (labels of installed images that are not copied here).
// --verbose lists each miss and false detection of the detector.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseDetection.h"
#include "detect_scenes.h"
#include "detect_scoring.h"

using detect_scenes::TrueEllipse;
using detect_scoring::Counts;
using nlohmann::json;

namespace {

// The set tables and JSON keys spell out 0.8 and 0.7 as text, so a change to either constant has
// to be carried into those strings too.
constexpr double kIou = 0.8;       // the main threshold
// Must not exceed kIou: run_set collects the overlapping pairs once at this looser value and
// derives the strict assignment from the same list.
constexpr double kIouLoose = 0.7;  // beside it, for labels noisy by a pixel or two

// The usual recipe, as commonly written.
std::vector<TrueEllipse> usual_recipe(const cv::Mat& grey) {
  cv::Mat blurred, edges;
  cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0);
  // The median grey level comes from a 256-bin histogram of the blurred image: the loop stops at
  // the first level where the running count reaches half the pixels.
  std::vector<int> histogram(256, 0);
  for (int y = 0; y < blurred.rows; ++y)
    for (int x = 0; x < blurred.cols; ++x) ++histogram[blurred.at<unsigned char>(y, x)];
  int median = 0;
  for (long long seen = 0; median < 256; ++median) {
    seen += histogram[median];
    if (2 * seen >= static_cast<long long>(blurred.total())) break;
  }
  // The thresholds follow the median and are clamped to the 8-bit range: a median of 100 gives 66
  // and 133, a median of 200 gives 132 and 255 because 266 is cut off.
  cv::Canny(blurred, edges, std::max(0.0, 0.66 * median), std::min(255.0, 1.33 * median));
  std::vector<std::vector<cv::Point>> contours;
  // CHAIN_APPROX_NONE keeps every contour pixel, so c.size() measures length and the mean residual
  // below weighs the whole outline evenly. RETR_LIST returns all contours without hierarchy, and a
  // closed edge can come back as both an outer and an inner one.
  cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  struct Found {
    TrueEllipse e;
    size_t points;
  };
  std::vector<Found> found;
  for (const std::vector<cv::Point>& c : contours) {
    // cv::fitEllipse needs at least 5 points; 20 also drops fragments too short to determine an
    // ellipse well.
    if (c.size() < 20) continue;
    const cv::RotatedRect r = cv::fitEllipse(c);
    // RotatedRect holds full side lengths and degrees, hence the halving and the conversion.
    // Nothing orders a and b here, so later code takes min and max of the two.
    TrueEllipse e{r.center.x, r.center.y, r.size.width / 2.0, r.size.height / 2.0,
                  r.angle * M_PI / 180.0};
    // Nearly straight contours can give non-finite or enormous axes. The upper limit is the image
    // diagonal (800 px for 640 x 480); the lower one, 6 px, is also where the recall table's
    // smallest size class starts.
    if (!(std::isfinite(e.a) && std::isfinite(e.b)) || std::min(e.a, e.b) < 6 ||
        std::max(e.a, e.b) > std::hypot(grey.cols, grey.rows)) {
      continue;
    }
    // Residual filter: mean distance of the contour from the ellipse (radial, in pixels).
    const double ca = std::cos(e.angle_rad), sa = std::sin(e.angle_rad);
    // In the ellipse's own frame rho is the point's distance from the centre relative to the
    // ellipse along the same ray, 1 on the outline. On a circle of radius 10 a point at distance
    // 12 has rho 1.2 and contributes 0.2 * 12 / 1.2 = 2 px. The floor of 1e-9 keeps a point at the
    // centre from dividing by zero.
    double sum = 0;
    for (const cv::Point& p : c) {
      const double u = (p.x - e.cx) * ca + (p.y - e.cy) * sa;
      const double v = -(p.x - e.cx) * sa + (p.y - e.cy) * ca;
      const double rho = std::sqrt(u * u / (e.a * e.a) + v * v / (e.b * e.b));
      sum += std::abs(rho - 1) * std::hypot(u, v) / std::max(rho, 1e-9);
    }
    if (sum / c.size() > 1.5) continue;
    found.push_back({e, c.size()});
  }
  // Longest contour first, so that the greedy pass below keeps the best supported ellipse of each
  // group of duplicates.
  std::sort(found.begin(), found.end(),
            [](const Found& p, const Found& q) { return p.points > q.points; });
  std::vector<TrueEllipse> kept;
  for (const Found& f : found) {
    bool duplicate = false;
    for (const TrueEllipse& k : kept) {
      // The tolerance is a tenth of the kept ellipse's minor semi-axis but at least 2 px: 5 px for
      // a minor semi-axis of 50, 2 px for 12. Centre and both sorted axes must agree; the angle is
      // not compared.
      const double tol = std::max(2.0, 0.1 * std::min(k.a, k.b));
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

double now_ms() {
  // The steady clock cannot jump with the system time. Its origin is arbitrary, so only
  // differences of two readings mean anything.
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Median over repeats of one call's time.
template <class F>
double time_ms(F&& f, int repeats) {
  // Needs repeats of at least 1, since the middle element is read without a check. An even count
  // yields the upper of the two middle times. f runs every time, so a result it assigns is that of
  // the last run.
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = now_ms();
    f();
    t.push_back(now_ms() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Set while main parses the arguments and only read afterwards, by ours and by the image loading
// in run_set, so scenes and sets are evaluated with the same parameters.
EllipseDetection::DetectionParams g_params;  // the defaults, or as the command line sets
bool g_verbose = false;                      // list the misses and false detections

std::vector<TrueEllipse> ours(const cv::Mat& grey, EllipseDetection::DetectionStats* stats) {
  // Converts the detector's results to the type the scoring uses, so both detectors go through the
  // same matching code. stats may be null when the caller does not need the figures.
  std::vector<EllipseDetection::Detection> found;
  EllipseDetection::detect_ellipses(grey, g_params, found, stats);
  std::vector<TrueEllipse> out;
  for (const auto& d : found) out.push_back({d.centre.x(), d.centre.y(), d.a, d.b, d.angle});
  return out;
}

void list_errors(const std::vector<TrueEllipse>& truth, const std::vector<TrueEllipse>& found,
                 const detect_scoring::Assignment& a, const std::string& what) {
  // A negative index in truth_match or found_match marks an entry without a partner. Ignored
  // labels are not listed as missed. The lines go to standard output, among the tables.
  if (!g_verbose) return;
  auto print = [&](const char* kind, const TrueEllipse& e) {
    std::printf("  %s %s (%.1f, %.1f) %.1f %.1f %.0f°\n", what.c_str(), kind, e.cx, e.cy, e.a,
                e.b, e.angle_rad * 180 / M_PI);
  };
  for (size_t t = 0; t < truth.size(); ++t)
    if (!truth[t].ignore && a.truth_match[t] < 0) print("missed", truth[t]);
  for (size_t d = 0; d < found.size(); ++d)
    if (a.found_match[d] < 0) print("false", found[d]);
}

double median(std::vector<double> v) {
  // Takes a copy because it sorts. Empty input gives 0, and an even count averages the two middle
  // values, unlike time_ms: {1, 2, 4, 9} gives 3.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

json counts_json(const Counts& c) {
  return {{"tp", c.tp}, {"fp", c.fp}, {"fn", c.fn}, {"precision", c.precision()},
          {"recall", c.recall()}, {"f", c.f()}};
}

// -- synthetic scenes --

// Totals of a kind of scene: the counts at kIou, images, labels, clean images, time.
struct SceneTotals {
  // Holds either one image or the sum over many, and add merges the two cases alike. Sums are
  // stored and divided only on output, so adding the kinds together gives correct overall means.
  Counts c;
  int images = 0, truths = 0, clean = 0;
  double ms = 0;
  void add(const SceneTotals& o) {
    c.add(o.c);
    images += o.images;
    truths += o.truths;
    clean += o.clean;
    ms += o.ms;
  }
  json to_json() const {
    json j = counts_json(c);
    j["images"] = images;
    j["labels"] = truths;
    j["clean_images"] = clean;
    // Zero images would divide by zero, so both means fall back to 0.
    j["false_per_image"] = images ? double(c.fp) / images : 0.0;
    j["mean_ms"] = images ? ms / images : 0.0;
    return j;
  }
};

SceneTotals scene_totals(const std::vector<TrueEllipse>& truth, const std::vector<TrueEllipse>& found,
                         double ms, const std::string& what) {
  // Matches and counts one image. An empty what suppresses the error listing, which is how
  // run_scenes keeps the recipe's errors out of the --verbose output.
  const detect_scoring::Assignment a =
      detect_scoring::assign(detect_scoring::overlapping_pairs(truth, found, kIou), kIou);
  if (!what.empty()) list_errors(truth, found, a, what);
  SceneTotals s;
  s.c = detect_scoring::count(truth, a);
  s.images = 1;
  for (const TrueEllipse& t : truth) s.truths += !t.ignore;
  // Clean means no false detection; an image with missed ellipses still qualifies.
  s.clean = s.c.fp == 0;
  s.ms = ms;
  return s;
}

void scene_row(const char* name, const SceneTotals& o, const SceneTotals& u) {
  // At least 1, so that a row without images prints zeros. Image and label counts are taken from o
  // alone because both detectors ran on the same scenes.
  const double n = std::max(1, o.images);
  std::printf("| %s | %d | %d | %.3f | %.3f | %.3f | %.2f | %d | %.3f | %.3f | %.3f | %.2f | %d "
              "| %.2f | %.2f |\n",
              name, o.images, o.truths, o.c.precision(), o.c.recall(), o.c.f(), o.c.fp / n,
              o.clean, u.c.precision(), u.c.recall(), u.c.f(), u.c.fp / n, u.clean, o.ms / n,
              u.ms / n);
}

json run_scenes(int images, int repeats) {
  std::printf("## Synthetic scenes\n\n"
              "640 x 480, %d per kind; IoU >= %.1f, one to one. P, R, F: precision, recall,\n"
              "F-measure; clean images: those without a false detection; times: mean over the\n"
              "images of the median of %d runs.\n\n",
              images, kIou, repeats);
  std::printf("| scenes | images | true ellipses | ours P | ours R | ours F | ours false/image "
              "| ours clean images | recipe P | recipe R | recipe F | recipe false/image "
              "| recipe clean images | ours ms | recipe ms |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  json kinds = json::array();
  SceneTotals all_o, all_u;
  for (detect_scenes::Kind kind : detect_scenes::kAllKinds) {
    SceneTotals ko, ku;
    // The scene number doubles as the seed argument, 1 to images, so a larger --images extends the
    // set of scenes instead of replacing it.
    for (int s = 1; s <= images; ++s) {
      const detect_scenes::Scene scene = detect_scenes::make_scene(kind, 640, 480, s);
      std::vector<TrueEllipse> o, u;
      // The lambdas store their detections in o and u, so the scored results come from the timed
      // calls themselves and no extra run is needed.
      const double to = time_ms([&] { o = ours(scene.image, nullptr); }, repeats);
      const double tu = time_ms([&] { u = usual_recipe(scene.image); }, repeats);
      const std::string what = std::string(detect_scenes::kind_name(kind)) + " " + std::to_string(s);
      ko.add(scene_totals(scene.truth, o, to, what));
      ku.add(scene_totals(scene.truth, u, tu, ""));
    }
    scene_row(detect_scenes::kind_name(kind), ko, ku);
    kinds.push_back({{"kind", detect_scenes::kind_name(kind)}, {"ours", ko.to_json()},
                     {"recipe", ku.to_json()}});
    // Adding the kind totals pools the counts: the overall precision and recall are computed from
    // all detections together, not averaged over the kinds.
    all_o.add(ko);
    all_u.add(ku);
  }
  scene_row("**all**", all_o, all_u);
  // The clutter-only figures are fetched back from the JSON records, after every kind has been
  // run, so this line does not depend on the order of kAllKinds.
  for (const json& k : kinds) {
    if (k["kind"] == detect_scenes::kind_name(detect_scenes::Kind::clutter_only)) {
      std::printf("\nFalse detections per image on the clutter-only scenes: %.3f (recipe %.3f).\n",
                  k["ours"]["false_per_image"].get<double>(),
                  k["recipe"]["false_per_image"].get<double>());
    }
  }
  return {{"images_per_kind", images}, {"iou", kIou}, {"kinds", kinds},
          {"all", {{"ours", all_o.to_json()}, {"recipe", all_u.to_json()}}}};
}

void run_scaling(int repeats) {
  std::printf("\nTime against size (clutter scenes, median of %d runs over 3 seeds, one thread):\n\n",
              repeats);
  std::printf("| size | edge pixels | ours ms | recipe ms | ours ms per 1000 edge pixels |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  const int sizes[3][2] = {{640, 480}, {1280, 960}, {2560, 1920}};
  for (const auto& sz : sizes) {
    // Sums over the three seeds. The table divides them by 3, except in the last column, where the
    // factor cancels: 30 ms over 60000 edge pixels in total is 0.5 ms per 1000.
    double to = 0, tu = 0, edges = 0;
    for (int s = 1; s <= 3; ++s) {
      const detect_scenes::Scene scene =
          detect_scenes::make_scene(detect_scenes::Kind::clutter, sz[0], sz[1], 100 + s);
      EllipseDetection::DetectionStats st;
      to += time_ms([&] { ours(scene.image, &st); }, repeats);
      tu += time_ms([&] { usual_recipe(scene.image); }, repeats);
      edges += st.edge_pixels;
    }
    std::printf("| %d x %d | %.0f | %.2f | %.2f | %.1f |\n", sz[0], sz[1], edges / 3, to / 3,
                tu / 3, 1000 * to / edges);
  }
}

void draw(cv::Mat& canvas, const TrueEllipse& e, double scale, const cv::Scalar& colour,
          int thickness) {
  // cv::ellipse is called with 4 fractional bits (its last argument), so centre and axes are
  // passed in sixteenths of a pixel and outlines are not rounded to whole pixels.
  const double s = 16 * scale;
  // Pixel centres sit at integer coordinates in both conventions; scaling maps the centre of
  // pixel (0, 0) to (scale − 1)/2.
  const double off = (scale - 1) / 2;
  // At scale 4 the offset is 1.5, so a centre at x = 10 lands at 41.5 and is passed as 664. The
  // axes only scale: 5 px becomes 20 px, passed as 320.
  cv::ellipse(canvas, cv::Point(cvRound((e.cx * scale + off) * 16), cvRound((e.cy * scale + off) * 16)),
              cv::Size(cvRound(e.a * s), cvRound(e.b * s)), e.angle_rad * 180 / M_PI, 0, 360,
              colour, thickness, cv::LINE_AA, 4);
}

// The scene picture of the README: the clutter scene (of the first `images`) where the
// recipe falls furthest behind; ours in green, the recipe's in red.
bool write_scene_picture(const std::string& picture, int images) {
  unsigned pick = 1;
  // Starts far below any real gap so that scene 1 is always accepted at first; the strict
  // comparison below then keeps the earliest scene on ties.
  int widest = -1000000;
  for (int s = 1; s <= images; ++s) {
    const detect_scenes::Scene scene =
        detect_scenes::make_scene(detect_scenes::Kind::clutter, 640, 480, s);
    const Counts o = detect_scoring::score(scene.truth, ours(scene.image, nullptr), kIou);
    const Counts u = detect_scoring::score(scene.truth, usual_recipe(scene.image), kIou);
    // Each side scores its hits minus its false detections. With 5 hits and 1 false against 3 hits
    // and 2 false the gap is 4 - 1 = 3.
    const int gap = (o.tp - o.fp) - (u.tp - u.fp);
    if (gap > widest) {
      widest = gap;
      pick = s;
    }
  }
  std::printf("\nPicture: clutter scene %u.\n", pick);
  const detect_scenes::Scene scene =
      detect_scenes::make_scene(detect_scenes::Kind::clutter, 640, 480, pick);
  cv::Mat colour;
  cv::cvtColor(scene.image, colour, cv::COLOR_GRAY2BGR);
  // Colours are in BGR order. The recipe is drawn second and thinner, so a green rim stays visible
  // where both outlines coincide.
  for (const TrueEllipse& d : ours(scene.image, nullptr)) draw(colour, d, 1, cv::Scalar(0, 220, 0), 2);
  for (const TrueEllipse& u : usual_recipe(scene.image)) draw(colour, u, 1, cv::Scalar(0, 0, 255), 1);
  if (!cv::imwrite(picture, colour)) {
    std::fprintf(stderr, "cannot write %s\n", picture.c_str());
    return false;
  }
  return true;
}

// -- labelled sets of real images --

struct ImageResult {
  // Points into the vector of labels owned by run_set, which must outlive the results and must not
  // grow or shrink while they exist.
  const detect_scoring::LabelledImage* label = nullptr;
  std::string path;
  std::vector<TrueEllipse> found;
  detect_scoring::Assignment strict, loose;  // at kIou and kIouLoose
  Counts c, c_loose, recipe;
  double ms = 0, recipe_ms = 0;
};

// Semi-minor axis classes of the recall table, pixels: [from, to).
constexpr double kSizeEdges[] = {6, 12, 25, 50, 100, 1e300};
// One less than the number of entries in kSizeEdges; the two have to change together. The last
// edge only stands for an open upper end.
constexpr int kSizes = 5;

int size_class(const TrueEllipse& e) {
  // Searching from the top means only the lower edges are compared: 30 px fails 100 and 50, passes
  // 25 and gets class 2. A value equal to an edge belongs to the class that starts there.
  const double b = std::min(e.a, e.b);
  for (int k = kSizes - 1; k >= 0; --k)
    if (b >= kSizeEdges[k]) return k;
  return -1;  // under 6 px
}

std::string size_name(int k) {
  char s[32];
  // The top class has no real upper limit, so it prints as ">= 100" instead of a range.
  if (k == kSizes - 1) {
    std::snprintf(s, sizeof s, ">= %.0f", kSizeEdges[k]);
  } else {
    std::snprintf(s, sizeof s, "%.0f-%.0f", kSizeEdges[k], kSizeEdges[k + 1]);
  }
  return s;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool file_exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to an image counts as present, while a directory of
  // that name does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Labels in blue (ignored ones in grey), missed ones in orange; detections matched in
// green, false ones in red. Small images are enlarged so that the outlines can be told apart.
bool write_overlay(const ImageResult& r, const std::string& out) {
  // Read again in colour, since the evaluation kept only a grey image. False is returned for an
  // unreadable image as well as for a failed write.
  cv::Mat image = cv::imread(r.path, cv::IMREAD_COLOR);
  if (image.empty()) return false;
  const int longest = std::max(image.cols, image.rows);
  // Images under 320 px are enlarged by a whole factor of at most 8: 100 px gives 480 / 100 + 1 =
  // 5 and 500 px, while 40 px would give 13 and is held at 8. Nearest-neighbour scaling keeps the
  // pixels as square blocks, which draw's centre offset assumes.
  const int scale = longest < 320 ? std::min(8, 480 / longest + 1) : 1;
  if (scale > 1) cv::resize(image, image, cv::Size(), scale, scale, cv::INTER_NEAREST);
  const std::vector<TrueEllipse>& truth = r.label->truth;
  for (size_t t = 0; t < truth.size(); ++t) {
    const cv::Scalar colour = truth[t].ignore ? cv::Scalar(160, 160, 160)
                              : r.strict.truth_match[t] >= 0 ? cv::Scalar(255, 120, 0)
                                                             : cv::Scalar(0, 140, 255);
    // Only missed labels get the double width; matched and ignored ones stay thin. Detections are
    // drawn afterwards and so lie on top.
    draw(image, truth[t], scale, colour, r.strict.truth_match[t] >= 0 || truth[t].ignore ? 1 : 2);
  }
  for (size_t d = 0; d < r.found.size(); ++d) {
    draw(image, r.found[d], scale,
         r.strict.found_match[d] >= 0 ? cv::Scalar(0, 220, 0) : cv::Scalar(0, 0, 255), 1);
  }
  return cv::imwrite(out, image, {cv::IMWRITE_PNG_COMPRESSION, 9});
}

// Worse first: lower F at kIou, then more errors.
bool worse(const ImageResult& p, const ImageResult& q) {
  // A strict ordering: images equal in both F and error count are not worse than each other, so
  // the earliest one is kept as the worst of its group.
  if (p.c.f() != q.c.f()) return p.c.f() < q.c.f();
  return p.c.fp + p.c.fn > q.c.fp + q.c.fn;
}

json run_set(const std::string& name, const std::string& dir, const std::string& pictures) {
  const std::string gt = dir + "/gt.json";
  // An absent set is no error: it is noted in the output and in the JSON, and the remaining sets
  // still run. Unreadable labels are treated the same way, with the message added.
  if (!file_exists(gt)) {
    std::printf("\n## Set %s\n\n%s is absent: skipped.\n", name.c_str(), gt.c_str());
    return {{"name", name}, {"dir", dir}, {"skipped", true}};
  }
  std::vector<detect_scoring::LabelledImage> labels;
  std::string error;
  if (!detect_scoring::read_labels(gt, labels, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::printf("\n## Set %s\n\nThe labels cannot be read: %s\n", name.c_str(), error.c_str());
    return {{"name", name}, {"dir", dir}, {"skipped", true}, {"error", error}};
  }
  std::vector<ImageResult> results;
  std::vector<std::string> absent;
  for (const detect_scoring::LabelledImage& li : labels) {
    ImageResult r;
    // The address stays valid because labels is not modified once read_labels has filled it;
    // moving r into results later does not affect it.
    r.label = &li;
    r.path = li.file[0] == '/' ? li.file : dir + "/" + li.file;
    if (!file_exists(r.path)) {
      absent.push_back(li.file);
      continue;
    }
    cv::Mat grey;
    if (!EllipseDetection::read_grey_image(r.path, g_params.max_pixels, grey, error)) {
      std::fprintf(stderr, "%s: %s\n", r.path.c_str(), error.c_str());
      // Unreadable and wrongly sized images join the absent list as well, so the summary's count
      // of skipped images and the JSON field cover all three cases.
      absent.push_back(li.file);
      continue;
    }
    // Labels are in pixels of the size they were made at. Scoring them against an image of another
    // size would turn correct detections into misses and false ones.
    if (grey.cols != li.width || grey.rows != li.height) {
      std::fprintf(stderr, "%s: %d x %d, the labels say %d x %d: skipped\n", r.path.c_str(),
                   grey.cols, grey.rows, li.width, li.height);
      absent.push_back(li.file);
      continue;
    }
    r.ms = time_ms([&] { r.found = ours(grey, nullptr); }, 1);
    std::vector<TrueEllipse> recipe;
    r.recipe_ms = time_ms([&] { recipe = usual_recipe(grey); }, 1);
    // Overlaps are computed once, at the looser threshold, and each assign call applies its own. A
    // pair with IoU 0.75 is thus available to the loose assignment and rejected by the strict one.
    const detect_scoring::Pairs pairs = detect_scoring::overlapping_pairs(li.truth, r.found, kIouLoose);
    r.strict = detect_scoring::assign(pairs, kIou);
    r.loose = detect_scoring::assign(pairs, kIouLoose);
    r.c = detect_scoring::count(li.truth, r.strict);
    r.c_loose = detect_scoring::count(li.truth, r.loose);
    r.recipe = detect_scoring::score(li.truth, recipe, kIou);
    list_errors(li.truth, r.found, r.strict, name + ": " + li.file);
    results.push_back(std::move(r));
  }

  // Groups in the order they first appear.
  std::vector<std::string> groups;
  for (const ImageResult& r : results)
    if (std::find(groups.begin(), groups.end(), r.label->group) == groups.end())
      groups.push_back(r.label->group);

  std::printf("\n## Set %s\n\n%s: %zu images", name.c_str(), dir.c_str(), results.size());
  if (!absent.empty()) std::printf(" (%zu more labelled, absent here: skipped)", absent.size());
  std::printf(". One to one, best first, by the IoU of the filled ellipses; ignored labels\n"
              "count neither way. Times: median per image, one thread, one run.\n\n");
  std::printf("| group | images | labels | ignored | P 0.8 | R 0.8 | F 0.8 | P 0.7 | R 0.7 | F 0.7 "
              "| false/image | recipe F 0.8 | ours ms | recipe ms | worst image |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  json jgroups = json::array();
  auto group_row = [&](const std::string& g, bool all) {
    // Builds one table row and its JSON record, either for group g or, with all set, for every
    // image. Counts are pooled before the ratios are taken, so images with many labels weigh more
    // than sparse ones.
    Counts c, cl, cr;
    int n = 0, ignored = 0;
    std::vector<double> ms, rms;
    const ImageResult* worst = nullptr;
    for (const ImageResult& r : results) {
      if (!all && r.label->group != g) continue;
      c.add(r.c);
      cl.add(r.c_loose);
      cr.add(r.recipe);
      ++n;
      for (const TrueEllipse& t : r.label->truth) ignored += t.ignore;
      ms.push_back(r.ms);
      rms.push_back(r.recipe_ms);
      // A pointer is enough because results no longer changes at this point.
      if (!worst || worse(r, *worst)) worst = &r;
    }
    std::string picture;
    if (!all && worst && !pictures.empty()) {
      // Set and group are both part of the name, so pictures of different sets can share a folder.
      // A set "coins" with an unnamed group writes coins_images_worst.png.
      picture = pictures + "/" + name + "_" + (g.empty() ? "images" : g) + "_worst.png";
      if (!write_overlay(*worst, picture)) {
        std::fprintf(stderr, "cannot write %s\n", picture.c_str());
        // A failed picture costs only a message; the cleared name keeps worst_picture out of the
        // JSON record.
        picture.clear();
      }
    }
    const std::string label = all ? "**all**" : g.empty() ? "(none)" : g;
    std::printf("| %s | %d | %d | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.3f "
                "| %.1f | %.1f | %s |\n",
                label.c_str(), n, c.tp + c.fn, ignored, c.precision(), c.recall(), c.f(),
                cl.precision(), cl.recall(), cl.f(), n ? double(c.fp) / n : 0.0, cr.f(),
                median(ms), median(rms), all || !worst ? "" : base_name(worst->label->file).c_str());
    json j = {{"group", all ? "all" : g}, {"images", n}, {"labels", c.tp + c.fn},
              {"ignored", ignored}, {"iou_0.8", counts_json(c)}, {"iou_0.7", counts_json(cl)},
              {"recipe_iou_0.8", counts_json(cr)}, {"median_ms", median(ms)},
              {"recipe_median_ms", median(rms)}};
    if (!all && worst) j["worst_image"] = worst->label->file;
    if (!picture.empty()) j["worst_picture"] = picture;
    return j;
  };
  for (const std::string& g : groups) jgroups.push_back(group_row(g, false));
  // Called after the groups so that the totals form the last row. The total row names no worst
  // image and writes no overlay.
  const json jall = group_row("", true);

  // Recall by semi-minor axis, over the whole set.
  int labels_in[kSizes] = {0}, hit[kSizes] = {0}, hit_loose[kSizes] = {0};
  for (const ImageResult& r : results) {
    for (size_t t = 0; t < r.label->truth.size(); ++t) {
      const TrueEllipse& e = r.label->truth[t];
      const int k = size_class(e);
      // Labels below 6 px have no class, so the labels of this table can add up to fewer than
      // those of the total row.
      if (e.ignore || k < 0) continue;
      ++labels_in[k];
      hit[k] += r.strict.truth_match[t] >= 0;
      hit_loose[k] += r.loose.truth_match[t] >= 0;
    }
  }
  std::printf("\nRecall by semi-minor axis (set %s):\n\n", name.c_str());
  std::printf("| semi-minor px | labels | found 0.8 | R 0.8 | found 0.7 | R 0.7 |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  json jsizes = json::array();
  for (int k = 0; k < kSizes; ++k) {
    // Avoids a division by zero for an empty class, whose recall is printed as 0; the label count
    // beside it tells that apart from a real zero.
    const double n = std::max(1, labels_in[k]);
    std::printf("| %s | %d | %d | %.3f | %d | %.3f |\n", size_name(k).c_str(), labels_in[k],
                hit[k], labels_in[k] ? hit[k] / n : 0.0, hit_loose[k],
                labels_in[k] ? hit_loose[k] / n : 0.0);
    // The open top class is written with a null upper limit, so readers of the JSON do not meet
    // the placeholder edge.
    jsizes.push_back({{"semi_minor_from", kSizeEdges[k]},
                      {"semi_minor_to", k == kSizes - 1 ? json(nullptr) : json(kSizeEdges[k + 1])},
                      {"labels", labels_in[k]}, {"found_0.8", hit[k]}, {"found_0.7", hit_loose[k]}});
  }
  if (!pictures.empty() && !groups.empty()) {
    std::printf("\nThe worst image of each group: %s/%s_<group>_worst.png (labels blue, missed\n"
                "labels orange, ignored grey; detections matched green, false red).\n",
                pictures.c_str(), name.c_str());
  }

  json jimages = json::array();
  for (const ImageResult& r : results) {
    // Counts per image at both thresholds let two runs be compared image by image, which the
    // pooled group figures would hide.
    jimages.push_back({{"file", r.label->file}, {"group", r.label->group},
                       {"tp", r.c.tp}, {"fp", r.c.fp}, {"fn", r.c.fn},
                       {"tp_0.7", r.c_loose.tp}, {"fp_0.7", r.c_loose.fp}, {"fn_0.7", r.c_loose.fn},
                       {"ms", r.ms}});
  }
  return {{"name", name}, {"dir", dir}, {"skipped", false}, {"images", results.size()},
          {"absent", absent}, {"groups", jgroups}, {"all", jall}, {"by_semi_minor", jsizes},
          {"per_image", jimages}};
}

void usage() {
  std::fprintf(stderr,
               "usage: detect_eval [--images N] [--no-scenes] [--scaling] [--picture OUT.png]\n"
               "                   [--set NAME=DIR]... [--pictures DIR] [--json OUT.json]\n"
               "                   [--min-score S] [--blur S] [--edge-floor E] [--verbose]\n");
}

}  // namespace

int main(int argc, char** argv) {
  int images = 20;
  std::string picture, pictures, json_out;
  bool scaling = false, scenes = true;
  std::vector<std::pair<std::string, std::string>> sets;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value but comes last fails its own test, falls through to the final
    // else and ends with the usage text and status 2.
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--images") && has_value) {
      // atoi yields 0 for text that is not a number, so such input, like zero or a negative count,
      // becomes 1 image.
      images = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--picture") && has_value) {
      picture = argv[++i];
    } else if (!std::strcmp(argv[i], "--pictures") && has_value) {
      pictures = argv[++i];
    } else if (!std::strcmp(argv[i], "--json") && has_value) {
      json_out = argv[++i];
    } else if (!std::strcmp(argv[i], "--set") && has_value) {
      const std::string s = argv[++i];
      // Splits at the first '=', so the folder may contain further ones. A missing '=', an empty
      // name or an empty folder is a usage error.
      const size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) {
        usage();
        return 2;
      }
      sets.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    } else if (!std::strcmp(argv[i], "--min-score") && has_value) {
      g_params.min_score = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--blur") && has_value) {
      g_params.blur_sigma = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--edge-floor") && has_value) {
      g_params.edge_floor = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--verbose")) {
      g_verbose = true;
    } else if (!std::strcmp(argv[i], "--scaling")) {
      scaling = true;
    } else if (!std::strcmp(argv[i], "--no-scenes")) {
      scenes = false;
    } else {
      usage();
      return 2;
    }
  }
  // Set before anything is timed, so that OpenCV's own parallel loops do not favour either
  // detector in the comparison.
  cv::setNumThreads(1);
  constexpr int kRepeats = 3;

  json report = {{"iou", {kIou, kIouLoose}}};
  // --scaling and --picture belong to the scene part, so --no-scenes turns them off as well.
  if (scenes) {
    report["scenes"] = run_scenes(images, kRepeats);
    if (scaling) run_scaling(kRepeats);
    // A picture that cannot be written ends the run here, before any set is evaluated and before
    // the JSON report is written.
    if (!picture.empty() && !write_scene_picture(picture, images)) return 1;
  }
  json jsets = json::array();
  for (const auto& s : sets) jsets.push_back(run_set(s.first, s.second, pictures));
  report["sets"] = jsets;
  if (!json_out.empty()) {
    std::ofstream out(json_out);
    out << report.dump(1) << "\n";
    // A failed open leaves the stream in a failed state that the writes do not clear, so this one
    // test covers opening as well as writing.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", json_out.c_str());
      return 1;
    }
  }
  // Skipped sets, absent images and failed overlays do not change the status; they show only in
  // the messages and the report.
  return 0;
}
