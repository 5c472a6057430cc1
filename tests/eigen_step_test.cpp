// tests/eigen_step_test.cpp
//
// The warm-started eigen-steps of the iterative estimators on crafted matrices: the step
// is taken from a start near the wanted eigenvector, and refused, so that the estimators
// fall back to the full decomposition, where it would settle on the wrong one (a start
// along another eigenvector), where the wanted end is a near-double eigenvalue, where the
// largest magnitudes tie, and on non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>

#include "eigenproblems.h"
#include "reference/inertia_count.h"
#include "reference/quad_eigen.h"

namespace {

using EllipseFitting::Matrix6d;
using EllipseFitting::Vector6d;
namespace step = EllipseFitting::eigen_step;

// Q diag(lambda) Qᵀ with a fixed random orthogonal Q; *Q receives it.
Matrix6d with_spectrum(const Vector6d& lambda, Matrix6d* Q) {
  Matrix6d A;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) A(i, j) = std::sin(1.0 + 7 * i + 3 * j * j);
  *Q = Eigen::HouseholderQR<Matrix6d>(A).householderQ();
  return *Q * lambda.asDiagonal() * Q->transpose();
}

double distance(const Vector6d& a, const Vector6d& b) {
  return std::min((a - b).norm(), (a + b).norm());
}

Vector6d spectrum(double l0, double l1, double l2, double l3, double l4, double l5) {
  Vector6d v;
  v << l0, l1, l2, l3, l4, l5;
  return v;
}

TEST(EigenStep, SettlesFromNearStartsAndFromTheGenericOne) {
  Matrix6d Q;
  const Matrix6d X = with_spectrum(spectrum(1e-3, 2, 30, 400, 5e3, 6e4), &Q);
  Vector6d near = Q.col(0) + 1e-3 * Q.col(3);
  Vector6d v;
  ASSERT_TRUE(step::inverse_iteration(X, near, step::End::smallest, true, v));
  EXPECT_LT(distance(v, Q.col(0)), 1e-12);
  EXPECT_GT(v.dot(near), 0);  // the start's sign
  ASSERT_TRUE(step::inverse_iteration(X, step::cold_start(), step::End::smallest, false, v));
  EXPECT_LT(distance(v, Q.col(0)), 1e-12);
  near = Q.col(5) + 1e-3 * Q.col(1);
  ASSERT_TRUE(step::inverse_iteration(X, near, step::End::largest, true, v));
  EXPECT_LT(distance(v, Q.col(5)), 1e-12);
}

