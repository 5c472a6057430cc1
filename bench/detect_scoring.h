// bench/detect_scoring.h
//
// Scoring of ellipse detections against labelled images, as the detector's evaluation does
// it: a detection matches a label when the intersection over union of the two filled
// ellipses is at least a threshold; matching is one to one, best overlap first (all pairs
// at or above the threshold sorted by IoU, each taken when neither side is taken yet). A
// detection matched to an `ignore` label counts neither as a hit nor as a false detection,
// and an unmatched `ignore` label is no miss.
//
// Labels are read from a gt.json file:
//   {"images": [{"file": "x.png", "group": "coin", "width": W, "height": H,
//                "ellipses": [{"centre": [x, y], "semi_axes": [a, b], "angle_deg": phi,
//                              "ignore": false, ...}, ...]}, ...]}
// in the detector's conventions (pixels, origin at the centre of the top-left pixel, angle
// of semi_axes[0] from +x towards +y). Other members are allowed and not read.
#ifndef ELLIPSE_TOOLKIT_DETECT_SCORING_H
#define ELLIPSE_TOOLKIT_DETECT_SCORING_H

#include <string>
#include <vector>

#include "detect_scenes.h"

namespace detect_scoring {

using detect_scenes::TrueEllipse;

struct LabelledImage {
  std::string file;   // as written in gt.json: relative to its folder, or an absolute path
  std::string group;  // "" when the file names none
  int width = 0, height = 0;
  std::vector<TrueEllipse> truth;
};

// Reads a gt.json file. False, with a one-line error, when the file cannot be read or
// parsed, or an entry lacks a member or holds a value out of range (a size under 1, a
// semi-axis not finite and positive, a centre or angle not finite).
bool read_labels(const std::string& path, std::vector<LabelledImage>& images,
                 std::string& error);

// The one-to-one, best-first assignment at IoU ≥ min_iou.
//   truth_match[t]   index of the detection matched to label t, or −1
//   found_match[d]   index of the label matched to detection d, or −1
//   iou[t]           IoU of label t with its match (0 when unmatched)
struct Assignment {
  std::vector<int> truth_match, found_match;
  std::vector<double> iou;
};

// All pairs with IoU ≥ min_iou, computed once, best first; assign() then serves any
// threshold at or above min_iou (greedy best-first at a higher threshold takes the same
// pairs as the prefix of this list above it).
struct Pairs {
  struct Pair {
    double iou;
    int t, d;
  };
  size_t truths = 0, found = 0;
  std::vector<Pair> best_first;
};
Pairs overlapping_pairs(const std::vector<TrueEllipse>& truth,
                        const std::vector<TrueEllipse>& found, double min_iou);
Assignment assign(const Pairs& pairs, double min_iou);

// Hits, misses and false detections of an assignment; ignore labels count neither way.
struct Counts {
  int tp = 0, fp = 0, fn = 0;
  void add(const Counts& o) {
    tp += o.tp;
    fp += o.fp;
    fn += o.fn;
  }
  // With nothing found precision is 1; with nothing to find recall is 1.
  double precision() const { return tp + fp > 0 ? double(tp) / (tp + fp) : 1.0; }
  double recall() const { return tp + fn > 0 ? double(tp) / (tp + fn) : 1.0; }
  double f() const {
    const double p = precision(), r = recall();
    return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
  }
};
Counts count(const std::vector<TrueEllipse>& truth, const Assignment& a);

// Convenience: overlapping_pairs, assign and count at one threshold.
Counts score(const std::vector<TrueEllipse>& truth, const std::vector<TrueEllipse>& found,
             double min_iou);

}  // namespace detect_scoring

#endif  // ELLIPSE_TOOLKIT_DETECT_SCORING_H
