// tests/readers_test.cpp: the point-file and conic-file readers against tables of file texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "EllipseFitting.h"
#include "test_support.h"

namespace {

// Writes text to reader_<name>.dat in the test temporary directory; its path.
std::string write_temp(const std::string& name, const std::string& text) {
  const std::string dir = test_support::own_temp_dir(), file = "reader_" + name + ".dat";
  test_support::write_file(dir, file, text);
  return dir + "/" + file;
}

struct PointFileCase {  // test name, whole file, expected result, count, first and last point
  const char* name;
  std::string text;
  bool ok;
  int n;
  double first_x, first_y, last_x, last_y;
};
void PrintTo(const PointFileCase& c, std::ostream* os) { *os << c.name; }

const PointFileCase kPointFiles[] = {
    {"ZeroCount", "0\n", true, 0, 0, 0, 0, 0},
    {"TwoPoints", "2\n1 2\n3 4\n", true, 2, 1, 2, 3, 4},
    {"BlankAndWhiteSpaceLinesSkipped", "2\n\n1 2\n \t \n\n3 4\n", true, 2, 1, 2, 3, 4},
    {"TextAfterNumbersIgnored", "1\n5 6 seven\n", true, 1, 5, 6, 5, 6},
    {"CountFollowedByWord", "1 points\n5.5 -6e2\n", true, 1, 5.5, -600, 5.5, -600},
    {"LeadingWhiteSpaceBeforeCount", "  \t2\n1 2\n3 4", true, 2, 1, 2, 3, 4},
    {"LastLineWithoutNewline", "2\n1 2\n3 4", true, 2, 1, 2, 3, 4},
    {"MoreLinesThanCount", "1\n1 2\n3 4\nnot read\n", true, 1, 1, 2, 1, 2},
    {"SingleNumberRejected", "2\n1 2\n3\n", false, 2, 0, 0, 0, 0},
    {"CommaJoinedRejected", "1\n5,6\n", false, 1, 0, 0, 0, 0},
    {"TextLineRejected", "1\nx y\n", false, 1, 0, 0, 0, 0},
    {"FewerPointsThanCount", "3\n1 2\n3 4\n", false, 3, 0, 0, 0, 0},
    {"EmptyFirstLine", "\n1\n1 2\n", false, 0, 0, 0, 0, 0},
    {"EmptyFile", "", false, 0, 0, 0, 0, 0},
    {"NegativeCount", "-3\n1 2\n", false, -3, 0, 0, 0, 0},
    {"CountBeyondInt", "99999999999\n1 2\n", false, 0, 0, 0, 0, 0},
    {"HugeCountFewLines", "2147483647\n1 2\n3 4\n", false, 2147483647, 0, 0, 0, 0},
    // A line of 300 characters: its first 254 are the line, the rest is skipped.
    {"LongLineCutAndRestSkipped", "2\n1 2" + std::string(296, ' ') + "9 9\n3 4\n", true, 2, 1, 2,
     3, 4},
    {"LongLineCutInsideNumber", "1\n" + std::string(252, ' ') + "12345 6\n", false, 1, 0, 0, 0, 0},
};
class PointFile : public ::testing::TestWithParam<PointFileCase> {};

TEST_P(PointFile, ReadsAsDocumented) {
  const PointFileCase& c = GetParam();
  std::string path = write_temp(c.name, c.text);
  double *x = nullptr, *y = nullptr;
  int n = 0;
  const bool ok = read_data(&path[0], &x, &y, &n);
  std::unique_ptr<double[]> own_x(x), own_y(y);  // ours, also after false
  ASSERT_EQ(ok, c.ok);
  EXPECT_EQ(n, c.n);
  if (!ok) return;  // nothing more is promised after false
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  if (n == 0) return;
  EXPECT_EQ(x[0], c.first_x);
  EXPECT_EQ(y[0], c.first_y);
  EXPECT_EQ(x[n - 1], c.last_x);
  EXPECT_EQ(y[n - 1], c.last_y);
}
INSTANTIATE_TEST_SUITE_P(Table, PointFile, ::testing::ValuesIn(kPointFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A negative count gives false before anything is allocated, with the caller's pointers
// as they were; a count the file cannot hold gives false with both set to nullptr.
TEST(PointFile, NegativeOrImpossibleCountAllocatesNothing) {
  double* const callers = reinterpret_cast<double*>(1);
  const struct {
    const char* text;
    double* want;
  } rows[] = {{"-1\n", callers}, {"1000000\n1 2\n", nullptr}};
  for (const auto& row : rows) {
    std::string path = write_temp("noalloc", row.text);
    double *x = callers, *y = callers;
    int n = 0;
    EXPECT_FALSE(read_data(&path[0], &x, &y, &n)) << row.text;
    EXPECT_EQ(x, row.want) << row.text;
    EXPECT_EQ(y, row.want) << row.text;
  }
}

TEST(PointFile, MissingFileSaysSoAndLeavesArgumentsUntouched) {
  std::string path = test_support::own_temp_dir() + "no_such_points.dat";
  double *x = nullptr, *y = nullptr;
  int n = 77;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_data(&path[0], &x, &y, &n));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot open file\n");
  EXPECT_EQ(n, 77);
  EXPECT_EQ(x, nullptr);
}

TEST(Readers, EndlessLineEndsWithFalse) {
  // A character device that never ends a line: both readers give up after a bounded skip.
  char path[] = "/dev/zero";
  double *x = nullptr, *y = nullptr;
  int n = 0;
  EXPECT_FALSE(read_data(path, &x, &y, &n));
  delete[] x;
  delete[] y;
  Eigen::Matrix3d Q = Eigen::Matrix3d::Identity();
  EXPECT_FALSE(read_Q(path, Q));
  EXPECT_EQ(Q, Eigen::Matrix3d::Identity());
}

// A named pipe has no size to check the count against: the arrays grow with the points
// that arrive, a count the pipe does not back allocates only what was read, and a success
// gives the same doubles as the same text in a regular file.
struct PipeCase {
  const char* name;
  int count;
  int lines;  // point lines written after the count
  bool ok;
  bool kept;  // arrays handed back: they had reached the count
};
void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class PointPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PointPipe, ArraysFollowWhatArrives) {
  const PipeCase& c = GetParam();
  std::string text = std::to_string(c.count) + "\n";
  for (int i = 0; i < c.lines; ++i)
    text += std::to_string(i * 0.37 - 400) + " " + std::to_string(i * -1.3 + 7e3) + "\n";
  std::string fifo = test_support::own_temp_dir() + "reader_pipe_" + c.name;
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0; fd >= 0 && at < text.size();) {
      const ssize_t put = write(fd, text.data() + at, text.size() - at);
      if (put <= 0) break;
      at += static_cast<size_t>(put);
    }
    if (fd >= 0) close(fd);
  });
  double *x = reinterpret_cast<double*>(1), *y = reinterpret_cast<double*>(1);
  int n = -1;
  const bool ok = read_data(&fifo[0], &x, &y, &n);
  writer.join();
  unlink(fifo.c_str());
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(n, c.count);
  if (!c.kept) {
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(y, nullptr);
  } else if (!ok) {
    ASSERT_NE(x, nullptr);  // of the full count: the parsed points are there
    EXPECT_EQ(x[c.lines - 1], std::stod(std::to_string((c.lines - 1) * 0.37 - 400)));
    x[c.count - 1] = y[c.count - 1] = 0;  // the last slot exists (an overrun under ASan)
  } else {
    std::string path = write_temp(std::string("pipe_as_file_") + c.name, text);
    double *fx = nullptr, *fy = nullptr;
    int fn = 0;
    ASSERT_TRUE(read_data(&path[0], &fx, &fy, &fn));
    ASSERT_EQ(fn, n);
    EXPECT_EQ(std::memcmp(x, fx, sizeof(double) * n), 0);
    EXPECT_EQ(std::memcmp(y, fy, sizeof(double) * n), 0);
    delete[] fx;
    delete[] fy;
  }
  delete[] x;
  delete[] y;
}

