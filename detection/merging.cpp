// detection/merging.cpp
//
// Duplicates merged and the result ordered. Two candidates can validate on the same edge
// pixels (arcs the grouping left apart, or a seed and a later joiner), and a drawn ring
// has two edges of opposite polarity; the ring is reported as its mid-line, so an outlined
// ellipse gives one detection, as a filled one does.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

constexpr double kSameFraction = 0.15;  // of b (at least kSamePixels) for one ellipse
constexpr double kSamePixels = 2.0;
constexpr double kRingFraction = 0.25;  // widest ring: this fraction of the inner b,
constexpr double kRingPixels = 8.0;     // or this many pixels when that is more
// A pit of a found object: of its size (the root of a b) at most this fraction, its centre
// within kPitOffset of that size from the object's.
constexpr double kPitOfDetection = 0.5;
constexpr double kPitOffset = 0.3;
constexpr double kPitInside = 0.8;  // all of it within the object's outline scaled by this
// and its edge softer than the object's outline by this factor (edge_width): shading of the
// object's surface, not a sharp-edged object lying on it.
constexpr double kPitSofter = 1.15;

// Angle difference of two axes, in [0, π/2]; irrelevant for near-circles.
double axis_angle_difference(double p, double q) {
  double d = std::fmod(std::abs(p - q), M_PI);
  return d > M_PI / 2 ? M_PI - d : d;
}

// Same centre and shape: centres within tol, and both semi-axes differing by at most
// `axes` (for the same ellipse, tol; for a ring, its width), and the same angle unless both
// are near-circles.
bool alike(const Detection& p, const Detection& q, double tol, double axes) {
  if ((p.centre - q.centre).norm() > tol) return false;
  if (std::abs(p.a - q.a) > axes || std::abs(p.b - q.b) > axes) return false;
  const bool round = p.a - p.b < tol && q.a - q.b < tol;
  return round || axis_angle_difference(p.angle, q.angle) * std::min(p.a, q.a) <= tol + axes;
}

bool before(const Detection& p, const Detection& q) {
  if (p.score != q.score) return p.score > q.score;
  if (p.support != q.support) return p.support > q.support;
  if (p.centre.x() != q.centre.x()) return p.centre.x() < q.centre.x();
  return p.centre.y() < q.centre.y();
}

}  // namespace

EllipseFitting::Vector6d ellipse_theta(const Eigen::Vector2d& centre, double a, double b,
                                       double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  const double ia = 1 / (a * a), ib = 1 / (b * b);
  const double A = c * c * ia + s * s * ib, B = c * s * (ia - ib), C = s * s * ia + c * c * ib;
  const double x = centre.x(), y = centre.y(), f0 = kDetectionF0;
  EllipseFitting::Vector6d t;
  t << A, B, C, -(A * x + B * y) / f0, -(B * x + C * y) / f0,
      (A * x * x + 2 * B * x * y + C * y * y - 1) / (f0 * f0);
  return t.normalized();
}

bool same_ellipse(const Detection& kept, const Detection& other) {
  const double tol = std::max(kSamePixels, kSameFraction * kept.b);
  return alike(kept, other, tol, tol) &&
         (other.polarity == kept.polarity || kept.polarity == 0);
}

bool ring_pair(const Detection& p, const Detection& q) {
  if (p.polarity == 0 || q.polarity != -p.polarity) return false;
  const Detection& d = p.score >= q.score ? p : q;  // the one merging keeps first
  const double tol = std::max(kSamePixels, kSameFraction * d.b);
  const double width = std::max(kRingPixels, kRingFraction * std::min(p.b, q.b));
  return alike(d, &d == &p ? q : p, tol, width);
}

bool one_stroke_outline(const std::vector<int>& chain_of, const std::vector<int>& p_support,
                        const std::vector<int>& q_support) {
  if (p_support.empty() || q_support.empty()) return false;
  std::unordered_map<int, int> on_p;
  for (int k : p_support) {
    if (chain_of[k] >= 0) ++on_p[chain_of[k]];
  }
  std::unordered_map<int, int> on_q;
  for (int k : q_support) {
    if (chain_of[k] >= 0) ++on_q[chain_of[k]];
  }
  int shared = 0;
  for (const auto& [chain, count] : on_q) {
    const auto it = on_p.find(chain);
    if (it != on_p.end()) shared = std::max(shared, std::min(count, it->second));
  }
  const size_t fewer = std::min(p_support.size(), q_support.size());
  return shared >= kStrokeShare * static_cast<double>(fewer);
}

