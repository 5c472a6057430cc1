// common/utils.cpp
//
// The two data-file readers: point files ("sim.dat") and conic files ("u.dat",
// "Q1-theta.dat"). Every line goes through one 255-character buffer and is parsed with
// sscanf's semantics, so a number is read exactly as the C library converts it. Point
// lines of the plain form "x y" take a faster road to the same doubles (parse_pair); every
// other line goes to sscanf itself.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "EllipseFitting.h"

namespace {

constexpr int kLineBuffer = 256;
constexpr std::streamsize kStreamBuffer = 1 << 16;
constexpr std::streamsize kLineExtract = 255;  // at most 254 characters of text

constexpr int kFirstCapacity = 4096;  // points, for a stream of unknown size

constexpr std::streamsize kLongestSkip = std::streamsize(1) << 26;  // 64 MiB

// Reads one line into buf. A line longer than the buffer is cut: its first 254 characters
// are kept and the rest of the line is skipped, so the next read starts on the next line.
// False when the rest does not end within 64 MiB: a file that is one endless line (a
// character device such as /dev/zero) would otherwise be skipped for ever.
bool read_line(std::ifstream& in, char* buf) {
  in.getline(buf, kLineExtract);
  if (in.fail() && !in.eof() && !in.bad() && in.gcount() == kLineExtract - 1) {
    in.clear();
    in.ignore(kLongestSkip, '\n');
    if (in.gcount() == kLongestSkip) return false;
  }
  return true;
}

bool open_or_say(std::ifstream& in, const char* fname) {
  in.open(fname);
  if (in.fail()) {
    std::cerr << "Cannot open file" << std::endl;
    return false;
  }
  return true;
}

bool is_space(char c) {  // isspace in the "C" locale
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One plain decimal number at p, as strtod would read it: an optional '-', digits with an
// optional point, an optional exponent, followed by white space or the end of the line.
// std::from_chars rounds correctly, as glibc's strtod does, so on this form the two give
// the same double. Anything else (a '+', hex floats, inf and nan, a number glued to text,
// a value out of range, whose strtod result from_chars does not give) is not taken: the
// caller hands the line to sscanf. Returns the end of the number, or nullptr.
const char* plain_number(const char* p, const char* end, double* value) {
  const char* q = (*p == '-') ? p + 1 : p;
  if (!((*q >= '0' && *q <= '9') || (*q == '.' && q[1] >= '0' && q[1] <= '9'))) return nullptr;
  const std::from_chars_result r = std::from_chars(p, end, *value);
  if (r.ec != std::errc() || !(*r.ptr == '\0' || is_space(*r.ptr))) return nullptr;
  return r.ptr;
}

// sscanf(buf, "%lf %lf", x, y), the same result and the same doubles, without sscanf for
// a line of two plain numbers.
int parse_pair(const char* buf, double* x, double* y) {
  const char* p = buf;
  while (is_space(*p)) ++p;
  if (*p == '\0') return EOF;  // empty or white-space line
  const char* end = p + std::char_traits<char>::length(p);
  double a, b;
  const char* q = plain_number(p, end, &a);
  if (q != nullptr) {
    while (is_space(*q)) ++q;
    if (plain_number(q, end, &b) != nullptr) {
      *x = a;
      *y = b;
      return 2;
    }
  }
  return std::sscanf(buf, "%lf %lf", x, y);
}

// The most point lines the rest of a regular file could hold: each needs at least
// "d d" plus a newline, except a last line without one. -1 when the size is unknown.
long long max_points_left(std::ifstream& in) {
  if (in.eof()) return 0;  // the count line ended the file (tellg would fail here)
  const std::streampos here = in.tellg();
  if (here < 0) return -1;
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  in.seekg(here);
  if (end < 0 || !in) {
    in.clear();
    in.seekg(here);
    return -1;
  }
  return (static_cast<long long>(end - here) + 1) / 4;
}

// Doubles the capacity of both arrays (at most to `limit`), keeping their first `used`
// entries. False when the memory is refused, the old arrays then still in place.
bool grow(double** x, double** y, int used, int* capacity, int limit) {
  const int bigger = static_cast<int>(std::min<long long>(2LL * *capacity, limit));
  std::unique_ptr<double[]> nx(new (std::nothrow) double[bigger]);
  std::unique_ptr<double[]> ny(new (std::nothrow) double[bigger]);
  if (!nx || !ny) return false;
  std::copy(*x, *x + used, nx.get());
  std::copy(*y, *y + used, ny.get());
  delete[] *x;
  delete[] *y;
  *x = nx.release();
  *y = ny.release();
  *capacity = bigger;
  return true;
}

}  // namespace

bool read_data(char* fname, double** x, double** y, int* n) {
  std::ifstream in;
  // A stream buffer of 64 KiB instead of the default 8: fewer refills on long files.
  std::unique_ptr<char[]> stream_buffer(new (std::nothrow) char[kStreamBuffer]);
  if (stream_buffer) in.rdbuf()->pubsetbuf(stream_buffer.get(), kStreamBuffer);
  if (!open_or_say(in, fname)) return false;

  char buf[kLineBuffer];
  if (!read_line(in, buf)) return false;
  // "%d" semantics, read into a long so that a count outside the int range is refused
  // instead of being converted with undefined results.
  long count = 0;
  if (std::sscanf(buf, "%ld", &count) != 1) return false;
  if (count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max())
    return false;
  *n = static_cast<int>(count);
  if (count < 0) return false;  // no arrays of negative size

  // A regular file tells how many point lines it can still hold: a count beyond that cannot
  // succeed, and nothing is allocated for it. A stream of unknown size (a pipe, a character
  // device) gets arrays that start small and grow with the points read, so that a count
  // the stream never backs is never allocated either.
  const long long room = max_points_left(in);
  if (room >= 0 && count > room) {
    *x = nullptr;
    *y = nullptr;
    return false;
  }
  const int wanted = static_cast<int>(count);
  int capacity = room >= 0 ? wanted : std::min(wanted, kFirstCapacity);
  *x = new (std::nothrow) double[capacity];
  *y = (*x != nullptr) ? new (std::nothrow) double[capacity] : nullptr;
  // Arrays handed back always hold the count; smaller ones are released.
  auto fail = [&] {
    if (capacity < wanted || *y == nullptr) {
      delete[] *x;
      delete[] *y;
      *x = nullptr;
      *y = nullptr;
    }
    return false;
  };
  if (*y == nullptr) return fail();
  if (count == 0) return true;

  int i = 0;
  for (;;) {
    if (in.eof()) return fail();
    if (!read_line(in, buf) || in.bad()) return fail();
    const int got = parse_pair(buf, &(*x)[i], &(*y)[i]);
    if (got == EOF) continue;  // empty or white-space line
    if (got != 2) return fail();
    if (++i == wanted) return true;
    if (i == capacity && !grow(x, y, i, &capacity, wanted)) return fail();
  }
}

bool read_Q(char* fname, Eigen::Matrix3d& Q) {
  std::ifstream in;
  if (!open_or_say(in, fname)) return false;

  char buf[kLineBuffer];
  if (!read_line(in, buf)) return false;
  double A, B, C, D, E, F;
  if (std::sscanf(buf, "%lf %lf %lf %lf %lf %lf", &A, &B, &C, &D, &E, &F) < 6) return false;
  Q << A, B, D,
       B, C, E,
       D, E, F;
  return true;
}
