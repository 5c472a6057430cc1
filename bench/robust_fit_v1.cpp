// bench/robust_fit_v1.cpp
//
// The robust fit as first released, kept for the side-by-side evaluation of the accuracy
// tool: random sample consensus over five-point subsets, consensus counted under the
// threshold (ties to the smaller sum of squared distances), one refinement of the best
// consensus set and one recount. It reads only threshold, confidence, min_draws,
// max_draws, seed, refine, max_passes and eps of RobustSettings, and fills outcome,
// inliers, draws and candidates of RobustReport.
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "robust_evaluation.h"

namespace robust_v1 {

using namespace EllipseFitting;

namespace {

constexpr int kSample = 5;
// A draw is degenerate (repeated points, four or more on a line) when its unit-row matrix
// has a fifth singular value this small against the first: the conic is then not unique.
constexpr double kRankTolerance = 1e-10;

bool valid(const RobustSettings& s, double f0) {
  return std::isfinite(s.threshold) && s.threshold > 0 && s.confidence > 0 &&
         s.confidence <= 1 && s.max_draws >= 1 && s.refine != nullptr && std::isfinite(f0) &&
         f0 > 0;
}

// The conic through the five points idx of points, up to scale. False for a sample with a
// non-finite coordinate or without a unique conic.
bool solve_five(const Eigen::Vector2d* points, const int* idx, double f0, Vector6d& theta) {
  // Padded with a zero sixth row: a square matrix needs no QR step before the SVD, and
  // the null vector is the last right singular vector either way.
  Matrix6d X = ZeroMat6;
  for (int r = 0; r < kSample; ++r) {
    Eigen::Vector2d p = points[idx[r]];
    const Vector6d xi = convert_vec6(p, f0);
    const double norm = xi.norm();
    if (!std::isfinite(norm)) return false;
    X.row(r) = xi.transpose() / norm;  // f0² > 0, so the norm is never zero
  }
  Eigen::JacobiSVD<Matrix6d, Eigen::NoQRPreconditioner> svd(X, Eigen::ComputeFullV);
  const auto& sv = svd.singularValues();
  if (!(sv(kSample - 1) > kRankTolerance * sv(0))) return false;
  theta = svd.matrixV().col(5);
  theta *= 1.0 / theta.norm();  // unit already, to rounding; made exact once, here
  return theta.allFinite();
}

bool is_ellipse(const Vector6d& t) { return t(0) * t(2) - t(1) * t(1) > 0; }

// The squared Sampson distance of p from θ when it is below t2, else a negative value.
// The comparison φ² < t2 ‖∇φ‖² needs no division: a point where the gradient vanishes, or
// with a NaN coordinate, is never inside.
inline double inside(const Eigen::Vector2d& p, const Vector6d& t, double f0, double t2) {
  const double x = p(0), y = p(1);
  const double gx = t(0) * x + t(1) * y + f0 * t(3);
  const double gy = t(1) * x + t(2) * y + f0 * t(4);
  const double phi = x * (gx + t(3) * f0) + y * (gy + t(4) * f0) + f0 * f0 * t(5);
  const double grad2 = 4 * (gx * gx + gy * gy);
  const double phi2 = phi * phi;
  if (!(phi2 < t2 * grad2)) return -1;
  return phi2 / grad2;
}

// Consensus of θ: the number of points inside and the sum of their squared distances.
int score(const Eigen::Vector2d* points, int n, const Vector6d& t, double f0, double t2,
          double& sum) {
  int count = 0;
  sum = 0;
  for (int i = 0; i < n; ++i) {
    const double d2 = inside(points[i], t, f0, t2);
    if (d2 >= 0) {
      ++count;
      sum += d2;
    }
  }
  return count;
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
    const bool in = inside(points[i], t, f0, t2) >= 0;
    if (mask) mask[i] = in;
    count += in;
  }
  return count;
}

}  // namespace

bool robust_fit_v1(Eigen::Vector2d* points, int n, Vector6d& theta, bool* inliers,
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
  const double t2 = settings.threshold * settings.threshold;

  init_genrand(settings.seed);
  int idx[kSample];
  Vector6d best = ZeroVec6;
  int best_count = 0;
  double best_sum = 0;
  int limit = settings.max_draws;
  while (rep.draws < limit) {
    ++rep.draws;
    sample_unique_indices(idx, kSample, n);
    Vector6d t;
    if (!solve_five(points, idx, f0, t) || !is_ellipse(t)) continue;
    ++rep.candidates;
    double sum;
    const int count = score(points, n, t, f0, t2, sum);
    // The first candidate is the best so far even when nothing is inside it (a threshold
    // below rounding), so that a candidate always stands behind θ.
    if (rep.candidates == 1 || count > best_count || (count == best_count && sum < best_sum)) {
      const bool more = rep.candidates == 1 || count > best_count;
      best = t;
      best_count = count;
      best_sum = sum;
      if (more) {
        limit = draws_needed(best_count, n, settings.confidence, settings.max_draws);
        if (limit < settings.min_draws)
          limit = std::min(settings.min_draws, settings.max_draws);
      }
    }
  }
  if (rep.candidates == 0) {
    rep.outcome = RobustOutcome::no_ellipse;
    return false;
  }

  // Refine on the consensus set of the best candidate. A candidate can gather fewer than
  // the six points that every refinement needs (its own five may even fall outside by
  // rounding).
  Vector6d refined;
  bool ok = false;
  if (best_count >= 6) {
    std::unique_ptr<Eigen::Vector2d[]> set(new (std::nothrow) Eigen::Vector2d[best_count]);
    if (set) {
      int k = 0;
      for (int i = 0; i < n && k < best_count; ++i)
        if (inside(points[i], best, f0, t2) >= 0) set[k++] = points[i];
      Eigen::Vector2d centre;
      double a, b, angle;
      ok = settings.refine(set.get(), k, refined, settings.max_passes, settings.eps, f0) &&
           refined.allFinite() && refined.norm() > 0 &&
           conic_to_ellipse(refined, f0, centre, a, b, angle);
    }
  }
  if (ok) {
    theta = refined / refined.norm();
    rep.outcome = RobustOutcome::fitted;
  } else {
    theta = best;
    rep.outcome = RobustOutcome::refinement_failed;
  }
  rep.inliers = mark(points, n, theta, f0, t2, inliers);
  return ok;
}

}  // namespace robust_v1
