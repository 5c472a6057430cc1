// detection/validation.cpp
//
// Fitting a candidate with the toolkit's estimators and checking the fit against the edge
// image. The fit pools the edge points of the candidate's arcs; the check walks the whole
// fitted ellipse, not only the arcs that proposed it, so an ellipse made up from a few
// clutter arcs finds little support elsewhere and a true one is refitted on every edge
// pixel along it (arcs the grouping missed included).
#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/StdVector>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

bool to_ellipse(const EllipseFitting::Vector6d& theta, Ellipse& e) {
  Eigen::Vector2d c;
  double a, b, angle;
  if (!EllipseFitting::conic_to_ellipse(theta, kDetectionF0, c, a, b, angle)) return false;
  e.theta = theta;
  e.centre = c;
  e.a = a;
  e.b = b;
  e.angle = angle;
  return true;
}

namespace {

constexpr int kMaxFitPoints = 96;        // pooled points fitted (equal index steps)
constexpr int kMaxPasses = 10;
constexpr double kConvergence = 1e-5;
constexpr double kMaxElongation = 20.0;  // a/b beyond this is a sliver, not an ellipse
constexpr int kMinSupport = 10;          // edge pixels
constexpr double kMinInsideLength = 8.0; // pixels of perimeter inside the image
// Supported length over the whole perimeter (inside the image or not): an ellipse cut by
// the border needs this much of its outline seen, so that a short arc near the border does
// not pass for a huge ellipse mostly outside.
constexpr double kMinCoverage = 0.35;
constexpr double kConfirmShare = 0.8;    // of min_score, at full resolution
// Support in pieces (supported_in_pieces, detection_stages.h).
constexpr int kPieceGap = 3;
constexpr double kPieceRun = 0.5;
constexpr int kPieceRuns = 3;
constexpr double kPieceScore = 0.7;
// A run of this many samples (a pixel or so each) is no piece of texture that an ellipse
// happens to pass along, whatever share of the outline it is: a large outline that
// occluders and a tread break up (a tyre behind its mudguard) keeps runs that long, none of
// them half of it.
constexpr int kPieceRunSamples = 80;
constexpr double kOuterStep = 0.06;      // the outer outline is looked for at scales
constexpr int kOuterSteps = 6;           // 1 + k × kOuterStep, k = 1 … kOuterSteps
constexpr double kOuterEstimate = 0.85;  // of the walk's bar, from the estimate's samples

// The pixel column (or row) of a step of the support walks at v (a coordinate + 0.5): ⌊v⌋
// where v ≥ 0, −1 for any v < 0. Where the pixel is inside the image this is floor_to_int,
// and where it is outside it is outside too, which is all the walks ask of it: they look at
// no pixel outside, and a step outside, at −1, never matches the next step's pixel inside
// (the test for a pixel looked at already). Truncation alone, with no correction waiting on
// it before the lookup, is most of a step's arithmetic saved.
inline int step_pixel(double v) { return v < 0 ? -1 : static_cast<int>(v); }

// cos t, sin t at t = 2π i / n, i = 0 … n − 1, interleaved, as the support walk makes them:
// from (1, 0), each the last rotated by 2π / n and renormalised. The sequence depends on n
// alone, and walks of one perimeter are many (a candidate and its refit, the scales and
// shifts of one detection): each n's is made once per thread and kept, to a bound. The
// array stays valid until the next call on the same thread.
const double* unit_circle(int n) {
  struct Kept {
    std::vector<int> slot;  // per n: 1 + its entry in values, or 0
    std::vector<std::vector<double>> values;
    size_t total = 0;
  };
  constexpr size_t kMaxKept = size_t(1) << 18;  // doubles, in all (2 MB)
  thread_local Kept kept;
  thread_local std::vector<double> single;      // an n too large to keep
  if (size_t(n) < kept.slot.size() && kept.slot[n] > 0) return kept.values[kept.slot[n] - 1].data();
  std::vector<double> v(2 * size_t(n));
  const double dt = 2 * M_PI / n;
  const double cd = std::cos(dt), sd = std::sin(dt);
  double ct = 1, st = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      const double c2 = ct * cd - st * sd, s2 = st * cd + ct * sd;
      const double r = 1 / std::sqrt(c2 * c2 + s2 * s2);
      ct = c2 * r;
      st = s2 * r;
    }
    v[2 * i] = ct;
    v[2 * i + 1] = st;
  }
  if (v.size() > kMaxKept / 8) {
    single = std::move(v);
    return single.data();
  }
  if (kept.total + v.size() > kMaxKept) kept = Kept();
  if (kept.slot.size() <= size_t(n)) kept.slot.resize(n + 1, 0);
  kept.total += v.size();
  kept.values.push_back(std::move(v));
  kept.slot[n] = static_cast<int>(kept.values.size());
  return kept.values.back().data();
}

void gather(const EdgeMap& map, const std::vector<int>& points, int max_points,
            std::vector<Eigen::Vector2d>& out) {
  out.clear();
  const size_t n = points.size();
  const size_t step = std::max<size_t>(1, (n + max_points - 1) / max_points);
  for (size_t k = 0; k < n; k += step) {
    const EdgePoint& p = map.points[points[k]];
    out.emplace_back(p.x, p.y);
  }
}

// Hyper-renormalization, or the direct fit when that gives no ellipse.
bool fit_optimal(std::vector<Eigen::Vector2d>& pts, Ellipse& e) {
  const int n = static_cast<int>(pts.size());
  if (n < 6) return false;
  EllipseFitting::Vector6d theta;
  if (EllipseFitting::hyper_renormalization(pts.data(), n, theta, kMaxPasses, kConvergence,
                                            kDetectionF0) &&
      to_ellipse(theta, e)) {
    return true;
  }
  return EllipseFitting::fitzgibbon(pts.data(), n, theta, kDetectionF0) && to_ellipse(theta, e);
}

double max_axis(const EdgeMap& map, const DetectionParams& params) {
  return params.max_semi_axis > 0 ? params.max_semi_axis
                                  : std::hypot(double(map.width), double(map.height));
}

// The support of an ellipse, as ellipse_support describes it, with the offsets and the
// coverage always measured (they cost nothing beside the search).
struct Support {
  double score = 0, coverage = 0;
  std::vector<int> supporters;
  std::vector<float> offsets;
  // Per sample inside the image, as offsets: the ellipse's parameter t there, and the entry
  // of its supporting edge point (−1 for none).
  std::vector<float> at;
  std::vector<int> hits;
};

