// tests/fuzz/read_points_fuzz.cpp
//
// libFuzzer target for the reader of point and spreadsheet files (read_points,
// read_point_file). The first byte of an input chooses how it is read; the other bytes are
// the file, or (mode 3) the material of a generated file:
//   bits 0-1  0: automatic columns; 1: columns by number, x and y from bits 2-3 and 4-5
//             (0 to 3: 0 and x == y are refused), bit 6 sets `chosen`; 2: columns by name,
//             x and y names from bits 2-4 and 5-7 of kNames; 3: plain lines generated here.
// Beyond the sanitizers' checks, every result must keep the reader's contract:
//   - read: every point finite, no error, at most one point per line;
//   - refused: no points, and a one-line error "SOURCE:LINE: reason" whose line exists and
//     is neither blank nor a comment (unless the reason is that line's NUL byte or length),
//     or "SOURCE: reason" for the few reasons that no line is to blame;
//   - the same bytes read twice, once from a string and once from the file, give the same
//     result.
// Mode 3 writes point lines of two numbers separated by blanks (a count line first or not,
// blank lines, CR line ends, numbers in printf's forms), and then the reader must give
// exactly what the point files' reference reading gives: each line through sscanf's
// "%lf %lf", as read_data reads it, and a refusal at the first non-finite coordinate.
// Any breach aborts, which is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "fuzz_file.h"

