// bench/ellipse_bench.cpp
//
// Speed of the estimators and the geometry against what their arithmetic needs and against
// the library calls users pick today, all on the same data in one run:
//   - the ten estimators as fitting_test calls them (f0 = 600, 30 passes, 1e-5), on noisy
//     arcs of 120° and full ellipses of n = 10 … 10⁵ points, with the passes each made;
//   - the floor of one algebraic pass: embedding the points, the 21 distinct sums of
//     Σ ξ ξᵀ and one 6×6 symmetric eigen-decomposition, written as fast as plain C++ goes;
//   - OpenCV's fitEllipse, fitEllipseAMS and fitEllipseDirect on the same points as floats;
//   - the point reader on a file of 10⁶ points against std::from_chars into two arrays, and
//     the conic reader per call;
//   - the front image of a 640×480 input into 1280×960 against cv::warpPerspective with
//     nearest-neighbour sampling on the same homography, one thread;
//   - the perpendicular foot and the ellipse intersections, per call;
//   - the robust fit on 1000 points with 30% outliers against one hyper-renormalization on
//     its inliers.
// Absolute times on a shared machine drift; ratios to a peer timed in the same run do much
// less. After the runs the program prints those ratios as Markdown tables, and writes them
// to the file named by --ratios_out=PATH when given (scripts/bench: docs/bench.md).
//
// Pass counts are found outside the timed loops, once per estimator and point set: the
// smallest pass limit with which an iterative estimator converges is the number of passes
// it makes (30 when it never does).
// Geometric distance minimization replays its outer loop on fns_core to count the inner
// FNS passes; hyperaccurate correction makes exactly the passes of fns on the same points.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <Eigen/Eigenvalues>

#include "EllipseAnalysis.h"
#include "EllipseFitting.h"
#include "accuracy_experiment.h"
#include "contour_outliers.h"

#ifdef ELLIPSE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace EllipseFitting;