const PipeCase kPipes[] = {
    {"FewPoints", 3, 3, true, true},
    {"ManyPointsGrowTheArrays", 20000, 20000, true, true},  // several doublings
    {"HugeCountTwoLines", 2147483647, 2, false, false},
    {"EndsBeforeTheArraysReachTheCount", 10000, 4500, false, false},
    {"EndsAfterTheArraysReachedTheCount", 5000, 4500, false, true},
};
INSTANTIATE_TEST_SUITE_P(Table, PointPipe, ::testing::ValuesIn(kPipes),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConicFileCase {
  const char* name;
  std::string text;
  bool ok;
};
void PrintTo(const ConicFileCase& c, std::ostream* os) { *os << c.name; }

const ConicFileCase kConicFiles[] = {
    {"SixNumbers", "1 2 3 4 5 6\n", true},
    {"SevenNumbersUseFirstSix", "1 2 3 4 5 6 7\n", true},
    {"NoFinalNewlineAndLaterLinesIgnored", "1 2 3 4 5 6\nrubbish", true},
    {"SplitOverTwoLines", "1 2 3\n4 5 6\n", false},
    {"FiveNumbers", "1 2 3 4 5\n", false},
    {"EmptyFirstLine", "\n1 2 3 4 5 6\n", false},
    {"EmptyFile", "", false},
};
class ConicFile : public ::testing::TestWithParam<ConicFileCase> {};

TEST_P(ConicFile, ReadsAsDocumented) {
  const ConicFileCase& c = GetParam();
  std::string path = write_temp(std::string("conic_") + c.name, c.text);
  Eigen::Matrix3d Q = Eigen::Matrix3d::Constant(-9);
  ASSERT_EQ(read_Q(&path[0], Q), c.ok);
  Eigen::Matrix3d want;
  if (c.ok)
    want << 1, 2, 4,
            2, 3, 5,
            4, 5, 6;
  else
    want = Eigen::Matrix3d::Constant(-9);  // untouched on failure
  EXPECT_EQ(Q, want);
}
INSTANTIATE_TEST_SUITE_P(Table, ConicFile, ::testing::ValuesIn(kConicFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConicFile, MissingFileSaysSo) {
  std::string path = test_support::own_temp_dir() + "no_such_conic.dat";
  Eigen::Matrix3d Q = Eigen::Matrix3d::Identity();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_Q(&path[0], Q));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot open file\n");
  EXPECT_EQ(Q, Eigen::Matrix3d::Identity());
}

// ---------------------------------------------------------------------------------------
// Points from spreadsheet and script files (read_points): columns placed by a header's
// names, separators, quotes and decimal commas; a warning where the columns are assumed.

struct SheetCase {
  const char* name;
  std::string text;
  EllipseFitting::PointColumns columns;
  std::string error;    // part of the message when refused ("" when read as kSheet)
  std::string warning;  // part of the warning ("" for none)
};
void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.name; }

