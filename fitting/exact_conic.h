// fitting/exact_conic.h
//
// The steps of exact_conic shared by its two units: the scaled frame of the points and
// their rows in it, and the null vector of more than five rows (exact_conic_system.cpp,
// a unit of its own so that neither unit instantiates both Eigen's QR and its SVD).
// Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_EXACT_CONIC_H
#define ELLIPSE_TOOLKIT_FITTING_EXACT_CONIC_H

#include "EllipseFitting.h"

namespace EllipseFitting {
namespace exact_steps {

constexpr double kUnique = 1e-10;  // σ5 / σ1 below this: no unique conic

// Scaled coordinates u = (x − c) / s.
struct Frame {
  Eigen::Vector2d c = Eigen::Vector2d::Zero();
  double s = 1;
};

// ξ of the scaled point (f0 = 1).
inline Vector6d scaled_row(const Eigen::Vector2d& p, const Frame& f) {
  const Eigen::Vector2d u = (p - f.c) / f.s;
  Vector6d xi;
  xi << u(0) * u(0), 2 * u(0) * u(1), u(1) * u(1), 2 * u(0), 2 * u(1), 1;
  return xi;
}

// The right singular vector of the smallest singular value of the system of the n > 5
// scaled rows, and σ6 / σ1 in *ratio; false when σ5 ≤ kUnique σ1 (no unique conic).
bool system_null_vector(const Eigen::Vector2d* points, int n, const Frame& f, Vector6d& v,
                        double* ratio);

}  // namespace exact_steps
}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_EXACT_CONIC_H
