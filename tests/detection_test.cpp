// tests/detection_test.cpp: the stages of the ellipse detector, each on a small drawn image
// that shows the fault it would have (an edge off its sub-pixel place or with the wrong
// gradient sense, a chain not cut at a corner, an occluded ellipse left in pieces, two
// concentric circles fused, a rectangle or a polygon taken for an ellipse, a ring reported
// twice), and the image reader on good and hostile bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseDetection.h"
#include "detection_stages.h"
#include "reference/direction_step.h"
#include "reference/median_magnitude.h"
#include "reference/support_walk.h"

using namespace EllipseDetection;
using namespace EllipseDetection::stages;

namespace {

constexpr int kShift = 4;  // drawing on the 1/16-pixel grid
// OpenCV's anti-aliased fill reaches about 0.6 px past the nominal outline (from the
// filled area of discs of radius 10 and 50); a fitted edge of a filled shape sits there.
constexpr double kFillGrowth = 0.6;
// Sub-pixel edges of a clean anti-aliased step after the 1-px smoothing: within 0.15 px
// RMS of the outline, and the fitted ellipse within 0.3 px of it.
constexpr double kEdgeRms = 0.15;
constexpr double kFitTolerance = 0.3;

struct Shape {
  double cx, cy, a, b, angle_deg;
};

cv::Mat canvas(int grey = 60, int w = 160, int h = 120) {
  return cv::Mat(h, w, CV_8UC1, cv::Scalar(grey));
}

void fill_ellipse(cv::Mat& m, const Shape& e, int grey) {
  cv::ellipse(m, cv::Point(cvRound(e.cx * 16), cvRound(e.cy * 16)),
              cv::Size(cvRound(e.a * 16), cvRound(e.b * 16)), e.angle_deg, 0, 360,
              cv::Scalar(grey), -1, cv::LINE_AA, kShift);
}

void fill_polygon(cv::Mat& m, const std::vector<cv::Point2d>& corners, int grey) {
  std::vector<cv::Point> p;
  for (const cv::Point2d& c : corners) p.emplace_back(cvRound(c.x * 16), cvRound(c.y * 16));
  cv::fillPoly(m, std::vector<std::vector<cv::Point>>{p}, cv::Scalar(grey), cv::LINE_AA, kShift);
}

std::vector<cv::Point2d> regular_polygon(double cx, double cy, double r, int n, double t0) {
  std::vector<cv::Point2d> p;
  for (int k = 0; k < n; ++k) {
    const double t = t0 + 2 * M_PI * k / n;
    p.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
  }
  return p;
}

// Distance of (x, y) from the circle of centre (cx, cy) and radius r.
double off_circle(double x, double y, double cx, double cy, double r) {
  return std::abs(std::hypot(x - cx, y - cy) - r);
}

struct Stages {
  EdgeMap map;
  std::vector<Chain> chains;
  std::vector<Arc> arcs;
  std::vector<Candidate> candidates;
  explicit Stages(const cv::Mat& grey, const DetectionParams& p = DetectionParams()) {
    find_edges(grey, p, map);
    link_chains(map, chains);
    split_into_arcs(map, chains, arcs);
    group_arcs(map, arcs, p, candidates);
  }
};

std::vector<Detection> detect(const cv::Mat& image) {
  std::vector<Detection> found;
  EXPECT_TRUE(detect_ellipses(image, DetectionParams(), found));
  return found;
}

// ---------------------------------------------------------------------------------------
// Edges.

TEST(Edges, SubPixelOnTheOutlineWithGradientsTowardsTheBrightSide) {
  cv::Mat m = canvas(60);
  const double r = 30;
  fill_ellipse(m, {80.3, 60.7, r, r, 0}, 200);
  EdgeMap map;
  find_edges(m, DetectionParams(), map);
  ASSERT_GT(map.points.size(), 150u);  // the perimeter is 190 px
  double sum = 0;
  for (const EdgePoint& p : map.points) {
    const double d = off_circle(p.x, p.y, 80.3, 60.7, r + kFillGrowth);
    sum += d * d;
    // The disc is brighter: every gradient points towards its centre.
    const double rx = 80.3 - p.x, ry = 60.7 - p.y;
    EXPECT_GT((p.nx * rx + p.ny * ry) / std::hypot(rx, ry), 0.9) << p.x << ' ' << p.y;
    EXPECT_EQ(map.at(p.px, p.py), &p - map.points.data());
  }
  EXPECT_LT(std::sqrt(sum / map.points.size()), kEdgeRms);
}

TEST(Edges, ThresholdsFollowTheImageNothingFoundInNoise) {
  cv::Mat noise(120, 160, CV_16S), noisy;
  cv::RNG rng(3);
  rng.fill(noise, cv::RNG::NORMAL, 120, 12);
  noise.convertTo(noisy, CV_8U);
  EdgeMap map;
  find_edges(noisy, DetectionParams(), map);
  EXPECT_GT(map.high, 1.5 * DetectionParams().edge_floor);  // raised by the noise itself
  EXPECT_TRUE(detect(noisy).empty());
}

TEST(Edges, MapsOfOneSizeKeepTheirOwnBuffers) {
  // The edge stage reuses image-sized buffers from one call to the next: a map still in use
  // must keep its own when another of the same size is made (and when it is remade).
  cv::Mat first = canvas(60), second = canvas(60);
  fill_ellipse(first, {60, 50, 25, 18, 20}, 200);
  fill_ellipse(second, {100, 70, 30, 12, 110}, 10);
  EdgeMap a;
  find_edges(first, DetectionParams(), a);
  const cv::Mat edge = a.edge.clone(), near = a.near.clone();
  const std::vector<EdgePoint> points = a.points;
  ASSERT_GT(points.size(), 100u);
  for (int round = 0; round < 2; ++round) {
    EdgeMap b;
    find_edges(second, DetectionParams(), b);
    find_edges(second, DetectionParams(), b);
    ASSERT_GT(b.points.size(), 100u);
    EXPECT_EQ(cv::countNonZero(a.edge != edge), 0);
    EXPECT_EQ(cv::countNonZero(a.near != near), 0);
    ASSERT_EQ(a.points.size(), points.size());
    for (size_t k = 0; k < points.size(); ++k)
      EXPECT_EQ(a.at(points[k].px, points[k].py), static_cast<int>(k));
  }
}

TEST(Edges, SuppressionAndHysteresisGiveCannysMapBitForBit) {
  // The edge stage's own suppression and hysteresis against cv::Canny on the same
  // gradients: smooth shapes (every gradient direction), noise, and few grey levels and
  // linear ramps (plateaus of equal magnitude, where the > and >= of the comparisons and
  // the fixed-point direction test decide), with edges running into the border; thresholds
  // fractional, zero, swapped and past the cap; sizes down to a few pixels.
  cv::RNG rng(11);
  auto image = [&](int kind, int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC1, cv::Scalar(90));
    if (kind == 0) {
      for (int i = 0; i < 6; ++i) {
        const cv::RotatedRect box(
            cv::Point2f(rng.uniform(-10.f, cols + 10.f), rng.uniform(-10.f, rows + 10.f)),
            cv::Size2f(rng.uniform(4.f, cols * 0.8f + 5), rng.uniform(4.f, rows * 0.8f + 5)),
            rng.uniform(0.f, 180.f));
        cv::ellipse(m, box, cv::Scalar(rng.uniform(0, 256)), cv::FILLED, cv::LINE_AA);
      }
      cv::GaussianBlur(m, m, cv::Size(0, 0), 1.0);
    } else if (kind == 1) {
      rng.fill(m, cv::RNG::NORMAL, 120, 25);
    } else if (kind == 2) {
      cv::Mat noise(rows, cols, CV_8UC1);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
      m = noise / 40 * 40;  // a few levels
    } else {
      const double a = rng.uniform(0.0, 2 * M_PI), c = std::cos(a), s = std::sin(a);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
          const double v = 3 * (c * x + s * y);
          m.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(
              std::fmod(std::abs(v), 160.0) + (((x / 7) + (y / 5)) % 3 == 0 ? 40 : 0));
        }
    }
    return m;
  };
  const int sizes[][2] = {{3, 3}, {4, 9}, {17, 5}, {48, 64}, {91, 173}};
  const double thresholds[][2] = {{20, 50}, {8.5, 21.3}, {0, 30}, {60, 15}, {0, 0},
                                  {40000, 50000}, {3, 40000}, {1.9, 2.1}};
  int edges_seen = 0;
  for (int kind = 0; kind < 4; ++kind) {
    for (const auto& size : sizes) {
      const cv::Mat m = image(kind, size[0], size[1]);
      cv::Mat dx, dy;
      cv::spatialGradient(m, dx, dy, 3, cv::BORDER_REPLICATE);
      cv::Mat squared(m.rows + 2, m.cols + 2, CV_32SC1, cv::Scalar(-1));
      squared_magnitudes(dx, dy, squared);
      for (const auto& t : thresholds) {
        cv::Mat expected, state(m.rows + 2, m.cols + 2, CV_8UC1, cv::Scalar(7));
        cv::Mat got(m.rows, m.cols, CV_8UC1, cv::Scalar(7));
        cv::Canny(dx, dy, expected, t[0], t[1], true);
        suppress_and_link(dx, dy, squared, t[0], t[1], state, got);
        ASSERT_EQ(cv::countNonZero(got != expected), 0)
            << "kind " << kind << ", " << m.cols << " x " << m.rows << ", thresholds " << t[0]
            << ' ' << t[1];
        edges_seen += cv::countNonZero(expected);
      }
    }
  }
  EXPECT_GT(edges_seen, 20000);  // the comparison saw edges, not empty maps
}

