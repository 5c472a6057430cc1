// common/point_text.cpp
//
// Points from text as people write them: a point file (a count line, then the points) or
// plain lines of columns, as a script or a spreadsheet writes them. The first line that is
// neither blank nor a '#' comment decides:
//   - "sep=X" (as spreadsheets write it) sets the separator and the next line decides;
//   - a single integer makes it a count line;
//   - a line of names (no column a number, a letter in one at least) is a header: x and y
//     are found among its names (see find_by_name).
// The separator, unless set, is that of the first line split into columns: ';' if it has
// one outside quotes, else a tab, else ','; a line with none of them is split at runs of
// blanks, and then a ',' or ';' with blanks around it separates too (the free form of
// point files, which also every count file keeps). With ';' or a tab, a comma inside a
// number is its decimal comma, provided the whole file writes its numbers that way.
// A line without the file's separator is split at runs of blanks. Fields may be quoted
// ("…", "" for a quote inside).
// Lines are read one at a time and only the parsed points are kept, so memory stays
// proportional to the input; nothing is allocated from the count itself. Non-finite
// coordinates are refused.
//
// File-local steps: trim, split_fields, parse_number, parse_separator_line, is_header,
// find_by_name, parse_point, parse_count, read_line, FdBuf.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>

#include "EllipseFitting.h"
#include "ToolkitFiles.h"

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

// A field of a line: its first character and its length (into the line, or into the
// unquoted copy for a quoted field).
struct Field {
  const char* begin;
  size_t size;
};

// How the fields of a line are separated. free: runs of blanks, or one ',' or ';' with
// blanks around it. Otherwise the one character sep, with blanks around it dropped.
struct Separator {
  bool free = true;
  char sep = 0;
  bool decimal_comma() const { return !free && (sep == ';' || sep == '\t'); }
};

// The separator of a line that no "sep=" line set: ';', a tab, ',' outside quotes (in that
// order), else the free form.
Separator detect_separator(const std::string& line) {
  bool quoted = false, semicolon = false, tab = false, comma = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    semicolon = semicolon || c == ';';
    tab = tab || c == '\t';
    comma = comma || c == ',';
  }
  Separator s;
  if (semicolon || tab || comma) {
    s.free = false;
    s.sep = semicolon ? ';' : tab ? '\t' : ',';
  }
  return s;
}

enum class Split { ok, open_quote, text_after_quote };

// The fields of a trimmed line, into fields (cleared first; its capacity is reused from
// line to line). A quoted field's text, its "" made one ", goes to unquoted (reserved to
// the line's size first so that the fields' pointers stay valid). Two separators in a row
// enclose an empty field.
Split split_fields(const std::string& line, const Separator& sep, std::vector<Field>& fields,
                   std::string& unquoted) {
  fields.clear();
  unquoted.clear();
  unquoted.reserve(line.size());
  const char* s = line.c_str();
  const size_t n = line.size();
  // A line without the file's separator (outside quotes) is split at runs of blanks.
  const bool quotes = std::memchr(s, '"', n) != nullptr;
  bool has_sep = sep.free || (!quotes && std::memchr(s, sep.sep, n) != nullptr);
  if (!has_sep && quotes) {
    bool quoted = false;
    for (size_t k = 0; k < n && !has_sep; ++k) {
      quoted = quoted != (s[k] == '"');
      has_sep = !quoted && s[k] == sep.sep;
    }
  }
  const bool runs = sep.free || !has_sep;
  auto separates = [&](char c) {
    return sep.free ? is_blank(c) || c == ',' || c == ';' : runs ? is_blank(c) : c == sep.sep;
  };
  size_t i = 0;
  for (;;) {
    if (!runs)
      while (i < n && is_blank(s[i]) && s[i] != sep.sep) ++i;
    size_t j = i;
    if (j < n && s[j] == '"') {
      const size_t start = unquoted.size();
      for (++j;; ++j) {
        if (j == n) return Split::open_quote;
        if (s[j] == '"') {
          if (j + 1 < n && s[j + 1] == '"') {
            unquoted.push_back('"');
            ++j;
            continue;
          }
          ++j;
          break;
        }
        unquoted.push_back(s[j]);
      }
      fields.push_back({unquoted.data() + start, unquoted.size() - start});
      while (j < n && is_blank(s[j]) && (runs || s[j] != sep.sep)) ++j;
      const bool at_separator = runs ? j == n || separates(s[j]) || is_blank(s[j - 1])
                                     : j == n || s[j] == sep.sep;
      if (!at_separator) return Split::text_after_quote;
    } else {
      while (j < n && !separates(s[j])) ++j;
      size_t end = j;
      if (!runs)
        while (end > i && is_blank(s[end - 1])) --end;
      fields.push_back({s + i, end - i});
    }
    if (j == n) return Split::ok;
    if (runs) {
      while (j < n && is_blank(s[j])) ++j;
      if (sep.free && j < n && (s[j] == ',' || s[j] == ';')) {
        ++j;
        while (j < n && is_blank(s[j])) ++j;
      }
    } else {
      ++j;  // the separator
    }
    i = j;
  }
}

