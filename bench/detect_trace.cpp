// bench/detect_trace.cpp
//
// Where the detector loses a labelled outline, stage by stage, on one scale: for every
// label that the detector misses at IoU 0.8 (and every false detection), the arcs that lie
// on it, the candidates whose first fit overlaps it, whether each validates, and the
// support of the label's own ellipse on the edges of either polarity, and the concentric
// scale of the label's ellipse (0.70 to 1.20 of it) that each polarity supports best: where
// the edge that is there lies against the labelled outline (a label drawn round the outer
// foot of a blurred step sits about a pixel outside the edge; at a semi-minor axis of 10 px
// a scale under 0.894 is an IoU under 0.8 even for an exact fit of that edge); per detection
// its score, supporting pixels, RMS distance and edge width (stages::edge_width).
//
//   detect_trace GT_JSON [FILE_SUBSTRING]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "EllipseDetection.h"
#include "detect_scoring.h"
#include "detection_stages.h"

using namespace EllipseDetection;
using detect_scoring::TrueEllipse;

namespace {

TrueEllipse as_true(const stages::Ellipse& e) { return {e.centre.x(), e.centre.y(), e.a, e.b, e.angle}; }
TrueEllipse as_true(const Detection& d) { return {d.centre.x(), d.centre.y(), d.a, d.b, d.angle}; }

stages::Ellipse as_ellipse(const TrueEllipse& t) {
  stages::Ellipse e;
  e.centre = {t.cx, t.cy};
  e.a = t.a;
  e.b = t.b;
  e.angle = t.angle_rad;
  e.theta = stages::ellipse_theta(e.centre, e.a, e.b, e.angle);
  return e;
}

// Share of an arc's points within tol of the ellipse.
double on_ellipse(const stages::EdgeMap& map, const stages::Arc& arc, const stages::Ellipse& e,
                  double tol) {
  int n = 0;
  for (int k : arc.points) n += stages::sampson_distance(e, map.points[k].x, map.points[k].y) <= tol;
  return double(n) / arc.points.size();
}

void trace(const stages::EdgeMap& map, const std::vector<stages::Arc>& arcs,
           const std::vector<stages::Candidate>& cands, const DetectionParams& params,
           const TrueEllipse& t, double scale) {
  TrueEllipse ts{t.cx * scale, t.cy * scale, t.a * scale, t.b * scale, t.angle_rad};
  const stages::Ellipse e = as_ellipse(ts);
  std::vector<int> sup;
  const double sp = stages::ellipse_support(map, e, 1, params, sup);
  const size_t np = sup.size();
  const double sn = stages::ellipse_support(map, e, -1, params, sup);
  const double s0 = stages::ellipse_support(map, e, 0, params, sup);
  std::printf("    support at the label: +%.2f (%zu) -%.2f (%zu) either %.2f\n", sp, np, sn,
              sup.size(), s0);
  std::printf("    best concentric scale:");
  for (int pol : {1, -1}) {
    double best_f = 0, best_s = 0;
    for (int k = 0; k <= 20; ++k) {
      const double f = 0.70 + 0.025 * k;
      TrueEllipse scaled = ts;
      scaled.a *= f;
      scaled.b *= f;
      const double s = stages::ellipse_support(map, as_ellipse(scaled), pol, params, sup);
      if (s > best_s) best_s = s, best_f = f;
    }
    std::printf(" %+d %.3f (%.2f)", pol, best_f, best_s);
  }
  std::printf("\n");
  for (int pol : {1, -1}) {
    Detection d;
    d.centre = e.centre;
    d.a = e.a;
    d.b = e.b;
    d.angle = e.angle;
    d.theta = e.theta;
    d.polarity = pol;
    const bool ok = stages::confirm_at_full_scale(map, params, d);
    if (ok || (pol > 0 ? sp : sn) > 0.3) {
      std::printf("    label as detection pol %+d: confirm %d score %.2f iou %.3f twin %.2f\n", pol,
                  ok, d.score, ok ? detect_scenes::ellipse_iou(ts, as_true(d)) : 0.0,
                  ok ? stages::twin_edge_fraction(map, d, params) : 0.0);
    }
  }
  double on_len = 0;
  std::string ids;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (on_ellipse(map, arcs[i], e, 1.5) >= 0.8) {
      on_len += arcs[i].length;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %zu(%.0f,%+d)", i, arcs[i].length, arcs[i].polarity);
      ids += buf;
    }
  }
  std::printf("    arcs on it: %.0f px:%s\n", on_len, ids.c_str());
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (on_ellipse(map, arcs[i], e, 1.5) < 0.8) continue;
    std::string in;
    for (size_t c = 0; c < cands.size(); ++c) {
      for (int k : cands[c].arcs) {
        if (k != int(i)) continue;
        std::vector<int> pooled;
        for (int j : cands[c].arcs) pooled.insert(pooled.end(), arcs[j].points.begin(), arcs[j].points.end());
        stages::Ellipse f;
        char buf[96];
        const bool ok = stages::fit_direct(map, pooled, 96, f);
        std::snprintf(buf, sizeof buf, " %zu(%zu arcs, iou %.2f)", c, cands[c].arcs.size(),
                      ok ? detect_scenes::ellipse_iou(ts, as_true(f)) : -1.0);
        in += buf;
      }
    }
    std::printf("      arc %zu in candidates:%s\n", i, in.empty() ? " none" : in.c_str());
  }
  int shown = 0;
  for (size_t c = 0; c < cands.size() && shown < 8; ++c) {
    std::vector<int> pooled;
    for (int i : cands[c].arcs) pooled.insert(pooled.end(), arcs[i].points.begin(), arcs[i].points.end());
    stages::Ellipse f;
    if (!stages::fit_direct(map, pooled, 96, f)) continue;
    const double iou = detect_scenes::ellipse_iou(ts, as_true(f));
    if (iou < 0.5) continue;
    ++shown;
    Detection d;
    std::vector<int> s;
    const bool ok = stages::fit_and_validate(map, arcs, cands[c], params, d, s);
    std::string a;
    for (int i : cands[c].arcs) a += " " + std::to_string(i);
    std::printf("    cand %zu pol %+d len %.0f arcs[%s] direct iou %.3f -> validated %d", c,
                cands[c].polarity, cands[c].length, a.c_str(), iou, ok);
    if (ok) std::printf(" score %.2f iou %.3f twin %.2f", d.score,
                        detect_scenes::ellipse_iou(ts, as_true(d)), stages::twin_edge_fraction(map, d, params));
    std::printf("\n");
  }
}