// Each case: the step refuses, and the estimators' entry point returns the full solver's
// eigenvector.
TEST(EigenStep, FallsBackWhereTheStepDoesNotSettleOnTheWantedEnd) {
  Matrix6d Q;
  const Matrix6d X = with_spectrum(spectrum(1, 2, 3, 4, 5, 6), &Q);
  Vector6d v = Vector6d::Constant(7), theta;
  // A start along the second eigenvector: inverse iteration settles there, and the inertia
  // count finds two eigenvalues below it.
  EXPECT_FALSE(step::inverse_iteration(X, Q.col(1), step::End::smallest, true, v));
  EXPECT_EQ(v, Vector6d::Constant(7));  // untouched
  ASSERT_TRUE(EllipseFitting::smallest_eigenvector_near(X, Q.col(1), true, theta));
  EXPECT_LT(distance(theta, Q.col(0)), 1e-12);

  // The smallest eigenvalue double to 1e-13: no gap to certify.
  const Matrix6d D = with_spectrum(spectrum(1, 1 + 1e-13, 3, 4, 5, 6), &Q);
  EXPECT_FALSE(step::inverse_iteration(D, Q.col(0), step::End::smallest, true, v));

  // The two ends tie in magnitude: the largest-magnitude step cannot tell them apart.
  const Matrix6d T = with_spectrum(spectrum(-6, 1, 2, 3, 4, 6), &Q);
  EXPECT_FALSE(step::inverse_iteration(T, Q.col(5), step::End::largest_magnitude, true, v));

  // Non-finite input and a zero start.
  Matrix6d N = X;
  N(2, 3) = N(3, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(step::inverse_iteration(N, Q.col(0), step::End::smallest, true, v));
  EXPECT_FALSE(step::inverse_iteration(X, Vector6d::Zero(), step::End::smallest, true, v));
}

// The generalised step against the full solver: from a near start it agrees; from a start
// along another eigenvector it falls back and still agrees.
TEST(EigenStep, GeneralisedStepAgreesWithTheFullSolver) {
  Matrix6d Q;
  const Matrix6d M = with_spectrum(spectrum(0.5, 1, 2, 4, 8, 16), &Q);
  Matrix6d R;
  const Matrix6d N = with_spectrum(spectrum(-3, -1, 0, 1, 2, 50), &R);
  Vector6d full;
  ASSERT_TRUE(EllipseFitting::generalized_eigenvector(
      N, M, EllipseFitting::Wanted::largest_magnitude, full));
  for (const Vector6d& start : {Vector6d(full + 1e-4 * Q.col(2)), Vector6d(Q.col(0))}) {
    Vector6d theta, pencil;
    ASSERT_TRUE(EllipseFitting::generalized_eigenvector_near(
        N, M, EllipseFitting::Wanted::largest_magnitude, start, theta));
    EXPECT_LT(distance(theta, full), 1e-12);
    ASSERT_TRUE(EllipseFitting::pencil_eigenvector_near(
        N, M, EllipseFitting::Wanted::largest_magnitude, start, pencil));
    EXPECT_LT(distance(pencil, full), 1e-12);
  }
  // Ends of magnitude 50 and 49 (the squared steps converge as 0.96 a step, and do not
  // settle), and of equal magnitude (no gap): the full solver's eigenvector either way.
  for (const Vector6d& lambda : {spectrum(-49, -1, 0, 1, 2, 50), spectrum(-50, -1, 0, 1, 2, 50)}) {
    const Matrix6d Nc = with_spectrum(lambda, &R);
    Vector6d want, pencil;
    ASSERT_TRUE(EllipseFitting::generalized_eigenvector(
        Nc, M, EllipseFitting::Wanted::largest_magnitude, want));
    ASSERT_TRUE(EllipseFitting::pencil_eigenvector_near(
        Nc, M, EllipseFitting::Wanted::largest_magnitude, want + 1e-3 * Q.col(1), pencil));
    EXPECT_LT(distance(pencil, want), 1e-12) << lambda.transpose();
  }
}

// M = T M̃ Tᵀ with T the upper-triangular frame map of power_sums.h (a centre far from the
// origin, a small scale, f0 = 600: M's entries span up to twenty orders of magnitude) and
// M̃ of a given spectrum. Tᵀ (M)⁻₅ T from the frame's step against the same made in quad
// precision (Jacobi on M, exact products of the doubles), relative to its norm, and M's
// smallest eigenvector. A double or long-double decomposition of M itself would not do as
// the yardstick: its eigenvectors err by ε‖M‖ / gap, up to 1e-6 here (and the full solver's
// Tᵀ (M)⁻₅ T, compared too, misses by up to that).
TEST(EigenStep, TruncatedInverseInFrameAgreesWithQuadPrecision) {
  using reference::quad::Quad;
  // The tolerance follows M̃'s own condition (up to 4e9 in the last case, whose two smallest
  // eigenvalues also lie within a factor of two): ε cond(M̃) / (relative gap).
  struct Case {
    double cx, cy, s;
    Vector6d lambda;  // of M̃
    double tolerance;
  };
  const Case cases[] = {
      {0, 0, 1, spectrum(1e-3, 0.01, 0.1, 1, 2, 4), 1e-12},
      {320, 240, 64, spectrum(1e-3, 0.01, 0.1, 1, 2, 4), 1e-12},
      {500, 40, 8, spectrum(1e-8, 1e-6, 0.1, 1, 2, 4), 1e-9},
      {100, 400, 16, spectrum(1e-9, 2e-9, 1e-3, 0.5, 2, 4), 1e-6},
  };
  for (const Case& c : cases) {
    Matrix6d T;
    const double s = c.s, cx = c.cx, cy = c.cy, f0 = 600;
    T << s * s, 0, 0, cx * s, 0, cx * cx,       //
        0, s * s, 0, cy * s, cx * s, 2 * cx * cy,  //
        0, 0, s * s, 0, cy * s, cy * cy,           //
        0, 0, 0, f0 * s, 0, 2 * f0 * cx,           //
        0, 0, 0, 0, f0 * s, 2 * f0 * cy,           //
        0, 0, 0, 0, 0, f0 * f0;
    Matrix6d Q;
    const Matrix6d Mt = with_spectrum(c.lambda, &Q);
    Quad M[6][6], w[6], V[6][6], Pt[6][6];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        Quad v = 0;
        for (int k = 0; k < 6; ++k)
          for (int l = 0; l < 6; ++l) v += Quad(T(i, k)) * Quad(Mt(k, l)) * Quad(T(j, l));
        M[i][j] = v;
      }
    Quad Mcopy[6][6];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) Mcopy[i][j] = M[i][j];
    reference::quad::symmetric_eigen(Mcopy, w, V);
    Quad TV[6][6];  // Tᵀ u_k
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 6; ++k) {
        Quad v = 0;
        for (int j = 0; j < 6; ++j) v += Quad(T(j, i)) * V[j][k];
        TV[i][k] = v;
      }
    Quad norm = 0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        Quad v = 0;
        for (int k = 1; k < 6; ++k) v += TV[i][k] * TV[j][k] / w[k];
        Pt[i][j] = v;
        norm += v * v;
      }
    norm = reference::quad::sqrt(norm);
    Vector6d u0q;
    for (int i = 0; i < 6; ++i) u0q(i) = static_cast<double>(V[i][0]);
    auto error = [&](const Matrix6d& P) {
      Quad e = 0;
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) e += (Quad(P(i, j)) - Pt[i][j]) * (Quad(P(i, j)) - Pt[i][j]);
      return static_cast<double>(reference::quad::sqrt(e) / norm);
    };
    const Matrix6d Ti = EllipseFitting::upper_triangular_inverse(T);
    // From the generic start, then warm from the result and from a start off it.
    for (int round = 0; round < 3; ++round) {
      Vector6d u0 = round == 2 ? Vector6d(u0q + 1e-3 * Vector6d::Ones()) : u0q;
      Matrix6d P;
      ASSERT_TRUE(EllipseFitting::truncated_inverse_in_frame(Mt, T, Ti, &u0, round > 0, P))
          << "centre " << cx << ", " << cy << ", round " << round;
      EXPECT_LT(error(P), c.tolerance) << "centre " << cx << ", " << cy << ", round " << round;
      EXPECT_LT(distance(u0, u0q), c.tolerance) << "centre " << cx << ", " << cy;
    }
    Matrix6d Md = T * Mt * T.transpose();
    const Matrix6d full = T.transpose() * EllipseFitting::trancated_generalized_inverse(Md, 5) * T;
    std::cout << "[ frame   ] centre " << cx << ", " << cy << ", scale " << s
              << ": the full decomposition of M misses by " << error(full) << "\n";
  }
}

