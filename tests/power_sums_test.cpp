// tests/power_sums_test.cpp
//
// The power-sum forms of Σ w ξ ξᵀ, the first-order N1 and the second-order N2 against the
// per-point sums evaluated in long double, on point sets where a summation shortcut would
// show: far from the origin (10⁵ and 10⁷ px), a 30° arc and nearly collinear points
// (near-degenerate moment matrices), small integer pixels, and weighted points. The
// per-point sums in double are held to the same bound, to show that the power sums are
// not the worse of the two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "power_sums.h"
#include "reference/second_order.h"
#include "test_support.h"

namespace {

using namespace EllipseFitting;
using test_support::Points;
typedef Eigen::Matrix<long double, 6, 6> Matrix6l;
typedef Eigen::Matrix<long double, 6, 1> Vector6l;

Vector6l xi_l(const Eigen::Vector2d& p, double f0) {
  const long double x = p(0), y = p(1), f = f0;
  Vector6l v;
  v << x * x, 2 * x * y, y * y, 2 * f * x, 2 * f * y, f * f;
  return v;
}

Matrix6l v0_l(const Eigen::Vector2d& p, double f0) {
  const long double x = p(0), y = p(1), f = f0;
  Matrix6l V = Matrix6l::Zero();
  V(0, 0) = 4 * x * x;
  V(0, 1) = V(1, 0) = V(1, 2) = V(2, 1) = 4 * x * y;
  V(0, 3) = V(3, 0) = V(1, 4) = V(4, 1) = 4 * f * x;
  V(1, 1) = 4 * (x * x + y * y);
  V(1, 3) = V(3, 1) = V(2, 4) = V(4, 2) = 4 * f * y;
  V(2, 2) = 4 * y * y;
  V(3, 3) = V(4, 4) = 4 * f * f;
  return V;
}

struct Case {
  const char* name;
  Points points;
  bool weighted;
};

std::vector<Case> cases() {
  const test_support::Ellipse e{320, 240, 200, 120, 0.4};
  std::vector<Case> c;
  c.push_back({"NoisyEllipse", test_support::sample(e, 300, 0, 2 * M_PI, 1.0, 1), false});
  Points far = test_support::sample(e, 300, 0, M_PI, 1.0, 2);
  for (auto& p : far) p += Eigen::Vector2d(1e5, -3e4);
  c.push_back({"FarOffset", far, true});
  Points farther = far;
  for (auto& p : farther) p += Eigen::Vector2d(1e7, 1e7);
  c.push_back({"FartherOffset", farther, false});
  c.push_back({"Arc30", test_support::sample(e, 100, 0, M_PI / 6, 0.5, 3), true});
  Points line;
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1e-6, 1e-6);
  for (int i = 0; i < 50; ++i) line.emplace_back(5.0 * i, 2.0 * i + u(rng));
  c.push_back({"NearlyCollinear", line, false});
  Points pixels = test_support::sample(e, 200, 0, 2 * M_PI, 0.7, 5);
  for (auto& p : pixels) p = Eigen::Vector2d(std::round(p(0)), std::round(p(1)));
  c.push_back({"IntegerPixels", pixels, true});
  return c;
}

long double rel(const Matrix6d& a, const Matrix6l& b) {
  return (a.cast<long double>() - b).norm() / b.norm();
}

