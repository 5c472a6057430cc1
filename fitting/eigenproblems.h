// fitting/eigenproblems.h
//
// The eigenproblems the estimators end their passes with: the smallest eigenvector of a
// symmetric matrix (least squares, iterative reweight, FNS), and the generalised problem
// N θ = λ M θ of the Taubin-form estimators with the test the direct ones make on M first.
// Internal to the fitting library; not installed.
#ifndef ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H
#define ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H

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

// θ = the unit eigenvector of the symmetric X for its smallest eigenvalue, with the
// solver's sign. False, θ untouched, when the solver reports failure.
inline bool smallest_eigenvector(const Matrix6d& X, Vector6d& theta) {
  Eigen::SelfAdjointEigenSolver<Matrix6d> solver(X, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return false;
  theta = solver.eigenvectors().col(0);
  return true;
}

// Which eigenvector of N θ = λ M θ an estimator takes.
enum class Wanted {
  largest,            // the largest λ (N positive semi-definite, or one positive λ)
  largest_magnitude,  // the largest |λ|, the smallest |μ| = 1/|λ|, for an indefinite N
};

// Solves N θ = λ M θ (M on the right, its factorisation not checked) and takes the wanted
// eigenvector, scaled to unit length. For the largest magnitude that is λ_5 only when it is
// strictly larger in magnitude than λ_0 (a tie or a NaN takes λ_0). False, θ untouched,
// when the solver reports failure.
inline bool generalized_eigenvector(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
                                    Vector6d& theta) {
  Eigen::GeneralizedSelfAdjointEigenSolver<Matrix6d> solver(N, M);
  if (solver.info() != Eigen::Success) return false;
  const int col = wanted == Wanted::largest
                      ? 5
                      : detail::hyperls_column(solver.eigenvalues()(0), solver.eigenvalues()(5));
  theta = solver.eigenvectors().col(col);
  theta *= 1.0 / theta.norm();
  return true;
}

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_FITTING_EIGENPROBLEMS_H