TEST(Edges, SmoothingAndSobelAreOpenCVsBitForBit) {
  // The edge stage's own smoothing (σ = 1) and Sobel pass against cv::GaussianBlur and
  // cv::spatialGradient (replicated border) and squared_magnitudes: uniform noise over the whole range, a black and white checkerboard
  // (the largest gradients, the 16-bit sums' limits) and a smooth disc, at sizes with and
  // without the 8- and 16-pixel steps' tails, down to a row or a column.
  cv::RNG rng(7);
  const int sizes[][2] = {{1, 1}, {1, 20}, {20, 1}, {3, 3}, {2, 17}, {5, 9}, {16, 16},
                          {17, 33}, {40, 100}};
  for (int kind = 0; kind < 3; ++kind) {
    for (const auto& size : sizes) {
      cv::Mat m(size[0], size[1], CV_8UC1, cv::Scalar(0));
      if (kind == 0) {
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
      } else if (kind == 1) {
        for (int y = 0; y < m.rows; ++y)
          for (int x = 0; x < m.cols; ++x) m.at<unsigned char>(y, x) = (x + y) % 2 ? 255 : 0;
      } else {
        cv::circle(m, cv::Point(m.cols / 2, m.rows / 2), m.rows / 3 + 1, cv::Scalar(210), cv::FILLED, cv::LINE_AA);
      }
      cv::Mat blurred, smooth(m.rows, m.cols, CV_8UC1, cv::Scalar(7));
      cv::GaussianBlur(m, blurred, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
      gaussian_blur_sigma1(m, smooth);
      cv::Mat dx, dy, squared(m.rows + 2, m.cols + 2, CV_32SC1, cv::Scalar(-1));
      cv::spatialGradient(m, dx, dy, 3, cv::BORDER_REPLICATE);
      squared_magnitudes(dx, dy, squared);
      cv::Mat gx(m.rows, m.cols, CV_16SC1, cv::Scalar(7)), gy = gx.clone();
      cv::Mat got(m.rows + 2, m.cols + 2, CV_32SC1, cv::Scalar(-1));
      sobel_with_squares(m, gx, gy, got);
      const std::string what = "kind " + std::to_string(kind) + ", " + std::to_string(m.cols) + " x " + std::to_string(m.rows);
      EXPECT_EQ(cv::countNonZero(smooth != blurred), 0) << what;
      EXPECT_EQ(cv::countNonZero(gx != dx), 0) << what;
      EXPECT_EQ(cv::countNonZero(gy != dy), 0) << what;
      EXPECT_EQ(cv::countNonZero(got != squared), 0) << what;
    }
  }
}

TEST(Edges, MedianMagnitudeIsTheStraightforwardHistograms) {
  // The median of the magnitudes (every other row and column, four samples at a time and the
  // rest one by one, in two histograms) against one histogram filled pixel by pixel from the
  // gradients: smooth shapes, noise, a flat image (every sample in bin 0) and a ramp (every
  // sample in one bin), at widths below, at and around the four-sample steps and odd ones.
  cv::RNG rng(5);
  const int widths[] = {3, 8, 9, 10, 15, 16, 17, 23, 64, 641};
  for (int kind = 0; kind < 4; ++kind) {
    for (const int cols : widths) {
      const int rows = kind == 1 ? 21 : 40;
      cv::Mat m(rows, cols, CV_8UC1, cv::Scalar(100));
      if (kind == 0) {
        for (int i = 0; i < 4; ++i)
          cv::circle(m, cv::Point(rng.uniform(0, cols), rng.uniform(0, rows)),
                     rng.uniform(2, 20), cv::Scalar(rng.uniform(0, 256)), cv::FILLED, cv::LINE_AA);
      } else if (kind == 1) {
        rng.fill(m, cv::RNG::NORMAL, 120, 40);
      } else if (kind == 3) {
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < cols; ++x) m.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(3 * x + 2 * y);
      }
      cv::Mat smooth, dx, dy;
      cv::GaussianBlur(m, smooth, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
      cv::spatialGradient(smooth, dx, dy, 3, cv::BORDER_REPLICATE);
      EdgeMap map;
      find_edges(m, DetectionParams(), map);
      EXPECT_EQ(map.median, reference::median_magnitude(dx, dy)) << "kind " << kind << ", width " << cols;
    }
  }
}

TEST(Edges, DirectionStepFromSquaresIsTheQuotientsTest) {
  // Every gradient an 8-bit image's Sobel can give (components up to 4 × 255 in size, either
  // sign): the test on the squares takes the step the quotient's test takes, next to the
  // limit too (a squared limit rounded to 0.1465 takes another step for 72 of them). The
  // other component only enters through the magnitude, so its sign is left out.
  long wrong = 0;
  for (int g = -1020; g <= 1020; ++g) {
    for (int other = 0; other <= 1020; ++other) {
      const int m2 = g * g + other * other;
      if (m2 == 0) continue;
      wrong += direction_step(g, m2) != reference::direction_step(g, m2);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Edges, FloorToIntIsTheFloor) {
  for (double v : {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 2.9999999, -2.9999999, 1e-300,
                   -1e-300, 639.5, -0.49999999999999994, 0.49999999999999994, 123456789.75,
                   -123456789.25, 3.0 - 1e-15, -3.0 + 1e-15}) {
    EXPECT_EQ(floor_to_int(v), static_cast<int>(std::floor(v))) << v;
  }
}

// The dilated edge map lets a support walk skip the steps of a sample with no edge pixel
// near: the support must be the same as with every step taken, on textured edges, for
// ellipses of every size (the screen is off for large ones), either polarity and both.
// The edge map of m twice: with its dilated map (the walks screen their samples) and
// without (every step taken).
void screened_and_full(const cv::Mat& m, const DetectionParams& p, EdgeMap& screened,
                       EdgeMap& full) {
  find_edges(m, p, screened);
  ASSERT_FALSE(screened.near.empty());
  find_edges(m, p, full);
  full.near.release();
}

// Walks e on both maps and in the walk's plain form (every step taken, in the order the
// walk first had them, tests/reference/support_walk.h): the same score, coverage, supporters
// and offsets are expected; the screened walk's score and supporters.
void expect_same_walk(const EdgeMap& screened, const EdgeMap& full, const Ellipse& e,
                      int polarity, const DetectionParams& p, const std::string& where,
                      double& score, std::vector<int>& supporters) {
  std::vector<int> s2;
  std::vector<float> o1, o2;
  double c1 = 0, c2 = 0;
  score = ellipse_support(screened, e, polarity, p, supporters, &o1, &c1);
  const double score2 = ellipse_support(full, e, polarity, p, s2, &o2, &c2);
  EXPECT_EQ(score, score2) << where;
  EXPECT_EQ(c1, c2) << where;
  EXPECT_EQ(supporters, s2) << where;
  ASSERT_EQ(o1.size(), o2.size()) << where;
  for (size_t i = 0; i < o1.size(); ++i)
    EXPECT_TRUE(o1[i] == o2[i] || (std::isnan(o1[i]) && std::isnan(o2[i]))) << where;
  const reference::SupportWalk r = reference::support_walk(full, e, polarity, p);
  EXPECT_EQ(score, r.score) << where;
  EXPECT_EQ(c1, r.coverage) << where;
  EXPECT_EQ(supporters, r.supporters) << where;
  ASSERT_EQ(o1.size(), r.offsets.size()) << where;
  for (size_t i = 0; i < o1.size(); ++i)
    EXPECT_TRUE(o1[i] == r.offsets[i] || (std::isnan(o1[i]) && std::isnan(r.offsets[i]))) << where;
}

TEST(Support, SkippedStepsFindNothing) {
  cv::Mat m(240, 320, CV_8UC1);
  cv::RNG rng(11);
  rng.fill(m, cv::RNG::UNIFORM, 40, 90);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 2.0);
  fill_ellipse(m, {120, 110, 60, 40, 25}, 200);
  fill_ellipse(m, {230, 150, 35, 35, 0}, 20);
  DetectionParams p;
  p.edge_floor = 8;  // the texture's edges too
  EdgeMap screened, full;
  screened_and_full(m, p, screened, full);
  int supported = 0;
  for (double cx : {60.0, 120.0, 230.0, 300.0}) {
    for (double a : {8.0, 35.0, 60.5, 120.0, 250.0}) {
      for (int polarity : {1, -1, 0}) {
        Ellipse e;
        e.centre = Eigen::Vector2d(cx, 120);
        e.a = a;
        e.b = 0.7 * a;
        e.angle = 0.4;
        e.theta = ellipse_theta(e.centre, e.a, e.b, e.angle);
        double score = 0;
        std::vector<int> s1;
        expect_same_walk(screened, full, e, polarity, p,
                         std::to_string(cx) + " " + std::to_string(a) + " " +
                             std::to_string(polarity),
                         score, s1);
        supported += static_cast<int>(s1.size());
      }
    }
  }
  EXPECT_GT(supported, 500);  // the walks found edges, not only empty ground
}

// A large ellipse's walk reaches past the near map's radius (1.5 + 0.005 a px): its samples
// are screened at three points along the normal. A clean outline walked from ellipses up to
// 2.8 px inside and outside it, on a blank ground, is found by the steps far from the
// sample's own pixel, and the screened walk must find it exactly as the full one does.
// (A screen that looked at the sample's own pixel alone would miss it.)
TEST(Support, WideScreenFindsAnOutlineBeyondTheNearRadius) {
  cv::Mat m(480, 640, CV_8UC1, cv::Scalar(40));
  fill_ellipse(m, {320, 240, 290, 200, 0}, 200);
  DetectionParams p;
  EdgeMap screened, full;
  screened_and_full(m, p, screened, full);
  for (double off : {-2.6, -2.2, 0.0, 2.2, 2.6}) {
    Ellipse e;
    e.centre = Eigen::Vector2d(320, 240);
    e.a = 290 + off;
    e.b = 200 + off;
    e.angle = 0;
    e.theta = ellipse_theta(e.centre, e.a, e.b, e.angle);
    double score1 = 0;
    std::vector<int> s1;
    expect_same_walk(screened, full, e, 1, p, std::to_string(off), score1, s1);
    // Outside, the outline (its edge pixels half a pixel out) is within the reach all round.
    if (off >= 0) {
      EXPECT_GT(score1, 0.9) << off;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Chains and arcs.

TEST(Chains, EachPixelInOneChainWhateverTheLastCallLeft) {
  // The linking keeps per-pixel buffers from one call to the next: a larger image linked in
  // between (its pixels taken, its gradients left behind) must not change the chains of a
  // smaller one, and no edge pixel may join two chains.
  cv::Mat small = canvas(60), large(400, 520, CV_8UC1, cv::Scalar(40));
  fill_ellipse(small, {60, 50, 25, 18, 20}, 200);
  fill_ellipse(small, {110, 65, 20, 20, 0}, 120);
  for (int i = 0; i < 12; ++i)
    fill_ellipse(large, {40.0 + 40 * i, 60.0 + 25 * (i % 5), 30, 14, 15.0 * i}, 90 + 13 * i);
  EdgeMap small_map, large_map;
  find_edges(small, DetectionParams(), small_map);
  find_edges(large, DetectionParams(), large_map);
  std::vector<Chain> first, between, again;
  link_chains(small_map, first);
  link_chains(large_map, between);
  link_chains(small_map, again);
  ASSERT_GE(first.size(), 2u);
  ASSERT_GE(between.size(), 12u);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].points, first[i].points);
    EXPECT_EQ(again[i].closed, first[i].closed);
  }
  for (const auto* run : {&first, &between}) {
    const EdgeMap& map = run == &first ? small_map : large_map;
    std::vector<int> seen(map.points.size(), 0);
    for (const Chain& c : *run)
      for (int k : c.points) EXPECT_EQ(++seen[k], 1) << k;
  }
}

TEST(Chains, GapsOfOnePixelAreCrossedWhereverTheyAre) {
  // Runs of edge pixels with one pixel missing, drawn by hand: the walk steps from
  // neighbour to neighbour and across the gap, to a pixel two steps away, and the run is
  // one chain. The walk starts at a run's
  // first pixel in raster order, so a straight run crosses its gap forwards only (one
  // offset of each opposite pair); runs next to the border reach past the image with their
  // offsets.
  struct Run {
    int x0, y0;          // the first pixel
    int ax, ay, bx, by;  // the steps, alternating
    int gap;             // the pixel left out (its neighbours a two-step offset apart)
  };
  const Run runs[] = {
      {10, 20, 1, 0, 1, 0, 6},    {20, 10, 0, 1, 0, 1, 6},   {8, 8, 1, 1, 1, 1, 6},
      {8, 40, 1, -1, 1, -1, 6},   {8, 20, 1, 0, 1, 1, 5},    {8, 30, 1, 0, 1, -1, 5},
      {20, 6, 0, 1, 1, 1, 5},     {30, 6, 0, 1, -1, 1, 5},   {1, 10, 0, 1, 0, 1, 6},
      {46, 10, 0, 1, 0, 1, 6},    {10, 1, 1, 0, 1, 0, 6},    {10, 46, 1, 0, 1, 0, 6},
      {1, 30, 1, 0, 1, 0, 1},     {2, 30, 1, -1, 1, -1, 1},
  };
  constexpr int kSize = 48, kPixels = 12;
  for (const Run& run : runs) {
    std::vector<cv::Point> pixels;
    cv::Point p(run.x0, run.y0);
    for (int i = 0; i < kPixels; ++i) {
      if (i != run.gap) pixels.push_back(p);
      p += i % 2 == 0 ? cv::Point(run.ax, run.ay) : cv::Point(run.bx, run.by);
    }
    std::sort(pixels.begin(), pixels.end(), [](const cv::Point& u, const cv::Point& v) {
      return u.y != v.y ? u.y < v.y : u.x < v.x;
    });
    const double dx = run.ax + run.bx, dy = run.ay + run.by, len = std::hypot(dx, dy);
    EdgeMap map;
    map.width = map.height = kSize;
    map.edge = cv::Mat::zeros(kSize, kSize, CV_8UC1);
    map.index = std::shared_ptr<int[]>(new int[kSize * kSize]);
    for (const cv::Point& q : pixels) {
      EdgePoint e;
      e.x = static_cast<float>(q.x);
      e.y = static_cast<float>(q.y);
      e.nx = static_cast<float>(-dy / len);  // across the run
      e.ny = static_cast<float>(dx / len);
      e.mag = 100;
      e.px = q.x;
      e.py = q.y;
      map.index[q.y * kSize + q.x] = static_cast<int>(map.points.size());
      map.edge.at<unsigned char>(q) = 255;
      map.points.push_back(e);
    }
    std::vector<Chain> chains;
    link_chains(map, chains);
    ASSERT_EQ(chains.size(), 1u) << "run from " << run.x0 << ", " << run.y0;
    EXPECT_EQ(chains[0].points.size(), pixels.size()) << "run from " << run.x0 << ", " << run.y0;
  }
  // A circle's outline opened on its left or its right, walked both ways from its top: one
  // walk goes down one side, round the bottom and up the other, so that between them the
  // gaps are crossed going up and down, left and right (a screen of the gap's far pixels
  // that looked only at those below and beside breaks it in three).
  for (const double open_at : {M_PI, 0.0}) {
    cv::Mat m = canvas(60, 80, 80);
    fill_ellipse(m, {40, 40, 18, 18, 0}, 200);
    EdgeMap map;
    find_edges(m, DetectionParams(), map);
    for (const EdgePoint& q : map.points) {
      const double t = std::atan2(q.y - 40, q.x - 40);
      if (std::abs(std::remainder(t - open_at, 2 * M_PI)) < 0.35) {
        map.edge.at<unsigned char>(q.py, q.px) = 0;
      }
    }
    std::vector<Chain> chains;
    link_chains(map, chains);
    ASSERT_EQ(chains.size(), 1u);
    const std::vector<int> whole = chains[0].points;
    for (size_t i = 3; i < whole.size(); i += 6) {  // every sixth pixel left out
      const EdgePoint& q = map.points[whole[i]];
      map.edge.at<unsigned char>(q.py, q.px) = 0;
    }
    link_chains(map, chains);
    // One chain still, along the whole outline (its path may differ by a pixel here and
    // there, where a gap leaves another pixel nearer).
    ASSERT_EQ(chains.size(), 1u) << open_at;
    EXPECT_GE(chains[0].points.size(), whole.size() - whole.size() / 6 - 4) << open_at;
  }
}

TEST(Arcs, HalfDiscGivesOneArcCutAtItsCorners) {
  // A half disc: a semicircle joined to its diameter at two right-angle corners. The
  // outline is one chain or two; the arc must end at the corners and the diameter, straight,
  // must be dropped.
  cv::Mat m = canvas(60);
  std::vector<cv::Point2d> half;
  for (int k = 0; k <= 64; ++k) {
    const double t = M_PI * k / 64;
    half.emplace_back(80 + 40 * std::cos(t), 40 + 40 * std::sin(t));
  }
  fill_polygon(m, half, 200);
  const Stages s(m);
  ASSERT_EQ(s.arcs.size(), 1u);
  // On the semicircle, but for the few pixels at its ends where the corners round it off.
  size_t near = 0;
  for (int k : s.arcs[0].points) {
    const EdgePoint& p = s.map.points[k];
    const double d = off_circle(p.x, p.y, 80, 40, 40 + kFillGrowth);
    EXPECT_LT(d, 2.0) << p.x << ' ' << p.y;
    near += d < 0.5;
  }
  EXPECT_GT(near, 0.9 * s.arcs[0].points.size());
  EXPECT_GT(s.arcs[0].length, 0.8 * M_PI * 40);
  EXPECT_EQ(s.arcs[0].polarity, 1);  // bright inside: gradients towards the centre
}

TEST(Arcs, ADiscCutByAChordEndsAtTheChord) {
  // A disc cut by a chord, where the outline turns by 45–55° onto the chord: more than a
  // smooth outline of that size turns at one vertex of the polygon (about 40° at radius 16,
  // 30° at 25), less than a right angle. Had the arc run on along the chord, its fit would
  // be pulled off the circle (as where the edge of a cell runs onto its neighbour's).
  struct Case {
    double r, turn_deg;
  };
  for (const Case c : {Case{25, 45}, Case{25, 50}, Case{16, 55}}) {
    SCOPED_TRACE(std::to_string(c.r) + " px, " + std::to_string(c.turn_deg) + " deg");
    const double cx = 60, cy = 60, d = c.r * std::cos(c.turn_deg * M_PI / 180);
    const double t0 = std::acos(d / c.r);  // the chord at x = cx + d, from -t0 to t0
    cv::Mat m = canvas(60, 120, 120);
    std::vector<cv::Point2d> shape;
    for (int k = 0; k <= 96; ++k) {
      const double t = t0 + (2 * M_PI - 2 * t0) * k / 96;
      shape.emplace_back(cx + c.r * std::cos(t), cy + c.r * std::sin(t));
    }
    fill_polygon(m, shape, 200);
    const Stages s(m);
    ASSERT_FALSE(s.arcs.empty());
    // On the circle, but for the few pixels at the ends where the corners round it off.
    double on_circle = 0;
    size_t points = 0, near = 0;
    for (const Arc& arc : s.arcs) {
      for (int k : arc.points) {
        const EdgePoint& p = s.map.points[k];
        const double off = off_circle(p.x, p.y, cx, cy, c.r + kFillGrowth);
        EXPECT_LT(off, 2.0) << p.x << ' ' << p.y;
        near += off < 0.5;
      }
      points += arc.points.size();
      on_circle += arc.length;
    }
    EXPECT_GT(near, 0.9 * points);
    EXPECT_GT(on_circle, 0.8 * (2 * M_PI - 2 * t0) * c.r);
  }
}

TEST(Arcs, RectangleAndTriangleGiveNoArcAndNoCandidate) {
  cv::Mat m = canvas(60);
  fill_polygon(m, {{20, 20}, {90, 30}, {85, 80}, {15, 70}}, 200);
  fill_polygon(m, {{110, 20}, {150, 60}, {105, 95}}, 160);
  const Stages s(m);
  EXPECT_FALSE(s.chains.empty());
  EXPECT_TRUE(s.arcs.empty());
  EXPECT_TRUE(s.candidates.empty());
}

TEST(Arcs, SmallClosedEllipseKeptWhole) {
  // Semi-minor axis 6: at pixel scale all corners, but closed and turning one way.
  cv::Mat m = canvas(60, 60, 60);
  fill_ellipse(m, {30.2, 29.6, 11, 6, 30}, 200);
  const Stages s(m);
  ASSERT_EQ(s.arcs.size(), 1u);
  EXPECT_TRUE(s.arcs[0].closed);
  const std::vector<Detection> found = detect(m);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].b, 6 + kFillGrowth, kFitTolerance);
}

