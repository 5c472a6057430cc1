// tests/detection_uncertainty_test.cpp: the detections' standard errors. Against the truth
// of generated scenes (a generous band, so that errors off by a factor of three fail,
// not the sampling noise of a few dozen detections), against the spread of repeated noisy
// images of one ellipse, on a ring's mid-line and a circle (whose angle has none), where
// there is too little support, and in ellipse_detect's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "EllipseDetection.h"
#include "detect_scenes.h"
#include "detection_stages.h"
#include "test_support.h"

using namespace EllipseDetection;

namespace {

// 1.4826 × the median of |v|: the standard deviation of Gaussian v, unmoved by a few
// gross values.
double robust_scale(std::vector<double> v) {
  for (double& x : v) x = std::abs(x);
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return 1.4826 * v[v.size() / 2];
}

double axis_difference(double p, double q) { return std::remainder(p - q, M_PI); }

// The errors over their standard errors, per quantity (centre x, y, a, b, angle), of the
// detections matched to the true ellipses with semi-minor axis ≥ 12 px.
void scene_z(detect_scenes::Kind kind, unsigned seeds, std::vector<double> z[5]) {
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    const detect_scenes::Scene scene = detect_scenes::make_scene(kind, 640, 480, seed);
    std::vector<Detection> found;
    ASSERT_TRUE(detect_ellipses(scene.image, DetectionParams(), found));
    for (const detect_scenes::TrueEllipse& t : scene.truth) {
      if (t.ignore || t.b < 12) continue;
      for (const Detection& d : found) {
        if (detect_scenes::ellipse_iou(t, {d.centre.x(), d.centre.y(), d.a, d.b, d.angle}) < 0.8) {
          continue;
        }
        const StdErrors& e = d.std_errors;
        z[0].push_back((d.centre.x() - t.cx) / e.centre.x());
        z[1].push_back((d.centre.y() - t.cy) / e.centre.y());
        z[2].push_back((d.a - t.a) / e.semi_axes.x());
        z[3].push_back((d.b - t.b) / e.semi_axes.y());
        if (t.a - t.b >= 0.1 * t.b) z[4].push_back(axis_difference(d.angle, t.angle_rad) / e.angle);
        break;
      }
    }
  }
}

struct KindCase {
  const char* name;
  detect_scenes::Kind kind;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class GeneratedScenes : public ::testing::TestWithParam<KindCase> {};

// Standard errors neither too small (the coverage of ±1.96 of them at least 0.8; 0.95 is
// right) nor too large (1.4826 median |z| above 0.3; 1 is right): a factor of three either
// way fails.
TEST_P(GeneratedScenes, ErrorsOverStandardErrorsAreAboutUnit) {
  std::vector<double> z[5];
  scene_z(GetParam().kind, 12, z);
  const char* names[5] = {"centre x", "centre y", "a", "b", "angle"};
  for (int q = 0; q < 5; ++q) {
    ASSERT_GE(z[q].size(), 20u) << names[q];
    for (double v : z[q]) ASSERT_TRUE(std::isfinite(v)) << names[q];
    int covered = 0;
    for (double v : z[q]) covered += std::abs(v) <= 1.96;
    EXPECT_GE(covered, 0.8 * z[q].size()) << names[q] << ": standard errors too small";
    EXPECT_GT(robust_scale(z[q]), 0.3) << names[q] << ": standard errors too large";
  }
}

const KindCase kKinds[] = {{"Plain", detect_scenes::Kind::plain},
                           {"Rings", detect_scenes::Kind::rings},
                           {"Perspective", detect_scenes::Kind::perspective}};
INSTANTIATE_TEST_SUITE_P(DetectionUncertainty, GeneratedScenes, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// One ellipse, drawn once and seen through 40 draws of noise: the reported standard errors
// against the spread of the detections, within a factor of two for the centre; those of
// the semi-axes and the angle also carry the outline-wide terms, which repeated noise does
// not show, so they must be at least near the spread and not far above it.
TEST(DetectionUncertainty, StandardErrorsMatchTheSpreadOverNoise) {
  cv::Mat clean(240, 320, CV_8UC1, cv::Scalar(70));
  cv::ellipse(clean, cv::Point(cvRound(161.3 * 16), cvRound(118.6 * 16)),
              cv::Size(cvRound(70.0 * 16), cvRound(38.0 * 16)), 25.0, 0, 360, cv::Scalar(150), -1,
              cv::LINE_AA, 4);
  cv::RNG rng(7);
  std::vector<double> values[5], reported[5];
  for (int k = 0; k < 40; ++k) {
    cv::Mat noise(clean.size(), CV_16S), sum;
    rng.fill(noise, cv::RNG::NORMAL, 0, 8);
    clean.convertTo(sum, CV_16S);
    sum += noise;
    cv::Mat image;
    sum.convertTo(image, CV_8U);
    std::vector<Detection> found;
    ASSERT_TRUE(detect_ellipses(image, DetectionParams(), found));
    ASSERT_EQ(found.size(), 1u);
    const Detection& d = found[0];
    const double v[5] = {d.centre.x(), d.centre.y(), d.a, d.b, d.angle};
    const double r[5] = {d.std_errors.centre.x(), d.std_errors.centre.y(),
                         d.std_errors.semi_axes.x(), d.std_errors.semi_axes.y(),
                         d.std_errors.angle};
    for (int q = 0; q < 5; ++q) {
      values[q].push_back(v[q]);
      reported[q].push_back(r[q]);
    }
  }
  for (int q = 0; q < 5; ++q) {
    double mean = 0, var = 0, rep = 0;
    for (double v : values[q]) mean += v / 40;
    for (double v : values[q]) var += (v - mean) * (v - mean) / 39;
    for (double r : reported[q]) rep += r * r / 40;
    const double ratio = std::sqrt(rep / var);
    EXPECT_GT(ratio, q >= 2 ? 0.8 : 0.5) << "quantity " << q;
    EXPECT_LT(ratio, q >= 2 ? 4.0 : 2.0) << "quantity " << q;
  }
}

// A drawn ring is reported as its mid-line, whose standard errors come from both its
// edges; a circle's angle has none (NaN), its other errors are finite; a detection with no
// edge under it gets none at all.
TEST(DetectionUncertainty, RingCircleAndNoSupport) {
  cv::Mat m(240, 320, CV_8UC1, cv::Scalar(200));
  cv::ellipse(m, cv::Point(100 * 16, 120 * 16), cv::Size(60 * 16, 40 * 16), 30, 0, 360,
              cv::Scalar(40), 3, cv::LINE_AA, 4);
  cv::circle(m, cv::Point(250 * 16, 120 * 16), 45 * 16, cv::Scalar(90), -1, cv::LINE_AA, 4);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 0.7);
  std::vector<Detection> found;
  ASSERT_TRUE(detect_ellipses(m, DetectionParams(), found));
  ASSERT_EQ(found.size(), 2u);
  const Detection& ring = found[0].polarity == 0 ? found[0] : found[1];
  const Detection& circle = found[0].polarity == 0 ? found[1] : found[0];
  ASSERT_EQ(ring.polarity, 0);
  ASSERT_NE(circle.polarity, 0);
  EXPECT_TRUE(ring.std_errors.centre.allFinite() && ring.std_errors.semi_axes.allFinite());
  EXPECT_TRUE(std::isfinite(ring.std_errors.angle));
  EXPECT_GT(ring.std_errors.centre.minCoeff(), 0);
  EXPECT_LT(ring.std_errors.centre.maxCoeff(), 0.1);
  EXPECT_TRUE(circle.std_errors.centre.allFinite() && circle.std_errors.semi_axes.allFinite());
  EXPECT_TRUE(std::isnan(circle.std_errors.angle));

  // The detections on an image without edges: no support, no estimate, no crash.
  stages::EdgeMap map;
  stages::find_edges(cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)), DetectionParams(), map);
  std::vector<Detection> moved = {circle, ring};
  stages::estimate_uncertainty(map, DetectionParams(), moved);
  EXPECT_TRUE(std::isnan(moved[1].std_errors.centre.y()));
  EXPECT_TRUE(std::isnan(moved[0].std_errors.centre.x()));
  EXPECT_TRUE(std::isnan(moved[0].std_errors.semi_axes.y()));
  EXPECT_TRUE(std::isnan(moved[0].std_errors.angle));
}

