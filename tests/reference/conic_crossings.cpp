// tests/reference/conic_crossings.cpp: see conic_crossings.h.
#include "conic_crossings.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

namespace reference {

namespace {

// The ellipse as a function of its angular parameter t, with the conic's equation evaluated along
// it. c and s are the cosine and sine of the ellipse's angle, so no evaluation recomputes them.
struct Curve {
  double cx, cy, a, b, c, s, f0;
  Eigen::Matrix3d Q;

  Eigen::Vector2d at(double t) const {
    const double u = a * std::cos(t), v = b * std::sin(t);
    return Eigen::Vector2d(cx + u * c - v * s, cy + u * s + v * c);
  }
  double g(double t) const {
    const Eigen::Vector2d p = at(t);
    const Eigen::Vector3d h(p(0) / f0, p(1) / f0, 1);
    return h.dot(Q * h);
  }
  // The factor 2 merges h′ᵀ Q h and hᵀ Q h′, which are equal only for a symmetric Q. The last
  // component of h is constant, hence the 0 in dh.
  double dg(double t) const {  // 2 h′ᵀ Q h
    const Eigen::Vector2d p = at(t);
    const double du = -a * std::sin(t), dv = b * std::cos(t);
    const Eigen::Vector3d h(p(0) / f0, p(1) / f0, 1);
    const Eigen::Vector3d dh((du * c - dv * s) / f0, (du * s + dv * c) / f0, 0);
    return 2 * dh.dot(Q * h);
  }
};

// The zero of fn in [lo, hi], where fn(lo) and fn(hi) differ in sign, to adjacent doubles.
template <class Fn>
double bisect(const Fn& fn, double lo, double hi) {
  // The sign at lo is the invariant: lo moves only to points that share it, so the sign change
  // stays between lo and hi.
  const bool lo_negative = fn(lo) < 0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    // Once lo and hi are adjacent doubles, the midpoint rounds to one of them and no further
    // halving is possible.
    if (mid <= lo || mid >= hi) break;
    ((fn(mid) < 0) == lo_negative ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace

Crossings ellipse_conic_crossings(double cx, double cy, double a, double b, double angle,
                                  const Eigen::Matrix3d& Q, double f0, int samples,
                                  double touch) {
  const Curve e{cx, cy, a, b, std::cos(angle), std::sin(angle), f0, Q};
  const double step = 2 * M_PI / samples;
  std::vector<double> g(samples);
  double largest = 0;
  for (int i = 0; i < samples; ++i) {
    g[i] = e.g(i * step);
    largest = std::max(largest, std::fabs(g[i]));
  }
  // Wraps the index round the closed curve. With 360 samples, i = -1 gives -1 + 360 = 359.
  auto G = [&](int i) { return g[(i % samples + samples) % samples]; };
  auto t_of = [&](int i) { return i * step; };  // t beyond 2π is the same point

  Crossings out;
  std::vector<double> roots;
  for (int i = 0; i < samples; ++i) {
    // A zero exactly on a sample is recorded here once; the branch below skips intervals ending on
    // one, so it is not counted twice.
    if (G(i) == 0) {
      roots.push_back(t_of(i));
    } else if (G(i + 1) != 0 && (G(i) < 0) != (G(i + 1) < 0)) {
      roots.push_back(bisect([&](double t) { return e.g(t); }, t_of(i), t_of(i + 1)));
    }
  }
  for (int i = 0; i < samples; ++i) {
    const double back = G(i) - G(i - 1), ahead = G(i + 1) - G(i);
    if (!((back < 0 && ahead > 0) || (back > 0 && ahead < 0))) continue;
    const double lo = t_of(i - 1), hi = t_of(i + 1);
    auto slope = [&](double t) { return e.dg(t); };
    // Without a sign change in the slope bisect has no bracket, so the sample itself stands in for
    // the extremum.
    const double t_ext = (slope(lo) < 0) != (slope(hi) < 0) ? bisect(slope, lo, hi) : t_of(i);
    const double g_ext = e.g(t_ext);
    if (std::fabs(g_ext) <= touch * largest) out.touching = true;
    // Both neighbours on one side of zero and the extremum on the other: two crossings in
    // the two half-steps, which the table stepped over.
    const bool same_side = G(i - 1) != 0 && G(i) != 0 && G(i + 1) != 0 &&
                           (G(i - 1) < 0) == (G(i) < 0) && (G(i) < 0) == (G(i + 1) < 0);
    // With table values 3, 1, 2 and an extremum of -0.5, g changes sign once on each side of
    // t_ext, which gives both bisections their bracket.
    if (same_side && g_ext != 0 && (g_ext < 0) != (G(i) < 0)) {
      roots.push_back(bisect([&](double t) { return e.g(t); }, lo, t_ext));
      roots.push_back(bisect([&](double t) { return e.g(t); }, t_ext, hi));
    }
  }
  for (double t : roots) out.points.push_back(e.at(t));
  return out;
}

}  // namespace reference
