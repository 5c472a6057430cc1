// tests/reference/direction_step.h
//
// The sub-pixel step's direction along one axis as the edge stage made it before it was told
// from the squares: the unit gradient's component, a quotient of the component by the
// square root of the squared magnitude, against 0.3827. Kept as the reference that
// detection_test compares EllipseDetection::stages::direction_step with.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_DIRECTION_STEP_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_DIRECTION_STEP_H

#include <cmath>

namespace reference {

inline int direction_step(int g, int squared_magnitude) {
  const double u = g / std::sqrt(double(squared_magnitude));
  return std::abs(u) > 0.3827 ? (u > 0 ? 1 : -1) : 0;
}

}  // namespace reference

#endif
