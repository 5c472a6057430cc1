// detection/detect_ellipses.cpp
//
// The detector: the stages of detection_stages.h in order. Candidates are tried longest
// first; once one validates, the arcs lying mostly on its supporting edge pixels are
// spent, and a later candidate that uses a spent arc is skipped, so one ellipse is fitted
// once however many of its arcs seeded candidates.
#include <cmath>

#include "detection_stages.h"

namespace EllipseDetection {

namespace {

bool params_valid(const DetectionParams& p) {
  auto finite = [](double v) { return std::isfinite(v); };
  return finite(p.min_semi_axis) && p.min_semi_axis > 0 && finite(p.max_semi_axis) &&
         p.max_semi_axis >= 0 && p.max_count >= 0 && finite(p.min_score) && p.min_score > 0 &&
         p.min_score <= 1 && finite(p.blur_sigma) && p.blur_sigma >= 0 && p.blur_sigma <= 10 &&
         finite(p.edge_floor) && p.edge_floor >= 0 && finite(p.support_distance) &&
         p.support_distance > 0 && p.support_distance <= 10 && finite(p.support_angle_deg) &&
         p.support_angle_deg > 0 && p.support_angle_deg < 90 && p.max_pixels > 0;
}

}  // namespace

bool detect_ellipses(const cv::Mat& image, const DetectionParams& params,
                     std::vector<Detection>& found, DetectionStats* stats) {
  found.clear();
  if (!params_valid(params) || image.empty() ||
      static_cast<long long>(image.total()) > params.max_pixels) {
    return false;
  }
  cv::Mat grey;
  if (!stages::to_grey8(image, grey)) return false;

  stages::EdgeMap map;
  stages::find_edges(grey, params, map);
  grey.release();
  std::vector<stages::Chain> chains;
  stages::link_chains(map, chains);
  std::vector<stages::Arc> arcs;
  stages::split_into_arcs(map, chains, arcs);
  std::vector<stages::Candidate> candidates;
  stages::group_arcs(map, arcs, params, candidates);

  std::vector<char> spent_point(map.points.size(), 0), spent_arc(arcs.size(), 0);
  std::vector<int> supporters;
  int validated = 0;
  for (const stages::Candidate& c : candidates) {
    bool spent = false;
    for (int i : c.arcs) spent = spent || spent_arc[i];
    if (spent) continue;
    Detection d;
    if (!stages::fit_and_validate(map, arcs, c, params, d, supporters)) continue;
    ++validated;
    found.push_back(d);
    for (int k : supporters) spent_point[k] = 1;
    for (size_t i = 0; i < arcs.size(); ++i) {
      if (spent_arc[i]) continue;
      size_t on = 0;
      for (int k : arcs[i].points) on += spent_point[k];
      if (2 * on >= arcs[i].points.size()) spent_arc[i] = 1;
    }
  }
  stages::merge_detections(found);
  // One side of a stroke whose other side found no ellipse is not one.
  std::vector<Detection> kept;
  for (const Detection& d : found) {
    if (stages::twin_edge_fraction(map, d, params) <= stages::kMaxTwinFraction) kept.push_back(d);
  }
  found.swap(kept);
  if (params.max_count > 0 && static_cast<int>(found.size()) > params.max_count) {
    found.resize(params.max_count);
  }
  if (stats != nullptr) {
    stats->width = image.cols;
    stats->height = image.rows;
    stats->low_threshold = map.low;
    stats->high_threshold = map.high;
    stats->edge_pixels = static_cast<int>(map.points.size());
    stats->chains = static_cast<int>(chains.size());
    stats->arcs = static_cast<int>(arcs.size());
    stats->candidates = static_cast<int>(candidates.size());
    stats->validated = validated;
  }
  return true;
}

}  // namespace EllipseDetection
