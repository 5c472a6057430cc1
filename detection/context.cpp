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
      count_edged(map, inner, 1 + g * (f_out - 1), n, inside, edged);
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
    const Ellipse e = scaled_ellipse(inner, f);
    if (ellipse_support(map, e, -inner.polarity, params, sup) >= kFoundRingSide) return true;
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
