// detection/arcs.cpp
//
// Edge pixels linked into chains, and chains cut into smooth arcs.
//
// Linking walks from a seed pixel along the edge's tangent t = (−ny, nx) (the brighter side
// on the left of the walk), then from the seed the other way; each step goes to the unused
// 8-neighbour ahead whose direction best follows t and whose gradient turns by less than
// 45°, so a sharp corner ends a chain by itself and a blurred one is cut below.
//
// Cutting uses a Douglas–Peucker polygon of the chain's sub-pixel positions: at pixel
// scale every step of an edge turns by multiples of 45°, but the polygon's vertices turn by
// the curve's real turning over the stretch each segment covers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

constexpr float kLinkCos = 0.7071f;  // gradients of linked neighbours within 45°
constexpr float kBesideCos = 0.9f;   // a pixel beside the chain with this gradient is its twin
constexpr double kPolygonTolerance = 1.0;  // pixels
constexpr double kStraightTurnDeg = 3.0;
// A turn this many times both neighbouring turns, and over kJumpMinDeg, is where a curve
// meets another one (an occluder's straight edge, say) at a shallow angle.
constexpr double kJumpRatio = 2.5;
constexpr double kJumpMinDeg = 25.0;
// A vertex between segments whose lengths differ more than this many times is where a
// curve's turning changes abruptly (the rounded corner of a rectangle between two sides):
// along a smooth curve the polygon's segments lengthen and shorten gradually.
constexpr double kSegmentRatio = 4.0;
// A closed chain shorter than this (a circle of radius 13, whose polygon turns by about
// kCornerDeg per vertex) is kept whole despite corners.
constexpr double kSmallClosedLength = 80.0;
constexpr double kDegree = M_PI / 180.0;

// The neighbour offsets at Chebyshev distance 1 (8) and 2 (16), with their inverse lengths
// (and the offsets as floats, for the walk's products).
struct Offset {
  int dx, dy;
  float inv_len;
  float fx, fy;
};
struct Rings {
  Offset near[8], far[16];
  Rings() {
    int n = 0, f = 0;
    for (int oy = -2; oy <= 2; ++oy) {
      for (int ox = -2; ox <= 2; ++ox) {
        const int r = std::max(std::abs(ox), std::abs(oy));
        const Offset o{ox, oy, 1.0f / std::sqrt(float(ox * ox + oy * oy)), float(ox), float(oy)};
        if (r == 1) near[n++] = o;
        if (r == 2) far[f++] = o;
      }
    }
  }
};
const Rings kRings;
// The diagonal offsets' inverse length, as the ring has it; the walk relies on the ring's
// order of the near offsets (rows from the top, each from the left).
const float kDiagonalInvLen = kRings.near[0].inv_len;

// What the walk looks up, by pixel (y · width + x): whether an edge pixel is there that no
// chain has taken yet, its unit gradient, its entry in the map's points; and the rings'
// offsets as steps in those arrays. The gradients are copies of the points' (the same
// floats), kept by pixel so that a step's neighbours are read straight from where they are,
// not through their entries: the walk goes pixel to pixel, each step's reads waiting on the
// last step's choice, and an extra level of reads per step was most of its time.
struct Grid {
  int width = 0, height = 0;
  unsigned char* free = nullptr;  // non-zero: an edge pixel in no chain yet
  const float* normal = nullptr;  // nx, ny per pixel (where an edge pixel is)
  const int* index = nullptr;
  long near[8], far[16];
};

