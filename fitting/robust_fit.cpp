// fitting/robust_fit.cpp
//
// Robust ellipse fitting by random sample consensus. Every estimator of this library is
// pulled far off by a few spurious edge points; here conics are solved exactly through
// random five-point subsets, each ellipse candidate is scored by a truncated quadratic of
// the geometric distances of all points, a new best candidate is improved at once by
// refitting its inliers (local optimisation), and the final inliers are handed to an
// optimal estimator (hyper-renormalization unless the caller picks another).
//
// Why each step: on a short arc five noisy points give a conic that is right near them
// and wrong elsewhere, so the best raw sample rarely gathers the whole arc; refitting its
// inliers and recounting, while that lowers the cost, walks it to the arc's own conic. A
// count alone cannot tell a conic that passes through the middle of the noise band from
// one that grazes its edge; the truncated quadratic can. Samples along the order of a
// contour come from one stretch of it more often than uniform ones do, and spread over
// that stretch they give better-conditioned conics.
//
// Conventions: θ as everywhere in the library; distances are the first-order geometric
// (Sampson) distance |φ| / ‖∇φ‖ in pixels, φ(x, y) = (ξ, θ) being the conic's left side and
// ‖∇φ‖² = (θ, V0[ξ] θ) = 4 ((A x + B y + f0 D)² + (B x + C y + f0 E)²). File-local steps:
// valid, Extent, looks_ordered, draw, degenerate, solve_five, plausible, distance2, cost,
// local_optimisation, noise_sigma, draws_needed, mark.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "EllipseFitting.h"