// Refused, with the outputs untouched, where M̃ is not positive definite to its factorisation
// or the start is not finite or zero; the caller then falls back to truncated_inverse_near.
TEST(EigenStep, TruncatedInverseInFrameRefusesWithOutputsUntouched) {
  Matrix6d Q;
  const Matrix6d T = Matrix6d::Identity() * 4;
  const Matrix6d Ti = Matrix6d::Identity() / 4;
  const Matrix6d good = with_spectrum(spectrum(1e-3, 0.01, 0.1, 1, 2, 4), &Q);
  Matrix6d nan_matrix = good;
  nan_matrix(1, 1) = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Matrix6d Mt;
    Vector6d start;
    bool warm;
  };
  const Case cases[] = {
      {with_spectrum(spectrum(-1e-3, 0.01, 0.1, 1, 2, 4), &Q), Vector6d::Ones(), false},
      {with_spectrum(spectrum(0, 0, 0.1, 1, 2, 4), &Q), Vector6d::Ones(), false},
      {nan_matrix, Vector6d::Ones(), false},
      {good, Vector6d::Zero(), true},
      {good, Vector6d::Constant(std::numeric_limits<double>::infinity()), true},
  };
  for (const Case& c : cases) {
    Vector6d u0 = c.start;
    Matrix6d Pt = Matrix6d::Constant(7);
    EXPECT_FALSE(EllipseFitting::truncated_inverse_in_frame(c.Mt, T, Ti, &u0, c.warm, Pt));
    EXPECT_EQ(0, std::memcmp(Pt.data(), Matrix6d::Constant(7).eval().data(), sizeof(double) * 36));
    EXPECT_EQ(0, std::memcmp(u0.data(), c.start.data(), sizeof(double) * 6));
  }
}