namespace {

constexpr double kF0 = 600.0;
using accuracy::kConvergence;  // 1e-5
using accuracy::kMaxPasses;    // 30
const int kSizes[] = {10, 100, 1000, 10000, 100000};
const char* const kShapes[] = {"arc", "full"};

// ---------------------------------------------------------------------------------------
// Point sets: the ellipse centred at (320, 240), semi-axes 200 and 120, turned by 25°, with
// N(0, 1 px²) noise on each coordinate; the arc spans 120° of the angular parameter (both
// ends included), the full set steps round it without doubling its end (the true points as
// the accuracy experiment places them).
struct PointSet {
  std::vector<Eigen::Vector2d> p;
#ifdef ELLIPSE_BENCH_OPENCV
  std::vector<cv::Point2f> pf;  // the same points as floats, as OpenCV's users pass them
#endif
};

const PointSet& point_set(int shape, int n) {
  static std::map<std::pair<int, int>, PointSet> cache;
  auto it = cache.find({shape, n});
  if (it != cache.end()) return it->second;
  PointSet& s = cache[{shape, n}];
  accuracy::Design design;
  design.ellipse = accuracy::Ellipse{320, 240, 200, 120, 25 * M_PI / 180};
  design.n = n;
  design.arc = shape == 0 ? 2 * M_PI / 3 : 2 * M_PI;
  std::mt19937_64 rng(20240601u + 7u * n + shape);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (const Eigen::Vector2d& t : accuracy::true_points(design)) {
    const double x = t(0) + noise(rng);
    const double y = t(1) + noise(rng);
    s.p.emplace_back(x, y);
#ifdef ELLIPSE_BENCH_OPENCV
    s.pf.emplace_back(static_cast<float>(x), static_cast<float>(y));
#endif
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// The floor: ξ of every point, the 21 distinct entries of Σ ξ ξᵀ, one eigen-decomposition.
// Two points a step in SSE2 registers (the baseline of x86-64, as the library is built),
// every sum its own register accumulator; the two lanes are added at the end. It keeps no
// order of summation, being only a bound.
typedef double v2d __attribute__((vector_size(16)));

Eigen::Matrix<double, 6, 1> floor_pass(const Eigen::Vector2d* points, int n, double f0) {
  const v2d two_f0 = {2 * f0, 2 * f0}, f0f0 = {f0 * f0, f0 * f0};
  v2d s00 = {0, 0}, s01 = s00, s02 = s00, s03 = s00, s04 = s00, s05 = s00;
  v2d s11 = s00, s12 = s00, s13 = s00, s14 = s00, s15 = s00;
  v2d s22 = s00, s23 = s00, s24 = s00, s25 = s00;
  v2d s33 = s00, s34 = s00, s35 = s00, s44 = s00, s45 = s00, s55 = s00;
  const double* q = points[0].data();
  int i = 0;
  for (; i + 2 <= n; i += 2, q += 4) {
    const v2d x = {q[0], q[2]}, y = {q[1], q[3]};
    const v2d x2 = x * x, xy = (x + x) * y, y2 = y * y, fx = two_f0 * x, fy = two_f0 * y;
    s00 += x2 * x2; s01 += x2 * xy; s02 += x2 * y2; s03 += x2 * fx; s04 += x2 * fy;
    s05 += x2 * f0f0;
    s11 += xy * xy; s12 += xy * y2; s13 += xy * fx; s14 += xy * fy; s15 += xy * f0f0;
    s22 += y2 * y2; s23 += y2 * fx; s24 += y2 * fy; s25 += y2 * f0f0;
    s33 += fx * fx; s34 += fx * fy; s35 += fx * f0f0;
    s44 += fy * fy; s45 += fy * f0f0;
    s55 += f0f0 * f0f0;
  }
  Eigen::Matrix<double, 6, 6> M;
  const v2d* acc[6][6] = {{&s00, &s01, &s02, &s03, &s04, &s05},
                          {nullptr, &s11, &s12, &s13, &s14, &s15},
                          {nullptr, nullptr, &s22, &s23, &s24, &s25},
                          {nullptr, nullptr, nullptr, &s33, &s34, &s35},
                          {nullptr, nullptr, nullptr, nullptr, &s44, &s45},
                          {nullptr, nullptr, nullptr, nullptr, nullptr, &s55}};
  for (int r = 0; r < 6; ++r)
    for (int c = r; c < 6; ++c) M(r, c) = M(c, r) = (*acc[r][c])[0] + (*acc[r][c])[1];
  for (; i < n; ++i) {  // an odd last point
    const double x = points[i](0), y = points[i](1);
    const double xi[6] = {x * x, 2 * x * y, y * y, 2 * f0 * x, 2 * f0 * y, f0 * f0};
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) M(r, c) += xi[r] * xi[c];
  }
  M *= 1.0 / n;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(M,
                                                                    Eigen::ComputeEigenvectors);
  return solver.eigenvectors().col(0);
}

// ---------------------------------------------------------------------------------------
// The estimators, in fitting_test's order, and how their passes are counted.
typedef std::function<bool(Eigen::Vector2d*, int, Vector6d&)> Fit;
typedef bool (*IterativeFit)(Eigen::Vector2d*, int, Vector6d&, int, double, double);
typedef int (*PassCount)(Eigen::Vector2d*, int);

// The passes an iterative fit makes: the smallest limit with which it converges.
template <IterativeFit fit>
int passes_made(Eigen::Vector2d* p, int n) {
  Vector6d t;
  for (int limit = 1; limit <= kMaxPasses; ++limit)
    if (fit(p, n, t, limit, kConvergence, kF0)) return limit;
  return kMaxPasses;
}

// The passes fns_core makes on these arrays from these weights (W advanced as the real
// call leaves it), θ and the moment sum as it returns them; the result flag in *ok. A call
// that converges within its limit runs exactly the passes it would with kMaxPasses, and
// the last call of the loop has kMaxPasses itself, so the outputs of the call that ends
// the loop are those of the real call.
int core_passes(const Vector6d* xi, const Matrix6d* V0, std::vector<double>& W, int n,
                Vector6d& theta, bool* ok) {
  const std::vector<double> w0 = W;
  Matrix6d M;
  for (int limit = 1; limit <= kMaxPasses; ++limit) {
    W = w0;
    if (fns_core(xi, V0, W.data(), n, theta, M, limit, kConvergence)) {
      *ok = true;
      return limit;
    }
  }
  *ok = false;
  return kMaxPasses;
}

// The inner FNS passes of geometric distance minimization: its outer loop replayed.
int gdm_inner_passes(Eigen::Vector2d* p, int n) {
  std::vector<Eigen::Vector2d> hat(p, p + n), tilde(n, Eigen::Vector2d::Zero());
  std::vector<Vector6d> xi(n);
  std::vector<Matrix6d> V0(n);
  std::vector<double> W(n, 1.0);
  Vector6d theta;
  double S0 = 1e99;
  int total = 0;
  for (int k = 0;;) {
    for (int a = 0; a < n; ++a) {
      xi[a] = convert_vec6_st(hat[a], tilde[a], kF0);
      V0[a] = make_cov_mat(hat[a], kF0);
    }
    bool ok;
    total += core_passes(xi.data(), V0.data(), W, n, theta, &ok);
    if (!ok) return total;
    double S = 0;
    for (int a = 0; a < n; ++a) {
      const double c = 2 * xi[a].dot(theta) / theta.dot(V0[a] * theta);
      const double xh = hat[a](0), yh = hat[a](1);
      tilde[a] = Eigen::Vector2d(c * (theta(0) * xh + theta(1) * yh + kF0 * theta(3)),
                                 c * (theta(1) * xh + theta(2) * yh + kF0 * theta(4)));
      hat[a] = p[a] - tilde[a];
      S += tilde[a].squaredNorm();
    }
    S /= n;
    if (std::fabs(S - S0) < kConvergence) return total;
    if (++k >= kMaxPasses) return total;
    S0 = S;
  }
}

struct Estimator {
  const char* name;
  Fit fit;
  PassCount passes;  // the passes it makes on a point set; null for the direct ones (one)
};

#define ITERATIVE(name, fn, passes)                         \
  {name,                                                    \
   [](Eigen::Vector2d* p, int n, Vector6d& t) {             \
     return fn(p, n, t, kMaxPasses, kConvergence, kF0);     \
   },                                                       \
   passes}
#define DIRECT(name, fn) \
  {name, [](Eigen::Vector2d* p, int n, Vector6d& t) { return fn(p, n, t, kF0); }, nullptr}

const Estimator kEstimators[] = {
    DIRECT("ls", least_squares),
    ITERATIVE("iterative_reweight", iterative_reweight, passes_made<iterative_reweight>),
    DIRECT("taubin", taubin),
    ITERATIVE("renormalization", renormalization, passes_made<renormalization>),
    DIRECT("hyperls", hyperls),
    ITERATIVE("hyper_renormalization", hyper_renormalization,
              passes_made<hyper_renormalization>),
    ITERATIVE("fns", fns, passes_made<fns>),
    ITERATIVE("geometric_mini", geometric_distance_minimization, gdm_inner_passes),
    // Its FNS fit is fns's on the same points, pass for pass.
    ITERATIVE("hyperaccurate", hyperaccurate_correction, passes_made<fns>),
    DIRECT("fitzgibbon", fitzgibbon),
};

// The passes of estimator e on point set (shape, n), whose points p holds: counted on the
// first call and kept, since Google Benchmark calls a benchmark function several times per
// repetition and at 10⁵ points one count costs more than the timed loop.
int estimator_passes(const Estimator& e, int shape, int n, Eigen::Vector2d* p) {
  if (!e.passes) return 1;
  static std::map<std::tuple<const Estimator*, int, int>, int> cache;
  const auto key = std::make_tuple(&e, shape, n);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  return cache[key] = e.passes(p, n);
}

// ---------------------------------------------------------------------------------------
// The point reader's file: 10⁶ points in the format of sim.dat, in a fresh directory under
// /tmp that is removed again when the program ends. (The conic reader reads examples/u.dat.)
const std::string& scratch_dir() {
  static struct Scratch {
    std::string dir;
    Scratch() {
      char tmpl[] = "/tmp/ellipse_bench.XXXXXX";
      const char* d = mkdtemp(tmpl);
      dir = d ? d : "";
    }
    ~Scratch() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  } scratch;
  return scratch.dir;
}

constexpr int kFilePoints = 1000000;

const std::string& point_file() {
  static std::string path = [] {
    if (scratch_dir().empty()) return std::string();  // no file: the reader benchmarks fail
    std::string name = scratch_dir() + "/points.dat";
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(0.0, 640.0);
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (f) {
      std::fprintf(f, "%d\n", kFilePoints);
      for (int i = 0; i < kFilePoints; ++i) std::fprintf(f, "%f %f\n", u(rng), u(rng));
      std::fclose(f);
    }
    return name;
  }();
  return path;
}

// The reader's floor: the whole file into memory, then std::from_chars into two arrays.
bool from_chars_floor(const char* path, std::unique_ptr<double[]>& x,
                      std::unique_ptr<double[]>& y, int* n) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::unique_ptr<char[]> buf(new char[size + 1]);
  const size_t got = std::fread(buf.get(), 1, size, f);
  std::fclose(f);
  buf[got] = '\0';
  const char* s = buf.get();
  const char* end = s + got;
  auto skip = [&] {
    while (s < end && (*s == ' ' || *s == '\n' || *s == '\t' || *s == '\r')) ++s;
  };
  skip();
  auto r = std::from_chars(s, end, *n);
  if (r.ec != std::errc()) return false;
  s = r.ptr;
  x.reset(new double[*n]);
  y.reset(new double[*n]);
  for (int i = 0; i < *n; ++i) {
    skip();
    r = std::from_chars(s, end, x[i]);
    if (r.ec != std::errc()) return false;
    s = r.ptr;
    skip();
    r = std::from_chars(s, end, y[i]);
    if (r.ec != std::errc()) return false;
    s = r.ptr;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Conics of the geometry benchmarks: an ellipse by centre, semi-axes and angle, as the Q of
// its unit θ.
Eigen::Matrix3d ellipse_q(double cx, double cy, double a, double b, double deg, double f0) {
  const accuracy::Ellipse e{cx, cy, a, b, deg * M_PI / 180};
  return toMatrix3d(accuracy::ellipse_theta(e, f0));
}

// ---------------------------------------------------------------------------------------
// Benchmarks.
void bm_estimator(benchmark::State& state, const Estimator* e, int shape, int n) {
  std::vector<Eigen::Vector2d> p = point_set(shape, n).p;
  Vector6d theta = ZeroVec6;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e->fit(p.data(), n, theta));
    benchmark::DoNotOptimize(theta.data());
  }
  state.counters["passes"] = estimator_passes(*e, shape, n, p.data());
}

// The default fit as the Python package makes it: fit_ellipse with auto and the
// uncertainty, the RMS distance left to be asked for (FitSettings::rms_distance false).
void bm_default_fit(benchmark::State& state, int shape, int n) {
  std::vector<Eigen::Vector2d> p = point_set(shape, n).p;
  FitSettings settings;
  settings.rms_distance = false;
  FitResult r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fit_ellipse(p.data(), n, settings, r));
    benchmark::DoNotOptimize(r.theta.data());
  }
}

