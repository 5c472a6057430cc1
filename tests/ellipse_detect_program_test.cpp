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

#include <unistd.h>

#include "EllipseDetection.h"
#include "detect_scenes.h"
#include "test_support.h"

using detect_scenes::TrueEllipse;
using namespace test_support;

namespace {

// Runs the built executable on images written into a scratch directory, then checks its exit
// status, standard output and standard error. For JSON runs, parse turns the output into
// TrueEllipse values, which are compared with a scene's ground truth by overlap, with the
// arguments of a drawing call, or with the detector called in process. run_on covers the runs that
// need only scene.png; tests that want an overlay or another set-up repeat its steps with their
// own directory.
const char kExe[] = ELLIPSE_DETECT_EXE;
constexpr double kIou = 0.8;             // the evaluation's protocol
constexpr double kCentreTolerance = 0.5; // pixels, the JSON convention test
constexpr double kAngleToleranceDeg = 1.0;

// Filled by parse as it reads, so after a false return it may hold only part of the output. The
// sizes start at -1, which no real image has.
struct Parsed {
  int width = -1, height = -1;
  std::vector<TrueEllipse> ellipses;
};

// The fields of the program's JSON object, read by position; false when a field is missing.
bool parse(const std::string& json, Parsed& p) {
  // sscanf returns the number of conversions stored, so 2 means both sizes were read.
  if (std::sscanf(json.c_str(), "{\"width\": %d, \"height\": %d, \"ellipses\": [", &p.width,
                  &p.height) != 2) {
    return false;
  }
  // Each pass searches on from at, so both branches below must step past the match just handled,
  // or find would return the same position forever.
  size_t at = 0;
  while ((at = json.find("{\"centre\": [", at)) != std::string::npos) {
    // The nested error object opens with the same centre key as an ellipse, so the text just
    // before the match decides which it is. The size test comes first because at is unsigned and
    // the subtraction would wrap near the start of the string.
    const std::string errors = "\"std_errors\": ";  // an ellipse's, not one of its own
    if (at >= errors.size() && json.compare(at - errors.size(), errors.size(), errors) == 0) {
      ++at;
      continue;
    }
    TrueEllipse e{};
    double deg = 0, score = 0;
    int support = 0;
    // Seven conversions make a complete ellipse: two for the centre, two for the semi-axes, then
    // angle, score and support. A renamed or reordered key stops the scan early and gives a
    // smaller count.
    if (std::sscanf(json.c_str() + at,
                    "{\"centre\": [%lf, %lf], \"semi_axes\": [%lf, %lf], \"angle_deg\": %lf, "
                    "\"score\": %lf, \"support\": %d}",
                    &e.cx, &e.cy, &e.a, &e.b, &deg, &score, &support) != 7) {
      return false;
    }
    e.angle_rad = deg * M_PI / 180;
    // Stated as the negation of what must hold, so a NaN score, for which each comparison is
    // false, is rejected too.
    if (!(score > 0 && score <= 1 && support > 0)) return false;
    p.ellipses.push_back(e);
    ++at;
  }
  // Output cut short or followed by further text fails here. An empty ellipse list passes: the
  // loop finds nothing and the closing characters still match.
  return json.size() >= 3 && json.compare(json.size() - 3, 3, "]}\n") == 0;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
// function that returns one. A failed write is therefore recorded and the program still runs. The
// arguments name the image relative to the scratch directory, so a custom list has to say
// scene.png as well.
RunResult run_on(const cv::Mat& image, const std::string& tag,
                 std::vector<std::string> args = {"scene.png", "--json"}) {
  const std::string dir = make_scratch_dir(tag);
  EXPECT_TRUE(cv::imwrite(dir + "/scene.png", image));
  return run_program(kExe, dir, 60, args);
}

// The name serves both as the gtest parameter suffix and in the scratch directory's tag, so it
// must be unique in the table and use only letters, digits and underscores.
struct SceneCase {
  const char* name;
  detect_scenes::Kind kind;
  unsigned seed;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type;
// otherwise failures show the parameter as raw bytes.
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
  // A detection can account for one true ellipse only. If two detections lie on the same ellipse,
  // the second stays unmarked and is reported as false below.
  std::vector<bool> used(p.ellipses.size(), false);
  for (const TrueEllipse& t : scene.truth) {
    int match = -1;
    for (size_t d = 0; d < p.ellipses.size(); ++d) {
      // There is no break, so the last unused detection that reaches the threshold is taken: with
      // 0 and 2 both qualifying, 2 is matched and 0 stays available for a later ellipse.
      if (!used[d] && detect_scenes::ellipse_iou(t, p.ellipses[d]) >= kIou) match = int(d);
    }
    // Marked before ignore is looked at: an ignored ellipse may be missed without failing the
    // test, yet a detection on it does not count as false.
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
  // The final argument gives 4 fractional bits, so centre and axes are passed in sixteenths of a
  // pixel: 160.5 becomes 2568 and 120.25 becomes 1924, both exact. The thickness of 3 is not
  // scaled.
  cv::ellipse(m, cv::Point(cvRound(c.cx * 16), cvRound(c.cy * 16)),
              cv::Size(cvRound(c.a * 16), cvRound(c.b * 16)), c.angle_deg, 0, 360,
              cv::Scalar(220, 210, 200), 3, cv::LINE_AA, 4);
  const RunResult r = run_on(m, std::string("detect_convention_") + c.name);
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed p;
  ASSERT_TRUE(parse(r.out, p)) << r.out;
  // The stroke is 3 pixels wide and has an inner and an outer edge; they must come back as a
  // single ellipse, not as two concentric ones.
  ASSERT_EQ(p.ellipses.size(), 1u) << r.out;
  const TrueEllipse& e = p.ellipses[0];
  EXPECT_NEAR(e.cx, c.cx, kCentreTolerance);
  EXPECT_NEAR(e.cy, c.cy, kCentreTolerance);
  EXPECT_NEAR(e.a, c.a, kCentreTolerance);
  EXPECT_NEAR(e.b, c.b, kCentreTolerance);
  // An axis direction repeats every 180 degrees, so the difference is folded. For a drawn -60 and
  // a reported 120 it is 180, which folds to 0; for 90 and -89.5 it is 179.5, which counts as 0.5.
  double d = std::fmod(std::abs(e.angle_rad * 180 / M_PI - c.angle_deg), 180.0);
  EXPECT_LT(std::min(d, 180 - d), kAngleToleranceDeg);
}

// In each row a exceeds b by at least 20 pixels. The axes are compared in order, and the angle of
// a near-circle would be too poorly determined for a one-degree tolerance.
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
  // Covers both ways of giving a value, as the next argument and after an equals sign. The scene
  // has to yield at least three detections for the expected count to hold.
  RunResult r = run_program(kExe, dir, 60, {"scene.png", "--overlay", "out.png", "--max-count=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> l = lines(r.out);
  // One heading line and one line for each of the three ellipses. It is an ASSERT because the
  // lines are indexed next.
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_EQ(l[0], "scene.png: 640 x 480, 3 ellipses");
  EXPECT_EQ(l[1].rfind("centre ", 0), 0u) << l[1];
  // IMREAD_UNCHANGED keeps the channel count stored in the file; the default flag would convert a
  // grey overlay to three channels and make the check below meaningless.
  const cv::Mat overlay = cv::imread(dir + "/out.png", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(overlay.cols, 640);
  EXPECT_EQ(overlay.rows, 480);
  EXPECT_EQ(overlay.channels(), 3);
}

// Every parameter reaches the detector and every number comes back as it is: the JSON
// equals, to the last bit, what detect_ellipses gives in process with the same settings.
TEST(EllipseDetectProgram, JsonIsTheLibrarysResultToTheLastBit) {
  const detect_scenes::Scene scene = detect_scenes::make_scene(detect_scenes::Kind::plain, 640, 480, 7);
  // These settings are repeated as text in the command line below, and the two lists must change
  // together. The pixel limit, 640 * 480 = 307200, is exactly the size of the scene, so it also
  // shows that the limit is inclusive.
  EllipseDetection::DetectionParams p;
  p.min_semi_axis = 7.5;
  p.max_semi_axis = 400;
  p.max_count = 5;
  p.min_score = 0.5;
  p.blur_sigma = 1.25;
  p.edge_floor = 20;
  p.support_distance = 1.75;
  p.support_angle_deg = 30;
  p.max_pixels = 640 * 480;
  cv::Mat grey;
  std::vector<uchar> png;
  // PNG is lossless, so decoding this buffer starts from the same pixels as the program's file.
  // The library's own decoder makes the grey image, since another conversion could round
  // differently and change the last bits.
  ASSERT_TRUE(cv::imencode(".png", scene.image, png));
  std::string error;
  ASSERT_TRUE(EllipseDetection::decode_grey_image(png.data(), png.size(), p.max_pixels, grey, error));
  std::vector<EllipseDetection::Detection> expected;
  ASSERT_TRUE(EllipseDetection::detect_ellipses(grey, p, expected));
  ASSERT_GE(expected.size(), 2u);
  const RunResult r = run_on(scene.image, "detect_bits",
                             {"scene.png", "--json", "--min-semi-axis=7.5", "--max-semi-axis",
                              "400", "--max-count", "5", "--min-score", "0.5", "--blur-sigma",
                              "1.25", "--edge-floor", "20", "--support-distance", "1.75",
                              "--support-angle-deg", "30", "--max-pixels", "307200"});
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed parsed;
  ASSERT_TRUE(parse(r.out, parsed)) << r.out;
  ASSERT_EQ(parsed.ellipses.size(), expected.size());
  // Paired by index, so the order of the detections must agree as well as their values. Exact
  // equality needs the JSON to print enough digits for each double to be read back unchanged.
  for (size_t i = 0; i < expected.size(); ++i) {
    const EllipseDetection::Detection& d = expected[i];
    const TrueEllipse& e = parsed.ellipses[i];
    EXPECT_EQ(e.cx, d.centre.x());
    EXPECT_EQ(e.cy, d.centre.y());
    EXPECT_EQ(e.a, d.a);
    EXPECT_EQ(e.b, d.b);
    EXPECT_NEAR(e.angle_rad, d.angle, 1e-15);  // through degrees and back
  }
}

// The overlay is the colour image with the detections drawn; a full disk is an error.
TEST(EllipseDetectProgram, OverlayInColourAndAFailedWriteIsAnError) {
  cv::Mat m(240, 320, CV_8UC3, cv::Scalar(40, 90, 160));
  cv::ellipse(m, cv::Point(160, 120), cv::Size(80, 50), 20, 0, 360, cv::Scalar(230, 220, 10), 3,
              cv::LINE_AA);
  const std::string dir = make_scratch_dir("detect_overlay");
  ASSERT_TRUE(cv::imwrite(dir + "/scene.png", m));
  RunResult r = run_program(kExe, dir, 60, {"scene.png", "--overlay", "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const cv::Mat overlay = cv::imread(dir + "/out.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(overlay.type(), CV_8UC3);
  // at takes row, then column: these are a corner and the ellipse's centre, both away from the
  // outline. Their unequal channels must survive exactly, which an overlay drawn on a grey copy
  // would fail.
  EXPECT_EQ(overlay.at<cv::Vec3b>(5, 5), cv::Vec3b(40, 90, 160));
  EXPECT_EQ(overlay.at<cv::Vec3b>(120, 160), cv::Vec3b(40, 90, 160));
  cv::Mat changed;
  // OpenCV evaluates abs of a difference expression as absdiff. Storing overlay - m in a Mat first
  // would clamp negative differences to 0 and lose pixels that became darker. The grey conversion
  // is there because countNonZero accepts one channel only.
  cv::cvtColor(cv::abs(overlay - m), changed, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::countNonZero(changed), 200) << "nothing drawn";

  // On Linux, /dev/full can be opened but each write to it fails with "no space left". The link's
  // .png name lets the program get past its check of the extension and reach the write.
  ASSERT_EQ(symlink("/dev/full", (dir + "/full.png").c_str()), 0);
  r = run_program(kExe, dir, 60, {"scene.png", "--overlay", "full.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ellipse_detect: cannot write the overlay full.png: cannot write: No space "
                   "left on device\n");
  // The text report must not appear when the overlay fails, so a caller never sees results beside
  // a failure status.
  EXPECT_EQ(r.out, "");
}

// In the table, status 2 stands for a command line that is refused and 1 for a file or image that
// fails once the arguments are accepted.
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

// Several rows sit on a limit: 0 and 90 are themselves refused, and the 20 x 20 image has 400
// pixels against a limit of 399. The row with -1 also shows that an argument starting with a dash
// is taken as the option's value. Messages are compared whole, so a change of wording in the
// program has to be made here too.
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
     "ellipse_detect: cannot write the overlay no/such/dir/out.png: cannot write: no file can "
     "be created in no/such/dir/: No such file or directory\n"},
    {"OverlayWithoutAFormat", {"scene.png", "--overlay", "out.tif"}, 2,
     "ellipse_detect: --overlay out.tif: no image format for this file name's extension (.png, "
     ".jpg)\n"},
    {"BlurSigmaOutOfRange", {"scene.png", "--blur-sigma=11"}, 2,
     "ellipse_detect: bad value '11' for --blur-sigma (try --help)\n"},
    {"EdgeFloorNegative", {"scene.png", "--edge-floor", "-1"}, 2,
     "ellipse_detect: bad value '-1' for --edge-floor (try --help)\n"},
    {"SupportDistanceZero", {"scene.png", "--support-distance", "0"}, 2,
     "ellipse_detect: bad value '0' for --support-distance (try --help)\n"},
    {"SupportAngleRight", {"scene.png", "--support-angle-deg", "90"}, 2,
     "ellipse_detect: bad value '90' for --support-angle-deg (try --help)\n"},
    {"MaxPixelsNotWhole", {"scene.png", "--max-pixels", "1.5"}, 2,
     "ellipse_detect: bad value '1.5' for --max-pixels (try --help)\n"},
    {"MaxPixelsBelowTheImage", {"scene.png", "--max-pixels", "399"}, 1,
     "ellipse_detect: scene.png: image too large: 20 x 20 pixels (at most 399)\n"},
};
INSTANTIATE_TEST_SUITE_P(EllipseDetect, CommandLine, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