const std::vector<Eigen::Vector2d> kSheet = {{1.5, -2}, {3, 400}};

EllipseFitting::PointColumns named(const char* x, const char* y) {
  EllipseFitting::PointColumns c;
  c.x_name = x;
  c.y_name = y;
  return c;
}
EllipseFitting::PointColumns numbered(int x, int y) {
  EllipseFitting::PointColumns c;
  c.x = x;
  c.y = y;
  c.chosen = true;
  return c;
}

const SheetCase kSheets[] = {
    {"BlankSeparatedNamesWithUnits", "X [px]  Y [px]\n1.5 -2\n3 4e2\n", {}, "", ""},
    {"CamelCaseNamesOtherColumnsFirst", "frame,posY,posX\n0,-2,1.5\n1,4e2,3\n", {}, "", ""},
    {"TwoNamesSwapped", "y;x\n-2;1.5\n4e2;3\n", {}, "", ""},
    {"EmptyIndexName", ",x,y\r\n0,1.5,-2\r\n1,3,4e2\r\n", {}, "", ""},
    {"ExactNameBeatsWord", "x_err,x,y,y_err\n0.1,1.5,-2,0.1\n0.1,3,4e2,0.1\n", {}, "", ""},
    {"QuoteInsideAQuotedName", "\"id \"\"a\"\"\",\"x\",\"y\"\n7,\"1.5\",\"-2\"\n8,3,\"4e2\"\n", {},
     "", ""},
    {"DecimalCommasTabsNoHeader", "1,5\t-2\n3\t4e2\n", {}, "", ""},
    {"SepLineThenDecimalCommas", "sep=;\n1,5;-2,0\n3;4e2\n", {}, "", ""},
    {"SepLineOfABlank", "sep= \n1.5 -2\n3 4e2\n", {}, "", ""},
    {"ChosenByNameWithUnit", "a,X [px],Y [px]\n0,1.5,-2\n0,3,4e2\n", named("x", "Y"), "", ""},
    {"ChosenByNumberIgnoresNames", "y,x,z\n9,1.5,-2\n9,3,4e2\n", numbered(2, 3), "", ""},
    {"ThreeBareColumnsWarn", "1.5 -2 7\n3 4e2 7\n", {}, "", "3 columns and no header line"},
    {"CountFileWithThirdColumnWarns", "2\n1.5 -2 9\n3 4e2 9\n", {}, "", "columns 1 and 2"},
    {"ChosenBareColumnsDoNotWarn", "1.5 -2 7\n3 4e2 7\n", numbered(1, 2), "", ""},
    {"NamesNotFound", "u,v,w\n1,2,3\n", {},
     "in:1: no column of the header ('u', 'v', 'w') is named x", ""},
    {"OnlyXFound", "x,a,b\n1,2,3\n", {}, "in:1: no column of the header ('x', 'a', 'b') is named y",
     ""},
    {"TwoNamedTheSame", "x,x,y\n1,2,3\n", named("x", "y"), "in:1: two columns are named 'x'", ""},
    {"NamedSameColumn", "x,y\n1,2\n", named("x", "X"), "in:1: the x and the y column are the same",
     ""},
    {"OneNameOnly", "x,y\n1,2\n", named("x", ""), "in: name both the x and the y column", ""},
    {"CommaMixIsRefused", "1.5\t-2\n3,5\t4\n", {},
     "in:2: a decimal comma, but line 1 writes decimal points", ""},
    {"TwoCommasInANumber", "1,5,0;2\n", {}, "in:1: expected", ""},
    {"CommaAndPointInANumber", "1.000,5;2\n", {}, "in:1: expected", ""},
    {"TextAfterClosingQuote", "\"1\"5,2\n", {}, "in:1: text after a quoted field's closing quote",
     ""},
    {"SepLineOfAPoint", "sep=.\n1 2\n", {}, "in:1: '.' cannot separate numbers", ""},
    {"CommaFileWithABlankSeparatedLine", "1.5,-2\n3 4e2\n", {}, "", ""},
    {"SemicolonFileWithABlankSeparatedLine", "1,5;-2\n3  4e2\n", {}, "", ""},
};

