// common/EllipseFitting_common.cpp
//
// Conversions between θ and Q, the embeddings ξ, ξ* and V0[ξ] of a point, the
// symmetrisations, the truncated generalised inverse, and the MT19937 generator with the
// sampling of distinct indices built on it.
#include <Eigen/Eigenvalues>

#include "EllipseFitting.h"

namespace EllipseFitting {

// Element order is (A, B, C, D, E, F), giving Q = ((A, B, D), (B, C, E), (D, E, F)).
Eigen::Matrix3d toMatrix3d(const Vector6d& t) {
  Eigen::Matrix3d Q;
  Q << t(0), t(1), t(3),
       t(1), t(2), t(4),
       t(3), t(4), t(5);
  return Q;
}

// Inverse of toMatrix3d; it reads the upper triangle only, so any asymmetry in Q is lost.
Vector6d toVector6d(const Eigen::Matrix3d& Q) {
  Vector6d t;
  t << Q(0, 0), Q(0, 1), Q(1, 1), Q(0, 2), Q(1, 2), Q(2, 2);
  return t;
}

// The doubled cross terms make the dot product of θ and ξ equal pᵀQp for p = (x, y, f0). For x =
// 1, y = 2, f0 = 1, ξ is (1, 4, 4, 2, 4, 1).
Vector6d convert_vec6(Eigen::Vector2d& p, double f0) {
  const double x = p(0), y = p(1);
  Vector6d xi;
  xi << x * x, 2 * x * y, y * y, 2 * f0 * x, 2 * f0 * y, f0 * f0;
  return xi;
}

// Equals ξ at p_hat + p_tilde without the terms quadratic in p_tilde; a zero p_tilde gives
// convert_vec6(p_hat).
Vector6d convert_vec6_st(Eigen::Vector2d& p_hat, Eigen::Vector2d& p_tilde, double f0) {
  const double xh = p_hat(0), yh = p_hat(1), xt = p_tilde(0), yt = p_tilde(1);
  Vector6d xi;
  xi << xh * xh + 2 * xh * xt,
        2 * (xh * yh + yh * xt + xh * yt),
        yh * yh + 2 * yh * yt,
        2 * f0 * (xh + xt),
        2 * f0 * (yh + yt),
        f0 * f0;
  return xi;
}

// This is J Jᵀ for the derivative J of ξ by x and y. The last row and column stay zero because f0²
// does not depend on the point.
Matrix6d make_cov_mat(Eigen::Vector2d& p, double f0) {
  const double x = p(0), y = p(1);
  const double xx = x * x, xy = x * y, yy = y * y;
  const double f0x = f0 * x, f0y = f0 * y, f0f0 = f0 * f0;
  Matrix6d V = ZeroMat6;
  V(0, 0) = 4 * xx;  V(0, 1) = 4 * xy;          V(0, 3) = 4 * f0x;
  V(1, 0) = 4 * xy;  V(1, 1) = 4 * (xx + yy);   V(1, 2) = 4 * xy;
  V(1, 3) = 4 * f0y; V(1, 4) = 4 * f0x;
  V(2, 1) = 4 * xy;  V(2, 2) = 4 * yy;          V(2, 4) = 4 * f0y;
  V(3, 0) = 4 * f0x; V(3, 1) = 4 * f0y;         V(3, 3) = 4 * f0f0;
  V(4, 1) = 4 * f0x; V(4, 2) = 4 * f0y;         V(4, 4) = 4 * f0f0;
  return V;
}

Matrix6d Sym(const Matrix6d& M) {
  Matrix6d S;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) S(i, j) = (M(i, j) + M(j, i)) * 0.5;
  return S;
}

Matrix6d Sym2(const Matrix6d& M) {
  Matrix6d S;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) S(i, j) = M(i, j) + M(j, i);
  return S;
}

// Sums v vᵀ / λ over the r largest eigenvalues, which must be non-zero. The solver reads only the
// lower triangle of M, so M has to be symmetric.
Matrix6d trancated_generalized_inverse(Matrix6d& M, int r) {
  Eigen::SelfAdjointEigenSolver<Matrix6d> es(M, Eigen::ComputeEigenvectors);
  const Vector6d& lambda = es.eigenvalues();
  const Matrix6d& V = es.eigenvectors();
  Matrix6d P = ZeroMat6;
  if (r < 1) return P;
  if (r > 6) r = 6;  // nothing outside the six eigenpairs exists
  // Eigenvalues come in ascending order, so r = 5 starts at i = 1 and drops just the smallest.
  for (int i = 6 - r; i < 6; ++i)
    for (int row = 0; row < 6; ++row)
      for (int col = 0; col < 6; ++col) P(row, col) += (V(row, i) * V(col, i)) / lambda(i);
  return P;
}

}  // namespace EllipseFitting

