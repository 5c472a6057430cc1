// tests/perpendicular_program_test.cpp: perpendicular_test as a user runs it, in a scratch
// directory.
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EllipseAnalysis.h"
#include "test_support.h"

using namespace test_support;

namespace {

const std::string kExe = PERPENDICULAR_TEST_EXE;

// What the program must print for the conic in dir/Q1-theta.dat: the framing and the
// order are the program's, the numbers the library's, in the stream's default format.
struct Expected {
  std::string err;
  std::vector<std::string> out;
};
Expected expected_for(const std::string& dir) {
  std::string path = dir + "/Q1-theta.dat";
  Eigen::Matrix3d Q;
  EXPECT_TRUE(read_Q(&path[0], Q));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Vector2d f1(nan, nan), f2(nan, nan);
  EllipseAnalysis::perpendicular_to_ellipse(Q, Eigen::Vector2d(500, 0), f1, kF0);
  EllipseAnalysis::perpendicular_to_ellipse(Q, Eigen::Vector2d(0, 500), f2, kF0);
  std::ostringstream q, s1, s2;
  q << Q;
  s1 << f1.transpose();
  s2 << f2.transpose();
  return {"Q = \n" + q.str() + "\n\n",
          {"p1 = 500   0", "perpendicular to ellipse of p1 = " + s1.str(), "",
           "p2 =   0 500", "perpendicular to ellipse of p2 = " + s2.str()}};
}

TEST(PerpendicularProgram, MissingFileSaysSoAndExitsOne) {
  const std::string dir = make_scratch_dir("perp_missing");
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cannot open file\n");
}

TEST(PerpendicularProgram, FiveNumbersExitOneSilently) {
  const std::string dir = make_scratch_dir("perp_short");
  write_file(dir, "Q1-theta.dat", "1 0 1 0 0\n-1\n");
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(PerpendicularProgram, PrintsBothFeetForTheExample) {
  const std::string dir = make_scratch_dir("perp_example");
  write_file(dir, "Q1-theta.dat", read_file(std::string(ELLIPSE_EXAMPLES) + "/Q1-theta.dat"));
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 0);
  const Expected e = expected_for(dir);
  EXPECT_EQ(r.err, e.err);
  EXPECT_EQ(lines(r.out), e.out);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The example is chosen so that both feet exist.
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
}

// An imaginary circle has no point, so no foot: the results keep their initial NaN.
TEST(PerpendicularProgram, FootNotFoundPrintsNan) {
  const std::string dir = make_scratch_dir("perp_imaginary");
  write_file(dir, "Q1-theta.dat", "1 0 1 0 0 0.25\n");  // x² + y² = −300²
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  EXPECT_EQ(out[1], "perpendicular to ellipse of p1 = nan nan");
  EXPECT_EQ(out[4], "perpendicular to ellipse of p2 = nan nan");
}

// On a circle the foot is the radial projection: (500, 0) and (0, 500) onto x² + y² = 300².
TEST(PerpendicularProgram, FootOnACircleIsTheRadialProjection) {
  const std::string dir = make_scratch_dir("perp_circle");
  write_file(dir, "Q1-theta.dat", "1 0 1 0 0 -0.25\n");
  const RunResult r = run_program(kExe, dir);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  const Eigen::Vector2d expected[] = {{300, 0}, {0, 300}};
  for (int k = 0; k < 2; ++k) {
    const std::string& line = out[k == 0 ? 1 : 4];
    const std::string prefix = "perpendicular to ellipse of p" + std::to_string(k + 1) + " = ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::istringstream s(line.substr(prefix.size()));
    Eigen::Vector2d foot;
    ASSERT_TRUE(s >> foot(0) >> foot(1)) << line;
    EXPECT_LT((foot - expected[k]).norm(), 1e-3) << line;  // six printed digits
  }
}

}  // namespace