// With record false only the score and coverage are measured (the supporters and offsets
// stay empty), and the walk stops, with score 0, as soon as the unsupported length shows
// that the score cannot exceed give_up (the samples' lengths add up to the perimeter within
// far less than the 1% allowed for: at most 0.3% over it for any size and elongation).
// With record true and give_up > 0 the walk stops, with score and coverage 0 and what it
// recorded incomplete, as soon as the score is certain to fall below give_up: for a caller
// that drops an ellipse scoring under give_up, the same outcome for less of the walk.
template <bool record = true>
void measure_support(const EdgeMap& map, const Ellipse& e, int polarity,
                     const DetectionParams& params, Support& m, double give_up = 0) {
  m.supporters.clear();
  m.offsets.clear();
  m.at.clear();
  m.hits.clear();
  const double perimeter = ellipse_perimeter(e.a, e.b);
  const int samples = walk_samples(perimeter);
  const double dt = 2 * M_PI / samples;
  if (record) {
    m.offsets.reserve(samples);
    m.hits.reserve(samples);
    m.at.reserve(samples);
    m.supporters.reserve(samples);
  }
  const double cu = std::cos(e.angle), su = std::sin(e.angle);
  const double reach = params.support_distance + 0.005 * e.a;
  const double min_cos = std::cos(params.support_angle_deg * M_PI / 180.0);
  double inside = 0, supported = 0;
  const double enough_missed = (1 - give_up) * 1.01 * perimeter;
  // A sample's steps reach pixels at most kNearRadius from its own along each axis when the
  // reach is under kNearRadius (with a margin for the rounding of the steps' positions):
  // where map.near is clear round that pixel they find nothing, and are not taken.
  const bool screened = !map.near.empty() && reach < EdgeMap::kNearRadius - 1e-6;
  // Under twice that reach (a of 100 to 500 px at the default distance), every step lies
  // within kNearRadius (less the margin), along each axis, of one of the points 0 and ±2 px
  // along the normal: where map.near is clear round all three pixels (inside the image) the
  // steps find nothing either.
  const bool screened_wide =
      !map.near.empty() && !screened && reach < 2 * EdgeMap::kNearRadius - 1e-6;
  const double* circle = unit_circle(samples);  // cos t, sin t of each sample
  // What the loop reads, held locally: the vectors it writes could alias them otherwise, and
  // they would be read again at every step.
  const int width = map.width, height = map.height;
  const double x_max = width - 2, y_max = height - 2;
  const unsigned char* const near = screened ? map.near.data : nullptr;
  const unsigned char* const near_wide = screened_wide ? map.near.data : nullptr;
  const unsigned char* const edge = map.edge.data;
  const int* const index = map.index.get();
  const EdgePoint* const points = map.points.data();
  const double cx = e.centre.x(), cy = e.centre.y(), ea = e.a, eb = e.b;
  for (int i = 0; i < samples; ++i) {
    const double ct = circle[2 * i], st = circle[2 * i + 1];
    const double px = cx + ea * ct * cu - eb * st * su;
    const double py = cy + ea * ct * su + eb * st * cu;
    if (px < 1 || py < 1 || px > x_max || py > y_max) continue;
    const double w = std::sqrt(ea * ea * st * st + eb * eb * ct * ct) * dt;
    inside += w;
    bool none_near =
        near != nullptr &&
        near[size_t(step_pixel(py + 0.5)) * width + size_t(step_pixel(px + 0.5))] == 0;
    // Outward normal: the gradient of (x'/a)² + (y'/b)² (not needed where nothing is near).
    double nx = 0, ny = 0;
    if (!none_near) {
      const double gx = ct / ea, gy = st / eb;
      nx = gx * cu - gy * su;
      ny = gx * su + gy * cu;
      const double nn = 1 / std::sqrt(nx * nx + ny * ny);
      nx *= nn;
      ny *= nn;
    }
    if (near_wide != nullptr) {
      none_near = true;
      for (double o = -2; o <= 2 && none_near; o += 2) {
        const int x = step_pixel(px + o * nx + 0.5), y = step_pixel(py + o * ny + 0.5);
        none_near = x >= 0 && y >= 0 && x < width && y < height &&
                    near_wide[size_t(y) * width + x] == 0;
      }
    }
    int hit = -1;
    float offset = NAN;
    // The sample's own pixel, then half-pixel steps out along the normal on both sides,
    // nearest first, outwards before inwards; a step that stays in the pixel the side's last
    // step looked at (both sides start at the sample's own) has nothing new to find.
    auto probe = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= width || y >= height) return;  // as EdgeMap::at
      const size_t at = size_t(y) * width + x;
      if (edge[at] == 0) return;
      const int k = index[at];
      const EdgePoint& q = points[k];
      const double along_normal = (q.x - px) * nx + (q.y - py) * ny;
      if (std::abs(along_normal) > reach) return;
      const double c = q.nx * nx + q.ny * ny;  // > 0: brighter outside
      const bool along = polarity > 0 ? -c >= min_cos : polarity < 0 ? c >= min_cos
                                                                      : std::abs(c) >= min_cos;
      if (along) {
        hit = k;
        offset = static_cast<float>(along_normal);
      }
    };
    if (!none_near) {
      int out_x = step_pixel(px + 0.5), out_y = step_pixel(py + 0.5);
      int in_x = out_x, in_y = out_y;
      probe(out_x, out_y);
      for (double s = 0.5; s <= reach && hit < 0; s += 0.5) {
        const int x = step_pixel(px + s * nx + 0.5), y = step_pixel(py + s * ny + 0.5);
        if (x != out_x || y != out_y) {
          out_x = x;
          out_y = y;
          probe(x, y);
          if (hit >= 0) break;
        }
        // px − s nx is px + (−s) nx to the bit.
        const int u = step_pixel(px - s * nx + 0.5), v = step_pixel(py - s * ny + 0.5);
        if (u != in_x || v != in_y) {
          in_x = u;
          in_y = v;
          probe(u, v);
        }
      }
    }
    if (hit >= 0) {
      supported += w;
      if (record) m.supporters.push_back(hit);
    } else if (give_up > 0 && (record ? inside - supported > enough_missed
                                      : inside - supported >= enough_missed)) {
      m.coverage = m.score = 0;
      return;
    }
    if (record) {
      m.offsets.push_back(offset);
      m.hits.push_back(hit);
      m.at.push_back(static_cast<float>(i * dt));
    }
  }
  if (record) {
    std::sort(m.supporters.begin(), m.supporters.end());
    m.supporters.erase(std::unique(m.supporters.begin(), m.supporters.end()),
                       m.supporters.end());
  }
  m.coverage = supported / perimeter;
  m.score = inside >= kMinInsideLength ? supported / inside : 0.0;
}

// The runs of supported samples round the ellipse (the last run continues into the first;
// runs end at kPieceGap unsupported samples or more): their count, and the longest as a
// share of the samples inside the image. None without samples.
struct Runs {
  int count = 0;
  double longest = 0;
  int longest_samples = 0;
};
Runs supported_runs(const Support& m) {
  const std::vector<int>& hits = m.hits;
  const size_t n = hits.size();
  Runs r;
  size_t start = n;  // the first sample after a gap, so that no run is counted in two parts
  int gap = 0;
  for (size_t k = 0; k < 2 * n && start == n; ++k) {
    if (hits[k % n] < 0) {
      ++gap;
    } else {
      if (gap >= kPieceGap) start = k % n;
      gap = 0;
    }
  }
  if (start == n) {  // no gap anywhere
    if (n > 0 && hits[0] >= 0) r = {1, 1.0};
    return r;
  }
  size_t best = 0, run = 0;
  gap = kPieceGap;
  for (size_t k = 0; k < n; ++k) {
    if (hits[(start + k) % n] >= 0) {
      if (gap >= kPieceGap) {
        run = 0;
        ++r.count;
      }
      gap = 0;
      best = std::max(best, ++run);
    } else {
      ++gap;
    }
  }
  r.longest = double(best) / n;
  r.longest_samples = static_cast<int>(best);
  return r;
}
// Supported in pieces (kPieceRuns runs or more, none of kPieceRun of the outline nor of
// kPieceRunSamples samples) with a score under kPieceScore.
bool in_pieces(const Support& m) {
  if (m.score >= kPieceScore) return false;
  const Runs r = supported_runs(m);
  return r.count >= kPieceRuns && r.longest < kPieceRun && r.longest_samples < kPieceRunSamples;
}

