// detection/mixed_polarity.cpp
//
// Outlines whose polarity changes along them: a disc whose grey lies between its
// background's greys (a disc on a checkerboard, a sign against trees and sky) is brighter
// than the background in some places and darker in others, so the gradient flips between
// pointing in and pointing out wherever the background changes. The grouping, which joins
// arcs of one polarity, finds none of them.
//
// Where the background changes, an edge of the background (a square's side, the horizon)
// runs up to the outline and stops there: a T-junction. The outline's pieces between two
// junctions are short (one square each), and most turn too little for the arc stage, which
// drops a piece that its polygon makes one segment as straight. So this pass works from the
// chains: it cuts them into pieces that bulge (a circle fits them, of a plausible radius),
// and links two pieces only when
//   - they have opposite polarities (the flip),
//   - their facing ends are close, their tangents continue each other and one circle fits
//     the two (consistent curvature, turning the same way),
//   - an edge crossing the outline (its gradient along the outline's tangent) meets the gap
//     between them: the junction.
// A run of at least kMinPieces linked pieces is a candidate, and so is a long piece that turns
// far (its circle alone places the rest) when pieces of the other polarity lie on its circle:
// where the background's change leaves a few pixels unsupported at each flip (patches on a
// ball), no two pieces' ends meet closely enough to link. A candidate's ellipse gathers every
// piece lying on it, is refitted, and is validated with either polarity as support, under rules
// that a textured patch does not meet by chance: the outline well supported and fitted
// closely, both polarities present, each run of one polarity bounded, at both ends, by a
// junction with a crossing edge, and no edge of the other polarity running beside it (the two
// sides of a stroke).
//
// The pass runs only on the edge pixels the ordinary candidates left unspent, and fits
// only runs of linked pieces, which ordinary scenes seldom have.
#include <algorithm>
#include <climits>
#include <cmath>

#include <Eigen/Cholesky>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

constexpr double kDegree = M_PI / 180.0;
constexpr double kPieceTolerance = 1.0;  // Douglas–Peucker, pixels
constexpr double kPieceCornerDeg = 40.0; // a piece is cut where its polygon turns more
constexpr double kMinPieceLength = 9.0;  // pixels
constexpr double kPieceRms = 0.45;       // pixels, a piece's circle fit
constexpr double kMinPieceTurnDeg = 8.0;  // length / radius of a piece
constexpr double kBulgeShare = 0.5;       // of the bulge that turn makes, at least
constexpr double kJunctionGap = 8.0;     // pixels between the facing ends of linked pieces
constexpr double kLinkTangentCos = 0.85; // their tangents within ~32°
constexpr double kLinkRms = 0.6;         // pixels, the two pieces' circle fit
constexpr size_t kLinkFitPoints = 16;    // points of each piece in that fit
constexpr double kCrossingRadius = 4.0;  // a crossing edge this close to the junction
constexpr double kCrossingCos = 0.6;     // gradient within ~53° of the outline's tangent
constexpr double kCrossingOff = 1.5;    // or this far off the outline along its normal
constexpr int kCrossingPixels = 2;
constexpr int kMinPieces = 2;
constexpr double kMinRunTurnDeg = 35.0;  // the linked pieces' turn together, at least
constexpr double kMinGathered = 0.25;    // of the outline in pieces lying on it, at least
constexpr double kMinScore = 0.7;        // of the outline, either polarity
constexpr double kMinShare = 0.15;       // of the outline, each polarity
constexpr double kMaxResidual = 0.6;     // pixels, robust RMS distance of the support (a
                                         // compressed photograph's edges scatter 0.5–0.6 px)
constexpr double kMaxAngleDeg = 6.0;     // median gradient angle from the normal
constexpr int kRunGap = 4;               // samples without support inside one run
constexpr int kFlipGap = 10;             // samples at most between runs at a flip
constexpr int kMinRun = 4;               // samples of a run that counts
constexpr double kMaxStrayRuns = 0.1;    // of the samples, in runs shorter than that
constexpr double kMaxBeside = 0.2;       // of the supported samples, with a stroke's other side
constexpr double kTwinRatio = 1.6;       // a stroke's sides: gradient magnitudes within
constexpr int kFitPoints = 160;
constexpr double kMinSeedLength = 24.0;   // pixels, a lone piece that seeds a candidate,
constexpr double kMinSeedTurnDeg = 50.0;  // and its turn at least
constexpr int kMinLonePieces = 3;         // pieces on a lone piece's circle, itself included
constexpr double kMinLoneOther = 0.1;     // of the outline, in those of the other polarity
constexpr double kMinLoneScore = 0.6;     // of the outline supported by their circle