// ---------------------------------------------------------------------------------------
// Grouping.

TEST(Grouping, TwoArcsOfAnOccludedEllipseGroupedAndFitted) {
  // A bar across the middle cuts the outline into two arcs, far apart along it.
  cv::Mat m = canvas(60);
  const Shape e{80, 60, 50, 32, 10};
  fill_ellipse(m, e, 200);
  fill_polygon(m, {{60, -5}, {95, -5}, {95, 125}, {60, 125}}, 120);
  const Stages s(m);
  bool grouped = false;
  for (const Candidate& c : s.candidates) grouped = grouped || c.arcs.size() >= 2;
  EXPECT_TRUE(grouped);
  const std::vector<Detection> found = detect(m);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].centre.x(), e.cx, kFitTolerance);
  EXPECT_NEAR(found[0].centre.y(), e.cy, kFitTolerance);
  EXPECT_NEAR(found[0].a, e.a + kFillGrowth, kFitTolerance);
  EXPECT_NEAR(found[0].b, e.b + kFillGrowth, kFitTolerance);
  EXPECT_NEAR(found[0].angle * 180 / M_PI, e.angle_deg, 1.0);
  EXPECT_LT(found[0].score, 0.9);  // the bar hides part of it
}

TEST(Grouping, ConcentricCirclesKeptApart) {
  // A bright disc on a mid-grey one: two outlines 12 px apart, both of polarity +1.
  cv::Mat m = canvas(40);
  fill_ellipse(m, {80, 60, 45, 45, 0}, 130);
  fill_ellipse(m, {80, 60, 33, 33, 0}, 230);
  const Stages s(m);
  for (const Candidate& c : s.candidates) {
    bool inner = false, outer = false;
    for (int i : c.arcs) {
      const EdgePoint& p = s.map.points[s.arcs[i].points[0]];
      (std::hypot(p.x - 80, p.y - 60) < 39 ? inner : outer) = true;
    }
    EXPECT_FALSE(inner && outer) << "a candidate mixes both circles";
  }
  const std::vector<Detection> found = detect(m);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(std::max(found[0].a, found[1].a), 45 + kFillGrowth, kFitTolerance);
  EXPECT_NEAR(std::min(found[0].a, found[1].a), 33 + kFillGrowth, kFitTolerance);
}

TEST(Grouping, LongFlatArcsOfALargeEllipseJoined) {
  // Of a large ellipse only the flat arcs at the ends of its minor axis are seen (bars hide
  // the rest), on a noisy image: each arc's own fit is far off the ellipse (about 45 x 7 px
  // for 120 x 60), so neither arc lies on the other's. Fitted together they give it.
  cv::Mat m = canvas(60, 280, 180);
  const Shape e{140, 90, 120, 60, 0};
  fill_ellipse(m, e, 200);
  fill_polygon(m, {{-5, -5}, {95, -5}, {95, 185}, {-5, 185}}, 120);
  fill_polygon(m, {{185, -5}, {285, -5}, {285, 185}, {185, 185}}, 120);
  cv::Mat noise(m.size(), CV_16SC1), noisy;
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  m.convertTo(noisy, CV_16SC1);
  noisy += noise;
  noisy.convertTo(m, CV_8UC1);
  const Stages s(m);
  int top = -1, bottom = -1;
  for (size_t i = 0; i < s.arcs.size(); ++i) {
    if (s.arcs[i].length < 60) continue;
    const EdgePoint& p = s.map.points[s.arcs[i].points[s.arcs[i].points.size() / 2]];
    (p.y < e.cy ? top : bottom) = static_cast<int>(i);
  }
  ASSERT_GE(top, 0);
  ASSERT_GE(bottom, 0);
  for (int i : {top, bottom}) {  // the fault: each arc's own fit is nowhere near
    const std::vector<int>& pts = s.arcs[i].points;
    Ellipse own;
    const std::vector<int> middle(pts.begin() + pts.size() / 8, pts.end() - pts.size() / 8);
    if (fit_direct(s.map, middle, 64, own)) {
      EXPECT_LT(own.b, 0.5 * e.b);
    }
  }
  int joined = 0;
  for (const Candidate& c : s.candidates) {
    if (!std::count(c.arcs.begin(), c.arcs.end(), top) ||
        !std::count(c.arcs.begin(), c.arcs.end(), bottom))
      continue;
    ++joined;
    std::vector<int> pooled;
    for (int i : c.arcs) {
      pooled.insert(pooled.end(), s.arcs[i].points.begin(), s.arcs[i].points.end());
    }
    Ellipse f;
    ASSERT_TRUE(fit_direct(s.map, pooled, 128, f));
    EXPECT_NEAR(f.centre.x(), e.cx, 1.0);
    EXPECT_NEAR(f.centre.y(), e.cy, 1.0);
    EXPECT_NEAR(f.a, e.a, 0.1 * e.a);  // the least determined by two flat arcs
    EXPECT_NEAR(f.b, e.b, 2.0);
  }
  EXPECT_EQ(joined, 1) << "the two arcs in one candidate";
}

TEST(Grouping, SpentArcsMakeNoCandidateAndLeaveTheRestAsTheyWere) {
  // Candidates without spent arcs are those of the grouping without them, the same arcs in
  // the same order, however the spent arcs were placed: as seeds, joining others, in pairs.
  // Scenes with single and occluded ellipses, and the flat arcs of a large one that only a
  // pair gives.
  cv::Mat several = canvas(60, 240, 160);
  fill_ellipse(several, {60, 55, 40, 28, 15}, 200);
  fill_ellipse(several, {170, 60, 45, 30, -25}, 30);
  fill_ellipse(several, {120, 120, 36, 22, 80}, 180);
  fill_polygon(several, {{100, -5}, {125, -5}, {125, 165}, {100, 165}}, 110);
  cv::Mat flat = canvas(60, 280, 180);
  fill_ellipse(flat, {140, 90, 120, 60, 0}, 200);
  fill_polygon(flat, {{-5, -5}, {95, -5}, {95, 185}, {-5, 185}}, 120);
  fill_polygon(flat, {{185, -5}, {285, -5}, {285, 185}, {185, 185}}, 120);
  fill_ellipse(flat, {50, 60, 30, 20, 0}, 220);
  for (cv::Mat* scene : {&several, &flat}) {  // noisy, so that the flat arcs pair
    cv::Mat noise(scene->size(), CV_16SC1), noisy;
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    scene->convertTo(noisy, CV_16SC1);
    noisy += noise;
    noisy.convertTo(*scene, CV_8UC1);
  }
  for (const cv::Mat* scene : {&several, &flat}) {
    const Stages s(*scene);
    const size_t n = s.arcs.size();
    ASSERT_GE(n, 4u);
    bool grouped = false;
    for (const Candidate& c : s.candidates) grouped = grouped || c.arcs.size() >= 2;
    EXPECT_TRUE(grouped);
    std::vector<std::vector<char>> patterns;
    for (size_t i = 0; i < n; ++i) {  // each arc alone
      patterns.emplace_back(n, 0);
      patterns.back()[i] = 1;
    }
    patterns.emplace_back(n, 0);  // none
    patterns.emplace_back(n, 1);  // all
    patterns.emplace_back(n, 0);  // every other one
    for (size_t i = 0; i < n; i += 2) patterns.back()[i] = 1;
    for (const std::vector<char>& spent : patterns) {
      std::vector<std::vector<int>> expected, got;
      for (const Candidate& c : s.candidates) {
        bool holds = false;
        for (int i : c.arcs) holds = holds || spent[i];
        if (!holds) expected.push_back(c.arcs);
      }
      std::vector<Candidate> candidates;
      group_arcs(s.map, s.arcs, DetectionParams(), candidates, &spent);
      for (const Candidate& c : candidates) got.push_back(c.arcs);
      std::string which;
      for (char c : spent) which += c ? '1' : '0';
      EXPECT_EQ(got, expected) << "spent " << which;
    }
  }
}

TEST(Grouping, APairsShortThirdArcJustOutsideItsReachJoins) {
  // Edge points (no image) of a 100 x 58 ellipse: the flat arcs at the ends of its minor
  // axis, the top one running 5 px off over its first 20 px (where an occluder meets it), and
  // a short arc at one end of its major axis. The two flat arcs' joint fit is about 10 px
  // long there, the short arc 5-8 px inside it: outside a pair's tight reach, but the
  // union's fit with it is the ellipse.
  const double cx = 300, cy = 200, a = 100, b = 58;
  EdgeMap map;
  map.width = 600;
  map.height = 400;
  std::vector<Arc> arcs;
  auto add = [&](double from_deg, double to_deg, double bend, double bend_length) {
    Arc arc;
    arc.polarity = 1;
    const double t0 = from_deg * M_PI / 180, t1 = to_deg * M_PI / 180;
    const int n = static_cast<int>(std::ceil((t1 - t0) * 0.5 * (a + b)));
    Eigen::Vector2d last;
    for (int i = 0; i <= n; ++i) {
      const double t = t0 + (t1 - t0) * i / n;
      const Eigen::Vector2d on(cx + a * std::cos(t), cy + b * std::sin(t));
      const Eigen::Vector2d out = Eigen::Vector2d(std::cos(t) / a, std::sin(t) / b).normalized();
      if (i > 0) arc.length += (on - last).norm();
      last = on;
      const double off = (arc.length < bend_length ? bend * (1 - arc.length / bend_length) : 0) +
                         0.15 * std::sin(2.7 * map.points.size());  // a little scatter
      const Eigen::Vector2d p = on + off * out;
      EdgePoint q;
      q.x = static_cast<float>(p.x());
      q.y = static_cast<float>(p.y());
      q.nx = static_cast<float>(-out.x());  // brighter inside
      q.ny = static_cast<float>(-out.y());
      q.mag = 100;
      q.px = static_cast<int>(std::lround(p.x()));
      q.py = static_cast<int>(std::lround(p.y()));
      arc.points.push_back(static_cast<int>(map.points.size()));
      map.points.push_back(q);
    }
    arcs.push_back(arc);
  };
  add(245, 295, 5, 20);  // top
  add(65, 115, 0, 0);    // bottom
  add(-12, 12, 0, 0);    // the end of the major axis
  std::vector<Candidate> candidates;
  group_arcs(map, arcs, DetectionParams(), candidates);
  int joined = 0;
  for (const Candidate& c : candidates) {
    if (!std::count(c.arcs.begin(), c.arcs.end(), 0) ||
        !std::count(c.arcs.begin(), c.arcs.end(), 1))
      continue;
    ++joined;
    EXPECT_EQ(c.arcs, std::vector<int>({0, 1, 2}));
    std::vector<int> pooled;
    for (int i : c.arcs) {
      pooled.insert(pooled.end(), arcs[i].points.begin(), arcs[i].points.end());
    }
    Ellipse f;
    ASSERT_TRUE(fit_direct(map, pooled, 128, f));
    EXPECT_NEAR(f.a, a, 0.05 * a);
    EXPECT_NEAR(f.b, b, 1.0);
  }
  EXPECT_EQ(joined, 1);
}