// The support of a detection in runs: the count of supported runs (gaps of 3 samples or more
// split them) and the longest run's share of the samples inside the image.
void runs(const stages::EdgeMap& map, const Detection& d, const DetectionParams& params,
          int& count, double& longest) {
  std::vector<int> sup;
  std::vector<float> off;
  stages::ellipse_support(map, stages::ellipse_of(d), d.polarity, params, sup, &off);
  count = 0;
  longest = 0;
  const size_t n = off.size();
  if (n == 0) return;
  size_t start = 0;
  while (start < n && !std::isnan(off[start])) ++start;  // begin after a gap (wraps round)
  if (start == n) { count = 1; longest = 1; return; }
  int gap = 0, run = 0, best = 0;
  for (size_t k = 0; k < n; ++k) {
    const bool hit = !std::isnan(off[(start + k) % n]);
    if (hit) {
      if (run == 0 || gap >= 3) { if (gap >= 3 || run == 0) { ++count; run = 0; } }
      ++run;
      gap = 0;
      best = std::max(best, run);
    } else {
      ++gap;
    }
  }
  longest = double(best) / n;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<detect_scoring::LabelledImage> images;
  std::string error;
  if (!detect_scoring::read_labels(argv[1], images, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string dir = argv[1];
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  DetectionParams params;
  for (const auto& im : images) {
    if (argc > 2 && im.file.find(argv[2]) == std::string::npos) continue;
    const std::string path = im.file[0] == '/' ? im.file : dir + im.file;
    cv::Mat grey;
    if (!read_grey_image(path, params.max_pixels, grey, error)) continue;
    std::vector<Detection> found;
    detect_ellipses(grey, params, found);
    std::vector<TrueEllipse> f;
    for (const auto& d : found) f.push_back(as_true(d));
    const auto pairs = detect_scoring::overlapping_pairs(im.truth, f, 0.3);
    const auto a = detect_scoring::assign(pairs, 0.8);
    std::printf("== %s: %zu labels, %zu found\n", im.file.c_str(), im.truth.size(), found.size());
    stages::EdgeMap map;
    stages::find_edges(grey, params, map);
    std::vector<stages::Chain> chains;
    stages::link_chains(map, chains);
    std::vector<stages::Arc> arcs;
    stages::split_into_arcs(map, chains, arcs);
    std::vector<stages::Candidate> cands;
    stages::group_arcs(map, arcs, params, cands);
    std::printf("  thresholds %.1f/%.1f median %.1f, %zu arcs, %zu candidates\n", map.low, map.high,
                map.median, arcs.size(), cands.size());
    for (size_t d = 0; d < f.size(); ++d) {
      if (a.found_match[d] < 0) continue;
      int nr;
      double lr;
      runs(map, found[d], params, nr, lr);
      std::printf("  HIT (%.1f, %.1f) %.1f x %.1f pol %+d score %.2f runs %d longest %.2f support %d "
                  "resid %.2f angle %.1f width %.2f\n",
                  f[d].cx, f[d].cy, f[d].a, f[d].b, found[d].polarity, found[d].score, nr, lr,
                  found[d].support, found[d].residual, f[d].angle_rad * 180 / M_PI,
                  stages::edge_width(grey, found[d]));
    }
    for (size_t t = 0; t < im.truth.size(); ++t) {
      const TrueEllipse& l = im.truth[t];
      if (l.ignore || a.truth_match[t] >= 0) continue;
      double best = 0;
      int bd = -1;
      for (size_t d = 0; d < f.size(); ++d) {
        const double iou = detect_scenes::ellipse_iou(l, f[d]);
        if (iou > best) best = iou, bd = int(d);
      }
      std::printf("  MISSED #%zu (%.1f, %.1f) %.1f x %.1f %.0f deg; best detection %d iou %.3f\n", t,
                  l.cx, l.cy, l.a, l.b, l.angle_rad * 180 / M_PI, bd, best);
      if (bd >= 0)
        std::printf("    that detection (%.1f, %.1f) %.1f x %.1f score %.2f pol %+d\n", f[bd].cx,
                    f[bd].cy, f[bd].a, f[bd].b, found[bd].score, found[bd].polarity);
      trace(map, arcs, cands, params, l, 1.0);
    }
    for (size_t d = 0; d < f.size(); ++d) {
      if (a.found_match[d] >= 0) continue;
      double best = 0;
      for (const auto& l : im.truth) best = std::max(best, detect_scenes::ellipse_iou(l, f[d]));
      int nr;
      double lr;
      runs(map, found[d], params, nr, lr);
      std::printf("    runs %d longest %.2f\n", nr, lr);
      std::printf("  FALSE #%zu (%.1f, %.1f) %.1f x %.1f %.0f deg score %.2f pol %+d support %d "
                  "resid %.2f width %.2f; best label iou %.3f\n",
                  d, f[d].cx, f[d].cy, f[d].a, f[d].b, f[d].angle_rad * 180 / M_PI, found[d].score,
                  found[d].polarity, found[d].support, found[d].residual,
                  stages::edge_width(grey, found[d]), best);
    }
  }
  return 0;
}