struct Piece {
  std::vector<int> points;
  Eigen::Vector2d end[2];      // first and last position
  Eigen::Vector2d tangent[2];  // unit, pointing out of the piece at each end
  Eigen::Vector2d centre;      // of the fitted circle
  double radius = 0, length = 0;
  int polarity = 0;            // +1 gradient towards the centre of curvature
  int link[2] = {-1, -1};      // the piece linked at each end
  int link_end[2] = {-1, -1};  // and which of its ends
};

// Algebraic (Kåsa) circle fit of points[0 … n − 1]; false for collinear points. rms
// receives the RMS distance.
bool fit_circle(const EdgeMap& map, const int* points, size_t n, Eigen::Vector2d& centre,
                double& radius, double& rms) {
  if (n < 3) return false;
  Eigen::Vector2d mean = Eigen::Vector2d::Zero();
  for (size_t i = 0; i < n; ++i) mean += Eigen::Vector2d(map.points[points[i]].x, map.points[points[i]].y);
  mean /= double(n);
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
  Eigen::Vector3d r = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < n; ++i) {
    const double x = map.points[points[i]].x - mean.x(), y = map.points[points[i]].y - mean.y();
    const Eigen::Vector3d f(x, y, 1);
    A += f * f.transpose();
    r += f * (x * x + y * y);
  }
  const Eigen::Vector3d s = A.ldlt().solve(r);
  if (!s.allFinite()) return false;
  const Eigen::Vector2d c(s(0) / 2, s(1) / 2);
  const double rr = s(2) + c.squaredNorm();
  if (!(rr > 0)) return false;
  centre = c + mean;
  radius = std::sqrt(rr);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = map.points[points[i]].x - centre.x();
    const double dy = map.points[points[i]].y - centre.y();
    const double d = std::sqrt(dx * dx + dy * dy) - radius;
    sum += d * d;
  }
  rms = std::sqrt(sum / n);
  return true;
}
bool fit_circle(const EdgeMap& map, const std::vector<int>& points, Eigen::Vector2d& centre,
                double& radius, double& rms) {
  return fit_circle(map, points.data(), points.size(), centre, radius, rms);
}

Eigen::Vector2d position(const EdgeMap& map, int k) {
  return Eigen::Vector2d(map.points[k].x, map.points[k].y);
}

// Makes a piece of chain points first … last if it bulges like part of an ellipse.
void add_piece(const EdgeMap& map, const std::vector<int>& chain, int first, int last,
               const DetectionParams& params, double largest, std::vector<Piece>& pieces) {
  if (last - first + 1 < 6) return;
  // An arc that turns by θ over a chord c bulges by about c θ / 8 from the chord at its
  // middle: a straight piece (most of them) is dropped before any fit. (The pieces turn
  // gently, less than kPieceCornerDeg at a vertex: their chords are nearly their lengths.)
  const Eigen::Vector2d p0 = position(map, chain[first]), p1 = position(map, chain[last]);
  const Eigen::Vector2d mid = position(map, chain[(first + last) / 2]) - p0;
  const Eigen::Vector2d chord = p1 - p0;
  const double span = chord.norm();
  if (span < 0.9 * kMinPieceLength ||
      std::abs(chord.x() * mid.y() - chord.y() * mid.x()) / span <
          kBulgeShare * span * kMinPieceTurnDeg * kDegree / 8) {
    return;
  }
  double length = 0;
  for (int k = first; k < last; ++k) length += (position(map, chain[k + 1]) - position(map, chain[k])).norm();
  if (length < kMinPieceLength) return;
  Piece piece;
  double rms = 0;
  if (!fit_circle(map, chain.data() + first, last - first + 1, piece.centre, piece.radius, rms)) {
    return;
  }
  if (rms > kPieceRms || piece.radius < 0.7 * params.min_semi_axis || piece.radius > largest ||
      length < kMinPieceTurnDeg * kDegree * piece.radius) {
    return;
  }
  piece.points.assign(chain.begin() + first, chain.begin() + last + 1);
  piece.length = length;
  const int n = static_cast<int>(piece.points.size());
  const int reach = std::min(4, n - 1);
  piece.end[0] = p0;
  piece.end[1] = p1;
  piece.tangent[0] = (piece.end[0] - position(map, piece.points[reach])).normalized();
  piece.tangent[1] = (piece.end[1] - position(map, piece.points[n - 1 - reach])).normalized();
  const EdgePoint& m = map.points[piece.points[n / 2]];
  const Eigen::Vector2d inward = piece.centre - Eigen::Vector2d(m.x, m.y);
  piece.polarity = m.nx * inward.x() + m.ny * inward.y() > 0 ? 1 : -1;
  pieces.push_back(std::move(piece));
}

