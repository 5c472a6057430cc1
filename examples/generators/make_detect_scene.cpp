// examples/generators/make_detect_scene.cpp
//
// Writes the bundled example image of the detector, examples/detect_scene.jpg: a 640 x 480
// synthetic scene of ellipses among clutter (lines, polygons, text, textures) from the
// evaluation's generator, and its true ellipses to standard output (cx cy a b angle_deg).
//   make_detect_scene OUT.jpg
#include <cmath>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#include "detect_scenes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_detect_scene OUT.jpg\n");
    return 2;
  }
  const detect_scenes::Scene scene =
      detect_scenes::make_scene(detect_scenes::Kind::clutter, 640, 480, 7);
  if (!cv::imwrite(argv[1], scene.image, {cv::IMWRITE_JPEG_QUALITY, 92})) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  for (const detect_scenes::TrueEllipse& e : scene.truth) {
    if (!e.ignore) {
      std::printf("%.2f %.2f %.2f %.2f %.1f\n", e.cx, e.cy, e.a, e.b, e.angle_rad * 180 / M_PI);
    }
  }
  return 0;
}