// The uncertainty of a hyper-renormalization fit: the noise level, V[θ] (Cramér–Rao form
// with the noise correction) and the covariance of the geometry, as fit_ellipse adds them.
void bm_uncertainty(benchmark::State& state, int shape, int n) {
  std::vector<Eigen::Vector2d> p = point_set(shape, n).p;
  Vector6d theta = ZeroVec6;
  hyper_renormalization(p.data(), n, theta, accuracy::kMaxPasses, accuracy::kConvergence, kF0);
  for (auto _ : state) {
    double sigma = 0;
    Matrix6d V;
    Matrix5d G;
    const bool ok =
        noise_level(p.data(), n, theta, kF0, sigma) &&
        theta_covariance(p.data(), n, theta, sigma, CovarianceForm::cramer_rao, kF0, V) &&
        geometry_covariance(theta, V, kF0, G);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(G.data());
  }
}

void bm_floor(benchmark::State& state, int shape, int n) {
  const std::vector<Eigen::Vector2d>& p = point_set(shape, n).p;
  for (auto _ : state) {
    Eigen::Matrix<double, 6, 1> t = floor_pass(p.data(), n, kF0);
    benchmark::DoNotOptimize(t.data());
  }
}

void bm_read_data(benchmark::State& state) {
  std::string path = point_file();
  for (auto _ : state) {
    double *x = nullptr, *y = nullptr;
    int n = 0;
    const bool ok = read_data(&path[0], &x, &y, &n);
    std::unique_ptr<double[]> own_x(x), own_y(y);
    if (!ok) state.SkipWithError("read_data failed");
    benchmark::DoNotOptimize(x);
  }
}

