// tests/test_support.h
//
// Shared pieces of the tests: points on a known ellipse (exact or with seeded Gaussian
// noise), comparison of conic vectors up to sign, and running a program in a scratch
// working directory with its output captured.
#ifndef ELLIPSE_TOOLKIT_TEST_SUPPORT_H
#define ELLIPSE_TOOLKIT_TEST_SUPPORT_H

#include <sys/types.h>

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

// The reference ellipse of the estimator and conic tests, and the number of points the
// estimator tests take on it.
constexpr Ellipse kReferenceEllipse{100, 50, 300, 200, M_PI / 6};
constexpr int kReferenceCount = 100;

// θ as a test sets it before a call, so that an untouched θ can be told from a written one.
EllipseFitting::Vector6d sentinel();

// n points at equal steps all round e, the last one a step short of the first:
// sample(e, n, 0, 2π (n − 1) / n, sigma, seed).
Points closed_ellipse(double sigma, unsigned seed, int n = kReferenceCount,
                      const Ellipse& e = kReferenceEllipse);
// n points on the half of e from t = 0 to π: sample(e, n, 0, π, sigma, seed).
Points half_arc(double sigma, unsigned seed, int n = kReferenceCount,
                const Ellipse& e = kReferenceEllipse);

// Twelve points symmetric about the origin with small integer coordinates, then the origin
// itself: the moment sums are exact and their D and E couplings cancel, so the fit has
// D = E = 0 and is centred on the last point, where its gradient vanishes.
Points symmetric_with_origin();

// The point of e nearest to p, found without the conic algebra: the nearest of `samples`
// equal steps of the angular parameter, refined by bisection on the sign of
// d/dt ‖e(t) − p‖² / 2 until the bracket is two adjacent doubles.
Eigen::Vector2d nearest_on_ellipse(const Ellipse& e, const Eigen::Vector2d& p, int samples);

// Writes text to dir/name.
void write_file(const std::string& dir, const std::string& name, const std::string& text);

// A fresh empty directory under the test temporary directory, removed with its contents when
// the test program exits (kept with ELLIPSE_KEEP_SCRATCH=1).
std::string make_scratch_dir(const std::string& tag);

// This test program's own scratch directory (one make_scratch_dir, made on first use), with
// a trailing slash: for files with fixed names, which two test runs side by side (two
// checkouts, CI jobs on one machine) would otherwise share in the temporary directory.
const std::string& own_temp_dir();

struct RunResult {
  int status = -1;       // exit status, or -1 when killed or not run
  bool timed_out = false;
  std::string out, err;  // standard output and standard error
};

// A program started in the background: program (a path, not looked up on PATH) with args
// in cwd, standard input from stdin_path (a relative path is taken from cwd), standard
// output and error captured in temporary files of its own, and this process's environment
// without the variables named in unset_env. A start that fails (a file that cannot be
// opened, no fork) is a test failure, and the program then counts as ended with status -1;
// a cwd or program that the child cannot use ends it with status 127. The destructor
// kills it if it still runs.
class Running {
 public:
  Running(const std::string& program, const std::string& cwd,
          const std::vector<std::string>& args = {}, const std::string& stdin_path = "/dev/null",
          const std::vector<std::string>& unset_env = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool running();               // true while it has not exited
  bool wait(double timeout_s);  // true when it exited within timeout_s
  void kill();                  // SIGKILL now, if still running
  int status() const;           // exit status; -1 while running, when killed or not started
  std::string out() const;      // standard output so far
  std::string err() const;      // standard error so far

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = true;
  std::string out_path_, err_path_;
};

// Runs program with args in cwd, standard input from stdin_path (/dev/null unless given;
// a relative path is taken from cwd), without the variables in unset_env, and kills it
// after timeout_s seconds.
RunResult run_program(const std::string& program, const std::string& cwd,
                      double timeout_s = 60.0, const std::vector<std::string>& args = {},
                      const std::string& stdin_path = "/dev/null",
                      const std::vector<std::string>& unset_env = {});

// A coefficient as the programs print it with std::scientific and precision 10, perhaps
// padded on the left with blanks: -?d.dddddddddde±XX (two or three exponent digits), or
// with allow_nonfinite also nan, inf (and their negatives).
bool is_printed_coefficient(const std::string& field, bool allow_nonfinite);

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

// What a test with real windows lacks: "" once the virtual display is up and xdotool (which
// finds the windows and presses their keys) is on PATH, else the reason.
std::string gui_unavailable_reason();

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

// Eigen's GeneralizedSelfAdjointEigenSolver on N x = λ M x (M positive definite): the
// eigenvalues in increasing order and the M-normalised eigenvectors as columns
// (test_eigen.cpp, a unit of its own: the solver is heavy to compile).
void generalized_eigen(const EllipseFitting::Matrix6d& N, const EllipseFitting::Matrix6d& M,
                       EllipseFitting::Vector6d& values, EllipseFitting::Matrix6d& vectors);

// Real roots of det(λ Q1 + Q2) = 0, largest first: λ = −μ for the eigenvalues μ of Q1⁻¹ Q2
// (Eigen's EigenSolver; test_pencil.cpp).
std::vector<double> pencil_roots(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2);

// Splits text into lines (a final newline ends the last line, it does not start a new one).
std::vector<std::string> lines(const std::string& text);

}  // namespace test_support

#endif  // ELLIPSE_TOOLKIT_TEST_SUPPORT_H
