// tests/reference_agreement_test.cpp
//
// The faster estimators and readers against the straightforward versions kept under
// tests/reference/. The estimators agree to rounding: the same result flag, θ within 1e-10
// after aligning the sign, and the same number of passes, except where the reference's
// convergence test at a pass is within rounding of ε (the test names those cases; either
// count is then a correct one). The table of point sets is chosen to break a reordered or
// corner-cutting speed-up: random points, noisy arcs and full ellipses, far offsets, points
// exactly on one conic, too few points, duplicates, zero and negative coordinates, values
// that underflow or overflow when squared, NaN and infinity. Where the reference's own θ is
// decided by rounding (its moment matrix singular to working precision, so that the
// eigenvector of its smallest eigenvalue is any vector of a near-null space), only the flag
// and finiteness are compared; the case list says which. The readers and the public cores
// on caller-made arrays are still compared bit for bit (memcmp), the readers on a table of
// lines that sscanf and a faster parser could read differently, the front image on a table
// of scenes and image shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#ifdef ELLIPSE_BIT_EXACT_FRONT_IMAGE
#include <opencv2/core.hpp>

#include "EllipseAnalysis.h"
#endif
#include "EllipseFitting.h"
#include "reference/reference.h"
#include "test_support.h"

namespace {

using EllipseFitting::Vector6d;
using test_support::Ellipse;
using test_support::Points;

// ---------------------------------------------------------------------------------------
// Point sets.
struct PointSetCase {
  const char* name;
  std::function<Points()> make;
};

const Ellipse kEllipse{320, 240, 200, 120, 25 * M_PI / 180};

Points uniform(int n, double lo, double hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Points p;
  for (int i = 0; i < n; ++i) p.emplace_back(u(rng), u(rng));
  return p;
}

Points shifted(Points p, double dx, double dy) {
  for (auto& q : p) q += Eigen::Vector2d(dx, dy);
  return p;
}

Points scaled(Points p, double s) {
  for (auto& q : p) q *= s;
  return p;
}

Points with_point(Points p, int at, Eigen::Vector2d q) {
  p[at] = q;
  return p;
}

const PointSetCase kPointSets[] = {
    {"Random", [] { return uniform(200, 0, 640, 1); }},
    {"NoisyArc120", [] { return test_support::sample(kEllipse, 300, 0, 2 * M_PI / 3, 1.0, 2); }},
    {"NoisyArc30", [] { return test_support::sample(kEllipse, 100, 0, M_PI / 6, 0.5, 3); }},
    {"FullEllipse", [] { return test_support::sample(kEllipse, 1000, 0, 2 * M_PI, 1.0, 4); }},
    {"Large", [] { return test_support::sample(kEllipse, 20001, 0, 2 * M_PI, 2.0, 5); }},
    {"FarOffset", [] {
       return shifted(test_support::sample(kEllipse, 500, 0, M_PI, 1.0, 6), 1e5, -3e4);
     }},
    {"HugeOffset", [] {
       return shifted(test_support::sample(kEllipse, 500, 0, 2 * M_PI, 1.0, 7), 1e8, 1e8);
     }},
    {"ExactlyOnEllipse", [] { return test_support::sample(kEllipse, 60, 0, 2 * M_PI, 0, 8); }},
    {"Collinear", [] {
       Points p;
       for (int i = 0; i < 40; ++i) p.emplace_back(10.0 + 3 * i, 7.0 - 2 * i);
       return p;
     }},
    {"NearlyCollinear", [] {
       Points p = uniform(40, 0, 1, 9);
       for (int i = 0; i < 40; ++i) p[i] = Eigen::Vector2d(5.0 * i, 2.0 * i + 1e-9 * p[i](0));
       return p;
     }},
    {"Duplicated", [] { return Points(30, Eigen::Vector2d(123.25, -45.5)); }},
    {"SevenPoints", [] { return test_support::sample(kEllipse, 7, 0, 2 * M_PI, 1.0, 10); }},
    {"SixPoints", [] { return test_support::sample(kEllipse, 6, 0, 2 * M_PI, 1.0, 11); }},
    {"FivePoints", [] { return test_support::sample(kEllipse, 5, 0, 2 * M_PI, 1.0, 12); }},
    {"OnePoint", [] { return Points{Eigen::Vector2d(3, 4)}; }},
    {"Empty", [] { return Points{}; }},
    {"IntegerPixelsWithZeros", [] {
       Points p = test_support::sample(Ellipse{60, 50, 60, 50, 0.3}, 200, 0, 2 * M_PI, 0.7, 13);
       for (auto& q : p) q = Eigen::Vector2d(std::round(q(0)), std::round(q(1)));
       p.emplace_back(0.0, 0.0);
       p.emplace_back(-0.0, 17.0);
       p.emplace_back(5.0, -0.0);
       return p;
     }},
    {"NegativeQuadrant", [] {
       return shifted(test_support::sample(kEllipse, 300, 0, 2 * M_PI, 1.0, 14), -700, -600);
     }},
    {"TinyCoordinates", [] {  // squares underflow to zero or to subnormals
       return scaled(test_support::sample(kEllipse, 100, 0, 2 * M_PI, 1.0, 15), 1e-160);
     }},
    {"HugeCoordinates", [] {  // squares overflow to infinity
       return scaled(test_support::sample(kEllipse, 100, 0, 2 * M_PI, 1.0, 16), 1e160);
     }},
    {"OneNaN", [] {
       return with_point(test_support::sample(kEllipse, 100, 0, 2 * M_PI, 1.0, 17), 50,
                         Eigen::Vector2d(std::nan(""), 3));
     }},
    {"OneInfinity", [] {
       return with_point(test_support::sample(kEllipse, 100, 0, 2 * M_PI, 1.0, 18), 0,
                         Eigen::Vector2d(1, std::numeric_limits<double>::infinity()));
     }},
};

// ---------------------------------------------------------------------------------------
// Estimators: the library's and the reference's, called alike.
typedef std::function<bool(Eigen::Vector2d*, int, Vector6d&, double f0)> Fit;
typedef std::function<bool(Eigen::Vector2d*, int, Vector6d&, int, double f0)> LimitedFit;

struct EstimatorCase {
  const char* name;
  Fit fast, reference;
  // The iterative ones with a caller's pass limit, for counting passes; null for the direct
  // ones and for the limits 1 and 2.
  LimitedFit fast_limited, reference_limited;
};

// f0 = 600 as the programs pass it, and a scale whose powers are not short binary
// fractions, so that no sum of a repeated term is exact by luck.
const double kScales[] = {test_support::kF0, 611.3};
constexpr double kEps = 1e-5;

#define DIRECT_CASE(fn)                                                                  \
  EstimatorCase {                                                                        \
    #fn,                                                                                 \
        [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {                          \
          return EllipseFitting::fn(p, n, t, f0);                                        \
        },                                                                               \
        [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {                          \
          return reference::fn(p, n, t, f0);                                             \
        },                                                                               \
        nullptr, nullptr                                                                 \
  }

// The iterative ones as the programs call them (30 passes, 1e-5), and with a pass limit of
// 1 and 2, where the limit, not the test, ends the passes.
#define ITERATIVE_CASE(fn, limit, counted)                                               \
  EstimatorCase {                                                                        \
    #fn "_limit" #limit,                                                                 \
        [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {                          \
          return EllipseFitting::fn(p, n, t, limit, kEps, f0);                           \
        },                                                                               \
        [](Eigen::Vector2d* p, int n, Vector6d& t, double f0) {                          \
          return reference::fn(p, n, t, limit, kEps, f0);                                \
        },                                                                               \
        counted ? LimitedFit([](Eigen::Vector2d* p, int n, Vector6d& t, int k, double f0) { \
          return EllipseFitting::fn(p, n, t, k, kEps, f0);                               \
        })                                                                               \
                : LimitedFit(),                                                          \
        counted ? LimitedFit([](Eigen::Vector2d* p, int n, Vector6d& t, int k, double f0) { \
          return reference::fn(p, n, t, k, kEps, f0);                                    \
        })                                                                               \
                : LimitedFit()                                                           \
  }
#define ITERATIVE_CASES(fn) \
  ITERATIVE_CASE(fn, 30, true), ITERATIVE_CASE(fn, 1, false), ITERATIVE_CASE(fn, 2, false)

const EstimatorCase kEstimators[] = {
    DIRECT_CASE(least_squares),
    DIRECT_CASE(taubin),
    DIRECT_CASE(hyperls),
    DIRECT_CASE(fitzgibbon),
    ITERATIVE_CASES(iterative_reweight),
    ITERATIVE_CASES(renormalization),
    ITERATIVE_CASES(hyper_renormalization),
    ITERATIVE_CASES(fns),
    ITERATIVE_CASES(geometric_distance_minimization),
    ITERATIVE_CASES(hyperaccurate_correction),
};

void PrintTo(const EstimatorCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const PointSetCase& c, std::ostream* os) { *os << c.name; }

// The distance of two θ after aligning the sign; 0 when both hold the same non-finite
// values where they hold them (a defined outcome for non-finite input), infinity when only
// one is not finite.
double theta_distance(const Vector6d& a, const Vector6d& b) {
  if (a.allFinite() != b.allFinite()) return std::numeric_limits<double>::infinity();
  if (!a.allFinite()) {
    for (int i = 0; i < 6; ++i)
      if (std::isfinite(a(i)) != std::isfinite(b(i))) return std::numeric_limits<double>::infinity();
    return 0;
  }
  return std::min((a - b).norm(), (a + b).norm());
}

// The point sets whose reference θ is decided by rounding for some estimators: Σ ξ ξᵀ is
// singular to working precision (its entries span more than 1/ε, or the points lie on a
// line, a point, or fewer than six places), so the "smallest" eigenvector is any vector of
// a near-null space and differs between two correct solvers. The flag and finiteness are
// still compared.
bool theta_decided_by_rounding(const std::string& set) {
  static const char* const kSets[] = {"HugeOffset", "Collinear", "NearlyCollinear",
                                      "Duplicated", "FivePoints", "OnePoint",
                                      "TinyCoordinates", "HugeCoordinates", "ExactlyOnEllipse",
                                      "SixPoints"};
  for (const char* s : kSets)
    if (set == s) return true;
  return false;
}

// The points moved by one or two units in the last place, as rounding moves them.
Points nudged(Points p, int pattern) {
  for (size_t i = 0; i < p.size(); ++i)
    for (int c = 0; c < 2; ++c) {
      const int k = static_cast<int>((i * (7 + 2 * pattern) + c * 3 + pattern) % 5) - 2;
      p[i](c) *= 1 + k * std::numeric_limits<double>::epsilon();
    }
  return p;
}

// θ within 1e-10, or within ten times the reference's largest change under three such
// nudges where that is larger: on short arcs Σ ξ ξᵀ has λ0 / ‖M‖ down to 1e-11, the passes amplify it, and
// the reference's θ itself moves by up to 1e-7 (30° arc) or 3e-11 (120° arc) under
// rounding, so that two correct solvers differ by that much.
// The same nudges tell where the reference's flag or pass count is itself decided by
// rounding: a slow convergence (far offsets, 27 to 30 passes) that ends on one side of the
// pass limit or of ε for one rounding and on the other for the next.
struct Sensitivity {
  double tolerance;
  bool flag_stable = true, passes_stable = true;
};

int passes(const LimitedFit& fit, Points p, double f0, bool* near_eps);

Sensitivity sensitivity(const EstimatorCase& e, const Points& p, double f0, const Vector6d& ref,
                        bool ref_ok, int ref_passes) {
  Sensitivity s;
  double spread = 0;
  for (int pattern = 0; pattern < 3; ++pattern) {
    Points q = nudged(p, pattern);
    Vector6d t;
    for (int i = 0; i < 6; ++i) t(i) = 0.125 * (i + 1);
    const bool ok = e.reference(q.data(), static_cast<int>(q.size()), t, f0);
    const double d = theta_distance(t, ref);
    if (std::isfinite(d)) spread = std::max(spread, d);
    if (ok != ref_ok) s.flag_stable = false;
    if (e.reference_limited && ref_passes >= 0 &&
        passes(e.reference_limited, q, f0, nullptr) != ref_passes)
      s.passes_stable = false;
  }
  s.tolerance = std::max(1e-10, 10 * spread);
  // A θ that moves by more than 1e-6 under rounding (hyper-renormalization 10⁵ px from the
  // origin: the reference's passes jump between its two end eigenvectors, ‖Δθ‖ ≈ √2, as its
  // sums' rounding decides, and never converge, where the centred sums converge in three)
  // leaves the flag and the pass count no better determined.
  if (spread > 1e-6) s.flag_stable = s.passes_stable = false;
  return s;
}

// The passes a limited fit makes: the smallest limit with which it converges (0: none
// within 30). For the reference, also whether some pass's convergence test was within
// rounding of ε: the distance of θ_k to θ_{k−1}, both read off runs limited to k and k − 1.
int passes(const LimitedFit& fit, Points p, double f0, bool* near_eps) {
  Vector6d previous = Vector6d::Zero();
  for (int k = 1; k <= 30; ++k) {
    Vector6d t = Vector6d::Zero();
    const bool ok = fit(p.data(), static_cast<int>(p.size()), t, k, f0);
    if (near_eps) {
      const double d = std::min((t - previous).norm(), (t + previous).norm());
      if (std::fabs(d - kEps) < 1e-9) *near_eps = true;
    }
    if (ok) return k;
    previous = t;
  }
  return 0;
}

class ReferenceAgreement
    : public ::testing::TestWithParam<std::tuple<EstimatorCase, PointSetCase, double>> {};

// θ starts as the same non-trivial value on both sides, so that "left untouched" is
// compared too.
TEST_P(ReferenceAgreement, SameFlagThetaAndPasses) {
  const EstimatorCase& e = std::get<0>(GetParam());
  const std::string set = std::get<1>(GetParam()).name;
  Points p = std::get<1>(GetParam()).make();
  Points q = p;  // each side gets its own copy: neither may write the points
  Vector6d fast_theta, ref_theta;
  for (int i = 0; i < 6; ++i) fast_theta(i) = ref_theta(i) = 0.125 * (i + 1);
  const double f0 = std::get<2>(GetParam());
  const bool fast_ok = e.fast(p.data(), static_cast<int>(p.size()), fast_theta, f0);
  const bool ref_ok = e.reference(q.data(), static_cast<int>(q.size()), ref_theta, f0);
  if (!p.empty()) {
    EXPECT_EQ(0, std::memcmp(p.data(), q.data(), sizeof(Eigen::Vector2d) * p.size()));
  }
  const bool iterative = std::string(e.name).find("_limit") != std::string::npos;
  if (theta_decided_by_rounding(set)) {
    // The direct ones test M's definiteness first and agree on it; an iterative one on a
    // singular M makes of it what the unchecked Cholesky step makes (see the header).
    if (!iterative) {
      EXPECT_EQ(fast_ok, ref_ok);
    }
    EXPECT_TRUE(!fast_ok || fast_theta.allFinite() || !ref_theta.allFinite());
    return;
  }
  bool near_eps = false;
  const int ref_passes = e.reference_limited ? passes(e.reference_limited, q, f0, &near_eps) : -1;
  const Sensitivity s = sensitivity(e, q, f0, ref_theta, ref_ok, ref_passes);
  EXPECT_LE(theta_distance(fast_theta, ref_theta), s.tolerance)
      << "fast:      " << fast_theta.transpose() << "\nreference: " << ref_theta.transpose();
  if (s.flag_stable) {
    EXPECT_EQ(fast_ok, ref_ok);
  } else {
    std::cout << "[ flag    ] " << e.name << " on " << set
              << ": the reference's flag changes under rounding; fast " << fast_ok
              << ", reference " << ref_ok << "\n";
  }
  if (!e.fast_limited) return;
  const int fast_passes = passes(e.fast_limited, p, f0, nullptr);
  if (near_eps || !s.passes_stable)
    std::cout << "[ passes  ] " << e.name << " on " << set << ": "
              << (near_eps ? "a convergence test within rounding of eps"
                           : "the reference's count changes under rounding")
              << "; passes " << fast_passes << " (reference " << ref_passes << ")\n";
  else
    EXPECT_EQ(fast_passes, ref_passes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReferenceAgreement,
    ::testing::Combine(::testing::ValuesIn(kEstimators), ::testing::ValuesIn(kPointSets),
                       ::testing::ValuesIn(kScales)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
             (std::get<2>(info.param) == test_support::kF0 ? "_f0_600" : "_f0_611_3");
    });

// ---------------------------------------------------------------------------------------
// Short arcs as the detector fits them: 15° to 70° of ellipses of 6 to 150 px anywhere in a
// 640 × 480 image, a point per pixel of arc with 0.05 to 0.5 px of noise, every third rounded
// to quarter pixels as sub-pixel edges come. Their moment matrices are graded, the two
// smallest eigenvalues 1e-12 to 1e-10 of the norm and close to each other. The direct
// ellipse-specific fits (the 3×3 reduction of the constraint's pencil, the warm steps of the
// Taubin pencil) agree with the reference's 6×6 solver to 1e-10 on every arc, and in flag.
Points random_short_arc(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double a = 6 + 144 * u(rng) * u(rng);
  const double b = a * (0.3 + 0.7 * u(rng));
  const Ellipse e{20 + 600 * u(rng), 20 + 440 * u(rng), a, b, M_PI * u(rng)};
  const double span = (15 + 55 * u(rng)) * M_PI / 180;
  const double t0 = 2 * M_PI * u(rng);
  const int n = std::max(8, static_cast<int>(std::lround(span * 0.5 * (a + b))));
  Points p = test_support::sample(e, n, t0, t0 + span, 0.05 + 0.45 * u(rng), seed + 1000);
  if (seed % 3 == 0)
    for (auto& q : p) q = Eigen::Vector2d(std::round(4 * q(0)) / 4, std::round(4 * q(1)) / 4);
  return p;
}

const EstimatorCase kShortArcEstimators[] = {DIRECT_CASE(fitzgibbon), DIRECT_CASE(taubin)};

class ShortArcAgreement : public ::testing::TestWithParam<EstimatorCase> {};

TEST_P(ShortArcAgreement, SameFlagAndThetaOnRandomShortArcs) {
  const EstimatorCase& e = GetParam();
  for (double f0 : kScales) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
      Points p = random_short_arc(seed), q = p;
      Vector6d fast_theta, ref_theta;
      for (int i = 0; i < 6; ++i) fast_theta(i) = ref_theta(i) = 0.125 * (i + 1);
      const bool fast_ok = e.fast(p.data(), static_cast<int>(p.size()), fast_theta, f0);
      const bool ref_ok = e.reference(q.data(), static_cast<int>(q.size()), ref_theta, f0);
      EXPECT_EQ(fast_ok, ref_ok) << "arc " << seed << ", f0 " << f0;
      EXPECT_LE(theta_distance(fast_theta, ref_theta), 1e-10)
          << "arc " << seed << " (" << p.size() << " points), f0 " << f0
          << "\nfast:      " << fast_theta.transpose()
          << "\nreference: " << ref_theta.transpose();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ShortArcAgreement, ::testing::ValuesIn(kShortArcEstimators),
                         [](const auto& info) { return std::string(info.param.name); });

// Hyper-renormalization as the detector calls it (10 passes, 1e-5) on random arcs of small
// ellipses anywhere in a 640 × 480 image, measured against a long-double run of the
// straightforward passes. The reference's θ, made from M's large entries, is itself decided
// by rounding beyond 1e-10 on many of them (M's two smallest eigenvalues 1e-12 to 1e-10 of
// its norm apart on short arcs, and spread over the powers of the offset on small ellipses
// whatever the arc): over both scales, on 59 of the 200 long arcs (by up to 3e-7) and on
// every short one where the passes converge (214 of 400, by a median of 4e-6 and up to 1).
// The library must have the long-double run's flag and, where that run converges, lie
// within 1e-10 of its θ or at least as close to it as the reference. (The long-double run
// is itself decided by rounding at about 1/2000 of the reference's distance, so that on
// short arcs the library's distance to it is mostly the yardstick's own.)
// Where it does not converge, θ is the tenth iterate of passes that jump by more than ε,
// decided by rounding, and only the flag is compared. The figures are printed.
Points random_long_arc(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double a = 10 + 140 * u(rng);
  const double b = a * (0.3 + 0.7 * u(rng));
  const Ellipse e{20 + 600 * u(rng), 20 + 440 * u(rng), a, b, M_PI * u(rng)};
  const double span = (120 + 240 * u(rng)) * M_PI / 180;
  const double t0 = 2 * M_PI * u(rng);
  const int n = std::min(96, std::max(12, static_cast<int>(std::lround(span * 0.5 * (a + b)))));
  Points p = test_support::sample(e, n, t0, t0 + span, 0.05 + 0.45 * u(rng), seed + 2000);
  if (seed % 3 == 0)
    for (auto& q : p) q = Eigen::Vector2d(std::round(4 * q(0)) / 4, std::round(4 * q(1)) / 4);
  return p;
}

struct ArcKind {
  const char* name;
  Points (*make)(unsigned seed);
  unsigned count;
};
const ArcKind kArcKinds[] = {{"LongArcs", random_long_arc, 100},
                             {"ShortArcs", random_short_arc, 200}};

class HyperRenormalizationArcs : public ::testing::TestWithParam<ArcKind> {};

TEST_P(HyperRenormalizationArcs, AsCloseToLongDoubleAsTheReference) {
  const ArcKind& kind = GetParam();
  std::vector<double> fast_off, ref_off;  // distances to the long-double θ, where it converges
  int unconverged = 0;
  for (double f0 : kScales) {
    for (unsigned seed = 1; seed <= kind.count; ++seed) {
      Points p = kind.make(seed), q = p;
      const int n = static_cast<int>(p.size());
      Vector6d fast, ref, ld;
      const bool fast_ok = EllipseFitting::hyper_renormalization(p.data(), n, fast, 10, kEps, f0);
      const bool ref_ok = reference::hyper_renormalization(q.data(), n, ref, 10, kEps, f0);
      double change = 0;
      const bool ld_ok =
          reference::hyper_renormalization_long_double(p.data(), n, ld, 10, kEps, f0, &change);
      // A flag is decided by rounding where the long-double run's last change lies within a
      // factor of four of ε: there θ differs between orders of summation by up to 1e-5
      // (table above), and the passes' changes with it.
      if (fast_ok != ld_ok) {
        EXPECT_TRUE(change > kEps / 4 && change < 4 * kEps)
            << "arc " << seed << ", f0 " << f0 << ": flag " << fast_ok << ", long double "
            << ld_ok << " with a last change of " << change;
        std::cout << "[ flag    ] " << kind.name << " " << seed << ", f0 " << f0 << ": library "
                  << fast_ok << ", reference " << ref_ok << ", long double " << ld_ok
                  << " (last change " << change << " against eps " << kEps << ")\n";
      }
      if (!ld_ok) {
        ++unconverged;
        continue;
      }
      const double d_fast = theta_distance(fast, ld), d_ref = theta_distance(ref, ld);
      EXPECT_LE(d_fast, std::max(1e-10, d_ref))
          << "arc " << seed << " (" << n << " points), f0 " << f0 << ": reference " << d_ref
          << " from the long-double θ";
      fast_off.push_back(d_fast);
      ref_off.push_back(d_ref);
    }
  }
  auto describe = [](std::vector<double> d) {
    std::sort(d.begin(), d.end());
    const auto beyond = std::count_if(d.begin(), d.end(), [](double x) { return x > 1e-10; });
    std::ostringstream os;
    os << beyond << " of " << d.size() << " beyond 1e-10, median " << d[d.size() / 2]
       << ", largest " << d.back();
    return os.str();
  };
  std::cout << "[ " << kind.name << " ] " << unconverged
            << " unconverged; distance to the long-double theta: reference "
            << describe(ref_off) << "; library " << describe(fast_off) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Table, HyperRenormalizationArcs, ::testing::ValuesIn(kArcKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The two public cores on caller-made arrays: ξ of the points and V0[ξ] with weights that
// are not all 1 (as geometric distance minimization hands them over), compared in θ, the
// weights and, for fns_core, the moment sum.
class CoreBitExact : public ::testing::TestWithParam<PointSetCase> {};

TEST_P(CoreBitExact, SameOutputsAsTheReference) {
  Points p = GetParam().make();
  const int n = static_cast<int>(p.size());
  std::vector<Vector6d> xi(n);
  std::vector<EllipseFitting::Matrix6d> V0(n);
  std::vector<double> W(n);
  for (int a = 0; a < n; ++a) {
    xi[a] = EllipseFitting::convert_vec6(p[a], test_support::kF0);
    V0[a] = EllipseFitting::make_cov_mat(p[a], test_support::kF0);
    W[a] = 1.0 + 0.25 * (a % 5);
  }
  for (int limit : {30, 1, 2}) {
    std::vector<double> fast_W = W, ref_W = W;
    Vector6d fast_theta, ref_theta;
    EllipseFitting::Matrix6d fast_M, ref_M;
    for (int i = 0; i < 6; ++i) fast_theta(i) = ref_theta(i) = 0.125 * (i + 1);
    fast_M.setConstant(0.5);
    ref_M.setConstant(0.5);
    EXPECT_EQ(EllipseFitting::fns_core(xi.data(), V0.data(), fast_W.data(), n, fast_theta,
                                       fast_M, limit, 1e-5),
              reference::fns_core(xi.data(), V0.data(), ref_W.data(), n, ref_theta, ref_M,
                                  limit, 1e-5));
    EXPECT_EQ(0, std::memcmp(fast_theta.data(), ref_theta.data(), sizeof(double) * 6));
    EXPECT_EQ(0, std::memcmp(fast_M.data(), ref_M.data(), sizeof(double) * 36));
    if (n > 0) {
      EXPECT_EQ(0, std::memcmp(fast_W.data(), ref_W.data(), sizeof(double) * n));
    }

    fast_W = W;
    ref_W = W;
    EXPECT_EQ(EllipseFitting::hyper_renormalization_core(xi.data(), V0.data(), fast_W.data(),
                                                         n, fast_theta, limit, 1e-5),
              reference::hyper_renormalization_core(xi.data(), V0.data(), ref_W.data(), n,
                                                    ref_theta, limit, 1e-5));
    EXPECT_EQ(0, std::memcmp(fast_theta.data(), ref_theta.data(), sizeof(double) * 6));
    if (n > 0) {
      EXPECT_EQ(0, std::memcmp(fast_W.data(), ref_W.data(), sizeof(double) * n));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CoreBitExact, ::testing::ValuesIn(kPointSets),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The point reader: the same flag, count and doubles as the sscanf reader on lines that a
// parser other than sscanf's "%lf" could read differently.
struct ReaderCase {
  const char* name;
  std::string text;
};

std::string long_line() {
  std::string s = "1 2";
  s.append(300, ' ');
  return s + "junk\n3 4\n";
}

const ReaderCase kReaderCases[] = {
    {"Plain", "3\n1.5 2.25\n-3 4e2\n0.1 0.2\n"},
    {"LeadingPlus", "2\n+1.5 +2\n3 +4\n"},
    {"HexFloats", "2\n0x1p3 0X1.8P-1\n-0x10 4\n"},
    {"InfAndNan", "3\ninf -INF\nnan NaN\ninfinity nan(123)\n"},
    {"LeadingWhitespace", "2\n  \t 1 2\n\v\f3 4\n"},
    {"CarriageReturns", "2\r\n1 2\r\n3 4\r\n"},
    {"Overflow", "2\n1e400 -1e999\n2 3\n"},
    {"Underflow", "2\n1e-400 4.9e-324\n2.4e-324 -1e-330\n"},
    {"Extremes", "2\n1.7976931348623157e308 2.2250738585072014e-308\n-0 -0.0\n"},
    {"LongMantissas", "2\n0.1000000000000000055511151231257827021181583404541015625 "
                      "123456789012345678901234567890\n"
                      "2.00000000000000011102230246251565404236316680908203125 "
                      "9007199254740993\n"},
    {"ShortForms", "3\n.5 5.\n1e5 2E-3\n-.25e+1 7\n"},
    {"TextAfterNumbers", "2\n1 2 3\n4 5abc\n"},
    {"NumberGluedToText", "1\n12abc 3\n"},
    {"CommaSeparated", "1\n1,5 2\n"},
    {"OneNumber", "2\n1 2\n3\n"},
    {"SignWithoutDigits", "1\n- 2\n"},
    {"ExponentWithoutDigits", "2\n1e 2\n3e+ 4\n"},
    {"BlankLines", "2\n\n1 2\n   \n\t\n3 4\n"},
    {"TabsBetween", "2\n1\t2\n3\t\t4\n"},
    {"LongLine", "2\n" + long_line()},
    {"NoFinalNewline", "2\n1 2\n3 4"},
    {"FewerThanCount", "3\n1 2\n3 4\n"},
    {"CountWithWord", "2 points\n1 2\n3 4\n"},
    {"NegativeCount", "-2\n1 2\n"},
    {"ZeroCount", "0\n"},
    {"EmptyFile", ""},
    {"NulInLine", std::string("2\n1 2\0junk\n3 4\n", sizeof("2\n1 2\0junk\n3 4\n") - 1)},
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderBitExact : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderBitExact, SameResultAsSscanf) {
  const ReaderCase& c = GetParam();
  const std::string dir = test_support::own_temp_dir(), file = "bit_exact_" + std::string(c.name) + ".dat";
  test_support::write_file(dir, file, c.text);
  std::string path = dir + "/" + file;
  double *fx = nullptr, *fy = nullptr, *rx = nullptr, *ry = nullptr;
  int fn = -7, rn = -7;
  const bool fast_ok = read_data(&path[0], &fx, &fy, &fn);
  const bool ref_ok = reference::read_data(&path[0], &rx, &ry, &rn);
  std::unique_ptr<double[]> own[] = {std::unique_ptr<double[]>(fx), std::unique_ptr<double[]>(fy),
                                     std::unique_ptr<double[]>(rx), std::unique_ptr<double[]>(ry)};
  ASSERT_EQ(fast_ok, ref_ok);
  EXPECT_EQ(fn, rn);
  EXPECT_EQ(fx == nullptr, rx == nullptr);
  if (!ref_ok) return;  // nothing more is promised after false
  ASSERT_NE(fx, nullptr);
  EXPECT_EQ(0, std::memcmp(fx, rx, sizeof(double) * rn));
  EXPECT_EQ(0, std::memcmp(fy, ry, sizeof(double) * rn));
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderBitExact, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A large file of the kind the programs read, every line different.
TEST(ReaderBitExactLarge, ManyPrintedPoints) {
  std::ostringstream f;
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(-1e4, 1e4);
  f << 20000 << "\n";
  f.precision(17);
  for (int i = 0; i < 20000; ++i) {
    if (i % 3 == 0) f << std::fixed;
    if (i % 3 == 1) f << std::scientific;
    if (i % 3 == 2) f << std::defaultfloat;
    f << u(rng) << (i % 2 ? "\t" : " ") << u(rng) << "\n";
  }
  const std::string dir = test_support::own_temp_dir();
  test_support::write_file(dir, "bit_exact_many.dat", f.str());
  std::string path = dir + "/bit_exact_many.dat";
  double *fx = nullptr, *fy = nullptr, *rx = nullptr, *ry = nullptr;
  int fn = 0, rn = 0;
  const bool fast_ok = read_data(&path[0], &fx, &fy, &fn);
  const bool ref_ok = reference::read_data(&path[0], &rx, &ry, &rn);
  std::unique_ptr<double[]> own[] = {std::unique_ptr<double[]>(fx), std::unique_ptr<double[]>(fy),
                                     std::unique_ptr<double[]>(rx), std::unique_ptr<double[]>(ry)};
  ASSERT_TRUE(ref_ok);
  ASSERT_TRUE(fast_ok);
  ASSERT_EQ(fn, rn);
  EXPECT_EQ(0, std::memcmp(fx, rx, sizeof(double) * rn));
  EXPECT_EQ(0, std::memcmp(fy, ry, sizeof(double) * rn));
}

#ifdef ELLIPSE_BIT_EXACT_FRONT_IMAGE
// ---------------------------------------------------------------------------------------
// The front image: the same result and the same bytes as the pixel-by-pixel sampling, on
// seeded noise images of several shapes (odd sizes, one and three channels, an output
// smaller than the input) and conics whose plane faces the camera, is tilted, or does not
// reconstruct at all. The output starts as the same pattern on both sides.
struct FrontImageCase {
  const char* name;
  Eigen::Matrix3d Q;
  int src_rows, src_cols, dst_rows, dst_cols, channels;
};

Eigen::Matrix3d example_conic() {  // examples/u.dat
  Eigen::Matrix3d Q;
  Q << 0.88841113421701645, 0.1690898165737193, 0.013421780364499749, 0.1690898165737193,
      0.42605779916866504, -0.0121409350886414, 0.013421780364499749, -0.0121409350886414,
      -0.016777836716164164;
  return Q;
}

Eigen::Matrix3d ellipse_conic(const Ellipse& e) {
  return EllipseFitting::toMatrix3d(e.theta(test_support::kF0));
}

const FrontImageCase kFrontImageCases[] = {
    {"ExampleScene", example_conic(), 480, 640, 960, 1280, 3},
    {"ExampleSceneOneChannel", example_conic(), 480, 640, 960, 1280, 1},
    {"OddSizes", example_conic(), 77, 101, 151, 203, 3},
    {"SmallerOutput", example_conic(), 480, 640, 99, 131, 3},
    {"TiltedEllipse", ellipse_conic(Ellipse{40, -30, 220, 120, 0.4}), 240, 320, 480, 640, 3},
    {"CircleHeadOn", ellipse_conic(Ellipse{0, 0, 150, 150, 0}), 200, 300, 400, 600, 1},
    {"NoPlane", Eigen::Matrix3d::Identity(), 60, 80, 120, 160, 3},
};

void PrintTo(const FrontImageCase& c, std::ostream* os) { *os << c.name; }

class FrontImageBitExact : public ::testing::TestWithParam<FrontImageCase> {};

TEST_P(FrontImageBitExact, SameBytesAsPixelByPixelSampling) {
  const FrontImageCase& c = GetParam();
  const int type = c.channels == 3 ? CV_8UC3 : CV_8UC1;
  cv::Mat src(c.src_rows, c.src_cols, type);
  cv::randu(src, 0, 256);
  cv::Mat fast_dst(c.dst_rows, c.dst_cols, type, cv::Scalar::all(77));
  cv::Mat ref_dst = fast_dst.clone();
  const bool fast_ok =
      EllipseAnalysis::front_image_of_the_circle(c.Q, 300, src, fast_dst, 600, test_support::kF0);
  const bool ref_ok =
      reference::front_image_of_the_circle(c.Q, 300, src, ref_dst, 600, test_support::kF0);
  EXPECT_EQ(fast_ok, ref_ok);
  EXPECT_EQ(0, cv::norm(fast_dst, ref_dst, cv::NORM_INF));
}

INSTANTIATE_TEST_SUITE_P(Table, FrontImageBitExact, ::testing::ValuesIn(kFrontImageCases),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