// F = Σ_j exp(−(jΔ)² / (4s²)): 1 for points far apart, 2√π s / Δ for dense ones.
TEST(DetectionUncertainty, DecorrelationFactor) {
  const double s = std::sqrt(1.5);
  EXPECT_NEAR(stages::decorrelation_factor(20, s), 1.0, 1e-12);
  EXPECT_NEAR(stages::decorrelation_factor(0.05, s), 2 * std::sqrt(M_PI) * s / 0.05, 1e-6);
  EXPECT_NEAR(stages::decorrelation_factor(1, s),
              1 + 2 * (std::exp(-1 / 6.0) + std::exp(-4 / 6.0) + std::exp(-9 / 6.0) +
                       std::exp(-16 / 6.0) + std::exp(-25 / 6.0) + std::exp(-36 / 6.0)),
              1e-3);
  EXPECT_EQ(stages::decorrelation_factor(0, s), 1.0);
  EXPECT_EQ(stages::decorrelation_factor(NAN, s), 1.0);
}

// ellipse_detect's JSON carries them, the angle's in degrees as angle_deg is.
TEST(DetectionUncertainty, ProgramJsonCarriesThem) {
  cv::Mat m(200, 260, CV_8UC1, cv::Scalar(60));
  cv::ellipse(m, cv::Point(130 * 16, 100 * 16), cv::Size(70 * 16, 40 * 16), -20, 0, 360,
              cv::Scalar(170), -1, cv::LINE_AA, 4);
  const std::string dir = test_support::make_scratch_dir("detect_std_errors");
  ASSERT_TRUE(cv::imwrite(dir + "/e.png", m));
  const test_support::RunResult r =
      test_support::run_program(ELLIPSE_DETECT_EXE, dir, 60, {"e.png", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("\"std_errors\": {\"centre\": [");
  ASSERT_NE(at, std::string::npos) << r.out;
  double cx, cy, a, b, deg;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                        "\"std_errors\": {\"centre\": [%lf, %lf], \"semi_axes\": [%lf, %lf], "
                        "\"angle_deg\": %lf}",
                        &cx, &cy, &a, &b, &deg),
            5)
      << r.out;
  std::vector<Detection> found;
  ASSERT_TRUE(detect_ellipses(m, DetectionParams(), found));
  ASSERT_EQ(found.size(), 1u);
  const StdErrors& e = found[0].std_errors;
  EXPECT_NEAR(cx, e.centre.x(), 1e-5 * e.centre.x());
  EXPECT_NEAR(b, e.semi_axes.y(), 1e-5 * e.semi_axes.y());
  EXPECT_NEAR(deg, e.angle * 180 / M_PI, 1e-5 * e.angle * 180 / M_PI);
}

}  // namespace
