// tests/hostile_input_test.cpp
//
// The programs on hostile input: empty and cut-off files, absurd counts, very long lines,
// binary garbage, non-finite and overflowing numbers, degenerate point sets, conics and
// images. Each row runs one program in a fresh working directory and checks that it ends
// by itself within a wall-clock bound with the defined exit status, the defined message
// where there is one, and output of the defined shape (the values themselves may be NaN).
//
// Every run gets a memory ceiling far above a normal run's needs, so an allocation that
// the input does not justify fails the row: in the sanitized build through the address
// sanitizer's max_allocation_size_mb (an oversized request is a report and a crash),
// otherwise through the address-space limit of ulimit -v.
//
// frontimage_test runs on a private Xvfb display, and every window it opens gets a key
// press, as from a user; the rows say how many windows may open (none for any failure).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(FRONTIMAGE_TEST_EXE) || defined(ELLIPSE_DETECT_EXE)
#define HOSTILE_IMAGES  // the rows make their images with OpenCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

#include "test_support.h"

using namespace test_support;

namespace {

// A normal run takes well under a second; this bound only catches hangs and runaway work,
// with room for the sanitized build on a loaded machine.
constexpr double kWallClockBoundS = 30.0;
// Address space of a run in the plain builds: frontimage_test maps about 1 GB of libraries
// and thread stacks when its windows are up; the other programs need a few MB.
constexpr int kAddressSpaceMb = 2048;
// Largest single allocation of a run in the sanitized build (whose shadow memory rules
// out an address-space limit): a 640 x 480 front image needs under 4 MB.
constexpr int kLargestAllocationMb = 1024;
constexpr int kNonZero = -100;  // expected status: any exit status but 0 (not a signal)
constexpr int kMillion = 1000000;

enum class Shape {
  kEmpty,          // nothing on standard output
  kFittingBlocks,  // heading and six-field coefficient line per estimator, in table order
  kPerpendicular,  // the five lines of the two feet, the third empty
  kDetections,     // ellipse_detect's heading line, then one line per ellipse
};
enum class Err {
  kExact,      // standard error is exactly the text
  kPrefix,     // standard error starts with the text
  kAfterEcho,  // the echo of Q ("Q = " and its three rows), then exactly the text
  kSome,       // a message, whatever it says (where the text leaves it to the program)
};

struct File {
  std::string name;
  std::string text;
  std::string (*make)() = nullptr;  // made at run time instead of text (large or images)
  bool fifo = false;                 // a named pipe that no one writes into, instead
};

struct HostileCase {
  const char* name;
  const char* program;      // path of the executable
  std::vector<File> files;  // written into the scratch directory before the run
  int status;               // expected exit status, or kNonZero
  Err err_check;
  const char* err;
  Shape out;
  int windows = 0;                 // frontimage_test: windows that open, one key each
  int out_cols = 0, out_rows = 0;  // frontimage_test: size of "output.jpg" when written
  std::vector<std::string> args = {};  // command line after the program's name
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------------------
// Inputs made in code.

std::string point_lines(const Points& p) {
  std::ostringstream s;
  s.precision(17);
  for (const Eigen::Vector2d& q : p) s << q.x() << ' ' << q.y() << '\n';
  return s.str();
}

// n noiseless points on a 270° arc of an ellipse, without and with the count line.
std::string ellipse_points(int n) {
  const Ellipse e{320, 240, 150, 90, 0.5};
  return point_lines(sample(e, n, 0.0, 4.7, 0.0, 1));
}
std::string ellipse_file(int n) { return std::to_string(n) + "\n" + ellipse_points(n); }

std::string repeated(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

// Seeded bytes that never start a number or white space: high bytes and NULs.
std::string garbage(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) {
    const unsigned v = rng() & 0xff;
    c = static_cast<char>(v < 0x40 ? 0 : (v | 0x80));
  }
  return s;
}

#ifdef HOSTILE_IMAGES
std::string example_image() { return read_file(std::string(ELLIPSE_EXAMPLES) + "/input.jpg"); }
std::string encoded(const char* ext, int cols, int rows, int type) {
  std::vector<uchar> bytes;
  cv::imencode(ext, cv::Mat(rows, cols, type, cv::Scalar::all(90)), bytes);
  return std::string(bytes.begin(), bytes.end());
}
std::string png(int cols, int rows, int type) { return encoded(".png", cols, rows, type); }
// A PNG signature and header chunk claiming w x h pixels, and nothing after it.
std::string png_header(unsigned w, unsigned h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (unsigned v : {w, h})
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  return s + std::string("\x08\x00\x00\x00\x00", 5);
}
#endif

// ---------------------------------------------------------------------------------------
// Output shapes.

// ellipse_detect's text: "NAME: W x H, N ellipse(s)", then N lines of its fields.
void expect_detection_lines(const std::string& out) {
  const std::vector<std::string> l = lines(out);
  ASSERT_GE(l.size(), 1u) << out;
  int w = 0, h = 0, n = -1;
  const size_t colon = l[0].rfind(": ");
  ASSERT_NE(colon, std::string::npos) << l[0];
  ASSERT_GE(std::sscanf(l[0].c_str() + colon, ": %d x %d, %d ellipse", &w, &h, &n), 3) << l[0];
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  ASSERT_EQ(static_cast<int>(l.size()), n + 1) << out;
  for (size_t i = 1; i < l.size(); ++i) EXPECT_EQ(l[i].rfind("centre ", 0), 0u) << l[i];
}

// fitting_test's output: blocks of a heading and six coefficients, the headings in their
// fixed order with perhaps some left out, never reordered.
void expect_fitting_blocks(const std::string& out) {
  const std::vector<std::string> l = lines(out);
  ASSERT_GE(l.size(), 2u) << out;
  ASSERT_EQ(l.size() % 2, 0u) << out;
  EXPECT_EQ(l[0], kFittingHeadings[0]);
  size_t next = 0;  // first entry of kFittingHeadings the next heading may be
  for (size_t i = 0; i < l.size(); i += 2) {
    size_t k = next;
    while (k < std::size(kFittingHeadings) && l[i] != kFittingHeadings[k]) ++k;
    ASSERT_LT(k, std::size(kFittingHeadings)) << "heading out of order or unknown: " << l[i];
    next = k + 1;
    std::istringstream s(l[i + 1]);
    std::vector<std::string> fields;
    for (std::string f; s >> f;) fields.push_back(f);
    ASSERT_EQ(fields.size(), 6u) << l[i] << l[i + 1];
    for (const std::string& f : fields) {
      EXPECT_TRUE(is_printed_coefficient(f, true)) << "field '" << f << "' after " << l[i];
    }
  }
  EXPECT_EQ(out.back(), '\n');
}

void expect_perpendicular_lines(const std::string& out) {
  const std::vector<std::string> l = lines(out);
  ASSERT_EQ(l.size(), 5u) << out;
  EXPECT_EQ(l[0].rfind("p1 = ", 0), 0u) << l[0];
  EXPECT_EQ(l[1].rfind("perpendicular to ellipse of p1 = ", 0), 0u) << l[1];
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3].rfind("p2 = ", 0), 0u) << l[3];
  EXPECT_EQ(l[4].rfind("perpendicular to ellipse of p2 = ", 0), 0u) << l[4];
}

