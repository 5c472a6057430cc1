// detection/detect_ellipses.cpp
//
// The detector: the stages of detection_stages.h in order. Candidates are tried longest
// first; once one validates, the arcs lying mostly on its supporting edge pixels are
// spent, and a later candidate that uses a spent arc is skipped, so one ellipse is fitted
// once however many of its arcs seeded candidates. The half-resolution pass starts with the
// arcs along the full resolution's ellipses spent, and confirms only what is new. Last, the
// standard errors of what is reported, from its support on the full-resolution edges.
#include <algorithm>
#include <cmath>
#include <functional>

#include <opencv2/imgproc.hpp>

#include "detection_stages.h"

namespace EllipseDetection {

namespace {

constexpr int kMinHalfSide = 32;         // the half-resolution pass needs this much image
constexpr double kMinHalfSemiAxis = 12;  // and reports semi-minor axes from this size
// Half of the widest drawn ring merge_detections takes for one (7 px), at half resolution,
// with a pixel for the pyramid's smoothing.
constexpr double kRingReach = 2.75;

// A ring pair (stages::ring_pair) whose inner edge is at most kPitOfRing of the outer's
// size (the root of a b) is no drawn stroke's two sides when the inner edge is also softer
// than the outer by kPitOfRingSofter (stages::edge_width): the pit of the object the outer
// edge outlines. Drawn rings as wide as half their radius keep two equally sharp edges; the
// mid-lines of cells' halos and rims that the labels describe are 0.8-0.9 of the outer edge.
constexpr double kPitOfRing = 0.65;
constexpr double kPitOfRingSofter = 1.15;
bool pit_paired_as_ring(const Detection& inner, const Detection& outer) {
  return stages::ring_pair(inner, outer) &&
         std::sqrt(inner.a * inner.b) <= kPitOfRing * std::sqrt(outer.a * outer.b);
}

// Is d one of the outlines kept as the stronger edge of a rim of unequal edges?
bool rim_outline(const std::vector<Detection>& outlines, const Detection& d) {
  for (const Detection& o : outlines) {
    if (o.polarity == d.polarity && stages::same_ellipse(o, d)) return true;
  }
  return false;
}

bool params_valid(const DetectionParams& p) {
  auto finite = [](double v) { return std::isfinite(v); };
  return finite(p.min_semi_axis) && p.min_semi_axis > 0 && finite(p.max_semi_axis) &&
         p.max_semi_axis >= 0 && p.max_count >= 0 && finite(p.min_score) && p.min_score > 0 &&
         p.min_score <= 1 && finite(p.blur_sigma) && p.blur_sigma >= 0 && p.blur_sigma <= 10 &&
         finite(p.edge_floor) && p.edge_floor >= 0 && finite(p.support_distance) &&
         p.support_distance > 0 && p.support_distance <= 10 && finite(p.support_angle_deg) &&
         p.support_angle_deg > 0 && p.support_angle_deg < 90 && p.max_pixels > 0;
}

// One scale: the stages on an 8-bit grey image, duplicates merged, single stroke sides
// dropped. Adds its counts to stats. The edge pixels along the `known` ellipses (in this
// scale's pixels; found at another scale) are spent before the grouping, which makes no
// candidate of an arc they spend. replaced, when given, receives the inner edges of rims
// that gave way to their outer edges. A
// detection for which `dropped` (when given) is true, one the caller drops whatever this
// pass decides, is left in found without the last tests (stroke side, pieces, pit): they
// could only drop it too.
void detect_at_scale(const cv::Mat& grey, const DetectionParams& params,
                     std::vector<Detection>& found, DetectionStats& stats,
                     stages::EdgeMap& map, const std::vector<Detection>& known = {},
                     std::vector<Detection>* replaced = nullptr, bool mixed = false,
                     const std::function<bool(const Detection&)>& dropped = {}) {
  stages::find_edges(grey, params, map);
  std::vector<stages::Chain> chains;
  stages::link_chains(map, chains);
  std::vector<stages::Arc> arcs;
  stages::split_into_arcs(map, chains, arcs);
  std::vector<int> arc_of(map.points.size(), -1), spent_count(arcs.size(), 0);
  for (size_t i = 0; i < arcs.size(); ++i)
    for (int k : arcs[i].points) arc_of[k] = static_cast<int>(i);
  std::vector<char> spent_point(map.points.size(), 0), spent_arc(arcs.size(), 0);
  auto spend = [&](const std::vector<int>& supporters) {
    for (int k : supporters) {
      if (spent_point[k]) continue;
      spent_point[k] = 1;
      const int i = arc_of[k];
      if (i >= 0 && 2 * ++spent_count[i] >= static_cast<int>(arcs[i].points.size())) {
        spent_arc[i] = 1;
      }
    }
  };
  std::vector<int> supporters;
  DetectionParams ring_params = params;
  ring_params.support_distance = std::max(params.support_distance, kRingReach);
  for (const Detection& d : known) {
    // One of polarity 0 spends the edges of each polarity along it: a mixed outline's own,
    // and the two edges of a ring whose mid-line it is, each half a drawn stroke's width
    // from it (at most kRingReach at this scale). (A walk of either polarity would take
    // only the nearer edge at each sample.)
    if (d.polarity == 0) {
      for (int polarity : {1, -1}) {
        stages::ellipse_support(map, stages::ellipse_of(d), polarity, ring_params, supporters);
        spend(supporters);
      }
      continue;
    }
    stages::ellipse_support(map, stages::ellipse_of(d), d.polarity, params, supporters);
    spend(supporters);
  }
  // The arcs spent so far seed nothing: their candidates are not made at all.
  std::vector<stages::Candidate> candidates;
  stages::group_arcs(map, arcs, params, candidates, known.empty() ? nullptr : &spent_arc);
  std::vector<std::vector<int>> support_of;  // per detection found here
  for (const stages::Candidate& c : candidates) {
    bool spent = false;
    for (int i : c.arcs) spent = spent || spent_arc[i];
    if (spent) continue;
    Detection d;
    if (!stages::fit_and_validate(map, arcs, c, params, d, supporters)) continue;
    ++stats.validated;
    found.push_back(d);
    spend(supporters);
    support_of.push_back(std::move(supporters));
  }
  if (mixed) {
    const size_t before = found.size();
    stages::find_mixed_polarity(map, chains, params, spent_point, found, support_of);
    stats.validated += static_cast<int>(found.size() - before);
  }
  // The two sides of one stroke that ends (a C) are not the two edges of a ring.
  std::vector<int> chain_of(map.points.size(), -1);
  for (size_t i = 0; i < chains.size(); ++i)
    for (int k : chains[i].points) chain_of[k] = static_cast<int>(i);
  std::vector<char> stroke(found.size(), 0);
  for (size_t i = 0; i < found.size(); ++i) {
    for (size_t j = i + 1; j < found.size(); ++j) {
      if (stages::ring_pair(found[i], found[j]) &&
          stages::one_stroke_outline(chain_of, support_of[i], support_of[j])) {
        stroke[i] = stroke[j] = 1;
      }
    }
  }
  std::vector<Detection> kept;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!stroke[i]) kept.push_back(found[i]);
  }
  // The inner edge of a rim (a cell's bright rim, a sign's ring) whose outer edge found no
  // ellipse of its own gives way to that outer edge, the object's outline. One with its
  // ring's other edge found, or whose outer edge is another detection, stays.
  // The inner edge of a ring of one colour whose outline is another detection already (a
  // sign's red ring) is no outline of its own: it goes.
  const size_t n = kept.size();
  std::vector<char> ring_inside(n, 0);
  for (size_t i = 0; i < n; ++i) {
    bool paired = false;
    for (size_t j = 0; j < n && !paired; ++j) {
      paired = j != i && stages::ring_pair(kept[i], kept[j]);
    }
    Detection outer;
    bool ring = false;
    if (paired || (!stages::outer_outline(map, params, kept[i], outer) &&
                   !(ring = stages::ring_outline(map, params, kept[i], outer)))) {
      continue;
    }
    bool seen = false;
    for (size_t j = 0; j < n && !seen; ++j) seen = j != i && stages::same_ellipse(kept[j], outer);
    if (seen) {
      ring_inside[i] = ring;
      if (ring && replaced != nullptr) replaced->push_back(kept[i]);
      continue;
    }
    if (replaced != nullptr) replaced->push_back(kept[i]);
    kept[i] = outer;
  }
  {
    size_t n_kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!ring_inside[i]) kept[n_kept++] = kept[i];
    }
    kept.resize(n_kept);
  }
  // The two edges of a rim of very unequal contrast (a cell's outline and the shading inside
  // its bright rim) are no drawn ring, whose mid-line would be the ellipse: the stronger
  // edge is the outline, and the weaker goes. Nor is the outline then one side of a stroke
  // whose other side is that shading (the single-stroke test measures the twin's contrast on
  // the pixels beside the outline, where a thin rim's inner edge can pass it).
  std::vector<Detection> rim_outlines;
  {
    std::vector<double> contrast(kept.size(), -1);
    auto contrast_of = [&](size_t i) {
      if (contrast[i] < 0) {
        stages::ellipse_support(map, stages::ellipse_of(kept[i]), kept[i].polarity, params,
                                supporters);
        contrast[i] = stages::median_magnitude(map, supporters);
      }
      return contrast[i];
    };
    std::vector<char> weaker(kept.size(), 0), stronger(kept.size(), 0);
    for (size_t i = 0; i < kept.size(); ++i) {
      for (size_t j = i + 1; j < kept.size(); ++j) {
        if (weaker[i] || weaker[j] || !stages::ring_pair(kept[i], kept[j])) continue;
        const double ci = contrast_of(i), cj = contrast_of(j);
        if (ci < stages::kTwinContrast * cj) weaker[i] = stronger[j] = 1;
        if (cj < stages::kTwinContrast * ci) weaker[j] = stronger[i] = 1;
      }
    }
    size_t n_kept = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (stronger[i] && !weaker[i]) rim_outlines.push_back(kept[i]);
      if (!weaker[i]) kept[n_kept++] = kept[i];
    }
    kept.resize(n_kept);
  }
  // The pit of an object close enough to its outline to pair with it as a ring (a cell's
  // dark centre half its size, 6-8 px inside a small cell) is no ring's other edge: a drawn
  // ring's two edges are equally sharp, a pit's is the soft shading of the object's surface.
  // The pit goes; the outline stays, rather than the two merging into a mid-line between
  // them.
  {
    std::vector<double> width(kept.size(), -1);  // measured when first needed
    auto width_of = [&](size_t i) {
      if (width[i] < 0) width[i] = stages::edge_width(grey, kept[i]);
      return width[i];
    };
    std::vector<char> pit(kept.size(), 0);
    for (size_t i = 0; i < kept.size(); ++i) {
      for (size_t j = 0; j < kept.size() && !pit[i]; ++j) {
        pit[i] = j != i && !pit[j] && pit_paired_as_ring(kept[i], kept[j]) &&
                 width_of(i) > kPitOfRingSofter * width_of(j);
      }
    }
    size_t n_kept = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!pit[i]) kept[n_kept++] = kept[i];
    }
    kept.resize(n_kept);
  }
  // A drawn ring inside a rim of another grey (a sign's red ring in its white rim): the two
  // edges of the ring would merge into its mid-line, but the object's outline is the rim's.
  {
    std::vector<char> gone(kept.size(), 0);
    std::vector<Detection> rims;
    for (size_t i = 0; i < kept.size(); ++i) {
      for (size_t j = i + 1; j < kept.size(); ++j) {
        if (gone[i] || gone[j] || !stages::ring_pair(kept[i], kept[j])) continue;
        const bool i_inside = kept[i].b < kept[j].b;
        const Detection& inner = i_inside ? kept[i] : kept[j];
        const Detection& outer = i_inside ? kept[j] : kept[i];
        Detection outline;
        if (!stages::rim_round_ring(grey, map, params, inner, outer, outline)) continue;
        gone[i] = gone[j] = 1;
        // The rim's outline found as a detection of its own is this one.
        for (size_t k = 0; k < kept.size(); ++k) {
          if (stages::same_ellipse(outline, kept[k])) gone[k] = 1;
        }
        if (replaced != nullptr) {
          replaced->push_back(inner);
          replaced->push_back(outer);
        }
        rims.push_back(outline);
      }
    }
    size_t n_kept = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!gone[i]) kept[n_kept++] = kept[i];
    }
    kept.resize(n_kept);
    kept.insert(kept.end(), rims.begin(), rims.end());
  }
  // A ring wider than a drawn stroke is reported by its outer edge.
  stages::drop_inner_edges_of_wide_rings(kept, replaced);
  stages::merge_detections(kept);
  // One side of a stroke whose other side found no ellipse is not one; nor is a weak
  // ellipse supported in pieces, nor the pit of a larger object.
  found.clear();
  for (const Detection& d : kept) {
    if ((dropped && dropped(d)) ||
        ((rim_outline(rim_outlines, d) || !stages::single_stroke_side(map, d, params)) &&
         !stages::supported_in_pieces(map, d, params) && !stages::pit_of_outline(map, params, d))) {
      found.push_back(d);
    }
  }
  if (stats.edge_pixels == 0) {  // the full scale's thresholds
    stats.low_threshold = map.low;
    stats.high_threshold = map.high;
  }
  stats.edge_pixels += static_cast<int>(map.points.size());
  stats.chains += static_cast<int>(chains.size());
  stats.arcs += static_cast<int>(arcs.size());
  stats.candidates += static_cast<int>(candidates.size());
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
  DetectionStats counts;
  counts.width = image.cols;
  counts.height = image.rows;
  stages::EdgeMap full;
  std::vector<Detection> inner_edges;  // replaced by their rims' outer edges
  detect_at_scale(grey, params, found, counts, full, {}, &inner_edges, true);

  // Half resolution (a pyramid level: twice the smoothing, a quarter of the pixels) for
  // large ellipses whose edges are too weak or broken at full resolution: low contrast,
  // blur, noise, compression. Pixel i of the level is centred on pixel 2i of the image.
  if (grey.cols >= kMinHalfSide * 2 && grey.rows >= kMinHalfSide * 2) {
    cv::Mat half;
    cv::pyrDown(grey, half);
    DetectionParams coarse = params;
    coarse.min_semi_axis = std::max(params.min_semi_axis, kMinHalfSemiAxis) / 2;
    coarse.max_semi_axis = params.max_semi_axis / 2;
    // What the full resolution found needs no second search: its edges seed nothing here.
    std::vector<Detection> known = found;
    known.insert(known.end(), inner_edges.begin(), inner_edges.end());
    for (Detection& d : known) {
      d.centre /= 2;
      d.a /= 2;
      d.b /= 2;
      d.theta = stages::ellipse_theta(d.centre, d.a, d.b, d.angle);
    }
    // One found at full resolution already needs no second look.
    const size_t at_full = found.size();
    auto at_full_scale = [](Detection d) {
      d.centre *= 2;
      d.a *= 2;
      d.b *= 2;
      d.theta = stages::ellipse_theta(d.centre, d.a, d.b, d.angle);
      return d;
    };
    auto seen = [&](const Detection& d) {
      for (size_t i = 0; i < at_full; ++i) {
        if (stages::same_ellipse(found[i], d)) return true;
      }
      return false;
    };
    std::vector<Detection> large;
    stages::EdgeMap half_map;
    detect_at_scale(half, coarse, large, counts, half_map, known, nullptr, false,
                    [&](const Detection& d) { return seen(at_full_scale(d)); });
    half_map = stages::EdgeMap();
    for (const Detection& half_d : large) {
      Detection d = at_full_scale(half_d);
      if (seen(d)) continue;
      // Confirmed on the full-resolution edges, where a stroke too thin to show its two
      // sides at half resolution shows them.
      if (stages::confirm_at_full_scale(full, params, d) &&
          !stages::single_stroke_side(full, d, params) &&
          !stages::supported_in_pieces(full, d, params)) {
        found.push_back(d);
      }
    }
    stages::merge_detections(found);
  }
  // A soft blob (an out-of-focus light) is no outline, whatever ellipse fits its slope; nor
  // is a short piece at the border enough of one.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const Detection& d) {
                               return stages::soft_blob(grey, d) ||
                                      stages::short_piece_at_border(full, d);
                             }),
              found.end());
  // A soft dark pit inside a bright object found (or the reverse) is a part of it.
  stages::drop_pits_of_detections(grey, found);
  // The inner edge of a ring whose outline was found is part of that object.
  stages::drop_inner_edges_of_found_rings(full, params, found);
  // A drawn circle found by one side of its stroke is reported by the stroke's mid-line (what
  // the rules above judge is the outline found, with its polarity).
  for (Detection& d : found) {
    Detection mid;
    if (stages::stroke_mid_line(full, d, params, mid)) d = mid;
  }
  if (params.max_count > 0 && static_cast<int>(found.size()) > params.max_count) {
    found.resize(params.max_count);
  }
  stages::estimate_uncertainty(full, params, found);
  if (stats != nullptr) *stats = counts;
  return true;
}

}  // namespace EllipseDetection
