// fitting/definite.h
//
// The test the direct estimators make before their generalised eigenproblem N θ = λ M θ.
// Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_DEFINITE_H
#define ELLIPSE_TOOLKIT_FITTING_DEFINITE_H

#include <limits>

#include <Eigen/Cholesky>

#include "EllipseFitting.h"

namespace EllipseFitting {

// The generalised solver factors M by Cholesky without checking the factorisation, and
// hands back meaningless numbers when M is singular: fewer than six points, or points lying
// exactly on one conic. M counts as positive definite when its Cholesky factorisation
// succeeds and its estimated reciprocal condition number is at least machine epsilon; below
// that, M is singular to working precision, and whether the factorisation itself succeeds
// is decided by rounding alone. A NaN estimate passes, so NaN input reaches the solver.
inline bool moment_matrix_is_definite(const Matrix6d& M) {
  const Eigen::LLT<Matrix6d> llt(M);
  if (llt.info() != Eigen::Success) return false;
  return !(llt.rcond() < std::numeric_limits<double>::epsilon());
}

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_DEFINITE_H