// Edge pixels within kCrossingRadius of `at`, other than those of the pieces' own chains
// (not in `own`), whose gradient lies along the outline's tangent (normal ⟂ `normal`).
int crossing_pixels(const EdgeMap& map, const Eigen::Vector2d& at, const Eigen::Vector2d& normal,
                    const std::vector<char>* own) {
  const int r = static_cast<int>(std::ceil(kCrossingRadius));
  const int cx = static_cast<int>(std::lround(at.x())), cy = static_cast<int>(std::lround(at.y()));
  const double tx = -normal.y(), ty = normal.x();
  int count = 0;
  for (int y = cy - r; y <= cy + r; ++y) {
    for (int x = cx - r; x <= cx + r; ++x) {
      const int k = map.at(x, y);
      if (k < 0 || (own != nullptr && (*own)[k])) continue;
      const EdgePoint& q = map.points[k];
      if (std::hypot(q.x - at.x(), q.y - at.y()) > kCrossingRadius) continue;
      // Across the outline, or beside it (an edge meeting the outline at a grazing angle).
      if (std::abs(q.nx * tx + q.ny * ty) >= kCrossingCos ||
          std::abs((q.x - at.x()) * normal.x() + (q.y - at.y()) * normal.y()) >= kCrossingOff) {
        ++count;
      }
    }
  }
  return count;
}

// Can end ea of piece a link to end eb of piece b? cost receives the pair's circle RMS.
bool linkable(const EdgeMap& map, const std::vector<Piece>& pieces, int a, int ea, int b,
              int eb, const std::vector<char>& in_piece, double& cost) {
  const Piece& p = pieces[a];
  const Piece& q = pieces[b];
  if (p.polarity == q.polarity) return false;
  const Eigen::Vector2d gap = q.end[eb] - p.end[ea];
  if (gap.norm() > kJunctionGap) return false;
  if (p.tangent[ea].dot(-q.tangent[eb]) < kLinkTangentCos) return false;
  // q lies ahead of p's end, not beside it.
  if (gap.norm() > 1.0 && gap.dot(p.tangent[ea]) < 0) return false;
  // One circle through both, turning the way each turns.
  std::vector<int> both;  // at most kLinkFitPoints of each, at equal steps
  for (const Piece* r : {&p, &q}) {
    const size_t step = (r->points.size() + kLinkFitPoints - 1) / kLinkFitPoints;
    for (size_t k = 0; k < r->points.size(); k += step) both.push_back(r->points[k]);
  }
  Eigen::Vector2d c;
  double radius = 0, rms = 0;
  if (!fit_circle(map, both, c, radius, rms) || rms > kLinkRms) return false;
  if ((c - p.centre).dot(c - p.centre) > 0.25 * p.radius * p.radius + 4 &&
      (c - q.centre).dot(c - q.centre) > 0.25 * q.radius * q.radius + 4) {
    return false;
  }
  const Eigen::Vector2d mid = 0.5 * (p.end[ea] + q.end[eb]);
  const Eigen::Vector2d normal = (mid - c).normalized();
  if (crossing_pixels(map, mid, normal, &in_piece) < kCrossingPixels) return false;
  cost = rms;
  return true;
}