// The unrolled LU of inverse_iteration against Eigen's PartialPivLU, bit for bit: general
// matrices, the shifted symmetric ones the steps factor (nearly singular at a converged
// shift), pivots that tie, a zero column (no pivot), wide ranges of magnitude and singular
// ones, each solved for several right-hand sides.
TEST(EigenStep, UnrolledLuHasTheBitsOfEigensPartialPivLu) {
  std::vector<Matrix6d> cases;
  unsigned state = 12345;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) * (1.0 / 16777216.0) - 0.5;
  };
  for (int r = 0; r < 200; ++r) {
    Matrix6d A;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) A(i, j) = uniform() * std::pow(10.0, 6 * uniform());
    cases.push_back(A);
    const Matrix6d S = A + A.transpose();
    const Eigen::SelfAdjointEigenSolver<Matrix6d> eig(S);
    cases.push_back(S - Matrix6d::Identity() * (eig.eigenvalues()(r % 6) * (1 + 1e-9 * uniform())));
  }
  Matrix6d ties = Matrix6d::Constant(1.0);
  ties.diagonal() << 2, -2, 2, -2, 2, -2;
  cases.push_back(ties);
  Matrix6d zero_column = cases[0];
  zero_column.col(2).setZero();
  cases.push_back(zero_column);
  Matrix6d singular = cases[1];
  singular.row(4) = singular.row(1) * 3 - singular.row(0);
  cases.push_back(singular);
  Matrix6d Q;
  cases.push_back(with_spectrum(spectrum(1e-12, 1, 2, 3, 4, 5), &Q));
  cases.push_back(Matrix6d::Identity());

  for (size_t c = 0; c < cases.size(); ++c) {
    const Matrix6d& A = cases[c];
    const Eigen::PartialPivLU<Matrix6d> eigen_lu(A);
    step::Lu6 lu;
    lu.compute(A);
    for (int r = 0; r < 4; ++r) {
      Vector6d b;
      for (int i = 0; i < 6; ++i) b(i) = r == 0 ? 1.0 : uniform();
      const Vector6d want = eigen_lu.solve(b), got = lu.solve(b);
      EXPECT_EQ(std::memcmp(want.data(), got.data(), sizeof(want)), 0)
          << "case " << c << ", right-hand side " << r << ": " << got.transpose() << " vs "
          << want.transpose();
    }
  }
}

// The unrolled inertia count of the certificate against its loops (tests/reference), bit for
// bit in the count and the error bound: symmetric matrices over wide ranges of magnitude,
// shifted to within rounding of each eigenvalue (as the certificate shifts them), graded
// spectra down to 1e-12, and a zero, an infinite and a NaN pivot.
TEST(EigenStep, UnrolledInertiaCountHasTheBitsOfTheLoops) {
  std::vector<Matrix6d> cases;
  unsigned state = 4321;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) * (1.0 / 16777216.0) - 0.5;
  };
  for (int r = 0; r < 200; ++r) {
    Matrix6d A;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) A(i, j) = uniform() * std::pow(10.0, 6 * uniform());
    const Matrix6d S = A + A.transpose();
    cases.push_back(S);
    const Eigen::SelfAdjointEigenSolver<Matrix6d> eig(S);
    cases.push_back(S - Matrix6d::Identity() * (eig.eigenvalues()(r % 6) * (1 + 1e-12 * uniform())));
  }
  Matrix6d Q;
  for (double shift : {0.0, 1e-12, 2e-12, 1e-10, -1e-13}) {
    cases.push_back(with_spectrum(spectrum(1e-12, 4e-11, 1e-9, 1e-5, 1e-4, 1), &Q) -
                    Matrix6d::Identity() * shift);
  }
  Matrix6d zero_pivot = cases[0];
  zero_pivot(0, 0) = 0;
  cases.push_back(zero_pivot);
  Matrix6d infinite = cases[2];
  infinite(3, 3) = std::numeric_limits<double>::infinity();
  cases.push_back(infinite);
  Matrix6d nan = cases[4];
  nan(2, 5) = nan(5, 2) = std::numeric_limits<double>::quiet_NaN();
  cases.push_back(nan);

  for (size_t c = 0; c < cases.size(); ++c) {
    double want_error = -1, got_error = -1;
    const int want = reference::negative_count(cases[c], &want_error);
    const int got = step::negative_count(cases[c], &got_error);
    EXPECT_EQ(got, want) << "case " << c;
    if (want >= 0) {
      EXPECT_EQ(std::memcmp(&want_error, &got_error, sizeof(double)), 0)
          << "case " << c << ": " << got_error << " vs " << want_error;
    }
  }
}

}  // namespace
