// common/point_text.cpp
//
// Points from text as people write them: a point file (a count line, then the
// points) or plain lines of "x y" or "x,y". The first line that is neither
// blank nor a '#' comment decides: a single integer makes it a count line.
// The input is read in blocks of 1 MiB and split into lines there; only the
// parsed points are kept, so memory stays proportional to the input plus one
// block; nothing is allocated from the count itself. Non-finite coordinates are
// refused. Numbers are parsed with std::from_chars where its grammar and strtod's
// agree on the line (digits, signs, '.', exponents; both correctly rounded), and
// the line is parsed with strtod as before otherwise (a leading '+', hex floats,
// values out of range, anything else after a number), so the points and the
// messages are strtod's.
//
// File-local steps: trim, parse_point, parse_point_fast, parse_count, LineReader.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <algorithm>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

// No point line comes near this; it bounds the memory an endless line
// (/dev/zero) can take.
constexpr size_t kMaxLine = 65536;

// The blanks trimmed from both ends of a line: space, tab, CR, vertical tab,
// form feed.
bool is_trimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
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

// parse_point on the trimmed line [b, e) (not empty, no NUL) without copying it
// when std::from_chars reads both numbers and what follows each is what strtod
// would leave: blanks or a comma after x, the end after y. Otherwise the line as
// a string through parse_point.
PointLine parse_point_fast(const char* b, const char* e, Eigen::Vector2d& p) {
  double x, y;
  auto rx = std::from_chars(b, e, x);
  if (rx.ec == std::errc() && rx.ptr < e && (is_blank(*rx.ptr) || *rx.ptr == ',')) {
    const char* q = rx.ptr;
    while (q < e && is_blank(*q)) ++q;
    if (q < e && *q == ',') {
      ++q;
      while (q < e && is_blank(*q)) ++q;
    }
    auto ry = std::from_chars(q, e, y);
    if (q < e && *q != '+' && ry.ec == std::errc() && ry.ptr == e) {
      if (!std::isfinite(x) || !std::isfinite(y)) return PointLine::not_finite;
      p = Eigen::Vector2d(x, y);
      return PointLine::ok;
    }
  }
  return parse_point(std::string(b, e), p);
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

// The lines of a stream, read in blocks: next() gives one line without its
// newline, at most kMaxLine characters, as [begin, end) valid until the next
// call. False at the end of the input with nothing read, or for a longer line
// (too_long set).
class LineReader {
 public:
  explicit LineReader(std::istream& in) : buf_(in.rdbuf()), block_(new char[kBlock]) {}

  bool next(const char*& begin, const char*& end, bool& too_long) {
    too_long = false;
    carried_.clear();
    for (;;) {
      if (pos_ == len_ && !fill()) {
        if (carried_.empty()) return false;
        begin = carried_.data();
        end = begin + carried_.size();
        return true;
      }
      const char* start = block_.get() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t n = (nl ? nl : block_.get() + len_) - start;
      if (carried_.size() + n > kMaxLine) {
        too_long = true;
        return false;
      }
      pos_ += n + (nl ? 1 : 0);
      if (nl && carried_.empty()) {  // the whole line in the block: no copy
        begin = start;
        end = nl;
        return true;
      }
      carried_.append(start, n);
      if (nl) {
        begin = carried_.data();
        end = begin + carried_.size();
        return true;
      }
    }
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  bool fill() {
    pos_ = 0;
    len_ = buf_ ? static_cast<size_t>(std::max<std::streamsize>(buf_->sgetn(block_.get(), kBlock), 0))
                : 0;
    return len_ > 0;
  }
  std::streambuf* buf_;
  std::unique_ptr<char[]> block_;
  size_t pos_ = 0, len_ = 0;
  std::string carried_;  // a line that runs over the end of a block
};

}  // namespace

bool read_points(std::istream& in, const std::string& source, std::vector<Eigen::Vector2d>& points,
                 std::string& error) {
  points.clear();
  auto fail = [&](long long line_no, const std::string& what) {
    error = source + (line_no > 0 ? ":" + std::to_string(line_no) : "") + ": " + what;
    return false;
  };
  LineReader lines(in);
  const char* raw_begin;
  const char* raw_end;
  long long line_no = 0;
  long long count = -1;  // -1: plain lines
  bool first = true;
  bool too_long = false;
  while (lines.next(raw_begin, raw_end, too_long)) {
    ++line_no;
    if (std::memchr(raw_begin, '\0', raw_end - raw_begin)) return fail(line_no, "not a text line");
    const char* b = raw_begin;
    const char* e = raw_end;
    while (b < e && is_trimmed(*b)) ++b;
    while (e > b && is_trimmed(e[-1])) --e;
    if (b == e || *b == '#') continue;
    const bool first_line = first;
    first = false;
    if (first_line) {
      if (parse_count(std::string(b, e), count)) {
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
    switch (parse_point_fast(b, e, p)) {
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