void bm_read_floor(benchmark::State& state) {
  const std::string& path = point_file();
  for (auto _ : state) {
    std::unique_ptr<double[]> x, y;
    int n = 0;
    if (!from_chars_floor(path.c_str(), x, y, &n)) state.SkipWithError("floor failed");
    benchmark::DoNotOptimize(x.get());
  }
}

void bm_read_q(benchmark::State& state) {
  char path[] = ELLIPSE_EXAMPLES "/u.dat";
  Eigen::Matrix3d Q;
  for (auto _ : state) {
    if (!read_Q(path, Q)) state.SkipWithError("read_Q failed");
    benchmark::DoNotOptimize(Q.data());
  }
}

void bm_perpendicular(benchmark::State& state) {
  const Eigen::Matrix3d Q = ellipse_q(100, 50, 300, 200, 30, kF0);
  const Eigen::Vector2d p[2] = {Eigen::Vector2d(500, 0), Eigen::Vector2d(120, 60)};
  Eigen::Vector2d foot;
  int i = 0;
  for (auto _ : state) {
    EllipseAnalysis::perpendicular_to_ellipse(Q, p[i ^= 1], foot, kF0);
    benchmark::DoNotOptimize(foot.data());
  }
}

void bm_intersections(benchmark::State& state) {
  const Eigen::Matrix3d Q1 = ellipse_q(100, 50, 300, 200, 30, kF0);
  const Eigen::Matrix3d Q2 = ellipse_q(150, 80, 250, 150, -20, kF0);
  Eigen::Vector2d p1, p2, p3, p4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EllipseAnalysis::ellipse_intersections(Q1, Q2, p1, p2, p3, p4, kF0));
    benchmark::DoNotOptimize(p4.data());
  }
}

void bm_robust(benchmark::State& state) {
  contour_outliers::Contour c = contour_outliers::make_contour_with_outliers(1000, 0.3, 7);
  const int n = static_cast<int>(c.points.size());
  std::unique_ptr<bool[]> mask(new bool[n]);
  RobustSettings settings;
  Vector6d theta;
  for (auto _ : state) {
    benchmark::DoNotOptimize(robust_fit(c.points.data(), n, theta, mask.get(), settings, kF0));
    benchmark::DoNotOptimize(theta.data());
  }
}

void bm_robust_inliers(benchmark::State& state) {
  contour_outliers::Contour c = contour_outliers::make_contour_with_outliers(1000, 0.3, 7);
  std::vector<Eigen::Vector2d> in;
  for (size_t i = 0; i < c.points.size(); ++i)
    if (c.on_ellipse[i]) in.push_back(c.points[i]);
  const int n = static_cast<int>(in.size());
  Vector6d theta;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hyper_renormalization(in.data(), n, theta, kMaxPasses, kConvergence, kF0));
    benchmark::DoNotOptimize(theta.data());
  }
}

// ---------------------------------------------------------------------------------------
// Many contours: 10⁵ contours of 50 to 500 points (noisy ellipses and arcs of every size and
// turn), spans over 10⁴ distinct ones used ten times each, which keeps the data at 44 MB
// (beyond every cache, as 10⁵ distinct contours would be).
constexpr int kBatchContours = 100000;
constexpr int kBatchDistinct = 10000;