// Is the supporting edge an ellipse, or a polygon or a chain of strokes that an ellipse
// merely fits (letters, rounded polygons)? The edge of a polygon keeps its gradient
// direction along each side while the ellipse's normal turns, and it deviates from the
// ellipse systematically: by much more than its own pixel-to-pixel scatter. Noise and
// compression artefacts make both larger together, so the allowance grows with the scatter.
//   local scatter  RMS of each supporting offset from the mean of its two neighbours' along
//                  the perimeter, ÷ √1.5 (that of white noise of the same spread)
//   residual       1.4826 × the median distance of the supporting pixels from the ellipse
//                  (the RMS for Gaussian scatter, unmoved by the few pixels where an
//                  occluder meets the outline), once the slow wobble is taken out (below)
//   direction      median angle between their gradients and the ellipse's normal (the
//                  median, so that the corners where an occluder cuts the outline do not
//                  count), once the slow wobble is taken out (below)
//   turn scatter   1.4826 × the median distance of each of those angles from the mean of its
//                  two neighbours' (in the order round the ellipse), ÷ √1.5
// Rejected when residual > kMaxSystematic × scatter (or, supported nearly all round, over
// kWholeResidual), or when the direction error exceeds kDirectionBaseDeg +
// kDirectionPerScatter × scatter + kDirectionPerTurnScatter × turn scatter (the last only
// supported nearly all round, in part when mostly supported); on a large outline a direction
// error that its running median takes out is a tread's, not a polygon's (below). rms
// receives the RMS distance.
//
// The slow wobble: a real outline (a blood cell, a worn coin, a bubble) departs from its
// ellipse by a few tenths of a pixel in a few lobes round it, which turns its normal by
// several degrees while its edge is clean; a polygon departs, and turns its normal, in a
// sawtooth with a tooth per side. The signed distances and angle errors round the ellipse
// are each fitted, by least squares in the ellipse's parameter t, with a constant and the
// harmonics of t up to kWobbleHarmonics, and the residual and the direction error are
// measured from those fits: the lobes of a real outline go, the teeth of a polygon of more
// sides than that stay, and so does the scatter of a textured blob's edge. (Polygons of fewer sides have corners sharp enough to cut
// their arcs.) With fewer than kMinWobbleSamples supported samples nothing is taken out.
//
constexpr double kMaxSystematic = 8.0;
constexpr double kDirectionBaseDeg = 2.0;
constexpr double kDirectionPerScatter = 34.0;  // degrees per pixel of scatter
// The gradient's own direction scatters from pixel to pixel by more than the positions show
// on a real outline (colour turned grey, compression, the relief of a coin's rim): the
// median error of a direction that only scattered would be 0.67 of that scatter's RMS. The
// direction test allows kDirectionPerTurnScatter of it besides. A polygon's sides keep one
// direction each (its scatter is that of a drawn edge, under a degree, and its errors are
// the sawtooth of its sides, which the allowance does not reach). Only on an outline
// supported nearly all round (score at least kTurnScatterScore): the edges of texture that
// an ellipse passes along scatter in direction as much, and are seldom so complete. Under
// that score the allowance falls off in proportion, to nothing at kTurnScatterFrom: a small
// cell or bubble whose edge is broken for a tenth of its outline scatters as much as one
// supported all round, while the textures an ellipse fits most of (a stone, an eye's lid,
// 0.85 or so of support) need all of their scatter allowed to pass.
constexpr double kDirectionPerTurnScatter = 1.0;
constexpr double kTurnScatterScore = 0.9;
constexpr double kTurnScatterFrom = 0.8;
// On such an outline the residual test allows at least kWholeResidual, what it allows an
// edge of 0.05 px scatter: a cleaner edge than that (a struck coin, a moulded part) is no
// more exactly an ellipse.
constexpr double kWholeResidual = 0.4;
// A texture along part of a large outline (a tyre's tread against the floor, a knurled rim)
// notches its edge every few pixels: the gradient swings to and fro by 10-25 degrees with a
// period of 6-8 px while the positions stay on the ellipse. Its errors are not a polygon's:
// a polygon's are locally monotone (a ramp along each side, a step at each corner), which a
// running median keeps, while a swing with a period within the median's window goes. So an
// outline of kTreadOutlineWindows windows of 2 kTreadHalfWindow + 1 samples or more that
// fails the direction test passes when the running median of its errors meets the same
// allowance without the turn scatter's part. On smaller outlines a window takes out the
// gradient's pixel-to-pixel scatter that the edges of texture show as much as it takes out a
// tread (applied from 140 samples up, it let in more false detections on cells, seals and
// signs than outlines).
constexpr int kTreadHalfWindow = 3;
constexpr int kTreadOutlineWindows = 40;
constexpr int kWobbleHarmonics = 3;
constexpr int kMinWobbleSamples = 24;
// An outline of four shallow lobes (an eye's opening between its two lids, a surface that
// meets a wall in a meniscus) departs from its ellipse by the fourth harmonic, which the
// slow wobble leaves in. Supported on kLobeScore of it or more, an outline that fails the
// tests is measured again with that harmonic taken out too, when its amplitude in the
// distances is at most kLobeShare of the semi-minor axis: a rounded square's is several
// times that, and its corners' sawtooth stays either way.
constexpr double kLobeScore = 0.8;
constexpr double kLobeShare = 0.03;
// The LDL pivots of the least-squares normal matrix: samples spread evenly all round give a
// smallest over largest of 1/2; at least half of that is asked for.
constexpr double kWobbleConditioning = 0.25;

