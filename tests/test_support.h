// tests/test_support.h
//
// Shared pieces of the tests: points on a known ellipse (exact or with seeded Gaussian
// noise), comparison of conic vectors up to sign, and running a program in a scratch
// working directory with its output captured.
#ifndef ELLIPSE_TOOLKIT_TEST_SUPPORT_H
#define ELLIPSE_TOOLKIT_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "EllipseFitting.h"

namespace test_support {

using Points = std::vector<Eigen::Vector2d>;
constexpr double kF0 = 600.0;

// An ellipse by centre, semi-axes and the angle of its first axis from the first image axis.
struct Ellipse {
  double cx, cy, a, b, angle_rad;
  EllipseFitting::Vector6d theta(double f0 = kF0) const;  // unit norm, A > 0
  Eigen::Vector2d at(double t) const;                    // point at angular parameter t
};

// n points at equal steps of the angular parameter from t0 to t1 (both included), each
// coordinate perturbed by N(0, σ²) noise from a std::mt19937_64 seeded with seed.
Points sample(const Ellipse& e, int n, double t0, double t1, double sigma, unsigned seed);

// min(‖a − b‖, ‖a + b‖) of the two vectors normalised to unit length.
double distance_up_to_sign(const EllipseFitting::Vector6d& a, const EllipseFitting::Vector6d& b);

// Writes text to dir/name.
void write_file(const std::string& dir, const std::string& name, const std::string& text);

// A fresh empty directory under the test temporary directory.
std::string make_scratch_dir(const std::string& tag);

struct RunResult {
  int status = -1;       // exit status, or -1 when killed or not run
  bool timed_out = false;
  std::string out, err;  // standard output and standard error
};

// Runs program with args in cwd, standard input from stdin_path (/dev/null unless given;
// a relative path is taken from cwd), and kills it after timeout_s seconds.
RunResult run_program(const std::string& program, const std::string& cwd,
                      double timeout_s = 60.0, const std::vector<std::string>& args = {},
                      const std::string& stdin_path = "/dev/null");

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// The full path of an executable found on PATH, or "".
std::string find_in_path(const std::string& name);

// An Xvfb server of this test process, started on first use and stopped at exit, on a
// display number no other live server holds (Xvfb's lock file decides), so parallel tests
// do not collide; DISPLAY then points at it (WAYLAND_DISPLAY is cleared) and XDG_RUNTIME_DIR is a
// private directory, as the GUI toolkit wants.
class VirtualDisplay {
 public:
  static VirtualDisplay& get();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  ~VirtualDisplay();

 private:
  VirtualDisplay();
  int pid_ = -1;
  std::string error_;
};

// The headings fitting_test prints, one per estimator, in its fixed order.
constexpr const char* kFittingHeadings[] = {
    "Parameters by ls = ",
    "Parameters by iterative_reweight = ",
    "Parameters by Taubin = ",
    "Parameters by renormalization = ",
    "Parameters by hyperls = ",
    "Parameters by hyper_renormalization = ",
    "Parameters by FNS = ",
    "Parameters by geometric_mini = ",
    "Parameters by hyperaccurate = ",
    "Parameters by Fitzgibbon = ",
};

// Splits text into lines (a final newline ends the last line, it does not start a new one).
std::vector<std::string> lines(const std::string& text);

}  // namespace test_support

#endif  // ELLIPSE_TOOLKIT_TEST_SUPPORT_H
