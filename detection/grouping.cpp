// detection/grouping.cpp
//
// Arcs grouped into ellipse candidates. The arcs of one ellipse are often far apart along
// its outline (an occluder, a shadow, a highlight in between), so grouping is geometric:
// the seed arc's own ellipse-specific fit says where the rest of its ellipse would be, and
// an arc joins when it lies there with the seed's gradient polarity (an ellipse brighter
// than its surround has every gradient pointing inwards, whatever cuts its outline). Two
// concentric circles are kept apart by the distance test (their radii differ by more than
// the tolerance) and, for the two edges of a ring, by polarity.
//
// Only arcs whose boxes meet the seed ellipse's box are tried (a grid of 32-pixel cells),
// so the work follows the number of arcs near each seed, not the square of all of them.
#include <algorithm>
#include <cmath>
#include <set>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

constexpr int kCell = 32;               // grid cell, pixels
constexpr int kSeedFitPoints = 64;
constexpr int kUnionFitPoints = 128;
constexpr int kProbePoints = 8;         // points of a joining arc tested
constexpr int kProbePass = 7;           // of which must pass
constexpr double kJoinDistance = 2.0;   // pixels, plus kJoinFraction of the ellipse's b
constexpr double kJoinFraction = 0.25;  // (a seed arc's own fit is rough: the fit of the
                                        // union decides)
constexpr double kJoinCos = 0.7;        // gradient within 45° of the normal
constexpr double kUnionRms = 1.5;       // pixels
constexpr double kMinSeedLength = 12.0; // pixels
constexpr size_t kSeedTrim = 8;         // 1/8 of a seed's pixels at each end left unfitted
constexpr double kPairMinLength = 40.0; // pixels, each arc of a pair fitted together
// A pair's joint fit is tight already (kPairRms on the arcs' middles), so the arcs it gathers
// must lie within kJoinDistance + kPairJoinFraction of its b, not a seed's loose reach: on a
// large ellipse that reach takes in most arcs of the picture, each refitting the union.
constexpr double kPairJoinFraction = 0.05;
// The reach of a second try for a pair that gathered nothing within kPairJoinFraction.
constexpr double kPairWideFraction = 0.25;
constexpr int kPairTries = 6;           // partners fitted per lone seed, longest first
constexpr double kPairReach = 1.5;      // partners within this many seed lengths of its box
constexpr double kPairSide = 2.0;       // pixels an arc may cross the other's chord
constexpr double kPairRms = 0.5;        // pixels, the joint fit on the two arcs' middles
constexpr double kPairOwnOff = 0.5;     // each arc's own fit this far off the joint one
                                        // (centre by b, a and b relatively)

struct Grid {
  int cols = 0, rows = 0;
  std::vector<std::vector<int>> cells;
  void cell_range(double x0, double y0, double x1, double y1, int& cx0, int& cy0, int& cx1,
                  int& cy1) const {
    auto clampi = [](double v, int hi) { return std::max(0, std::min(hi, int(std::floor(v)))); };
    cx0 = clampi(x0 / kCell, cols - 1);
    cx1 = clampi(x1 / kCell, cols - 1);
    cy0 = clampi(y0 / kCell, rows - 1);
    cy1 = clampi(y1 / kCell, rows - 1);
  }
};

// The outward unit normal of e at (x, y) (the conic's gradient, turned away from the centre).
Eigen::Vector2d outward_normal(const Ellipse& e, double x, double y) {
  const EllipseFitting::Vector6d& t = e.theta;
  Eigen::Vector2d g(t(0) * x + t(1) * y + kDetectionF0 * t(3),
                    t(1) * x + t(2) * y + kDetectionF0 * t(4));
  if (g.dot(Eigen::Vector2d(x, y) - e.centre) < 0) g = -g;
  const double n = g.norm();
  return n > 0 ? Eigen::Vector2d(g / n) : Eigen::Vector2d::Zero();
}