// The medians of |v − w(t)| for each of several value vectors v over the same parameters
// t, w the least-squares fit of a constant and the harmonics 1 … kHarmonics of t to
// that v; with fewer than kMinWobbleSamples values, the median of |v|. 0 when there is none.
// The basis and the normal matrix depend on t alone: they are made and factored once.
// top, when given, receives the amplitude of the highest harmonic in the first series' fit
// (0 when nothing was fitted).
template <size_t kSeries, int kHarmonics = kWobbleHarmonics>
void medians_off_wobble(const std::vector<double>& t,
                        const std::array<const std::vector<double>*, kSeries>& values,
                        std::array<double, kSeries>& medians, double* top = nullptr) {
  constexpr int kTerms = 1 + 2 * kHarmonics;
  using Basis = Eigen::Matrix<double, kTerms, 1>;
  const size_t n = t.size();
  medians.fill(0);
  if (n == 0) return;
  std::vector<Basis, Eigen::aligned_allocator<Basis>> basis(n);
  Eigen::Matrix<double, kTerms, kTerms> normal = Eigen::Matrix<double, kTerms, kTerms>::Zero();
  std::array<Basis, kSeries> rhs;
  rhs.fill(Basis::Zero());
  for (size_t i = 0; i < n; ++i) {
    Basis& f = basis[i];
    // cos ht, sin ht by the angle-addition recurrence from cos t, sin t.
    const double c1 = std::cos(t[i]), s1 = std::sin(t[i]);
    double c = c1, s = s1;
    f(0) = 1;
    for (int h = 1; h <= kHarmonics; ++h) {
      f(2 * h - 1) = c;
      f(2 * h) = s;
      const double next = c * c1 - s * s1;
      s = s * c1 + c * s1;
      c = next;
    }
    // normal += f fᵀ on and below the diagonal, as rankUpdate(f) does it (the same
    // products and sums) without its general-size call.
    for (int c = 0; c < kTerms; ++c)
      for (int r = c; r < kTerms; ++r) normal(r, c) += f(c) * f(r);
    for (size_t s = 0; s < kSeries; ++s) rhs[s] += f * (*values[s])[i];
  }
  std::array<Basis, kSeries> w;
  w.fill(Basis::Zero());
  if (n >= size_t(kMinWobbleSamples)) {
    const Eigen::LDLT<Eigen::Matrix<double, kTerms, kTerms>> ldlt(
        normal.template selfadjointView<Eigen::Lower>());
    // Samples bunched on part of the ellipse leave the harmonics loosely determined (they
    // would fit the scatter there): then nothing is taken out.
    if (ldlt.info() == Eigen::Success && ldlt.isPositive() &&
        ldlt.vectorD().minCoeff() >= kWobbleConditioning * ldlt.vectorD().maxCoeff()) {
      for (size_t s = 0; s < kSeries; ++s) w[s] = ldlt.solve(rhs[s]);
    }
  }
  if (top != nullptr) *top = std::hypot(w[0](kTerms - 2), w[0](kTerms - 1));
  std::vector<double> r(n);
  for (size_t s = 0; s < kSeries; ++s) {
    const std::vector<double>& v = *values[s];
    for (size_t i = 0; i < n; ++i) r[i] = std::abs(v[i] - basis[i].dot(w[s]));
    std::nth_element(r.begin(), r.begin() + n / 2, r.end());
    medians[s] = r[n / 2];
  }
}
// The turn scatter of elliptic_edges, in degrees, from the signed angle errors in order.
double turn_scatter_deg(const std::vector<double>& turns) {
  if (turns.size() < 3) return 0;
  std::vector<double> r;
  r.reserve(turns.size() - 2);
  for (size_t i = 1; i + 1 < turns.size(); ++i) {
    r.push_back(std::abs(turns[i] - 0.5 * (turns[i - 1] + turns[i + 1])));
  }
  std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
  return 1.4826 * r[r.size() / 2] / std::sqrt(1.5) * 180 / M_PI;
}
// The running median of v over the samples within half samples of each one's (by the
// parameter t, round the ellipse; t in increasing order), the walk's samples 2π / count
// apart.
std::vector<double> running_median(const std::vector<double>& t, const std::vector<double>& v,
                                   size_t count, int half) {
  const size_t n = t.size();
  const double reach = (half + 0.5) * 2 * M_PI / static_cast<double>(std::max<size_t>(count, 1));
  std::vector<double> out(n), w;
  w.reserve(2 * half + 1);
  for (size_t i = 0; i < n; ++i) {
    w.assign(1, v[i]);
    for (int side : {-1, 1}) {
      for (int j = 1; j <= half && static_cast<size_t>(j) < n; ++j) {
        const size_t q = (i + n + side * j) % n;
        double d = std::abs(t[q] - t[i]);
        d = std::min(d, 2 * M_PI - d);
        if (d > reach) break;
        w.push_back(v[q]);
      }
    }
    std::nth_element(w.begin(), w.begin() + w.size() / 2, w.end());
    out[i] = w[w.size() / 2];
  }
  return out;
}
bool elliptic_edges(const EdgeMap& map, const Ellipse& e, const Support& m, double& rms) {
  const std::vector<float>& off = m.offsets;
  const std::vector<int>& supporters = m.supporters;
  double local = 0;
  int count = 0;
  for (size_t i = 1; i + 1 < off.size(); ++i) {
    if (std::isnan(off[i - 1]) || std::isnan(off[i]) || std::isnan(off[i + 1])) continue;
    const double r = off[i] - 0.5 * (off[i - 1] + off[i + 1]);
    local += r * r;
    ++count;
  }
  local = count > 0 ? std::sqrt(local / count / 1.5) : 0.0;
  // Per supporting pixel, at the parameter of the first sample it supports: its signed
  // (Sampson) distance from the ellipse, and the signed angle between its gradient and the
  // ellipse's normal there (the conic's gradient).
  std::vector<double> at, distances, turns;
  at.reserve(supporters.size());
  distances.reserve(supporters.size());
  turns.reserve(supporters.size());
  // Each supporter's first sample, told by a mark per edge point (a binary search of the
  // sorted supporters at every sample was mostly mispredicted branches). The marks are kept
  // per thread, all clear between calls.
  thread_local std::vector<char> seen;
  if (seen.size() < map.points.size()) seen.resize(map.points.size(), 0);
  const EllipseFitting::Vector6d& t = e.theta;
  double sum = 0;
  for (size_t i = 0; i < m.hits.size(); ++i) {
    if (m.hits[i] < 0 || seen[m.hits[i]]) continue;
    seen[m.hits[i]] = 1;
    const EdgePoint& q = map.points[m.hits[i]];
    const double d = sampson_distance(e, q.x, q.y);
    sum += d * d;
    const double value = t(0) * q.x * q.x + 2 * t(1) * q.x * q.y + t(2) * q.y * q.y +
                         2 * kDetectionF0 * (t(3) * q.x + t(4) * q.y) +
                         kDetectionF0 * kDetectionF0 * t(5);
    const double gx = t(0) * q.x + t(1) * q.y + kDetectionF0 * t(3);
    const double gy = t(1) * q.x + t(2) * q.y + kDetectionF0 * t(4);
    const double dot = gx * q.nx + gy * q.ny, cross = gx * q.ny - gy * q.nx;
    at.push_back(m.at[i]);
    distances.push_back(value < 0 ? -d : d);
    turns.push_back(dot < 0 ? std::atan2(-cross, -dot) : std::atan2(cross, dot));
  }
  for (int k : supporters) seen[k] = 0;
  rms = std::sqrt(sum / supporters.size());
  std::array<double, 2> medians;
  medians_off_wobble<2>(at, {&distances, &turns}, medians);
  const double residual = 1.4826 * medians[0];
  const double angle_deg = medians[1] * 180 / M_PI;
  const bool whole = m.score >= kTurnScatterScore;
  const double share = std::clamp((m.score - kTurnScatterFrom) /
                                      (kTurnScatterScore - kTurnScatterFrom), 0.0, 1.0);
  const double turn_scatter = share > 0 ? share * turn_scatter_deg(turns) : 0.0;
  const double residual_allowed = std::max(kMaxSystematic * local, whole ? kWholeResidual : 0.0);
  const double allowed = kDirectionBaseDeg + kDirectionPerScatter * local;
  auto within = [&](double residual_px, double direction_deg) {
    return residual_px <= residual_allowed &&
           direction_deg <= allowed + kDirectionPerTurnScatter * turn_scatter;
  };
  if (within(residual, angle_deg)) return true;
  // A tread notching a large outline every few pixels: its direction errors without the
  // swings a running median takes out.
  // The walk's samples round the whole ellipse (measure_support's count).
  const size_t samples = static_cast<size_t>(walk_samples(ellipse_perimeter(e.a, e.b)));
  if (residual <= residual_allowed &&
      samples >= static_cast<size_t>(kTreadOutlineWindows * (2 * kTreadHalfWindow + 1))) {
    const std::vector<double> steady = running_median(at, turns, samples, kTreadHalfWindow);
    std::array<double, 1> median;
    medians_off_wobble<1>(at, {&steady}, median);
    if (median[0] * 180 / M_PI <= allowed) return true;
  }
  if (m.score < kLobeScore) return false;
  double lobe = 0;
  medians_off_wobble<2, kWobbleHarmonics + 1>(at, {&distances, &turns}, medians, &lobe);
  return lobe <= kLobeShare * e.b && within(1.4826 * medians[0], medians[1] * 180 / M_PI);
}

// Refits e on every edge pixel that supports the whole ellipse, and keeps the refit (with
// its support in m) when `accept` takes it and its score is not lower. A caller that drops
// whatever scores under floor passes it: the refit's walk then stops once its score is
// certain to be under both floor and m's (the outcome is the same, refit kept or not).
template <class Accept>
void refit_on_support(const EdgeMap& map, const DetectionParams& params, int polarity,
                      Ellipse& e, Support& m, Accept accept, double floor = 0) {
  std::vector<Eigen::Vector2d> pts;
  gather(map, m.supporters, kMaxRefitPoints, pts);
  Ellipse refit;
  if (!fit_optimal(pts, refit) || !accept(refit)) return;
  Support r;
  measure_support(map, refit, polarity, params, r, std::max(m.score, floor));
  if (r.score >= m.score) {
    e = refit;
    std::swap(m, r);
  }
}

