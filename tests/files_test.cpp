// tests/files_test.cpp
//
// ToolkitFiles: regular files only on input, all or none on output. The image and point
// readers' and writers' own tests cover the messages each program prints; these cover
// what the shared unit does for all of them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ToolkitFiles.h"
#include "test_support.h"

namespace {

using test_support::read_file;

// Every kind of path that is not a regular file gets its own reason, at once (a FIFO
// without a writer included), from both the opener and the whole-file reader.
TEST(ToolkitFiles, WhatIsNotARegularFileIsNamed) {
  const std::string dir = test_support::make_scratch_dir("files_kinds");
  const std::string fifo = dir + "/fifo", sock = dir + "/sock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    std::string path, why;
    bool open_failed;
  } rows[] = {{fifo, "it is a pipe, not a regular file", false},
              {dir, "it is a directory", false},
              {"/dev/null", "it is a device, not a regular file", false},
              {sock, "No such device or address", true},  // open() refuses a socket itself
              {dir + "/none", "No such file or directory", true}};
  for (const auto& r : rows) {
    std::string why;
    bool open_failed = !r.open_failed;
    EXPECT_EQ(ToolkitFiles::open_regular(r.path, why, &open_failed), -1) << r.path;
    EXPECT_EQ(open_failed, r.open_failed) << r.path;
    EXPECT_EQ(why, r.why);
    std::vector<unsigned char> bytes = {1};
    std::string read_why;
    EXPECT_FALSE(ToolkitFiles::read_regular(r.path, 1 << 20, bytes, read_why));
    EXPECT_EQ(read_why, why);
    EXPECT_EQ(bytes, std::vector<unsigned char>{1});
  }
  close(s);
  // What is opened is in blocking mode again.
  test_support::write_file(dir, "plain", "abc");
  std::string why;
  const int fd = ToolkitFiles::open_regular(dir + "/plain", why);
  ASSERT_GE(fd, 0) << why;
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
}

// The cap is on the file's size: a file of exactly max_bytes is read, one byte more is not.
TEST(ToolkitFiles, ReadingIsCappedAtMaxBytes) {
  const std::string dir = test_support::make_scratch_dir("files_cap");
  test_support::write_file(dir, "ten", "0123456789");
  std::vector<unsigned char> bytes;
  std::string why;
  ASSERT_TRUE(ToolkitFiles::read_regular(dir + "/ten", 10, bytes, why)) << why;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
  EXPECT_FALSE(ToolkitFiles::read_regular(dir + "/ten", 9, bytes, why));
  EXPECT_EQ(why, "file larger than 9 bytes");
  EXPECT_EQ(bytes.size(), 10u);
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Replacing a file keeps its permissions; a new one gets 0666 less the umask; several files
// are written together and nothing is left beside them.
TEST(ToolkitFiles, ReplacedFilesKeepTheirPermissions) {
  const std::string dir = test_support::make_scratch_dir("files_modes");
  test_support::write_file(dir, "old", "old");
  ASSERT_EQ(chmod((dir + "/old").c_str(), 0604), 0);
  const mode_t mask = umask(022);
  size_t failed = 99;
  std::string why;
  const bool ok = ToolkitFiles::write_all_or_none({dir + "/old", dir + "/new"}, {"1", "22"},
                                                  failed, why);
  umask(mask);
  ASSERT_TRUE(ok) << why;
  EXPECT_EQ(read_file(dir + "/old"), "1");
  EXPECT_EQ(read_file(dir + "/new"), "22");
  EXPECT_EQ(mode_of(dir + "/old"), 0604u);
  EXPECT_EQ(mode_of(dir + "/new"), 0644u);
  EXPECT_EQ(test_support::run_program("/bin/sh", dir, 10, {"-c", "ls -A"}).out, "new\nold\n");
}

// A refusal names the path at fault and changes nothing: neither the files before it nor a
// dangling link (which would otherwise be replaced by a regular file).
TEST(ToolkitFiles, RefusalsNameThePathAndChangeNothing) {
  const std::string dir = test_support::make_scratch_dir("files_refused");
  test_support::write_file(dir, "a", "old");
  ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  const struct {
    std::string path, why;
  } rows[] = {{dir + "/dangling", "a symbolic link that cannot be followed: No such file or directory"},
              {dir + "/sub", "it is a directory"},
              {dir + "/no/x", "no file can be created in " + dir + "/no/: No such file or directory"},
              {"/dev/full", "No space left on device"}};
  for (const auto& r : rows) {
    size_t failed = 99;
    std::string why;
    EXPECT_FALSE(ToolkitFiles::write_all_or_none({dir + "/a", r.path}, {"new", "x"}, failed, why));
    EXPECT_EQ(failed, 1u) << r.path;
    EXPECT_EQ(why, r.why);
    EXPECT_EQ(read_file(dir + "/a"), "old");
  }
  struct stat st;
  ASSERT_EQ(lstat((dir + "/dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test_support::run_program("/bin/sh", dir, 10, {"-c", "ls -A"}).out, "a\ndangling\nsub\n");
}

// A FIFO with a reader is written in place, in blocking mode: more than a pipe holds goes
// through whole while the reader drains it.
TEST(ToolkitFiles, AFifoWithAReaderGetsEveryByte) {
  const std::string dir = test_support::make_scratch_dir("files_fifo");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(in, 0);
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    // Until the writer closes (before it opens, a read returns 0 too: wait for data first,
    // ten seconds at most).
    for (int idle = 0; idle < 10000;) {
      const ssize_t k = read(in, buf, sizeof buf);
      if (k > 0) received.append(buf, static_cast<size_t>(k));
      if (k > 0 || errno == EINTR) continue;
      if (!received.empty()) break;
      usleep(1000);
      ++idle;
    }
  });
  const std::string text(1 << 20, 'x');
  size_t failed;
  std::string why;
  EXPECT_TRUE(ToolkitFiles::write_all_or_none({fifo}, {text}, failed, why)) << why;
  reader.join();
  close(in);
  EXPECT_EQ(received.size(), text.size());
}

}  // namespace