// Do the arc's sampled points lie on e with gradients along its normal, of polarity pol?
// (Decided once more probes have failed than may: the rest cannot make up for them.)
bool lies_on(const EdgeMap& map, const Arc& arc, const Ellipse& e, int pol,
             double fraction = kJoinFraction) {
  const double tolerance = kJoinDistance + fraction * e.b;
  const int n = static_cast<int>(arc.points.size());
  int failed = 0;
  for (int s = 0; s < kProbePoints && failed <= kProbePoints - kProbePass; ++s) {
    const EdgePoint& p = map.points[arc.points[(s * (n - 1)) / (kProbePoints - 1)]];
    bool passes = false;
    if (sampson_distance(e, p.x, p.y) <= tolerance) {
      const Eigen::Vector2d out = outward_normal(e, p.x, p.y);
      const double c = p.nx * out.x() + p.ny * out.y();
      passes = pol > 0 ? -c >= kJoinCos : c >= kJoinCos;
    }
    if (!passes) ++failed;
  }
  return failed <= kProbePoints - kProbePass;
}

// The square of sampson_distance, without its square root (and hypot's care for overflow,
// which coordinates in pixels and a unit θ do not need).
double squared_sampson_distance(const Ellipse& e, double x, double y) {
  double q, gx, gy;
  conic_at(e, x, y, q, gx, gy);
  const double g2 = gx * gx + gy * gy;
  return g2 > 0 ? q * q / g2 : HUGE_VAL;
}

// Is the RMS Sampson distance of the points (at most 2 kUnionFitPoints of them, at equal
// steps) from e at most limit? The sum of squares only grows, so once it is clearly over
// limit² times the count the answer is no, whatever the rest; otherwise the RMS is made in
// full and compared.
bool rms_within(const EdgeMap& map, const std::vector<int>& points, const Ellipse& e,
                double limit) {
  const size_t step = std::max<size_t>(1, points.size() / kUnionFitPoints);
  const size_t total = (points.size() + step - 1) / step;
  const double clearly_over = 1.000001 * limit * limit * double(total);
  double sum = 0;
  int count = 0;
  for (size_t k = 0; k < points.size(); k += step) {
    const EdgePoint& p = map.points[points[k]];
    sum += squared_sampson_distance(e, p.x, p.y);
    ++count;
    if (sum > clearly_over) return false;
  }
  return (count > 0 ? std::sqrt(sum / count) : HUGE_VAL) <= limit;
}

// The middle of an arc, without 1/kSeedTrim of its pixels at each end.
std::vector<int> middle_of(const Arc& arc) {
  const size_t trim = arc.points.size() / kSeedTrim;
  return std::vector<int>(arc.points.begin() + trim, arc.points.end() - trim);
}

// Does arc q lie on the inner side of arc p's chord? On a convex outline the chord between
// an arc's ends separates the arc from the rest of the outline, so of two arcs of one
// ellipse each lies on the other's inner side (where its centre of curvature is).
bool inside_chord(const EdgeMap& map, const Arc& p, const Arc& q) {
  const EdgePoint& p0 = map.points[p.points.front()];
  const EdgePoint& p1 = map.points[p.points.back()];
  const EdgePoint& pm = map.points[p.points[p.points.size() / 2]];
  const Eigen::Vector2d a(p0.x, p0.y), d(p1.x - p0.x, p1.y - p0.y);
  const double len = d.norm();
  if (len < 1) return false;
  const Eigen::Vector2d n(-d.y() / len, d.x() / len);
  const double bulge = n.dot(Eigen::Vector2d(pm.x, pm.y) - a);
  if (std::abs(bulge) < 0.5) return false;  // too flat to tell its sides
  const double sign = bulge > 0 ? -1 : 1;     // towards the centre of curvature
  for (size_t k : {size_t(0), q.points.size() / 2, q.points.size() - 1}) {
    const EdgePoint& r = map.points[q.points[k]];
    if (sign * n.dot(Eigen::Vector2d(r.x, r.y) - a) < -kPairSide) return false;
  }
  return true;
}

// Is the fit f far off the ellipse e (its centre by kPairOwnOff of e's b, or a semi-axis by
// that fraction)?
bool far_off(const Ellipse& f, const Ellipse& e) {
  return (f.centre - e.centre).norm() >= kPairOwnOff * e.b ||
         std::abs(f.a / e.a - 1) >= kPairOwnOff || std::abs(f.b / e.b - 1) >= kPairOwnOff;
}