// The grid's per-pixel arrays (9 bytes a pixel), kept per thread from one call to the next
// for images of up to kMaxKeptPixels (a 3072 x 2048 one; larger images' arrays are made
// anew for each call, and their page faults then cost about as much as the walk). They are
// not cleared when made: the edge flags are copied whole, and a gradient is read only where
// the flags mark an edge pixel, whose gradient is written.
class GridStore {
 public:
  void make(const EdgeMap& map, Grid& g) {
    const size_t n = size_t(map.width) * map.height;
    if (capacity_ < n) {
      free_.reset(new unsigned char[n]);
      normal_.reset(new float[2 * n]);
      capacity_ = n;
    }
    std::memcpy(free_.get(), map.edge.data, n);
    float* normal = normal_.get();
    for (const EdgePoint& p : map.points) {
      const size_t i = size_t(p.py) * map.width + p.px;
      normal[2 * i] = p.nx;
      normal[2 * i + 1] = p.ny;
    }
    g.width = map.width;
    g.height = map.height;
    g.free = free_.get();
    g.normal = normal;
    g.index = map.index.get();
    for (int i = 0; i < 8; ++i) g.near[i] = long(kRings.near[i].dy) * map.width + kRings.near[i].dx;
    for (int i = 0; i < 16; ++i) g.far[i] = long(kRings.far[i].dy) * map.width + kRings.far[i].dx;
  }
  void trim() {
    if (capacity_ > kMaxKeptPixels) {
      free_.reset();
      normal_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr size_t kMaxKeptPixels = size_t(3072) * 2048;  // 57 MB
  std::unique_ptr<unsigned char[]> free_;
  std::unique_ptr<float[]> normal_;
  size_t capacity_ = 0;
};

GridStore& grid_store() {
  thread_local GridStore s;
  return s;
}

// False when none of the 16 pixels two steps from the pixel at (x, y) (index here) is free:
// then the walk's step across a gap has nothing to look at, whatever its direction. Only
// said inside the image by two pixels; nearer the border, true.
inline bool far_ring_may_be_free(const Grid& g, long here, int x, int y) {
  if (x < 2 || y < 2 || x + 2 >= g.width || y + 2 >= g.height) return true;
  const unsigned char* const r = g.free + here;
  const long w = g.width;
  uint32_t top, bottom;  // x − 2 … x + 1 of the rows two up and two down
  std::memcpy(&top, r - 2 * w - 2, 4);
  std::memcpy(&bottom, r + 2 * w - 2, 4);
  return (top | bottom | r[-2 * w + 2] | r[2 * w + 2] | r[-w - 2] | r[-w + 2] | r[-2] | r[2] |
          r[w - 2] | r[w + 2]) != 0;
}

// False when none of the 8 neighbours of the pixel at index here (off the border) is free.
inline bool near_ring_may_be_free(const Grid& g, long here) {
  const unsigned char* const r = g.free + here;
  const long w = g.width;
  uint16_t above, below;  // x − 1 and x of the rows above and below
  std::memcpy(&above, r - w - 1, 2);
  std::memcpy(&below, r + w - 1, 2);
  return (above | below | r[-w + 1] | r[w + 1] | r[-1] | r[1]) != 0;
}

// Walks from the edge pixel at (x, y) along +t (dir = 1) or −t (dir = −1), taking the
// pixels reached and appending their entries to out. A step goes to an 8-neighbour, or,
// when none qualifies, across a one-pixel gap to a pixel two steps away (noise leaves such
// gaps in weak edges).
void walk(const Grid& g, int x, int y, int dir, std::vector<int>& out) {
  const unsigned char* const edge_free = g.free;
  unsigned char* const take = g.free;
  const float* const normal = g.normal;
  long here = long(y) * g.width + x;
  float cnx = normal[2 * here], cny = normal[2 * here + 1];
  for (;;) {
    const float tx = -cny * dir, ty = cnx * dir;
    // Edge pixels are off the image's border, so their 8-neighbours are inside it.
    // Each near offset's (o · t) / |o| and |o · n| / |o|, in the ring's order (−1, −1) (0, −1)
    // (1, −1) (−1, 0) (1, 0) (−1, 1) (0, 1) (1, 1), written out: the offsets' components are
    // ±1 and 0, whose products are exact, so these are the very numbers the ring's offsets
    // give, with a quarter of the arithmetic (opposite offsets share |o · n|).
    const float d = kDiagonalInvLen;
    const float ahead[8] = {-(tx + ty) * d, -ty, (tx - ty) * d, -tx, tx, (ty - tx) * d, ty, (tx + ty) * d};
    const float along_sum = std::abs(cnx + cny) * d, along_diff = std::abs(cnx - cny) * d;
    const float across[8] = {along_sum,  std::abs(cny), along_diff, std::abs(cnx),
                             std::abs(cnx), along_diff, std::abs(cny), along_sum};
    long best = -1;
    int best_dx = 0, best_dy = 0;
    float best_score = 0.2f;
    // None of the 8 neighbours free (where a walk ends, mostly): neither a step nor a twin.
    const bool near_free = near_ring_may_be_free(g, here);
    for (int i = 0; i < 8 && near_free; ++i) {
      const float score = ahead[i];
      if (score <= best_score) continue;  // ahead, not sideways
      const long p = here + g.near[i];
      if (!edge_free[p]) continue;
      if (normal[2 * p] * cnx + normal[2 * p + 1] * cny < kLinkCos) continue;
      best_score = score;
      best = p;
      best_dx = kRings.near[i].dx;
      best_dy = kRings.near[i].dy;
    }
    if (best < 0 && far_ring_may_be_free(g, here, x, y)) {
      best_score = 0.7f;
      for (int i = 0; i < 16; ++i) {
        const Offset& o = kRings.far[i];
        const float score = (o.fx * tx + o.fy * ty) * o.inv_len;
        if (score <= best_score) continue;
        const int qx = x + o.dx, qy = y + o.dy;
        if (qx < 0 || qy < 0 || qx >= g.width || qy >= g.height) continue;
        const long p = here + g.far[i];
        if (!edge_free[p]) continue;
        if (normal[2 * p] * cnx + normal[2 * p + 1] * cny < kLinkCos) continue;
        best_score = score;
        best = p;
        best_dx = o.dx;
        best_dy = o.dy;
      }
    }
    // Where the suppression left the edge two pixels thick, the pixel beside this one
    // (along the gradient, with the same gradient) is the same edge: it joins no chain.
    for (int i = 0; i < 8 && near_free; ++i) {
      if (across[i] < 0.7f) continue;
      const long p = here + g.near[i];
      if (!edge_free[p] || p == best) continue;
      if (normal[2 * p] * cnx + normal[2 * p + 1] * cny >= kBesideCos) take[p] = 0;
    }
    if (best < 0) return;
    take[best] = 0;
    out.push_back(g.index[best]);
    here = best;
    x += best_dx;
    y += best_dy;
    cnx = normal[2 * here];
    cny = normal[2 * here + 1];
  }
}

}  // namespace

void simplify(const std::vector<Eigen::Vector2d>& p, int first, int last, double tolerance,
              std::vector<int>& v) {
  // Iterative, so that a long chain cannot exhaust the stack. The work lists are kept per
  // thread: a call per chain, most chains short.
  thread_local std::vector<std::pair<int, int>> stack;
  thread_local std::vector<int> found;
  stack.assign(1, {first, last});
  found.clear();
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (j - i < 2) continue;
    const Eigen::Vector2d d = p[j] - p[i];
    const double len = d.norm();
    double worst = -1;
    int at = -1;
    for (int k = i + 1; k < j; ++k) {
      const Eigen::Vector2d r = p[k] - p[i];
      const double dist = len > 1e-9 ? std::abs(d.x() * r.y() - d.y() * r.x()) / len : r.norm();
      if (dist > worst) {
        worst = dist;
        at = k;
      }
    }
    if (worst > tolerance) {
      found.push_back(at);
      stack.push_back({i, at});
      stack.push_back({at, j});
    }
  }
  std::sort(found.begin(), found.end());
  v.insert(v.end(), found.begin(), found.end());
}

