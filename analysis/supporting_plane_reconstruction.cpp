// analysis/supporting_plane_reconstruction.cpp
//
// The plane of a circle of known radius from the ellipse that images it. In ray
// coordinates, Q̄ = diag(1/f0, 1/f0, 1/f) Q diag(1/f0, 1/f0, 1/f) is the cone through the
// circle; scaled to determinant −1 its eigenvalues are λ1 < 0 < λ2 ≤ λ3 for a real circle,
// and the two planes that cut the cone in a circle have the normals
// √(λ3 − λ2) u3 ± √(λ2 − λ1) u1 and the distance r √(λ2³). supporting_planes gives both;
// supporting_plane_reconstruction takes the minus combination.
//
// Conventions: Q is f0-scaled, (x/f0, y/f0, 1); rays are (x, y, f) in pixels.
#include <cmath>

#include <Eigen/Eigenvalues>

#include "EllipseAnalysis.h"

namespace EllipseAnalysis {

namespace {

// The eigen-decomposition both entry points share: Q̄ scaled to determinant −1, its
// eigenvalues (increasing) and the eigenvectors u1 and u3 exactly as the solver gives them.
bool decompose_cone(const Eigen::Matrix3d& Q, double f, double f0, Eigen::Vector3d& lambda,
                    Eigen::Vector3d& u1, Eigen::Vector3d& u3) {
  // Ray coordinates: the 2×2 block by 1/f0², the last row and column by 1/(f0 f), the
  // corner by 1/f².
  const double s11 = 1 / (f0 * f0), s13 = 1 / (f0 * f), s33 = 1 / (f * f);
  Eigen::Matrix3d Qb;
  Qb << Q(0, 0) * s11, Q(0, 1) * s11, Q(0, 2) * s13,
        Q(1, 0) * s11, Q(1, 1) * s11, Q(1, 2) * s13,
        Q(2, 0) * s13, Q(2, 1) * s13, Q(2, 2) * s33;

  // det by cofactors of the first row.
  const double d = Qb(0, 0) * (Qb(1, 1) * Qb(2, 2) - Qb(1, 2) * Qb(2, 1)) -
                   Qb(0, 1) * (Qb(1, 0) * Qb(2, 2) - Qb(1, 2) * Qb(2, 0)) +
                   Qb(0, 2) * (Qb(1, 0) * Qb(2, 1) - Qb(1, 1) * Qb(2, 0));
  // Determinant −1 removes Q's arbitrary sign and scale: the factor is −1/∛d either way.
  if (d < 0) {
    Qb *= 1 / std::cbrt(-d);
  } else {
    Qb *= -1 / std::cbrt(d);
  }

  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  solver.compute(Qb, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return false;

  lambda = solver.eigenvalues();
  u1 = solver.eigenvectors().col(0);
  u3 = solver.eigenvectors().col(2);
  return true;
}

// normalised(a u3 + sign · b u1): one reciprocal of the norm, then products.
Eigen::Vector3d combine(double a, const Eigen::Vector3d& u3, double b, const Eigen::Vector3d& u1,
                        double sign) {
  const double m0 = a * u3(0) + sign * (b * u1(0));
  const double m1 = a * u3(1) + sign * (b * u1(1));
  const double m2 = a * u3(2) + sign * (b * u1(2));
  const double inv = 1 / std::sqrt(m0 * m0 + m1 * m1 + m2 * m2);
  return Eigen::Vector3d(m0 * inv, m1 * inv, m2 * inv);
}

}  // namespace

bool supporting_plane_reconstruction(const Eigen::Matrix3d& Q, double r, Eigen::Vector3d& n,
                                     double* h, double f, double f0) {
  Eigen::Vector3d normals[2];
  if (!supporting_planes(Q, r, normals, h, f, f0)) return false;  // n and h untouched
  n = normals[0];
  return true;
}

bool supporting_planes(const Eigen::Matrix3d& Q, double r, Eigen::Vector3d normals[2], double* h,
                       double f, double f0) {
  Eigen::Vector3d lambda, u1, u3;
  if (!decompose_cone(Q, f, f0, lambda, u1, u3)) return false;  // outputs untouched
  const double a = std::sqrt(lambda(2) - lambda(1));
  const double b = std::sqrt(lambda(1) - lambda(0));
  normals[0] = combine(a, u3, b, u1, -1.0);
  normals[1] = combine(a, u3, b, u1, 1.0);

  const double l2 = lambda(1);
  *h = r * std::sqrt(l2 * l2 * l2);
  return true;
}

}  // namespace EllipseAnalysis
