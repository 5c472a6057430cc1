// tests/fuzz/read_data_fuzz.cpp
//
// libFuzzer target for the point-file reader. Each input is a whole file. Beyond the
// sanitizers' checks (bounds, leaks, undefined behaviour, allocation limits), the reader's
// result is compared with a reference reading of the same bytes: the count from the first
// line, then the points of the following lines, white-space lines skipped, any other line
// that does not give two numbers ending the read. A mismatch aborts, which is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "fuzz_file.h"

namespace {

struct Reference {
  bool count_parsed = false;  // a count that fits an int and is not negative
  long count = 0;
  bool ok = false;
  std::vector<double> x, y;
};

Reference read_reference(const uint8_t* data, size_t size) {
  Reference r;
  const std::vector<std::string> lines = fuzz_file::lines(data, size);
  const std::string first = lines.empty() ? std::string() : lines[0];
  if (std::sscanf(first.c_str(), "%ld", &r.count) != 1) return r;
  if (r.count < 0 || r.count > std::numeric_limits<int>::max()) return r;
  r.count_parsed = true;
  if (r.count == 0) {
    r.ok = true;
    return r;
  }
  for (size_t k = 1; k < lines.size(); ++k) {
    double a = 0, b = 0;
    const int got = std::sscanf(lines[k].c_str(), "%lf %lf", &a, &b);
    if (got == EOF) continue;
    if (got != 2) return r;
    r.x.push_back(a);
    r.y.push_back(b);
    if (static_cast<long>(r.x.size()) == r.count) {
      r.ok = true;
      return r;
    }
  }
  return r;
}

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "read_data mismatch: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_file::init("read_data_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_file::write(data, size);
  double* x = nullptr;
  double* y = nullptr;
  int n = -12345;
  const bool ok = read_data(&fuzz_file::path()[0], &x, &y, &n);

  // Whatever came back is ours: touch every slot the count promises (out-of-bounds reads
  // are caught by the address sanitizer), then release with delete[].
  const Reference ref = read_reference(data, size);
  check(ok == ref.ok, "result");
  check(x != nullptr || y == nullptr, "y allocated without x");
  if (ref.count_parsed) check(n == ref.count, "count");
  if (!ref.count_parsed) check(x == nullptr, "arrays allocated for an unusable count");
  if (ok) {
    check(x != nullptr && y != nullptr, "arrays missing after success");
    for (int i = 0; i < n; ++i) {
      check(fuzz_file::same(x[i], ref.x[i]) && fuzz_file::same(y[i], ref.y[i]), "point");
    }
  } else if (x != nullptr && y != nullptr) {
    volatile double sink = 0;
    for (long i = 0; i < ref.count; ++i) sink = sink + x[i] * 0 + y[i] * 0;
  }
  delete[] x;
  delete[] y;
  return 0;
}