namespace {

double signed_turn(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
  const Eigen::Vector2d u = b - a, w = c - b;
  return std::atan2(u.x() * w.y() - u.y() * w.x(), u.dot(w));
}

// Makes an arc of chain positions first … last (inclusive) if it is long and curved enough.
void emit(const EdgeMap& map, const Chain& chain, const std::vector<Eigen::Vector2d>& p,
          const std::vector<int>& vertices, int v_first, int v_last, double turn, bool closed,
          std::vector<Arc>& arcs) {
  double length = 0;
  for (int k = v_first; k < v_last; ++k) length += (p[vertices[k + 1]] - p[vertices[k]]).norm();
  if (length < kMinArcLength || std::abs(turn) < kMinArcTurnDeg * kDegree) return;
  Arc arc;
  arc.length = length;
  arc.closed = closed;
  const int first = vertices[v_first], last = vertices[v_last];
  arc.points.assign(chain.points.begin() + first, chain.points.begin() + last + 1);
  // Polarity: does the gradient near the middle point towards the centre of curvature?
  // The curve turns towards +rot90(walk direction) for a positive turn.
  const int mid = (first + last) / 2;
  const Eigen::Vector2d step = p[std::min(mid + 1, last)] - p[std::max(mid - 1, first)];
  const Eigen::Vector2d inward = (turn > 0 ? 1.0 : -1.0) * Eigen::Vector2d(-step.y(), step.x());
  const EdgePoint& m = map.points[chain.points[mid]];
  arc.polarity = m.nx * inward.x() + m.ny * inward.y() > 0 ? 1 : -1;
  arcs.push_back(std::move(arc));
}

}  // namespace