// A whole field as a number, as strtod reads it. std::from_chars reads the common forms
// (digits, '-', '.', exponents, inf, nan) to the same correctly rounded value much faster;
// what it does not take whole (a leading '+', hex, out of range) goes to strtod. A field
// ends at a separator or the line's end, none of which strtod reads into; a quoted field's
// copy is followed by the next field's text, so a field that strtod would read on into
// the next one is not a number.
bool parse_number(const Field& field, double& v) {
  if (field.size == 0) return false;
  const char* end = field.begin + field.size;
  const auto r = std::from_chars(field.begin, end, v);
  if (r.ec == std::errc() && r.ptr == end) return true;
  char buf[128];
  if (field.size >= sizeof buf) return false;
  std::memcpy(buf, field.begin, field.size);
  buf[field.size] = '\0';
  char* stop = nullptr;
  v = std::strtod(buf, &stop);
  return stop == buf + field.size;
}

// How a number writes its fraction.
enum class Decimal { none, point, comma };

// A field as a number where a ',' may be its decimal comma (one at most, and no '.'), with
// the form its fraction is written in; without commas, the form is not looked at.
bool parse_decimal(const Field& field, bool commas, double& v, Decimal& form) {
  if (!commas) {  // a ',' separates: the form needs no tracking
    form = Decimal::none;
    return parse_number(field, v);
  }
  const char* comma = static_cast<const char*>(std::memchr(field.begin, ',', field.size));
  const bool point = std::memchr(field.begin, '.', field.size) != nullptr;
  if (comma == nullptr) {
    form = point ? Decimal::point : Decimal::none;
    return parse_number(field, v);
  }
  char buf[128];
  if (point || field.size >= sizeof buf ||
      std::memchr(comma + 1, ',', field.size - (comma + 1 - field.begin)) != nullptr)
    return false;
  std::memcpy(buf, field.begin, field.size);
  buf[comma - field.begin] = '.';
  form = Decimal::comma;
  return parse_number({buf, field.size}, v);
}

// "sep=X" (the whole line but its CR): the separator X. False for any other line; why set
// for an X that cannot separate numbers.
bool parse_separator_line(const std::string& raw, Separator& sep, std::string& why) {
  const size_t size = !raw.empty() && raw.back() == '\r' ? raw.size() - 1 : raw.size();
  if (size != 5 || strncasecmp(raw.c_str(), "sep=", 4) != 0) return false;
  const char c = raw[4];
  if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
      c == '"' || c == '#' || c == '\r') {
    why = std::string("'") + c + "' cannot separate numbers";
    return true;
  }
  sep.free = c == ' ';
  sep.sep = c == ' ' ? 0 : c;
  return true;
}

