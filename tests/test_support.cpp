// tests/test_support.cpp
#include "test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

EllipseFitting::Vector6d Ellipse::theta(double f0) const {
  // (X/a)² + (Y/b)² = 1 with X, Y the coordinates in the ellipse's own frame.
  const double c = std::cos(angle_rad), s = std::sin(angle_rad);
  const double ia = 1 / (a * a), ib = 1 / (b * b);
  const double A = c * c * ia + s * s * ib;
  const double B = c * s * (ia - ib);
  const double C = s * s * ia + c * c * ib;
  // A (x−cx)² + 2B (x−cx)(y−cy) + C (y−cy)² − 1 = 0, expanded.
  const double D = -(A * cx + B * cy);
  const double E = -(B * cx + C * cy);
  const double F = A * cx * cx + 2 * B * cx * cy + C * cy * cy - 1;
  EllipseFitting::Vector6d t;
  t << A, B, C, D / f0, E / f0, F / (f0 * f0);
  return t / t.norm();
}

Eigen::Vector2d Ellipse::at(double t) const {
  const double c = std::cos(angle_rad), s = std::sin(angle_rad);
  const double u = a * std::cos(t), v = b * std::sin(t);
  return Eigen::Vector2d(cx + u * c - v * s, cy + u * s + v * c);
}

Points sample(const Ellipse& e, int n, double t0, double t1, double sigma, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Points p;
  for (int i = 0; i < n; ++i) {
    const double t = n > 1 ? t0 + (t1 - t0) * i / (n - 1) : t0;
    Eigen::Vector2d q = e.at(t);
    if (sigma > 0) {
      q(0) += sigma * noise(rng);
      q(1) += sigma * noise(rng);
    }
    p.push_back(q);
  }
  return p;
}

double distance_up_to_sign(const EllipseFitting::Vector6d& a, const EllipseFitting::Vector6d& b) {
  const EllipseFitting::Vector6d ua = a / a.norm(), ub = b / b.norm();
  return std::min((ua - ub).norm(), (ua + ub).norm());
}

EllipseFitting::Vector6d sentinel() { return EllipseFitting::Vector6d::Constant(0.25); }

Points closed_ellipse(double sigma, unsigned seed, int n, const Ellipse& e) {
  return sample(e, n, 0, 2 * M_PI * (n - 1) / n, sigma, seed);
}

Points half_arc(double sigma, unsigned seed, int n, const Ellipse& e) {
  return sample(e, n, 0, M_PI, sigma, seed);
}

Points symmetric_with_origin() {
  const int xy[][2] = {{100, 0},  {0, 60},  {80, 36},   {60, 48},   {30, 57},  {91, 25},
                       {-100, 0}, {0, -60}, {-80, -36}, {-60, -48}, {-30, -57}, {-91, -25}};
  Points p;
  for (const auto& q : xy) p.emplace_back(q[0], q[1]);
  p.emplace_back(0, 0);
  return p;
}

Eigen::Vector2d nearest_on_ellipse(const Ellipse& e, const Eigen::Vector2d& p, int samples) {
  const double h = 2 * M_PI / samples;
  int best = 0;
  double best_d2 = (e.at(0) - p).squaredNorm();
  for (int i = 1; i < samples; ++i) {
    const double d2 = (e.at(i * h) - p).squaredNorm();
    if (d2 < best_d2) {
      best = i;
      best_d2 = d2;
    }
  }
  // (e(t) − p) · e'(t): negative before the nearest point, positive after it.
  const double c = std::cos(e.angle_rad), s = std::sin(e.angle_rad);
  auto slope = [&](double t) {
    const Eigen::Vector2d dp(-e.a * std::sin(t) * c - e.b * std::cos(t) * s,
                             -e.a * std::sin(t) * s + e.b * std::cos(t) * c);
    return (e.at(t) - p).dot(dp);
  };
  double lo = (best - 1) * h, hi = (best + 1) * h;  // slope < 0 at lo, > 0 at hi
  for (int i = 0; i < 200 && lo < hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    (slope(mid) < 0 ? lo : hi) = mid;
  }
  return e.at(0.5 * (lo + hi));
}

void write_file(const std::string& dir, const std::string& name, const std::string& text) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f << text;
}