class SheetFile : public ::testing::TestWithParam<SheetCase> {};

TEST_P(SheetFile, PlacesTheColumnsOrSaysWhyNot) {
  const SheetCase& c = GetParam();
  std::istringstream in(c.text);
  std::vector<Eigen::Vector2d> p;
  std::string error, warning = "stale";
  const bool ok = EllipseFitting::read_points(in, "in", c.columns, p, error, &warning);
  if (c.error.empty()) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(p, kSheet);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  if (!c.warning.empty()) {
    EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
  } else if (ok) {
    EXPECT_EQ(warning, "");
  }
}
INSTANTIATE_TEST_SUITE_P(Table, SheetFile, ::testing::ValuesIn(kSheets),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused file gives no points: neither those read before the line at fault nor what the
// vector held (the fuzz target read_points found the former).
TEST(PointText, RefusalLeavesNoPoints) {
  const char* const refused[] = {
      "1 2\n3 4\nfive 6\n",         // a bad line after good ones
      "1 2\nnan 3\n",                // a non-finite coordinate
      "1.5\t2\n3,5\t4\n",            // decimal point, then decimal comma
      "5\n1 2\n3 4\n",              // fewer points than the count line
      "2\n1 2\n3 4\n5 6\n",          // more
  };
  for (const char* text : refused) {
    std::istringstream in(text);
    std::vector<Eigen::Vector2d> p = {{7, 7}};
    std::string error;
    EXPECT_FALSE(EllipseFitting::read_points(in, "in", p, error)) << text;
    EXPECT_TRUE(p.empty()) << text << " gave " << p.size() << " points: " << error;
  }
}

// A path that is not a regular file is refused at once with the reason; a FIFO is opened
// without waiting for a writer.
TEST(PointText, NonRegularFilesAreRefusedWithoutWaiting) {
  const std::string fifo = test_support::own_temp_dir() + "reader_fifo_refused";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, reason;
  } rows[] = {{fifo, "it is a pipe, not a regular file"},
              {test_support::own_temp_dir(), "it is a directory"},
              {"/dev/null", "it is a device, not a regular file"},
              {test_support::own_temp_dir() + "reader_no_such_file", "cannot open"}};
  for (const auto& r : rows) {
    std::vector<Eigen::Vector2d> p = {{1, 2}};
    std::string error;
    EXPECT_FALSE(EllipseFitting::read_point_file(r.path, p, error)) << r.path;
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    EXPECT_TRUE(p.empty());
  }
  unlink(fifo.c_str());
  std::vector<Eigen::Vector2d> p;
  std::string error;
  const std::string regular = write_temp("regular", "x,y\n1.5,-2\n3,4e2\n");
  ASSERT_TRUE(EllipseFitting::read_point_file(regular, p, error)) << error;
  EXPECT_EQ(p, kSheet);
}

// The mask writer: all or nothing, the old file kept when the write fails.
TEST(PointText, WriteTextFileIsAllOrNothing) {
  const std::string path = write_temp("written", "old\n");
  std::string error;
  ASSERT_TRUE(EllipseFitting::write_text_file(path, "new\n", error)) << error;
  EXPECT_EQ(test_support::read_file(path), "new\n");
  EXPECT_TRUE(EllipseFitting::write_text_file("/dev/null", "x", error)) << error;
  EXPECT_FALSE(EllipseFitting::write_text_file("/dev/full", "x", error));
  EXPECT_NE(error.find("No space left"), std::string::npos) << error;
  EXPECT_FALSE(EllipseFitting::write_text_file(test_support::own_temp_dir(), "x", error));
  EXPECT_NE(error.find("it is a directory"), std::string::npos) << error;
  EXPECT_FALSE(EllipseFitting::write_text_file(test_support::own_temp_dir() + "none/x", "x", error));
  EXPECT_EQ(test_support::read_file(path), "new\n");
}

}  // namespace
