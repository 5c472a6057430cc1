// tests/test_support.cpp
#include "test_support.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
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

void write_file(const std::string& dir, const std::string& name, const std::string& text) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f << text;
}

std::string make_scratch_dir(const std::string& tag) {
  std::string tmpl = ::testing::TempDir() + "ellipse_" + tag + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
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

RunResult run_program(const std::string& program, const std::string& cwd, double timeout_s,
                      const std::vector<std::string>& args, const std::string& stdin_path) {
  RunResult r;
  const std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int in = open(stdin_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  const auto start = std::chrono::steady_clock::now();
  int wstatus = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
        timeout_s) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!r.timed_out && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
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
