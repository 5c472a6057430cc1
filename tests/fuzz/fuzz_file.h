// tests/fuzz/fuzz_file.h
//
// Shared by the reader fuzz targets. The readers take a path, so each input is written to
// one temporary file per process (removed at exit), and a reference reading of the same
// bytes is built with plain string handling: the file is cut at newlines, each line keeps
// at most its first 254 characters, and each line is parsed with the readers' own sscanf
// formats. The targets compare the readers against it.
#ifndef ELLIPSE_TOOLKIT_FUZZ_FILE_H
#define ELLIPSE_TOOLKIT_FUZZ_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz_file {

constexpr size_t kLineText = 254;  // characters of a line that reach the parser

inline std::string& path() {
  static std::string p;
  return p;
}

// Picks the per-process file name under $TMPDIR (or /tmp) and removes it at exit.
inline void init(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  path() = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + tag + "." +
           std::to_string(static_cast<long>(getpid())) + ".txt";
  std::atexit([] { std::remove(path().c_str()); });
}

// Writes the input bytes to the file; aborts (a finding) if that fails, since every later
// check would be meaningless.
inline void write(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// The lines of the input as the parser sees them: text between newlines, cut to kLineText
// characters. A final newline does not start another line.
inline std::vector<std::string> lines(const uint8_t* data, size_t size) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < size) {
    const void* nl = std::memchr(data + start, '\n', size - start);
    const size_t end = nl != nullptr ? static_cast<const uint8_t*>(nl) - data : size;
    const size_t len = end - start < kLineText ? end - start : kLineText;
    v.emplace_back(reinterpret_cast<const char*>(data + start), len);
    start = end + 1;
  }
  return v;
}

// Same value, NaN equal to NaN with the same bits.
inline bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace fuzz_file

#endif  // ELLIPSE_TOOLKIT_FUZZ_FILE_H
