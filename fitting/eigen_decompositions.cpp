// fitting/eigen_decompositions.cpp
//
// The full 6×6 decompositions of eigenproblems.h: Eigen's symmetric and generalised
// symmetric eigen-solvers, instantiated here once for the whole library.
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "eigenproblems.h"

namespace EllipseFitting {

// Eigenvalues come in ascending order with matching orthonormal columns, which
// smallest_eigenvector relies on when it takes column 0. On failure both outputs stay untouched.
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
  // The solver scales its vectors to θᵀ M θ = 1, so unit length has to be restored here.
  theta *= 1.0 / theta.norm();
  return true;
}

// Maximises λ in N θ = λ M θ for the rank-three N = Q diag(1, −1, −2) Qᵀ, where θᵀ N θ = 2(AC −
// B²); A = C = 1, B = 0 gives 2. Writing θ = M⁻¹ Q z reduces the problem to 3×3. The sign of θ is
// left arbitrary, and θ is untouched on failure.
bool ellipse_constraint_eigenvector(const Matrix6d& M, Vector6d& theta) {
  const Eigen::LLT<Matrix6d> llt(M);
  if (llt.info() != Eigen::Success) return false;
  Eigen::Matrix<double, 6, 3> Q = Eigen::Matrix<double, 6, 3>::Zero();
  const double h = std::sqrt(0.5);
  Q(0, 0) = h;
  Q(2, 0) = h;
  Q(0, 1) = h;
  Q(2, 1) = -h;
  Q(1, 2) = 1;
  const Eigen::Matrix<double, 6, 3> X = llt.solve(Q);  // M⁻¹ Q
  Eigen::Matrix3d K = Q.transpose() * X;
  // Removes the rounding asymmetry; eval() keeps K from being overwritten while its transpose is
  // still read.
  K = (0.5 * (K + K.transpose())).eval();
  const Eigen::LLT<Eigen::Matrix3d> kllt(K);
  if (kllt.info() != Eigen::Success) return false;
  const Eigen::Matrix3d R = kllt.matrixL();
  const Eigen::Vector3d d(1, -1, -2);
  const Eigen::Matrix3d S = R.transpose() * d.asDiagonal() * R;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(S);
  if (solver.info() != Eigen::Success) return false;
  // S has the signs of d, so only its last, largest eigenvalue is positive: that column gives AC −
  // B² > 0, an ellipse. Solving with Rᵀ turns it back into z.
  const Eigen::Vector3d z =
      R.transpose().triangularView<Eigen::Upper>().solve(Eigen::Vector3d(solver.eigenvectors().col(2)));
  const Vector6d t = X * z;
  const double norm = t.norm();
  if (!(norm > 0) || !std::isfinite(norm)) return false;
  theta = t / norm;
  return true;
}

}  // namespace EllipseFitting