namespace {

const char* const kNames[8] = {"x", "y", "X [px]", "pos_y", "Y", "pos_x", "", "id"};

struct Result {
  bool ok = false;
  std::vector<Eigen::Vector2d> points;
  std::string error, warning;
};

void check(bool condition, const char* what, const Result* r = nullptr) {
  if (!condition) {
    std::fprintf(stderr, "read_points mismatch: %s\n", what);
    if (r != nullptr)
      std::fprintf(stderr, "  ok=%d points=%zu error='%s'\n", r->ok, r->points.size(),
                   r->error.c_str());
    std::abort();
  }
}

bool same_result(const Result& a, const Result& b) {
  if (a.ok != b.ok || a.error != b.error || a.warning != b.warning ||
      a.points.size() != b.points.size())
    return false;
  for (size_t k = 0; k < a.points.size(); ++k)
    if (!fuzz_file::same(a.points[k].x(), b.points[k].x()) ||
        !fuzz_file::same(a.points[k].y(), b.points[k].y()))
      return false;
  return true;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The lines of the text between newlines, uncut (a final newline starts no other line).
std::vector<std::string> whole_lines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

// The checks every result must pass, whatever the input.
void check_contract(const Result& r, const std::string& text, const std::string& source,
                    const EllipseFitting::PointColumns& columns) {
  const std::vector<std::string> lines = whole_lines(text);
  if (r.ok) {
    check(r.error.empty(), "an error after a successful read", &r);
    check(r.points.size() <= lines.size(), "more points than lines", &r);
    for (const Eigen::Vector2d& p : r.points)
      check(std::isfinite(p.x()) && std::isfinite(p.y()), "a non-finite point", &r);
    check(r.warning.find('\n') == std::string::npos, "a warning of several lines", &r);
    return;
  }
  check(r.points.empty(), "points left after a refusal", &r);
  check(!r.error.empty(), "a refusal without an error", &r);
  check(r.error.find('\n') == std::string::npos, "an error of several lines", &r);
  check(starts_with(r.error, source.c_str()) && r.error.size() > source.size() + 2 &&
            r.error[source.size()] == ':',
        "an error without its source", &r);
  const std::string rest = r.error.substr(source.size() + 1);
  const bool by_name = !columns.x_name.empty() || !columns.y_name.empty();
  const bool bad_columns = by_name ? columns.x_name.empty() || columns.y_name.empty()
                                   : columns.x < 1 || columns.y < 1 || columns.x == columns.y;
  if (rest[0] == ' ') {  // no line to blame
    const std::string why = rest.substr(1);
    if (bad_columns) {
      check(starts_with(why, by_name ? "name both the x and the y column"
                                     : "the x and y columns must be"),
            "bad columns refused with another reason", &r);
      return;
    }
    check(starts_with(why, "the count line says ") || why == "read error",
          "a refusal without a line for a reason that has one", &r);
    return;
  }
  check(!bad_columns, "bad columns refused at a line", &r);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  check(digits > 0 && digits <= 9 && rest[0] != '0' && rest.compare(digits, 2, ": ") == 0 &&
            rest.size() > digits + 2,
        "an error not of the form SOURCE:LINE: reason", &r);
  const size_t line_no = std::strtoul(rest.substr(0, digits).c_str(), nullptr, 10);
  check(line_no <= lines.size(), "an error naming a line past the end", &r);
  const std::string why = rest.substr(digits + 2);
  if (starts_with(why, "not a text line") || starts_with(why, "line longer than")) return;
  std::string line = lines[line_no - 1];
  if (line_no == 1 && starts_with(line, "\xEF\xBB\xBF")) line.erase(0, 3);
  const size_t first = line.find_first_not_of(" \t\r\v\f");
  check(first != std::string::npos && line[first] != '#',
        "an error naming a blank or comment line", &r);
}

Result read_string(const std::string& text, const std::string& source,
                   const EllipseFitting::PointColumns& columns) {
  Result r;
  r.points.assign(3, Eigen::Vector2d(7, 7));  // stale content the reader must clear
  r.warning = "stale";
  std::istringstream in(text);
  r.ok = EllipseFitting::read_points(in, source, columns, r.points, r.error, &r.warning);
  return r;
}

Result read_file(const std::string& text, const EllipseFitting::PointColumns& columns) {
  fuzz_file::write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Result r;
  r.points.assign(2, Eigen::Vector2d(5, 5));
  r.ok = EllipseFitting::read_point_file(fuzz_file::path(), columns, r.points, r.error,
                                         &r.warning);
  return r;
}

// Bytes taken one by one, 0 past the end.
struct Bytes {
  const uint8_t* data;
  size_t size, at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
  uint64_t next_u64() {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | next();
    return v;
  }
};

// One coordinate: its value drawn from the bytes, written in one of printf's forms.
std::string number(Bytes& b) {
  const uint8_t kind = b.next();
  double v;
  switch (kind & 3) {
    case 0: v = static_cast<int8_t>(b.next()); break;
    case 1: v = static_cast<int16_t>(b.next() << 8 | b.next()) / 64.0; break;
    case 2: {
      const uint64_t bits = b.next_u64();
      std::memcpy(&v, &bits, sizeof v);
      break;
    }
    default: v = std::ldexp(static_cast<int8_t>(b.next()) + 0.5, static_cast<int8_t>(b.next()) * 8);
  }
  static const char* const kForms[] = {"%.17g", "%g", "%a", "%.3e", "%+.17g", "%E", "%A", "%.2f"};
  const char* form = kForms[kind >> 2 & 7];
  if (form[2] == '2' && !(std::fabs(v) < 1e15)) form = "%.17g";  // keep %.2f lines short
  char buf[64];
  std::snprintf(buf, sizeof buf, form, v);
  return buf;
}

std::string blanks(uint8_t bits, bool at_least_one) {
  static const char* const kRuns[] = {"", " ", "  ", "\t", " \t", "\t ", "   ", " \t "};
  const std::string s = kRuns[bits & 7];
  return s.empty() && at_least_one ? " " : s;
}

// A file of plain point lines, two numbers each, from the bytes.
std::string plain_file(Bytes& b, bool& count_line) {
  const uint8_t options = b.next();
  count_line = options & 1;
  const bool crlf = options & 2;
  const char* eol = crlf ? "\r\n" : "\n";
  std::vector<std::string> lines;
  while (b.more() && lines.size() < 64) {
    const uint8_t style = b.next();
    std::string line = blanks(style, false) + number(b);
    // Between the numbers a run of blanks with at most one tab, which every separator
    // that a first line can set accepts.
    line += blanks(style >> 3, true) + number(b) + blanks(style >> 6, false);
    lines.push_back(line);
    if (style & 0x80 && options & 4) lines.emplace_back(blanks(style >> 4, false));
  }
  std::string text;
  if (count_line) {
    long points = 0;
    for (const std::string& l : lines) points += l.find_first_not_of(" \t") != std::string::npos;
    text += blanks(options >> 3, false) + std::to_string(points) + blanks(options >> 5, false) + eol;
  }
  for (const std::string& l : lines) text += l + eol;
  if (options & 0x80 && !text.empty()) text.resize(text.size() - std::strlen(eol));
  return text;
}

// The reference reading of plain point lines, as read_data reads them: an optional count
// line, then each line through sscanf, blank ones skipped; refused at the first line with a
// non-finite coordinate (with its number in `bad_line`).
void check_plain(const Result& r, const std::string& text, bool count_line) {
  const std::vector<std::string> lines =
      fuzz_file::lines(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<Eigen::Vector2d> expected;
  size_t bad_line = 0;
  for (size_t k = count_line ? 1 : 0; k < lines.size() && bad_line == 0; ++k) {
    double a = 0, b = 0;
    const int got = std::sscanf(lines[k].c_str(), "%lf %lf", &a, &b);
    if (got == EOF) continue;
    check(got == 2, "the generator wrote a line that is not two numbers");
    if (!std::isfinite(a) || !std::isfinite(b)) bad_line = k + 1;
    expected.emplace_back(a, b);
  }
  if (count_line && bad_line == 0) {
    long count = -1;
    check(!lines.empty() && std::sscanf(lines[0].c_str(), "%ld", &count) == 1 &&
              count == static_cast<long>(expected.size()),
          "the generator's count line");
  }
  if (bad_line != 0) {
    check(!r.ok, "a non-finite coordinate read", &r);
    check(r.error.find(":" + std::to_string(bad_line) + ": a coordinate is not a finite") !=
              std::string::npos,
          "a non-finite coordinate refused at another line or for another reason", &r);
    return;
  }
  check(r.ok, "plain point lines refused", &r);
  check(r.points.size() == expected.size(), "plain point lines: another number of points", &r);
  for (size_t k = 0; k < expected.size(); ++k)
    check(fuzz_file::same(r.points[k].x(), expected[k].x()) &&
              fuzz_file::same(r.points[k].y(), expected[k].y()),
          "plain point lines: a point differs from the reference reading", &r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_file::init("read_points_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  EllipseFitting::PointColumns columns;
  std::string text;
  bool plain = false, count_line = false;
  switch (mode & 3) {
    case 1:
      columns.x = mode >> 2 & 3;
      columns.y = mode >> 4 & 3;
      columns.chosen = mode >> 6 & 1;
      break;
    case 2:
      columns.x_name = kNames[mode >> 2 & 7];
      columns.y_name = kNames[mode >> 5 & 7];
      break;
    case 3: {
      Bytes b{data + 1, size - 1};
      text = plain_file(b, count_line);
      plain = true;
      // Columns 1 and 2 chosen by number read such lines as the automatic columns do.
      columns.chosen = mode >> 2 & 1;
      break;
    }
    default:
      break;
  }
  if (!plain) text.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string& source = fuzz_file::path();
  const Result r = read_string(text, source, columns);
  check_contract(r, text, source, columns);
  check(same_result(r, read_string(text, source, columns)), "a second reading differs", &r);
  check(same_result(r, read_file(text, columns)), "the file reads differently from the string",
        &r);
  if (plain) check_plain(r, text, count_line);
  return 0;
}