namespace EllipseFitting {

namespace {

constexpr int kSample = 5;
// Early rejection of a sample: two points nearer than this fraction of its diameter, or
// three whose triangle's height is below this fraction of its longest side.
constexpr double kCoincident = 1e-3;
constexpr double kCollinear = 1e-4;
constexpr int kLocalPasses = 5;          // refit passes in a local optimisation round
constexpr int kMaxLocalRounds = 10;      // whatever local_rounds asks for
constexpr int kThresholdRounds = 8;      // re-estimations of an estimated threshold
constexpr double kThresholdFloor = 1e-9;  // of the extent: the smallest estimated band
constexpr int kOrderedMinimum = 20;      // fewer points are never taken as ordered
constexpr double kInf = std::numeric_limits<double>::infinity();

bool valid(const RobustSettings& s, double f0) {
  return std::isfinite(s.threshold) && s.threshold > 0 && s.confidence > 0 &&
         s.confidence <= 1 && s.max_draws >= 1 && s.refine != nullptr && std::isfinite(f0) &&
         f0 > 0 && std::isfinite(s.threshold_sigmas) && s.threshold_sigmas > 0 &&
         s.local_rounds >= 0 && s.max_size > 0;
}

// The bounding box of the finite points: its centre and diagonal (0 when there are none).
struct Extent {
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();
  double diagonal = 0;
};

Extent extent_of(const Eigen::Vector2d* points, int n) {
  Eigen::Vector2d lo = Eigen::Vector2d::Constant(kInf), hi = -lo;
  for (int i = 0; i < n; ++i)
    if (points[i].allFinite()) {
      lo = lo.cwiseMin(points[i]);
      hi = hi.cwiseMax(points[i]);
    }
  Extent e;
  if (lo(0) <= hi(0)) {
    e.centre = (lo + hi) / 2;
    e.diagonal = (hi - lo).norm();
  }
  return e;
}

// The median of the first m entries of v (reordered); m ≥ 1.
double median(double* v, int m) {
  std::nth_element(v, v + m / 2, v + m);
  return v[m / 2];
}

// Whether the points read like a contour in order: consecutive points much nearer than
// points half the sequence apart. False when the work array cannot be allocated.
bool looks_ordered(const Eigen::Vector2d* points, int n) {
  std::unique_ptr<double[]> d(new (std::nothrow) double[n]);
  if (!d) return false;
  int m = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const double s = (points[i + 1] - points[i]).norm();
    if (std::isfinite(s)) d[m++] = s;
  }
  if (m < kOrderedMinimum / 2) return false;
  const double step = median(d.get(), m);
  m = 0;
  for (int i = 0; i < n; ++i) {
    const double s = (points[(i + n / 2) % n] - points[i]).norm();
    if (std::isfinite(s)) d[m++] = s;
  }
  if (m < kOrderedMinimum / 2) return false;
  return step < 0.25 * median(d.get(), m);
}

// An index in 0 … range − 1 from one draw of the generator.
int uniform_index(int range) {
  const int k = static_cast<int>(genrand_res53() * range);
  return k < range ? k : range - 1;
}

// Five indices: uniform, or one from each fifth of a window of half the points (at least
// ten) along the order. The window's indices are distinct by construction.
void draw(int n, bool guided, int* idx) {
  if (!guided) {
    sample_unique_indices(idx, kSample, n);
    return;
  }
  const int window = std::min(n, std::max(2 * kSample, n / 2));
  const int start = uniform_index(n - window + 1);
  for (int k = 0; k < kSample; ++k) {
    const int lo = start + window * k / kSample, hi = start + window * (k + 1) / kSample;
    idx[k] = lo + uniform_index(hi - lo);
  }
}

// A sample with two nearly coincident points or three nearly collinear ones: its conic is
// not unique or is a near line pair, whatever the rest of the points say. NaNs count as
// degenerate.
bool degenerate(const Eigen::Vector2d* points, const int* idx) {
  Eigen::Vector2d q[kSample];
  for (int k = 0; k < kSample; ++k) q[k] = points[idx[k]];
  double lo = kInf, hi = 0;
  for (int i = 0; i < kSample; ++i)
    for (int j = i + 1; j < kSample; ++j) {
      const double d2 = (q[i] - q[j]).squaredNorm();
      lo = std::min(lo, d2);
      hi = std::max(hi, d2);
    }
  if (!(lo > kCoincident * kCoincident * hi) || !std::isfinite(hi)) return true;
  for (int i = 0; i < kSample; ++i)
    for (int j = i + 1; j < kSample; ++j)
      for (int k = j + 1; k < kSample; ++k) {
        const Eigen::Vector2d u = q[j] - q[i], v = q[k] - q[i], w = q[k] - q[j];
        const double area2 = std::fabs(u(0) * v(1) - u(1) * v(0));  // twice the area
        const double longest2 = std::max({u.squaredNorm(), v.squaredNorm(), w.squaredNorm()});
        // height = area2 / longest; height < kCollinear × longest without a square root
        if (area2 < kCollinear * longest2) return true;
      }
  return false;
}

// The conic through the five points idx of points, unit norm (exact_conic, in scaled
// coordinates). False without a unique one.
bool solve_five(const Eigen::Vector2d* points, const int* idx, double f0, Vector6d& theta) {
  Eigen::Vector2d q[kSample];
  for (int k = 0; k < kSample; ++k) q[k] = points[idx[k]];
  return exact_conic(q, kSample, f0, theta);
}

// A real ellipse of a size and place the points can support.
bool plausible(const Vector6d& t, double f0, const Extent& box, double max_size) {
  if (!(t(0) * t(2) - t(1) * t(1) > 0)) return false;
  Eigen::Vector2d centre;
  double a, b, angle;
  if (!conic_to_ellipse(t, f0, centre, a, b, angle)) return false;
  const double limit = max_size * box.diagonal;
  return a <= limit && (centre - box.centre).norm() <= limit;
}

// The squared Sampson distance of p from θ, or t2 when it is not below t2 (a point where
// the gradient vanishes, or with a NaN coordinate, is never inside). The comparison
// φ² < t2 ‖∇φ‖² needs no division.
inline double distance2(const Eigen::Vector2d& p, const Vector6d& t, double f0, double t2) {
  const double x = p(0), y = p(1);
  const double gx = t(0) * x + t(1) * y + f0 * t(3);
  const double gy = t(1) * x + t(2) * y + f0 * t(4);
  const double phi = x * (gx + t(3) * f0) + y * (gy + t(4) * f0) + f0 * f0 * t(5);
  const double grad2 = 4 * (gx * gx + gy * gy);
  const double phi2 = phi * phi;
  if (!(phi2 < t2 * grad2)) return t2;
  return phi2 / grad2;
}

// Σ min(d², t2) over the points and the number inside; +∞ (count unset) as soon as the
// sum passes bound.
double cost(const Eigen::Vector2d* points, int n, const Vector6d& t, double f0, double t2,
            double bound, int& count) {
  double sum = 0;
  int in = 0;
  for (int i = 0; i < n; ++i) {
    const double d2 = distance2(points[i], t, f0, t2);
    in += d2 < t2;
    sum += d2;
    if (sum > bound) return kInf;
  }
  count = in;
  return sum;
}

// The angular bins for k inliers: k/2, at least 16.
int bins_for(int k) { return std::max(16, k / 2); }

// Working arrays for n points: the points to refit and their angular bins about the
// conic's centre (n entries each), and the counts of the bins (as many as n inliers can
// use, at least 16 even for fewer points).
struct Workspace {
  std::unique_ptr<Eigen::Vector2d[]> set;
  std::unique_ptr<int[]> bin, count;
  explicit Workspace(int n)
      : set(new (std::nothrow) Eigen::Vector2d[n]),
        bin(new (std::nothrow) int[n]),
        count(new (std::nothrow) int[bins_for(n)]) {}
  bool ok() const { return set && bin && count; }
};

// Copies the inliers of θ into ws.set, without those that no other inlier accompanies, and
// returns their number. An edge contour's points come in runs along the conic, while the
// outliers that happen to fall inside the band come alone; on a short arc such strays in the
// unseen part of the conic have the leverage to bend a refit towards them, and the next
// recount then gathers more of them. Alone means: no other inlier in the same or a
// neighbouring bin of the angle about the conic's centre, in k/2 bins (at least 16) for k
// inliers.
int gather(const Eigen::Vector2d* points, int n, const Vector6d& t, double f0, double t2,
           Workspace& ws) {
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (distance2(points[i], t, f0, t2) < t2) ws.set[k++] = points[i];
  Eigen::Vector2d centre;
  double a, b, angle;
  if (k < 6 || !conic_to_ellipse(t, f0, centre, a, b, angle)) return k;
  const int bins = bins_for(k);
  std::fill(ws.count.get(), ws.count.get() + bins, 0);
  for (int i = 0; i < k; ++i) {
    const Eigen::Vector2d d = ws.set[i] - centre;
    const double u = (std::atan2(d(1), d(0)) + M_PI) / (2 * M_PI);  // [0, 1]
    int j = static_cast<int>(u * bins);
    j = j < 0 ? 0 : j >= bins ? bins - 1 : j;  // also a NaN angle (a point at the centre)
    ws.bin[i] = j;
    ++ws.count[j];
  }
  int kept = 0;
  for (int i = 0; i < k; ++i) {
    const int j = ws.bin[i];
    const int near = ws.count[j] + ws.count[(j + 1) % bins] + ws.count[(j + bins - 1) % bins];
    if (near > 1) ws.set[kept++] = ws.set[i];
  }
  return kept;
}

// The best conic so far.
struct Best {
  Vector6d theta = ZeroVec6;
  double cost = kInf;
  int count = 0;
};

// Refits the inliers of best, keeps a plausible refit of lower cost, and repeats while the
// cost falls, at most rounds times. Returns the rounds that improved.
int local_optimisation(const Eigen::Vector2d* points, int n, double f0, double t2,
                       const RobustSettings& s, const Extent& box, int rounds,
                       Workspace& ws, Best& best) {
  int improved = 0;
  for (int r = 0; r < std::min(rounds, kMaxLocalRounds) && ws.ok(); ++r) {
    const int k = gather(points, n, best.theta, f0, t2, ws);
    if (k < 6) break;
    Vector6d refit = ZeroVec6;
    // Unconverged refits are judged by their cost like any other conic.
    s.refine(ws.set.get(), k, refit, kLocalPasses, s.eps, f0);
    const double norm = refit.norm();
    if (!(norm > 0) || !refit.allFinite()) break;
    refit /= norm;
    if (!plausible(refit, f0, box, s.max_size)) break;
    int count = 0;
    const double c = cost(points, n, refit, f0, t2, best.cost, count);
    if (!(c < best.cost)) break;
    best.theta = refit;
    best.cost = c;
    best.count = count;
    ++improved;
  }
  return improved;
}

// Φ(c) − Φ(−c) and the variance of a unit normal truncated to (−c, c).
double truncated_variance(double c) {
  const double mass = std::erf(c / std::sqrt(2.0));
  if (!(mass > 0)) return 0;
  const double density = std::exp(-0.5 * c * c) / std::sqrt(2 * M_PI);
  return 1 - 2 * c * density / mass;
}

// σ̂ from the inliers of θ in the band t (see the header): the σ for which a normal
// truncated to ±t has the inliers' corrected mean square. Bisection on σ² g(t/σ), which
// rises from 0 to t²/3; a mean square at or above t²/3 (noise far wider than the band)
// gives 100 t. NaN with five or fewer inliers.
double noise_sigma(const Eigen::Vector2d* points, int n, const Vector6d& theta, double f0,
                   double t) {
  const double t2 = t * t;
  double sum = 0;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const double d2 = distance2(points[i], theta, f0, t2);
    if (d2 < t2) {
      sum += d2;
      ++k;
    }
  }
  if (k <= kSample) return std::numeric_limits<double>::quiet_NaN();
  const double m = sum / (k - kSample);
  double lo = 0, hi = 100 * t;
  if (m >= hi * hi * truncated_variance(t / hi)) return hi;
  for (int it = 0; it < 100 && hi - lo > 1e-12 * hi; ++it) {
    const double mid = (lo + hi) / 2;
    (mid * mid * truncated_variance(t / mid) < m ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

// Draws after which a five-point subset of inliers has been met with the given confidence,
// for an inlier ratio w; capped.
int draws_needed(int best, int n, double confidence, int cap) {
  const double w = static_cast<double>(best) / n;
  const double all_in = std::pow(w, kSample);
  if (confidence >= 1 || !(all_in > 0)) return cap;
  if (all_in >= 1) return 1;
  const double k = std::ceil(std::log(1 - confidence) / std::log1p(-all_in));
  if (!(k < cap)) return cap;  // also a NaN
  return k < 1 ? 1 : static_cast<int>(k);
}

// Writes the consensus of θ into mask (if any) and returns its size.
int mark(const Eigen::Vector2d* points, int n, const Vector6d& t, double f0, double t2,
         bool* mask) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const bool in = distance2(points[i], t, f0, t2) < t2;
    if (mask) mask[i] = in;
    count += in;
  }
  return count;
}

}  // namespace

