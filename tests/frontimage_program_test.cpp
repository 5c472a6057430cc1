// tests/frontimage_program_test.cpp
//
// frontimage_test as a user runs it, with real windows: each test process starts its own
// Xvfb server (on a display number guarded by Xvfb's lock file, so parallel runs do not
// collide), runs the program in a scratch directory and presses the keys with
// xdotool. Runs that must fail are made on the same display, so a window that opened by
// mistake would block the program on its key and show up as a time-out.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "EllipseAnalysis.h"
#include "EllipseFitting.h"
#include "test_support.h"

using namespace test_support;

namespace {

const std::string kExe = FRONTIMAGE_TEST_EXE;
const std::string kExamples = ELLIPSE_EXAMPLES;
constexpr double kWindowTimeout = 30;  // seconds for a window to appear, generous under ASan

void copy_example(const std::string& name, const std::string& dir) {
  write_file(dir, name, read_file(kExamples + "/" + name));
}

// The id of the visible window named exactly `name`, waiting for it; "" on time-out.
std::string wait_for_window(const std::string& name, const std::string& scratch) {
  const RunResult r =
      run_program(find_in_path("xdotool"), scratch, kWindowTimeout,
                  {"search", "--sync", "--onlyvisible", "--name", "^" + name + "$"});
  if (r.status != 0) return "";
  return r.out.substr(0, r.out.find('\n'));
}

bool press_key(const std::string& window, const std::string& scratch) {
  return run_program(find_in_path("xdotool"), scratch, 10, {"key", "--window", window, "space"})
             .status == 0;
}

TEST(FrontImageProgram, WithoutADisplaySaysSoAndExitsOne) {
  const std::string dir = make_scratch_dir("front_nodisplay");
  copy_example("input.jpg", dir);
  copy_example("u.dat", dir);
  // Only the program's environment goes without a display: this process keeps its own for
  // the tests after this one.
  const RunResult r = run_program(kExe, dir, 60, {}, "/dev/null",
                                  {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  EXPECT_EQ(r.status, 1);  // not the toolkit's abort
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Q = \n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Cannot show the windows: no display"), std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(stat((dir + "/output.jpg").c_str(), &st), 0) << "no output without the windows";
}

TEST(FrontImageProgram, ShowsBothWindowsWaitsForKeysAndWritesTheFrontImage) {
  ASSERT_EQ(gui_unavailable_reason(), "");
  const std::string dir = make_scratch_dir("front_run"), xdo = make_scratch_dir("front_xdo");
  copy_example("input.jpg", dir);
  copy_example("u.dat", dir);
  Running program(kExe, dir);

  const std::string input = wait_for_window("input", xdo);
  ASSERT_FALSE(input.empty()) << "no window \"input\"; stderr: " << program.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(program.running()) << "the program must wait for a key";
  EXPECT_NE(access((dir + "/output.jpg").c_str(), F_OK), 0) << "written before the keys";
  ASSERT_TRUE(press_key(input, xdo));

  const std::string front = wait_for_window("front image", xdo);
  ASSERT_FALSE(front.empty()) << "no window \"front image\"; stderr: " << program.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(program.running()) << "the program must wait for a key";
  ASSERT_TRUE(press_key(front, xdo));

  ASSERT_TRUE(program.wait(30)) << "still running after the second key";
  EXPECT_EQ(program.status(), 0) << program.err();
  EXPECT_EQ(program.out(), "");

  // Standard error: "Q = ", then the three rows of Q, each ending in a line end.
  const std::vector<std::string> err = lines(program.err());
  ASSERT_GE(err.size(), 4u) << program.err();
  EXPECT_EQ(err[0], "Q = ");
  for (int i = 1; i <= 3; ++i) {
    std::istringstream row(err[i]);
    double a, b, c;
    std::string rest;
    EXPECT_TRUE(row >> a >> b >> c && !(row >> rest)) << "row " << i << ": " << err[i];
  }

  const cv::Mat written = cv::imread(dir + "/output.jpg", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(written.empty()) << "output.jpg missing or unreadable";
  EXPECT_EQ(written.cols, 1280);
  EXPECT_EQ(written.rows, 960);
  EXPECT_EQ(written.channels(), 3);

  // It is the front image (up to JPEG coding), not the input or a black picture.
  cv::Mat in = cv::imread(kExamples + "/input.jpg", 1);
  std::string conic = kExamples + "/u.dat";
  Eigen::Matrix3d Q;
  ASSERT_TRUE(read_Q(&conic[0], Q));
  cv::Mat expected(960, 1280, CV_8UC3, cv::Scalar::all(0));
  ASSERT_TRUE(EllipseAnalysis::front_image_of_the_circle(Q, 300, in, expected, 600, 600));
  EXPECT_LT(cv::norm(written, expected, cv::NORM_L1) / written.total() / 3, 3.0);
  EXPECT_GT(cv::norm(expected, cv::NORM_L1) / expected.total() / 3, 50.0);
}

// Runs that end before any window: the files present, the whole of standard error.
struct FailingRun {
  const char* name;
  const char* input_jpg;  // nullptr: absent; "example": the bundled image; else its bytes
  const char* u_dat;      // nullptr: absent; "example": the bundled conic; else its text
  const char* err;
};
void PrintTo(const FailingRun& c, std::ostream* os) { *os << c.name; }
const FailingRun kFailingRuns[] = {
    {"NoConicNoImage", nullptr, nullptr, "Cannot open file\n"},
    {"NoConicWithImage", "example", nullptr, "Cannot open file\n"},
    {"ConicWithFiveNumbers", "example", "1 0 1 0 0\n", ""},
    {"ConicSplitOverTwoLines", "example", "1 0 1\n0 0 -1\n", ""},
    {"MissingImage", nullptr, "example", "Cannot load image input.jpg\n"},
    {"UndecodableImage", "this is not a JPEG\n", "example", "Cannot load image input.jpg\n"},
    {"EmptyImageFile", "", "example", "Cannot load image input.jpg\n"},
};
class FrontImageProgramFails : public ::testing::TestWithParam<FailingRun> {};

TEST_P(FrontImageProgramFails, WithoutAWindowAndWithStatusOne) {
  ASSERT_EQ(gui_unavailable_reason(), "");
  const FailingRun& c = GetParam();
  const std::string dir = make_scratch_dir("front_fail");
  auto place = [&](const char* what, const char* name) {
    if (what == nullptr) return;
    if (std::string(what) == "example") {
      copy_example(name, dir);
    } else {
      write_file(dir, name, what);
    }
  };
  place(c.input_jpg, "input.jpg");
  place(c.u_dat, "u.dat");
  const RunResult r = run_program(kExe, dir, kWindowTimeout);
  ASSERT_FALSE(r.timed_out) << "a window opened and waited for a key";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(access((dir + "/output.jpg").c_str(), F_OK), 0);
}
INSTANTIATE_TEST_SUITE_P(Table, FrontImageProgramFails, ::testing::ValuesIn(kFailingRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
