// tests/frontimage_program_test.cpp
//
// frontimage_test as a user runs it, with real windows: each test process starts its own
// Xvfb server (on a display number guarded by Xvfb's lock file, so parallel runs do not
// collide), runs the program in a scratch directory and presses the keys with
// xdotool. Runs that must fail are made on the same display, so a window that opened by
// mistake would block the program on its key and show up as a time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

#define REQUIRE_DISPLAY()                                    \
  ASSERT_TRUE(VirtualDisplay::get().ok()) << VirtualDisplay::get().error(); \
  ASSERT_FALSE(find_in_path("xdotool").empty()) << "xdotool not found (Debian package xdotool)"

// The program running in the background, its output going to files in its directory.
class Running {
 public:
  explicit Running(const std::string& dir) : dir_(dir) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execl(kExe.c_str(), kExe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Running() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() { return poll_exit(0); }
  // Waits up to timeout_s for the exit; true when it exited (status() then valid).
  bool wait(double timeout_s) { return !poll_exit(timeout_s); }
  int status() const { return status_; }
  std::string err() const { return read_file(dir_ + "/.stderr"); }
  std::string out() const { return read_file(dir_ + "/.stdout"); }

 private:
  static constexpr int kRunning = -2;
  // True while still running after timeout_s.
  bool poll_exit(double timeout_s) {
    const auto start = std::chrono::steady_clock::now();
    while (status_ == kRunning) {
      int ws = 0;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        break;
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
          timeout_s)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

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
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  const std::string dir = make_scratch_dir("front_nodisplay");
  copy_example("input.jpg", dir);
  copy_example("u.dat", dir);
  const RunResult r = run_program(kExe, dir, 60);
  EXPECT_EQ(r.status, 1);  // not the toolkit's abort
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Q = \n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Cannot show the windows: no display"), std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(stat((dir + "/output.jpg").c_str(), &st), 0) << "no output without the windows";
}

TEST(FrontImageProgram, ShowsBothWindowsWaitsForKeysAndWritesTheFrontImage) {
  REQUIRE_DISPLAY();
  const std::string dir = make_scratch_dir("front_run"), xdo = make_scratch_dir("front_xdo");
  copy_example("input.jpg", dir);
  copy_example("u.dat", dir);
  Running program(dir);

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
  REQUIRE_DISPLAY();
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
