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
bool lies_on(const EdgeMap& map, const Arc& arc, const Ellipse& e, int pol) {
  const double tolerance = kJoinDistance + kJoinFraction * e.b;
  const int n = static_cast<int>(arc.points.size());
  int passed = 0;
  for (int s = 0; s < kProbePoints; ++s) {
    const EdgePoint& p = map.points[arc.points[(s * (n - 1)) / (kProbePoints - 1)]];
    if (sampson_distance(e, p.x, p.y) > tolerance) continue;
    const Eigen::Vector2d out = outward_normal(e, p.x, p.y);
    const double c = p.nx * out.x() + p.ny * out.y();
    if (pol > 0 ? -c >= kJoinCos : c >= kJoinCos) ++passed;
  }
  return passed >= kProbePass;
}

double rms_distance(const EdgeMap& map, const std::vector<int>& points, const Ellipse& e) {
  const size_t step = std::max<size_t>(1, points.size() / kUnionFitPoints);
  double sum = 0;
  int count = 0;
  for (size_t k = 0; k < points.size(); k += step) {
    const EdgePoint& p = map.points[points[k]];
    const double d = sampson_distance(e, p.x, p.y);
    sum += d * d;
    ++count;
  }
  return count > 0 ? std::sqrt(sum / count) : HUGE_VAL;
}

}  // namespace

void group_arcs(const EdgeMap& map, const std::vector<Arc>& arcs,
                const DetectionParams& params, std::vector<Candidate>& candidates) {
  candidates.clear();
  const int n = static_cast<int>(arcs.size());
  Grid grid;
  grid.cols = std::max(1, (map.width + kCell - 1) / kCell);
  grid.rows = std::max(1, (map.height + kCell - 1) / kCell);
  grid.cells.assign(size_t(grid.cols) * grid.rows, {});
  for (int i = 0; i < n; ++i) {
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (int k : arcs[i].points) {
      const EdgePoint& p = map.points[k];
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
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
  std::vector<int> stamp(n, -1), nearby, pooled;
  for (int seed : order) {
    const Arc& s = arcs[seed];
    if (s.length < kMinSeedLength) break;  // the rest are shorter
    Ellipse e;
    // The seed's ends are left out of its fit: where an arc was cut from its chain (by a
    // junction with an occluder's edge) its last pixels bend towards the other edge.
    const size_t trim = s.points.size() / kSeedTrim;
    const std::vector<int> middle(s.points.begin() + trim, s.points.end() - trim);
    if (!fit_direct(map, middle, kSeedFitPoints, e)) continue;
    if (e.b < 0.5 * params.min_semi_axis || e.a > 2 * largest) continue;

    // Arcs in the cells that the ellipse's box (with the join tolerance) covers.
    const double reach = kJoinDistance + kJoinFraction * e.b;
    const double ca = std::cos(e.angle), sa = std::sin(e.angle);
    const double hx = std::hypot(e.a * ca, e.b * sa) + reach;
    const double hy = std::hypot(e.a * sa, e.b * ca) + reach;
    int cx0, cy0, cx1, cy1;
    grid.cell_range(e.centre.x() - hx, e.centre.y() - hy, e.centre.x() + hx, e.centre.y() + hy,
                    cx0, cy0, cx1, cy1);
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
    for (int j : nearby) {
      if (!lies_on(map, arcs[j], e, s.polarity)) continue;
      const size_t before = pooled.size();
      pooled.insert(pooled.end(), arcs[j].points.begin(), arcs[j].points.end());
      Ellipse joined;
      if (fit_direct(map, pooled, kUnionFitPoints, joined) &&
          rms_distance(map, pooled, joined) <= kUnionRms) {
        e = joined;
        c.arcs.push_back(j);
        c.length += arcs[j].length;
      } else {
        pooled.resize(before);
      }
    }
    std::sort(c.arcs.begin(), c.arcs.end());
    if (seen.insert(c.arcs).second) candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& p, const Candidate& q) { return p.length > q.length; });
}

}  // namespace stages
}  // namespace EllipseDetection