TEST(Grouping, AnArcRunningOnPastTheOthersEndIsFittedWithoutItsRunOn) {
  // The two arcs of a cat's eye (30.9 x 22.2 px at (319.4, 137.0), 124 degrees), as the edge
  // stage gives them on chelsea.jpg: the upper lid's arc runs on past the outer corner, smoothly
  // and turning the same way, onto the lid's fold (its last fifth 3-6 px off), beside the lower
  // lid's first points. Neither arc's own fit takes in the other, the run-on end puts the lower
  // arc outside the upper one's chord, and the joint fit of the whole arcs misses them by 1.8
  // px. The pair is found with the run-on left out, its fit on the points it gives near the
  // eye. Points: x, y and the unit gradient.
  const std::vector<std::array<float, 4>> upper = {
      {294.32, 144.00, -1.000, -0.023}, {294.40, 143.00, -0.998, -0.058}, {294.56, 142.00, -0.997, -0.081}, {294.72, 141.00, -0.997, -0.072},
      {294.83, 140.00, -0.999, -0.050}, {294.92, 139.00, -0.997, -0.072}, {295.06, 138.00, -0.992, -0.123}, {295.27, 137.00, -0.986, -0.168},
      {295.55, 136.00, -0.981, -0.192}, {295.81, 135.00, -0.974, -0.225}, {296.06, 134.00, -0.966, -0.259}, {296.37, 133.00, -0.958, -0.287},
      {296.75, 132.00, -0.947, -0.323}, {297.11, 131.00, -0.926, -0.378}, {297.45, 130.45, -0.912, -0.410}, {298.19, 129.19, -0.893, -0.450},
      {298.97, 127.97, -0.897, -0.443}, {299.26, 127.26, -0.873, -0.488}, {300.10, 126.10, -0.812, -0.583}, {301.04, 125.04, -0.775, -0.631},
      {302.00, 124.00, -0.782, -0.623}, {302.95, 122.95, -0.788, -0.616}, {303.92, 121.92, -0.762, -0.648}, {304.91, 120.91, -0.730, -0.684},
      {305.97, 119.97, -0.680, -0.733}, {306.57, 119.57, -0.683, -0.730}, {307.74, 118.74, -0.643, -0.766}, {308.94, 117.94, -0.601, -0.800},
      {309.62, 117.62, -0.611, -0.792}, {310.83, 116.83, -0.577, -0.816}, {312.03, 116.03, -0.544, -0.839}, {312.70, 115.70, -0.520, -0.854},
      {313.97, 114.97, -0.478, -0.879}, {315.28, 114.28, -0.432, -0.902}, {316.00, 114.05, -0.375, -0.927}, {317.12, 113.12, -0.386, -0.922},
      {317.77, 112.77, -0.383, -0.924}, {318.93, 111.93, -0.414, -0.910}, {320.00, 111.39, -0.344, -0.939}, {321.00, 110.91, -0.252, -0.968},
      {322.00, 110.57, -0.191, -0.982}, {323.00, 110.27, -0.184, -0.983}, {324.00, 110.08, -0.157, -0.988}, {325.00, 109.95, -0.118, -0.993},
      {326.00, 109.83, -0.086, -0.996}, {327.00, 109.72, -0.107, -0.994}, {328.00, 109.56, -0.198, -0.980}, {329.00, 109.30, -0.258, -0.966},
      {330.00, 109.11, -0.245, -0.970}, {331.00, 109.01, -0.213, -0.977}, {332.00, 109.00, -0.126, -0.992}, {333.00, 109.07, 0.005, -1.000},
      {334.00, 109.17, 0.116, -0.993}, {335.00, 109.30, 0.178, -0.984}, {336.00, 109.47, 0.206, -0.979}, {337.00, 109.63, 0.199, -0.980},
      {338.00, 109.79, 0.199, -0.980}, {339.00, 109.91, 0.190, -0.982}, {340.00, 109.98, 0.207, -0.978}, {341.00, 110.08, 0.242, -0.970},
      {342.00, 110.22, 0.265, -0.964}, {343.00, 110.39, 0.270, -0.963}, {344.05, 110.95, 0.406, -0.914}, {345.43, 111.57, 0.671, -0.742},
      {346.09, 111.91, 0.684, -0.730}, {346.79, 112.21, 0.663, -0.749}, {348.12, 112.88, 0.778, -0.629}, {349.47, 113.53, 0.857, -0.514},
      {350.11, 113.89, 0.817, -0.576}, {351.28, 114.72, 0.777, -0.630}, {352.35, 115.65, 0.646, -0.763}, {353.43, 116.57, 0.692, -0.722},
      {354.30, 117.70, 0.834, -0.551}, {354.84, 119.16, 0.884, -0.468}, {354.99, 120.01, 0.884, -0.468}, {355.12, 120.88, 0.816, -0.578},
      {355.07, 121.93, 0.707, -0.707}, {355.81, 123.19, 0.502, -0.865},
  };
  const std::vector<std::array<float, 4>> lower = {
      {342.50, 117.00, 0.999, -0.034}, {343.05, 118.00, 0.979, -0.204}, {343.50, 119.00, 0.940, -0.341}, {343.49, 119.51, 0.916, -0.401},
      {344.03, 121.00, 0.954, -0.298}, {344.06, 122.00, 0.999, -0.040}, {343.86, 123.00, 0.972, 0.236}, {343.64, 124.00, 0.941, 0.337},
      {343.48, 125.00, 0.971, 0.239}, {343.46, 126.00, 0.985, 0.171}, {343.55, 127.00, 0.981, 0.193}, {343.59, 128.00, 0.981, 0.196},
      {343.58, 129.00, 0.986, 0.169}, {343.59, 130.00, 0.993, 0.118}, {343.60, 131.00, 0.994, 0.110}, {343.60, 132.00, 0.993, 0.116},
      {343.68, 133.00, 0.990, 0.141}, {343.70, 134.00, 0.983, 0.186}, {343.60, 135.00, 0.973, 0.232}, {343.44, 136.00, 0.970, 0.244},
      {343.33, 137.00, 0.976, 0.216}, {343.18, 138.00, 0.982, 0.189}, {342.97, 139.00, 0.979, 0.206}, {342.76, 140.00, 0.974, 0.226},
      {342.57, 141.00, 0.973, 0.232}, {342.27, 142.00, 0.960, 0.280}, {341.73, 143.00, 0.950, 0.312}, {341.12, 144.00, 0.944, 0.331},
      {340.74, 145.00, 0.924, 0.383}, {340.64, 145.64, 0.910, 0.414}, {339.94, 146.94, 0.898, 0.440}, {339.19, 148.19, 0.866, 0.501},
      {338.34, 149.34, 0.851, 0.525}, {337.44, 150.44, 0.879, 0.478}, {337.09, 151.09, 0.891, 0.454}, {336.33, 152.33, 0.898, 0.441},
      {336.00, 153.00, 0.874, 0.487}, {335.20, 154.20, 0.810, 0.587}, {334.35, 155.35, 0.789, 0.614}, {333.37, 156.37, 0.803, 0.596},
      {332.49, 157.49, 0.744, 0.668}, {331.48, 158.48, 0.578, 0.816}, {330.24, 159.24, 0.519, 0.855}, {328.98, 159.98, 0.542, 0.841},
      {327.72, 160.72, 0.523, 0.853}, {327.08, 161.08, 0.477, 0.879}, {325.67, 161.67, 0.419, 0.908}, {324.99, 161.99, 0.435, 0.900},
      {323.58, 162.58, 0.453, 0.891}, {322.96, 162.96, 0.413, 0.911}, {322.00, 163.36, 0.337, 0.942}, {321.00, 163.72, 0.263, 0.965},
      {320.00, 163.98, 0.240, 0.971}, {319.00, 164.18, 0.228, 0.974}, {318.00, 164.39, 0.221, 0.975}, {317.00, 164.62, 0.196, 0.981},
      {316.00, 164.81, 0.183, 0.983}, {315.00, 164.96, 0.167, 0.986}, {314.00, 165.08, 0.148, 0.989}, {313.00, 165.19, 0.107, 0.994},
      {312.00, 165.28, 0.030, 1.000}, {311.00, 165.28, -0.055, 0.998}, {310.00, 165.21, -0.108, 0.994}, {309.00, 165.10, -0.113, 0.994},
      {308.00, 164.95, -0.125, 0.992}, {307.00, 164.71, -0.186, 0.983}, {306.00, 164.39, -0.294, 0.956}, {305.00, 164.08, -0.319, 0.948},
      {304.00, 163.73, -0.323, 0.946}, {303.00, 163.36, -0.351, 0.936}, {302.00, 163.06, -0.341, 0.940}, {301.00, 162.73, -0.324, 0.946},
      {300.00, 162.25, -0.351, 0.936}, {299.00, 161.73, -0.151, 0.988},
  };
  EdgeMap map;
  map.width = 451;
  map.height = 300;
  std::vector<Arc> arcs;
  for (const auto* points : {&upper, &lower}) {
    Arc arc;
    arc.polarity = -1;
    for (const auto& p : *points) {
      EdgePoint q;
      q.x = p[0];
      q.y = p[1];
      q.nx = p[2];
      q.ny = p[3];
      q.mag = 100;
      q.px = static_cast<int>(std::lround(p[0]));
      q.py = static_cast<int>(std::lround(p[1]));
      if (!arc.points.empty()) {
        const EdgePoint& r = map.points[arc.points.back()];
        arc.length += std::hypot(q.x - r.x, q.y - r.y);
      }
      arc.points.push_back(static_cast<int>(map.points.size()));
      map.points.push_back(q);
    }
    arcs.push_back(arc);
  }
  std::vector<Candidate> candidates;
  group_arcs(map, arcs, DetectionParams(), candidates);
  int both = 0;
  for (const Candidate& c : candidates) {
    if (c.arcs != std::vector<int>({0, 1})) continue;
    ++both;
    std::vector<int> pooled = c.points;
    if (pooled.empty())
      for (int i : c.arcs) pooled.insert(pooled.end(), arcs[i].points.begin(), arcs[i].points.end());
    Ellipse f;
    ASSERT_TRUE(fit_direct(map, pooled, 128, f));
    EXPECT_NEAR(f.centre.x(), 319.4, 1.0);
    EXPECT_NEAR(f.centre.y(), 137.0, 1.0);
    EXPECT_NEAR(f.a, 30.9, 1.0);
    EXPECT_NEAR(f.b, 22.2, 1.0);
  }
  EXPECT_EQ(both, 1);
}

// ---------------------------------------------------------------------------------------
// Fitting and validation.

TEST(Validation, SupportOfTheTrueEllipseIsFullOfAShiftedOneSmall) {
  cv::Mat m = canvas(60);
  fill_ellipse(m, {80, 60, 40, 25, 20}, 200);
  EdgeMap map;
  find_edges(m, DetectionParams(), map);
  Ellipse e;
  e.centre = Eigen::Vector2d(80, 60);
  e.a = 40 + kFillGrowth;
  e.b = 25 + kFillGrowth;
  e.angle = 20 * M_PI / 180;
  std::vector<int> supporters;
  EXPECT_GT(ellipse_support(map, e, 1, DetectionParams(), supporters), 0.97);
  EXPECT_GT(supporters.size(), 150u);
  // The wrong polarity finds nothing, nor does an ellipse 3 px larger all round.
  EXPECT_LT(ellipse_support(map, e, -1, DetectionParams(), supporters), 0.02);
  e.a += 3;
  e.b += 3;
  EXPECT_LT(ellipse_support(map, e, 1, DetectionParams(), supporters), 0.02);
}

TEST(Validation, PolygonsThatAnEllipseFitsAreRefused) {
  // A regular 14-gon and a rounded rectangle fit an ellipse to within a pixel or so and
  // close up like one; their sides keep their gradient while the ellipse's normal turns.
  cv::Mat m = canvas(60, 200, 100);
  fill_polygon(m, regular_polygon(50, 50, 35, 14, 0.1), 200);
  std::vector<cv::Point2d> rounded;
  for (int q = 0; q < 4; ++q) {
    const double cx = q == 0 || q == 3 ? 165 : 125, cy = q < 2 ? 65 : 35;
    for (int k = 0; k <= 8; ++k) {
      const double t = M_PI / 2 * (q + k / 8.0);
      rounded.emplace_back(cx + 8 * std::cos(t), cy + 8 * std::sin(t));
    }
  }
  fill_polygon(m, rounded, 200);
  EXPECT_TRUE(detect(m).empty());
}

TEST(Validation, OutlinesOfRealObjectsFound) {
  // Two faults that lost most blood cells and many coins of real photographs:
  //   a disc whose outline departs from its ellipse by ±0.5 px in three lobes (its normal
  //   turns by up to 5° from the ellipse's while its edge is clean) taken for a polygon;
  //   a disc with a bright rim, the weaker edge of its darker middle (a hexagon, no ellipse
  //   of its own) 3 to 5 px inside, taken for one side of a stroke;
  //   a crenated disc, twelve fine lobes of ±0.3 px round it, supported all round, whose
  //   normal turns by more than the wobble takes out.
  // Each is found, at its own size.
  struct Case {
    const char* what;
    int lobes;
    double lobe, rim, r;  // amplitude of the lobes, px; contrast of the middle, grey levels
  };
  for (const Case& c : {Case{"three lobes", 3, 0.5, 0, 16}, Case{"rim", 3, 0, 30, 16},
                        Case{"twelve fine lobes", 12, 0.3, 0, 28}}) {
    cv::Mat m = canvas(60);
    const double cx = 80.3, cy = 60.7, r = c.r;
    std::vector<cv::Point2d> outline;
    for (int k = 0; k < 1440; ++k) {
      const double t = 2 * M_PI * k / 1440;
      const double rho = r + c.lobe * std::cos(c.lobes * t + 0.4);
      outline.emplace_back(cx + rho * std::cos(t), cy + rho * std::sin(t));
    }
    fill_polygon(m, outline, 200);
    if (c.rim > 0) fill_polygon(m, regular_polygon(cx, cy, r - 2.5, 6, 0.2), 200 - static_cast<int>(c.rim));
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << c.what;
    EXPECT_NEAR(found[0].centre.y(), cy, 0.3) << c.what;
    EXPECT_NEAR(found[0].b, r + kFillGrowth, c.lobe + 0.4) << c.what;
    EXPECT_EQ(found[0].polarity, 1) << c.what;
  }
}

TEST(Validation, TheOuterEdgeOfARimIsTheOutline) {
  // A detection on the inner edge of a rim (the darker middle of a cell or a sign 3 to 4 px
  // inside its outline) gives way to the outer edge, the object's outline; the shading of a
  // halo round a bright disc, supported all round but of a fifth of the disc's contrast, is no
  // outline; nor is there one outside a plain disc. An outer edge missing along a third of it
  // (the rim running into a bright patch) is still found: the quick estimate that spares
  // most detections the walks at every scale must let it through.
  struct Case {
    const char* what;
    int background, outer_grey, inner_grey;  // the disc of radius 20, the one of radius 16
    bool found;
    double gap = 0;  // share of the outer edge under a patch of the rim's grey
  };
  const double cx = 80.3, cy = 60.7;
  for (const Case& c : {Case{"rim", 60, 200, 110, true}, Case{"halo", 100, 80, 200, false},
                        Case{"plain disc", 60, 60, 200, false},
                        Case{"rim, a third of its outer edge gone", 60, 200, 110, true, 0.35}}) {
    cv::Mat m = canvas(c.background);
    if (c.gap > 0) {  // a wedge out to 30 px, under the discs
      std::vector<cv::Point2d> wedge{{cx, cy}};
      for (int k = 0; k <= 64; ++k) {
        const double t = 0.3 + 2 * M_PI * c.gap * k / 64;
        wedge.emplace_back(cx + 30 * std::cos(t), cy + 30 * std::sin(t));
      }
      fill_polygon(m, wedge, c.outer_grey);
    }
    fill_ellipse(m, {cx, cy, 20, 20, 0}, c.outer_grey);
    fill_ellipse(m, {cx, cy, 16, 16, 0}, c.inner_grey);
    const DetectionParams params;
    const Stages s(m, params);
    Detection inner;
    inner.centre = Eigen::Vector2d(cx, cy);
    inner.a = inner.b = 16 + kFillGrowth;
    inner.theta = ellipse_theta(inner.centre, inner.a, inner.b, 0);
    inner.polarity = c.inner_grey > c.outer_grey ? 1 : -1;
    inner.score = 1;
    Detection outer;
    EXPECT_EQ(outer_outline(s.map, params, inner, outer), c.found) << c.what;
    if (c.found) {
      EXPECT_NEAR(outer.centre.x(), cx, 0.3);
      EXPECT_NEAR(outer.centre.y(), cy, 0.3);
      EXPECT_NEAR(outer.b, 20 + kFillGrowth, kFitTolerance);
      EXPECT_NEAR(outer.a, 20 + kFillGrowth, kFitTolerance);
      EXPECT_EQ(outer.polarity, 1);
    }
    if (c.background != c.outer_grey && c.gap == 0) {  // the outer edge is there, all round
      Ellipse ring;
      ring.centre = Eigen::Vector2d(cx, cy);
      ring.a = ring.b = 20 + kFillGrowth;
      ring.angle = 0;
      ring.theta = ellipse_theta(ring.centre, ring.a, ring.b, 0);
      std::vector<int> supporters;
      EXPECT_GT(ellipse_support(s.map, ring, c.outer_grey > c.background ? 1 : -1, params,
                                supporters),
                0.9)
          << c.what;
    }
  }
}