// The refits of converge_on_support: how many, and the distance from the ellipse within
// which a supporting pixel is kept for the next; fit_and_validate keeps its result only
// with a score this much over the fit it started from.
constexpr int kConvergeSteps = 3;
constexpr double kConvergeDistance = 0.75;
constexpr double kConvergeGain = 0.05;

// A candidate whose arc runs on past its outline (a cell's edge that continues smoothly onto
// the blob it touches) is fitted off the outline, and its support walk picks up the run-on
// part as well as the outline. Refitted only on the pixels its support finds close to it,
// again and again, it converges onto the outline that most of its pixels follow. The result
// (with its support at the usual distance in m) when it scores at least floor.
template <class Accept>
bool converge_on_support(const EdgeMap& map, const DetectionParams& params, int polarity,
                         Ellipse& e, Support& m, Accept accept, double floor) {
  Ellipse cur = e;
  Support s = m;
  std::vector<int> close;
  std::vector<Eigen::Vector2d> pts;
  bool moved = false;
  for (int k = 0; k < kConvergeSteps; ++k) {
    close.clear();
    for (size_t i = 0; i < s.hits.size(); ++i) {
      if (s.hits[i] >= 0 && std::abs(s.offsets[i]) <= kConvergeDistance) {
        close.push_back(s.hits[i]);
      }
    }
    std::sort(close.begin(), close.end());
    close.erase(std::unique(close.begin(), close.end()), close.end());
    gather(map, close, kMaxRefitPoints, pts);
    Ellipse refit;
    if (!fit_optimal(pts, refit) || !accept(refit)) break;
    measure_support(map, refit, polarity, params, s, floor);
    if (s.score < floor) break;
    cur = refit;
    moved = true;
  }
  if (!moved) return false;
  e = cur;
  std::swap(m, s);
  return true;
}

}  // namespace

bool fit_direct(const EdgeMap& map, const std::vector<int>& points, int max_points,
                Ellipse& e) {
  std::vector<Eigen::Vector2d> pts;
  gather(map, points, max_points, pts);
  EllipseFitting::Vector6d theta;
  return pts.size() >= 6 &&
         EllipseFitting::fitzgibbon(pts.data(), static_cast<int>(pts.size()), theta,
                                    kDetectionF0) &&
         to_ellipse(theta, e);
}

double sampson_distance(const Ellipse& e, double x, double y) {
  double q, gx, gy;
  conic_at(e, x, y, q, gx, gy);
  const double g = std::hypot(gx, gy);
  return g > 0 ? std::abs(q) / g : HUGE_VAL;
}

double ellipse_support(const EdgeMap& map, const Ellipse& e, int polarity,
                       const DetectionParams& params, std::vector<int>& supporters,
                       std::vector<float>* offsets, double* coverage) {
  Support m;
  measure_support(map, e, polarity, params, m);
  supporters.swap(m.supporters);
  if (offsets != nullptr) offsets->swap(m.offsets);
  if (coverage != nullptr) *coverage = m.coverage;
  return m.score;
}

double median_magnitude(const EdgeMap& map, const std::vector<int>& points) {
  if (points.empty()) return 0;
  std::vector<float> magnitudes;
  magnitudes.reserve(points.size());
  for (int k : points) magnitudes.push_back(map.points[k].mag);
  std::nth_element(magnitudes.begin(), magnitudes.begin() + magnitudes.size() / 2,
                   magnitudes.end());
  return magnitudes[magnitudes.size() / 2];
}

bool closed_stroke_outline(const Detection& d) {
  return d.polarity != 0 && d.score >= kClosedOutline;
}

bool nearly_closed_stroke_outline(const Detection& d) {
  return d.polarity != 0 && d.score >= kNearlyClosedOutline;
}

namespace {

// The twins of d: the ellipses 2 and 3.5 px inside and outside it, walked for the opposite
// polarity within 1.5 px. Each whose score exceeds bar() and whose supporting pixels' median
// gradient magnitude is at least contrast_share of d's own goes to take(shift, m), its walk
// recorded in m; take returns false to stop. d's own contrast is measured only once a twin
// reaches the bar (most outlines have none); false when d has no supporting pixel of its own,
// beside which no twin counts.
template <class Bar, class Take>
bool walk_twins(const EdgeMap& map, const Detection& d, const DetectionParams& params,
                double contrast_share, Bar bar, Take take) {
  Ellipse e = ellipse_of(d);
  Support m;
  DetectionParams near = params;
  near.support_distance = 1.5;
  double contrast = -1;
  for (double shift : {-3.5, -2.0, 2.0, 3.5}) {
    e.a = d.a + shift;
    e.b = d.b + shift;
    if (e.b <= 1) continue;
    // Only a twin that could matter is looked at closely.
    const double over = bar();
    measure_support<false>(map, e, -d.polarity, near, m, over);
    if (m.score <= over) continue;
    if (contrast < 0) {
      Support own;
      measure_support(map, ellipse_of(d), d.polarity, params, own);
      if (own.supporters.empty()) return false;
      contrast = median_magnitude(map, own.supporters);
    }
    measure_support(map, e, -d.polarity, near, m);
    if (median_magnitude(map, m.supporters) < contrast_share * contrast) continue;
    if (!take(shift, m)) break;
  }
  return true;
}

}  // namespace

double twin_edge_fraction(const EdgeMap& map, const Detection& d, const DetectionParams& params,
                          double at_most) {
  if (d.polarity == 0) return 0;
  double most = 0;
  const bool measured = walk_twins(
      map, d, params, kTwinContrast, [&] { return std::max(at_most, most); },
      [&](double, const Support& m) {
        most = std::max(most, m.score);
        return !(at_most > 0 && most > at_most);
      });
  return measured ? most : 0;
}

bool stroke_mid_line(const EdgeMap& map, const Detection& d, const DetectionParams& params,
                     Detection& mid) {
  if (!closed_stroke_outline(d)) return false;
  double most = 0, width = 0;
  std::vector<float> offsets;
  // The two sides of a drawn stroke are steps between the same two greys.
  const bool measured = walk_twins(
      map, d, params, kStrokeTwinContrast, [&] { return std::max(kStrokeTwin, most); },
      [&](double shift, const Support& m) {
        // Where the other side lies: the median of its pixels' offsets from the shifted
        // ellipse.
        offsets.clear();
        for (float o : m.offsets) {
          if (!std::isnan(o)) offsets.push_back(o);
        }
        if (offsets.empty()) return true;
        std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
        most = m.score;
        width = shift + offsets[offsets.size() / 2];
        return true;
      });
  if (!measured || most <= kStrokeTwin || std::abs(width) < kStrokeWidthFrom ||
      std::abs(width) > kStrokeWidthTo || d.b + width / 2 <= 1) {
    return false;
  }
  mid = d;
  mid.a += width / 2;
  mid.b += width / 2;
  mid.theta = ellipse_theta(mid.centre, mid.a, mid.b, mid.angle);
  mid.polarity = 0;
  return true;
}

bool single_stroke_side(const EdgeMap& map, const Detection& d, const DetectionParams& params) {
  const double limit = closed_stroke_outline(d)         ? kMaxClosedTwinFraction
                       : nearly_closed_stroke_outline(d) ? kMaxNearlyClosedTwinFraction
                           : std::min(kMaxTwinFraction, kMaxTwinShare * d.score);
  return twin_edge_fraction(map, d, params, limit) > limit;
}