bool robust_fit(Eigen::Vector2d* points, int n, Vector6d& theta, bool* inliers,
                const RobustSettings& settings, double f0, RobustReport* report) {
  RobustReport local;
  RobustReport& rep = report ? *report : local;
  rep = RobustReport();
  if (!valid(settings, f0)) {
    rep.outcome = RobustOutcome::bad_settings;
    return false;
  }
  if (points == nullptr || n < kSample) {
    rep.outcome = RobustOutcome::too_few_points;
    return false;
  }
  const Extent box = extent_of(points, n);
  rep.ordered = settings.sampling == RobustSampling::ordered ||
                (settings.sampling == RobustSampling::automatic && n >= kOrderedMinimum &&
                 looks_ordered(points, n));
  // The inliers of a conic, for every refit; without it there is no refit.
  Workspace ws(n);
  double t = settings.threshold;
  double t2 = t * t;

  init_genrand(settings.seed);
  int idx[kSample];
  Best best;
  int limit = settings.max_draws;
  while (rep.draws < limit) {
    const bool guided = rep.ordered && rep.draws % 2 == 0;
    ++rep.draws;
    draw(n, guided, idx);
    Vector6d candidate;
    if (degenerate(points, idx) || !solve_five(points, idx, f0, candidate) ||
        !plausible(candidate, f0, box, settings.max_size)) {
      ++rep.rejected;
      continue;
    }
    ++rep.candidates;
    // The first candidate is the best so far even when nothing is inside it (a threshold
    // below rounding), so that a candidate always stands behind θ.
    int count = 0;
    const double c = cost(points, n, candidate, f0, t2, rep.candidates == 1 ? kInf : best.cost,
                          count);
    if (!(rep.candidates == 1 || c < best.cost)) continue;
    best.theta = candidate;
    best.cost = c;
    best.count = count;
    rep.sample_cost = c;
    rep.improvements += local_optimisation(points, n, f0, t2, settings, box,
                                           settings.local_rounds, ws, best);
    limit = draws_needed(best.count, n, settings.confidence, settings.max_draws);
    if (limit < settings.min_draws) limit = std::min(settings.min_draws, settings.max_draws);
  }
  if (rep.candidates == 0) {
    rep.outcome = RobustOutcome::no_ellipse;
    return false;
  }

  if (settings.estimate_threshold) {
    rep.threshold_estimated = true;
    const double floor = kThresholdFloor * box.diagonal;
    for (int round = 0; round < kThresholdRounds; ++round) {
      const double sigma = noise_sigma(points, n, best.theta, f0, t);
      if (!std::isfinite(sigma)) break;
      const double next = std::max(settings.threshold_sigmas * sigma, floor);
      if (!(next > 0) || std::fabs(next - t) < 0.01 * t) break;
      t = next;
      t2 = t * t;
      int count = 0;
      best.cost = cost(points, n, best.theta, f0, t2, kInf, count);
      best.count = count;
      rep.improvements += local_optimisation(points, n, f0, t2, settings, box,
                                             std::min(settings.local_rounds, 1), ws, best);
    }
  }

  // Refine on the inliers of the best conic. It can gather fewer than the six points that
  // every refinement needs (its own five may even fall outside by rounding).
  Vector6d refined;
  bool ok = false;
  if (best.count >= 6 && ws.ok()) {
    const int k = gather(points, n, best.theta, f0, t2, ws);
    Eigen::Vector2d centre;
    double a, b, angle;
    ok = k >= 6 && settings.refine(ws.set.get(), k, refined, settings.max_passes, settings.eps, f0) &&
         refined.allFinite() && refined.norm() > 0 &&
         conic_to_ellipse(refined, f0, centre, a, b, angle);
  }
  if (ok) {
    theta = refined / refined.norm();
    rep.outcome = RobustOutcome::fitted;
  } else {
    theta = best.theta;
    rep.outcome = RobustOutcome::refinement_failed;
  }
  rep.inliers = mark(points, n, theta, f0, t2, inliers);
  rep.threshold = t;
  int count = 0;
  rep.cost = cost(points, n, theta, f0, t2, kInf, count);
  rep.noise_sigma = noise_sigma(points, n, theta, f0, t);
  return ok;
}

}  // namespace EllipseFitting
