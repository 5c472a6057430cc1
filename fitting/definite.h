// fitting/definite.h
//
// The generalised eigenproblem N θ = λ M θ of the Taubin-form estimators: the test the
// direct estimators make on M before it, and the solve of the hyper estimators, whose N is
// indefinite. Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_DEFINITE_H
#define ELLIPSE_TOOLKIT_FITTING_DEFINITE_H

#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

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

// Solves N θ = λ M θ (M on the right, its factorisation not checked) and takes the
// eigenvector whose λ is largest in magnitude, the smallest |μ| = 1/|λ|: λ_5 only when
// strictly larger in magnitude than λ_0 (a tie or a NaN takes λ_0), scaled to unit length.
// False, θ untouched, when the solver reports failure.
inline bool solve_largest_magnitude(const Matrix6d& N, const Matrix6d& M, Vector6d& theta) {
  Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
  if (solver.info() != Eigen::Success) return false;
  const int col = detail::hyperls_column(solver.eigenvalues()(0), solver.eigenvalues()(5));
  theta = solver.eigenvectors().col(col);
  theta *= 1.0 / theta.norm();
  return true;
}

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_DEFINITE_H
