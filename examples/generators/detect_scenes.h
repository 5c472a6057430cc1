// examples/generators/detect_scenes.h
//
// Synthetic scenes with exact ground truth for the ellipse detector: grey images of
// ellipses (filled, outlined, overlapping, occluded, cut by the border, seen in
// perspective) among clutter (lines, polygons, text, textures), with noise, blur, low
// contrast and JPEG artefacts. Deterministic: a kind, a size and a seed give the same image
// bit for bit (std::mt19937, not the toolkit's process-wide generator).
//
// Ground truth: each drawn ellipse, as cv::ellipse draws it (centre and axes on the 1/16
// pixel grid it uses, the angle rounded to whole degrees as it draws it), in the detector's conventions (origin at the centre of the top-left
// pixel, angle from +x towards +y). For an outlined ellipse, the mid-line of its stroke.
// An ellipse of which less than 60% of the outline is visible (hidden by later shapes or
// outside the image) is marked `ignore`: finding it is neither a hit nor a false alarm.
#ifndef ELLIPSE_TOOLKIT_DETECT_SCENES_H
#define ELLIPSE_TOOLKIT_DETECT_SCENES_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace detect_scenes {

struct TrueEllipse {
  double cx, cy, a, b, angle_rad;
  bool ignore = false;
};

struct Scene {
  cv::Mat image;  // CV_8UC1
  std::vector<TrueEllipse> truth;
};

enum class Kind { plain, rings, overlap, occlusion, border, clutter, clutter_only, degraded,
                  perspective, small };
constexpr Kind kAllKinds[] = {Kind::plain,   Kind::rings,        Kind::overlap,
                              Kind::occlusion, Kind::border,     Kind::clutter,
                              Kind::clutter_only, Kind::degraded, Kind::perspective,
                              Kind::small};
const char* kind_name(Kind k);

// A scene of the kind, width × height pixels (sizes of everything scale with the image),
// from the seed.
Scene make_scene(Kind kind, int width, int height, unsigned seed);

// Intersection over union of two filled ellipses, by sampling their common bounding box.
double ellipse_iou(const TrueEllipse& p, const TrueEllipse& q);

}  // namespace detect_scenes

#endif  // ELLIPSE_TOOLKIT_DETECT_SCENES_H
