// tests/reference/readers.cpp
//
// The straightforward readers (every line through sscanf), kept as the reference the
// bit-exact test compares the library's faster readers with. Same code; only the
// namespace differs.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>

#include "EllipseFitting.h"
#include "reference.h"

namespace reference {

namespace {

constexpr int kLineBuffer = 256;
constexpr std::streamsize kLineExtract = 255;  // at most 254 characters of text

// Reads one line into buf. A line longer than the buffer is cut: its first 254 characters
// are kept and the rest of the line is skipped, so the next read starts on the next line.
void read_line(std::ifstream& in, char* buf) {
  in.getline(buf, kLineExtract);
  if (in.fail() && !in.eof() && !in.bad() && in.gcount() == kLineExtract - 1) {
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
}

bool open_or_say(std::ifstream& in, const char* fname) {
  in.open(fname);
  if (in.fail()) {
    std::cerr << "Cannot open file" << std::endl;
    return false;
  }
  return true;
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

}  // namespace

bool read_data(char* fname, double** x, double** y, int* n) {
  std::ifstream in;
  if (!open_or_say(in, fname)) return false;

  char buf[kLineBuffer];
  read_line(in, buf);
  // "%d" semantics, read into a long so that a count outside the int range is refused
  // instead of being converted with undefined results.
  long count = 0;
  if (std::sscanf(buf, "%ld", &count) != 1) return false;
  if (count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max())
    return false;
  *n = static_cast<int>(count);
  if (count < 0) return false;  // no arrays of negative size

  const long long room = max_points_left(in);
  if (room >= 0 && count > room) {  // cannot succeed: allocate nothing
    *x = nullptr;
    *y = nullptr;
    return false;
  }
  *x = new (std::nothrow) double[count];
  *y = (*x != nullptr) ? new (std::nothrow) double[count] : nullptr;
  if (*x == nullptr || *y == nullptr) return false;
  if (count == 0) return true;

  int i = 0;
  for (;;) {
    if (in.eof()) return false;
    read_line(in, buf);
    if (in.bad()) return false;
    const int got = std::sscanf(buf, "%lf %lf", &(*x)[i], &(*y)[i]);
    if (got == EOF) continue;  // empty or white-space line
    if (got != 2) return false;
    if (++i == count) return true;
  }
}

bool read_Q(char* fname, Eigen::Matrix3d& Q) {
  std::ifstream in;
  if (!open_or_say(in, fname)) return false;

  char buf[kLineBuffer];
  read_line(in, buf);
  double A, B, C, D, E, F;
  if (std::sscanf(buf, "%lf %lf %lf %lf %lf %lf", &A, &B, &C, &D, &E, &F) < 6) return false;
  Q << A, B, D,
       B, C, E,
       D, E, F;
  return true;
}

}  // namespace reference