struct Batch {
  std::vector<std::vector<Eigen::Vector2d>> points;
#ifdef ELLIPSE_BENCH_OPENCV
  std::vector<std::vector<cv::Point2f>> pf;
#endif
  std::vector<PointSpan> spans;  // kBatchContours, cycling over the distinct contours
};

const Batch& batch() {
  static Batch b = [] {
    Batch s;
    std::mt19937_64 rng(424242);
    std::uniform_int_distribution<int> size(50, 500);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int c = 0; c < kBatchDistinct; ++c) {
      const int n = size(rng);
      const double cx = 100 + 1000 * u(rng), cy = 100 + 800 * u(rng);
      const double a = 30 + 200 * u(rng), b = a * (0.3 + 0.7 * u(rng)), phi = M_PI * u(rng);
      const double t0 = 2 * M_PI * u(rng), span = (c % 2 ? 2 * M_PI : M_PI * (0.5 + u(rng)));
      std::vector<Eigen::Vector2d> p;
      for (int i = 0; i < n; ++i) {
        const double t = t0 + span * i / n;
        const double x = a * std::cos(t), y = b * std::sin(t);
        p.emplace_back(cx + x * std::cos(phi) - y * std::sin(phi) + noise(rng),
                       cy + x * std::sin(phi) + y * std::cos(phi) + noise(rng));
      }
#ifdef ELLIPSE_BENCH_OPENCV
      std::vector<cv::Point2f> f;
      for (const Eigen::Vector2d& q : p) f.emplace_back(float(q(0)), float(q(1)));
      s.pf.push_back(std::move(f));
#endif
      s.points.push_back(std::move(p));
    }
    for (int c = 0; c < kBatchContours; ++c) {
      const std::vector<Eigen::Vector2d>& p = s.points[c % kBatchDistinct];
      s.spans.push_back({p.data(), static_cast<int>(p.size())});
    }
    return s;
  }();
  return b;
}

// fit_batch with the default method (auto: hyper-renormalization), with or without the
// uncertainty, the RMS distance not asked for (as fit_many makes it), on `threads` threads
// (0: all).
void bm_batch(benchmark::State& state, int threads, bool uncertainty) {
  const Batch& b = batch();
  std::vector<FitResult> results(b.spans.size());
  FitSettings settings;
  settings.uncertainty = uncertainty;
  settings.rms_distance = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fit_batch(b.spans.data(), static_cast<int>(b.spans.size()),
                                       settings, results.data(), threads));
    benchmark::DoNotOptimize(results.data());
  }
  state.counters["contours_per_s"] =
      benchmark::Counter(double(b.spans.size()), benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef ELLIPSE_BENCH_OPENCV
typedef cv::RotatedRect (*CvFit)(cv::InputArray);

// A loop of cv::fitEllipse over the batch's contours, one thread.
void bm_batch_opencv(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    for (int c = 0; c < kBatchContours; ++c) {
      cv::RotatedRect r = cv::fitEllipse(b.pf[c % kBatchDistinct]);
      benchmark::DoNotOptimize(r);
    }
  }
}

void bm_opencv(benchmark::State& state, CvFit fit, int shape, int n) {
  const std::vector<cv::Point2f>& pf = point_set(shape, n).pf;
  for (auto _ : state) {
    cv::RotatedRect r = fit(pf);
    benchmark::DoNotOptimize(r);
  }
}

// The front image's scene: examples/input.jpg and u.dat, radius 300, f = f0 = 600.
struct FrontScene {
  cv::Mat src, dst;
  Eigen::Matrix3d Q;
  cv::Matx33d pixel_map;  // output pixel (col, row, 1) → input pixel, as front_image samples
  bool ok = false;
};

// The conversion matrix H of the front image, built as the library builds it, and the same
// map in pixel coordinates for cv::warpPerspective.
bool front_homography(const Eigen::Matrix3d& Q, const cv::Size& src, const cv::Size& dst,
                      cv::Matx33d& pixel_map) {
  const double f = 600, f0 = kF0;
  Eigen::Vector3d nrm;
  double h;
  if (!EllipseAnalysis::supporting_plane_reconstruction(Q, 300, nrm, &h, f, f0)) return false;
  Eigen::Vector2d c;
  if (!EllipseAnalysis::center_of_circle(Q, nrm, c, f, f0)) return false;
  if (nrm(2) > 0) nrm = -nrm;
  const double lx = nrm(1), ly = -nrm(0), s = std::sqrt(lx * lx + ly * ly);
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  if (s > 0) {
    const Eigen::Vector3d axis(lx / s, ly / s, 0);
    R = Eigen::AngleAxisd(std::asin(std::min(s, 1.0)), axis).toRotationMatrix();
  }
  const double sc[3] = {f0, f0, f};
  Eigen::Matrix3d A;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A(i, j) = R(i, j) * sc[i] / sc[j];
  const Eigen::Vector3d v = A.transpose() * Eigen::Vector3d(c(0) / f0, c(1) / f0, 1);
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(0, 2) = -v(0) / v(2);
  T(1, 2) = -v(1) / v(2);
  const Eigen::Matrix3d H = (T * A.transpose()).inverse();
  // (col, row, 1) of the output → (X, Y, 1) = ((⌊rows/2⌋ − row)/f0, (col − ⌊cols/2⌋)/f0, 1);
  // H; then (a, b, w) → (col, row) = (f0 b/w + ⌊cols/2⌋, ⌊rows/2⌋ − f0 a/w) of the input.
  Eigen::Matrix3d in, out;
  in << 0, -1 / f0, (dst.height / 2) / f0, 1 / f0, 0, -(dst.width / 2) / f0, 0, 0, 1;
  out << 0, f0, src.width / 2, -f0, 0, src.height / 2, 0, 0, 1;
  const Eigen::Matrix3d P = out * H * in;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) pixel_map(i, j) = P(i, j);
  return true;
}

