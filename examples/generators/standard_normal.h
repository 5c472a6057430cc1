// examples/generators/standard_normal.h
//
// Two independent standard normal samples from two draws of the toolkit's MT19937 by the
// Box–Muller transform:
//   z0 = √(−2 ln u1) cos(2π u2),  z1 = √(−2 ln u1) sin(2π u2)
// with u1 = 1 − genrand_res53() ∈ (0, 1] (so the logarithm is finite) and
// u2 = genrand_res53() ∈ [0, 1). The one source of Gaussian noise of the example
// generators (make_sim, contour_outliers.h) and of the accuracy experiment, so that their
// random streams are the same function of the seed. Header only; needs ellipse_common.
#ifndef ELLIPSE_TOOLKIT_STANDARD_NORMAL_H
#define ELLIPSE_TOOLKIT_STANDARD_NORMAL_H

#include <cmath>

#include "EllipseFitting.h"

namespace sampling {

inline void standard_normal_pair(double& z0, double& z1) {
  const double u1 = 1.0 - genrand_res53(), u2 = genrand_res53();
  const double rho = std::sqrt(-2.0 * std::log(u1));
  z0 = rho * std::cos(2 * M_PI * u2);
  z1 = rho * std::sin(2 * M_PI * u2);
}

}  // namespace sampling

#endif  // ELLIPSE_TOOLKIT_STANDARD_NORMAL_H