TEST(Validation, TheOutlineRoundARingOfOneColourIsTheObject) {
  // A sign: a white disc inside a red ring (a band of one grey, 0.8 of the outline), against
  // a background dark on one side and bright on the other, so that the ring's outer edge
  // changes polarity half way round and only its inner edge validates on its own. The sign's
  // outline is the ring's outer edge. A bright disc in a dark halo of a sixth of its
  // contrast has no such outline, nor has the rim of a tyre, the tyre's band 0.65 of its
  // outline, nor the inner side of a stroke of 5 px (the letter G's bowl), nor a disc lying
  // on a larger one (ConcentricCirclesKeptApart: its outer edge has the inner's polarity).
  struct Case {
    const char* what;
    int left, right, band, inside;  // the background's halves, the ring, the disc inside
    double outer, inner;            // radii
    bool found;
  };
  const double cx = 80.4, cy = 60.3;
  for (const Case& c : {Case{"sign", 30, 220, 100, 230, 30, 24, true},
                        Case{"halo", 100, 100, 70, 250, 30, 24, false},
                        Case{"tyre", 150, 150, 40, 200, 40, 26, false},
                        Case{"stroke", 40, 40, 200, 40, 30, 25, false}}) {
    cv::Mat m(120, 160, CV_8UC1, cv::Scalar(c.left));
    m(cv::Rect(80, 0, 80, 120)).setTo(c.right);
    fill_ellipse(m, {cx, cy, c.outer, c.outer, 0}, c.band);
    fill_ellipse(m, {cx, cy, c.inner, c.inner, 0}, c.inside);
    const DetectionParams params;
    const Stages s(m, params);
    Detection inner;
    inner.centre = Eigen::Vector2d(cx, cy);
    inner.a = inner.b = c.inner + kFillGrowth;
    inner.angle = 0;
    inner.theta = ellipse_theta(inner.centre, inner.a, inner.b, 0);
    inner.polarity = c.inside > c.band ? 1 : -1;
    inner.score = 1;
    Detection outer;
    ASSERT_EQ(ring_outline(s.map, params, inner, outer), c.found) << c.what;
    if (!c.found) continue;
    EXPECT_NEAR(outer.centre.x(), cx, 0.3) << c.what;
    EXPECT_NEAR(outer.centre.y(), cy, 0.3) << c.what;
    EXPECT_NEAR(outer.b, c.outer + kFillGrowth, 0.5) << c.what;
    EXPECT_EQ(outer.polarity, 0) << c.what;
    // The detector reports the sign by its outline, not the ring's inner edge.
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_NEAR(found[0].b, c.outer + kFillGrowth, 0.5) << c.what;
  }
}

TEST(Validation, ARingInsideARimOfItsGroundIsReportedByTheRim) {
  // A sign: a dark ring (radii 24-30) painted on a white disc that leaves a white rim round
  // it, on a mid-grey ground. Both edges of the ring validate and would merge into its
  // mid-line (and the rim with the ring's outer edge into another, a bright stroke's); the
  // sign is one object, its outline the rim's outer edge. A rim of a third grey (a bright
  // ring in a halo, the inside dark) is no such rim, nor is one wider than the ring (a disc
  // the ring lies on, found as an ellipse of its own): the ring stays (its mid-line, or its
  // inner edge when the halo's outline pairs with the ring's outer edge).
  struct Case {
    const char* what;
    int ground, rim, ring, inside;
    double rim_radius;
    bool rim_outline, ring_kept;  // found at the rim's outer edge; inside the ring's outer edge
  };
  const double cx = 80.4, cy = 60.3;
  for (const Case& c : {Case{"sign", 90, 220, 70, 220, 33, true, false},
                        Case{"third grey", 200, 130, 230, 50, 33, false, true},
                        Case{"wide rim", 90, 220, 70, 220, 40, true, true}}) {
    cv::Mat m = canvas(c.ground);
    fill_ellipse(m, {cx, cy, c.rim_radius, c.rim_radius, 0}, c.rim);
    fill_ellipse(m, {cx, cy, 30, 30, 0}, c.ring);
    fill_ellipse(m, {cx, cy, 24, 24, 0}, c.inside);
    bool outline = false, ring = false;
    for (const Detection& f : detect(m)) {
      if ((f.centre - Eigen::Vector2d(cx, cy)).norm() > 1) continue;
      outline = outline || std::abs(f.b - (c.rim_radius + kFillGrowth)) < 0.7;
      ring = ring || f.b < 30;
    }
    EXPECT_EQ(outline, c.rim_outline) << c.what;
    EXPECT_EQ(ring, c.ring_kept) << c.what;
  }
}

TEST(Validation, APitIsNoOutlineADiscOnADiscIs) {
  // A bright disc with a soft darker dimple in its middle (a blood cell's pit: shading,
  // weaker than the disc's outline) is one object: the dimple's edge is no outline of its
  // own. A dark disc lying on the bright one, its edge as strong as the bright disc's or
  // stronger, is an ellipse of its own; so is a lone disc.
  struct Case {
    const char* what;
    int inner_grey;     // of the disc of radius 17 inside the one of radius 36 (grey 200)
    double inner_blur;  // its edge smoothed by this sigma (px)
    bool pit;
  };
  const double cx = 100.4, cy = 80.3;
  for (const Case& c : {Case{"pit", 140, 2.0, true}, Case{"disc on a disc", 30, 0.0, false},
                        Case{"lone disc", 200, 0.0, false}}) {
    const bool lone = std::string(c.what) == "lone disc";
    cv::Mat m = canvas(40, 200, 160);
    if (!lone) fill_ellipse(m, {cx, cy, 36, 36, 0}, 200);
    cv::Mat inner = m.clone();
    fill_ellipse(inner, {cx, cy, 17, 17, 0}, c.inner_grey);
    if (c.inner_blur > 0) cv::GaussianBlur(inner, inner, cv::Size(0, 0), c.inner_blur);
    // The inner disc (blurred) pasted inside the outer disc only.
    cv::Mat where = cv::Mat::zeros(m.size(), CV_8UC1);
    cv::circle(where, cv::Point(cvRound(cx * 16), cvRound(cy * 16)), 26 * 16, 255, -1,
               cv::LINE_8, kShift);
    inner.copyTo(m, where);
    const DetectionParams params;
    const Stages s(m, params);
    Detection d;
    d.centre = Eigen::Vector2d(cx, cy);
    d.a = d.b = 17;
    d.theta = ellipse_theta(d.centre, d.a, d.b, 0);
    d.polarity = c.inner_grey > (lone ? 40 : 200) ? 1 : -1;
    d.score = 1;
    EXPECT_EQ(pit_of_outline(s.map, params, d), c.pit) << c.what;
    // And in the detector: the outer disc found, the inner one only when it is no pit.
    bool outer = false, pit = false;
    for (const Detection& f : detect(m)) {
      if ((f.centre - d.centre).norm() > 1) continue;
      outer = outer || std::abs(f.b - 36.6) < 1;
      pit = pit || std::abs(f.b - 17) < 2;
    }
    EXPECT_EQ(outer, !lone) << c.what;
    EXPECT_EQ(pit, !c.pit) << c.what;
  }
}

TEST(DetectEllipses, ASoftPitOfAFoundObjectIsPartOfItASharpDiscOnItIsNot) {
  // A bright disc of radius 34 on a dark ground with a dark spot near its middle, as dark as
  // the ground (its edge stronger than the disc's outline, so no test of the edges round it
  // makes it a pit). Shaded (blurred) and at a third of the disc's size, it is a dip in the
  // disc's surface: the disc alone is reported. Sharp-edged, it is a disc lying on the disc;
  // reaching out to near the outline, a bar across it; both are reported beside the disc.
  struct Case {
    const char* what;
    Shape inner;  // drawn with grey 40 on the disc
    double blur;  // the inner shape's edge smoothed by this sigma (px)
    bool dropped;
  };
  const double cx = 100.4, cy = 80.3;
  for (const Case& c : {Case{"soft pit", {cx + 1.5, cy - 1, 12, 11, 20}, 1.5, true},
                        Case{"sharp disc", {cx + 1.5, cy - 1, 12, 11, 20}, 0.0, false},
                        Case{"soft bar to the outline", {cx, cy, 28, 9, 30}, 1.5, false}}) {
    cv::Mat m = canvas(40, 200, 160);
    fill_ellipse(m, {cx, cy, 34, 34, 0}, 200);
    cv::Mat inner = m.clone();
    fill_ellipse(inner, c.inner, 40);
    if (c.blur > 0) cv::GaussianBlur(inner, inner, cv::Size(0, 0), c.blur);
    // The inner shape (blurred) pasted inside the disc only, its outline left sharp.
    cv::Mat where = cv::Mat::zeros(m.size(), CV_8UC1);
    cv::circle(where, cv::Point(cvRound(cx * 16), cvRound(cy * 16)), 32 * 16, 255, -1,
               cv::LINE_8, kShift);
    inner.copyTo(m, where);
    bool outer = false, spot = false;
    for (const Detection& f : detect(m)) {
      outer = outer || (std::abs(f.b - 34.6) < 1 && f.polarity == 1);
      spot = spot || (f.polarity == -1 && std::abs(f.b - c.inner.b) < 2.5 &&
                      (f.centre - Eigen::Vector2d(c.inner.cx, c.inner.cy)).norm() < 1.5);
    }
    EXPECT_TRUE(outer) << c.what;
    EXPECT_EQ(spot, !c.dropped) << c.what;
  }
}

TEST(DetectEllipses, ARimOfUnequalEdgesIsItsOutlineADrawnRingItsMidLine) {
  // A bright disc whose rim's inner edge, 4 px inside, is shading of a third of the outline's
  // contrast: the disc's outline is reported, not the mid-line of the two edges. A drawn
  // ring 4 px wide, its two edges between the same greys, is reported as its mid-line.
  struct Case {
    const char* what;
    int inner_grey;  // inside radius 20, within the disc of radius 24 (grey 200) on grey 40
    double b;        // the semi-axis reported
  };
  const double cx = 80.4, cy = 60.3;
  for (const Case& c : {Case{"rim", 150, 24 + kFillGrowth}, Case{"drawn ring", 40, 22.3}}) {
    cv::Mat m = canvas(40);
    fill_ellipse(m, {cx, cy, 24, 24, 0}, 200);
    fill_ellipse(m, {cx, cy, 20, 20, 0}, c.inner_grey);
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << c.what;
    EXPECT_NEAR(found[0].b, c.b, 0.5) << c.what;
  }
}

TEST(DetectEllipses, ASoftPitNearASmallOutlineIsNoRingsOtherEdge) {
  // A small bright disc (radius 14) with a dark centre as dark as the ground, of radius 8:
  // the centre's edge lies 6 px inside the outline, as near as a drawn ring's other edge.
  // Shaded (blurred), it is a pit, and the disc's outline is reported; sharp, it is a drawn
  // ring 6 px wide, reported as its mid-line.
  struct Case {
    const char* what;
    double blur;   // the centre's edge smoothed by this sigma (px)
    double b;      // the semi-axis reported
    int polarity;  // and its polarity
  };
  const double cx = 60.4, cy = 50.3;
  for (const Case& c : {Case{"soft pit", 1.5, 14 + kFillGrowth, 1},
                        Case{"drawn ring", 0.0, 11 + kFillGrowth, 0}}) {
    cv::Mat m = canvas(40, 120, 100);
    fill_ellipse(m, {cx, cy, 14, 14, 0}, 200);
    cv::Mat inner = m.clone();
    fill_ellipse(inner, {cx, cy, 8, 8, 0}, 40);
    if (c.blur > 0) cv::GaussianBlur(inner, inner, cv::Size(0, 0), c.blur);
    // The blurred centre pasted inside the disc only, its outline left sharp.
    cv::Mat where = cv::Mat::zeros(m.size(), CV_8UC1);
    cv::circle(where, cv::Point(cvRound(cx * 16), cvRound(cy * 16)), 12 * 16, 255, -1,
               cv::LINE_8, kShift);
    inner.copyTo(m, where);
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << c.what;
    EXPECT_NEAR(found[0].b, c.b, 0.6) << c.what;
    EXPECT_EQ(found[0].polarity, c.polarity) << c.what;
  }
}

TEST(DetectEllipses, TheOutlineOfARimOfUnequalEdgesIsNoStrokeSide) {
  // A bright disc whose rim's inner edge, 2-3 px inside, is strong along two arcs that make
  // 46% of it (inside them grey 80) and weak elsewhere (grey 140): along most of the rim the
  // inner edge is shading, and it goes as the weaker edge of the rim. The disc's outline is
  // reported, not dropped as one side of a stroke whose other side runs along the strong
  // arcs.
  struct Case {
    double r, rim;  // the disc's radius and the rim's width (px)
  };
  const double cx = 80.4, cy = 60.3;
  for (const Case& c : {Case{30, 3}, Case{16, 2}}) {
    cv::Mat m = canvas(40);
    fill_ellipse(m, {cx, cy, c.r, c.r, 0}, 200);
    cv::Mat weak = m.clone(), strong = m.clone();
    fill_ellipse(weak, {cx, cy, c.r - c.rim, c.r - c.rim, 0}, 140);
    fill_ellipse(strong, {cx, cy, c.r - c.rim, c.r - c.rim, 0}, 80);
    for (int y = 0; y < m.rows; ++y) {
      for (int x = 0; x < m.cols; ++x) {
        // Two opposite sectors of 0.46 pi each: the strong arcs.
        const double t = std::atan2(y - cy, x - cx) + M_PI;
        const bool on_strong = std::fmod(t / M_PI, 1.0) < 0.46;
        m.at<unsigned char>(y, x) = (on_strong ? strong : weak).at<unsigned char>(y, x);
      }
    }
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << "r " << c.r;
    EXPECT_EQ(found[0].polarity, 1) << "r " << c.r;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << "r " << c.r;
    EXPECT_NEAR(found[0].b, c.r + kFillGrowth, 0.5) << "r " << c.r;
  }
}

