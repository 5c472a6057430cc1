// common/point_text.cpp
//
// Points from text as people write them: a point file (a count line, then the
// points) or plain lines of columns separated by blanks (spaces, tabs), commas or
// semicolons, x and y in two of them (the first two unless chosen), the others
// ignored. The first line that is neither blank nor a '#' comment decides: a
// single integer makes it a count line, and a line of names (no column a number,
// each with a letter) is a header, skipped.
// Lines are read one at a time and only the parsed points are kept, so memory
// stays proportional to the input; nothing is allocated from the count itself.
// Non-finite coordinates are refused.
//
// File-local steps: trim, split_fields, parse_number, is_header, parse_point, parse_count,
// read_line.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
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

// A field of a line: its first character and its length.
struct Field {
  const char* begin;
  size_t size;
};

// The fields of a trimmed line, into fields (cleared first; its capacity is reused from
// line to line): separated by a run of blanks, or by one comma or semicolon with blanks
// around it; two of those in a row enclose an empty field.
void split_fields(const std::string& line, std::vector<Field>& fields) {
  fields.clear();
  const char* s = line.c_str();
  const size_t n = line.size();
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < n && !is_blank(s[j]) && s[j] != ',' && s[j] != ';') ++j;
    fields.push_back({s + i, j - i});
    if (j == n) return;
    while (j < n && is_blank(s[j])) ++j;
    if (j < n && (s[j] == ',' || s[j] == ';')) {
      ++j;
      while (j < n && is_blank(s[j])) ++j;
    }
    i = j;
  }
}

// A whole field as a number, as strtod reads it. std::from_chars reads the common forms
// (digits, '-', '.', exponents, inf, nan) to the same correctly rounded value much faster;
// what it does not take whole (a leading '+', hex, out of range) goes to strtod. A field
// ends at a blank, ',', ';' or the line's end, none of which strtod reads into.
bool parse_number(const Field& field, double& v) {
  if (field.size == 0) return false;
  const char* end = field.begin + field.size;
  const auto r = std::from_chars(field.begin, end, v);
  if (r.ec == std::errc() && r.ptr == end) return true;
  char* stop = nullptr;
  v = std::strtod(field.begin, &stop);
  return stop == end;
}

// A line of column names: no column is a number and every one has a letter in it.
bool is_header(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    double v;
    if (parse_number(f, v)) return false;
    bool letter = false;
    for (size_t k = 0; k < f.size; ++k)
      letter = letter || std::isalpha(static_cast<unsigned char>(f.begin[k]));
    if (!letter) return false;
  }
  return true;
}

enum class PointLine { ok, not_two_numbers, too_few_columns, not_finite };
PointLine parse_point(const std::vector<Field>& fields, const PointColumns& columns,
                      Eigen::Vector2d& p) {
  const size_t need = static_cast<size_t>(std::max(columns.x, columns.y));
  if (fields.size() < need)
    return fields.size() < 2 ? PointLine::not_two_numbers : PointLine::too_few_columns;
  double x, y;
  if (!parse_number(fields[columns.x - 1], x) || !parse_number(fields[columns.y - 1], y))
    return PointLine::not_two_numbers;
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

bool read_points(std::istream& in, const std::string& source, const PointColumns& columns,
                 std::vector<Eigen::Vector2d>& points, std::string& error) {
  points.clear();
  if (columns.x < 1 || columns.y < 1 || columns.x == columns.y) {
    error = source + ": the x and y columns must be two different columns from 1 on";
    return false;
  }
  auto fail = [&](long long line_no, const std::string& what) {
    error = source + (line_no > 0 ? ":" + std::to_string(line_no) : "") + ": " + what;
    return false;
  };
  std::string raw;
  std::vector<Field> fields;
  long long line_no = 0;
  long long count = -1;  // -1: plain lines
  bool first = true;
  bool too_long = false;
  while (read_line(in, raw, too_long)) {
    ++line_no;
    if (raw.find('\0') != std::string::npos) return fail(line_no, "not a text line");
    if (first && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);  // a UTF-8 mark
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const bool first_line = first;
    first = false;
    split_fields(line, fields);
    if (first_line) {
      if (parse_count(line, count)) {
        if (count < 0) return fail(line_no, "the point count is negative");
        if (count > INT_MAX) return fail(line_no, "the point count is too large");
        continue;
      }
      count = -1;
      if (is_header(fields)) continue;
    }
    if (count >= 0 && static_cast<long long>(points.size()) == count)
      return fail(line_no, "more points than the count line says (" + std::to_string(count) + ")");
    if (points.size() >= static_cast<size_t>(INT_MAX)) return fail(line_no, "too many points");
    Eigen::Vector2d p;
    switch (parse_point(fields, columns, p)) {
      case PointLine::ok:
        points.push_back(p);
        break;
      case PointLine::not_finite:
        return fail(line_no, "a coordinate is not a finite number");
      case PointLine::too_few_columns:
        return fail(line_no, "expected at least " + std::to_string(std::max(columns.x, columns.y)) +
                                 " columns, found " + std::to_string(fields.size()));
      case PointLine::not_two_numbers:
        if (columns.x != 1 || columns.y != 2)
          return fail(line_no, "expected numbers in columns " + std::to_string(columns.x) +
                                   " and " + std::to_string(columns.y));
        return fail(line_no, first_line ? "expected a point count or two numbers"
                                        : "expected two numbers, \"x y\", \"x,y\" or \"x;y\"");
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

bool read_points(std::istream& in, const std::string& source, std::vector<Eigen::Vector2d>& points,
                 std::string& error) {
  return read_points(in, source, PointColumns(), points, error);
}

bool read_point_file(const std::string& path, const PointColumns& columns,
                     std::vector<Eigen::Vector2d>& points, std::string& error) {
  if (path == "-") return read_points(std::cin, "standard input", columns, points, error);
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
  return read_points(in, path, columns, points, error);
}

bool read_point_file(const std::string& path, std::vector<Eigen::Vector2d>& points,
                     std::string& error) {
  return read_point_file(path, PointColumns(), points, error);
}

}  // namespace EllipseFitting