bool fit_points(const EdgeMap& map, const std::vector<int>& points, Ellipse& e) {
  std::vector<Eigen::Vector2d> pts;
  const size_t step = std::max<size_t>(1, (points.size() + kFitPoints - 1) / kFitPoints);
  for (size_t k = 0; k < points.size(); k += step) pts.push_back(position(map, points[k]));
  const int n = static_cast<int>(pts.size());
  if (n < 6) return false;
  EllipseFitting::Vector6d theta;
  if (EllipseFitting::hyper_renormalization(pts.data(), n, theta, 10, 1e-5, kDetectionF0) &&
      to_ellipse(theta, e)) {
    return true;
  }
  return EllipseFitting::fitzgibbon(pts.data(), n, theta, kDetectionF0) && to_ellipse(theta, e);
}

// Do seven of eight points spread along the piece lie within tolerance of e, with their
// gradients within 45° of its normal (either way)?
bool lies_on(const EdgeMap& map, const Piece& piece, const Ellipse& e, double tolerance) {
  const int n = static_cast<int>(piece.points.size());
  // Off the ring between the two axes' circles: not on the ellipse.
  const double r = (piece.end[0] - e.centre).norm();
  if (r < e.b - tolerance - 1 || r > e.a + tolerance + 1) return false;
  int passed = 0;
  for (int s = 0; s < 8; ++s) {
    const EdgePoint& p = map.points[piece.points[(s * (n - 1)) / 7]];
    if (sampson_distance(e, p.x, p.y) > tolerance) continue;
    const EllipseFitting::Vector6d& t = e.theta;
    Eigen::Vector2d g(t(0) * p.x + t(1) * p.y + kDetectionF0 * t(3),
                      t(1) * p.x + t(2) * p.y + kDetectionF0 * t(4));
    if (std::abs(g.normalized().dot(Eigen::Vector2d(p.nx, p.ny))) >= 0.7) ++passed;
  }
  return passed >= 7;
}

// The walk round an ellipse at about one-pixel steps, with either polarity as support.
struct Walk {
  std::vector<int> sign;     // per sample inside the image: +1 inward gradient, −1 outward, 0
  std::vector<int> hit;      // the supporting edge point, −1
  std::vector<Eigen::Vector2d> at, normal;  // the sample and the outward normal
  std::vector<double> distance, angle;      // per supported sample
  std::vector<int> supporters;
  double score = 0;
  int beside = 0;            // supported samples with an opposite edge 0.5–5 px off
};

