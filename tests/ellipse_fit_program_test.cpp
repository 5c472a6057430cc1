// tests/ellipse_fit_program_test.cpp: ellipse_fit as a user runs it, with files, standard
// input and options; its output read back (JSON by a small parser) and compared with the
// library called on the same points; every error case's status and message.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "contour_outliers.h"
#include "test_support.h"

using namespace EllipseFitting;
using namespace test_support;

namespace {

// Runs the built program as a child process and checks its exit status, standard output and
// standard error. ELLIPSE_FIT_EXE comes from the build as the program's path. A typical test makes
// a scratch directory, writes a point file there, calls run(), reads the output back with
// parse_json() and compares it with a direct library call on the same doubles. as_text() supplies
// those doubles, so both sides start from equal numbers. The format, method and error tests are
// driven by tables, where a new case is one more row.
const std::string kExe = ELLIPSE_FIT_EXE;

// ---------------------------------------------------------------------------------------
// A minimal JSON reader: objects, arrays, numbers, strings without escapes, true, false,
// null. Enough to read back what the program prints, and strict enough to fail on
// anything that is not one whole JSON value.
struct Json {
  // A default-constructed value is null, and the parser's "null" branch relies on that by changing
  // nothing.
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::map<std::string, Json> fields;
  // Lookup by at() throws std::out_of_range for an absent key, so j["error"].kind == Json::null
  // means that the key was printed with the value null, not that it was left out. To test for
  // absence, use fields.count().
  const Json& operator[](const std::string& k) const { return fields.at(k); }
  // A literal index such as [0] picks this overload: turning an int into size_t ranks above
  // building a std::string from a null pointer constant. An index past the end throws.
  const Json& operator[](size_t i) const { return items.at(i); }
};

// A recursive descent over one text: value() calls itself for nested arrays and objects, and i is
// the shared read position. Once ok turns false it stays false, and the loops stop on it, so the
// caller has just one flag to look at.
struct JsonParser {
  // A reference, not a copy: the text has to outlive the parser, as it does in parse_json().
  const std::string& s;
  size_t i = 0;
  bool ok = true;
  // The cast matters because std::isspace is undefined for a negative char, which a byte above 127
  // can be.
  void ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Skips blanks first, and that skip stays in force when the character does not match. The
  // position moves past the character only on a match, so alternatives can be tried one after
  // another.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // Compares at the current position without skipping blanks, so value() calls ws() beforehand. A
  // text shorter than the word compares unequal and leaves i where it was.
  bool word(const char* w) {
    const size_t n = std::strlen(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  // Chooses the kind from the first character that is not blank and leaves i just past the value.
  // On an error it clears ok and returns what has been read so far, which the caller has to
  // discard.
  Json value() {
    Json v;
    ws();
    if (i >= s.size()) return ok = false, v;
    if (eat('{')) {
      v.kind = Json::object;
      // An empty object has to be caught here, since the loop below expects at least one key.
      if (eat('}')) return v;
      do {
        ws();
        // The key is read as an ordinary value and then required to be a string, so {1:2} fails. A
        // trailing comma fails too: after it value() meets the closing brace, which is no number,
        // and clears ok.
        Json key = value();
        if (key.kind != Json::string || !eat(':')) return ok = false, v;
        // A key given twice keeps the later value.
        v.fields[key.str] = value();
      } while (ok && eat(','));
      if (!eat('}')) ok = false;
    } else if (eat('[')) {
      v.kind = Json::array;
      // As with objects, [] is handled before the loop, which reads a value first and looks for a
      // comma afterwards.
      if (eat(']')) return v;
      do v.items.push_back(value());
      while (ok && eat(','));
      if (!eat(']')) ok = false;
    } else if (s[i] == '"') {
      v.kind = Json::string;
      // The string ends at the very next quote. With the opening quote of "fns" at i = 5, end is
      // 9, the substring starts at 6 with length 9 - 5 - 1 = 3, and i moves on to 10.
      const size_t end = s.find('"', i + 1);
      if (end == std::string::npos) return ok = false, v;
      v.str = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (word("true")) {
      v.kind = Json::boolean;
      v.b = true;
    } else if (word("false")) {
      // b is already false from its initializer, so setting the kind is enough.
      v.kind = Json::boolean;
    } else if (word("null")) {
    } else {
      // Whatever matched nothing above is tried as a number, so stray characters also end up here
      // and fail in the strtod check.
      v.kind = Json::number;
      char* end = nullptr;
      v.num = std::strtod(s.c_str() + i, &end);
      // strtod leaves end at the start when it can convert nothing; without this check i would
      // stay put and a bad character would pass as the number 0.
      if (end == s.c_str() + i) return ok = false, v;
      i = end - s.c_str();
    }
    return v;
  }
};

// Succeeds when one value fills the whole text, apart from blanks such as the final newline. out
// is replaced as a whole, even on failure, so a Json variable can be used again for a second run
// without keeping fields of the first.
bool parse_json(const std::string& text, Json& out) {
  JsonParser p{text};
  out = p.value();
  p.ws();
  // Comparing with text.size() rejects anything after the value, for example a second object or a
  // message printed behind the JSON.
  return p.ok && p.i == text.size();
}

// ---------------------------------------------------------------------------------------

// Points written as "%.6f" and the values the program reads back from that text.
struct PointText {
  // The doubles parsed back from xs and ys, not the points that were passed in; compare with
  // these.
  Points points;
  std::vector<std::string> xs, ys;
};
// Rounds to six decimals and parses the result again, so the library gets the number that stands
// in the file. A coordinate 1.23456789 becomes the text "1.234568" and the double 1.234568;
// fitting the unrounded value would shift θ by more than expect_theta() allows.
PointText as_text(const Points& p) {
  PointText t;
  char buf[64];
  for (const Eigen::Vector2d& q : p) {
    std::snprintf(buf, sizeof buf, "%.6f", q(0));
    t.xs.push_back(buf);
    std::snprintf(buf, sizeof buf, "%.6f", q(1));
    t.ys.push_back(buf);
    t.points.emplace_back(std::strtod(t.xs.back().c_str(), nullptr),
                          std::strtod(t.ys.back().c_str(), nullptr));
  }
  return t;
}

// Centre (200, 150), semi-axes 150 and 90, tilted by 30 degrees. It has to stay above kNoisy,
// whose initializer reads it: namespace-scope objects in one source file are initialized in the
// order they are written.
const test_support::Ellipse kTruth{200, 150, 150, 90, 30 * M_PI / 180};
// Forty points shared by many tests, which is where the 40 expected for "points" and "inliers"
// comes from. A change of the count has to be carried into those checks.
const PointText kNoisy = as_text(sample(kTruth, 40, 0, 4.5, 1.0, 11));

// The library's fit of the points, as the program would make it (auto: hyper-renormalization).
Vector6d library_fit(Points p) {
  // The points come in by value, which gives the estimator a modifiable array of its own and
  // leaves kNoisy as it is for the next test.
  Vector6d t = ZeroVec6;
  hyper_renormalization(p.data(), static_cast<int>(p.size()), t, 30, 1e-5, kF0);
  return t;
}

// With /dev/null as the default, a program that turns to standard input by mistake meets the end
// of input at once instead of waiting for a terminal.
RunResult run(const std::vector<std::string>& args, const std::string& dir,
              const std::string& stdin_path = "/dev/null") {
  return run_program(kExe, dir, 60.0, args, stdin_path);
}

// Compares the six coefficients within four units in the last place, so the JSON has to print
// close to full double precision. The sign counts as well: -θ is the same conic but would not
// pass. The size is asserted first because a shorter array would make the index throw; that
// assertion leaves this function only, and the calling test goes on.
void expect_theta(const Json& j, const Vector6d& t) {
  ASSERT_EQ(j["theta"].items.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(j["theta"][k].num, t(k)) << k;
}

// ---------------------------------------------------------------------------------------
// Each input format gives the library's fit of the same points.

struct FormatCase {
  const char* name;
  // A plain function pointer, so a row can use a lambda only if it captures nothing; the points
  // arrive as the argument.
  std::string (*text)(const PointText& p);
  bool through_stdin;
  std::vector<std::string> file_args;  // "@" stands for the file's path
  // Compared for equality, not searched. Rows that leave it out therefore demand that the program
  // prints no warning.
  const char* err = "";                // standard error
};
// GoogleTest finds this overload by the argument's type, so it belongs in the same namespace as
// FormatCase. Without it a failure would show the row as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Spreadsheet exports: columns in any order with other columns between them, named in
// a header.
std::string table(const PointText& p, const char* header, const char* sep, const char* eol,
                  bool decimal_commas, bool quoted) {
  // Applies to the two coordinates only; the running number and the word "edge" are written bare.
  // v is a copy, so changing its point to a comma leaves the PointText intact.
  auto field = [&](std::string v) {
    // The find succeeds because "%.6f" writes a decimal point in the text of a finite number;
    // 240.500000 becomes 240,500000.
    if (decimal_commas) v[v.find('.')] = ',';
    return quoted ? "\"" + v + "\"" : v;
  };
  // Each row is number, y, "edge", x, with y ahead of x. A header passed in has to name four
  // columns in that order, and a program that took the first two numbers it found would fit the
  // wrong points.
  std::string s = std::string(header) + eol;
  for (size_t i = 0; i < p.xs.size(); ++i)
    s += std::to_string(i) + sep + field(p.ys[i]) + sep + "edge" + sep + field(p.xs[i]) + eol;
  return s;
}

// eol is whatever follows y, not just a line end: "\n\n" puts a blank line after each point, and
// "\t0.93\n" adds a third column.
std::string joined(const PointText& p, const char* sep, const char* eol) {
  std::string s;
  for (size_t i = 0; i < p.xs.size(); ++i) s += p.xs[i] + sep + p.ys[i] + eol;
  return s;
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
// Most rows test how the program finds x and y by itself. ColumnsByName passes D,b for the header
// a,b,c,d: x comes from the fourth column and y from the second, with letter case ignored.
const FormatCase kFormats[] = {
    {"PointFile",
     [](const PointText& p) { return std::to_string(p.xs.size()) + "\n" + joined(p, " ", "\n"); },
     false,
     {"--json", "@"}},
    {"PointFileWithTabsAndCommentsAndBlankLines",
     [](const PointText& p) {
       // The leading comment and blank line come before the count, so the count is not on the
       // first line of the file, and the blank lines between points must not be counted as points.
       return "# made by hand\n\n" + std::to_string(p.xs.size()) + "\n" + joined(p, "\t", "\n\n");
     },
     false,
     {"--json", "@"}},
    {"PlainBlankSeparated",
     [](const PointText& p) { return joined(p, "  ", "\n"); },
     false,
     {"--json", "@"}},
    {"PlainCommaSeparated",
     [](const PointText& p) { return joined(p, ",", "\n"); },
     false,
     {"--json", "@"}},
    {"PlainCommaAndBlanksCrLf",
     [](const PointText& p) { return joined(p, " , ", "\r\n"); },
     false,
     {"--json", "@"}},
    {"PlainNoFinalNewline",
     [](const PointText& p) {
       std::string s = joined(p, " ", "\n");
       // Drops the last newline, so that the fortieth point ends at the end of the file; losing it
       // would show in the "points" check.
       return s.substr(0, s.size() - 1);
     },
     false,
     {"--json", "@"}},
    {"HeaderLineOfNames",
     [](const PointText& p) { return "x,y\n" + joined(p, ",", "\n"); },
     false,
     {"--json", "@"}},
    {"SemicolonsAndAQuotedHeader",
     [](const PointText& p) { return "\"x\";\"y\"\n" + joined(p, ";", "\r\n"); },
     false,
     {"--json", "@"}},
    {"TabsAndAThirdColumn",
     [](const PointText& p) { return joined(p, "\t", "\t0.93\n"); },
     false,
     {"--json", "@"},
     "ellipse_fit: warning: in.txt: 3 columns and no header line: x and y are taken from "
     "columns 1 and 2\n"},
    {"IdXYWithCrLf",
     [](const PointText& p) {
       std::string s = "id,x,y\r\n";
       for (size_t i = 0; i < p.xs.size(); ++i)
         s += std::to_string(i) + "," + p.xs[i] + "," + p.ys[i] + "\r\n";
       return s;
     },
     false,
     {"--json", "@"}},
    {"NamesWithUnitsInAnyOrder",
     [](const PointText& p) { return table(p, "id,Y [px],label,X [px]", ",", "\n", false, false); },
     false,
     {"--json", "@"}},
    {"SuffixedNamesQuoted",
     [](const PointText& p) {
       return table(p, "\"n\",\"pos_y\",\"kind\",\"pos_x\"", ",", "\r\n", false, true);
     },
     false,
     {"--json", "@"}},
    {"DecimalCommasAndSemicolons",
     [](const PointText& p) { return table(p, "id;y_px;type;x_px", ";", "\r\n", true, false); },
     false,
     {"--json", "@"}},
    {"SepLineTabsDecimalCommasQuoted",
     [](const PointText& p) {
       // The first line names the separator itself, and the header comes second. Tabs between
       // fields leave the comma free to be the decimal sign.
       return "sep=\t\n" + table(p, "i\tY\tclass\tX", "\t", "\n", true, true);
     },
     false,
     {"--json", "@"}},
    {"ColumnsByName",
     [](const PointText& p) { return table(p, "a,b,c,d", ",", "\n", false, false); },
     false,
     {"--json", "--columns", "D,b", "@"}},
    {"ChosenColumns",
     [](const PointText& p) {
       // Positions count from 1: id is column 1, so "2,3" picks x_px and y_px.
       std::string s = "id x_px y_px\n";
       for (size_t i = 0; i < p.xs.size(); ++i)
         s += std::to_string(i) + " " + p.xs[i] + " " + p.ys[i] + "\n";
       return s;
     },
     false,
     {"--json", "--columns", "2,3", "@"}},
    {"StandardInputByDash",
     [](const PointText& p) { return joined(p, " ", "\n"); },
     true,
     {"--json", "-"}},
    {"StandardInputWithoutFile",
     [](const PointText& p) { return joined(p, ",", "\n"); },
     true,
     {"--json"}},
};

// An empty fixture that does nothing but carry the table row to GetParam(); Method and ErrorExit
// below are the same.
class InputFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(InputFormat, GivesTheLibraryFit) {
  const FormatCase& c = GetParam();
  const std::string dir = make_scratch_dir("fmt");
  // The file name is fixed because the expected warning of TabsAndAThirdColumn quotes it.
  write_file(dir, "in.txt", c.text(kNoisy));
  std::vector<std::string> args;
  for (const std::string& a : c.file_args) args.push_back(a == "@" ? "in.txt" : a);
  // As an argument the file is named relative to the scratch directory, while the path for
  // standard input is given with the directory in front.
  const RunResult r = c.through_stdin ? run(args, dir, dir + "/in.txt") : run(args, dir);
  // Asserted before the output is parsed, so that a refused file shows the program's own message
  // and not a JSON failure.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, c.err);
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  EXPECT_EQ(j["method"].str, "hyper_renormalization");
  expect_theta(j, library_fit(kNoisy.points));
  EXPECT_EQ(j["points"].num, 40);
  // The default fit rejects no point, so inliers equals points.
  EXPECT_EQ(j["inliers"].num, 40);
  EXPECT_TRUE(j["converged"].b);
}
// The generator names each test after its row instead of its index, so a single format can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, InputFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Every method by name calls that estimator with the toolkit's pass limit, ε and f0.

struct MethodCase {
  const char* name;
  // The returned flag is compared with the program's "converged". The points are not const because
  // the estimators are called on a modifiable array.
  bool (*fit)(Points& p, Vector6d& t);
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }
// The estimators take their point count as an int.
int size(const Points& p) { return static_cast<int>(p.size()); }

// The name serves as the --method value, as the "method" expected in the JSON and as the test's
// name, and the help test looks for it too. The estimators that iterate get 30 and 1e-5, the same
// values as in library_fit(); the others take f0 alone.
const MethodCase kMethods[] = {
    {"least_squares",
     [](Points& p, Vector6d& t) { return least_squares(p.data(), size(p), t, kF0); }},
    {"iterative_reweight",
     [](Points& p, Vector6d& t) {
       return iterative_reweight(p.data(), size(p), t, 30, 1e-5, kF0);
     }},
    {"taubin", [](Points& p, Vector6d& t) { return taubin(p.data(), size(p), t, kF0); }},
    {"renormalization",
     [](Points& p, Vector6d& t) { return renormalization(p.data(), size(p), t, 30, 1e-5, kF0); }},
    {"hyperls", [](Points& p, Vector6d& t) { return hyperls(p.data(), size(p), t, kF0); }},
    {"hyper_renormalization",
     [](Points& p, Vector6d& t) {
       return hyper_renormalization(p.data(), size(p), t, 30, 1e-5, kF0);
     }},
    {"fns", [](Points& p, Vector6d& t) { return fns(p.data(), size(p), t, 30, 1e-5, kF0); }},
    {"geometric_distance_minimization",
     [](Points& p, Vector6d& t) {
       return geometric_distance_minimization(p.data(), size(p), t, 30, 1e-5, kF0);
     }},
    {"hyperaccurate_correction",
     [](Points& p, Vector6d& t) {
       return hyperaccurate_correction(p.data(), size(p), t, 30, 1e-5, kF0);
     }},
    {"fitzgibbon", [](Points& p, Vector6d& t) { return fitzgibbon(p.data(), size(p), t, kF0); }},
};

class Method : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Method, AgreesWithTheLibraryCall) {
  const MethodCase& c = GetParam();
  const std::string dir = make_scratch_dir("method");
  write_file(dir, "in.txt", joined(kNoisy, " ", "\n"));
  const RunResult r = run({"--method", c.name, "--json", "in.txt"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  EXPECT_EQ(j["method"].str, c.name);
  Points p = kNoisy.points;
  Vector6d t = ZeroVec6;
  const bool converged = c.fit(p, t);
  // θ is defined only up to a factor, so the library's vector is brought to unit length, the form
  // in which the program prints it.
  expect_theta(j, t / t.norm());
  // The flag may be false here without failing the test, as long as both sides agree; an exit
  // status of 0 is required either way.
  EXPECT_EQ(j["converged"].b, converged);
}
INSTANTIATE_TEST_SUITE_P(Table, Method, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

// The text output carries the same values as the JSON, and the ellipse is the library's
// conic_to_ellipse of θ.
TEST(EllipseFitProgram, TextAndJsonAgreeWithTheEllipseOfTheta) {
  const std::string dir = make_scratch_dir("text");
  write_file(dir, "in.txt", joined(kNoisy, " ", "\n"));
  // Also shows that options are accepted after the file name as well as before it.
  const RunResult text = run({"in.txt"}, dir), json = run({"in.txt", "--json"}, dir);
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(json.status, 0) << json.err;
  Json j;
  ASSERT_TRUE(parse_json(json.out, j));
  // Values are appended under their key, so a line printed twice would double the list and fail
  // the size check below.
  std::map<std::string, std::vector<double>> values;
  std::string method, converged;
  std::map<std::string, std::vector<double>> std_errors;  // "std_errors: centre sx sy  …"
  for (const std::string& line : lines(text.out)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    ASSERT_FALSE(key.empty()) << line;
    // Requires every line of the text output to begin with a key and a colon, which is what a
    // script splitting on them depends on.
    ASSERT_EQ(key.back(), ':') << line;
    key.pop_back();
    if (key == "method")
      in >> method;
    else if (key == "converged")
      in >> converged;
    else if (key == "std_errors")
      for (std::string word, name; in >> word;) {
        // This line mixes names and numbers. A word that strtod reads to its end is a number and
        // goes to the latest name; any other word becomes the new name. "centre 0.2 0.3 angle_deg
        // 0.1" gives centre two values and angle_deg one.
        char* end = nullptr;
        const double v = std::strtod(word.c_str(), &end);
        if (*end == '\0')
          std_errors[name].push_back(v);
        else
          name = word;
      }
    else
      for (double v; in >> v;) values[key].push_back(v);
  }
  // Every numeric key once, with its number of values.
  const std::map<std::string, size_t> counts = {
      {"theta", 6},        {"centre", 2}, {"semi_axes", 2}, {"angle_deg", 1},
      {"rms_distance", 1}, {"points", 1}, {"inliers", 1},   {"noise_sigma", 1}};
  // Equal sizes, together with finding each expected key below, rule out a numeric key that this
  // table does not know.
  EXPECT_EQ(values.size(), counts.size());
  for (const auto& [key, count] : counts) {
    // Assertions rather than expectations, because the code below indexes into these lists
    // directly.
    ASSERT_EQ(values.count(key), 1u) << key << " missing:\n" << text.out;
    ASSERT_EQ(values.at(key).size(), count) << key << ":\n" << text.out;
  }
  EXPECT_EQ(method, "hyper_renormalization");
  EXPECT_EQ(converged, "yes");

  const Vector6d t = library_fit(kNoisy.points);
  Eigen::Vector2d c;
  double a, b, angle;
  ASSERT_TRUE(conic_to_ellipse(t, kF0, c, a, b, angle));
  const Json& e = j["ellipse"];
  const double jv[] = {e["centre"][0].num, e["centre"][1].num, e["semi_axes"][0].num,
                       e["semi_axes"][1].num, e["angle_deg"].num};
  // The library's angle is in radians and the program prints degrees.
  const double lib[] = {c(0), c(1), a, b, angle * 180 / M_PI};
  const double tv[] = {values["centre"][0], values["centre"][1], values["semi_axes"][0],
                       values["semi_axes"][1], values["angle_deg"][0]};
  for (int k = 0; k < 5; ++k) {
    EXPECT_DOUBLE_EQ(jv[k], lib[k]) << k;
    // Rounding to ten significant digits moves a value by at most 5e-10 of its size, so 1e-9
    // relative leaves room for that. The JSON values above get no such allowance.
    EXPECT_NEAR(tv[k], lib[k], 1e-9 * std::fabs(lib[k])) << k;  // ten significant digits
  }
  // θ has unit length, so no coefficient exceeds 1 and ten significant digits keep the error
  // within 5e-11; an absolute bound also works for coefficients close to 0.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(values["theta"][k], t(k), 1e-10) << k;
  EXPECT_NEAR(values["rms_distance"][0], j["rms_distance"].num, 1e-9);
  EXPECT_EQ(values["points"][0], 40);
  EXPECT_EQ(values["inliers"][0], 40);

  // The uncertainty: the same numbers in both forms, and the library's.
  FitResult lib_fit;
  // Default settings stand for the program run without options.
  ASSERT_TRUE(fit_ellipse(kNoisy.points.data(), 40, FitSettings(), lib_fit));
  ASSERT_TRUE(lib_fit.has_uncertainty);
  EXPECT_NEAR(values["noise_sigma"][0], j["noise_sigma"].num, 1e-9 * j["noise_sigma"].num);
  EXPECT_DOUBLE_EQ(j["noise_sigma"].num, lib_fit.noise_sigma);
  const Json& se = j["std_errors"];
  const std::pair<const char*, std::vector<double>> expected[] = {
      {"centre", {lib_fit.centre_std(0), lib_fit.centre_std(1)}},
      {"semi_axes", {lib_fit.semi_axes_std(0), lib_fit.semi_axes_std(1)}},
      {"angle_deg", {lib_fit.angle_std * 180 / M_PI}}};
  ASSERT_EQ(std_errors.size(), 3u) << text.out;
  for (const auto& [name, want] : expected) {
    ASSERT_EQ(std_errors[name].size(), want.size()) << name << ":\n" << text.out;
    for (size_t k = 0; k < want.size(); ++k) {
      // The JSON has arrays for the centre and the semi-axes but a bare number for the angle, so
      // the number of expected values decides how to read it.
      const double jk = want.size() == 1 ? se[name].num : se[name][k].num;
      EXPECT_DOUBLE_EQ(jk, want[k]) << name << k;
      EXPECT_NEAR(std_errors[name][k], want[k], 1e-9 * want[k]) << name << k;
    }
  }
}

// rms_distance is the true point-to-ellipse distance, over the points the fit used. Large
// noise on a slender ellipse puts points inside it near the centre, where the nearest point
// is not the one along the normal of the Sampson or any first-order distance.
TEST(EllipseFitProgram, RmsDistanceIsTheTruePointToEllipseDistance) {
  const test_support::Ellipse slender{300, 200, 160, 40, 0.3};
  Points p = sample(slender, 60, 0, 6.2, 8.0, 5);
  p.emplace_back(300, 200);  // the centre itself
  // Offset from the centre by (30, 10), well within the slender ellipse.
  p.emplace_back(330, 210);
  const PointText pt = as_text(p);
  const std::string dir = make_scratch_dir("rms");
  write_file(dir, "in.txt", joined(pt, " ", "\n"));
  const RunResult r = run({"--json", "in.txt"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  const Json& e = j["ellipse"];
  ASSERT_EQ(e.kind, Json::object) << r.out;
  // The reference distances are taken to the ellipse the program reported, not to the true one, so
  // this test judges the distance alone and not the quality of the fit.
  const test_support::Ellipse fitted{e["centre"][0].num, e["centre"][1].num, e["semi_axes"][0].num,
                                     e["semi_axes"][1].num, e["angle_deg"].num * M_PI / 180};
  // The distances by brute force: the nearest of 20000 steps round the ellipse, refined.
  double sum = 0;
  for (const Eigen::Vector2d& q : pt.points)
    sum += (nearest_on_ellipse(fitted, q, 20000) - q).squaredNorm();
  // The mean runs over all 62 points, the two added by hand included, since the default fit leaves
  // none out.
  EXPECT_NEAR(j["rms_distance"].num, std::sqrt(sum / pt.points.size()), 1e-7);
}

// On the bundled example with 30% outliers, --method robust gives the library's robust fit
// and finds the true ellipse; the default fit does not.
TEST(EllipseFitProgram, RobustOnTheExampleAgreesWithTheLibrary) {
  const std::string path = std::string(ELLIPSE_EXAMPLES) + "/contour_outliers.dat";
  const std::string dir = make_scratch_dir("robust");
  const RunResult robust = run({"--method", "robust", "--json", path}, dir);
  const RunResult plain = run({"--json", path}, dir);
  ASSERT_EQ(robust.status, 0) << robust.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  Json jr, jp;
  ASSERT_TRUE(parse_json(robust.out, jr));
  ASSERT_TRUE(parse_json(plain.out, jp));

  double *x = nullptr, *y = nullptr;
  int n = 0;
  // read_data() takes a modifiable char pointer, so it is given a copy of the path instead of the
  // const string.
  std::string name = path;
  ASSERT_TRUE(read_data(&name[0], &x, &y, &n));
  // Takes over the two arrays that read_data() returned through its pointers, so they are released
  // with delete[] even when a later assertion ends the test early.
  std::unique_ptr<double[]> own_x(x), own_y(y);
  Points p;
  for (int i = 0; i < n; ++i) p.emplace_back(x[i], y[i]);
  RobustSettings s;  // the program's defaults: threshold 2, seed 1
  Vector6d t;
  RobustReport report;
  ASSERT_TRUE(robust_fit(p.data(), n, t, nullptr, s, kF0, &report));
  EXPECT_EQ(jr["method"].str, "robust");
  expect_theta(jr, t);
  EXPECT_EQ(jr["inliers"].num, report.inliers);
  EXPECT_EQ(jr["points"].num, 200);
  EXPECT_TRUE(jr["converged"].b);

  // The example's truth: centre (200, 150), semi-axes 150 and 90 (make_contour_outliers).
  auto off = [](const Json& j) -> double {
    // A run that reported no ellipse counts as infinitely far off. That fails the robust check,
    // and it satisfies the one for the default fit, where any wrong answer will do.
    if (j["ellipse"].kind != Json::object) return INFINITY;
    const Json& e = j["ellipse"];
    // The largest of three errors, in pixels: a centre at (201, 150) with semi-axes 150.5 and 89
    // gives max(1, 0.5, 1) = 1, within the limit of 2 used for the robust fit.
    return std::max({std::hypot(e["centre"][0].num - 200, e["centre"][1].num - 150),
                     std::fabs(e["semi_axes"][0].num - 150),
                     std::fabs(e["semi_axes"][1].num - 90)});
  };
  EXPECT_LT(off(jr), 2.0);
  EXPECT_GT(off(jp), 10.0);
  EXPECT_LT(jr["rms_distance"].num, 1.2);  // σ = 1 px, the far tail cut at 2 px
}

// With --threshold and --seed the program hands them to the robust fit.
TEST(EllipseFitProgram, ThresholdAndSeedReachTheRobustFit) {
  contour_outliers::Contour c = contour_outliers::make_contour(contour_outliers::Scene(), 4);
  const PointText pt = as_text(c.points);
  const std::string dir = make_scratch_dir("robust_opts");
  write_file(dir, "in.txt", joined(pt, " ", "\n"));
  const RunResult r =
      run({"--method=robust", "--threshold", "3.5", "--seed=77", "--json", "in.txt"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  Json j;
  ASSERT_TRUE(parse_json(r.out, j));
  Points p = pt.points;
  // Both spellings of an option are used in the command, "--seed=77" and "--threshold 3.5"; the
  // values set here have to match them.
  RobustSettings s;
  s.threshold = 3.5;
  s.seed = 77;
  Vector6d t;
  RobustReport report;
  ASSERT_TRUE(robust_fit(p.data(), size(p), t, nullptr, s, kF0, &report));
  expect_theta(j, t);
  EXPECT_EQ(j["inliers"].num, report.inliers);
}

// --f0 reaches the estimator and the reading of θ as an ellipse.
TEST(EllipseFitProgram, F0ReachesTheFitAndTheEllipse) {
  const std::string dir = make_scratch_dir("f0");
  write_file(dir, "in.txt", joined(kNoisy, " ", "\n"));
  const RunResult r = run({"--f0", "1000", "--json", "in.txt"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  Json j;
  ASSERT_TRUE(parse_json(r.out, j));
  Points p = kNoisy.points;
  Vector6d t;
  // The estimator and conic_to_ellipse() need the same f0, since it sets the scale of the
  // lower-order coefficients of θ. Using 1000 in one and the default in the other would give a
  // different ellipse.
  hyper_renormalization(p.data(), size(p), t, 30, 1e-5, 1000.0);
  expect_theta(j, t);
  Eigen::Vector2d c;
  double a, b, angle;
  ASSERT_TRUE(conic_to_ellipse(t, 1000.0, c, a, b, angle));
  EXPECT_DOUBLE_EQ(j["ellipse"]["centre"][0].num, c(0));
  EXPECT_DOUBLE_EQ(j["ellipse"]["semi_axes"][1].num, b);
}

// Noisy points of a hyperbola: hyper-renormalization fits the hyperbola, so auto hands over to
// the ellipse-specific fit and says so; an explicit method keeps its non-ellipse.
TEST(EllipseFitProgram, AutoFallsBackToFitzgibbonWhenTheFitIsNoEllipse) {
  Points p;
  // Points on x = 300 ± 80 cosh t, y = 200 + 50 sinh t, with t running from -1.5 to 1.5 and the
  // branch changing at every step. At i = 0 the left branch gives about (111.8, 93.9), the sine
  // and cosine terms included. Those terms act as noise that is the same on every run.
  for (int i = 0; i < 30; ++i) {
    const double t = -1.5 + 3.0 * i / 29;
    p.emplace_back(300 + 80 * std::cosh(t) * (i % 2 ? 1 : -1) + 0.4 * std::sin(7.0 * i),
                   200 + 50 * std::sinh(t) + 0.4 * std::cos(5.0 * i));
  }
  const PointText pt = as_text(p);
  const std::string dir = make_scratch_dir("auto");
  write_file(dir, "in.txt", joined(pt, " ", "\n"));
  const RunResult a = run({"--json", "in.txt"}, dir);
  ASSERT_EQ(a.status, 0) << a.err;
  // rfind with start position 0 can match only at the beginning, so this asks whether the text
  // starts with the phrase. The rest of the message is left open.
  EXPECT_EQ(a.err.rfind("ellipse_fit: warning: hyper_renormalization gave no ellipse", 0), 0u)
      << a.err;
  Json j;
  ASSERT_TRUE(parse_json(a.out, j));
  EXPECT_EQ(j["method"].str, "fitzgibbon");
  EXPECT_EQ(j["warning"].kind, Json::string);
  Points q = pt.points;
  Vector6d t;
  fitzgibbon(q.data(), size(q), t, kF0);
  // Compared with a direct fitzgibbon() call, which shows that the fallback refits the points and
  // does not merely change the method's name.
  expect_theta(j, t);
  EXPECT_EQ(j["ellipse"].kind, Json::object);

  // An explicit method keeps its hyperbola, and says so with exit status 1.
  const RunResult h = run({"--method", "hyper_renormalization", "in.txt"}, dir);
  // Status 1 still comes with output: the conic is printed with "ellipse: none", and the lines
  // that need an ellipse are left out.
  ASSERT_EQ(h.status, 1) << h.err;
  EXPECT_EQ(h.err, "ellipse_fit: not an ellipse: hyper_renormalization gave a hyperbola\n");
  EXPECT_NE(h.out.find("ellipse: none\n"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("rms_distance"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("noise_sigma"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("std_errors"), std::string::npos) << h.out;
  const RunResult hj = run({"--method", "hyper_renormalization", "--json", "in.txt"}, dir);
  ASSERT_EQ(hj.status, 1) << hj.err;
  ASSERT_TRUE(parse_json(hj.out, j));
  // In the JSON these keys stay present with the value null, whereas the text form drops their
  // lines. The lookup would throw if a key were gone.
  EXPECT_EQ(j["ellipse"].kind, Json::null);
  EXPECT_EQ(j["error"].str, "not an ellipse: hyper_renormalization gave a hyperbola");
  EXPECT_EQ(j["warning"].kind, Json::null);
  EXPECT_EQ(j["rms_distance"].kind, Json::null);
  EXPECT_EQ(j["noise_sigma"].kind, Json::null);
  EXPECT_EQ(j["std_errors"].kind, Json::null);
}

// The names fitting_test prints are methods too, in any letter case.
TEST(EllipseFitProgram, AcceptsFittingTestHeadingsAsMethods) {
  const std::string dir = make_scratch_dir("alias");
  write_file(dir, "in.txt", joined(kNoisy, " ", "\n"));
  const std::pair<const char*, const char*> aliases[] = {
      {"ls", "least_squares"},
      {"FNS", "fns"},
      {"geometric_mini", "geometric_distance_minimization"},
      {"Hyperaccurate", "hyperaccurate_correction"},
      {"Fitzgibbon", "fitzgibbon"}};
  for (const auto& [alias, name] : aliases) {
    const RunResult a = run({"--json", "--method", alias, "in.txt"}, dir);
    const RunResult b = run({"--json", "--method", name, "in.txt"}, dir);
    ASSERT_EQ(a.status, 0) << alias << ": " << a.err;
    // The two outputs must match byte for byte, so the JSON gives the full method name and not the
    // alias that was typed.
    EXPECT_EQ(a.out, b.out) << alias;
    Json j;
    ASSERT_TRUE(parse_json(a.out, j));
    EXPECT_EQ(j["method"].str, name);
  }
}

TEST(EllipseFitProgram, HelpListsEveryMethodAndOption) {
  const RunResult r = run({"--help"}, make_scratch_dir("help"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Taken from the table above, so a method added there also has to appear in the help text.
  for (const MethodCase& m : kMethods) EXPECT_NE(r.out.find(m.name), std::string::npos) << m.name;
  for (const char* s : {"auto", "robust", "exact", "--method", "--threshold", "--seed", "--f0",
                        "--json", "--columns", "--inliers", "--inlier-mask", "--help",
                        "converged:", "Warnings", "Exit status"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

// ---------------------------------------------------------------------------------------
// Outcomes a script can trust: exit status 0 exactly when an ellipse is reported, with a
// warning when it deserves doubt; 1 with the reason otherwise, the JSON still printed.

std::string hyperbola_text(int n, double noise) {
  std::string s;
  char buf[96];
  for (int i = 0; i < n; ++i) {
    // Divides by n - 1 so that the last point lands on t = 1.5; n has to be at least 2.
    const double t = -1.5 + 3.0 * i / (n - 1);
    std::snprintf(buf, sizeof buf, "%.9f %.9f\n",
                  300 + 80 * std::cosh(t) * (i % 2 ? 1 : -1) + noise * std::sin(7.0 * i),
                  200 + 50 * std::sinh(t) + noise * std::cos(5.0 * i));
    s += buf;
  }
  return s;
}

struct Outcome {
  // set is the name of a point file that the test writes to its scratch directory, and it is
  // passed to the program as it stands.
  std::string set, method;
  int status;
  // An empty message means that standard error has to be empty.
  std::string message;  // the first line on standard error starts "ellipse_fit: " + this
};

// Builds three rows for each of the 13 methods and two more for auto on five points, 41 in all.
// The degenerate sets fail in the same way for each method. On the hyperbola, auto, fitzgibbon and
// robust report an ellipse with a warning, and the others refuse with status 1.
std::vector<Outcome> outcome_table() {
  const char* methods[] = {"least_squares", "iterative_reweight", "taubin", "renormalization",
                           "hyperls", "hyper_renormalization", "fns",
                           "geometric_distance_minimization", "hyperaccurate_correction",
                           "fitzgibbon", "auto", "robust", "exact"};
  std::vector<Outcome> rows;
  for (const char* m : methods) {
    const std::string name = m;
    rows.push_back(
        {"collinear", name, 1, "no ellipse: degenerate input: the points are collinear"});
    rows.push_back({"coincident", name, 1,
                    "no ellipse: degenerate input: fewer than five of the points are distinct"});
    if (name == "auto")
      rows.push_back({"hyperbola", name, 0, "warning: hyper_renormalization gave no ellipse"});
    else if (name == "fitzgibbon")
      rows.push_back({"hyperbola", name, 0, "warning: the ellipse explains the points poorly"});
    else if (name == "robust")
      rows.push_back({"hyperbola", name, 0, "warning: the refinement by hyper_renormalization"});
    else
      rows.push_back({"hyperbola", name, 1, "not an ellipse: " + name + " gave a hyperbola"});
  }
  // With just five points auto turns to the exact conic through them, so these two rows expect the
  // outcome of "exact" and no fallback to fitzgibbon.
  rows.push_back({"five on an ellipse", "auto", 0, ""});
  rows.push_back({"five on a hyperbola", "auto", 1, "not an ellipse: exact gave a hyperbola"});
  return rows;
}

TEST(EllipseFitProgram, ExitStatusSaysWhetherThereIsAnEllipse) {
  // Twelve lines but four distinct points, (0, 0), (1, 7), (2, 28) and (3, 63), three times each.
  // They lie on y = 7x² and not on a line, so the collinear message cannot apply.
  std::string coincident;
  for (int i = 0; i < 12; ++i)
    coincident += std::to_string(i % 4) + " " + std::to_string(i % 4 * (i % 4) * 7) + "\n";
  const std::string dir = make_scratch_dir("outcomes");
  write_file(dir, "collinear", "0 0\n1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n");
  write_file(dir, "coincident", coincident);
  write_file(dir, "hyperbola", hyperbola_text(30, 0.4));
  // Centre (320, 240) with semi-axes 100 and 70: four ends of the axes and (380, 296), for which
  // (60/100)² + (56/70)² = 0.36 + 0.64 = 1.
  write_file(dir, "five on an ellipse", "420 240\n320 310\n220 240\n320 170\n380 296\n");
  write_file(dir, "five on a hyperbola", hyperbola_text(5, 0));
  for (const Outcome& row : outcome_table()) {
    // Adds the set and the method to every failure message in this round of the loop.
    SCOPED_TRACE(row.set + " / " + row.method);
    const RunResult r = run({"--json", "--method", row.method, row.set}, dir);
    EXPECT_EQ(r.status, row.status) << r.err;
    const std::vector<std::string> err = lines(r.err);
    if (row.message.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      // One line exactly: a warning or an error must not be split or followed by further text.
      ASSERT_EQ(err.size(), 1u) << r.err;
      EXPECT_EQ(err[0].rfind("ellipse_fit: " + row.message, 0), 0u) << err[0];
    }
    Json j;
    ASSERT_TRUE(parse_json(r.out, j)) << r.out;
    // ellipse and error exclude each other: one is an object or a string while the other is null,
    // according to the status.
    EXPECT_EQ(j["ellipse"].kind, row.status == 0 ? Json::object : Json::null);
    EXPECT_EQ(j["error"].kind, row.status == 0 ? Json::null : Json::string);
    EXPECT_EQ(j["warning"].kind,
              row.status == 0 && !row.message.empty() ? Json::string : Json::null);
    if (row.set == "five on an ellipse") {
      EXPECT_EQ(j["method"].str, "exact");
      EXPECT_TRUE(j["converged"].b);
      EXPECT_LT(j["rms_distance"].num, 1e-9 * 100);
      EXPECT_NEAR(j["ellipse"]["centre"][0].num, 320, 1e-9);
      EXPECT_NEAR(j["ellipse"]["semi_axes"][0].num, 100, 1e-9);
      EXPECT_NEAR(j["ellipse"]["semi_axes"][1].num, 70, 1e-9);
    }
    // Text output: the same status; nothing on standard output without a conic.
    const RunResult t = run({"--method", row.method, row.set}, dir);
    EXPECT_EQ(t.status, row.status);
    // Standard error does not depend on the output format.
    EXPECT_EQ(t.err, r.err);
    // Degenerate input yields no conic at all, so the text output is empty. The hyperbola rows are
    // left out of this check because they still print their conic.
    if (row.set == "collinear" || row.set == "coincident") {
      EXPECT_EQ(t.out, "");
    }
  }
}

// The robust fit's inlier mask: a file of one 0/1 a line, and the JSON array on request;
// the other methods use every point.
TEST(EllipseFitProgram, InlierMaskInAFileAndInTheJson) {
  const std::string path = std::string(ELLIPSE_EXAMPLES) + "/contour_outliers.dat";
  const std::string dir = make_scratch_dir("mask");
  const RunResult r =
      run({"--method", "robust", "--json", "--inlier-mask", "--inliers", "mask.txt", path}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  Json j;
  ASSERT_TRUE(parse_json(r.out, j));
  const std::vector<std::string> mask = lines(read_file(dir + "/mask.txt"));
  ASSERT_EQ(mask.size(), 200u);
  ASSERT_EQ(j["inlier_mask"].items.size(), 200u);
  int ones = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    ASSERT_TRUE(mask[i] == "0" || mask[i] == "1") << i;
    // The file and the JSON array have to agree point by point, in the order of the input.
    EXPECT_EQ(j["inlier_mask"][i].num, mask[i] == "1" ? 1 : 0) << i;
    ones += mask[i] == "1";
  }
  EXPECT_EQ(ones, j["inliers"].num);
  // Makes sure that the robust fit did reject points; a mask of nothing but ones would pass the
  // checks above.
  EXPECT_LT(ones, 200);

  const RunResult plain = run({"--json", "--inliers", "all.txt", path}, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_TRUE(parse_json(plain.out, j));
  // Uses count() because j["inlier_mask"] would throw on the absent key. The array from the robust
  // run is gone, since parse_json() replaced j.
  EXPECT_EQ(j.fields.count("inlier_mask"), 0u);  // not asked for
  std::string all;
  for (int i = 0; i < 200; ++i) all += "1\n";
  // A method that rejects nothing still writes the mask file, with a 1 for each of the 200 points.
  EXPECT_EQ(read_file(dir + "/all.txt"), all);
}

// The robust fit on 5 to 20 points, and on the six points of a field report that once
// wrote past the fit's working arrays: an ellipse or a refusal, never a crash (the sanitized
// build aborts on a stray write).
TEST(EllipseFitProgram, RobustOnFewPointsEndsCleanly) {
  const std::string dir = make_scratch_dir("robust_few");
  std::vector<std::string> texts = {
      "449.9605 314.9024\n341.4938 352.7321\n211.6229 277.5844\n189.3637 164.8339\n"
      "298.8893 127.7933\n428.5964 202.4068\n"};
  // Sixteen sets, from the five points that determine a conic up to twenty; n is also passed as
  // the last argument, so each set is sampled with a different one.
  for (int n = 5; n <= 20; ++n) {
    const PointText t = as_text(sample(kTruth, n, 0, 6, 0.3, n));
    texts.push_back(joined(t, " ", "\n"));
  }
  for (const std::string& text : texts) {
    write_file(dir, "p.txt", text);
    const RunResult r = run({"--method", "robust", "p.txt"}, dir);
    // Either outcome is accepted, since so few points may not support a fit; any other status
    // fails.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << text << r.err;
    // Ties the status to the output: 0 exactly when a centre line was printed.
    EXPECT_EQ(r.status == 0, r.out.find("centre: ") != std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------------------
// Errors: one line on standard error, nothing on standard output, a non-zero status.

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the input file
  std::string text;               // the input file
  int status;
  // Searched for anywhere in the line, so a row may give just the part that identifies the error.
  const char* message;  // part of the one line on standard error
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string six_points() { return "1 0\n0 1\n-1 0\n0 -1\n0.7 0.7\n-0.7 0.6\n"; }

const ErrorCase kErrors[] = {
    {"UnknownOption", {"--frobnicate", "@"}, six_points(), 2, "unknown option '--frobnicate'"},
    {"UnknownShortOption", {"-x", "@"}, six_points(), 2, "unknown option '-x'"},
    {"UnknownMethod", {"--method", "ransac", "@"}, six_points(), 2, "unknown method 'ransac'"},
    {"MethodWithoutValue", {"@", "--method"}, six_points(), 2, "--method needs a value"},
    {"NegativeThreshold", {"--threshold", "-1", "@"}, six_points(), 2, "--threshold"},
    {"TextThreshold", {"--threshold", "2px", "@"}, six_points(), 2, "--threshold"},
    {"NegativeSeed", {"--seed", "-1", "@"}, six_points(), 2, "--seed"},
    {"SeedBeyond32Bits", {"--seed", "4294967296", "@"}, six_points(), 2, "--seed"},
    {"ZeroF0", {"--f0", "0", "@"}, six_points(), 2, "--f0"},
    {"NaNF0", {"--f0", "nan", "@"}, six_points(), 2, "--f0"},
    {"JsonWithValue", {"--json=yes", "@"}, six_points(), 2, "--json takes no value"},
    {"TwoFiles", {"@", "@"}, six_points(), 2, "more than one input file"},
    {"MissingFile", {"no_such.dat"}, "", 1, "cannot open 'no_such.dat'"},
    {"Directory", {"."}, "", 1, "is a directory"},
    {"EmptyFile", {"@"}, "", 1, "too few points: 0"},
    {"FourPoints", {"@"}, "1 0\n0 1\n-1 0\n0 -1\n", 1,
     "too few points: 4 (at least 5 needed to determine a conic)"},
    {"FivePointsForAnEstimator", {"--method", "taubin", "@"}, "1 0\n0 1\n-1 0\n0 -1\n0.7 0.7\n",
     1, "too few points: 5 (at least 6 needed by taubin)"},
    {"TextLine", {"@"}, "1 2\n3 4\nfive six\n", 1, "in.txt:3: expected two numbers"},
    {"OneNumberFirst", {"@"}, "1.5\n3 4\n", 1, "in.txt:1: expected a point count"},
    {"HeaderNotFirst", {"@"}, six_points() + "x y\n", 1, "in.txt:7: expected two numbers"},
    {"MissingChosenColumn", {"--columns", "1,3", "@"}, "1 2 3\n4 5\n", 1,
     "in.txt:2: expected at least 3 columns, found 2"},
    {"ColumnsZero", {"--columns", "0,2", "@"}, six_points(), 2, "--columns"},
    {"ColumnsSame", {"--columns=2,2", "@"}, six_points(), 2, "--columns"},
    {"ColumnsOne", {"--columns", "3", "@"}, six_points(), 2, "--columns"},
    {"InliersWithoutName", {"--inliers=", "@"}, six_points(), 2, "--inliers needs a file"},
    {"MaskWithValue", {"--inlier-mask=1", "@"}, six_points(), 2, "takes no value"},
    {"NoSeparator", {"@"}, "1-2\n3 4\n", 1, "in.txt:1: expected"},
    {"TwoCommas", {"@"}, "1,,2\n", 1, "in.txt:1: expected"},
    {"NaNCoordinate", {"@"}, six_points() + "nan 3\n", 1, "in.txt:7: a coordinate is not a finite"},
    {"InfCoordinate", {"@"}, "1 inf\n", 1, "in.txt:1: a coordinate is not a finite"},
    {"OverflowingCoordinate", {"@"}, "1 2\n1e999,3\n", 1, "in.txt:2: a coordinate is not a finite"},
    {"Device", {"/dev/zero"}, "", 1, "cannot read '/dev/zero': it is a device"},
    {"AmbiguousHeader", {"@"}, "pos_x,pos_y,vel_x,vel_y\n1,2,3,4\n", 1,
     "in.txt:1: columns 'pos_x' and 'vel_x' could both be x"},
    {"HeaderWithoutXY", {"@"}, "id,px,py\n1,2,3\n", 1,
     "in.txt:1: no column of the header ('id', 'px', 'py') is named x"},
    {"NamedColumnMissing", {"--columns", "u,v", "@"}, "x,y\n1,2\n", 1,
     "in.txt:1: no column of the header ('x', 'y') is named 'u'"},
    {"NamesWithoutHeader", {"--columns", "x,y", "@"}, six_points(), 1,
     "in.txt:1: the columns are chosen by name, but the file has no header line"},
    {"MixedDecimalForms", {"@"}, "x;y\n1,5;2,5\n3.5;4\n", 1,
     "in.txt:3: a decimal point, but line 2 writes decimal commas"},
    {"DecimalCommaWithCommaSeparator", {"@"}, "x,y\n\"1,5\",\"2,5\"\n", 1,
     "in.txt:2: expected two numbers"},
    {"OpenQuote", {"@"}, "x,y\n\"1.5,2\n", 1, "in.txt:2: a quoted field has no closing quote"},
    {"SeparatorThatIsADigit", {"@"}, "sep=1\n1 2\n", 1, "in.txt:1: '1' cannot separate numbers"},
    // The mask file is checked before anything goes to standard output.
    {"InliersIntoMissingDirectory", {"--inliers", "no/such/mask.txt", "@"}, six_points(), 1,
     "cannot write 'no/such/mask.txt': no file can be created in no/such/: No such file or "
     "directory"},
    {"InliersOnAFullDisk", {"--method", "robust", "--inliers", "/dev/full", "@"}, six_points(), 1,
     "cannot write '/dev/full': No space left on device"},
    {"InliersIntoADirectory", {"--json", "--inliers", ".", "@"}, six_points(), 1,
     "cannot write '.': it is a directory"},
    // Sums of fourth powers beyond the double range: said so, by either cause.
    {"CoordinatesNear1e150", {"@"},
     "1e150 0\n0 1.1e150\n-1e150 0\n0 -1e150\n7e149 7.2e149\n-7e149 7e149\n7.1e149 -7e149\n", 1,
     "no ellipse: the numbers are too large for the fit: coordinates up to 1.1e+150 and f0 = 600"},
    {"F0Near1e300", {"--f0", "1e300", "@"}, six_points(), 1,
     "no ellipse: the numbers are too large for the fit: coordinates up to 1 and f0 = 1e+300"},
    {"ColumnsMixNumberAndName", {"--columns", "1,y", "@"}, six_points(), 2, "--columns"},
    {"NulByte", {"@"}, std::string("1 2\n3 4\0 5\n", 11), 1, "in.txt:2: not a text line"},
    {"CountAboveLines", {"@"}, "7\n" + six_points(), 1, "count line says 7 points, found 6"},
    {"CountBelowLines", {"@"}, "5\n" + six_points(), 1, "in.txt:7: more points than the count"},
    {"NegativeCount", {"@"}, "-3\n1 2\n", 1, "in.txt:1: the point count is negative"},
    {"HugeCount", {"@"}, "99999999999999999999\n1 2\n", 1, "the point count is too large"},
    {"FourCollinearAndOne", {"@"}, "0 0\n1 1\n2 2\n3 3\n4 9\n", 1,
     "no ellipse: exact: the five points determine no unique conic"},
};

class ErrorExit : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorExit, SaysWhatIsWrongInOneLine) {
  const ErrorCase& c = GetParam();
  const std::string dir = make_scratch_dir("err");
  // Written even for rows that name another path; the program then simply does not read it.
  write_file(dir, "in.txt", c.text);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "@" ? "in.txt" : a);
  const RunResult r = run(args, dir);
  // Checked apart from the status, for input such as /dev/zero that has no end and could keep a
  // reader busy forever.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Holds for the rows with --json too: these errors are found before any output is started.
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> err = lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_EQ(err[0].rfind("ellipse_fit: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find(c.message), std::string::npos) << err[0];
}
INSTANTIATE_TEST_SUITE_P(Table, ErrorExit, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// The bundled example is what its generator writes.
TEST(EllipseFitProgram, ExampleFileIsItsGeneratorsOutput) {
  const std::string dir = make_scratch_dir("gen");
  // Run without arguments, the generator prints the points to standard output.
  const RunResult r = run_program(MAKE_CONTOUR_OUTLIERS_EXE, dir);
  ASSERT_EQ(r.status, 0);
  const std::string example = read_file(std::string(ELLIPSE_EXAMPLES) + "/contour_outliers.dat");
  // Without this, an empty example file and a generator that prints nothing would count as equal.
  ASSERT_FALSE(example.empty());
  // A byte-for-byte comparison, so a change to the generator means that the bundled file has to be
  // written again.
  EXPECT_EQ(r.out, example);
}

}  // namespace