bool has_letter(const Field& f) {
  for (size_t k = 0; k < f.size; ++k)
    if (std::isalpha(static_cast<unsigned char>(f.begin[k]))) return true;
  return false;
}

// A line of column names: no column is a number and one at least has a letter (an empty
// name is allowed: a spreadsheet's index column has none).
bool is_header(const std::vector<Field>& fields) {
  bool letter = false;
  for (const Field& f : fields) {
    double v;
    if (parse_number(f, v)) return false;
    if (f.size > 0 && !has_letter(f)) return false;
    letter = letter || has_letter(f);
  }
  return letter;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A column name without its unit ("X [px]", "x (mm)" → "x"), trimmed.
std::string without_unit(const std::string& name) {
  return trim(name.substr(0, name.find_first_of("[(")));
}

// The words of a name: its runs of letters and digits, split also where a lower-case letter
// meets an upper-case one ("posX"), in lower case.
std::vector<std::string> words(const std::string& name) {
  std::vector<std::string> out;
  std::string w;
  for (size_t k = 0; k < name.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(name[k]);
    const bool alnum = std::isalnum(c) != 0;
    const bool camel =
        k > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[k - 1]));
    if ((!alnum || camel) && !w.empty()) {
      out.push_back(lower(w));
      w.clear();
    }
    if (alnum) w.push_back(static_cast<char>(c));
  }
  if (!w.empty()) out.push_back(lower(w));
  return out;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string s;
  for (size_t k = 0; k < names.size(); ++k) s += (k ? ", '" : "'") + names[k] + "'";
  return s;
}

// The column (from 0) whose name is `axis` ("x" or "y"): the one whose name without its
// unit is the axis letter, else the one with the letter as a word of its name ("x_px",
// "pos_x", "X [px]"). -1 with why set when none or several are.
int find_axis(const std::vector<std::string>& names, const std::string& axis, std::string& why) {
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int> found;
    for (size_t k = 0; k < names.size(); ++k) {
      const std::vector<std::string> w = words(without_unit(names[k]));
      const bool match = pass == 0 ? lower(without_unit(names[k])) == axis
                                   : std::find(w.begin(), w.end(), axis) != w.end();
      if (match) found.push_back(static_cast<int>(k));
    }
    if (found.size() == 1) return found[0];
    if (found.size() > 1) {
      why = "columns '" + names[found[0]] + "' and '" + names[found[1]] + "' could both be " +
            axis + "; choose the columns";
      return -1;
    }
  }
  why = "no column of the header (" + quoted_names(names) + ") is named " + axis +
        "; choose the columns";
  return -1;
}

// The column (from 0) named `wanted`, case-insensitively, as written or without its unit;
// -1 with why set when none or several are.
int find_named(const std::vector<std::string>& names, const std::string& wanted,
               std::string& why) {
  for (int pass = 0; pass < 2; ++pass) {
    int found = -1;
    for (size_t k = 0; k < names.size(); ++k) {
      const std::string a = pass == 0 ? lower(trim(names[k])) : lower(without_unit(names[k]));
      const std::string b = pass == 0 ? lower(trim(wanted)) : lower(without_unit(wanted));
      if (a != b) continue;
      if (found >= 0) {
        why = "two columns are named '" + wanted + "'";
        return -1;
      }
      found = static_cast<int>(k);
    }
    if (found >= 0) return found;
  }
  why = "no column of the header (" + quoted_names(names) + ") is named '" + wanted + "'";
  return -1;
}