// The grid cells that e's bounding box, grown by reach, covers.
void box_cells(const Grid& grid, const Ellipse& e, double reach, int& cx0, int& cy0, int& cx1,
               int& cy1) {
  const double ca = std::cos(e.angle), sa = std::sin(e.angle);
  const double hx = std::hypot(e.a * ca, e.b * sa) + reach;
  const double hy = std::hypot(e.a * sa, e.b * ca) + reach;
  grid.cell_range(e.centre.x() - hx, e.centre.y() - hy, e.centre.x() + hx, e.centre.y() + hy,
                  cx0, cy0, cx1, cy1);
}

// The arcs of the pair c's polarity in the cells near e (by reach), but for the pair's own
// two, each once and in rank order.
void arcs_near(const std::vector<Arc>& arcs, const Grid& grid, const std::vector<int>& rank,
               const Ellipse& e, double reach, const Candidate& c, std::vector<int>& nearby) {
  int cx0, cy0, cx1, cy1;
  box_cells(grid, e, reach, cx0, cy0, cx1, cy1);
  nearby.clear();
  for (int cy = cy0; cy <= cy1; ++cy)
    for (int cx = cx0; cx <= cx1; ++cx)
      for (int k : grid.cells[size_t(cy) * grid.cols + cx])
        if (k != c.arcs[0] && k != c.arcs[1] && arcs[k].polarity == c.polarity)
          nearby.push_back(k);
  std::sort(nearby.begin(), nearby.end(), [&](int p, int q) { return rank[p] < rank[q]; });
  nearby.erase(std::unique(nearby.begin(), nearby.end()), nearby.end());
}

// Arc k joins candidate c when the fit of the union (pooled and k's points) holds all of it
// within kUnionRms: e becomes that fit and k is added to c. Otherwise pooled is as it was.
bool try_join(const EdgeMap& map, const std::vector<Arc>& arcs, int k, std::vector<int>& pooled,
              Ellipse& e, Candidate& c) {
  const size_t before = pooled.size();
  pooled.insert(pooled.end(), arcs[k].points.begin(), arcs[k].points.end());
  Ellipse joined;
  if (fit_direct(map, pooled, kUnionFitPoints, joined) &&
      rms_within(map, pooled, joined, kUnionRms)) {
    e = joined;
    c.arcs.push_back(k);
    c.length += arcs[k].length;
    return true;
  }
  pooled.resize(before);
  return false;
}

// Two arcs of one ellipse of which one runs on past the other's end (the upper lid of an eye
// that, past the corner, turns on smoothly along the lid's fold, beside the lower lid's start):
// the run-on end puts the other arc outside its chord, and pulls their joint fit off both. If
// the joint fit of the two middles, f, holds them within kTrimFitRms, each arc is trimmed from
// either end while its end points lie more than kTrimDistance off f (at most kTrimShare of it
// at each end); what is left must lie on the inner side of each other's chord and its own fit
// hold it within kTrimRms. f becomes that fit, ts and tq the trimmed arcs, pooled their points.
// Validation refits on the edge support, where the trimmed ends weigh little.
constexpr double kTrimFitRms = 2.0;    // pixels, the middles' joint fit
constexpr double kTrimDistance = 1.5;  // pixels
constexpr double kTrimShare = 0.3;     // of an arc's points, at each end
constexpr double kTrimRms = 1.0;       // pixels, the trimmed union
constexpr int kTrimTries = 2;          // such pairs fitted per lone seed, longest first

// arc without its ends that lie farther than kTrimDistance off f; returns how many were cut.
size_t trim_ends(const EdgeMap& map, const Arc& arc, const Ellipse& f, Arc& out) {
  const size_t n = arc.points.size();
  const size_t most = static_cast<size_t>(kTrimShare * double(n));
  const double limit = kTrimDistance * kTrimDistance;
  auto off = [&](size_t k) {
    const EdgePoint& p = map.points[arc.points[k]];
    return squared_sampson_distance(f, p.x, p.y) > limit;
  };
  size_t lo = 0, hi = n;
  while (lo < most && off(lo)) ++lo;
  while (n - hi < most && hi > lo + 1 && off(hi - 1)) --hi;
  out.points.assign(arc.points.begin() + lo, arc.points.begin() + hi);
  return lo + (n - hi);
}