TEST(DetectEllipses, AnOutlineInsideADarkSleeveThinOnOneSideIsNoStrokeSide) {
  // A bright top (radius 10, grey 200) inside a dark sleeve (grey 25) on grey 150: the
  // sleeve is a band 3 px wide along 0.48 of the top and wide elsewhere, and a notch where
  // the sleeve's dark bites into the top leaves the top's outline supported on about 0.94
  // of it. Where the band is thin its outer edge runs parallel to the outline as a stroke's
  // other side would (along 0.47 of it); elsewhere there is none. The top is reported, not
  // dropped as one side of a stroke.
  const double cx = 80.4, cy = 60.3, r = 10, thin = 0.48;
  auto turn = [&](int x, int y) { return (std::atan2(y - cy, x - cx) + M_PI) / (2 * M_PI); };
  cv::Mat m = canvas(150), band = canvas(150);
  fill_ellipse(band, {cx, cy, r + 3, r + 3, 0}, 25);
  fill_ellipse(m, {cx, cy, r + 12, r + 12, 0}, 25);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) {
      if (turn(x, y) < thin) m.at<unsigned char>(y, x) = band.at<unsigned char>(y, x);
    }
  }
  fill_ellipse(m, {cx, cy, r, r, 0}, 200);
  for (int y = 0; y < m.rows; ++y) {  // the notch, 0.04 of the turn, in the wide part
    for (int x = 0; x < m.cols; ++x) {
      if (std::abs(turn(x, y) - (1 + thin) / 2) < 0.02 && std::hypot(x - cx, y - cy) > r - 3) {
        m.at<unsigned char>(y, x) = 25;
      }
    }
  }
  int tops = 0;
  for (const Detection& d : detect(m)) {
    tops += d.polarity == 1 && std::hypot(d.centre.x() - cx, d.centre.y() - cy) < 0.6 &&
            std::abs(d.a - r) < 1.2 && std::abs(d.b - r) < 1.2;
  }
  EXPECT_EQ(tops, 1);
}

TEST(DetectEllipses, WhatTheFullResolutionFoundSeedsNothingAtHalfResolution) {
  // The half-resolution pass searches for what the full resolution missed: the edges of
  // what it found, a single outline or a drawn ring reported as its mid-line, make no
  // candidate there. The candidates counted are then the full resolution's alone.
  struct Case {
    const char* what;
    int inner_grey;  // inside radius 40, within the disc of radius 44 (grey 200) on grey 40
    int polarity;    // of the one detection
  };
  for (const Case& c : {Case{"disc", 200, 1}, Case{"drawn ring", 40, 0}}) {
    cv::Mat m = canvas(40, 200, 160);
    fill_ellipse(m, {100.4, 80.3, 44, 44, 0}, 200);
    fill_ellipse(m, {100.4, 80.3, 40, 40, 0}, c.inner_grey);
    std::vector<Detection> found;
    DetectionStats stats;
    ASSERT_TRUE(detect_ellipses(m, DetectionParams(), found, &stats));
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].polarity, c.polarity) << c.what;
    const Stages full(m);
    ASSERT_FALSE(full.candidates.empty()) << c.what;
    EXPECT_EQ(stats.candidates, static_cast<int>(full.candidates.size())) << c.what;
  }
}

// Disabled: the detector finds none of these yet (docs/detect_recall.md, "Outlines whose
// polarity changes (third round)"): on squares of 12 px the edge thresholds from the median
// gradient leave no edge at all; elsewhere the outline breaks into one short arc a square,
// too short for a seed's fit to place the others, and either polarity alone supports under
// 60% of it.
// A disc of a grey between those of a checkerboard's squares: along its outline it is
// brighter than some squares and darker than the others, so the gradient turns round at
// every square's edge that meets the outline. Drawn centred at (100.3, 80.6) on 200 × 160.
struct CheckerboardDisc {
  double a, b, angle_deg;
  int square;       // px
  int dark, light;  // the squares' greys; the disc is midway
};

cv::Mat disc_on_checkerboard(const CheckerboardDisc& c) {
  cv::Mat m(160, 200, CV_8UC1);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) {
      m.at<uchar>(y, x) = ((x / c.square + y / c.square) % 2) ? c.light : c.dark;
    }
  }
  if (c.a > 0) fill_ellipse(m, Shape{100.3, 80.6, c.a, c.b, c.angle_deg}, (c.dark + c.light) / 2);
  return m;
}

// The disc must be found, centred within half a pixel and at its size, and the board
// alone, whose squares' corners bend the edges that meet there, gives nothing.
void expect_disc_found(const CheckerboardDisc& c) {
  const std::string what = std::to_string(int(c.a)) + "x" + std::to_string(int(c.b)) +
                           " on squares of " + std::to_string(c.square);
  bool found = false;
  for (const Detection& d : detect(disc_on_checkerboard(c))) {
    found = found || (std::abs(d.centre.x() - 100.3) < 0.5 && std::abs(d.centre.y() - 80.6) < 0.5 &&
                      std::abs(d.b - c.b - kFillGrowth) < 1.0);
  }
  EXPECT_TRUE(found) << what;
  CheckerboardDisc board = c;
  board.a = board.b = 0;
  EXPECT_TRUE(detect(disc_on_checkerboard(board)).empty()) << "the board of " << what;
}

TEST(Validation, DiscOnACheckerboardFound) {
  const CheckerboardDisc cases[] = {
      {40, 40, 0, 16, 70, 190}, {60, 60, 0, 24, 70, 190}, {50, 34, 25, 20, 90, 170},
      {45, 45, 0, 30, 100, 160},
  };
  for (const CheckerboardDisc& c : cases) expect_disc_found(c);
}

TEST(Validation, DISABLED_DiscOnADenseCheckerboardFound) {
  // Squares of 12 px: more than half the pixels lie near a square's edge, the median
  // gradient is the edges' own level, and the threshold from it (3 × the median) is above
  // every edge: the image has none.
  expect_disc_found({26, 26, 0, 12, 60, 200});
}

// Edge points (no image) of a circle of radius 25 whose polarity flips four times: pieces
// of 40, 25, 25 and 31 px, of alternate polarity, 9 px apart at each flip (where the
// background's change leaves the outline unsupported: a ball's dark patches against grass),
// each gap met by a short edge across the outline (the patch's side). The ends are too far
// apart for two pieces to link; the longest piece's circle places the others.
struct FlippingCircle {
  EdgeMap map;
  std::vector<Chain> chains;
  static constexpr double cx = 100.4, cy = 80.3, r = 25;

  explicit FlippingCircle(bool crossings) {
    map.width = 200;
    map.height = 160;
    map.edge = cv::Mat::zeros(map.height, map.width, CV_8UC1);
    map.index.reset(new int[size_t(map.width) * map.height]);
    const double gap = 9 / r;  // radians
    double t = 0;
    int polarity = 1;
    for (double length : {40.0, 25.0, 25.0, 31.0}) {
      Chain chain;
      for (double s = 0; s <= length; s += 1.0) {
        const double u = t + s / r;
        // Brighter inside for polarity 1, outside for -1; a little scatter.
        add(chain, cx + (r + 0.1 * std::sin(7.3 * s)) * std::cos(u), cy + r * std::sin(u),
            -polarity * std::cos(u), -polarity * std::sin(u));
      }
      chains.push_back(chain);
      t += (length + 9) / r;
      if (crossings) {  // across the outline, outwards from the middle of the gap
        const double m = t - gap / 2;
        Chain across;
        for (double d = 1; d <= 7; d += 1) {
          add(across, cx + (r + d) * std::cos(m), cy + (r + d) * std::sin(m), -std::sin(m),
              std::cos(m));
        }
        chains.push_back(across);
      }
      polarity = -polarity;
    }
  }

  void add(Chain& chain, double x, double y, double nx, double ny) {
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    if (map.at(px, py) >= 0) return;
    EdgePoint q{float(x), float(y), float(nx), float(ny), 80.f, px, py};
    map.edge.at<uchar>(py, px) = 1;
    map.index[size_t(py) * map.width + px] = static_cast<int>(map.points.size());
    chain.points.push_back(static_cast<int>(map.points.size()));
    map.points.push_back(q);
  }
};

TEST(Validation, CircleWhosePiecesAreTooFarApartToLinkFoundFromItsLongestPiece) {
  for (bool crossings : {true, false}) {
    FlippingCircle c(crossings);
    std::vector<char> spent(c.map.points.size(), 0);
    std::vector<Detection> found;
    std::vector<std::vector<int>> support_of;
    find_mixed_polarity(c.map, c.chains, DetectionParams(), spent, found, support_of);
    if (!crossings) {
      // Flips with no edge meeting the outline there: chance alignment, not an outline.
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].polarity, 0);
    EXPECT_NEAR(found[0].centre.x(), FlippingCircle::cx, 0.1);
    EXPECT_NEAR(found[0].centre.y(), FlippingCircle::cy, 0.1);
    EXPECT_NEAR(found[0].a, FlippingCircle::r, 0.15);
    EXPECT_NEAR(found[0].b, FlippingCircle::r, 0.15);
  }
}

TEST(Validation, LetterStrokesRefusedSmallEllipseKept) {
  // Pieces of generated scenes: a C, a d and a G whose strokes an ellipse fits (the two
  // sides of the C and of the G are one outline round the stroke's ends; the other side of
  // the d's bowl runs along most of what supports it), then a filled ellipse of semi-minor
  // axis 6.6 px. Only the ellipse is found.
  const cv::Mat m = cv::imread(std::string(ELLIPSE_TEST_DATA) + "/detect_letters.png",
                               cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(m.empty());
  const std::vector<Detection> found = detect(m);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].centre.x(), 280.56, 0.3);
  EXPECT_NEAR(found[0].centre.y(), 30.12, 0.3);
  EXPECT_NEAR(found[0].b, 6.6, 0.5);
}

TEST(Validation, ATwinCountsOnlyBesideAnOutlineOfItsOwn) {
  // A bright band 3 px wide (radii 20 to 23): the detection on its inner edge has the outer
  // edge for a twin all round. A plain disc of radius 23 with the same detection inside it
  // has the same edge where the twin would be, but the detection has no edge of its own to
  // measure the twin's contrast against: no twin counts.
  struct Case {
    const char* what;
    bool band;
    double at_most;
  };
  const double cx = 80.4, cy = 60.3;
  for (const Case& c : {Case{"band", true, 0}, Case{"band, stopping early", true, 0.5},
                        Case{"no edge of its own", false, 0},
                        Case{"no edge of its own, stopping early", false, 0.5}}) {
    cv::Mat m = canvas(40);
    fill_ellipse(m, {cx, cy, 23, 23, 0}, 200);
    if (c.band) fill_ellipse(m, {cx, cy, 20, 20, 0}, 40);
    const DetectionParams params;
    const Stages s(m, params);
    Detection d;
    d.centre = Eigen::Vector2d(cx, cy);
    d.a = d.b = 20 + kFillGrowth;
    d.theta = ellipse_theta(d.centre, d.a, d.b, 0);
    d.polarity = -1;  // darker inside
    d.score = 1;
    const double twin = twin_edge_fraction(s.map, d, params, c.at_most);
    if (c.band) {
      EXPECT_GT(twin, 0.9) << c.what;
    } else {
      EXPECT_EQ(twin, 0.0) << c.what;
    }
  }
}

TEST(Validation, ASmallSealWithACharacterTouchingItsRingFound) {
  // A small seal: a circle drawn with a 2 px stroke round a character whose strokes run into
  // it. The ring's inner edge is cut wherever a stroke meets it, so only the outer edge
  // validates, supported all round, with its stroke's other side beside it along 60-70% of
  // it: a closed outline, not one side of a letter's stroke. The letters of
  // LetterStrokesRefusedSmallEllipseKept stay refused.
  for (const double r : {9.0, 11.0, 13.0}) {
    cv::Mat m = canvas(0, 80, 80);
    const double cx = 40.3, cy = 39.6;
    auto at = [&](double x, double y) { return cv::Point(cvRound(x * 16), cvRound(y * 16)); };
    cv::circle(m, at(cx, cy), cvRound(r * 16), cv::Scalar(255), 2, cv::LINE_AA, kShift);
    const double in = r - 1;  // the strokes end on the ring
    for (const double t : {0.3, 1.5, 2.4, 3.6, 4.4, 5.5}) {
      cv::line(m, at(cx + 0.2 * r * std::cos(t + 2), cy + 0.2 * r * std::sin(t + 2)),
               at(cx + in * std::cos(t), cy + in * std::sin(t)), cv::Scalar(255), 2, cv::LINE_AA,
               kShift);
    }
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << "r " << r;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << "r " << r;
    EXPECT_NEAR(found[0].centre.y(), cy, 0.3) << "r " << r;
    // Reported by its outer edge, or by the stroke's mid-line where the inner edge runs
    // beside the outer along more than half of it (DetectEllipses.ADrawnCircleCutOnOneSide
    // ReportedByItsMidLine).
    EXPECT_NEAR(found[0].b, found[0].polarity == 0 ? r : r + 1 + kFillGrowth, 0.5) << "r " << r;
  }
}

TEST(DetectEllipses, ADrawnCircleCutOnOneSideReportedByItsMidLine) {
  // A seal: a circle drawn with a 2 px stroke, crossed by a band (two lines from ring to
  // ring) that cuts its inner edge in four places. The outer edge validates alone, closed,
  // its stroke's other side beside it along most of it; the two never validate as a ring.
  // Reported by the stroke's mid-line, as a drawn ring whose two edges validate is (its
  // outer edge lies a pixel and the fill's growth outside the circle drawn).
  for (const double r : {12.0, 16.0}) {
    cv::Mat m = canvas(0, 100, 100);
    const double cx = 50.3, cy = 49.6;
    auto at = [&](double x, double y) { return cv::Point(cvRound(x * 16), cvRound(y * 16)); };
    cv::circle(m, at(cx, cy), cvRound(r * 16), cv::Scalar(255), 2, cv::LINE_AA, kShift);
    for (const double dy : {-0.3 * r, 0.3 * r}) {
      const double dx = std::sqrt(r * r - dy * dy);
      cv::line(m, at(cx - dx, cy + dy), at(cx + dx, cy + dy), cv::Scalar(255), 2, cv::LINE_AA,
               kShift);
    }
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << "r " << r;
    EXPECT_EQ(found[0].polarity, 0) << "r " << r;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << "r " << r;
    EXPECT_NEAR(found[0].centre.y(), cy, 0.3) << "r " << r;
    EXPECT_NEAR(found[0].a, r, 0.5) << "r " << r;
    EXPECT_NEAR(found[0].b, r, 0.5) << "r " << r;
  }
}