enum class PointLine { ok, not_two_numbers, too_few_columns, not_finite };
PointLine parse_point(const std::vector<Field>& fields, int xc, int yc, bool commas,
                      Eigen::Vector2d& p, Decimal& form_x, Decimal& form_y) {
  const size_t need = static_cast<size_t>(std::max(xc, yc));
  if (fields.size() < need)
    return fields.size() < 2 ? PointLine::not_two_numbers : PointLine::too_few_columns;
  double x, y;
  if (!parse_decimal(fields[xc - 1], commas, x, form_x) ||
      !parse_decimal(fields[yc - 1], commas, y, form_y))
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

// A read-only stream buffer over an open file descriptor (closed with the buffer).
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd), buf_(new char[kSize]) {}
  ~FdBuf() override { ::close(fd_); }
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;
  int error() const { return error_; }  // errno of a failed read, else 0

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do got = ::read(fd_, buf_.get(), kSize);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) error_ = errno;
      return traits_type::eof();
    }
    setg(buf_.get(), buf_.get(), buf_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr size_t kSize = 1 << 16;
  int fd_;
  std::unique_ptr<char[]> buf_;
  int error_ = 0;
};

}  // namespace

int open_regular_file(const std::string& path, std::string& error) {
  std::string why;
  bool open_failed = false;
  const int fd = ToolkitFiles::open_regular(path, why, &open_failed);
  if (fd < 0) error = (open_failed ? "cannot open '" : "cannot read '") + path + "': " + why;
  return fd;
}

