// tests/reference/definite.cpp
//
// The test the direct references (taubin, hyperls, fitzgibbon) make on M before the
// generalised solver, in a unit of its own: the three share it, and it keeps Eigen's
// Cholesky factorisation out of their units.
#include <limits>

#include <Eigen/Cholesky>

#include "reference.h"

namespace reference {

// The generalised solver factors M by Cholesky without checking the factorisation, and
// hands back meaningless numbers when M is singular: fewer than six points, or points lying
// exactly on one conic. M counts as positive definite when its Cholesky factorisation
// succeeds and its estimated reciprocal condition number is at least machine epsilon; below
// that, M is singular to working precision, and whether the factorisation itself succeeds
// is decided by rounding alone. A NaN estimate passes, so NaN input reaches the solver.
bool moment_matrix_is_definite(const EllipseFitting::Matrix6d& M) {
  const Eigen::LLT<EllipseFitting::Matrix6d> llt(M);
  if (llt.info() != Eigen::Success) return false;
  return !(llt.rcond() < std::numeric_limits<double>::epsilon());
}

}  // namespace reference