namespace {

int open_up(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The scratch directories of this process, removed with everything in them when it ends, so
// that a run of the suite leaves nothing in the temporary directory (ELLIPSE_KEEP_SCRATCH=1
// keeps them, to look at after a failure). A forked child that exits does not remove its
// parent's.
class ScratchDirs {
 public:
  void add(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(dir);
  }
  ~ScratchDirs() {
    const char* keep = std::getenv("ELLIPSE_KEEP_SCRATCH");
    if (getpid() != owner_ || (keep != nullptr && *keep != '\0' && *keep != '0')) return;
    for (const std::string& dir : dirs_) {
      // Tests make unreadable directories too: opened up first, then removed depth first
      // without following links.
      nftw(dir.c_str(), open_up, 16, FTW_PHYS);
      nftw(dir.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> dirs_;
  pid_t owner_ = getpid();
};

ScratchDirs& scratch_dirs() {
  static ScratchDirs dirs;
  return dirs;
}

}  // namespace

std::string make_scratch_dir(const std::string& tag) {
  std::string tmpl = ::testing::TempDir() + "ellipse_" + tag + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_dirs().add(tmpl);
  return tmpl;
}

const std::string& own_temp_dir() {
  static const std::string dir = make_scratch_dir("files") + "/";
  return dir;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

VirtualDisplay& VirtualDisplay::get() {
  static VirtualDisplay d;
  return d;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

// True once something accepts connections on the X socket of display `number`.
bool display_accepts(int number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", number);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The pid written in the lock file of display `number`, or -1.
long lock_holder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = -1;
  lock >> pid;
  return lock ? pid : -1;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  const std::string xvfb = find_in_path("Xvfb");
  if (xvfb.empty()) {
    error_ = "Xvfb not found (Debian package xvfb)";
    return;
  }
  // Each test process asks for display numbers of its own, from a start taken from its
  // pid. Xvfb guards a number given on its command line with a lock file and exits when
  // another live server holds it, so the next number is tried. (Xvfb's own search for a
  // free number, -displayfd, writes no lock file, and leaves the choice to socket binds
  // alone.)
  const int first = 1000 + static_cast<int>(getpid() % 40000);
  for (int number = first; number < first + 64 && pid_ < 0; ++number) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // also gone when the test process dies early
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string display = ":" + std::to_string(number);
      // -noreset: by default the server resets when its last client leaves, and a client
      // connecting during the reset is refused; the tests' short xdotool calls leave often.
      execl(xvfb.c_str(), "Xvfb", display.c_str(), "-screen", "0", "1600x1200x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when its socket accepts; gone when the number was taken (or Xvfb failed).
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      // Ours only when the lock names our server: a live one of another test process
      // also accepts on that number until ours finds its lock and exits.
      if (display_accepts(number) && lock_holder(number) == pid) {
        pid_ = pid;
        setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
        break;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (pid_ < 0) {
    error_ = "Xvfb did not start on any of displays :" + std::to_string(first) + " to :" +
             std::to_string(first + 63);
    return;
  }
  unsetenv("WAYLAND_DISPLAY");
  const std::string runtime = make_scratch_dir("xdg");
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

std::string gui_unavailable_reason() {
  const VirtualDisplay& display = VirtualDisplay::get();
  if (!display.ok()) return display.error();
  if (find_in_path("xdotool").empty()) return "xdotool not found (Debian package xdotool)";
  return "";
}

namespace {

// fd moved to a number above the standard streams and marked close-on-exec: the child's
// dup2 onto 0, 1 and 2 then cannot overwrite one of the others, and other children started
// meanwhile do not inherit it.
int above_standard_streams(int fd) {
  if (fd < 0) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

Running::Running(const std::string& program, const std::string& cwd,
                 const std::vector<std::string>& args, const std::string& stdin_path,
                 const std::vector<std::string>& unset_env) {
  // Everything the child needs is made here: between fork and exec it only calls
  // async-signal-safe functions.
  const std::string in_path = stdin_path.rfind('/', 0) == 0 ? stdin_path : cwd + "/" + stdin_path;
  std::string failure;
  auto open_or_note = [&](int fd, const std::string& what) {
    fd = above_standard_streams(fd);
    if (fd < 0 && failure.empty()) failure = "cannot open " + what + ": " + std::strerror(errno);
    return fd;
  };
  const int in = open_or_note(open(in_path.c_str(), O_RDONLY), in_path);
  std::string out_path = ::testing::TempDir() + "ellipse_stdout_XXXXXX";
  std::string err_path = ::testing::TempDir() + "ellipse_stderr_XXXXXX";
  const int out_made = mkstemp(&out_path[0]);
  if (out_made >= 0) out_path_ = out_path;  // removed by the destructor
  const int out = open_or_note(out_made, out_path);
  const int err_made = mkstemp(&err_path[0]);
  if (err_made >= 0) err_path_ = err_path;
  const int err = open_or_note(err_made, err_path);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool kept = true;
    for (const std::string& u : unset_env) kept = kept && name != u;
    if (kept) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  if (failure.empty()) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) {
      failure = std::string("fork failed: ") + std::strerror(errno);
    } else {
      ended_ = false;
    }
  }
  for (int fd : {in, out, err})
    if (fd >= 0) close(fd);
  if (!failure.empty()) ADD_FAILURE() << "cannot start " << program << ": " << failure;
}

Running::~Running() {
  kill();
  if (!out_path_.empty()) unlink(out_path_.c_str());
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

bool Running::running() {
  if (ended_) return false;
  int ws = 0;
  const pid_t w = waitpid(pid_, &ws, WNOHANG);
  if (w == 0 || (w < 0 && errno == EINTR)) return true;
  ended_ = true;
  status_ = w == pid_ && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return false;
}

bool Running::wait(double timeout_s) {
  const auto start = std::chrono::steady_clock::now();
  while (running()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
        timeout_s)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Running::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  status_ = -1;
}

int Running::status() const { return ended_ ? status_ : -1; }
std::string Running::out() const { return read_file(out_path_); }
std::string Running::err() const { return read_file(err_path_); }

RunResult run_program(const std::string& program, const std::string& cwd, double timeout_s,
                      const std::vector<std::string>& args, const std::string& stdin_path,
                      const std::vector<std::string>& unset_env) {
  RunResult r;
  Running p(program, cwd, args, stdin_path, unset_env);
  if (!p.wait(timeout_s)) {
    p.kill();
    r.timed_out = true;
  }
  r.status = p.status();
  r.out = p.out();
  r.err = p.err();
  return r;
}

bool is_printed_coefficient(const std::string& field, bool allow_nonfinite) {
  const size_t first = field.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  const std::string m = field.substr(field[first] == '-' ? first + 1 : first);
  if (m == "nan" || m == "inf") return allow_nonfinite;
  auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (m[i] < '0' || m[i] > '9') return false;
    return true;
  };
  // d.dddddddddde±XX or d.dddddddddde±XXX
  return (m.size() == 16 || m.size() == 17) && digits(0, 1) && m[1] == '.' && digits(2, 10) &&
         m[12] == 'e' && (m[13] == '+' || m[13] == '-') && digits(14, m.size() - 14);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) v.push_back(cur);
  return v;
}

}  // namespace test_support