// ---------------------------------------------------------------------------------------
// The run itself.

// The shell line that sets the memory ceiling and then becomes the program ($0) with its
// arguments ($@). The GUI program turns a refused allocation into its own error path, so
// for it the sanitizer returns null instead of reporting; and the GUI libraries leak at
// exit on their own account, so leak checking is left to the GUI program's own tests and
// their suppressions.
std::string limits_then_exec(bool gui) {
#ifdef HOSTILE_SANITIZED
  std::string asan = "${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=" +
                     std::to_string(kLargestAllocationMb);
  if (gui) asan += ":allocator_may_return_null=1:detect_leaks=0";
  return "ASAN_OPTIONS=\"" + asan + "\" exec \"$0\" \"$@\"";
#else
  (void)gui;
  return "ulimit -v " + std::to_string(kAddressSpaceMb * 1024) + " && exec \"$0\" \"$@\"";
#endif
}

// Standard error without the sanitizer's warnings about a refused allocation: in the
// sanitized build a request over max_allocation_size_mb returns null (see above), and the
// sanitizer says so on standard error before the program reports the failure itself.
std::string without_refused_allocation_warnings(const std::string& err) {
#ifdef HOSTILE_SANITIZED
  std::string kept;
  for (const std::string& line : lines(err)) {
    const size_t warning = line.find("==WARNING: AddressSanitizer failed to allocate ");
    if (line.rfind("==", 0) == 0 && warning != std::string::npos && warning > 2) continue;
    kept += line + "\n";
  }
  return kept;
#else
  return err;
#endif
}

#ifdef FRONTIMAGE_TEST_EXE
const char* const kWindowNames[] = {"input", "front image"};

