// bench/detect_scoring.cpp
//
// The evaluation's scoring: gt.json reading (nlohmann::json), the one-to-one best-first
// assignment by the IoU of filled ellipses (detect_scenes::ellipse_iou), and the counts.
#include "detect_scoring.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

namespace detect_scoring {

namespace {

// The type test must come first, because get<double>() throws on a value that is not a number.
bool finite_number(const nlohmann::json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The size is checked before v[0] and v[1] are read, since indexing a const array past its end is
// undefined.
bool pair_of_numbers(const nlohmann::json& v) {
  return v.is_array() && v.size() == 2 && finite_number(v[0]) && finite_number(v[1]);
}

}  // namespace

// Entries are collected in a local vector and the first bad one ends the read, so on failure the
// caller's images stay as they were; on success they are replaced, not appended to.
bool read_labels(const std::string& path, std::vector<LabelledImage>& images,
                 std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    error = path + ": not JSON (" + e.what() + ")";
    return false;
  }
  // The order matters: doc is not const, so doc["images"] on an object without that member would
  // insert a null.
  if (!doc.is_object() || !doc.contains("images") || !doc["images"].is_array()) {
    error = path + ": no \"images\" array";
    return false;
  }
  std::vector<LabelledImage> out;
  for (size_t i = 0; i < doc["images"].size(); ++i) {
    const nlohmann::json& im = doc["images"][i];
    const std::string where = path + ": image " + std::to_string(i);
    // Each contains() guards the lookup after it, as operator[] on a const object requires the key
    // to exist. A size written as 640.0 is refused, because it parses as a float.
    if (!im.is_object() || !im.contains("file") || !im["file"].is_string() ||
        !im.contains("width") || !im["width"].is_number_integer() || !im.contains("height") ||
        !im["height"].is_number_integer() || !im.contains("ellipses") ||
        !im["ellipses"].is_array()) {
      error = where + ": needs \"file\", \"width\", \"height\" and \"ellipses\"";
      return false;
    }
    LabelledImage li;
    li.file = im["file"].get<std::string>();
    // A group that is absent or not a string is no error; it stays "".
    if (im.contains("group") && im["group"].is_string()) li.group = im["group"].get<std::string>();
    // Sizes are read as long long so that the range check sees the full value before the narrowing
    // to int: 3000000000 is refused here rather than wrapped.
    const long long w = im["width"].get<long long>(), h = im["height"].get<long long>();
    if (w < 1 || h < 1 || w > 1000000 || h > 1000000 || li.file.empty()) {
      error = where + ": empty file name or size out of range";
      return false;
    }
    li.width = static_cast<int>(w);
    li.height = static_cast<int>(h);
    for (size_t k = 0; k < im["ellipses"].size(); ++k) {
      const nlohmann::json& e = im["ellipses"][k];
      const std::string at = where + " (" + li.file + "), ellipse " + std::to_string(k);
      if (!e.is_object() || !e.contains("centre") || !pair_of_numbers(e["centre"]) ||
          !e.contains("semi_axes") || !pair_of_numbers(e["semi_axes"]) ||
          !e.contains("angle_deg") || !finite_number(e["angle_deg"])) {
        error = at + ": needs \"centre\" [x, y], \"semi_axes\" [a, b] and \"angle_deg\"";
        return false;
      }
      // The file gives degrees and TrueEllipse takes radians, so 90 becomes about 1.5708.
      TrueEllipse t{e["centre"][0].get<double>(), e["centre"][1].get<double>(),
                    e["semi_axes"][0].get<double>(), e["semi_axes"][1].get<double>(),
                    e["angle_deg"].get<double>() * M_PI / 180.0};
      if (!(t.a > 0 && t.b > 0)) {
        error = at + ": semi-axes must be positive";
        return false;
      }
      if (e.contains("ignore")) {
        if (!e["ignore"].is_boolean()) {
          error = at + ": \"ignore\" must be true or false";
          return false;
        }
        t.ignore = e["ignore"].get<bool>();
      }
      li.truth.push_back(t);
    }
    out.push_back(std::move(li));
  }
  images = std::move(out);
  return true;
}

// Compares every label with every detection, ignore labels included, so that these can claim
// detections in assign().
Pairs overlapping_pairs(const std::vector<TrueEllipse>& truth,
                        const std::vector<TrueEllipse>& found, double min_iou) {
  Pairs p;
  p.truths = truth.size();
  p.found = found.size();
  for (size_t t = 0; t < truth.size(); ++t) {
    for (size_t d = 0; d < found.size(); ++d) {
      const double iou = detect_scenes::ellipse_iou(truth[t], found[d]);
      if (iou >= min_iou) p.best_first.push_back({iou, static_cast<int>(t), static_cast<int>(d)});
    }
  }
  // Ties by index so that the outcome does not depend on the sort.
  std::sort(p.best_first.begin(), p.best_first.end(), [](const Pairs::Pair& x, const Pairs::Pair& y) {
    if (x.iou != y.iou) return x.iou > y.iou;
    if (x.t != y.t) return x.t < y.t;
    return x.d < y.d;
  });
  return p;
}

// min_iou must not be below the threshold the pairs were built with, or the pairs in between are
// silently missing. Example: with pairs (0.9, t0, d0), (0.8, t1, d0), (0.6, t1, d1) and threshold
// 0.5, t0 takes d0, the second pair is skipped and t1 takes d1; at 0.7 t1 stays unmatched.
Assignment assign(const Pairs& pairs, double min_iou) {
  Assignment a;
  a.truth_match.assign(pairs.truths, -1);
  a.found_match.assign(pairs.found, -1);
  a.iou.assign(pairs.truths, 0.0);
  for (const Pairs::Pair& p : pairs.best_first) {
    // Stopping here relies on best_first being in descending order of IoU.
    if (p.iou < min_iou) break;
    if (a.truth_match[p.t] >= 0 || a.found_match[p.d] >= 0) continue;
    a.truth_match[p.t] = p.d;
    a.found_match[p.d] = p.t;
    a.iou[p.t] = p.iou;
  }
  return a;
}

// truth must be the list the assignment was made from, since its indices are used in truth_match.
Counts count(const std::vector<TrueEllipse>& truth, const Assignment& a) {
  Counts c;
  for (size_t t = 0; t < truth.size(); ++t) {
    if (truth[t].ignore) continue;
    if (a.truth_match[t] >= 0) {
      ++c.tp;
    } else {
      ++c.fn;
    }
  }
  // A detection matched to an ignore label has an index of 0 or more here, so it adds nothing.
  // With labels A, B and an ignored C, and three detections matching A, C and nothing, the result
  // is tp 1, fn 1, fp 1.
  for (int m : a.found_match) c.fp += m < 0;
  return c;
}

Counts score(const std::vector<TrueEllipse>& truth, const std::vector<TrueEllipse>& found,
             double min_iou) {
  return count(truth, assign(overlapping_pairs(truth, found, min_iou), min_iou));
}

}  // namespace detect_scoring