bool trim_pair(const EdgeMap& map, const Arc& s, const Arc& q, Ellipse& f,
               std::vector<int>& pooled) {
  pooled = middle_of(s);
  const std::vector<int> other = middle_of(q);
  pooled.insert(pooled.end(), other.begin(), other.end());
  if (!fit_direct(map, pooled, kSeedFitPoints, f) || !rms_within(map, pooled, f, kTrimFitRms))
    return false;
  Arc ts, tq;
  if (trim_ends(map, s, f, ts) + trim_ends(map, q, f, tq) == 0) return false;
  if (!inside_chord(map, ts, tq) || !inside_chord(map, tq, ts)) return false;
  pooled = ts.points;
  pooled.insert(pooled.end(), tq.points.begin(), tq.points.end());
  Ellipse trimmed;
  if (!fit_direct(map, pooled, kUnionFitPoints, trimmed) ||
      !rms_within(map, pooled, trimmed, kTrimRms))
    return false;
  // Trimmed once more against that closer fit, which gives back what the rough first fit
  // cut from the arc that does not run on.
  trim_ends(map, s, trimmed, ts);
  trim_ends(map, q, trimmed, tq);
  std::vector<int> again = ts.points;
  again.insert(again.end(), tq.points.begin(), tq.points.end());
  Ellipse closer;
  if (inside_chord(map, ts, tq) && inside_chord(map, tq, ts) &&
      fit_direct(map, again, kUnionFitPoints, closer) &&
      rms_within(map, again, closer, kTrimRms)) {
    pooled.swap(again);
    trimmed = closer;
  }
  f = trimmed;
  return true;
}

// A pair whose joint fit gathered nothing within its tight reach. Two flat arcs at the ends
// of a large ellipse's minor axis leave the ends of its major axis loosely placed: their
// joint fit can be a few pixels long there (a tyre's, 103 px for 100.5), and the short arc
// that would place them lies just outside that reach. The arcs are tried again within a
// seed's reach until one joins (the union's fit holding all of it within kUnionRms, as for
// a seed); the union's fit is tight again, and the rest must lie within the pair's reach of
// it. pooled holds the pair's points and receives those of the arcs that join.
void widen_pair(const EdgeMap& map, const std::vector<Arc>& arcs, const Grid& grid,
                const std::vector<int>& rank, Ellipse e, std::vector<int>& pooled,
                Candidate& c) {
  std::vector<int> nearby;
  arcs_near(arcs, grid, rank, e, kJoinDistance + kPairWideFraction * e.b, c, nearby);
  double fraction = kPairWideFraction;
  for (int k : nearby) {
    if (!lies_on(map, arcs[k], e, c.polarity, fraction)) continue;
    if (try_join(map, arcs, k, pooled, e, c))
      fraction = kPairJoinFraction;  // the union's fit is tight again
  }
}

}  // namespace