// Runs the GUI program like run_program, and meanwhile presses a key in each window it
// opens, as a user would; *seen collects the names of the windows that were shown.
RunResult run_pressing_keys(const std::string& exe, const std::string& dir,
                            std::set<std::string>* seen) {
  RunResult r;
  const std::string xdotool = find_in_path("xdotool"), xdo_dir = make_scratch_dir("hostile_xdo");
  Running program("/bin/sh", dir, {"-c", limits_then_exec(true), exe});
  const auto start = std::chrono::steady_clock::now();
  constexpr std::chrono::seconds kRepress(10);
  std::string pressed;  // the window that got the last key, and when
  auto pressed_at = start;
  while (program.running()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
        kWallClockBoundS) {
      program.kill();
      r.timed_out = true;
      break;
    }
    // The newest window is the one waiting for its key ("input" stays up under "front
    // image"). Each gets one key; it is pressed again only if the program still waits on
    // it long after, so a key cannot run ahead into the next wait.
    std::string newest, newest_id;
    for (const char* name : kWindowNames) {
      const std::string pattern = std::string("^") + name + "$";
      const RunResult found =
          run_program(xdotool, xdo_dir, 5, {"search", "--onlyvisible", "--name", pattern});
      const std::vector<std::string> ids = lines(found.out);
      if (ids.empty()) continue;
      seen->insert(name);
      newest = name;
      newest_id = ids.front();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!newest.empty() && (newest != pressed || now - pressed_at > kRepress)) {
      run_program(xdotool, xdo_dir, 5, {"key", "--window", newest_id, "space"});
      pressed = newest;
      pressed_at = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  r.status = program.status();
  r.out = program.out();
  r.err = program.err();
  return r;
}
#endif  // FRONTIMAGE_TEST_EXE

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsSoonWithTheDefinedOutcome) {
  const HostileCase& c = GetParam();
  const std::string dir = make_scratch_dir(std::string("hostile_") + c.name);
  for (const File& f : c.files) {
    if (f.fifo)
      ASSERT_EQ(mkfifo((dir + "/" + f.name).c_str(), 0600), 0) << f.name;
    else
      write_file(dir, f.name, f.make != nullptr ? f.make() : f.text);
  }

  RunResult r;
  bool gui = false;
#ifdef FRONTIMAGE_TEST_EXE
  std::set<std::string> windows;
  gui = std::string(c.program) == FRONTIMAGE_TEST_EXE;
  if (gui) {
    ASSERT_EQ(gui_unavailable_reason(), "");
    r = run_pressing_keys(c.program, dir, &windows);
  }
#endif
  if (!gui) {
    std::vector<std::string> sh_args = {"-c", limits_then_exec(false), c.program};
    sh_args.insert(sh_args.end(), c.args.begin(), c.args.end());
    r = run_program("/bin/sh", dir, kWallClockBoundS, sh_args);
  }

  ASSERT_FALSE(r.timed_out) << "still running after " << kWallClockBoundS << " s";
  if (c.status == kNonZero) {
    ASSERT_GT(r.status, 0) << "stderr:\n" << r.err.substr(0, 4000);
  } else {
    ASSERT_EQ(r.status, c.status) << "stderr:\n" << r.err.substr(0, 4000);
  }
  if (c.err_check == Err::kExact) {
    EXPECT_EQ(r.err, c.err);
  } else if (c.err_check == Err::kPrefix) {
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  } else if (c.err_check == Err::kAfterEcho) {
    const std::string err = without_refused_allocation_warnings(r.err);
    EXPECT_EQ(err.rfind("Q = \n", 0), 0u) << r.err;
    size_t echo_end = 0;
    for (int line = 0; line < 4 && echo_end != std::string::npos; ++line) {
      echo_end = err.find('\n', echo_end);
      if (echo_end != std::string::npos) ++echo_end;
    }
    ASSERT_NE(echo_end, std::string::npos) << "no echo of Q:\n" << r.err;
    EXPECT_EQ(err.substr(echo_end), c.err) << r.err;
  } else {
    EXPECT_NE(r.err, "") << "no message";
  }
  if (c.out == Shape::kEmpty) {
    EXPECT_EQ(r.out, "");
  } else if (c.out == Shape::kFittingBlocks) {
    expect_fitting_blocks(r.out);
  } else if (c.out == Shape::kPerpendicular) {
    expect_perpendicular_lines(r.out);
  } else if (c.out == Shape::kDetections) {
    expect_detection_lines(r.out);
  }
#ifdef FRONTIMAGE_TEST_EXE
  if (gui) {
    std::string shown;
    for (const std::string& w : windows) shown += " \"" + w + "\"";
    EXPECT_EQ(static_cast<int>(windows.size()), c.windows) << "windows shown:" << shown;
    if (c.out_cols == 0) {
      EXPECT_NE(access((dir + "/output.jpg").c_str(), F_OK), 0) << "output.jpg written";
    } else {
      const cv::Mat written = cv::imread(dir + "/output.jpg", cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(written.empty()) << "output.jpg missing or unreadable";
      EXPECT_EQ(written.cols, c.out_cols);
      EXPECT_EQ(written.rows, c.out_rows);
      EXPECT_EQ(written.channels(), 3);
    }
  }
#endif
}

auto case_name = [](const auto& info) { return std::string(info.param.name); };

// ---------------------------------------------------------------------------------------
// fitting_test: "sim.dat". A failed read is exit 1 with nothing on standard output (and the
// one message only for a missing file); any file that reads gives the blocks, whatever the
// points, since the estimators neither fail loudly nor validate.

const char kFit[] = FITTING_TEST_EXE;
HostileCase unread_points(const char* name, const std::string& sim) {
  return {name, kFit, {{"sim.dat", sim}}, 1, Err::kExact, "", Shape::kEmpty};
}
HostileCase fitted(const char* name, const std::string& sim) {
  return {name, kFit, {{"sim.dat", sim}}, 0, Err::kExact, "", Shape::kFittingBlocks};
}
const HostileCase kFittingCases[] = {
    {"MissingFile", kFit, {}, 1, Err::kExact, "Cannot open file\n", Shape::kEmpty},
    unread_points("EmptyFile", ""),
    fitted("CountZero", "0\n"),
    fitted("CountOne", "1\n320 240\n"),
    fitted("CountFive", ellipse_file(5)),
    unread_points("CountIntMaxFewLines", "2147483647\n1 2\n3 4\n5 6\n"),
    // The count line ends the file: nothing can follow, so nothing is allocated for it.
    unread_points("CountIntMaxNoNewline", "2147483647"),
    unread_points("CountBeyondLong", "99999999999999999999999\n1 2\n"),
    unread_points("CountMillionTenLines", "1000000\n" + repeated("1 2\n", 10)),
    unread_points("NegativeCount", "-5\n1 2\n3 4\n"),
    unread_points("IntMinCount", "-2147483648\n1 2\n"),
    // Lines of a million characters: the first 254 are the line, the rest is skipped.
    fitted("MillionCharPointLine",
           "6\n320 240" + std::string(kMillion, '7') + "\n" + ellipse_points(5)),
    unread_points("MillionCharCountLine", std::string(kMillion, '9') + "\n1 2\n"),
    unread_points("MillionBlanksThenNumber", "1\n" + std::string(kMillion, ' ') + "1 2\n"),
    unread_points("MillionCharLineNoNewline", "2\n1 2\n" + std::string(kMillion, '5')),
    unread_points("BinaryGarbage", garbage(1 << 16, 7)),
    unread_points("GarbageAfterCount", "6\n1 2\n" + garbage(1 << 16, 8)),
    unread_points("NulInsidePointLine", std::string("2\n1 2\n3\0 4\n", 11)),
    unread_points("CutOffMidNumber", ellipse_file(8).substr(0, 60)),
    fitted("NanPoint", "10\n" + ellipse_points(9) + "nan -nan\n"),
    fitted("InfPoint", "10\n" + ellipse_points(9) + "inf -infinity\n"),
    fitted("AllCoordinatesHuge", "6\n" + repeated("1e300 -1e300\n-1e300 1e300\n", 3)),
    fitted("OneCoordinateHuge", "10\n" + ellipse_points(9) + "1e300 5\n"),
    fitted("SubnormalCoordinates", "6\n" + repeated("4.9e-324 1e-310\n2e-320 -3e-315\n", 3)),
    fitted("AllPointsIdentical", "40\n" + repeated("300 200\n", 40)),
    fitted("AllPointsAtOrigin", "12\n" + repeated("0 0\n", 12)),
    fitted("CollinearPoints", [] {
      std::string s = "30\n";
      for (int i = 0; i < 30; ++i) {
        s += std::to_string(10 * i) + " " + std::to_string(5 * i + 7) + "\n";
      }
      return s;
    }()),
    fitted("TwoDistinctPointsRepeated", "20\n" + repeated("0 0\n600 600\n", 10)),
    // Many points: any work beyond linear in n per pass would run past the bound.
    {"FiftyThousandPoints", kFit, {{"sim.dat", "", [] {
       const Ellipse e{320, 240, 150, 90, 0.5};
       return "50000\n" + point_lines(sample(e, 50000, 0.0, 6.2, 1.0, 2));
     }}}, 0, Err::kExact, "", Shape::kFittingBlocks},
};
INSTANTIATE_TEST_SUITE_P(Fitting, Hostile, ::testing::ValuesIn(kFittingCases), case_name);

#ifdef PERPENDICULAR_TEST_EXE
// perpendicular_test: "Q1-theta.dat". A failed read is exit 1 with nothing on standard
// output; any six numbers give the echo of Q and the five lines, whatever the conic: a foot
// that is not found prints as the program's own marking, but the lines are always there.

const char kPerp[] = PERPENDICULAR_TEST_EXE;
HostileCase unread_conic(const char* name, const std::string& text) {
  return {name, kPerp, {{"Q1-theta.dat", text}}, 1, Err::kExact, "", Shape::kEmpty};
}
HostileCase feet(const char* name, const std::string& text) {
  return {name, kPerp, {{"Q1-theta.dat", text}}, 0, Err::kPrefix, "Q = \n", Shape::kPerpendicular};
}
const HostileCase kPerpendicularCases[] = {
    {"MissingFile", kPerp, {}, 1, Err::kExact, "Cannot open file\n", Shape::kEmpty},
    unread_conic("EmptyFile", ""),
    unread_conic("FiveNumbers", "1 0 1 0 0\n"),
    unread_conic("SixNumbersOverTwoLines", "1 0 1\n0 0 -1\n"),
    unread_conic("Words", "a b c d e f\n"),
    unread_conic("BinaryGarbage", garbage(1 << 16, 9)),
    unread_conic("MillionBlanksBeforeNumbers", std::string(kMillion, ' ') + "1 0 1 0 0 -1\n"),
    unread_conic("MillionDigitNumber", std::string(kMillion, '9') + " 0 1 0 0 -1\n"),
    unread_conic("NulInsideLine", std::string("1 0 1\0 0 0 -1\n", 14)),
    feet("MillionBlanksAfterNumbers", "1 0 1 0 0 -1" + std::string(kMillion, ' ') + "\n"),
    {"ZeroConic", kPerp, {{"Q1-theta.dat", "0 0 0 0 0 0\n"}}, 0, Err::kExact,
     "Q = \n0 0 0\n0 0 0\n0 0 0\n\n", Shape::kPerpendicular},
    feet("AllNan", "nan nan nan nan nan nan\n"),
    feet("OneNan", "1 0 1 nan 0 -1\n"),
    feet("Infinities", "inf 0 inf 0 0 -inf\n"),
    feet("HugeEntries", "1e300 0 1e300 0 0 -1e300\n"),
    feet("TinyEntries", "1e-300 0 1e-300 0 0 -1e-310\n"),
    feet("Hyperbola", "1 0 -1 0 0 -0.25\n"),
    feet("RotatedHyperbola", "0 1 0 0 0 -0.1\n"),
    feet("Parabola", "1 0 0 0 -0.5 0\n"),
    feet("ImaginaryEllipse", "1 0 1 0 0 1\n"),
    feet("PointEllipse", "1 0 1 0 0 0\n"),
    feet("LinePair", "1 0 -1 0 0 0\n"),
    feet("DoubleLine", "1 0 0 0 0 0\n"),
    feet("NegatedEllipse", "-1.44 0 -4 0 0 1\n"),
    // x²/500² + y²/300² = 1 in f0 units: (500, 0) lies on it, and (0, 500) outside.
    feet("FirstPointOnEllipse", "1.44 0 4 0 0 -1\n"),
    // The circle of radius 100 centred at (500, 0): every point of it is a foot of (500, 0).
    feet("FirstPointAtCentre", "1 0 1 -0.8333333333333334 0 0.6666666666666666\n"),
};
INSTANTIATE_TEST_SUITE_P(Perpendicular, Hostile, ::testing::ValuesIn(kPerpendicularCases),
                         case_name);
#endif  // PERPENDICULAR_TEST_EXE

#ifdef ELLIPSE_FIT_EXE
// ellipse_fit: the points in "points.txt", named on the command line. Input it cannot use
// is exit 1 with its one line on standard error and nothing on standard output; nothing is
// allocated from the count line and a line is cut off at 65536 characters, so neither a
// huge count nor an endless line takes memory.

const char kEllipseFit[] = ELLIPSE_FIT_EXE;
HostileCase unusable_points(const char* name, const std::string& text, const char* err) {
  HostileCase c{name, kEllipseFit, {{"points.txt", text}}, 1, Err::kExact, err, Shape::kEmpty};
  c.args = {"points.txt"};
  return c;
}
const HostileCase kEllipseFitCases[] = {
    unusable_points("CountIntMaxOnePoint", "2147483647\n1 2\n",
                    "ellipse_fit: points.txt: the count line says 2147483647 points, found 1\n"),
    unusable_points("EmptyFile", "",
                    "ellipse_fit: points.txt: too few points: 0 (at least 5 needed to "
                    "determine a conic)\n"),
    unusable_points("BinaryGarbage", garbage(4096, 13),
                    "ellipse_fit: points.txt:1: not a text line\n"),
    unusable_points("MillionCharPointLine",
                    "6\n320 240" + std::string(kMillion, '7') + "\n" + ellipse_points(5),
                    "ellipse_fit: points.txt:2: line longer than 65536 characters\n"),
    unusable_points("AllPointsIdentical", "40\n" + repeated("300 200\n", 40),
                    "ellipse_fit: no ellipse: degenerate input: all points coincide\n"),
    [] {
      HostileCase c{"Fifo", kEllipseFit, {{"pipe.txt", "", nullptr, true}}, 1, Err::kExact,
                    "ellipse_fit: cannot read 'pipe.txt': it is a pipe, not a regular file\n",
                    Shape::kEmpty};
      c.args = {"pipe.txt"};
      return c;
    }(),
    [] {
      HostileCase c{"EndlessDevice", kEllipseFit, {}, 1, Err::kExact,
                    "ellipse_fit: cannot read '/dev/zero': it is a device, not a regular file\n",
                    Shape::kEmpty};
      c.args = {"/dev/zero"};
      return c;
    }(),
};
INSTANTIATE_TEST_SUITE_P(EllipseFit, Hostile, ::testing::ValuesIn(kEllipseFitCases), case_name);
#endif  // ELLIPSE_FIT_EXE

#ifdef ELLIPSE_FRONT_EXE
// ellipse_front: the bundled photograph and a conic or points named on the command line.
// Input it cannot use is exit 1, a bad command line exit 2, each with its one line on
// standard error and nothing on standard output.

const char kEllipseFront[] = ELLIPSE_FRONT_EXE;
std::string front_photo() { return read_file(std::string(ELLIPSE_EXAMPLES) + "/input.jpg"); }
std::string front_conic() {
  return read_file(std::string(ELLIPSE_EXAMPLES) + "/input_circle.dat");
}
// A run on photo.jpg and the conic file circle.dat (the example's photograph and ellipse
// unless files of those names are given) with the arguments after the defaults --focal 600 -o out.png, which later ones override.
HostileCase front(const char* name, int status, const char* err, std::vector<std::string> args,
                  std::vector<File> files = {}) {
  bool photo = false, conic = false;
  for (const File& f : files) {
    photo = photo || f.name == "photo.jpg";
    conic = conic || f.name == "circle.dat";
  }
  if (!photo) files.push_back({"photo.jpg", "", front_photo});
  if (!conic) files.push_back({"circle.dat", "", front_conic});
  HostileCase c{name, kEllipseFront, std::move(files), status, Err::kExact, err, Shape::kEmpty};
  c.args = {"photo.jpg", "--conic", "circle.dat", "--focal", "600", "-o", "out.png"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}
const HostileCase kEllipseFrontCases[] = {
    [] {
      HostileCase c = front("MissingImage", 1, "ellipse_front: missing.jpg: No such file or directory\n", {});
      c.args[0] = "missing.jpg";
      return c;
    }(),
    front("NotAnImage", 1,
          "ellipse_front: photo.jpg: not an image in a format read here (PNG, JPEG, TIFF, WebP, "
          "BMP, PGM/PPM/PBM)\n",
          {}, {{"photo.jpg", "this is not an image\n"}}),
    // The limit every program has, from the header: no 2 GB decoding of a 27000 x 27000
    // PNG of a few megabytes.
    front("PngHeaderClaims27000Squared", 1,
          "ellipse_front: photo.jpg: image too large: 27000 x 27000 pixels (at most 40000000)\n",
          {}, {{"photo.jpg", "", [] { return png_header(27000, 27000); }}}),
    // Half a photograph is no photograph: refused, not padded with grey.
    front("JpegCutInHalf", 1, "ellipse_front: photo.jpg: JPEG data end early: the file is truncated\n",
          {}, {{"photo.jpg", "", [] {
                  const std::string s = front_photo();
                  return s.substr(0, s.size() / 2);
                }}}),
    [] {  // a device that never ends: refused at once, not read
      HostileCase c = front("DeviceAsImage", 1,
                            "ellipse_front: /dev/zero: it is a device, not a regular file\n",
                            {});
      c.args[0] = "/dev/zero";
      return c;
    }(),
    front("MissingConic", 1,
          "ellipse_front: cannot open 'nothing.dat': No such file or directory\n",
          {"--conic", "nothing.dat"}),
    // Text inputs that are not regular files are refused at once, never waited on.
    front("ConicFromAFifo", 1,
          "ellipse_front: cannot read 'pipe.dat': it is a pipe, not a regular file\n",
          {"--conic", "pipe.dat"}, {{"pipe.dat", "", nullptr, true}}),
    [] {
      HostileCase c = front("PointsFromAFifo", 1,
                            "ellipse_front: cannot read 'pipe.dat': it is a pipe, not a regular "
                            "file\n",
                            {}, {{"pipe.dat", "", nullptr, true}});
      c.args[1] = "--points";
      c.args[2] = "pipe.dat";
      return c;
    }(),
    front("ConicFromADirectory", 1, "ellipse_front: cannot read '.': it is a directory\n",
          {"--conic", "."}),
    front("ConicFromADevice", 1,
          "ellipse_front: cannot read '/dev/zero': it is a device, not a regular file\n",
          {"--conic", "/dev/zero"}),
    front("ConicWithFiveNumbers", 1,
          "ellipse_front: circle.dat: the first line does not hold six numbers A B C D E F\n",
          {}, {{"circle.dat", "1 0 1 0 0\n"}}),
    front("HyperbolaConic", 1, "ellipse_front: circle.dat: the conic is not a real ellipse\n",
          {}, {{"circle.dat", "1 0 -1 0 0 -0.25\n"}}),
    front("ImaginaryEllipseConic", 1,
          "ellipse_front: circle.dat: the conic is not a real ellipse\n", {},
          {{"circle.dat", "1 0 1 0 0 1\n"}}),
    front("NanConic", 1, "ellipse_front: circle.dat: the conic is not a real ellipse\n", {},
          {{"circle.dat", "nan nan nan nan nan nan\n"}}),
    front("PrincipalPointOutsideTheImage", 2,
          "ellipse_front: --principal 700,100 lies outside the 640 x 480 image\n",
          {"--principal", "700,100"}),
    front("PrincipalPointAboveTheImage", 2,
          "ellipse_front: --principal 320,-0.5 lies outside the 640 x 480 image\n",
          {"--principal", "320,-0.5"}),
    front("FocalZero", 2, "ellipse_front: --focal needs a positive number, not '0'\n",
          {"--focal", "0"}),
    front("FocalNegative", 2, "ellipse_front: --focal needs a positive number, not '-600'\n",
          {"--focal", "-600"}),
    front("FocalNotANumber", 2, "ellipse_front: --focal needs a positive number, not 'nan'\n",
          {"--focal", "nan"}),
    front("OutputInAMissingDirectory", 1,
          "ellipse_front: no/such/dir/out.png: no directory no/such/dir to write into\n",
          {"-o", "no/such/dir/out.png"}),
    front("OutputWithoutAFormat", 2,
          "ellipse_front: out.xyz: no image format for this file name's extension\n",
          {"-o", "out.xyz"}),
    front("ScaleTooLarge", 2,
          "ellipse_front: the view would have more than 67108864 pixels or a side over 16384: "
          "give a smaller --scale or --size\n",
          {"--radius", "300", "--scale", "1e9"}),
    front("ScaleAndSize", 2, "ellipse_front: give --scale or --size, not both\n",
          {"--scale", "2", "--size", "100x100"}),
    front("SizeNotWhole", 2,
          "ellipse_front: --size needs WxH, whole numbers from 1 to 16384, not '100.5x80'\n",
          {"--size", "100.5x80"}),
    front("SolutionThree", 2, "ellipse_front: --solution takes 1, 2 or both, not '3'\n",
          {"--solution", "3"}),
    front("DetectAndConic", 2,
          "ellipse_front: give the ellipse by one of --conic, --points and --detect\n",
          {"--detect"}),
    front("PickWithoutDetect", 2, "ellipse_front: --pick goes with --detect\n", {"--pick", "2"}),
    front("PickZero", 2, "ellipse_front: --pick needs a whole number from 1 on, not '0'\n",
          {"--pick", "0"}),
    [] {
      HostileCase c = front("PointsOnALine", 1,
                            "ellipse_front: line.txt: no conic found (are the points degenerate?)\n",
                            {}, {{"line.txt", "", [] {
                                   std::string s;
                                   for (int i = 0; i < 30; ++i)
                                     s += std::to_string(10 * i) + " " + std::to_string(5 * i + 7) + "\n";
                                   return s;
                                 }}});
      c.args[2] = "line.txt";
      c.args[1] = "--points";
      return c;
    }(),
    [] {
      HostileCase c = front("FourPoints", 1,
                            "ellipse_front: five.txt: too few points: 4 (at least 5 needed)\n", {},
                            {{"five.txt", ellipse_points(4)}});
      c.args[1] = "--points";
      c.args[2] = "five.txt";
      return c;
    }(),
    front("ConicAndPoints", 2,
          "ellipse_front: give the ellipse by one of --conic, --points and --detect\n",
          {"--points", "circle.dat"}),
    [] {
      HostileCase c = front("NoFocal", 2,
                            "ellipse_front: --focal is required (the focal length in pixels)\n", {});
      c.args = {"photo.jpg", "--conic", "circle.dat", "-o", "out.png"};
      return c;
    }(),
};
INSTANTIATE_TEST_SUITE_P(EllipseFront, Hostile, ::testing::ValuesIn(kEllipseFrontCases),
                         case_name);
#endif  // ELLIPSE_FRONT_EXE

#ifdef FRONTIMAGE_TEST_EXE
// frontimage_test: "input.jpg" and "u.dat". A conic that cannot be read is exit 1 with the
// reader's outcome; an image that cannot be loaded is a message and a non-zero status, and
// one whose doubled output cannot be allocated is exit 1 with the echo of Q and then the
// program's message; all of these before any window. Anything
// that loads shows both windows and writes an output twice the input's size, whatever the
// conic does to the rendering.

const char kFront[] = FRONTIMAGE_TEST_EXE;

std::string example_conic() { return read_file(std::string(ELLIPSE_EXAMPLES) + "/u.dat"); }
// 12000 x 12000: the input (432 MB as colour) loads, its doubled output (1.7 GB) is over
// both memory ceilings.
std::string too_large_to_double() { return png(12000, 12000, CV_8UC1); }

HostileCase refused(const char* name, std::vector<File> files, int status, Err check,
                    const char* err) {
  return {name, kFront, std::move(files), status, check, err, Shape::kEmpty};
}
std::vector<File> with_example_conic(File image) { return {image, {"u.dat", "", example_conic}}; }
HostileCase unloadable(const char* name, File image) {
  return refused(name, with_example_conic(image), kNonZero, Err::kSome, nullptr);
}
HostileCase rendered(const char* name, std::vector<File> files, int cols, int rows) {
  return {name, kFront, std::move(files), 0, Err::kPrefix, "Q = \n", Shape::kEmpty, 2, cols, rows};
}
HostileCase conic_on_example(const char* name, const std::string& u_dat) {
  return rendered(name, {{"input.jpg", "", example_image}, {"u.dat", u_dat}}, 1280, 960);
}
const HostileCase kFrontImageCases[] = {
    refused("NoConicNoImage", {}, 1, Err::kExact, "Cannot open file\n"),
    refused("NoConicGarbageImage", {{"input.jpg", garbage(4096, 10)}}, 1, Err::kExact,
            "Cannot open file\n"),
    refused("GarbageConic", {{"input.jpg", "", example_image}, {"u.dat", garbage(4096, 11)}}, 1,
            Err::kExact, ""),
    refused("MillionBlanksBeforeConic",
            {{"input.jpg", "", example_image},
             {"u.dat", std::string(kMillion, ' ') + "1 0 1 0 0 -1\n"}},
            1, Err::kExact, ""),
    refused("MissingImage", {{"u.dat", "", example_conic}}, kNonZero, Err::kSome, nullptr),
    unloadable("EmptyImage", {"input.jpg", ""}),
    unloadable("TextImage", {"input.jpg", "this is not an image\n"}),
    unloadable("GarbageImage", {"input.jpg", garbage(1 << 16, 12)}),
    unloadable("JpegCutInHeader", {"input.jpg", "", [] { return example_image().substr(0, 100); }}),
    // The echo shows that the image loaded; the message, that the output's allocation failed.
    refused("TooLargeToDouble", with_example_conic({"input.jpg", "", too_large_to_double}), 1,
            Err::kAfterEcho, "Cannot allocate the output image of 24000 x 24000 pixels\n"),
    rendered("OneByOne", with_example_conic({"input.jpg", "", [] { return png(1, 1, CV_8UC3); }}),
             2, 2),
    rendered("GreyScale",
             with_example_conic({"input.jpg", "", [] { return png(64, 48, CV_8UC1); }}), 128, 96),
    // The decoder warns about the missing half (before the echo of Q) and fills it in.
    [] {
      HostileCase c = rendered("JpegCutInHalf", with_example_conic({"input.jpg", "", [] {
                                 const std::string s = example_image();
                                 return s.substr(0, s.size() / 2);
                               }}),
                               1280, 960);
      c.err_check = Err::kSome;
      return c;
    }(),
    conic_on_example("ZeroConic", "0 0 0 0 0 0\n"),
    conic_on_example("NanConic", "nan nan nan nan nan nan\n"),
    conic_on_example("InfiniteConic", "inf 0 inf 0 0 -inf\n"),
    conic_on_example("HugeConic", "1e300 0 1e300 0 0 -1e300\n"),
    conic_on_example("Hyperbola", "1 0 -1 0 0 -0.25\n"),
    conic_on_example("ImaginaryEllipse", "1 0 1 0 0 1\n"),
    conic_on_example("TinyEllipse", "1 0 1 0 0 -1e-12\n"),
    conic_on_example("FarOffEllipse", "1 0 1 -1e6 0 1e12\n"),
};
INSTANTIATE_TEST_SUITE_P(FrontImage, Hostile, ::testing::ValuesIn(kFrontImageCases), case_name);
#endif  // FRONTIMAGE_TEST_EXE

#ifdef ELLIPSE_DETECT_EXE
// ellipse_detect: the image named on the command line. An image that cannot be read is
// exit 1 with one line naming it and nothing on standard output; one whose header claims
// more pixels than the limit is refused before anything is decoded, so a small file cannot
// make it allocate. Anything that decodes is processed (also 1 x 1, 16-bit, four channels).

const char kDetect[] = ELLIPSE_DETECT_EXE;
HostileCase unreadable_image(const char* name, File image, const char* err) {
  HostileCase c{name, kDetect, {std::move(image)}, 1, Err::kExact, err, Shape::kEmpty};
  c.args = {c.files[0].name};
  return c;
}
HostileCase processed(const char* name, File image) {
  HostileCase c{name, kDetect, {std::move(image)}, 0, Err::kExact, "", Shape::kDetections};
  c.args = {c.files[0].name};
  return c;
}
const HostileCase kEllipseDetectCases[] = {
    unreadable_image("EmptyFile", {"img.png", ""}, "ellipse_detect: img.png: empty file\n"),
    unreadable_image("TextFile", {"img.png", "this is not an image\n"},
                     "ellipse_detect: img.png: not an image in a format read here (PNG, JPEG, "
                     "TIFF, WebP, BMP, PGM/PPM/PBM)\n"),
    unreadable_image("BinaryGarbage", {"img.png", garbage(1 << 16, 14)},
                     "ellipse_detect: img.png: not an image in a format read here (PNG, JPEG, "
                     "TIFF, WebP, BMP, PGM/PPM/PBM)\n"),
    unreadable_image("JpegCutInHeader",
                     {"img.jpg", "", [] { return example_image().substr(0, 100); }},
                     "ellipse_detect: img.jpg: JPEG data end early: the file is truncated\n"),
    // Half a photograph is refused, not padded with grey and searched.
    unreadable_image("JpegCutInHalf", {"img.jpg", "", [] {
                                         const std::string s = example_image();
                                         return s.substr(0, s.size() / 2);
                                       }},
                     "ellipse_detect: img.jpg: JPEG data end early: the file is truncated\n"),
    unreadable_image("PngHeaderClaimsGigapixels", {"img.png", png_header(60000, 60000)},
                     "ellipse_detect: img.png: image too large: 60000 x 60000 pixels (at most "
                     "40000000)\n"),
    unreadable_image("PngHeaderOnly", {"img.png", png_header(4000, 3000)},
                     "ellipse_detect: img.png: PNG data cannot be decoded: the file is "
                     "truncated\n"),
    // 10000 x 10000 is over the 40-megapixel limit: refused from its header.
    unreadable_image("TenThousandSquared",
                     {"img.png", "", [] { return png(10000, 10000, CV_8UC1); }},
                     "ellipse_detect: img.png: image too large: 10000 x 10000 pixels (at most "
                     "40000000)\n"),
    [] {
      HostileCase c{"Directory", kDetect, {}, 1, Err::kExact,
                    "ellipse_detect: .: it is a directory\n", Shape::kEmpty};
      c.args = {"."};
      return c;
    }(),
    [] {
      HostileCase c{"MissingFile", kDetect, {}, 1, Err::kExact,
                    "ellipse_detect: none.png: No such file or directory\n", Shape::kEmpty};
      c.args = {"none.png"};
      return c;
    }(),
    processed("OneByOne", {"img.png", "", [] { return png(1, 1, CV_8UC3); }}),
    processed("GreyScale", {"img.png", "", [] { return png(64, 48, CV_8UC1); }}),
    processed("SixteenBit", {"img.png", "", [] { return png(64, 48, CV_16UC1); }}),
    processed("FourChannels", {"img.png", "", [] { return png(64, 48, CV_8UC4); }}),
    processed("Photograph", {"img.jpg", "", example_image}),
    processed("Tiff", {"img.tif", "", [] { return encoded(".tif", 64, 48, CV_16UC3); }}),
    processed("WebP", {"img.webp", "", [] { return encoded(".webp", 64, 48, CV_8UC4); }}),
    [] {
      HostileCase c{"Device", kDetect, {}, 1, Err::kExact,
                    "ellipse_detect: /dev/zero: it is a device, not a regular file\n",
                    Shape::kEmpty};
      c.args = {"/dev/zero"};
      return c;
    }(),
};
INSTANTIATE_TEST_SUITE_P(EllipseDetect, Hostile, ::testing::ValuesIn(kEllipseDetectCases),
                         case_name);
#endif  // ELLIPSE_DETECT_EXE

}  // namespace