FrontScene& front_scene() {
  static FrontScene s = [] {
    FrontScene f;
    f.src = cv::imread(ELLIPSE_EXAMPLES "/input.jpg", cv::IMREAD_COLOR);
    char u[] = ELLIPSE_EXAMPLES "/u.dat";
    if (f.src.empty() || !read_Q(u, f.Q)) return f;
    f.dst.create(f.src.rows * 2, f.src.cols * 2, f.src.type());
    f.ok = front_homography(f.Q, f.src.size(), f.dst.size(), f.pixel_map);
    return f;
  }();
  return s;
}

void bm_front_image(benchmark::State& state) {
  FrontScene& s = front_scene();
  if (!s.ok) {
    state.SkipWithError("no scene");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EllipseAnalysis::front_image_of_the_circle(s.Q, 300, s.src, s.dst, 600, kF0));
    benchmark::ClobberMemory();
  }
}

void bm_warp_perspective(benchmark::State& state) {
  FrontScene& s = front_scene();
  if (!s.ok) {
    state.SkipWithError("no scene");
    return;
  }
  cv::setNumThreads(0);
  for (auto _ : state) {
    cv::warpPerspective(s.src, s.dst, s.pixel_map, s.dst.size(),
                        cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    benchmark::ClobberMemory();
  }
}
#endif

std::string bench_name(const char* group, const char* name, int shape, int n) {
  return std::string(group) + "/" + name + "/" + kShapes[shape] + "/" + std::to_string(n);
}

void register_all() {
  for (int shape = 0; shape < 2; ++shape)
    for (int n : kSizes) {
      benchmark::RegisterBenchmark(bench_name("floor", "pass", shape, n).c_str(), bm_floor,
                                   shape, n);
      for (const Estimator& e : kEstimators)
        benchmark::RegisterBenchmark(bench_name("fit", e.name, shape, n).c_str(), bm_estimator,
                                     &e, shape, n);
      benchmark::RegisterBenchmark(bench_name("uncertainty", "hyper_renormalization", shape, n)
                                       .c_str(),
                                   bm_uncertainty, shape, n);
      benchmark::RegisterBenchmark(bench_name("default", "fit_ellipse", shape, n).c_str(),
                                   bm_default_fit, shape, n);
#ifdef ELLIPSE_BENCH_OPENCV
      const std::pair<const char*, CvFit> cv_fits[] = {{"fitEllipse", cv::fitEllipse},
                                                      {"fitEllipseAMS", cv::fitEllipseAMS},
                                                      {"fitEllipseDirect", cv::fitEllipseDirect}};
      for (const auto& f : cv_fits)
        benchmark::RegisterBenchmark(bench_name("opencv", f.first, shape, n).c_str(), bm_opencv,
                                     f.second, shape, n);
#endif
    }
  benchmark::RegisterBenchmark("reader/read_data/1000000", bm_read_data)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reader/from_chars_floor/1000000", bm_read_floor)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reader/read_Q", bm_read_q);
#ifdef ELLIPSE_BENCH_OPENCV
  benchmark::RegisterBenchmark("image/front_image_of_the_circle", bm_front_image)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("image/warpPerspective_nearest", bm_warp_perspective)
      ->Unit(benchmark::kMillisecond);
#endif
  benchmark::RegisterBenchmark("geometry/perpendicular_to_ellipse", bm_perpendicular);
  benchmark::RegisterBenchmark("geometry/ellipse_intersections", bm_intersections);
  for (bool uncertainty : {false, true})
    for (int threads : {1, 4, 0})
      benchmark::RegisterBenchmark(
          (std::string("batch/fit_batch/") + (uncertainty ? "uncertainty" : "plain") + "/" +
           (threads == 0 ? std::string("all") : std::to_string(threads)))
              .c_str(),
          bm_batch, threads, uncertainty)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
#ifdef ELLIPSE_BENCH_OPENCV
  benchmark::RegisterBenchmark("batch/opencv_fitEllipse_loop", bm_batch_opencv)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
#endif
  benchmark::RegisterBenchmark("robust/robust_fit/1000", bm_robust)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("robust/hyper_renormalization_inliers/700", bm_robust_inliers)
      ->Unit(benchmark::kMicrosecond);
}

