// common/files.cpp
//
// Regular files only on input, all or none on output (see ToolkitFiles.h). Shared by the
// point and conic readers, the mask writer and the image reader and writer.
#include "ToolkitFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace ToolkitFiles {

namespace {

// Why what st describes is not a regular file ("" for one).
const char* not_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a pipe, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

// "1 GiB", "64 MiB", "1000 bytes".
std::string size_text(long long n) {
  if (n >= (1LL << 30) && n % (1LL << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1LL << 20) && n % (1LL << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// All of bytes to fd, then fd closed (also on failure); false with why.
bool write_and_close(int fd, std::string_view bytes, std::string& why) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      why = k < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(k);
  }
  if (::close(fd) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

struct Target {
  std::string resolved;  // where the bytes go (a link resolved)
  bool direct = false;   // exists and is not a regular file: written in place
  bool exists = false;
  mode_t mode = 0;       // an existing regular file's permissions
  std::string temporary;
};

// Where path's bytes go, and how.
bool resolve(const std::string& path, Target& t, std::string& why) {
  t.resolved = path;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      why = std::strerror(errno);
      return false;
    }
    return true;  // a new file
  }
  if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), std::free);
    if (!real || stat(real.get(), &st) != 0) {
      why = std::string("a symbolic link that cannot be followed: ") + std::strerror(errno);
      return false;
    }
    t.resolved = real.get();
  }
  if (S_ISDIR(st.st_mode)) {
    why = not_regular(st);
    return false;
  }
  t.exists = true;
  t.direct = !S_ISREG(st.st_mode);
  t.mode = st.st_mode & 07777;
  // A file one may not write is not replaced either (a rename would not ask).
  if (!t.direct && access(t.resolved.c_str(), W_OK) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// A new file beside the resolved target, filled with bytes.
bool write_temporary(Target& t, std::string_view bytes, std::string& why) {
  const size_t slash = t.resolved.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : t.resolved.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? t.resolved : t.resolved.substr(slash + 1);
  // Created with mode 0666, which the umask reduces, as the new file's permissions (mkstemp
  // would give 0600, and reading the umask means setting it, for every thread at once).
  std::random_device seed;
  std::mt19937_64 random(seed() ^ (static_cast<unsigned long long>(getpid()) << 32));
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = dir + "." + base + "." + std::to_string(random() % 1000000000) + ".tmp";
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = "no file can be created in " + (dir.empty() ? std::string(".") : dir) + ": " +
          std::strerror(errno);
    return false;
  }
  t.temporary = name;
  if (t.exists && fchmod(fd, t.mode) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return false;
  }
  return write_and_close(fd, bytes, why);
}

bool write_direct(const Target& t, std::string_view bytes, std::string& why) {
  // Non-blocking open: a FIFO without a reader is an error (ENXIO), not a wait; the
  // writes themselves then block as usual.
  const int fd = ::open(t.resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENXIO ? "it is a pipe without a reader" : std::strerror(errno);
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return write_and_close(fd, bytes, why);
}

void remove_temporaries(std::vector<Target>& targets) {
  for (Target& t : targets) {
    if (!t.temporary.empty()) ::unlink(t.temporary.c_str());
    t.temporary.clear();
  }
}

}  // namespace

int open_regular(const std::string& path, std::string& why, bool* open_failed) {
  if (open_failed != nullptr) *open_failed = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    if (open_failed != nullptr) *open_failed = true;
    return -1;
  }
  struct stat st;
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    why = stated ? not_regular(st) : std::strerror(errno);
    ::close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool read_regular(const std::string& path, long long max_bytes, std::vector<unsigned char>& bytes,
                  std::string& why) {
  const int fd = open_regular(path, why);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (st.st_size > max_bytes) {
    why = "file larger than " + size_text(max_bytes);
    return false;
  }
  std::vector<unsigned char> data;
  try {
    data.resize(static_cast<size_t>(st.st_size) + 1);  // one more: a file that grew
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    return false;
  }
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t k = ::read(fd, data.data() + got, data.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  if (got != static_cast<size_t>(st.st_size)) {
    why = "the file changed while it was read";
    return false;
  }
  data.resize(got);
  bytes.swap(data);
  return true;
}

bool write_all_or_none(const std::vector<std::string>& paths,
                       const std::vector<std::string_view>& contents, size_t& failed,
                       std::string& why) {
  failed = 0;
  if (paths.size() != contents.size()) {
    why = "as many contents as file names are needed";
    return false;
  }
  std::vector<Target> targets(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    failed = i;
    if (!resolve(paths[i], targets[i], why)) return false;
  }
  // The temporary files first, then the targets written in place: a failure among the
  // temporary files leaves every target as it was.
  for (const bool direct : {false, true}) {
    for (size_t i = 0; i < paths.size(); ++i) {
      Target& t = targets[i];
      if (t.direct != direct) continue;
      failed = i;
      if (!(direct ? write_direct(t, contents[i], why) : write_temporary(t, contents[i], why))) {
        remove_temporaries(targets);
        return false;
      }
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    Target& t = targets[i];
    if (t.direct) continue;
    if (std::rename(t.temporary.c_str(), t.resolved.c_str()) != 0) {
      failed = i;
      why = std::string("the file cannot be replaced: ") + std::strerror(errno);
      remove_temporaries(targets);
      return false;
    }
    t.temporary.clear();
  }
  return true;
}

}  // namespace ToolkitFiles