// ---------------------------------------------------------------------------------------
// MT19937, as in the reference implementation (2002 initialisation).
namespace {

constexpr int N = 624;
constexpr int M = 397;
constexpr unsigned long MATRIX_A = 0x9908b0dfUL;
constexpr unsigned long UPPER_MASK = 0x80000000UL;
constexpr unsigned long LOWER_MASK = 0x7fffffffUL;

// One state shared by all callers, without locking: concurrent draws need outside synchronisation,
// and each draw shifts the sequence for later ones.
unsigned long mt[N];
int mti = N + 1;  // never seeded

}  // namespace

// The loop leaves mti at N, so the next draw regenerates the block first. The masks keep words to
// 32 bits where unsigned long is wider.
void init_genrand(unsigned long s) {
  mt[0] = s & 0xffffffffUL;
  for (mti = 1; mti < N; mti++) {
    mt[mti] = (1812433253UL * (mt[mti - 1] ^ (mt[mti - 1] >> 30)) + mti);
    mt[mti] &= 0xffffffffUL;
  }
}

// key_length must be at least 1, since init_key[0] is read before the index is checked.
void init_by_array(unsigned long init_key[], int key_length) {
  init_genrand(19650218UL);
  int i = 1, j = 0;
  // Taking the larger length lets a long key be used in full, while a short one is repeated.
  int k = (N > key_length ? N : key_length);
  for (; k; k--) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525UL)) + init_key[j] + j;
    mt[i] &= 0xffffffffUL;
    i++;
    j++;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  for (k = N - 1; k; k--) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941UL)) - i;
    mt[i] &= 0xffffffffUL;
    i++;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000UL;  // MSB is 1, assuring a non-zero initial array
}

unsigned long genrand_int32() {
  static const unsigned long mag01[2] = {0x0UL, MATRIX_A};
  unsigned long y;
  if (mti >= N) {  // regenerate all N words at once
    if (mti == N + 1) init_genrand(5489UL);
    int kk;
    // Split in two so the index stays in range: here kk + M runs from 397 to 623.
    for (kk = 0; kk < N - M; kk++) {
      y = (mt[kk] & UPPER_MASK) | (mt[kk + 1] & LOWER_MASK);
      mt[kk] = mt[kk + M] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    // From kk = 227 on, the partner is kk - 227, a word already renewed in this pass, so the order
    // matters.
    for (; kk < N - 1; kk++) {
      y = (mt[kk] & UPPER_MASK) | (mt[kk + 1] & LOWER_MASK);
      mt[kk] = mt[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    y = (mt[N - 1] & UPPER_MASK) | (mt[0] & LOWER_MASK);
    mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ mag01[y & 0x1UL];
    mti = 0;
  }
  y = mt[mti++];
  // Tempering changes only the local copy; the state word stays as it was.
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680UL;
  y ^= (y << 15) & 0xefc60000UL;
  y ^= (y >> 18);
  return y;
}

long genrand_int31() { return static_cast<long>(genrand_int32() >> 1); }

// Includes both 0 and 1; genrand_real2 excludes 1, and genrand_real3 excludes both.
double genrand_real1() { return genrand_int32() * (1.0 / 4294967295.0); }

double genrand_real2() { return genrand_int32() * (1.0 / 4294967296.0); }

double genrand_real3() { return (static_cast<double>(genrand_int32()) + 0.5) * (1.0 / 4294967296.0); }

// Joins 27 and 26 high bits into a 53-bit fraction in [0, 1), using two draws; a takes the first.
double genrand_res53() {
  const unsigned long a = genrand_int32() >> 5, b = genrand_int32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

namespace EllipseFitting {

// Invalid arguments leave indices untouched and report nothing. Duplicates are redrawn, so the
// number of generator calls varies.
void sample_unique_indices(int* indices, int count, int range) {
  // count > range could never finish rejecting duplicates; range ≤ 0 has nothing to draw.
  if (count <= 0 || range <= 0 || count > range) return;
  for (int k = 0; k < count; ++k) {
    int i;
    bool seen;
    do {
      const unsigned long r = genrand_int32();
      // Scales r to 0 … range - 1: with range 10, r = 2147483648 gives 0.5 · 10 = 5.
      i = static_cast<int>((r * (1.0 / 4294967296.0)) * range);
      seen = false;
      for (int m = 0; m < k; ++m)
        if (indices[m] == i) {
          seen = true;
          break;
        }
    } while (seen);
    indices[k] = i;
  }
}

}  // namespace EllipseFitting
