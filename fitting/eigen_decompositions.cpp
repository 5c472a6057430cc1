// fitting/eigen_decompositions.cpp
//
// The full 6×6 decompositions of eigenproblems.h: Eigen's symmetric and generalised
// symmetric eigen-solvers, instantiated here once for the whole library.
#include <Eigen/Eigenvalues>

#include "eigenproblems.h"

namespace EllipseFitting {

bool symmetric_eigen(const Matrix6d& X, Vector6d& values, Matrix6d& vectors) {
  Eigen::SelfAdjointEigenSolver<Matrix6d> solver(X, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return false;
  values = solver.eigenvalues();
  vectors = solver.eigenvectors();
  return true;
}

bool smallest_eigenvector(const Matrix6d& X, Vector6d& theta) {
  Vector6d values;
  Matrix6d vectors;
  if (!symmetric_eigen(X, values, vectors)) return false;
  theta = vectors.col(0);
  return true;
}

bool generalized_eigenvector(const Matrix6d& N, const Matrix6d& M, Wanted wanted,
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