TEST(PowerSums, AgreeWithLongDoublePerPointSums) {
  for (const Case& c : cases()) {
    const int n = static_cast<int>(c.points.size());
    const double f0 = 600;
    std::vector<double> W(n, 1.0);
    if (c.weighted)
      for (int a = 0; a < n; ++a) W[a] = 0.5 + 0.01 * (a % 37);
    // Some symmetric P of the size the truncated inverse has.
    Matrix6d A;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) A(i, j) = std::sin(1.0 + i + 2.0 * j);
    const Matrix6d P = 1e-12 * (A * A.transpose());

    Matrix6l M = Matrix6l::Zero(), N1 = Matrix6l::Zero(), N2 = Matrix6l::Zero();
    Matrix6d Md = ZeroMat6, N2d = ZeroMat6;
    Vector6l e = Vector6l::Zero();
    e(0) = e(2) = 1;
    const Matrix6l Pl = P.cast<long double>();
    for (int a = 0; a < n; ++a) {
      const long double w = W[a];
      const Vector6l xi = xi_l(c.points[a], f0);
      const Matrix6l V = v0_l(c.points[a], f0);
      M += w * xi * xi.transpose();
      N1 += w * (V + xi * e.transpose() + e * xi.transpose());
      const Vector6l u = Pl * xi;
      const Matrix6l wx = (V * u) * xi.transpose();
      N2 += w * w * (xi.dot(u) * V + wx + wx.transpose());
      // The straightforward double sums, for comparison.
      Eigen::Vector2d p = c.points[a];
      const Vector6d xd = convert_vec6(p, f0);
      const Matrix6d Vd = make_cov_mat(p, f0);
      Md += W[a] * xd * xd.transpose();
      const Vector6d ud = P * xd;
      const Matrix6d wxd = (Vd * ud) * xd.transpose();
      N2d += W[a] * W[a] * (xd.dot(ud) * Vd + wxd + wxd.transpose());
    }
    const power_sums::Frame frame = power_sums::frame_of(c.points.data(), n, f0);
    power_sums::Sums sums;
    power_sums::accumulate(c.points.data(), c.weighted ? W.data() : nullptr, n, frame, sums);
    const Matrix6d Mp = power_sums::moment(sums, frame);
    const Matrix6d N1p = power_sums::first_order(sums, frame);
    const Matrix6d N2p = power_sums::second_order(sums, frame, P);
    SCOPED_TRACE(c.name);
    EXPECT_LT(rel(Mp, M), 1e-13);
    EXPECT_LT(rel(N1p, N1), 1e-13);
    EXPECT_LT(rel(N2p, N2), 1e-12);
    // Not worse than the per-point double sums, up to a small factor.
    EXPECT_LT(rel(Mp, M), 4 * rel(Md, M) + 1e-15);
    EXPECT_LT(rel(N2p, N2), 4 * rel(N2d, N2) + 1e-14);
  }
}

