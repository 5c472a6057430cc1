// tests/detect_scoring_test.cpp: the detector evaluation's scoring on hand-made cases whose
// answer is known in closed form (the IoU of filled discs and ellipses, which pair a greedy
// best-first matching takes, what an ignore label does), the gt.json reader on good and
// broken files, and the project's own labelled photographs: their labels parse, name
// images of the stated size, lie inside them, and each image's source is documented.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "detect_scoring.h"
#include "test_support.h"

using detect_scoring::TrueEllipse;

namespace {

TrueEllipse circle(double x, double y, double r, bool ignore = false) {
  TrueEllipse e{x, y, r, r, 0.0};
  e.ignore = ignore;
  return e;
}

// Area of the lens common to two discs of radius r, centres d apart.
double lens_area(double r, double d) {
  return 2 * r * r * std::acos(d / (2 * r)) - 0.5 * d * std::sqrt(4 * r * r - d * d);
}

struct IouCase {
  const char* name;
  TrueEllipse p, q;
  double expected;
};

TEST(DetectScoring, IouOfFilledEllipses) {
  const double lens = lens_area(20, 10);
  const IouCase cases[] = {
      {"same disc", circle(50, 40, 20), circle(50, 40, 20), 1.0},
      {"concentric discs", circle(50, 40, 20), circle(50, 40, 18), 0.81},
      {"disjoint discs", circle(0, 0, 10), circle(25, 0, 10), 0.0},
      {"shifted discs", circle(0, 0, 20), circle(10, 0, 20), lens / (2 * M_PI * 400 - lens)},
      // Coaxial ellipses nest: the IoU is the ratio of the areas.
      {"coaxial ellipses", {0, 0, 30, 10, 0.3}, {0, 0, 30, 8, 0.3}, 0.8},
      // An ellipse and the same one turned by π: one and the same region.
      {"angle modulo pi", {5, 5, 30, 10, 0.3}, {5, 5, 30, 10, 0.3 + M_PI}, 1.0},
      // The axes swapped with the angle turned by π/2: the same region again.
      {"axes swapped", {5, 5, 30, 10, 0.3}, {5, 5, 10, 30, 0.3 + M_PI / 2}, 1.0},
      // Crossed: a 30 × 10 ellipse and the same turned by π/2. Each octant of the common
      // part is a sector of the narrower one, (ab/2)·atan(b/a): 4ab·atan(b/a) in all.
      {"crossed ellipses", {0, 0, 30, 10, 0.0}, {0, 0, 30, 10, M_PI / 2},
       4 * 300 * std::atan(10.0 / 30) / (2 * M_PI * 300 - 4 * 300 * std::atan(10.0 / 30))},
  };
  for (const IouCase& c : cases) {
    EXPECT_NEAR(detect_scenes::ellipse_iou(c.p, c.q), c.expected, 0.005) << c.name;
    EXPECT_NEAR(detect_scenes::ellipse_iou(c.q, c.p), c.expected, 0.005) << c.name << " swapped";
  }
}

TEST(DetectScoring, OneToOneBestFirst) {
  // Concentric discs: the IoU of radii r < s is (r/s)².
  const std::vector<TrueEllipse> truth = {circle(50, 50, 10), circle(50, 50, 11)};
  // One detection between the two labels goes to the one it overlaps more (11: 0.911
  // against 0.907); the other label is a miss, not a second hit.
  {
    const std::vector<TrueEllipse> found = {circle(50, 50, 10.5)};
    const detect_scoring::Assignment a =
        detect_scoring::assign(detect_scoring::overlapping_pairs(truth, found, 0.8), 0.8);
    EXPECT_EQ(a.truth_match, (std::vector<int>{-1, 0}));
    EXPECT_EQ(a.found_match, (std::vector<int>{1}));
    EXPECT_NEAR(a.iou[1], std::pow(10.5 / 11, 2), 0.005);
    const detect_scoring::Counts c = detect_scoring::count(truth, a);
    EXPECT_EQ(c.tp, 1);
    EXPECT_EQ(c.fn, 1);
    EXPECT_EQ(c.fp, 0);
  }
  // Best first, not first come: the exact detection of label 0 is taken before the
  // in-between one, which then goes to label 1; both labels are hits.
  {
    const std::vector<TrueEllipse> found = {circle(50, 50, 10.5), circle(50, 50, 10)};
    const detect_scoring::Assignment a =
        detect_scoring::assign(detect_scoring::overlapping_pairs(truth, found, 0.8), 0.8);
    EXPECT_EQ(a.truth_match, (std::vector<int>{1, 0}));
    EXPECT_EQ(detect_scoring::count(truth, a).tp, 2);
  }
  // Two detections of one label: one hit, one false detection.
  {
    const std::vector<TrueEllipse> one = {circle(50, 50, 20)};
    const detect_scoring::Counts c =
        detect_scoring::score(one, {circle(50, 50, 19.5), circle(50, 50, 20.5)}, 0.8);
    EXPECT_EQ(c.tp, 1);
    EXPECT_EQ(c.fp, 1);
    EXPECT_EQ(c.fn, 0);
  }
  // The threshold: IoU 0.75 is a hit at 0.7, a miss and a false detection at 0.8; pairs
  // computed once at 0.7 serve both.
  {
    const std::vector<TrueEllipse> one = {circle(50, 50, 20)};
    const std::vector<TrueEllipse> found = {circle(50, 50, 20 * std::sqrt(0.75))};
    const detect_scoring::Pairs pairs = detect_scoring::overlapping_pairs(one, found, 0.7);
    const detect_scoring::Counts loose = detect_scoring::count(one, detect_scoring::assign(pairs, 0.7));
    const detect_scoring::Counts strict = detect_scoring::count(one, detect_scoring::assign(pairs, 0.8));
    EXPECT_EQ(loose.tp, 1);
    EXPECT_EQ(strict.tp, 0);
    EXPECT_EQ(strict.fn, 1);
    EXPECT_EQ(strict.fp, 1);
  }
}

TEST(DetectScoring, IgnoreLabelsCountNeitherWay) {
  const std::vector<TrueEllipse> truth = {circle(30, 30, 15), circle(100, 30, 15, true),
                                          circle(170, 30, 15, true)};
  // A detection on an ignored label is no false detection; an ignored label left alone
  // is no miss.
  const detect_scoring::Counts c =
      detect_scoring::score(truth, {circle(30, 30, 15), circle(100, 30, 15)}, 0.8);
  EXPECT_EQ(c.tp, 1);
  EXPECT_EQ(c.fp, 0);
  EXPECT_EQ(c.fn, 0);
  EXPECT_DOUBLE_EQ(c.f(), 1.0);
  // Nothing found and only ignored labels: nothing to find, nothing wrong.
  const detect_scoring::Counts none = detect_scoring::score({circle(1, 1, 8, true)}, {}, 0.8);
  EXPECT_EQ(none.tp + none.fp + none.fn, 0);
  EXPECT_DOUBLE_EQ(none.precision(), 1.0);
  EXPECT_DOUBLE_EQ(none.recall(), 1.0);
}

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = test_support::own_temp_dir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(DetectScoring, ReadsLabelsAndRefusesBrokenOnes) {
  const std::string good = write_temp("gt_good.json", R"({"version": 1, "images": [
    {"file": "a.png", "group": "coin", "width": 64, "height": 48, "channels": 1,
     "ellipses": [{"centre": [20.5, 10], "semi_axes": [12, 6], "angle_deg": 90,
                   "kind": "filled", "ignore": false, "tags": ["x"]},
                  {"centre": [3, 4], "semi_axes": [5, 5], "angle_deg": 0, "ignore": true}]},
    {"file": "b.png", "width": 8, "height": 8, "ellipses": []}]})");
  std::vector<detect_scoring::LabelledImage> images;
  std::string error;
  ASSERT_TRUE(detect_scoring::read_labels(good, images, error)) << error;
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].group, "coin");
  EXPECT_EQ(images[1].group, "");
  ASSERT_EQ(images[0].truth.size(), 2u);
  EXPECT_DOUBLE_EQ(images[0].truth[0].cx, 20.5);
  EXPECT_DOUBLE_EQ(images[0].truth[0].a, 12);
  EXPECT_NEAR(images[0].truth[0].angle_rad, M_PI / 2, 1e-15);
  EXPECT_FALSE(images[0].truth[0].ignore);
  EXPECT_TRUE(images[0].truth[1].ignore);

  const char* broken[] = {
      "",                                       // empty
      "{\"images\": [",                         // truncated
      "[1, 2]",                                 // not an object
      R"({"images": [{"file": "a.png", "width": 8, "ellipses": []}]})",   // no height
      R"({"images": [{"file": "a.png", "width": 0, "height": 8, "ellipses": []}]})",
      R"({"images": [{"file": "a.png", "width": 8, "height": 8, "ellipses":
          [{"centre": [1, 1], "semi_axes": [-2, 1], "angle_deg": 0}]}]})",
      R"({"images": [{"file": "a.png", "width": 8, "height": 8, "ellipses":
          [{"centre": [1], "semi_axes": [2, 1], "angle_deg": 0}]}]})",
      R"({"images": [{"file": "a.png", "width": 8, "height": 8, "ellipses":
          [{"centre": [1, 1], "semi_axes": [2, 1], "angle_deg": "0"}]}]})",
      R"({"images": [{"file": "a.png", "width": 8, "height": 8, "ellipses":
          [{"centre": [1, 1], "semi_axes": [2, 1], "angle_deg": 0, "ignore": 1}]}]})",
  };
  int k = 0;
  for (const char* text : broken) {
    const std::string path = write_temp("gt_broken_" + std::to_string(k++) + ".json", text);
    images.assign(1, detect_scoring::LabelledImage());
    error.clear();
    EXPECT_FALSE(detect_scoring::read_labels(path, images, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(images.size(), 1u) << "left untouched on failure: " << text;
  }
  EXPECT_FALSE(detect_scoring::read_labels(test_support::own_temp_dir() + "/no_such.json", images, error));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every labelled photograph: the file is documented in the folder's README, is the size the
// labels say (when present: an image referenced by its installed path may be absent), and
// every label that counts lies wholly inside the image.
TEST(DetectScoring, CommittedPhotographLabels) {
  const std::string dir = std::string(ELLIPSE_TEST_DATA) + "/photos";
  std::vector<detect_scoring::LabelledImage> images;
  std::string error;
  ASSERT_TRUE(detect_scoring::read_labels(dir + "/gt.json", images, error)) << error;
  ASSERT_FALSE(images.empty());
  std::ifstream readme_in(dir + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(readme_in)), std::istreambuf_iterator<char>());
  int present = 0;
  for (const detect_scoring::LabelledImage& im : images) {
    const std::string name = im.file.substr(im.file.find_last_of('/') + 1);
    EXPECT_NE(readme.find(name), std::string::npos) << im.file << " is not in the README";
    EXPECT_FALSE(im.group.empty()) << im.file;
    // Only the texture images are there to hold no ellipse.
    EXPECT_NE(im.truth.empty(), im.group != "texture") << im.file;
    const std::string path = im.file[0] == '/' ? im.file : dir + "/" + im.file;
    if (im.file[0] != '/') {
      EXPECT_TRUE(file_exists(path)) << "committed image missing: " << path;
    }
    if (file_exists(path)) {
      const cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(m.empty()) << path;
      EXPECT_EQ(m.cols, im.width) << path;
      EXPECT_EQ(m.rows, im.height) << path;
      ++present;
    }
    for (const TrueEllipse& e : im.truth) {
      EXPECT_GE(e.a, e.b) << im.file;
      if (e.ignore) continue;
      const double ca = std::cos(e.angle_rad), sa = std::sin(e.angle_rad);
      const double hx = std::hypot(e.a * ca, e.b * sa), hy = std::hypot(e.a * sa, e.b * ca);
      EXPECT_TRUE(e.cx - hx >= -0.5 && e.cx + hx <= im.width - 0.5 && e.cy - hy >= -0.5 &&
                  e.cy + hy <= im.height - 0.5)
          << im.file << ": label at (" << e.cx << ", " << e.cy << ") leaves the image";
    }
  }
  EXPECT_GT(present, 0);
}

}  // namespace
