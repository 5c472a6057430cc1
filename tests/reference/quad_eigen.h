// tests/reference/quad_eigen.h
//
// A yardstick for 6×6 symmetric eigenproblems whose double and long-double solutions are
// decided by rounding: graded matrices (entries spanning the powers of an offset and of f0)
// whose smallest eigenvalues are 1e-12 of the norm or less. Cyclic Jacobi rotations in
// __float128 (113-bit significand), the square root by Newton steps from the double one, so
// that nothing beyond the compiler's own quad arithmetic is needed. Jacobi's rotations keep
// the small eigenvalues of graded matrices to high relative accuracy besides.
#ifndef ELLIPSE_TOOLKIT_TESTS_QUAD_EIGEN_H
#define ELLIPSE_TOOLKIT_TESTS_QUAD_EIGEN_H

#include <cmath>

namespace reference {
namespace quad {

typedef __float128 Quad;

inline Quad abs(Quad x) { return x < 0 ? -x : x; }

inline Quad sqrt(Quad x) {
  if (!(x > 0)) return 0;
  Quad r = std::sqrt(static_cast<double>(x));
  for (int i = 0; i < 3; ++i) r = (r + x / r) / 2;
  return r;
}

// A = V diag(w) Vᵀ for the symmetric A (overwritten), eigenvalues in increasing order and
// the unit eigenvectors as V's columns.
inline void symmetric_eigen(Quad (&A)[6][6], Quad (&w)[6], Quad (&V)[6][6]) {
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) V[i][j] = i == j;
  for (int sweep = 0; sweep < 60; ++sweep) {
    Quad off = 0, diag = 0;
    for (int i = 0; i < 6; ++i) {
      diag += A[i][i] * A[i][i];
      for (int j = i + 1; j < 6; ++j) off += A[i][j] * A[i][j];
    }
    if (off == 0 || off < diag * Quad(1e-70)) break;
    for (int p = 0; p < 6; ++p)
      for (int q = p + 1; q < 6; ++q) {
        if (A[p][q] == 0) continue;
        const Quad theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
        const Quad t = (theta >= 0 ? 1 : -1) / (abs(theta) + sqrt(theta * theta + 1));
        const Quad c = 1 / sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 6; ++k) {  // A ← A J
          const Quad akp = A[k][p], akq = A[k][q];
          A[k][p] = c * akp - s * akq;
          A[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 6; ++k) {  // A ← Jᵀ A
          const Quad apk = A[p][k], aqk = A[q][k];
          A[p][k] = c * apk - s * aqk;
          A[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 6; ++k) {
          const Quad vkp = V[k][p], vkq = V[k][q];
          V[k][p] = c * vkp - s * vkq;
          V[k][q] = s * vkp + c * vkq;
        }
      }
  }
  for (int i = 0; i < 6; ++i) w[i] = A[i][i];
  for (int i = 0; i < 6; ++i) {  // sort, selection
    int m = i;
    for (int j = i + 1; j < 6; ++j)
      if (w[j] < w[m]) m = j;
    if (m == i) continue;
    const Quad tw = w[i];
    w[i] = w[m];
    w[m] = tw;
    for (int k = 0; k < 6; ++k) {
      const Quad tv = V[k][i];
      V[k][i] = V[k][m];
      V[k][m] = tv;
    }
  }
}

}  // namespace quad
}  // namespace reference

#endif  // ELLIPSE_TOOLKIT_TESTS_QUAD_EIGEN_H