void link_chains(const EdgeMap& map, std::vector<Chain>& chains) {
  chains.clear();
  if (map.points.empty()) return;
  GridStore& store = grid_store();
  Grid grid;
  store.make(map, grid);
  std::vector<int> forward, backward;
  for (int s = 0; s < static_cast<int>(map.points.size()); ++s) {
    const EdgePoint& seed = map.points[s];
    unsigned char& seed_free = grid.free[size_t(seed.py) * map.width + seed.px];
    if (!seed_free) continue;
    seed_free = 0;
    forward.assign(1, s);
    backward.clear();
    walk(grid, seed.px, seed.py, 1, forward);
    walk(grid, seed.px, seed.py, -1, backward);
    if (forward.size() + backward.size() < 3) continue;
    Chain c;
    c.points.reserve(forward.size() + backward.size());
    c.points.assign(backward.rbegin(), backward.rend());
    c.points.insert(c.points.end(), forward.begin(), forward.end());
    const EdgePoint& a = map.points[c.points.front()];
    const EdgePoint& b = map.points[c.points.back()];
    c.closed = c.points.size() >= 8 && std::abs(a.px - b.px) <= 2 && std::abs(a.py - b.py) <= 2;
    chains.push_back(std::move(c));
  }
  store.trim();
}

void split_into_arcs(const EdgeMap& map, const std::vector<Chain>& chains,
                     std::vector<Arc>& arcs) {
  arcs.clear();
  std::vector<Eigen::Vector2d> p;
  std::vector<int> vertices;
  std::vector<double> turns;
  std::vector<char> corners;
  for (const Chain& chain : chains) {
    const int n = static_cast<int>(chain.points.size());
    p.resize(n);
    for (int k = 0; k < n; ++k) {
      const EdgePoint& e = map.points[chain.points[k]];
      p[k] = Eigen::Vector2d(e.x, e.y);
    }
    vertices.assign(1, 0);
    simplify(p, 0, n - 1, kPolygonTolerance, vertices);
    vertices.push_back(n - 1);
    const int nv = static_cast<int>(vertices.size());
    turns.assign(nv, 0.0);
    for (int k = 1; k + 1 < nv; ++k) {
      turns[k] = signed_turn(p[vertices[k - 1]], p[vertices[k]], p[vertices[k + 1]]);
    }

    // Where the polygon has a corner: a sharp turn, a turn far sharper than its
    // neighbours', or a sudden change of segment length.
    corners.assign(nv, 0);
    bool any_corner = false;
    for (int k = 1; k + 1 < nv; ++k) {
      const double t = std::abs(turns[k]);
      const double before = k > 1 ? std::abs(turns[k - 1]) : 0.0;
      const double after = k + 2 < nv ? std::abs(turns[k + 1]) : 0.0;
      const bool jump = t > kJumpMinDeg * kDegree && t > kJumpRatio * std::max(before, after);
      const double l0 = (p[vertices[k]] - p[vertices[k - 1]]).norm();
      const double l1 = (p[vertices[k + 1]] - p[vertices[k]]).norm();
      const bool abrupt = t > kStraightTurnDeg * kDegree &&
                          std::max(l0, l1) > kSegmentRatio * std::min(l0, l1);
      corners[k] = t > kCornerDeg * kDegree || jump || abrupt;
      any_corner = any_corner || corners[k];
    }

    // A closed chain that turns one way all round is kept whole when it has no corner, or
    // is small (at pixel scale a small ellipse's polygon is all corners).
    if (chain.closed) {
      int sign = 0;
      bool one_way = true;
      double total = 0, length = 0;
      for (int k = 1; k + 1 < nv; ++k) {
        total += turns[k];
        if (std::abs(turns[k]) < kStraightTurnDeg * kDegree) continue;
        const int s = turns[k] > 0 ? 1 : -1;
        if (sign != 0 && s != sign) one_way = false;
        sign = s;
      }
      for (int k = 0; k + 1 < nv; ++k) length += (p[vertices[k + 1]] - p[vertices[k]]).norm();
      if (one_way && std::abs(total) > M_PI && (!any_corner || length < kSmallClosedLength)) {
        emit(map, chain, p, vertices, 0, nv - 1, total, true, arcs);
        continue;
      }
    }

    // Cut at corners and inflections.
    int start = 0, sign = 0;
    double total = 0;
    for (int k = 1; k + 1 < nv; ++k) {
      const double t = turns[k];
      const int s = std::abs(t) < kStraightTurnDeg * kDegree ? 0 : (t > 0 ? 1 : -1);
      if (corners[k] || (s != 0 && sign != 0 && s != sign)) {
        emit(map, chain, p, vertices, start, k, total, false, arcs);
        start = k;
        total = corners[k] ? 0.0 : t;
        sign = corners[k] ? 0 : s;
        continue;
      }
      total += t;
      if (s != 0) sign = s;
    }
    emit(map, chain, p, vertices, start, nv - 1, total, false, arcs);
  }
}

}  // namespace stages
}  // namespace EllipseDetection