bool read_points(std::istream& in, const std::string& source, const PointColumns& columns,
                 std::vector<Eigen::Vector2d>& points, std::string& error,
                 std::string* warning) {
  points.clear();
  if (warning != nullptr) warning->clear();
  const bool by_name = !columns.x_name.empty() || !columns.y_name.empty();
  if (by_name ? columns.x_name.empty() || columns.y_name.empty()
              : columns.x < 1 || columns.y < 1 || columns.x == columns.y) {
    error = source + (by_name ? ": name both the x and the y column"
                              : ": the x and y columns must be two different columns from 1 on");
    return false;
  }
  const bool chosen = by_name || columns.chosen || columns.x != 1 || columns.y != 2;
  auto fail = [&](long long line_no, const std::string& what) {
    points.clear();  // a refused file gives no points, not those before the bad line
    error = source + (line_no > 0 ? ":" + std::to_string(line_no) : "") + ": " + what;
    return false;
  };
  std::string raw, unquoted;
  std::vector<Field> fields;
  long long line_no = 0;
  long long count = -1;  // -1: plain lines
  bool first = true;        // no line seen that decides the form yet
  bool separator_set = false;
  bool placed = false;      // the columns of x and y are known
  Separator sep;
  int xc = columns.x, yc = columns.y;
  Decimal form = Decimal::none;  // of the file's numbers, from form_line on
  long long form_line = 0;
  bool too_long = false;
  while (read_line(in, raw, too_long)) {
    ++line_no;
    if (raw.find('\0') != std::string::npos) return fail(line_no, "not a text line");
    if (line_no == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);  // UTF-8 mark
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (first && !separator_set) {
      std::string why;
      if (parse_separator_line(raw, sep, why)) {
        if (!why.empty()) return fail(line_no, why);
        separator_set = true;
        continue;
      }
    }
    const bool first_line = first;
    first = false;
    if (first_line && parse_count(line, count)) {
      if (count < 0) return fail(line_no, "the point count is negative");
      if (count > INT_MAX) return fail(line_no, "the point count is too large");
      continue;  // a point file keeps the free form
    }
    if (first_line && !separator_set && count < 0) sep = detect_separator(line);
    switch (split_fields(line, sep, fields, unquoted)) {
      case Split::ok:
        break;
      case Split::open_quote:
        return fail(line_no, "a quoted field has no closing quote");
      case Split::text_after_quote:
        return fail(line_no, "text after a quoted field's closing quote");
    }
    if (!placed) {
      placed = true;
      if (first_line && count < 0 && is_header(fields)) {
        std::vector<std::string> names;
        for (const Field& f : fields) {
          // Blank-separated names keep their units: "X [px] Y [px]" is two columns.
          const bool unit = sep.free && f.size > 0 && (f.begin[0] == '[' || f.begin[0] == '(');
          if (unit && !names.empty())
            names.back() += " " + std::string(f.begin, f.size);
          else
            names.emplace_back(f.begin, f.size);
        }
        std::string why;
        int x = -1, y = -1;
        if (by_name) {
          x = find_named(names, columns.x_name, why);
          if (x >= 0) y = find_named(names, columns.y_name, why);
        } else if (!chosen && names.size() > 2) {
          x = find_axis(names, "x", why);
          if (x >= 0) y = find_axis(names, "y", why);
        } else if (!chosen) {  // two names: x and y, swapped when the names say so
          std::string ignored;
          const bool swapped = find_axis(names, "x", ignored) == 1 &&
                               find_axis(names, "y", ignored) == 0;
          x = swapped ? 1 : 0;
          y = swapped ? 0 : 1;
        } else {
          x = columns.x - 1;
          y = columns.y - 1;
        }
        if (x < 0 || y < 0) return fail(line_no, why);
        if (x == y)
          return fail(line_no, "the x and the y column are the same column '" + names[x] + "'");
        xc = x + 1;
        yc = y + 1;
        continue;
      }
      if (by_name)
        return fail(line_no, "the columns are chosen by name, but the file has no header line");
      if (!chosen && fields.size() > 2 && warning != nullptr)
        *warning = source + ": " + std::to_string(fields.size()) +
                   " columns and no header line: x and y are taken from columns 1 and 2";
    }
    if (count >= 0 && static_cast<long long>(points.size()) == count)
      return fail(line_no, "more points than the count line says (" + std::to_string(count) + ")");
    if (points.size() >= static_cast<size_t>(INT_MAX)) return fail(line_no, "too many points");
    Eigen::Vector2d p;
    Decimal fx = Decimal::none, fy = Decimal::none;
    switch (parse_point(fields, xc, yc, sep.decimal_comma(), p, fx, fy)) {
      case PointLine::ok:
        points.push_back(p);
        break;
      case PointLine::not_finite:
        return fail(line_no, "a coordinate is not a finite number");
      case PointLine::too_few_columns:
        return fail(line_no, "expected at least " + std::to_string(std::max(xc, yc)) +
                                 " columns, found " + std::to_string(fields.size()));
      case PointLine::not_two_numbers:
        if (xc != 1 || yc != 2)
          return fail(line_no, "expected numbers in columns " + std::to_string(xc) + " and " +
                                   std::to_string(yc));
        return fail(line_no, first_line ? "expected a point count or two numbers"
                                        : "expected two numbers, \"x y\", \"x,y\" or \"x;y\"");
    }
    for (const Decimal f : {fx, fy}) {
      if (f == Decimal::none || f == form) continue;
      if (form != Decimal::none)
        return fail(line_no, std::string("a decimal ") + (f == Decimal::comma ? "comma" : "point") +
                                 ", but line " + std::to_string(form_line) + " writes decimal " +
                                 (form == Decimal::comma ? "commas" : "points") +
                                 ": the file mixes the two forms");
      form = f;
      form_line = line_no;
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
                     std::vector<Eigen::Vector2d>& points, std::string& error,
                     std::string* warning) {
  if (path == "-") return read_points(std::cin, "standard input", columns, points, error, warning);
  points.clear();
  const int fd = open_regular_file(path, error);
  if (fd < 0) return false;
  FdBuf buf(fd);
  std::istream in(&buf);
  const bool ok = read_points(in, path, columns, points, error, warning);
  if (buf.error() != 0) {
    points.clear();
    error = path + ": read error: " + std::strerror(buf.error());
    return false;
  }
  return ok;
}

bool read_point_file(const std::string& path, std::vector<Eigen::Vector2d>& points,
                     std::string& error) {
  return read_point_file(path, PointColumns(), points, error);
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error) {
  size_t failed;
  std::string why;
  if (ToolkitFiles::write_all_or_none({path}, {text}, failed, why)) return true;
  error = "cannot write '" + path + "': " + why;
  return false;
}

}  // namespace EllipseFitting
