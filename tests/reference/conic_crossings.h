// tests/reference/conic_crossings.h
//
// The common points of an ellipse and a conic found the slow way, without the pencil of
// conics: the conic's equation is followed along the ellipse's angular parameter, and its
// sign changes and near-zero extrema are bisected. The conic tests hold the closed-form
// intersections to it.
#ifndef ELLIPSE_TOOLKIT_TESTS_CONIC_CROSSINGS_H
#define ELLIPSE_TOOLKIT_TESTS_CONIC_CROSSINGS_H

#include <vector>

#include <Eigen/Core>

namespace reference {

struct Crossings {
  std::vector<Eigen::Vector2d> points;  // the common points, in pixels
  // An extremum of g (below) within `touch` of zero, relative to the largest |g| on the
  // ellipse: the curves touch or nearly so, and whether they meet there, once or twice,
  // is a matter of rounding. `points` then holds the crossings away from it only.
  bool touching = false;
};

// The ellipse of centre (cx, cy), semi-axes a, b and first axis at `angle` radians from
// the first image axis, against the conic Q in the f0 convention ((x/f0, y/f0, 1) Q (…)ᵀ).
// g(t) = hᵀ Q h at h = (x(t)/f0, y(t)/f0, 1) is tabulated at `samples` equal steps of t;
// each sign change is bisected to adjacent doubles, and each extremum of the table is
// located by bisection on the sign of g′: when it lies across zero, the two crossings on
// either side (closer together than a step) are bisected as well.
Crossings ellipse_conic_crossings(double cx, double cy, double a, double b, double angle,
                                  const Eigen::Matrix3d& Q, double f0, int samples,
                                  double touch);

}  // namespace reference

#endif  // ELLIPSE_TOOLKIT_TESTS_CONIC_CROSSINGS_H