TEST(Validation, OneOutlineRoundAStrokeIsNotTheTwoEdgesOfARing) {
  // A ring's two edges are separate chains; a thick C's inner and outer edges are one
  // chain, out along one side, round the stroke's end and back along the other.
  for (const bool closed : {true, false}) {
    cv::Mat m = canvas(60);
    cv::ellipse(m, cv::Point(80 * 16, 60 * 16), cv::Size(30 * 16, 24 * 16), 0, closed ? 0 : 30,
                closed ? 360 : 330, cv::Scalar(200), 5, cv::LINE_AA, kShift);
    const Stages s(m);
    std::vector<int> chain_of(s.map.points.size(), -1);
    for (size_t i = 0; i < s.chains.size(); ++i)
      for (int k : s.chains[i].points) chain_of[k] = static_cast<int>(i);
    std::vector<int> outer, inner;
    Ellipse e;
    e.centre = Eigen::Vector2d(80, 60);
    e.angle = 0;
    e.a = 32.5 + kFillGrowth;
    e.b = 26.5 + kFillGrowth;
    ASSERT_GT(ellipse_support(s.map, e, 1, DetectionParams(), outer), closed ? 0.95 : 0.75);
    e.a = 27.5 - kFillGrowth;
    e.b = 21.5 - kFillGrowth;
    ASSERT_GT(ellipse_support(s.map, e, -1, DetectionParams(), inner), closed ? 0.95 : 0.75);
    EXPECT_EQ(one_stroke_outline(chain_of, outer, inner), !closed) << (closed ? "ring" : "C");
  }
}

// ---------------------------------------------------------------------------------------
// Merging.

Detection detection(double cx, double cy, double a, double b, double angle_deg, double score,
                    int polarity) {
  Detection d;
  d.centre = Eigen::Vector2d(cx, cy);
  d.a = a;
  d.b = b;
  d.angle = angle_deg * M_PI / 180;
  d.score = score;
  d.support = 100;
  d.polarity = polarity;
  d.theta = ellipse_theta(d.centre, a, b, d.angle);
  return d;
}

struct MergeCase {
  const char* name;
  std::vector<Detection> in;
  size_t kept;
  double first_a;  // semi-major axis of the first one kept
  int first_polarity;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merging, KeepsOneEllipseOnce) {
  std::vector<Detection> d = GetParam().in;
  merge_detections(d);
  ASSERT_EQ(d.size(), GetParam().kept);
  EXPECT_NEAR(d[0].a, GetParam().first_a, 1e-9);
  EXPECT_EQ(d[0].polarity, GetParam().first_polarity);
  for (size_t i = 1; i < d.size(); ++i) EXPECT_GE(d[i - 1].score, d[i].score);
  // θ stays the conic of the geometry reported.
  Eigen::Vector2d c;
  double a, b, angle;
  ASSERT_TRUE(EllipseFitting::conic_to_ellipse(d[0].theta, kDetectionF0, c, a, b, angle));
  EXPECT_NEAR(a, d[0].a, 1e-6);
  EXPECT_NEAR(b, d[0].b, 1e-6);
}

const MergeCase kMergeCases[] = {
    {"SameEllipseTwiceBetterScoreKept",
     {detection(50, 50, 30, 20, 10, 0.7, 1), detection(50.5, 50.2, 30.4, 20.3, 11, 0.9, 1)},
     1, 30.4, 1},
    {"RingEdgesBecomeTheirMidLine",
     {detection(50, 50, 33, 23, 10, 0.95, -1), detection(50.1, 50, 29, 19, 10, 0.9, 1)},
     1, 31, 0},
    {"DrawnRingOfSixPixelsBecomesItsMidLine",
     {detection(50, 50, 36, 26, 10, 0.95, -1), detection(50.1, 50, 30, 20, 10, 0.9, 1)},
     1, 33, 0},
    // A cup's wall seen from above, a sign's border: the object's outline is the outer edge,
    // whichever of the two scores better.
    {"WideRimBecomesItsOuterEdge",
     {detection(50, 50, 60, 50, 10, 0.9, 1), detection(50.1, 50, 50, 40, 10, 0.95, -1)},
     1, 60, 1},
    {"ConcentricFarApartBothKept",
     {detection(50, 50, 45, 45, 0, 0.95, 1), detection(50, 50, 33, 33, 0, 0.9, 1)},
     2, 45, 1},
    {"SameCentreCrossedAxesBothKept",
     {detection(50, 50, 40, 15, 0, 0.95, 1), detection(50, 50, 40, 15, 90, 0.9, 1)},
     2, 40, 1},
};
INSTANTIATE_TEST_SUITE_P(Detection, Merging, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The library entry point and the image reader.

TEST(DetectEllipses, ImageTypesAndBadParameters) {
  cv::Mat grey = canvas(60);
  fill_ellipse(grey, {80, 60, 30, 20, 0}, 200);
  cv::Mat bgr, bgra, wide;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
  grey.convertTo(wide, CV_16U, 16.0);  // a 12-bit image in 16 bits
  for (const cv::Mat* m : {&grey, &bgr, &bgra, &wide}) {
    const std::vector<Detection> found = detect(*m);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].a, 30 + kFillGrowth, kFitTolerance);
  }
  std::vector<Detection> found(3);
  EXPECT_FALSE(detect_ellipses(cv::Mat(), DetectionParams(), found));
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(detect_ellipses(cv::Mat(10, 10, CV_32F), DetectionParams(), found));
  DetectionParams p;
  p.max_pixels = 100;
  EXPECT_FALSE(detect_ellipses(grey, p, found));
  p = DetectionParams();
  p.min_score = 0;
  EXPECT_FALSE(detect_ellipses(grey, p, found));
  p = DetectionParams();
  p.min_semi_axis = NAN;
  EXPECT_FALSE(detect_ellipses(grey, p, found));
  // Tiny images are processed, with nothing found.
  EXPECT_TRUE(detect_ellipses(cv::Mat(1, 1, CV_8UC1, cv::Scalar(9)), DetectionParams(), found));
  EXPECT_TRUE(found.empty());
}

std::string encoded(const cv::Mat& m, const char* ext) {
  std::vector<unsigned char> bytes;
  cv::imencode(ext, m, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A PNG signature and IHDR chunk claiming w x h, and nothing after it.
std::string png_header(unsigned w, unsigned h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (unsigned v : {w, h})
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  return s + std::string("\x08\x00\x00\x00\x00", 5);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  bool ok;
  int cols, rows;
  const char* error_start;  // the message begins so
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsOrRefusesWithAMessage) {
  const DecodeCase& c = GetParam();
  cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(7));
  std::string error;
  const bool ok = decode_grey_image(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                    c.bytes.size(), 1000000, grey, error);
  ASSERT_EQ(ok, c.ok) << error;
  if (ok) {
    EXPECT_EQ(grey.type(), CV_8UC1);
    EXPECT_EQ(grey.cols, c.cols);
    EXPECT_EQ(grey.rows, c.rows);
  } else {
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_EQ(grey.cols, 2);  // untouched
  }
}

cv::Mat pattern(int type, int cols = 40, int rows = 30) {
  cv::Mat m(rows, cols, type, cv::Scalar::all(0));
  cv::circle(m, cv::Point(20, 15), 9, cv::Scalar::all(type == CV_16UC1 ? 4000 : 200), -1);
  return m;
}

const DecodeCase kDecodeCases[] = {
    {"PngGrey", encoded(pattern(CV_8UC1), ".png"), true, 40, 30, ""},
    {"Png16Bit", encoded(pattern(CV_16UC1), ".png"), true, 40, 30, ""},
    {"PngFourChannels", encoded(pattern(CV_8UC4), ".png"), true, 40, 30, ""},
    {"PngOneByOne", encoded(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(5)), ".png"), true, 1, 1, ""},
    {"Jpeg", encoded(pattern(CV_8UC3), ".jpg"), true, 40, 30, ""},
    {"Bmp", encoded(pattern(CV_8UC3), ".bmp"), true, 40, 30, ""},
    {"Pgm", encoded(pattern(CV_8UC1), ".pgm"), true, 40, 30, ""},
    {"Empty", "", false, 0, 0, "empty file"},
    {"Text", "not an image\n", false, 0, 0, "not an image"},
    {"HeaderClaimsHugeNothingAllocated", png_header(60000, 60000), false, 0, 0,
     "image too large: 60000 x 60000"},
    {"HeaderClaimsZeroWidth", png_header(0, 10), false, 0, 0, "the header gives a size"},
    {"PngHeaderOnly", png_header(40, 30), false, 0, 0,
     "PNG data cannot be decoded: the file is truncated"},
    {"PngCutShort", encoded(pattern(CV_8UC1), ".png").substr(0, 20), false, 0, 0,
     "PNG data cannot be decoded"},
    {"JpegCutInHeader", encoded(pattern(CV_8UC1), ".jpg").substr(0, 60), false, 0, 0, "JPEG"},
    {"PnmCorrupt", "P5\n# comment\nforty 30\n255\n", false, 0, 0, "PNM header is corrupt"},
    // What OpenCV's PNM decoder would not take goes to another decoder: refused here.
    {"PnmMagicWithoutBlank", "P321 2 255\n" + std::string(40, '\x10'), false, 0, 0,
     "not an image"},
    // OpenCV's decoder reads the '#' as a separator (501 × 650507), this reader would take
    // it for a comment (501 × 10): refused.
    {"PnmCommentRightAfterANumber", std::string("P5\n000501#650507\n00010\0\0\xc8\xc8", 26),
     false, 0, 0, "PNM header is corrupt"},
    // The format is the file's first bytes alone: a DICOM signature at byte 128 (which
    // sent such a file to OpenCV's DICOM decoder, a fuzzing finding) leaves a PGM a PGM.
    {"DicomSignatureBehindPgm", [] {
       std::string s = encoded(pattern(CV_8UC1), ".pgm");
       s.replace(128, 4, "DICM");
       return s;
     }(), true, 40, 30, ""},
};
INSTANTIATE_TEST_SUITE_P(Image, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadImage, FilesDirectoriesAndMissingPaths) {
  cv::Mat grey;
  std::string error;
  EXPECT_FALSE(read_grey_image("/nonexistent/x.png", 1000000, grey, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(read_grey_image("/tmp", 1000000, grey, error));
  EXPECT_EQ(error, "it is a directory");
  EXPECT_TRUE(read_grey_image(std::string(ELLIPSE_EXAMPLES) + "/input.jpg", 40000000, grey, error))
      << error;
  EXPECT_EQ(grey.type(), CV_8UC1);
}

}  // namespace

TEST(Validation, AReliefOnTheRimIsNoPolygon) {
  // A coin's worn rim: its outline departs from the circle by about 0.2 px RMS in
  // harmonics 6 to 14 (too fine for the slow wobble to take out), which turns its normal by
  // 4 to 5 degrees from the circle's while the edge stays clean. Its gradient scatters from
  // pixel to pixel with those turns, a polygon's (PolygonsThatAnEllipseFitsAreRefused)
  // does not. Found at its size, clean and under noise.
  for (double noise : {0.0, 6.0}) {
    cv::Mat m = canvas(60);
    const double cx = 80.3, cy = 60.7, r = 22;
    std::vector<cv::Point2d> outline;
    for (int k = 0; k < 1440; ++k) {
      const double t = 2 * M_PI * k / 1440;
      double rho = r;
      for (int h = 6; h <= 14; ++h) rho += 0.1 * std::cos(h * t + 1.7 * h * h);
      outline.emplace_back(cx + rho * std::cos(t), cy + rho * std::sin(t));
    }
    fill_polygon(m, outline, 200);
    if (noise > 0) {
      cv::Mat n(m.size(), CV_32F), f;
      cv::RNG rng(7);
      rng.fill(n, cv::RNG::NORMAL, 0, noise);
      m.convertTo(f, CV_32F);
      f += n;
      f.convertTo(m, CV_8U);
    }
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), 1u) << "noise " << noise;
    EXPECT_NEAR(found[0].centre.x(), cx, 0.3) << "noise " << noise;
    EXPECT_NEAR(found[0].centre.y(), cy, 0.3) << "noise " << noise;
    EXPECT_NEAR(found[0].b, r + kFillGrowth, 0.5) << "noise " << noise;
  }
}

TEST(Validation, WeakSupportInPiecesIsNoEllipse) {
  // A disc seen only in the given parts of its outline (the rest painted over, as the pieces
  // of texture or of other objects that an ellipse passes along would leave it): pieces of
  // a third of it or less, and under 0.7 of it in all, are no ellipse; an occluded disc with
  // one long run, or one seen in many pieces that make most of it, is. So is a large disc
  // seen in pieces of 120 px (a tyre behind its mudguard), but not one seen in pieces of 40.
  struct Case {
    const char* what;
    int pieces;
    double share;  // of the outline left, in all (each cut end loses an edge pixel or two)
    bool refused;
    double r = 30;
  };
  for (const Case& c : {Case{"five pieces, 0.7 of it", 5, 0.7, true},
                        Case{"three pieces, 0.65 of it", 3, 0.65, true},
                        Case{"one piece, 0.6 of it", 1, 0.6, false},
                        Case{"two pieces, 0.62 of it", 2, 0.62, false},
                        Case{"six pieces, 0.97 of it", 6, 0.97, false},
                        Case{"r 90, three pieces, 0.65 of it", 3, 0.65, false, 90},
                        Case{"r 90, nine pieces, 0.65 of it", 9, 0.65, true, 90}}) {
    const bool large = c.r > 40;
    cv::Mat m = large ? canvas(60, 320, 240) : canvas(60);
    const double cx = large ? 160.3 : 80.3, cy = large ? 120.7 : 60.7, r = c.r;
    fill_ellipse(m, {cx, cy, r, r, 0}, 200);
    for (int k = 0; k < c.pieces; ++k) {  // hide what lies between the pieces
      const double t0 = 2 * M_PI * (k + c.share) / c.pieces, t1 = 2 * M_PI * (k + 1) / c.pieces;
      std::vector<cv::Point2d> wedge{{cx + (r - 8) * std::cos(t0), cy + (r - 8) * std::sin(t0)}};
      for (int j = 0; j <= 16; ++j) {
        const double t = t0 + (t1 - t0) * j / 16;
        wedge.emplace_back(cx + (r + 8) * std::cos(t), cy + (r + 8) * std::sin(t));
      }
      wedge.emplace_back(cx + (r - 8) * std::cos(t1), cy + (r - 8) * std::sin(t1));
      fill_polygon(m, wedge, 60);
    }
    const DetectionParams params;
    EdgeMap map;
    find_edges(m, params, map);
    Detection d;
    d.centre = {cx, cy};
    d.a = d.b = r + kFillGrowth;
    d.theta = ellipse_theta(d.centre, d.a, d.b, 0);
    d.polarity = 1;
    std::vector<int> supporters;
    d.score = ellipse_support(map, ellipse_of(d), 1, params, supporters);
    // Supported (by the score) under 0.7 but for the last.
    EXPECT_EQ(d.score < 0.7, c.share < 0.9) << c.what << ": score " << d.score;
    EXPECT_GT(d.score, 0.55) << c.what;
    EXPECT_EQ(supported_in_pieces(map, d, params), c.refused) << c.what;
  }
}

