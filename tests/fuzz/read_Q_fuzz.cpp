// tests/fuzz/read_Q_fuzz.cpp
//
// libFuzzer target for the conic-file reader. Each input is a whole file. Beyond the
// sanitizers' checks, the result is compared with a reference reading of the first line
// (cut to 254 characters, six numbers by the reader's format), and Q must be left
// untouched, bit for bit, whenever the reader returns false. A mismatch aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "fuzz_file.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "read_Q mismatch: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_file::init("read_Q_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_file::write(data, size);
  constexpr double kSentinel = -7.25;  // a value no failed read may change
  Eigen::Matrix3d Q = Eigen::Matrix3d::Constant(kSentinel);
  const bool ok = read_Q(&fuzz_file::path()[0], Q);

  const std::vector<std::string> lines = fuzz_file::lines(data, size);
  const std::string first = lines.empty() ? std::string() : lines[0];
  double t[6];
  const bool ref_ok =
      std::sscanf(first.c_str(), "%lf %lf %lf %lf %lf %lf", &t[0], &t[1], &t[2], &t[3], &t[4],
                  &t[5]) == 6;
  check(ok == ref_ok, "result");
  if (ok) {
    const double rows[3][3] = {{t[0], t[1], t[3]}, {t[1], t[2], t[4]}, {t[3], t[4], t[5]}};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) check(fuzz_file::same(Q(r, c), rows[r][c]), "entry of Q");
  } else {
    for (int k = 0; k < 9; ++k) check(fuzz_file::same(Q(k), kSentinel), "Q written on failure");
  }
  return 0;
}
