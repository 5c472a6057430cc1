// imageio/write_files.cpp
//
// Writing encoded images to files, all or none. Every image is encoded in memory first;
// then each regular (or new) target is written to a temporary file beside it, each
// write() and the close() checked, and only when all of them succeeded are they renamed
// over their targets. A target that exists and is not a regular file (a device, a FIFO)
// cannot be replaced by a rename without losing what it is: it is written directly,
// checked the same way (so /dev/full is an error), after the temporary files and before
// the renames. A symbolic link is resolved first, so the file it points to is replaced
// and the link stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ImageIO.h"

namespace ImageIO {

namespace {

struct Target {
  std::string path;      // as given, for messages
  std::string resolved;  // where the bytes go (the link resolved)
  bool direct = false;   // not a regular file: written in place
  std::string temporary;
  std::vector<unsigned char> bytes;
};

bool fail(std::string& error, const std::string& path, const std::string& why) {
  error = path + ": " + why;
  return false;
}

// Writes all of bytes to fd and closes it; false with errno's text.
bool write_all(int fd, const std::vector<unsigned char>& bytes, std::string& why) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      why = k < 0 ? std::strerror(errno) : "nothing written";
      close(fd);
      return false;
    }
    done += static_cast<size_t>(k);
  }
  if (close(fd) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// Where the target's bytes go, and how.
bool resolve(Target& t, std::string& error) {
  struct stat st;
  if (lstat(t.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(error, t.path, std::strerror(errno));
    t.resolved = t.path;  // a new file
    return true;
  }
  t.resolved = t.path;
  if (S_ISLNK(st.st_mode)) {
    char* real = realpath(t.path.c_str(), nullptr);
    if (real == nullptr) {
      return fail(error, t.path, std::string("a symbolic link that cannot be followed: ") +
                                     std::strerror(errno));
    }
    t.resolved = real;
    std::free(real);
    if (stat(t.resolved.c_str(), &st) != 0) return fail(error, t.path, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(error, t.path, "is a directory");
  t.direct = !S_ISREG(st.st_mode);
  // A file one may not write is not replaced either (a rename would not ask).
  if (!t.direct && access(t.resolved.c_str(), W_OK) != 0) {
    return fail(error, t.path, std::strerror(errno));
  }
  return true;
}

// Creates and fills a new file beside the resolved target.
bool write_temporary(Target& t, std::string& error) {
  const size_t slash = t.resolved.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : t.resolved.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? t.resolved : t.resolved.substr(slash + 1);
  std::random_device seed;
  std::mt19937_64 random(seed() ^ (static_cast<unsigned long long>(getpid()) << 32));
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    t.temporary = dir + "." + base + "." + std::to_string(random() % 1000000000) + ".tmp";
    fd = open(t.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    t.temporary.clear();
    return fail(error, t.path, "cannot create a file in " + (dir.empty() ? "." : dir) + ": " + why);
  }
  std::string why;
  if (!write_all(fd, t.bytes, why)) {
    unlink(t.temporary.c_str());
    t.temporary.clear();
    return fail(error, t.path, "cannot write: " + why);
  }
  return true;
}

bool write_direct(Target& t, std::string& error) {
  // Non-blocking open: a FIFO without a reader is an error (ENXIO), not a wait; the
  // writes themselves then block as usual.
  const int fd = open(t.resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return fail(error, t.path, errno == ENXIO ? "a FIFO without a reader"
                                              : std::string("cannot open: ") + std::strerror(errno));
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string why;
  if (!write_all(fd, t.bytes, why)) return fail(error, t.path, "cannot write: " + why);
  return true;
}

void remove_temporaries(std::vector<Target>& targets) {
  for (Target& t : targets) {
    if (!t.temporary.empty()) unlink(t.temporary.c_str());
    t.temporary.clear();
  }
}

}  // namespace

bool write_images(const std::vector<std::string>& paths, const std::vector<cv::Mat>& images,
                  std::string& error, int jpeg_quality) {
  if (paths.empty() || paths.size() != images.size()) {
    error = "as many images as file names are needed";
    return false;
  }
  std::vector<Target> targets(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Target& t = targets[i];
    t.path = paths[i];
    const Format format = output_format(t.path);
    if (format == Format::unknown) {
      return fail(error, t.path, "no image format for this file name's extension (.png, .jpg)");
    }
    std::string why;
    try {
      if (!encode_image(images[i], format, t.bytes, why, jpeg_quality)) {
        return fail(error, t.path, why);
      }
    } catch (const std::bad_alloc&) {
      return fail(error, t.path, "out of memory");
    }
    if (!resolve(t, error)) return false;
  }
  for (Target& t : targets) {
    if (!t.direct && !write_temporary(t, error)) {
      remove_temporaries(targets);
      return false;
    }
  }
  for (Target& t : targets) {
    if (t.direct && !write_direct(t, error)) {
      remove_temporaries(targets);
      return false;
    }
  }
  for (Target& t : targets) {
    if (t.direct) continue;
    if (rename(t.temporary.c_str(), t.resolved.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      remove_temporaries(targets);
      return fail(error, t.path, "cannot replace the file: " + why);
    }
    t.temporary.clear();
  }
  return true;
}

bool write_image(const std::string& path, const cv::Mat& image, std::string& error,
                 int jpeg_quality) {
  return write_images({path}, {image}, error, jpeg_quality);
}

}  // namespace ImageIO
