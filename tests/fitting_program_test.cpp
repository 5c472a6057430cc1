// tests/fitting_program_test.cpp: fitting_test as a user runs it, in a scratch directory.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace test_support;

namespace {

const std::string kExe = FITTING_TEST_EXE;

TEST(FittingProgram, MissingFileSaysSoAndExitsOne) {
  const std::string dir = make_scratch_dir("fit_missing");
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Cannot open file\n");
  EXPECT_EQ(r.out, "");
}

TEST(FittingProgram, MalformedFileExitsOneSilently) {
  for (const char* text : {"3\n1 2\n3 4\n", "x\n", "2\n1,2\n3 4\n"}) {
    const std::string dir = make_scratch_dir("fit_bad");
    write_file(dir, "sim.dat", text);
    const RunResult r = run_program(kExe, dir);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_EQ(r.err, "") << text;
  }
}

// Checks one coefficient line: six numbers as d.dddddddddde±XX, right-aligned to the width
// of the widest, one blank between them.
void expect_coefficient_line(const std::string& line) {
  std::vector<std::string> fields;
  size_t width = 0;
  for (size_t pos = 0; pos < line.size();) {
    // A field is its left padding plus the number; fields are separated by one blank.
    size_t start = pos;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    fields.push_back(line.substr(start, pos - start));
    if (pos < line.size()) ++pos;  // the separator
  }
  ASSERT_EQ(fields.size(), 6u) << line;
  for (const std::string& f : fields) {
    EXPECT_TRUE(is_printed_coefficient(f, false)) << "field '" << f << "' of " << line;
    const size_t digits = f.size() - f.find_first_not_of(' ');
    width = std::max(width, digits);
  }
  for (const std::string& f : fields) EXPECT_EQ(f.size(), width) << line;
}

TEST(FittingProgram, PrintsEveryBlockInOrderOnTheExample) {
  const std::string dir = make_scratch_dir("fit_example");
  write_file(dir, "sim.dat", read_file(std::string(ELLIPSE_EXAMPLES) + "/sim.dat"));
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = lines(r.out);
  const size_t blocks = std::size(kFittingHeadings);
  static_assert(std::size(kFittingHeadings) == 10, "one heading per estimator");
  ASSERT_EQ(out.size(), 20u) << r.out;
  for (size_t i = 0; i < blocks; ++i) {
    EXPECT_EQ(out[2 * i], kFittingHeadings[i]);
    expect_coefficient_line(out[2 * i + 1]);
    // Every estimator returns a unit θ. Ten significant digits round each coefficient by at
    // most 5e-11 of itself, so the printed norm is 1 within 5e-11.
    std::istringstream numbers(out[2 * i + 1]);
    double sum = 0;
    for (double c; numbers >> c;) sum += c * c;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-10) << kFittingHeadings[i];
  }
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(FittingProgram, ZeroPointsStillPrintsItsShape) {
  const std::string dir = make_scratch_dir("fit_zero");
  write_file(dir, "sim.dat", "0\n");
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> out = lines(r.out);
  const size_t blocks = std::size(kFittingHeadings);
  ASSERT_EQ(out.size(), 2 * blocks) << r.out;
  for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(out[2 * i], kFittingHeadings[i]);
}

}  // namespace
