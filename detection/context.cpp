// detection/context.cpp
//
// Detections judged by the others found round them: the inner edge of a ring whose outline
// is reported is part of that object, not one of its own.
#include <algorithm>
#include <cmath>

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

double size_of(const Detection& d) { return std::sqrt(d.a * d.b); }

Ellipse scaled(const Detection& d, double f) {
  Ellipse e = ellipse_of(d);
  e.a *= f;
  e.b *= f;
  e.theta = ellipse_theta(e.centre, e.a, e.b, e.angle);
  return e;
}

// Of n samples round d scaled by f, adds those inside the image (away from its outermost
// pixel) to inside and those on an edge pixel to edged.
void count_edge_samples(const EdgeMap& map, const Detection& d, double f, int n, int& inside,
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

}  // namespace

bool inner_edge_of_found_ring(const EdgeMap& map, const DetectionParams& params,
                              const Detection& inner, const Detection& outer) {
  if (inner.polarity == 0) return false;
  const double s_in = size_of(inner), s_out = size_of(outer);
  const double ratio = s_in / s_out;
  if (ratio < kFoundRingFrom || ratio > kFoundRingTo) return false;
  // One centre and one shape: the two edges of one painted band.
  if ((inner.centre - outer.centre).norm() > kFoundRingOffset * s_out) return false;
  if (std::abs(inner.b / inner.a - outer.b / outer.a) > kFoundRingShape) return false;
  const double f_out = 1 / ratio;  // the outline, as a scale of the inner edge
  // The band between is of one colour: ellipses through its middle meet hardly any edge.
  {
    const int n = std::max(32, static_cast<int>(M_PI * s_in * (1 + f_out) / 2));
    int inside = 0, edged = 0;
    for (const double g : {0.3, 0.5, 0.7})
      count_edge_samples(map, inner, 1 + g * (f_out - 1), n, inside, edged);
    if (inside == 0 || edged > kRingBandEdges * inside) return false;
  }
  // The band is darker or brighter than what lies inside it and round it: its outer side has
  // an edge of the polarity opposite to the inner edge's, at the outline or a few pixels
  // inside it (where a thin rim of the inside's colour borders the band). A disc lying on a
  // larger one is a step and a step again, both of one polarity, and both are objects.
  const double from = std::max(1 + kFoundRingSideFrom * (f_out - 1),
                               f_out - kFoundRingSideReach / s_in);
  const double step = params.support_distance / s_in;
  std::vector<int> sup;
  for (double f = from; f <= f_out * (1 + 0.5 * step) + 1e-9; f += step) {
    if (ellipse_support(map, scaled(inner, f), -inner.polarity, params, sup) >= kFoundRingSide)
      return true;
  }
  return false;
}

void drop_inner_edges_of_found_rings(const EdgeMap& map, const DetectionParams& params,
                                     std::vector<Detection>& detections) {
  const size_t n = detections.size();
  std::vector<char> gone(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n && !gone[i]; ++j) {
      if (j == i || gone[j] || detections[j].b <= detections[i].b) continue;
      if (inner_edge_of_found_ring(map, params, detections[i], detections[j])) gone[i] = 1;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!gone[i]) detections[kept++] = detections[i];
  }
  detections.resize(kept);
}

void drop_inner_edges_of_wide_rings(std::vector<Detection>& detections,
                                    std::vector<Detection>* dropped) {
  const size_t n = detections.size();
  std::vector<char> gone(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (gone[i] || gone[j] || !ring_pair(detections[i], detections[j])) continue;
      const size_t in = detections[i].b < detections[j].b ? i : j, out = in == i ? j : i;
      const Detection& inner = detections[in];
      const Detection& outer = detections[out];
      if (std::min(inner.score, outer.score) < kRimRingScore) continue;
      const double width = 0.5 * ((outer.a - inner.a) + (outer.b - inner.b));
      if (width < kWideRing || width > kWideRingShare * outer.b) continue;
      gone[in] = 1;
      if (dropped != nullptr) dropped->push_back(inner);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!gone[i]) detections[kept++] = detections[i];
  }
  detections.resize(kept);
}

}  // namespace stages
}  // namespace EllipseDetection