void group_arcs(const EdgeMap& map, const std::vector<Arc>& arcs,
                const DetectionParams& params, std::vector<Candidate>& candidates,
                const std::vector<char>* spent) {
  candidates.clear();
  const int n = static_cast<int>(arcs.size());
  auto is_spent = [&](int i) { return spent != nullptr && (*spent)[i] != 0; };
  Grid grid;
  grid.cols = std::max(1, (map.width + kCell - 1) / kCell);
  grid.rows = std::max(1, (map.height + kCell - 1) / kCell);
  grid.cells.assign(size_t(grid.cols) * grid.rows, {});
  std::vector<Eigen::Vector4d> box(n);  // x0, y0, x1, y1 of each arc
  for (int i = 0; i < n; ++i) {
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (int k : arcs[i].points) {
      const EdgePoint& p = map.points[k];
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
    box[i] = Eigen::Vector4d(x0, y0, x1, y1);
    int cx0, cy0, cx1, cy1;
    grid.cell_range(x0, y0, x1, y1, cx0, cy0, cx1, cy1);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) grid.cells[size_t(cy) * grid.cols + cx].push_back(i);
  }

  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](int p, int q) { return arcs[p].length > arcs[q].length; });
  std::vector<int> rank(n);
  for (int r = 0; r < n; ++r) rank[order[r]] = r;

  const double largest = params.max_semi_axis > 0
                             ? params.max_semi_axis
                             : std::hypot(double(map.width), double(map.height));
  std::set<std::vector<int>> seen;
  std::vector<int> stamp(n, -1), nearby, pooled, lone;
  // Each seed's own fit (its middle, kSeedFitPoints), kept for the pairs, which ask for the
  // same fit of the same points again: 1 fitted, 0 no ellipse, −1 not fitted.
  std::vector<Ellipse> own_fit(n);
  std::vector<signed char> has_own_fit(n, -1);
  for (int seed : order) {
    const Arc& s = arcs[seed];
    if (s.length < kMinSeedLength) break;  // the rest are shorter
    // A spent seed makes no candidate; one long enough to pair is still grown until it
    // gathers an arc, for whether it is lone decides which pairs the other lone seeds try.
    const bool spent_seed = is_spent(seed);
    if (spent_seed && s.length < kPairMinLength) continue;
    Ellipse e;
    // The seed's ends are left out of its fit: where an arc was cut from its chain (by a
    // junction with an occluder's edge) its last pixels bend towards the other edge.
    const std::vector<int> middle = middle_of(s);
    has_own_fit[seed] = fit_direct(map, middle, kSeedFitPoints, e) ? 1 : 0;
    if (has_own_fit[seed]) own_fit[seed] = e;
    if (!has_own_fit[seed] || e.b < 0.5 * params.min_semi_axis || e.a > 2 * largest) {
      if (s.length >= kPairMinLength) lone.push_back(seed);  // too flat for a fit of its own
      continue;
    }

    // Arcs in the cells that the ellipse's box (with the join tolerance) covers.
    int cx0, cy0, cx1, cy1;
    box_cells(grid, e, kJoinDistance + kJoinFraction * e.b, cx0, cy0, cx1, cy1);
    nearby.clear();
    for (int cy = cy0; cy <= cy1; ++cy) {
      for (int cx = cx0; cx <= cx1; ++cx) {
        for (int j : grid.cells[size_t(cy) * grid.cols + cx]) {
          if (j == seed || stamp[j] == seed || arcs[j].polarity != s.polarity) continue;
          stamp[j] = seed;
          nearby.push_back(j);
        }
      }
    }
    std::sort(nearby.begin(), nearby.end(), [&](int p, int q) { return rank[p] < rank[q]; });

    Candidate c;
    c.arcs.push_back(seed);
    c.polarity = s.polarity;
    c.length = s.length;
    pooled = s.points;
    bool doomed = spent_seed;
    for (int j : nearby) {
      if (!lies_on(map, arcs[j], e, s.polarity)) continue;
      // With a spent arc in it the candidate is made for nothing: the rest of its growth
      // (which only ever adds arcs) cannot save it.
      if (try_join(map, arcs, j, pooled, e, c) && (doomed || is_spent(j))) {
        doomed = true;
        break;
      }
    }
    if (c.arcs.size() == 1 && s.length >= kPairMinLength) lone.push_back(seed);
    if (doomed) continue;
    std::sort(c.arcs.begin(), c.arcs.end());
    if (seen.insert(c.arcs).second) candidates.push_back(std::move(c));
  }

  // A seed that gathered nothing may be a long, flat arc of a large ellipse, or one whose
  // ends bend off: its own fit is then far from its ellipse and no other arc lies on it. Such
  // a seed is fitted together with each long arc near it that could share its ellipse (each
  // on the other's inner side), and a tight joint fit gathers the rest as above.
  // They are validated after every other candidate, on what those leave: a joint fit of two
  // arcs is the weaker evidence and must not take the arcs of an ellipse found the usual way.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& p, const Candidate& q) { return p.length > q.length; });
  const size_t usual = candidates.size();
  std::vector<int> partners;
  std::vector<char> is_lone(n, 0);
  for (int seed : lone) is_lone[seed] = 1;
  for (int seed : lone) {
    if (is_spent(seed)) continue;  // every pair of it would hold a spent arc
    const Arc& s = arcs[seed];
    const double r = kPairReach * s.length;
    int cx0, cy0, cx1, cy1;
    grid.cell_range(box[seed](0) - r, box[seed](1) - r, box[seed](2) + r, box[seed](3) + r, cx0,
                    cy0, cx1, cy1);
    partners.clear();
    for (int cy = cy0; cy <= cy1; ++cy) {
      for (int cx = cx0; cx <= cx1; ++cx) {
        for (int j : grid.cells[size_t(cy) * grid.cols + cx]) {
          // Partners are lone too, each pair tried once (from its longer arc).
          if (!is_lone[j] || rank[j] < rank[seed] || stamp[j] == n + seed ||
              arcs[j].polarity != s.polarity)
            continue;
          stamp[j] = n + seed;
          partners.push_back(j);
        }
      }
    }
    std::sort(partners.begin(), partners.end(), [&](int p, int q) { return rank[p] < rank[q]; });
    int tried = 0, trims = 0;
    const std::vector<int> seed_middle = middle_of(s);
    // A lone seed is at least kPairMinLength long, so its own fit was made above.
    const bool has_own = has_own_fit[seed] == 1;
    const Ellipse& own = own_fit[seed];
    for (int j : partners) {
      if (tried >= kPairTries) break;
      Ellipse e;
      bool trimmed = false;
      if (!inside_chord(map, s, arcs[j]) || !inside_chord(map, arcs[j], s)) {
        // Perhaps one arc runs on past the other's end.
        if (trims >= kTrimTries || is_spent(j)) continue;
        ++trims;
        if (!trim_pair(map, s, arcs[j], e, pooled) ||
            e.b < 0.5 * params.min_semi_axis || e.a > 2 * largest)
          continue;
        trimmed = true;
      } else {
        ++tried;  // a spent partner counts among the tries, as it would with its pair made
        if (is_spent(j)) continue;
        pooled = seed_middle;
        const std::vector<int> other = middle_of(arcs[j]);
        pooled.insert(pooled.end(), other.begin(), other.end());
        if (!fit_direct(map, pooled, kUnionFitPoints, e)) continue;
        if (e.b < 0.5 * params.min_semi_axis || e.a > 2 * largest ||
            !rms_within(map, pooled, e, kPairRms))
          continue;
        pooled = s.points;
        pooled.insert(pooled.end(), arcs[j].points.begin(), arcs[j].points.end());
        if (!rms_within(map, pooled, e, kUnionRms)) continue;
      }
      if (!lies_on(map, s, e, s.polarity) ||
          !lies_on(map, arcs[j], e, s.polarity))
        continue;
      // Where one arc's own fit was already close, the other arc did not lie on it: the two
      // are not one ellipse, and their joint fit is a compromise. (A trimmed pair's own fits
      // were pulled off by the run-on ends, which their middles still hold.)
      if (!trimmed &&
          ((has_own && !far_off(own, e)) || (has_own_fit[j] == 1 && !far_off(own_fit[j], e))))
        continue;
      Candidate c;
      c.arcs = {seed, j};
      c.polarity = s.polarity;
      c.length = s.length + arcs[j].length;
      arcs_near(arcs, grid, rank, e, kJoinDistance + kPairJoinFraction * e.b, c, nearby);
      bool doomed = false;
      for (int k : nearby) {
        if (!lies_on(map, arcs[k], e, s.polarity, kPairJoinFraction)) continue;
        if (try_join(map, arcs, k, pooled, e, c) && is_spent(k)) {
          doomed = true;
          break;
        }
      }
      if (doomed) continue;
      if (c.arcs.size() == 2) {
        widen_pair(map, arcs, grid, rank, e, pooled, c);
        if (std::any_of(c.arcs.begin(), c.arcs.end(), is_spent)) continue;
      }
      if (trimmed) c.points = pooled;
      std::sort(c.arcs.begin(), c.arcs.end());
      if (seen.insert(c.arcs).second) candidates.push_back(std::move(c));
    }
  }
  std::stable_sort(candidates.begin() + usual, candidates.end(),
                   [](const Candidate& p, const Candidate& q) { return p.length > q.length; });
}

}  // namespace stages
}  // namespace EllipseDetection
