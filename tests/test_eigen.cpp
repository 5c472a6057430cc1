// tests/test_eigen.cpp
//
// test_support::generalized_eigen: Eigen's generalised symmetric solver for the tests that
// check an estimator against the full decomposition.
#include <Eigen/Eigenvalues>

#include "test_support.h"

namespace test_support {

void generalized_eigen(const EllipseFitting::Matrix6d& N, const EllipseFitting::Matrix6d& M,
                       EllipseFitting::Vector6d& values, EllipseFitting::Matrix6d& vectors) {
  Eigen::GeneralizedSelfAdjointEigenSolver<EllipseFitting::Matrix6d> solver(N, M);
  values = solver.eigenvalues();
  vectors = solver.eigenvectors();
}

}  // namespace test_support
