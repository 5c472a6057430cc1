// tests/test_pencil.cpp
//
// test_support::pencil_roots: the degenerate members of a conic pencil by Eigen's
// nonsymmetric eigen-solver, for the intersection tests.
#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "test_support.h"

namespace test_support {

std::vector<double> pencil_roots(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2) {
  Eigen::EigenSolver<Eigen::Matrix3d> es(Q1.inverse() * Q2);
  std::vector<double> roots;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(es.eigenvalues()(i).imag()) < 1e-12) roots.push_back(-es.eigenvalues()(i).real());
  }
  std::sort(roots.rbegin(), roots.rend());
  return roots;
}

}  // namespace test_support