// second_order leaves out the terms whose coefficients are zero by construction and unrolls
// the rest: against its loops (tests/reference) bit for bit, on the point sets above and
// short arcs of small ellipses (the detector's), weighted or not, with P the truncated
// inverse of the set's own moment matrix, random symmetric matrices over twelve orders of
// magnitude, and matrices with exact zeros (where a sum of zeros could come out −0); and
// NaN where the loops give NaN, for a non-finite point or an infinite weight.
TEST(PowerSums, SecondOrderHasTheBitsOfTheLoops) {
  std::vector<Case> sets = cases();
  for (int k = 0; k < 8; ++k) {
    const test_support::Ellipse small{100.0 + 37 * k, 80.0 + 11 * k, 6.0 + 3 * k, 4.5 + 2 * k,
                                      0.3 * k};
    sets.push_back({"ShortArc", test_support::sample(small, 12 + 4 * k, 0.2 * k, 0.6 + 0.2 * k,
                                                     0.3, 20 + k),
                    k % 2 == 1});
  }
  Points bad = test_support::sample(test_support::Ellipse{0, 0, 50, 30, 0}, 20, 0, 6, 0.1, 6);
  bad[4](0) = std::nan("");
  sets.push_back({"NaNPoint", bad, false});
  bad[4](0) = std::numeric_limits<double>::infinity();
  sets.push_back({"InfinitePoint", bad, true});

  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-1, 1);
  int compared = 0;
  for (const Case& c : sets) {
    const int n = static_cast<int>(c.points.size());
    std::vector<double> W(n, 1.0);
    for (int a = 0; a < n; ++a) W[a] = 0.5 + 0.01 * (a % 37);
    // An infinite weight: finite points, so a finite frame, and infinite sums.
    if (std::string(c.name) == "Arc30") W[7] = std::numeric_limits<double>::infinity();
    const power_sums::Frame frame = power_sums::frame_of(c.points.data(), n, 600);
    power_sums::Sums sums;
    power_sums::accumulate(c.points.data(), c.weighted ? W.data() : nullptr, n, frame, sums);
    std::vector<Matrix6d> Ps;
    Matrix6d M = power_sums::moment(sums, frame) / n;
    if (M.allFinite()) Ps.push_back(trancated_generalized_inverse(M, 5));
    for (int r = 0; r < 4; ++r) {
      Matrix6d A;
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) A(i, j) = u(rng) * std::pow(10.0, 6 * u(rng));
      Ps.push_back(A + A.transpose());
    }
    Ps.push_back(Matrix6d::Zero());
    Matrix6d sparse = Matrix6d::Zero();
    sparse(5, 5) = -1;
    sparse(0, 2) = sparse(2, 0) = 0.5;
    Ps.push_back(sparse);
    for (const Matrix6d& P : Ps) {
      const Matrix6d want = reference::second_order(sums, frame, P);
      const Matrix6d got = power_sums::second_order(sums, frame, P);
      for (int i = 0; i < 36; ++i) {
        const double a = want.data()[i], b = got.data()[i];
        EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
            << c.name << " entry " << i << ": " << b << " vs " << a;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

// Non-finite input makes every sum non-finite.
TEST(PowerSums, NonFiniteInputGivesNonFiniteSums) {
  Points p = test_support::sample(test_support::Ellipse{0, 0, 50, 30, 0}, 20, 0, 6, 0.1, 6);
  p[4](0) = std::nan("");
  const power_sums::Frame frame = power_sums::frame_of(p.data(), 20, 600);
  power_sums::Sums sums;
  power_sums::accumulate(p.data(), nullptr, 20, frame, sums);
  EXPECT_FALSE(power_sums::moment(sums, frame).allFinite());
}

}  // namespace

// auto's screen before the exact conic: never "surely off" for a set that exact_conic
// finds on one conic or near it (residual up to ten times the threshold), and "surely off"
// for noisy contours, where it saves the QR and SVD. Exact and near-exact sets (noise from
// 0 to 1e-6 px), small and large, far from the origin and on short arcs, and noisy ones.
TEST(PowerSums, ScreenForPointsOnOneConicNeverRulesOutAnExactSet) {
  constexpr double kOnConic = 1e-7;  // fit_ellipse's threshold
  const test_support::Ellipse shapes[] = {{300, 200, 100, 50, 0.5},
                                          {1e5, -3e4, 20, 12, 1.0},
                                          {0, 0, 5000, 4000, -0.3}};
  const double arcs[] = {6.2, 1.0};
  const int sizes[] = {6, 7, 10, 20, 116, 117, 500, 5000};
  int noisy_screened = 0, noisy = 0;
  for (const auto& e : shapes)
    for (double arc : arcs)
      for (int n : sizes) {
        for (double sigma : {0.0, 1e-12, 1e-9, 1e-6, 1e-3, 0.1, 1.0}) {
          const Points p = test_support::sample(e, n, 0, arc, sigma * e.a / 100, 3 + n);
          const power_sums::Frame frame = power_sums::frame_of(p.data(), n, 600);
          power_sums::Sums sums;
          power_sums::accumulate(p.data(), nullptr, n, frame, sums);
          const bool off = power_sums::surely_off_one_conic(sums, n, kOnConic);
          Vector6d theta;
          double residual = 0;
          const bool unique = exact_conic(p.data(), n, 600, theta, &residual);
          if (off) {
            EXPECT_TRUE(!unique || residual > 10 * kOnConic * (1 - 1e-6))
                << "n " << n << " sigma " << sigma << " residual " << residual;
          }
          if (sigma >= 0.1 && n >= 10) {
            ++noisy;
            noisy_screened += off;
          }
        }
      }
  // Noisy contours of ten points and more are screened out without the QR.
  EXPECT_EQ(noisy_screened, noisy);
}
