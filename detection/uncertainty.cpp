// detection/uncertainty.cpp
//
// Standard errors of the detections (detection_stages.h gives the model). The fitting
// library supplies the noise level and the first-order covariance of θ for independent
// points; this stage chooses the points (those the refit used), corrects for their
// correlation along the outline, and adds the errors common to the whole outline (the edge
// offset, the smoothing's shift of a curved edge) to the semi-axes and the angle.
// A ring's mid-line is the mean of its two edges' fits, whose errors are independent
// (different pixels' noise), so its covariance is a quarter of the sum of theirs.
// File-local steps: fitted_points, edge_covariance, ring_edge, turn_displacement,
// errors_from.
#include <algorithm>
#include <cmath>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

constexpr double kRingHalfPixels = 4.0;      // half the widest ring merge_detections makes:
constexpr double kRingHalfFraction = 0.125;  // max(8 px, 25% of b) between the two edges,
constexpr double kRingHalfMost = 20.0;       // searched to at most this (the search's cost
                                             // grows with it; a wider ring gets no errors)
constexpr int kFitPasses = 10;               // as the detector's fits
constexpr double kFitConvergence = 1e-5;
// An angle drawn uniformly over its half turn has this standard deviation: a larger
// first-order error says the angle is not determined at all.
const double kUndeterminedAngle = M_PI / std::sqrt(12.0);

// The supporting edge points of e as the refit takes them (at most kMaxRefitPoints, at
// equal steps of the supporters' order), and their spacing along the outline. False when
// fewer than kMinUncertaintyPoints support e.
bool fitted_points(const EdgeMap& map, const Ellipse& e, int polarity,
                   const DetectionParams& params, std::vector<Eigen::Vector2d>& points,
                   double& spacing) {
  std::vector<int> supporters;
  double coverage = 0;
  ellipse_support(map, e, polarity, params, supporters, nullptr, &coverage);
  const size_t n = supporters.size();
  if (n < size_t(kMinUncertaintyPoints)) return false;
  const size_t step = std::max<size_t>(1, (n + kMaxRefitPoints - 1) / kMaxRefitPoints);
  points.clear();
  for (size_t k = 0; k < n; k += step) {
    const EdgePoint& p = map.points[supporters[k]];
    points.emplace_back(p.x, p.y);
  }
  // Supported length over the distinct edge pixels found along it, times the step.
  spacing = coverage * ellipse_perimeter(e.a, e.b) / double(n) * double(step);
  return spacing > 0 && std::isfinite(spacing);
}

// Covariance of the geometry (centre, a, b, angle) of θ fitted to the points, for points
// `spacing` apart whose errors are correlated over the smoothing scale s (the header's
// steps 2 and 3). False when the library gives none or the points carry less than one
// independent residual beyond the five parameters (n < 6F).
bool edge_covariance(const std::vector<Eigen::Vector2d>& points,
                     const EllipseFitting::Vector6d& theta, double spacing, double s,
                     EllipseFitting::Matrix5d& G) {
  const int n = static_cast<int>(points.size());
  const double F = decorrelation_factor(spacing, s);
  if (!(n >= 6 * F)) return false;
  double sigma = 0;
  if (!EllipseFitting::noise_level(points.data(), n, theta, kDetectionF0, sigma)) return false;
  sigma *= std::sqrt((n - 5) / (n - 5 * F));
  EllipseFitting::Matrix6d V;
  if (!EllipseFitting::theta_covariance(points.data(), n, theta, sigma,
                                        EllipseFitting::CovarianceForm::cramer_rao, kDetectionF0,
                                        V)) {
    return false;
  }
  return EllipseFitting::geometry_covariance(theta, F * V, kDetectionF0, G);
}

// One edge of a ring's mid-line: the edges of polarity `polarity` found within the ring's
// half width of the mid-line, their median offset along the normal giving the edge's
// ellipse, and that ellipse's support fitted (hyper-renormalization, the direct fit when
// that gives no ellipse, as the detector fits). False when there is no such edge.
bool ring_edge(const EdgeMap& map, const DetectionParams& params, const Ellipse& mid, int polarity,
               double s, Ellipse& edge, EllipseFitting::Matrix5d& G) {
  DetectionParams wide = params;
  wide.support_distance =
      std::min(kRingHalfMost, std::max(kRingHalfPixels, kRingHalfFraction * mid.b)) +
      params.support_distance;
  std::vector<int> supporters;
  std::vector<float> offsets;
  ellipse_support(map, mid, polarity, wide, supporters, &offsets);
  std::vector<float> found;
  for (float o : offsets)
    if (!std::isnan(o)) found.push_back(o);
  if (found.size() < size_t(kMinUncertaintyPoints)) return false;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  const double shift = found[found.size() / 2];
  Ellipse guess = mid;
  guess.a = mid.a + shift;
  guess.b = mid.b + shift;
  if (!(guess.b > 1)) return false;
  guess.theta = ellipse_theta(guess.centre, guess.a, guess.b, guess.angle);
  std::vector<Eigen::Vector2d> points;
  double spacing = 0;
  if (!fitted_points(map, guess, polarity, params, points, spacing)) return false;
  EllipseFitting::Vector6d theta;
  const int n = static_cast<int>(points.size());
  Eigen::Vector2d c;
  double a, b, angle;
  const bool fitted = (EllipseFitting::hyper_renormalization(points.data(), n, theta, kFitPasses,
                                                             kFitConvergence, kDetectionF0) &&
                       EllipseFitting::conic_to_ellipse(theta, kDetectionF0, c, a, b, angle)) ||
                      (EllipseFitting::fitzgibbon(points.data(), n, theta, kDetectionF0) &&
                       EllipseFitting::conic_to_ellipse(theta, kDetectionF0, c, a, b, angle));
  if (!fitted) return false;
  edge.theta = theta.normalized();
  edge.centre = c;
  edge.a = a;
  edge.b = b;
  edge.angle = angle;
  return edge_covariance(points, edge.theta, spacing, s, G);
}

