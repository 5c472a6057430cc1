// common/point_text.cpp
//
// Points from text as people write them: a point file (a count line, then the
// points) or plain lines of "x y" or "x,y". The first line that is neither
// blank nor a '#' comment decides: a single integer makes it a count line.
// Lines are read one at a time and only the parsed points are kept, so memory
// stays proportional to the input; nothing is allocated from the count itself.
// Non-finite coordinates are refused.
//
// File-local steps: trim, parse_point, parse_count, read_line.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

// No point line comes near this; it bounds the memory an endless line
// (/dev/zero) can take.
constexpr size_t kMaxLine = 65536;

// Leading and trailing blanks (space, tab, CR, vertical tab, form feed)
// removed.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "x y" or "x,y", blanks allowed around the comma; nothing else on the line.
enum class PointLine { ok, not_two_numbers, not_finite };
PointLine parse_point(const std::string& line, Eigen::Vector2d& p) {
  const char* s = line.c_str();
  char* end = nullptr;
  const double x = std::strtod(s, &end);
  if (end == s) return PointLine::not_two_numbers;
  const char* q = end;
  bool separated = false;
  while (is_blank(*q)) {
    ++q;
    separated = true;
  }
  if (*q == ',') {
    ++q;
    separated = true;
    while (is_blank(*q)) ++q;
  }
  if (!separated) return PointLine::not_two_numbers;
  const double y = std::strtod(q, &end);
  if (end == q) return PointLine::not_two_numbers;
  if (*end != '\0') return PointLine::not_two_numbers;  // trimmed: only text remains
  if (!std::isfinite(x) || !std::isfinite(y)) return PointLine::not_finite;
  p = Eigen::Vector2d(x, y);
  return PointLine::ok;
}

// A count line: one integer, optionally signed, nothing else.
bool parse_count(const std::string& line, long long& count) {
  size_t i = (line[0] == '+' || line[0] == '-') ? 1 : 0;
  if (i == line.size()) return false;
  for (size_t k = i; k < line.size(); ++k)
    if (line[k] < '0' || line[k] > '9') return false;
  if (line.size() - i > 12) {  // more digits than any int: keep it out of range
    count = line[0] == '-' ? -1 : LLONG_MAX;
    return true;
  }
  count = std::strtoll(line.c_str(), nullptr, 10);
  return true;
}

// One line without its newline into line, at most kMaxLine characters. False at
// the end of the input with nothing read, or for a longer line (too_long set).
bool read_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') return true;
    if (line.size() == kMaxLine) {
      too_long = true;
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

bool read_points(std::istream& in, const std::string& source, std::vector<Eigen::Vector2d>& points,
                 std::string& error) {
  points.clear();
  auto fail = [&](long long line_no, const std::string& what) {
    error = source + (line_no > 0 ? ":" + std::to_string(line_no) : "") + ": " + what;
    return false;
  };
  std::string raw;
  long long line_no = 0;
  long long count = -1;  // -1: plain lines
  bool first = true;
  bool too_long = false;
  while (read_line(in, raw, too_long)) {
    ++line_no;
    if (raw.find('\0') != std::string::npos) return fail(line_no, "not a text line");
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const bool first_line = first;
    first = false;
    if (first_line) {
      if (parse_count(line, count)) {
        if (count < 0) return fail(line_no, "the point count is negative");
        if (count > INT_MAX) return fail(line_no, "the point count is too large");
        continue;
      }
      count = -1;
    }
    if (count >= 0 && static_cast<long long>(points.size()) == count)
      return fail(line_no, "more points than the count line says (" + std::to_string(count) + ")");
    if (points.size() >= static_cast<size_t>(INT_MAX)) return fail(line_no, "too many points");
    Eigen::Vector2d p;
    switch (parse_point(line, p)) {
      case PointLine::ok:
        points.push_back(p);
        break;
      case PointLine::not_finite:
        return fail(line_no, "a coordinate is not a finite number");
      case PointLine::not_two_numbers:
        return fail(line_no, first_line ? "expected a point count or two numbers"
                                        : "expected two numbers, \"x y\" or \"x,y\"");
    }
  }
  if (too_long)
    return fail(line_no + 1, "line longer than " + std::to_string(kMaxLine) + " characters");
  if (in.bad()) return fail(0, "read error");
  if (count >= 0 && static_cast<long long>(points.size()) < count)
    return fail(0, "the count line says " + std::to_string(count) + " points, found " +
                       std::to_string(points.size()));
  return true;
}

bool read_point_file(const std::string& path, std::vector<Eigen::Vector2d>& points,
                     std::string& error) {
  if (path == "-") return read_points(std::cin, "standard input", points, error);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "cannot read '" + path + "': it is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  return read_points(in, path, points, error);
}

}  // namespace EllipseFitting