// strokes: also count the supported samples with a stroke's other side beside them (the
// final validation's figure; the refits' walks need only the support).
void walk_ellipse(const EdgeMap& map, const Ellipse& e, const DetectionParams& params, Walk& w,
                  bool strokes) {
  w = Walk();
  const int samples = walk_samples(ellipse_perimeter(e.a, e.b));
  const double dt = 2 * M_PI / samples;
  const double cu = std::cos(e.angle), su = std::sin(e.angle);
  const double reach = params.support_distance + 0.005 * e.a;
  const double min_cos = std::cos(params.support_angle_deg * kDegree);
  int supported = 0;
  for (int i = 0; i < samples; ++i) {
    const double ct = std::cos(i * dt), st = std::sin(i * dt);
    const double px = e.centre.x() + e.a * ct * cu - e.b * st * su;
    const double py = e.centre.y() + e.a * ct * su + e.b * st * cu;
    if (px < 1 || py < 1 || px > map.width - 2 || py > map.height - 2) continue;
    const double gx = ct / e.a, gy = st / e.b;
    Eigen::Vector2d n(gx * cu - gy * su, gx * su + gy * cu);
    n.normalize();
    int hit = -1, sign = 0;
    double best = HUGE_VAL;
    for (double s = -reach; s <= reach; s += 0.5) {
      const int x = static_cast<int>(std::floor(px + s * n.x() + 0.5));
      const int y = static_cast<int>(std::floor(py + s * n.y() + 0.5));
      const int k = map.at(x, y);
      if (k < 0) continue;
      const EdgePoint& q = map.points[k];
      const double along = (q.x - px) * n.x() + (q.y - py) * n.y();
      if (std::abs(along) > reach || std::abs(along) >= best) continue;
      const double c = q.nx * n.x() + q.ny * n.y();
      if (std::abs(c) < min_cos) continue;
      best = std::abs(along);
      hit = k;
      sign = c < 0 ? 1 : -1;
    }
    w.sign.push_back(sign);
    w.hit.push_back(hit);
    w.at.emplace_back(px, py);
    w.normal.push_back(n);
    if (hit < 0) continue;
    ++supported;
    w.supporters.push_back(hit);
    const EdgePoint& q = map.points[hit];
    w.distance.push_back(sampson_distance(e, q.x, q.y));
    w.angle.push_back(std::acos(std::min(1.0, std::abs(q.nx * n.x() + q.ny * n.y()))));
    if (!strokes) continue;
    // The other side of a stroke: an edge of the opposite sign parallel to this one.
    bool twin = false;
    for (double s = 0.5; s <= 5.0 && !twin; s += 0.5) {
      for (double side : {-1.0, 1.0}) {
        const int k = map.at(static_cast<int>(std::lround(q.x + side * s * n.x())),
                             static_cast<int>(std::lround(q.y + side * s * n.y())));
        if (k < 0 || k == hit) continue;
        const EdgePoint& o = map.points[k];
        const double c = o.nx * n.x() + o.ny * n.y();
        // A stroke's two sides are steps between the same two greys: of one contrast.
        if (std::abs(c) >= min_cos && (c < 0 ? 1 : -1) == -sign &&
            o.mag * kTwinRatio >= q.mag && o.mag <= kTwinRatio * q.mag) {
          twin = true;
        }
      }
    }
    if (twin) ++w.beside;
  }
  std::sort(w.supporters.begin(), w.supporters.end());
  w.supporters.erase(std::unique(w.supporters.begin(), w.supporters.end()), w.supporters.end());
  w.score = w.sign.size() >= 8 ? double(supported) / w.sign.size() : 0.0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The rules of the header comment on a walk round the whole ellipse.
bool mixed_outline(const EdgeMap& map, const Walk& w, double min_score) {
  const int n = static_cast<int>(w.sign.size());
  if (n < 16 || w.score < min_score) return false;
  int plus = 0, minus = 0;
  for (int s : w.sign) {
    plus += s > 0;
    minus += s < 0;
  }
  if (plus < kMinShare * n || minus < kMinShare * n) return false;
  if (1.4826 * median(w.distance) > kMaxResidual ||
      median(w.angle) > kMaxAngleDeg * kDegree) {
    return false;
  }
  if (w.beside > kMaxBeside * (plus + minus)) return false;
  // Runs of one sign round the (closed) outline, gaps of up to kRunGap samples inside.
  struct Run {
    int sign, first, last, count;
  };
  std::vector<Run> runs;
  int start = 0;
  while (start < n && w.sign[start] == 0) ++start;
  if (start == n) return false;
  // Start the walk where a sign begins, so that no run wraps round.
  for (int i = 0; i < n; ++i) {
    const int j = (start + n - i) % n;
    if (w.sign[j] != 0 && w.sign[j] != w.sign[start]) {
      start = (j + 1) % n;
      while (w.sign[start] == 0) start = (start + 1) % n;
      break;
    }
  }
  int gap = 0;
  for (int i = 0; i < n; ++i) {
    const int j = (start + i) % n;
    const int s = w.sign[j];
    if (s == 0) {
      ++gap;
      continue;
    }
    if (!runs.empty() && runs.back().sign == s && gap <= kRunGap) {
      runs.back().last = i;
      ++runs.back().count;
    } else {
      runs.push_back({s, i, i, 1});
    }
    gap = 0;
  }
  int stray = 0;
  std::vector<Run> kept;
  for (const Run& r : runs) {
    if (r.count < kMinRun) {
      stray += r.count;
    } else if (!kept.empty() && kept.back().sign == r.sign) {
      kept.back().last = r.last;
      kept.back().count += r.count;
    } else {
      kept.push_back(r);
    }
  }
  if (stray > kMaxStrayRuns * n) return false;
  const int m = static_cast<int>(kept.size());
  if (m - (m > 1 && kept.front().sign == kept.back().sign) < 2) return false;
  // Each flip between runs (the last run and the first may be one, round the start): a
  // short gap with a crossing edge in it.
  for (int r = 0; r < m; ++r) {
    const Run& p = kept[r];
    const Run& q = kept[(r + 1) % m];
    if (p.sign == q.sign) continue;
    const int from = p.last, to = r + 1 < m ? q.first : q.first + n;
    if (to - from > kFlipGap) return false;
    const int mid = (start + (from + to) / 2) % n;
    if (crossing_pixels(map, w.at[mid], w.normal[mid], nullptr) < kCrossingPixels) return false;
  }
  return true;
}

}  // namespace

