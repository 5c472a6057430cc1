// tests/ellipse_detect_program_test.cpp: ellipse_detect run as a user runs it, on scenes
// from the evaluation's generator (the true ellipses found, nothing on clutter), on an
// ellipse drawn with cv::ellipse (the JSON's conventions: centre, axes and angle as
// cv::ellipse takes them), and on bad command lines.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_scenes.h"
#include "test_support.h"

using detect_scenes::TrueEllipse;
using namespace test_support;

namespace {

const char kExe[] = ELLIPSE_DETECT_EXE;
constexpr double kIou = 0.8;             // the evaluation's protocol
constexpr double kCentreTolerance = 0.5; // pixels, the JSON convention test
constexpr double kAngleToleranceDeg = 1.0;

struct Parsed {
  int width = -1, height = -1;
  std::vector<TrueEllipse> ellipses;
};

// The fields of the program's JSON object, read by position; false when a field is missing.
bool parse(const std::string& json, Parsed& p) {
  if (std::sscanf(json.c_str(), "{\"width\": %d, \"height\": %d, \"ellipses\": [", &p.width,
                  &p.height) != 2) {
    return false;
  }
  size_t at = 0;
  while ((at = json.find("{\"centre\": [", at)) != std::string::npos) {
    const std::string errors = "\"std_errors\": ";  // an ellipse's, not one of its own
    if (at >= errors.size() && json.compare(at - errors.size(), errors.size(), errors) == 0) {
      ++at;
      continue;
    }
    TrueEllipse e{};
    double deg = 0, score = 0;
    int support = 0;
    if (std::sscanf(json.c_str() + at,
                    "{\"centre\": [%lf, %lf], \"semi_axes\": [%lf, %lf], \"angle_deg\": %lf, "
                    "\"score\": %lf, \"support\": %d}",
                    &e.cx, &e.cy, &e.a, &e.b, &deg, &score, &support) != 7) {
      return false;
    }
    e.angle_rad = deg * M_PI / 180;
    if (!(score > 0 && score <= 1 && support > 0)) return false;
    p.ellipses.push_back(e);
    ++at;
  }
  return json.size() >= 3 && json.compare(json.size() - 3, 3, "]}\n") == 0;
}

RunResult run_on(const cv::Mat& image, const std::string& tag,
                 std::vector<std::string> args = {"scene.png", "--json"}) {
  const std::string dir = make_scratch_dir(tag);
  EXPECT_TRUE(cv::imwrite(dir + "/scene.png", image));
  return run_program(kExe, dir, 60, args);
}

struct SceneCase {
  const char* name;
  detect_scenes::Kind kind;
  unsigned seed;
};
void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class Scenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(Scenes, TrueEllipsesFoundAndNothingElse) {
  const SceneCase& c = GetParam();
  const detect_scenes::Scene scene = detect_scenes::make_scene(c.kind, 640, 480, c.seed);
  const RunResult r = run_on(scene.image, std::string("detect_") + c.name);
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed p;
  ASSERT_TRUE(parse(r.out, p)) << r.out;
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 480);
  std::vector<bool> used(p.ellipses.size(), false);
  for (const TrueEllipse& t : scene.truth) {
    int match = -1;
    for (size_t d = 0; d < p.ellipses.size(); ++d) {
      if (!used[d] && detect_scenes::ellipse_iou(t, p.ellipses[d]) >= kIou) match = int(d);
    }
    if (match >= 0) used[match] = true;
    if (!t.ignore) {
      EXPECT_GE(match, 0) << "missed (" << t.cx << ", " << t.cy << ") " << t.a << " x " << t.b;
    }
  }
  for (size_t d = 0; d < p.ellipses.size(); ++d) {
    const TrueEllipse& e = p.ellipses[d];
    EXPECT_TRUE(used[d]) << "false detection (" << e.cx << ", " << e.cy << ") " << e.a << " x "
                         << e.b;
  }
}