// ---------------------------------------------------------------------------------------
// The ratio tables. The reporter keeps, per benchmark, the median of the repetitions (or
// the single run) in nanoseconds, and the pass counter.
struct Measured {
  double ns = 0;
  double passes = 0;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Measured> runs;
  void ReportRuns(const std::vector<Run>& reports) override {
    benchmark::ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.error_occurred) continue;
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      Measured m;
      m.ns = r.GetAdjustedRealTime() * unit_to_ns(r.time_unit);
      auto c = r.counters.find("passes");
      if (c != r.counters.end()) m.passes = c->second.value;
      // A median replaces the single runs of the same name.
      if (aggregate || !medians_.count(name)) runs[name] = m;
      if (aggregate) medians_.insert(name);
    }
  }

 private:
  std::set<std::string> medians_;  // names whose median has been reported
  static double unit_to_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

std::string fixed(double v, int digits) {
  if (!(v > 0) || !std::isfinite(v)) return "–";
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

std::string size_label(int n) {
  switch (n) {
    case 10: return "10";
    case 100: return "100";
    case 1000: return "1000";
    case 10000: return "10⁴";
    case 100000: return "10⁵";
    default: return std::to_string(n);
  }
}

std::string ratio_tables(const std::map<std::string, Measured>& runs) {
  auto get = [&](const std::string& name) -> const Measured* {
    auto it = runs.find(name);
    return it == runs.end() ? nullptr : &it->second;
  };
  std::ostringstream out;
  auto header = [&](const char* first) {
    out << "| " << first << " |";
    for (int shape = 0; shape < 2; ++shape)
      for (int n : kSizes) out << " " << kShapes[shape] << " " << size_label(n) << " |";
    out << "\n|---|";
    for (size_t i = 0; i < std::size(kShapes) * std::size(kSizes); ++i) out << "---:|";
    out << "\n";
  };
  // cell(shape, n) → text
  auto row = [&](const std::string& label, const std::function<std::string(int, int)>& cell) {
    out << "| " << label << " |";
    for (int shape = 0; shape < 2; ++shape)
      for (int n : kSizes) out << " " << cell(shape, n) << " |";
    out << "\n";
  };
  auto floor_ns = [&](int shape, int n) {
    const Measured* f = get(bench_name("floor", "pass", shape, n));
    return f ? f->ns : 0.0;
  };

  out << "### The floor of one algebraic pass, µs\n\n"
         "Embedding, the 21 sums of Σ ξ ξᵀ and one 6×6 eigen-decomposition.\n\n";
  header("");
  row("floor", [&](int s, int n) { return fixed(floor_ns(s, n) / 1e3, 2); });

  out << "\n### Estimator ÷ floor\n\n";
  header("estimator");
  for (const Estimator& e : kEstimators)
    row(e.name, [&](int s, int n) {
      const Measured* m = get(bench_name("fit", e.name, s, n));
      return m ? fixed(m->ns / floor_ns(s, n), 2) : std::string("–");
    });
#ifdef ELLIPSE_BENCH_OPENCV
  for (const char* cvname : {"fitEllipse", "fitEllipseAMS", "fitEllipseDirect"})
    row(std::string("OpenCV ") + cvname, [&](int s, int n) {
      const Measured* m = get(bench_name("opencv", cvname, s, n));
      return m ? fixed(m->ns / floor_ns(s, n), 2) : std::string("–");
    });
#endif

  out << "\n### Iterative estimators: passes made, and time ÷ (passes × floor)\n\n"
         "Geometric distance minimization and hyperaccurate correction count the passes of "
         "their inner FNS runs.\n\n";
  header("estimator");
  for (const Estimator& e : kEstimators) {
    if (!e.passes) continue;
    row(std::string(e.name) + " passes", [&](int s, int n) {
      const Measured* m = get(bench_name("fit", e.name, s, n));
      return m ? std::to_string(static_cast<int>(m->passes)) : std::string("–");
    });
    row(std::string(e.name) + " per pass", [&](int s, int n) {
      const Measured* m = get(bench_name("fit", e.name, s, n));
      return m && m->passes > 0 ? fixed(m->ns / (m->passes * floor_ns(s, n)), 2)
                                : std::string("–");
    });
  }

  out << "\n### The uncertainty of a fit (noise level, V[θ], covariance of the geometry)\n\n";
  header("");
  auto uncertainty = [&](int s, int n) { return get(bench_name("uncertainty", "hyper_renormalization", s, n)); };
  row("÷ floor", [&](int s, int n) {
    const Measured* u = uncertainty(s, n);
    return u ? fixed(u->ns / floor_ns(s, n), 2) : std::string("–");
  });
  row("÷ one hyper_renormalization pass", [&](int s, int n) {
    const Measured* u = uncertainty(s, n);
    const Measured* m = get(bench_name("fit", "hyper_renormalization", s, n));
    return u && m && m->passes > 0 ? fixed(u->ns / (m->ns / m->passes), 2) : std::string("–");
  });
  row("÷ the whole hyper_renormalization fit", [&](int s, int n) {
    const Measured* u = uncertainty(s, n);
    const Measured* m = get(bench_name("fit", "hyper_renormalization", s, n));
    return u && m ? fixed(u->ns / m->ns, 2) : std::string("–");
  });

#ifdef ELLIPSE_BENCH_OPENCV
  out << "\n### Estimator ÷ OpenCV fitEllipseDirect (below 1: faster)\n\n";
  header("estimator");
  for (const Estimator& e : kEstimators)
    row(e.name, [&](int s, int n) {
      const Measured* m = get(bench_name("fit", e.name, s, n));
      const Measured* d = get(bench_name("opencv", "fitEllipseDirect", s, n));
      return m && d ? fixed(m->ns / d->ns, 2) : std::string("–");
    });
  row("fit_ellipse: auto with uncertainty, no RMS distance", [&](int s, int n) {
    const Measured* m = get(bench_name("default", "fit_ellipse", s, n));
    const Measured* d = get(bench_name("opencv", "fitEllipseDirect", s, n));
    return m && d ? fixed(m->ns / d->ns, 2) : std::string("–");
  });
#endif

  out << "\n### Readers, rendering, geometry, robust fit\n\n"
         "| measurement | time | ratio |\n|---|---:|---:|\n";
  const Measured* rd = get("reader/read_data/1000000");
  const Measured* rf = get("reader/from_chars_floor/1000000");
  if (rd && rf)
    out << "| read_data, 10⁶ points ÷ std::from_chars into two arrays | " << fixed(rd->ns / 1e6, 1)
        << " ms | " << fixed(rd->ns / rf->ns, 2) << " |\n";
  if (const Measured* q = get("reader/read_Q"))
    out << "| read_Q, one conic file | " << fixed(q->ns / 1e3, 2) << " µs | |\n";
  const Measured* fi = get("image/front_image_of_the_circle");
  const Measured* wp = get("image/warpPerspective_nearest");
  if (fi && wp)
    out << "| front image 640×480 → 1280×960 ÷ cv::warpPerspective (nearest, one thread) | "
        << fixed(fi->ns / 1e6, 2) << " ms | " << fixed(fi->ns / wp->ns, 2) << " |\n";
  if (const Measured* p = get("geometry/perpendicular_to_ellipse"))
    out << "| perpendicular_to_ellipse, per call | " << fixed(p->ns, 0) << " ns | |\n";
  if (const Measured* x = get("geometry/ellipse_intersections"))
    out << "| ellipse_intersections, per call | " << fixed(x->ns, 0) << " ns | |\n";
  {
    const Measured* cvl = get("batch/opencv_fitEllipse_loop");
    const unsigned cores = std::thread::hardware_concurrency();
    for (const char* kind : {"plain", "uncertainty"}) {
      const Measured* one = get(std::string("batch/fit_batch/") + kind + "/1");
      const Measured* four = get(std::string("batch/fit_batch/") + kind + "/4");
      const Measured* all = get(std::string("batch/fit_batch/") + kind + "/all");
      if (!one) continue;
      const std::string what =
          std::string("fit_batch, 10⁵ contours of 50–500 points (auto, no RMS distance") +
          (std::string(kind) == "plain" ? ", no uncertainty)" : ", with uncertainty)");
      out << "| " << what << ", 1 thread: contours/s; ÷ cv::fitEllipse loop (above 1: faster) | "
          << fixed(kBatchContours / (one->ns / 1e9), 0) << " /s | "
          << (cvl ? fixed(cvl->ns / one->ns, 2) : std::string("–")) << " |\n";
      if (four)
        out << "| " << what << ", 4 threads: contours/s; ÷ 1 thread | "
            << fixed(kBatchContours / (four->ns / 1e9), 0) << " /s | "
            << fixed(one->ns / four->ns, 2) << " |\n";
      if (all)
        out << "| " << what << ", " << cores << " threads: contours/s; speed-up ÷ threads | "
            << fixed(kBatchContours / (all->ns / 1e9), 0) << " /s | "
            << fixed(one->ns / all->ns / cores, 2) << " |\n";
    }
    if (cvl)
      out << "| cv::fitEllipse loop over the same contours, 1 thread | "
          << fixed(kBatchContours / (cvl->ns / 1e9), 0) << " /s | |\n";
  }
  const Measured* rb = get("robust/robust_fit/1000");
  const Measured* ri = get("robust/hyper_renormalization_inliers/700");
  if (rb && ri)
    out << "| robust_fit, 1000 points with 30% outliers ÷ hyper_renormalization on the 700 "
           "inliers | "
        << fixed(rb->ns / 1e3, 0) << " µs | " << fixed(rb->ns / ri->ns, 1) << " |\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string ratios_out;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ratios_out=", 13) == 0)
      ratios_out = argv[i] + 13;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  register_all();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string tables = ratio_tables(reporter.runs);
  std::cout << "\n" << tables;
  if (!ratios_out.empty()) {
    std::ofstream f(ratios_out);
    f << tables;
    if (!f) {
      std::cerr << "cannot write " << ratios_out << "\n";
      return 1;
    }
  }
  return 0;
}