void find_mixed_polarity(const EdgeMap& map, const std::vector<Chain>& chains,
                         const DetectionParams& params, std::vector<char>& spent_point,
                         std::vector<Detection>& found,
                         std::vector<std::vector<int>>& support_of) {
  const double largest = params.max_semi_axis > 0
                             ? params.max_semi_axis
                             : std::hypot(double(map.width), double(map.height));
  // Pieces: the unspent stretches of the chains, cut at the polygon's corners.
  std::vector<Piece> pieces;
  std::vector<int> run, vertices;
  std::vector<Eigen::Vector2d> p;
  for (const Chain& chain : chains) {
    const int n = static_cast<int>(chain.points.size());
    for (int first = 0; first < n;) {
      while (first < n && spent_point[chain.points[first]]) ++first;
      int last = first;
      while (last + 1 < n && !spent_point[chain.points[last + 1]]) ++last;
      if (first >= n) break;
      if (last - first + 1 >= 6) {
        run.assign(chain.points.begin() + first, chain.points.begin() + last + 1);
        const int m = static_cast<int>(run.size());
        p.resize(m);
        for (int k = 0; k < m; ++k) p[k] = position(map, run[k]);
        vertices.assign(1, 0);
        simplify(p, 0, m - 1, kPieceTolerance, vertices);
        vertices.push_back(m - 1);
        int from = 0;
        for (size_t v = 1; v + 1 < vertices.size(); ++v) {
          const Eigen::Vector2d u = p[vertices[v]] - p[vertices[v - 1]];
          const Eigen::Vector2d w = p[vertices[v + 1]] - p[vertices[v]];
          const double turn = std::atan2(u.x() * w.y() - u.y() * w.x(), u.dot(w));
          if (std::abs(turn) > kPieceCornerDeg * kDegree) {
            add_piece(map, run, from, vertices[v], params, largest, pieces);
            from = vertices[v];
          }
        }
        add_piece(map, run, from, m - 1, params, largest, pieces);
      }
      first = last + 1;
    }
  }
  const int np = static_cast<int>(pieces.size());
  if (np < kMinPieces) return;
  std::vector<char> in_piece(map.points.size(), 0);
  for (const Piece& piece : pieces)
    for (int k : piece.points) in_piece[k] = 1;

  // Links: each end to its best partner, kept when the choice is mutual. The ends go in a
  // grid of cells of kJunctionGap.
  const double cell = kJunctionGap;
  const int gw = std::max(1, int(std::ceil(map.width / cell))), gh = std::max(1, int(std::ceil(map.height / cell)));
  std::vector<std::vector<int>> grid(size_t(gw) * gh);
  auto cell_of = [&](const Eigen::Vector2d& v, int& cx, int& cy) {
    cx = std::max(0, std::min(gw - 1, int(v.x() / cell)));
    cy = std::max(0, std::min(gh - 1, int(v.y() / cell)));
  };
  for (int i = 0; i < np; ++i) {
    for (int e = 0; e < 2; ++e) {
      int cx, cy;
      cell_of(pieces[i].end[e], cx, cy);
      grid[size_t(cy) * gw + cx].push_back(2 * i + e);
    }
  }
  std::vector<int> best(2 * np, -1);
  std::vector<double> best_cost(2 * np, HUGE_VAL);
  for (int i = 0; i < np; ++i) {
    for (int e = 0; e < 2; ++e) {
      int cx, cy;
      cell_of(pieces[i].end[e], cx, cy);
      for (int y = std::max(0, cy - 1); y <= std::min(gh - 1, cy + 1); ++y) {
        for (int x = std::max(0, cx - 1); x <= std::min(gw - 1, cx + 1); ++x) {
          for (int other : grid[size_t(y) * gw + x]) {
            const int j = other / 2, f = other % 2;
            if (j <= i) continue;
            double cost = 0;
            if (!linkable(map, pieces, i, e, j, f, in_piece, cost)) continue;
            if (cost < best_cost[2 * i + e]) {
              best_cost[2 * i + e] = cost;
              best[2 * i + e] = other;
            }
            if (cost < best_cost[other]) {
              best_cost[other] = cost;
              best[other] = 2 * i + e;
            }
          }
        }
      }
    }
  }
  for (int end = 0; end < 2 * np; ++end) {
    const int other = best[end];
    if (other < 0 || best[other] != end) continue;
    pieces[end / 2].link[end % 2] = other / 2;
    pieces[end / 2].link_end[end % 2] = other % 2;
  }

  // Runs of linked pieces, each traced once from one end (or anywhere, when closed).
  std::vector<char> visited(np, 0);
  std::vector<std::vector<int>> seeds;
  std::vector<int> sequence;
  for (int i = 0; i < np; ++i) {
    if (visited[i] || (pieces[i].link[0] < 0 && pieces[i].link[1] < 0)) continue;
    // Back to one end of the run.
    int at = i, from_end = 0;
    {
      int cur = i, out = 0;  // leave through end `out`
      for (int steps = 0; steps < np; ++steps) {
        const int next = pieces[cur].link[out];
        if (next < 0 || next == i) break;
        const int in = pieces[cur].link_end[out];
        cur = next;
        out = 1 - in;
      }
      at = cur;
      from_end = out;  // the run goes on from `at` through its other end
    }
    sequence.clear();
    int cur = at, out = 1 - from_end;
    for (int steps = 0; steps < np && cur >= 0 && !visited[cur]; ++steps) {
      visited[cur] = 1;
      sequence.push_back(cur);
      const int next = pieces[cur].link[out];
      if (next < 0) break;
      const int in = pieces[cur].link_end[out];
      cur = next;
      out = 1 - in;
    }
    if (static_cast<int>(sequence.size()) >= kMinPieces) seeds.push_back(sequence);
  }
  // Then the long pieces that turn far and are in no run, each alone.
  const size_t linked = seeds.size();
  for (int i = 0; i < np; ++i) {
    const Piece& q = pieces[i];
    if (!visited[i] && q.length >= kMinSeedLength &&
        q.length >= kMinSeedTurnDeg * kDegree * q.radius) {
      seeds.push_back({i});
    }
  }

  std::vector<int> pooled, nearby;
  Walk walk;
  const double min_score = std::max(params.min_score, kMinScore);
  for (size_t seed = 0; seed < seeds.size(); ++seed) {
    const std::vector<int>& members = seeds[seed];
    const bool lone = seed >= linked;
    bool spent = false;
    for (int s : members) spent = spent || spent_point[pieces[s].points.front()];
    if (spent) continue;
    pooled.clear();
    for (int s : members) pooled.insert(pooled.end(), pieces[s].points.begin(), pieces[s].points.end());
    // A run covers a small part of the outline: its circle places the rest better than
    // its ellipse would. The pieces lying on it (either polarity) join, and the ellipse of
    // them all is fitted.
    Eigen::Vector2d centre;
    double radius = 0, rms = 0;
    if (!fit_circle(map, pooled, centre, radius, rms) || radius < params.min_semi_axis ||
        radius > largest || rms > kLinkRms) {
      continue;
    }
    double length = 0;
    for (int s : members) length += pieces[s].length;
    if (length < kMinRunTurnDeg * kDegree * radius) continue;
    Ellipse e;
    e.centre = centre;
    e.a = e.b = radius;
    e.angle = 0;
    e.theta = ellipse_theta(centre, radius, radius, 0);
    bool ok = true;
    // A lone piece's circle gathers once, and the pieces gathered on it, still a small
    // part of the outline, place a circle again: the walks of either polarity below find
    // the ellipse (a second gathering within 1.5 px of that circle would lose pieces that
    // lie on the ellipse).
    for (int pass = 0; pass < (lone ? 1 : 2) && ok; ++pass) {
      const double tolerance = pass == 0 ? 2.0 + 0.1 * e.b : 1.5;
      std::vector<int> joined = pooled;
      double along = length, other = 0;
      int count = static_cast<int>(members.size());
      // Only a piece whose first end lies within a + tolerance + 1 of the centre can lie
      // on the ellipse (lies_on's ring test): those of the grid's cells round it, in order.
      nearby.clear();
      {
        const double reach = e.a + tolerance + 1;
        int x0, y0, x1, y1;
        cell_of(e.centre - Eigen::Vector2d(reach, reach), x0, y0);
        cell_of(e.centre + Eigen::Vector2d(reach, reach), x1, y1);
        for (int y = y0; y <= y1; ++y) {
          for (int x = x0; x <= x1; ++x) {
            for (int end : grid[size_t(y) * gw + x]) {
              if (end % 2 == 0) nearby.push_back(end / 2);
            }
          }
        }
        std::sort(nearby.begin(), nearby.end());
      }
      for (int j : nearby) {
        if (std::find(members.begin(), members.end(), j) != members.end()) continue;
        if (lies_on(map, pieces[j], e, tolerance)) {
          joined.insert(joined.end(), pieces[j].points.begin(), pieces[j].points.end());
          along += pieces[j].length;
          if (pieces[j].polarity != pieces[members[0]].polarity) other += pieces[j].length;
          ++count;
        }
      }
      // Too little of the outline in pieces to be worth a fit; a lone piece needs others
      // on its circle, of the other polarity among them.
      const double perimeter = ellipse_perimeter(e.a, e.b);
      if (along < kMinGathered * perimeter ||
          (lone && (count < kMinLonePieces || other < kMinLoneOther * perimeter))) {
        ok = false;
        break;
      }
      Ellipse f;
      if (lone) {
        double r = 0, spread = 0;
        Eigen::Vector2d c;
        ok = fit_circle(map, joined, c, r, spread) && r >= params.min_semi_axis && r <= largest;
        if (ok) {
          f.centre = c;
          f.a = f.b = r;
          f.angle = 0;
          f.theta = ellipse_theta(c, r, r, 0);
        }
      } else {
        ok = fit_points(map, joined, f) && f.b >= params.min_semi_axis && f.a <= largest &&
             f.a <= 20 * f.b;
      }
      if (ok) e = f;
    }
    if (!ok) continue;
    // Refit on the support of either polarity, twice.
    for (int pass = 0; pass < 2 && ok; ++pass) {
      walk_ellipse(map, e, params, walk, false);
      // A lone piece's circle that little of the outline supports is no outline's.
      if (lone && pass == 0 && walk.score < kMinLoneScore) {
        ok = false;
        break;
      }
      Ellipse refit;
      ok = walk.supporters.size() >= 12 && fit_points(map, walk.supporters, refit) &&
           refit.b >= params.min_semi_axis && refit.a <= largest && refit.a <= 20 * refit.b;
      if (ok) e = refit;
    }
    if (!ok) continue;
    walk_ellipse(map, e, params, walk, true);
    if (!mixed_outline(map, walk, min_score)) continue;
    Detection d;
    set_ellipse(d, e);
    d.score = walk.score;
    d.support = static_cast<int>(walk.supporters.size());
    double sum = 0;
    for (double v : walk.distance) sum += v * v;
    d.residual = walk.distance.empty() ? 0 : std::sqrt(sum / walk.distance.size());
    d.polarity = 0;
    for (int k : walk.supporters) spent_point[k] = 1;
    found.push_back(d);
    support_of.push_back(walk.supporters);
  }
}

}  // namespace stages
}  // namespace EllipseDetection