const SceneCase kSceneCases[] = {
    {"Plain", detect_scenes::Kind::plain, 1},
    {"SmallEllipses", detect_scenes::Kind::small, 2},
    {"Occluded", detect_scenes::Kind::occlusion, 3},
    {"Rings", detect_scenes::Kind::rings, 4},
    {"ClutterOnly", detect_scenes::Kind::clutter_only, 5},
};
INSTANTIATE_TEST_SUITE_P(EllipseDetect, Scenes, ::testing::ValuesIn(kSceneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An ellipse outlined with cv::ellipse (its stroke centred on the nominal outline) comes
// back with the centre, semi-axes and angle that were passed to cv::ellipse.
struct DrawnCase {
  const char* name;
  double cx, cy, a, b, angle_deg;
};
void PrintTo(const DrawnCase& c, std::ostream* os) { *os << c.name; }

class Convention : public ::testing::TestWithParam<DrawnCase> {};

TEST_P(Convention, JsonGivesWhatCvEllipseDrew) {
  const DrawnCase& c = GetParam();
  cv::Mat m(240, 320, CV_8UC3, cv::Scalar(40, 50, 60));
  cv::ellipse(m, cv::Point(cvRound(c.cx * 16), cvRound(c.cy * 16)),
              cv::Size(cvRound(c.a * 16), cvRound(c.b * 16)), c.angle_deg, 0, 360,
              cv::Scalar(220, 210, 200), 3, cv::LINE_AA, 4);
  const RunResult r = run_on(m, std::string("detect_convention_") + c.name);
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed p;
  ASSERT_TRUE(parse(r.out, p)) << r.out;
  ASSERT_EQ(p.ellipses.size(), 1u) << r.out;
  const TrueEllipse& e = p.ellipses[0];
  EXPECT_NEAR(e.cx, c.cx, kCentreTolerance);
  EXPECT_NEAR(e.cy, c.cy, kCentreTolerance);
  EXPECT_NEAR(e.a, c.a, kCentreTolerance);
  EXPECT_NEAR(e.b, c.b, kCentreTolerance);
  double d = std::fmod(std::abs(e.angle_rad * 180 / M_PI - c.angle_deg), 180.0);
  EXPECT_LT(std::min(d, 180 - d), kAngleToleranceDeg);
}

const DrawnCase kDrawnCases[] = {
    {"Turned30", 160.5, 120.25, 90, 50, 30},
    {"TurnedMinus60", 150.75, 110.5, 70, 25, -60},
    {"AlongY", 170, 125, 60, 40, 90},
};
INSTANTIATE_TEST_SUITE_P(EllipseDetect, Convention, ::testing::ValuesIn(kDrawnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EllipseDetectProgram, TextOverlayAndCount) {
  const detect_scenes::Scene scene = detect_scenes::make_scene(detect_scenes::Kind::small, 640, 480, 2);
  const std::string dir = make_scratch_dir("detect_text");
  ASSERT_TRUE(cv::imwrite(dir + "/scene.png", scene.image));
  RunResult r = run_program(kExe, dir, 60, {"scene.png", "--overlay", "out.png", "--max-count=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_EQ(l[0], "scene.png: 640 x 480, 3 ellipses");
  EXPECT_EQ(l[1].rfind("centre ", 0), 0u) << l[1];
  const cv::Mat overlay = cv::imread(dir + "/out.png", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(overlay.cols, 640);
  EXPECT_EQ(overlay.rows, 480);
  EXPECT_EQ(overlay.channels(), 3);
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err;  // exact standard error
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, StatusAndOneLineOnStandardError) {
  const CommandCase& c = GetParam();
  const std::string dir = make_scratch_dir(std::string("detect_cmd_") + c.name);
  cv::imwrite(dir + "/scene.png", cv::Mat(20, 20, CV_8UC1, cv::Scalar(3)));
  const RunResult r = run_program(kExe, dir, 60, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
}

const CommandCase kCommandCases[] = {
    {"NoImage", {}, 2, "ellipse_detect: no image given (try --help)\n"},
    {"TwoImages", {"scene.png", "scene.png"}, 2, "ellipse_detect: more than one image (try --help)\n"},
    {"UnknownOption", {"scene.png", "--fast"}, 2, "ellipse_detect: unknown option '--fast' (try --help)\n"},
    {"CountNotANumber", {"scene.png", "--max-count", "x"}, 2,
     "ellipse_detect: bad value 'x' for --max-count (try --help)\n"},
    {"ScoreOutOfRange", {"scene.png", "--min-score=1.5"}, 2,
     "ellipse_detect: bad value '1.5' for --min-score (try --help)\n"},
    {"MissingValue", {"scene.png", "--min-semi-axis"}, 2,
     "ellipse_detect: option --min-semi-axis needs a value\n"},
    {"MissingFile", {"none.png"}, 1, "ellipse_detect: none.png: No such file or directory\n"},
    {"OverlayNotWritable", {"scene.png", "--overlay", "no/such/dir/out.png"}, 1,
     "ellipse_detect: cannot write the overlay no/such/dir/out.png\n"},
};
INSTANTIATE_TEST_SUITE_P(EllipseDetect, CommandLine, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