bool supported_in_pieces(const EdgeMap& map, const Detection& d, const DetectionParams& params) {
  if (d.polarity == 0 || d.score >= kPieceScore) return false;
  Support m;
  measure_support(map, ellipse_of(d), d.polarity, params, m);
  return in_pieces(m);
}

double edge_width(const cv::Mat& grey, const Detection& d) {
  if (grey.type() != CV_8UC1 || grey.cols < 2 || grey.rows < 2 || !(d.b > 0)) return 0;
  // The grey level at (x, y) by bilinear interpolation; false outside the image.
  auto level = [&](double x, double y, double& v) {
    if (!(x >= 0 && y >= 0 && x <= grey.cols - 1 && y <= grey.rows - 1)) return false;
    const int x0 = std::min(static_cast<int>(x), grey.cols - 2),
              y0 = std::min(static_cast<int>(y), grey.rows - 2);
    const double fx = x - x0, fy = y - y0;
    const unsigned char* r0 = grey.ptr<unsigned char>(y0) + x0;
    const unsigned char* r1 = grey.ptr<unsigned char>(y0 + 1) + x0;
    v = (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
    return true;
  };
  constexpr double kStep = 0.5;
  constexpr int kTaps = 2 * static_cast<int>(kWidthReach / kStep) + 1;
  constexpr int kMid = kTaps / 2;
  const double cu = std::cos(d.angle), su = std::sin(d.angle);
  std::vector<double> widths;
  widths.reserve(kWidthSamples);
  std::array<double, kTaps> v;
  for (int i = 0; i < kWidthSamples; ++i) {
    const double t = 2 * M_PI * i / kWidthSamples, ct = std::cos(t), st = std::sin(t);
    const double px = d.centre.x() + d.a * ct * cu - d.b * st * su;
    const double py = d.centre.y() + d.a * ct * su + d.b * st * cu;
    const double gx = ct / d.a, gy = st / d.b;
    double nx = gx * cu - gy * su, ny = gx * su + gy * cu;
    const double nn = std::hypot(nx, ny);
    nx /= nn;
    ny /= nn;
    bool inside = true;
    for (int k = 0; k < kTaps && inside; ++k) {
      const double s = (k - kMid) * kStep;
      inside = level(px + s * nx, py + s * ny, v[k]);
    }
    if (!inside) continue;
    // The steepest slope over one pixel within 2 px of the ellipse.
    double peak = 0;
    for (int k = kMid - 4; k + 2 <= kMid + 4; ++k) peak = std::max(peak, std::abs(v[k + 2] - v[k]));
    if (peak < 1e-3) continue;
    widths.push_back(std::abs(v[kTaps - 1] - v[0]) / peak);
  }
  if (2 * widths.size() < size_t(kWidthSamples)) return 0;
  std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
  return widths[widths.size() / 2];
}

bool soft_blob(const cv::Mat& grey, const Detection& d) {
  const double w = edge_width(grey, d);
  return w > kSoftWidth && w > kSoftShare * d.b;
}

bool short_piece_at_border(const EdgeMap& map, const Detection& d) {
  if (d.support >= kMinCutSupport) return false;
  constexpr int kSamples = 72;
  const double cu = std::cos(d.angle), su = std::sin(d.angle);
  int inside = 0;
  for (int i = 0; i < kSamples; ++i) {
    const double t = 2 * M_PI * i / kSamples, ct = std::cos(t), st = std::sin(t);
    const double x = d.centre.x() + d.a * ct * cu - d.b * st * su;
    const double y = d.centre.y() + d.a * ct * su + d.b * st * cu;
    inside += x >= 0 && y >= 0 && x <= map.width - 1 && y <= map.height - 1;
  }
  return inside < kCutInside * kSamples;
}

bool confirm_at_full_scale(const EdgeMap& map, const DetectionParams& params, Detection& d) {
  if (d.polarity == 0) return true;  // a ring's mid-line has no edge of its own
  Ellipse e = ellipse_of(d);
  Support m;
  measure_support(map, e, d.polarity, params, m, kConfirmShare * params.min_score);
  if (m.score < kConfirmShare * params.min_score || m.supporters.size() < size_t(kMinSupport)) {
    return false;
  }
  refit_on_support(map, params, d.polarity, e, m, [&](const Ellipse& f) {
    return f.b >= 0.8 * d.b && f.a <= 1.25 * d.a;
  });
  double rms = 0;
  if (!elliptic_edges(map, e, m, rms)) return false;
  set_ellipse(d, e);
  d.score = std::max(d.score, m.score);
  d.support = static_cast<int>(m.supporters.size());
  d.residual = rms;
  return true;
}

namespace {

// The support of ellipses concentric with a detection (its own scaled by f), estimated from
// kPitSamples samples at equal steps of the parameter, found as measure_support finds its
// supporting pixels: enough to tell that most scales have no outline. The ellipse scaled by
// f has the point c + f (p − c) and the normal of p at each parameter.
// cos t, sin t at t = 2π i / n for i < n ≤ kPitSamples, interleaved (n a run-time value,
// so that they are the library's, as computed where they are used).
__attribute__((noinline)) void circle_of(int n, double* out) {
  for (int i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / n;
    out[2 * i] = std::cos(t);
    out[2 * i + 1] = std::sin(t);
  }
}
class Concentric {
 public:
  Concentric(const EdgeMap& map, const DetectionParams& params, const Detection& d)
      : map_(map), params_(params), d_(d) {
    // The samples' parameters are the same for every detection: made once.
    static const std::array<double, 2 * kPitSamples> circle = [] {
      std::array<double, 2 * kPitSamples> c;
      circle_of(kPitSamples, c.data());
      return c;
    }();
    const double cu = std::cos(d.angle), su = std::sin(d.angle);
    for (int i = 0; i < kPitSamples; ++i) {
      const double ct = circle[2 * i], st = circle[2 * i + 1];
      const double gx = ct / d.a, gy = st / d.b;
      const double nx = gx * cu - gy * su, ny = gx * su + gy * cu, nn = std::hypot(nx, ny);
      rays_[4 * i] = d.a * ct * cu - d.b * st * su;
      rays_[4 * i + 1] = d.a * ct * su + d.b * st * cu;
      rays_[4 * i + 2] = nx / nn;
      rays_[4 * i + 3] = ny / nn;
    }
    min_cos_ = std::cos(params.support_angle_deg * M_PI / 180.0);
  }
  // Whether at least `need` of the samples inside the image are supported at scale f with
  // that polarity; it stops once the samples missed show that they cannot be.
  bool reaches(double f, int polarity, double need) const {
    const EdgeMap& map = map_;
    const double reach = params_.support_distance + 0.005 * d_.a * f;
    // As in measure_support: a sample with no edge pixel near its own finds none.
    const bool screened = !map.near.empty() && reach < EdgeMap::kNearRadius - 1e-6;
    // And the wide screen of measure_support: under twice that reach every step lies within
    // kNearRadius (less the margin), along each axis, of one of the points 0 and ±2 px along
    // the normal, and where the near map is clear at all three the steps find nothing.
    const bool screened_wide =
        !map.near.empty() && !screened && reach < 2 * EdgeMap::kNearRadius - 1e-6;
    const int width = map.width, height = map.height;
    const double x_max = width - 2, y_max = height - 2, most_missed = (1 - need) * kPitSamples;
    const unsigned char* const near = map.near.data;
    int inside = 0, supported = 0, missed = 0;
    for (int i = 0; i < kPitSamples; ++i) {
      if (missed > most_missed) return false;
      const double px = d_.centre.x() + f * rays_[4 * i];
      const double py = d_.centre.y() + f * rays_[4 * i + 1];
      if (px < 1 || py < 1 || px > x_max || py > y_max) continue;
      ++inside;
      if (screened &&
          near[size_t(step_pixel(py + 0.5)) * width + size_t(step_pixel(px + 0.5))] == 0) {
        ++missed;
        continue;
      }
      const double nx = rays_[4 * i + 2], ny = rays_[4 * i + 3];
      if (screened_wide) {
        bool none_near = true;
        for (double o = -2; o <= 2 && none_near; o += 2) {
          const int x = step_pixel(px + o * nx + 0.5), y = step_pixel(py + o * ny + 0.5);
          none_near = x >= 0 && y >= 0 && x < width && y < height &&
                      near[size_t(y) * width + x] == 0;
        }
        if (none_near) {
          ++missed;
          continue;
        }
      }
      // The steps in measure_support's order, each pixel looked at once per side.
      auto probe = [&](int x, int y) {
        const int k = map.at(x, y);
        if (k < 0) return false;
        const EdgePoint& q = map.points[k];
        if (std::abs((q.x - px) * nx + (q.y - py) * ny) > reach) return false;
        const double c = q.nx * nx + q.ny * ny;  // > 0: brighter outside
        return polarity > 0   ? -c >= min_cos_
               : polarity < 0 ? c >= min_cos_
                              : std::abs(c) >= min_cos_;
      };
      int out_x = step_pixel(px + 0.5), out_y = step_pixel(py + 0.5);
      int in_x = out_x, in_y = out_y;
      bool hit = probe(out_x, out_y);
      for (double s = 0.5; s <= reach && !hit; s += 0.5) {
        const int x = step_pixel(px + s * nx + 0.5), y = step_pixel(py + s * ny + 0.5);
        if (x != out_x || y != out_y) {
          out_x = x;
          out_y = y;
          if ((hit = probe(x, y))) break;
        }
        const int u = step_pixel(px - s * nx + 0.5), v = step_pixel(py - s * ny + 0.5);
        if (u != in_x || v != in_y) {
          in_x = u;
          in_y = v;
          hit = probe(u, v);
        }
      }
      supported += hit;
      missed += !hit;
    }
    return inside > 0 && supported >= need * inside;
  }

 private:
  const EdgeMap& map_;
  const DetectionParams& params_;
  const Detection& d_;
  std::array<double, 4 * kPitSamples> rays_;  // per sample: p − c, the unit normal
  double min_cos_ = 0;
};

}  // namespace

bool outer_outline(const EdgeMap& map, const DetectionParams& params, const Detection& d,
                   Detection& outer) {
  if (d.polarity == 0) return false;
  bool found = false;
  double contrast = -1;  // of the detection's own edge, measured when first needed
  // Most detections have no outer edge: the estimate tells, before the walk.
  const Concentric concentric(map, params, d);
  for (int k = 1; k <= kOuterSteps; ++k) {
    const double f = 1 + k * kOuterStep;
    const Ellipse e = scaled_ellipse(d, f);
    Support m;
    const double need = kConfirmShare * params.min_score;
    if (!concentric.reaches(f, -d.polarity, kOuterEstimate * need)) continue;
    measure_support<false>(map, e, -d.polarity, params, m, need);
    if (m.score < need) continue;
    Detection c = d;
    c.a = e.a;
    c.b = e.b;
    c.theta = e.theta;
    c.polarity = -d.polarity;
    c.score = 0;
    if (!confirm_at_full_scale(map, params, c) || c.score < params.min_score ||
        c.b < d.b * (1 + 0.5 * kOuterStep)) {
      continue;
    }
    // A halo's shading round a bright or dark object is no outline: the outer edge must have
    // the contrast of an edge beside the inner one, as a twin must (kTwinContrast).
    if (contrast < 0) {
      measure_support(map, ellipse_of(d), d.polarity, params, m);
      contrast = median_magnitude(map, m.supporters);
    }
    measure_support(map, ellipse_of(c), c.polarity, params, m);
    if (median_magnitude(map, m.supporters) < kTwinContrast * contrast) continue;
    if (!found || c.score > outer.score) outer = c;
    found = true;
  }
  return found;
}

// The ellipse of d scaled by f about its centre.
Ellipse scaled_ellipse(const Detection& d, double f) {
  Ellipse e;
  e.centre = d.centre;
  e.a = d.a * f;
  e.b = d.b * f;
  e.angle = d.angle;
  e.theta = ellipse_theta(e.centre, e.a, e.b, e.angle);
  return e;
}

void count_edged(const EdgeMap& map, const Detection& d, double f, int n, int& inside,
                 int& edged) {
  const double cu = std::cos(d.angle), su = std::sin(d.angle);
  for (int i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / n, ct = std::cos(t), st = std::sin(t);
    const double x = d.centre.x() + f * (d.a * ct * cu - d.b * st * su);
    const double y = d.centre.y() + f * (d.a * ct * su + d.b * st * cu);
    if (x < 1 || y < 1 || x > map.width - 2 || y > map.height - 2) continue;
    ++inside;
    edged += map.at(floor_to_int(x + 0.5), floor_to_int(y + 0.5)) >= 0;
  }
}

bool ring_outline(const EdgeMap& map, const DetectionParams& params, const Detection& d,
                  Detection& outer) {
  if (d.polarity == 0) return false;
  // The concentric scale best supported by edges of either polarity.
  double best_f = 0, best_score = 0;
  const double step = std::min(kRingOutlineStep, params.support_distance / d.b);
  Support m;
  // Scales whose walk would reach the detection's own edge are no band.
  const double from = std::max(kRingOutlineFrom, 1 + 2 * params.support_distance / d.b);
  // Most detections have no outline round them: the estimate tells, before the walk.
  const Concentric concentric(map, params, d);
  for (double f = from; f <= kRingOutlineTo + 1e-9; f += step) {
    if (!concentric.reaches(f, 0, kOuterEstimate * params.min_score)) continue;
    const Ellipse e = scaled_ellipse(d, f);
    const double need = std::max(params.min_score, best_score);
    measure_support<false>(map, e, 0, params, m, need);
    if (m.score <= need) continue;
    best_f = f;
    best_score = m.score;
  }
  if (best_f == 0) return false;
  // The band between is of one colour: the ellipses through its middle half meet hardly any
  // edge pixel.
  {
    const int n = std::max(32, static_cast<int>(2 * M_PI * d.b * best_f / 2));
    int inside = 0, edged = 0;
    for (const double g : {0.3, 0.5, 0.7})
      count_edged(map, d, 1 + g * (best_f - 1), n, inside, edged);
    if (inside == 0 || edged > kRingBandEdges * inside) return false;
  }
  Ellipse e = scaled_ellipse(d, best_f);
  measure_support(map, e, 0, params, m);
  Ellipse refit;
  if (fit_direct(map, m.supporters, kMaxRefitPoints, refit) &&
      (refit.centre - e.centre).norm() <= 0.1 * e.b && std::abs(refit.b - e.b) <= 0.1 * e.b &&
      std::abs(refit.a - e.a) <= 0.1 * e.a) {
    Support r;
    measure_support(map, refit, 0, params, r);
    if (r.score >= m.score) {
      e = refit;
      m = std::move(r);
    }
  }
  // The inner side of a letter's stroke (a G) has its outer side as such an outline; it is
  // one side of a stroke, which goes.
  if (single_stroke_side(map, d, params)) return false;
  // The band is darker or brighter than both its sides, so that part of its outline faces it
  // with the polarity opposite to the inner edge's; a disc lying on a larger one, a step
  // and a step again, has two outlines of one polarity, both objects.
  {
    Support facing;
    measure_support<false>(map, e, -d.polarity, params, facing);
    if (facing.score < kRingFacing) return false;
  }
  // A halo's shading round a bright or dark object is no outline: the outline must have at
  // least kRingContrast of the inner edge's contrast.
  {
    Support own;
    measure_support(map, ellipse_of(d), d.polarity, params, own);
    const double contrast = median_magnitude(map, own.supporters);
    if (median_magnitude(map, m.supporters) < kRingContrast * contrast) return false;
  }
  outer = d;
  set_ellipse(outer, e);
  outer.score = m.score;
  outer.support = static_cast<int>(m.supporters.size());
  outer.polarity = 0;
  return true;
}

namespace {

// The median grey of the image along the ellipse of d with both semi-axes `off` pixels
// longer (shorter when negative); -1 when fewer than half its samples lie inside.
double median_grey_along(const cv::Mat& grey, const Detection& d, double off) {
  const double a = d.a + off, b = d.b + off;
  if (b <= 1) return -1;
  const int n = std::max(32, static_cast<int>(2 * M_PI * b / 2));
  const double cu = std::cos(d.angle), su = std::sin(d.angle);
  std::vector<unsigned char> v;
  v.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / n, ct = std::cos(t), st = std::sin(t);
    const int x = floor_to_int(d.centre.x() + a * ct * cu - b * st * su + 0.5);
    const int y = floor_to_int(d.centre.y() + a * ct * su + b * st * cu + 0.5);
    if (x < 0 || y < 0 || x >= grey.cols || y >= grey.rows) continue;
    v.push_back(grey.at<unsigned char>(y, x));
  }
  if (2 * v.size() < size_t(n)) return -1;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

bool rim_round_ring(const cv::Mat& grey, const EdgeMap& map, const DetectionParams& params,
                    const Detection& inner, const Detection& outer, Detection& outline) {
  if (inner.polarity == 0 || outer.polarity != -inner.polarity || outer.b <= inner.b) {
    return false;
  }
  // A painted ring is whole: both its edges are supported nearly all round.
  if (std::min(inner.score, outer.score) < kRimRingScore) return false;
  Detection rim;
  if (!outer_outline(map, params, outer, rim)) return false;
  // A sign's rim is a border, no wider than the ring it borders: a wider band round a ring
  // is another object (a disc the sign is painted on).
  const double rim_w = rim.b - outer.b, ring_w = outer.b - inner.b;
  if (rim_w > kRimWidth * ring_w) return false;
  // The rim between the ring's outer edge and its own outline is of one grey.
  {
    const double f = 0.5 * (1 + rim.b / outer.b);
    const int n = std::max(32, static_cast<int>(2 * M_PI * outer.b * f / 2));
    int inside = 0, edged = 0;
    count_edged(map, outer, f, n, inside, edged);
    if (inside == 0 || edged > kRingBandEdges * inside) return false;
  }
  {
    const double g_rim = median_grey_along(grey, outer, 0.5 * rim_w);
    const double g_ring = median_grey_along(grey, inner, 0.5 * ring_w);
    const double g_in = median_grey_along(grey, inner, -std::max(2.0, 0.5 * rim_w));
    // A drawn ring on a disc of one grey (a sign's red ring on its white ground, which
    // the rim is part of): the rim has the grey inside the ring. The bright halo round a
    // cell has not: it is another grey again.
    if (g_rim < 0 || g_ring < 0 || g_in < 0 ||
        std::abs(g_in - g_rim) > kRimSameGrey * std::abs(g_ring - g_rim)) {
      return false;
    }
  }
  outline = rim;
  outline.polarity = 0;
  return true;
}

bool pit_of_outline(const EdgeMap& map, const DetectionParams& params, const Detection& d) {
  // Most detections have no outline round them: the estimate tells.
  const Concentric concentric(map, params, d);
  const int polarity = -d.polarity;
  auto estimate = [&](double f) { return concentric.reaches(f, polarity, 0.85 * kPitEnclosure); };
  double contrast = -1;  // of the detection's own edge, measured when first needed
  Support m;
  // Scales a support distance apart at most, so that no outline between two is missed.
  const double step = std::min(kPitStep, params.support_distance / d.b);
  for (double f = kPitFrom; f <= kPitTo + 1e-9; f += step) {
    if (!estimate(f)) continue;
    const Ellipse e = scaled_ellipse(d, f);
    measure_support<false>(map, e, polarity, params, m, kPitEnclosure);
    if (m.score < kPitEnclosure) continue;
    measure_support(map, e, polarity, params, m);
    if (contrast < 0) {
      Support own;
      measure_support(map, ellipse_of(d), d.polarity, params, own);
      contrast = median_magnitude(map, own.supporters);
      if (contrast <= 0) return false;
    }
    if (median_magnitude(map, m.supporters) > contrast) return true;
  }
  return false;
}

bool fit_and_validate(const EdgeMap& map, const std::vector<Arc>& arcs,
                      const Candidate& candidate, const DetectionParams& params,
                      Detection& detection, std::vector<int>& supporters) {
  std::vector<int> pooled = candidate.points;
  if (pooled.empty())
    for (int i : candidate.arcs) {
      pooled.insert(pooled.end(), arcs[i].points.begin(), arcs[i].points.end());
    }
  std::vector<Eigen::Vector2d> pts;
  gather(map, pooled, kMaxFitPoints, pts);
  Ellipse e;
  if (!fit_optimal(pts, e)) return false;
  const double largest = max_axis(map, params);
  auto plausible = [&](const Ellipse& f, double slack) {
    return f.b >= params.min_semi_axis * slack && f.a <= largest / slack &&
           f.a <= kMaxElongation * f.b;
  };
  if (!plausible(e, 0.8)) return false;
  Support m;
  measure_support(map, e, candidate.polarity, params, m, 0.5 * params.min_score);
  if (m.score < 0.5 * params.min_score) return false;
  refit_on_support(
      map, params, candidate.polarity, e, m, [&](const Ellipse& f) { return plausible(f, 0.8); },
      params.min_score);
  double residual = 0;
  auto supported = [&](const Ellipse& f, const Support& s) {
    return plausible(f, 1.0) && s.score >= params.min_score && s.coverage >= kMinCoverage &&
           static_cast<int>(s.supporters.size()) >= kMinSupport;
  };
  auto passes = [&](const Ellipse& f, const Support& s) {
    return supported(f, s) && elliptic_edges(map, f, s, residual);
  };
  if (!passes(e, m)) {
    // Well supported but off the elliptic-edge tests: perhaps an outline with a run-on tail.
    // The converged fit is kept only if it is better supported by a clear margin, as the
    // outline is once the tail no longer pulls the fit off it; a fit that only tightens onto
    // its own pixels (and so passes the tests more easily) is not.
    const double first_score = m.score;
    if (!supported(e, m) ||
        !converge_on_support(
            map, params, candidate.polarity, e, m,
            [&](const Ellipse& f) { return plausible(f, 0.8); }, first_score + kConvergeGain) ||
        m.score < first_score + kConvergeGain || !passes(e, m)) {
      return false;
    }
  }
  set_ellipse(detection, e);
  detection.score = m.score;
  detection.support = static_cast<int>(m.supporters.size());
  detection.residual = residual;
  detection.polarity = candidate.polarity;
  supporters.swap(m.supporters);
  return true;
}

}  // namespace stages
}  // namespace EllipseDetection
