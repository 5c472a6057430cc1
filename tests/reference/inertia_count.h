// tests/reference/inertia_count.h
//
// The straightforward LDLᵀ inertia count of the eigen-steps' certificate (its loops as they
// were before the library unrolled them), kept as the reference eigen_step_test compares
// EllipseFitting::eigen_step::negative_count with bit for bit.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_INERTIA_COUNT_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_INERTIA_COUNT_H

#include <cmath>
#include <limits>

#include "EllipseFitting.h"

namespace reference {

inline int negative_count(const EllipseFitting::Matrix6d& A, double* error) {
  double L[6][6], d[6];
  int negative = 0;
  double growth = 0;
  for (int j = 0; j < 6; ++j) {
    double djj = A(j, j);
    for (int k = 0; k < j; ++k) djj -= L[j][k] * L[j][k] * d[k];
    if (!(djj != 0) || !std::isfinite(djj)) return -1;
    d[j] = djj;
    L[j][j] = 1;
    for (int i = j + 1; i < 6; ++i) {
      double s = A(i, j);
      for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k] * d[k];
      L[i][j] = s / djj;
    }
    double col = 0;
    for (int i = j; i < 6; ++i) col += L[i][j] * L[i][j];
    growth += std::fabs(djj) * col;
    if (djj < 0) ++negative;
  }
  *error = 24 * std::numeric_limits<double>::epsilon() * growth;
  return std::isfinite(growth) ? negative : -1;
}

}  // namespace reference

#endif  // ELLIPSE_TOOLKIT_TESTS_REFERENCE_INERTIA_COUNT_H