TEST(Validation, ATreadAlongALargeOutlineIsNoPolygon) {
  // A tyre's outline against the floor: where the tread faces the camera its blocks notch
  // the edge every 7 px (a triangle wave of 0.9 px either way), which swings the gradient
  // by 15-25 degrees to and fro while the positions stay on the ellipse; the rest of it is
  // clean, and a block hides its upper right (support about 0.8, too little for the turn
  // scatter's allowance). Found. Polygons of 16 and 20 sides on the same ellipse, cut the
  // same, keep one gradient per side of 20-40 px and are refused as before.
  const double cx = 160.3, cy = 120.7, a = 100, b = 60, angle = 20 * M_PI / 180;
  struct Case {
    int sides;  // 0: the tread
    bool found;
  };
  for (const Case& c : {Case{0, true}, Case{16, false}, Case{20, false}}) {
    cv::Mat m = canvas(170, 320, 240);
    std::vector<cv::Point2d> outline;
    const double ca = std::cos(angle), sa = std::sin(angle);
    if (c.sides == 0) {
      const int n = 4000;
      double along = 0, px = a, py = 0;
      for (int k = 0; k < n; ++k) {
        const double t = 2 * M_PI * k / n, x = a * std::cos(t), y = b * std::sin(t);
        along += std::hypot(x - px, y - py);
        px = x;
        py = y;
        const double nx = b * std::cos(t), ny = a * std::sin(t), nn = std::hypot(nx, ny);
        const double phase = along / 7 - std::floor(along / 7);
        const double r = t < M_PI ? 1.8 * (2 * std::abs(phase - 0.5) - 0.5) : 0.0;
        const double ex = x + r * nx / nn, ey = y + r * ny / nn;
        outline.emplace_back(cx + ca * ex - sa * ey, cy + sa * ex + ca * ey);
      }
    } else {
      for (int k = 0; k < c.sides; ++k) {
        const double t = 0.1 + 2 * M_PI * k / c.sides, x = a * std::cos(t), y = b * std::sin(t);
        outline.emplace_back(cx + ca * x - sa * y, cy + sa * x + ca * y);
      }
    }
    fill_polygon(m, outline, 50);
    cv::rectangle(m, cv::Point(150, 0), cv::Point(319, 99), cv::Scalar(110), -1);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 0.8);
    bool near = false;
    for (const Detection& d : detect(m)) {
      near = near || (std::hypot(d.centre.x() - cx, d.centre.y() - cy) < 1.5 &&
                      std::abs(d.a - a) < 3 && std::abs(d.b - b) < 3);
    }
    EXPECT_EQ(near, c.found) << c.sides << " sides";
  }
}

TEST(Validation, ASoftBlobIsNoOutline) {
  // A bright disc blurred by s: its edge measures about 2.5 s wide (2 px or so when
  // sharp). A small one blurred to a blob (the edge wider than half its radius: an
  // out-of-focus light) is refused; the same disc sharp, a blurred one of a size where the
  // blur is a minor part of it, and a larger one blurred the same, are found.
  struct Case {
    double r, blur;
    bool found;
  };
  for (const Case& c : {Case{8, 0, true}, Case{8, 3.5, false}, Case{9, 4.5, false},
                        Case{13, 2, true}, Case{40, 3.5, true}}) {
    cv::Mat m = canvas(60);
    const double cx = 80.3, cy = 60.7;
    fill_ellipse(m, {cx, cy, c.r * 1.2, c.r, 20}, 200);
    if (c.blur > 0) cv::GaussianBlur(m, m, cv::Size(0, 0), c.blur);
    Detection d;
    d.centre = {cx, cy};
    d.a = 1.2 * c.r;
    d.b = c.r;
    d.angle = 20 * M_PI / 180;
    const double width = edge_width(m, d);
    EXPECT_NEAR(width, c.blur > 0 ? 2.5 * c.blur : 1.5, c.blur > 0 ? 0.25 * 2.5 * c.blur : 1.0)
        << "r " << c.r << " blur " << c.blur;
    const std::vector<Detection> found = detect(m);
    bool near = false;
    for (const Detection& f : found) {
      near = near || (std::hypot(f.centre.x() - cx, f.centre.y() - cy) < 2 && f.b > 0.7 * c.r);
    }
    EXPECT_EQ(near, c.found) << "r " << c.r << " blur " << c.blur << ": width " << width;
  }
}

TEST(DetectEllipses, AShortPieceAtTheBorderIsNotEnoughOfAnEllipse) {
  // A bright disc whose centre lies `out` of its radius beyond the left border: a small one
  // leaves a few dozen edge pixels in the image and is not reported; the same disc inside
  // the image, or a larger one cut the same way (its piece several times as long), is.
  struct Case {
    double r, out;  // centre at x = −out × r (out < 0: inside)
    bool found;
  };
  for (const Case& c : {Case{8, 0, false}, Case{10, 0.2, false}, Case{8, -2, true},
                        Case{40, 0.2, true}}) {
    cv::Mat m = canvas(60, 200, 160);
    const double cx = -c.out * c.r, cy = 80.4;
    fill_ellipse(m, {cx, cy, c.r, c.r, 0}, 200);
    const std::vector<Detection> found = detect(m);
    bool near = false;
    for (const Detection& f : found) {
      near = near || (std::hypot(f.centre.x() - cx, f.centre.y() - cy) < 0.2 * c.r &&
                      std::abs(f.b - c.r) < 0.2 * c.r);
    }
    EXPECT_EQ(near, c.found) << "r " << c.r << " out " << c.out << ", " << found.size()
                             << " found";
  }
}


TEST(Validation, AMostlySupportedOutlineKeepsItsTurnScatter) {
  // A small crenated disc (lobes of a few tenths of a pixel, as a blood cell's), blurred a
  // little and JPEG-compressed, its gradients' direction scattering from pixel to pixel by
  // 2-3 degrees, with a bar of the background's grey over 0.16 of its outline: supported
  // along 0.84 of it, it is allowed most of the scatter that an outline supported all round
  // is, and found. A 14-gon of 35 px, compressed and cut the same, is still refused.
  struct Case {
    double r, lobe;  // lobe 0: a regular 14-gon of circumradius r
    int quality, k;  // k shifts the position, the lobes' phase and the polygon's turn
    bool found;
  };
  for (const Case& c : {Case{15, 0.3, 40, 0, true}, Case{15, 0.3, 40, 3, true},
                        Case{20, 0.3, 60, 0, true}, Case{20, 0.2, 60, 1, true},
                        Case{35, 0, 60, 0, false}, Case{35, 0, 40, 1, false}}) {
    cv::Mat m = canvas(90);
    const double r = c.r, cx = 80.3 + 1.37 * c.k, cy = 60.7 + 0.91 * c.k, cut = 0.16;
    std::vector<cv::Point2d> outline;
    if (c.lobe > 0) {
      for (int j = 0; j < 1440; ++j) {
        const double t = 2 * M_PI * j / 1440;
        const double rho = r + c.lobe * std::cos(12 * t + 0.4 + c.k) + 0.15 * std::cos(19 * t + c.k);
        outline.emplace_back(cx + rho * std::cos(t), cy + rho * std::sin(t));
      }
    } else {
      outline = regular_polygon(cx, cy, r, 14, 0.1 * c.k);
    }
    fill_polygon(m, outline, 150);
    const double h = r * std::sin(M_PI * cut), x0 = cx + r * std::cos(M_PI * cut) - 0.5;
    fill_polygon(m, {{x0, cy - h}, {cx + r + 5, cy - h}, {cx + r + 5, cy + h}, {x0, cy + h}}, 90);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 0.7);
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", m, bytes, {cv::IMWRITE_JPEG_QUALITY, c.quality});
    m = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    bool near = false;
    for (const Detection& d : detect(m)) {
      near = near || (std::hypot(d.centre.x() - cx, d.centre.y() - cy) < 1.5 && std::abs(d.b - r) < 2);
    }
    EXPECT_EQ(near, c.found) << "r " << c.r << " lobe " << c.lobe << " quality " << c.quality
                             << " k " << c.k;
  }
}

TEST(DetectEllipses, TheInnerEdgeOfARingWhoseOutlineIsFoundIsPartOfIt) {
  // A sign: a white disc inside a wide dark ring (inner radius 0.6 of the outer, too wide
  // for the ring's two edges to pair as one drawn ring) on a bright ground. Both edges
  // validate; the sign is one object, its outline the ring's outer edge. A disc lying on a
  // larger one (a step and a step again, both outlines of one polarity) is two objects, and
  // so is a ring whose band carries marks of its own (dots round its middle).
  struct Case {
    const char* what;
    int ground, band, inside;
    int dots;  // bright dots round the band's middle
    size_t found;
  };
  const double cx = 80.4, cy = 60.3, outer = 32, inner = 19.5;
  for (const Case& c : {Case{"sign", 170, 70, 230, 0, 1}, Case{"disc on a disc", 30, 130, 230, 0, 2},
                        Case{"marked band", 170, 70, 230, 12, 2}}) {
    cv::Mat m(120, 160, CV_8UC1, cv::Scalar(c.ground));
    fill_ellipse(m, {cx, cy, outer, outer, 0}, c.band);
    fill_ellipse(m, {cx, cy, inner, inner, 0}, c.inside);
    for (int k = 0; k < c.dots; ++k) {
      const double t = 2 * M_PI * k / c.dots, r = 0.5 * (inner + outer);
      fill_ellipse(m, {cx + r * std::cos(t), cy + r * std::sin(t), 2, 2, 0}, c.inside);
    }
    const std::vector<Detection> found = detect(m);
    ASSERT_EQ(found.size(), c.found) << c.what;
    double largest = 0;
    for (const Detection& d : found) largest = std::max(largest, d.b);
    EXPECT_NEAR(largest, outer + kFillGrowth, 0.5) << c.what;
  }
}

TEST(Merging, ARingWiderThanAStrokeIsReportedByItsOuterEdge) {
  // The two edges of a sign's red ring, 7 px apart (a fifth of its radius), both whole: the
  // sign is reported by the ring's outer edge, the inner edge goes (and is handed back as
  // spent). A drawn ring of a 4 px stroke (edges about 5.8 px apart after the smoothing)
  // stays a pair, to merge into its mid-line; so does a dark rim that is a third of a small
  // disc (a cell's round its bright centre) and a ring with an edge broken along a fifth.
  struct Case {
    const char* what;
    double outer, inner, inner_score;
    bool inner_dropped;
  };
  for (const Case& c : {Case{"sign", 34, 27, 0.98, true}, Case{"drawn ring", 34, 28.2, 0.98, false},
                        Case{"cell's rim", 20.6, 13.6, 0.98, false},
                        Case{"broken edge", 34, 27, 0.8, false}}) {
    auto edge = [](double r, int polarity, double score) {
      Detection d;
      d.centre = Eigen::Vector2d(80.4, 60.3);
      d.a = d.b = r;
      d.angle = 0;
      d.theta = ellipse_theta(d.centre, d.a, d.b, 0);
      d.polarity = polarity;
      d.score = score;
      return d;
    };
    std::vector<Detection> found = {edge(c.outer, -1, 0.99), edge(c.inner, 1, c.inner_score)};
    ASSERT_TRUE(ring_pair(found[0], found[1])) << c.what;
    std::vector<Detection> spent;
    drop_inner_edges_of_wide_rings(found, &spent);
    ASSERT_EQ(found.size(), c.inner_dropped ? 1u : 2u) << c.what;
    EXPECT_EQ(found[0].b, c.outer) << c.what;
    ASSERT_EQ(spent.size(), c.inner_dropped ? 1u : 0u) << c.what;
    if (c.inner_dropped) {
      EXPECT_EQ(spent[0].b, c.inner) << c.what;
    }
  }
}

TEST(Validation, FourShallowLobesAreAnOutlineARoundedSquareIsNot) {
  // An ellipse of 31 x 22 px pushed out and in by a fourth harmonic of its parameter (an
  // eye's opening between its lids): with 0.55 px of it, 0.025 of b, it is found near its
  // ellipse; with 1.6 px, or as a rounded square (|x|^4 + |y|^4 = r^4, its lobes 0.1 of r),
  // it is refused. Drawn clean and blurred a little, so that the edge's own scatter allows
  // the residual nearly nothing.
  struct Case {
    double lobe;  // px; < 0: the rounded square of r 24
    int k;        // shifts the position, the turn and the lobes' phase
    bool found;
  };
  for (const Case& c : {Case{0.55, 0, true}, Case{0.55, 1, true}, Case{1.6, 0, false},
                        Case{-1, 0, false}, Case{-1, 1, false}}) {
    cv::Mat m = canvas(90);
    const double cx = 80.4 + 1.3 * c.k, cy = 60.6 + 0.7 * c.k, turn = 0.5 + 0.3 * c.k;
    const double a = c.lobe < 0 ? 24 : 31, b = c.lobe < 0 ? 24 : 22;
    std::vector<cv::Point2d> outline;
    for (int j = 0; j < 1440; ++j) {
      const double t = 2 * M_PI * j / 1440, ct = std::cos(t), st = std::sin(t);
      double u, v;
      if (c.lobe < 0) {
        const double rho = a / std::pow(std::pow(ct, 4) + std::pow(st, 4), 0.25);
        u = rho * ct;
        v = rho * st;
      } else {
        const double d = c.lobe * std::cos(4 * t + 0.7 * c.k);
        u = (a + d) * ct;
        v = (b + d) * st;
      }
      outline.emplace_back(cx + u * std::cos(turn) - v * std::sin(turn),
                           cy + u * std::sin(turn) + v * std::cos(turn));
    }
    fill_polygon(m, outline, 160);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 0.7);
    bool centred = false;
    for (const Detection& d : detect(m)) {
      if (std::hypot(d.centre.x() - cx, d.centre.y() - cy) > 1.5) continue;
      centred = true;
      EXPECT_NEAR(d.a, a, 1.5) << "lobe " << c.lobe << " k " << c.k;
      EXPECT_NEAR(d.b, b, 1.5) << "lobe " << c.lobe << " k " << c.k;
    }
    EXPECT_EQ(centred, c.found) << "lobe " << c.lobe << " k " << c.k;
  }
}