// A ring wider than a drawn stroke, over kWideRingFraction of its outer semi-minor axis and
// kWideRingPixels, is the rim of an object, whose outline is the outer edge.
constexpr double kWideRingFraction = 0.1;
constexpr double kWideRingPixels = 7.0;
bool wide_ring(const Detection& p, const Detection& q) {
  const double outer = std::max(p.b, q.b);
  const double width = std::abs(p.b - q.b);
  return width > kWideRingPixels && width > kWideRingFraction * outer;
}

void merge_detections(std::vector<Detection>& detections) {
  std::sort(detections.begin(), detections.end(), before);
  std::vector<Detection> kept;
  std::vector<bool> gone(detections.size(), false);
  for (size_t i = 0; i < detections.size(); ++i) {
    if (gone[i]) continue;
    Detection d = detections[i];
    for (size_t j = i + 1; j < detections.size(); ++j) {
      if (gone[j]) continue;
      const Detection& o = detections[j];
      if (same_ellipse(d, o)) {
        gone[j] = true;  // the same ellipse, found twice
        continue;
      }
      if (ring_pair(d, o) && wide_ring(d, o)) {
        // The rim of an object (a cup's wall, a sign's border): its outer edge.
        if (o.b > d.b) d = o;
        gone[j] = true;
        continue;
      }
      if (ring_pair(d, o)) {
        // The two edges of one ring: its mid-line, scored by the mean.
        Detection mid = d;
        mid.centre = 0.5 * (d.centre + o.centre);
        mid.a = 0.5 * (d.a + o.a);
        mid.b = 0.5 * (d.b + o.b);
        mid.angle = d.a - d.b >= o.a - o.b ? d.angle : o.angle;
        mid.score = 0.5 * (d.score + o.score);
        mid.support = d.support + o.support;
        mid.polarity = 0;
        mid.theta = ellipse_theta(mid.centre, mid.a, mid.b, mid.angle);
        d = mid;
        gone[j] = true;
      }
    }
    kept.push_back(d);
  }
  std::sort(kept.begin(), kept.end(), before);
  detections.swap(kept);
}

bool pit_of_detection(const Detection& inner, const Detection& outer) {
  if (inner.polarity == 0 || outer.polarity != -inner.polarity) return false;
  const double r_in = std::sqrt(inner.a * inner.b), r_out = std::sqrt(outer.a * outer.b);
  if (r_in > kPitOfDetection * r_out) return false;
  if ((inner.centre - outer.centre).norm() > kPitOffset * r_out) return false;
  // Well inside: a smaller ellipse across a larger one that reaches its outline is an
  // object lying on it.
  constexpr int kSamples = 36;
  const double ci = std::cos(inner.angle), si = std::sin(inner.angle);
  const double co = std::cos(outer.angle), so = std::sin(outer.angle);
  for (int k = 0; k < kSamples; ++k) {
    const double t = 2 * M_PI * k / kSamples, u = inner.a * std::cos(t), v = inner.b * std::sin(t);
    const double x = inner.centre.x() + u * ci - v * si - outer.centre.x();
    const double y = inner.centre.y() + u * si + v * ci - outer.centre.y();
    const double p = (x * co + y * so) / outer.a, q = (-x * so + y * co) / outer.b;
    if (p * p + q * q > kPitInside * kPitInside) return false;
  }
  return true;
}

void drop_pits_of_detections(const cv::Mat& grey, std::vector<Detection>& detections) {
  std::vector<bool> pit(detections.size(), false);
  std::vector<double> width(detections.size(), -1);  // measured when first needed
  auto width_of = [&](size_t i) {
    if (width[i] < 0) width[i] = edge_width(grey, detections[i]);
    return width[i];
  };
  for (size_t i = 0; i < detections.size(); ++i) {
    for (size_t j = 0; j < detections.size() && !pit[i]; ++j) {
      pit[i] = j != i && pit_of_detection(detections[i], detections[j]) &&
               width_of(i) > kPitSofter * width_of(j);
    }
  }
  size_t n = 0;
  for (size_t i = 0; i < detections.size(); ++i) {
    if (!pit[i]) detections[n++] = detections[i];
  }
  detections.resize(n);
}

}  // namespace stages
}  // namespace EllipseDetection