// The normal displacement of the outline, RMS over its length, for a unit turn of the
// ellipse (a − b over √2 for a near-circle): an error of the outline's position of
// kEdgeOffsetStd in that pattern turns it by kEdgeOffsetStd / this.
double turn_displacement(double a, double b) {
  constexpr int kSamples = 64;
  double sum = 0, length = 0;
  for (int i = 0; i < kSamples; ++i) {
    const double t = (i + 0.5) * M_PI / (2 * kSamples);  // a quarter: the rest mirrors it
    const double st = std::sin(t), ct = std::cos(t);
    const double w = std::sqrt(a * a * st * st + b * b * ct * ct);
    const double n = (a * a - b * b) * st * ct / w;
    sum += n * n * w;
    length += w;
  }
  return std::sqrt(sum / length);
}

// The standard errors of the ellipse e from the covariance G of its geometry (the angle's
// variance given apart) and the outline-wide terms: kEdgeOffsetStd on a and b and in the
// turn, and the smoothing's shift of a curved edge towards its centre of curvature,
// s² κ / 2 (κ = a / b² at the ends of a, b / a² at the ends of b), which is not corrected.
StdErrors errors_from(const Ellipse& e, const EllipseFitting::Matrix5d& G, double angle_variance,
                      double s) {
  StdErrors out;
  const double offset2 = kEdgeOffsetStd * kEdgeOffsetStd;
  const double shift_a = 0.5 * s * s * e.a / (e.b * e.b);
  const double shift_b = 0.5 * s * s * e.b / (e.a * e.a);
  out.centre = Eigen::Vector2d(std::sqrt(G(0, 0)), std::sqrt(G(1, 1)));
  out.semi_axes = Eigen::Vector2d(std::sqrt(G(2, 2) + offset2 + shift_a * shift_a),
                                  std::sqrt(G(3, 3) + offset2 + shift_b * shift_b));
  const double turn = kEdgeOffsetStd / turn_displacement(e.a, e.b);
  const double angle = std::sqrt(angle_variance + turn * turn);
  out.angle = std::isfinite(angle) && angle <= kUndeterminedAngle ? angle : EllipseFitting::kNaN;
  return out;
}

}  // namespace

Ellipse ellipse_of(const Detection& d) {
  Ellipse e;
  e.theta = d.theta;
  e.centre = d.centre;
  e.a = d.a;
  e.b = d.b;
  e.angle = d.angle;
  return e;
}

void set_ellipse(Detection& d, const Ellipse& e) {
  d.centre = e.centre;
  d.a = e.a;
  d.b = e.b;
  d.angle = e.angle;
  d.theta = e.theta.normalized();
}

double decorrelation_factor(double spacing, double s) {
  if (!(spacing > 0) || !(s > 0) || !std::isfinite(spacing) || !std::isfinite(s)) return 1;
  const double scale = 1 / (4 * s * s);
  double sum = 1;
  for (int j = 1;; ++j) {
    const double d = j * spacing;
    const double term = std::exp(-d * d * scale);
    sum += 2 * term;
    if (term < 1e-12) break;
  }
  return sum;
}

void estimate_uncertainty(const EdgeMap& map, const DetectionParams& params,
                          std::vector<Detection>& detections) {
  const double s = std::sqrt(params.blur_sigma * params.blur_sigma + kSobelVariance);
  for (Detection& d : detections) {
    d.std_errors = StdErrors();
    const Ellipse e = ellipse_of(d);
    EllipseFitting::Matrix5d G;
    if (d.polarity != 0) {
      std::vector<Eigen::Vector2d> points;
      double spacing = 0;
      if (fitted_points(map, e, d.polarity, params, points, spacing) &&
          edge_covariance(points, d.theta, spacing, s, G)) {
        d.std_errors = errors_from(e, G, G(4, 4), s);
      }
      continue;
    }
    // A ring's mid-line: the mean of its inner and outer edges, of opposite polarities.
    Ellipse plus, minus;
    EllipseFitting::Matrix5d Gp, Gm;
    if (ring_edge(map, params, e, +1, s, plus, Gp) && ring_edge(map, params, e, -1, s, minus, Gm)) {
      G = 0.25 * (Gp + Gm);
      // The mid-line takes the angle of the more elongated edge (merge_detections).
      const double angle_variance = plus.a - plus.b >= minus.a - minus.b ? Gp(4, 4) : Gm(4, 4);
      d.std_errors = errors_from(e, G, angle_variance, s);
    }
  }
}

}  // namespace stages
}  // namespace EllipseDetection
