// analysis/ellipse_intersections.cpp
//
// Up to four common points of two conics, in closed form. A degenerate member of the
// pencil λ·Q1 + Q2 (a line pair through every common point) comes from a real root of
// det(λ·Q1 + Q2) = 0; each of its two lines is intersected with Q1.
//
// Each step is open to rounding: a root of the cubic carries it (√ε at a double root), a
// member that should split into parallel lines has b² − ac of either sign, and a line
// through a touching point meets Q1 with a discriminant of either sign. So every real
// root's member is split, by a method that needs no zero coefficient to be exact; every
// point is refined by Newton's method on the two conic equations and kept only when it
// lies on both conics; and the member with the most such points is used. Points that
// fail are NaN, and when every point that was found fails the result is false.
//
// Conventions: conics and lines are f0-scaled, (x/f0, y/f0, 1); points out are in pixels.
// File-local steps: adjugate, compute_two_lines, compute_intersections and the checks.
// Everything lives on the stack; every loop has a fixed bound (three roots, four points,
// two Newton steps).
#include <cmath>
#include <limits>
#include <utility>

#include "EllipseAnalysis.h"

namespace EllipseAnalysis {

namespace {

// Transposed cofactor matrix, so that M · adjugate(M) = det(M) I.
Eigen::Matrix3d adjugate(const Eigen::Matrix3d& M) {
  const double m11 = M(0, 0), m12 = M(0, 1), m13 = M(0, 2);
  const double m21 = M(1, 0), m22 = M(1, 1), m23 = M(1, 2);
  const double m31 = M(2, 0), m32 = M(2, 1), m33 = M(2, 2);
  Eigen::Matrix3d R;
  R(0, 0) = m22 * m33 - m32 * m23;
  R(0, 1) = m32 * m13 - m12 * m33;
  R(0, 2) = m12 * m23 - m22 * m13;
  R(1, 0) = m31 * m23 - m21 * m33;
  R(1, 1) = m11 * m33 - m31 * m13;
  R(1, 2) = m21 * m13 - m11 * m23;
  R(2, 0) = m21 * m32 - m31 * m22;
  R(2, 1) = m31 * m12 - m11 * m32;
  R(2, 2) = m11 * m22 - m21 * m12;
  return R;
}

// det(M) by cofactors along the first row, reusing the first column of its adjugate.
double determinant(const Eigen::Matrix3d& M, const Eigen::Matrix3d& adj) {
  return M(0, 0) * adj(0, 0) + M(0, 1) * adj(1, 0) + M(0, 2) * adj(2, 0);
}

// tr(X Y): the three diagonal elements of the product, each summed over k in order.
double trace_of_product(const Eigen::Matrix3d& X, const Eigen::Matrix3d& Y) {
  double t = 0;
  for (int i = 0; i < 3; ++i) {
    t += X(i, 0) * Y(0, i) + X(i, 1) * Y(1, i) + X(i, 2) * Y(2, i);
  }
  return t;
}

// Scales a line to unit Euclidean norm: one reciprocal, then three products.
void normalize_line(Eigen::Vector3d& l) {
  const double r = 1.0 / std::sqrt(l(0) * l(0) + l(1) * l(1) + l(2) * l(2));
  l(0) *= r;
  l(1) *= r;
  l(2) *= r;
}

// How a degenerate member of the pencil splits.
enum class Split {
  none,              // no real line: a complex pair, the line at infinity twice, not finite
  two_lines,         // two real lines, parallel ones included
  line_at_infinity,  // a real line and the line at infinity (no quadratic part)
  double_line,       // one real line counted twice, or a complex pair too close to tell
};

// Below this fraction of the member's largest entry a part of the member counts as zero.
// The roots of the pencil's cubic carry rounding, a near-double root about √ε relative,
// so the quadratic part of a member that has none in exact arithmetic comes out at that
// level; a real second line that far out would lie some 10⁶ f0 from the origin.
constexpr double kNegligible = 1e-6;

// A member C = l mᵀ + m lᵀ of the lines l and m has adj(C) = −p pᵀ with p = l × m, their
// common point (at infinity for parallel lines). A complex pair has adj(C) = +p pᵀ, and a
// double line adj(C) = 0. With C scaled to largest entry 1, a diagonal of the adjugate
// that is positive but below this is taken for the last: the double root that gives a
// double line puts rounding of about √ε into the member, and so about ε into its
// adjugate, of either sign.
constexpr double kDoubleLine = 1e-6;

// Splits a degenerate conic C into its two lines, each of unit norm, with no pivot on any
// one coefficient: b² − ac and a division by a (or c) break down when a should be 0 but
// is rounding, which is what the parallel pairs of concentric conics give. With C scaled
// to largest entry 1 and i the largest diagonal of adj(C) in magnitude:
//   - adj(C)_ii < 0: two real lines, parallel ones included. p = adj(C) e_i / √(−adj(C)_ii)
//     is ±(l × m); C + [p]× (the cross-product matrix, [p]× v = p × v) is 2 m lᵀ or 2 l mᵀ,
//     of rank one, and its row and its column through its largest entry are the lines.
//     `separation` = −adj(C)_ii tells how far apart they are.
//   - 0 ≤ adj(C)_ii ≤ kDoubleLine: a double line, C's column of largest diagonal, in both
//     outputs.
//   - above: a complex pair, none.
// For a member that is degenerate only to rounding this is a line pair close to it; the
// points it gives are checked against both conics afterwards.
// A member whose quadratic part (a, b, c) is negligible against its largest entry is the
// line 2 f0 (d x + e y) + f0² g = 0, i.e. (d, e, g/2), times the line at infinity: the
// crossing circles' radical axis, or the common chord of two ellipses of one shape and
// orientation. Only `first` is written then, and only when (d, e) is not negligible as
// well (otherwise both lines are at infinity: concentric circles).
// A member with a non-finite entry is none. Lines are untouched when the result is none.
Split compute_two_lines(const Eigen::Matrix3d& C, Eigen::Vector3d& first,
                        Eigen::Vector3d& second, double& separation) {
  separation = 0;
  const double a = C(0, 0), b = C(0, 1), c = C(1, 1), d = C(0, 2), e = C(1, 2), g = C(2, 2);
  if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) &&
        std::isfinite(e) && std::isfinite(g))) {
    return Split::none;
  }
  const double quadratic = std::fmax(std::fabs(a), std::fmax(std::fabs(b), std::fabs(c)));
  const double linear = std::fmax(std::fabs(d), std::fabs(e));
  const double size = std::fmax(quadratic, std::fmax(linear, std::fabs(g)));
  if (quadratic <= kNegligible * size) {
    if (!(linear > kNegligible * size)) return Split::none;  // also the zero member
    first = Eigen::Vector3d(d, e, 0.5 * g);
    normalize_line(first);
    separation = 1;
    return Split::line_at_infinity;
  }
  const Eigen::Matrix3d S = C / size;
  const Eigen::Matrix3d adj = adjugate(S);
  int i = 0;
  for (int k = 1; k < 3; ++k) {
    if (std::fabs(adj(k, k)) > std::fabs(adj(i, i))) i = k;
  }
  if (adj(i, i) > kDoubleLine) return Split::none;  // complex pair through a real point
  if (!(adj(i, i) < 0)) {
    int j = 0;
    for (int k = 1; k < 3; ++k) {
      if (std::fabs(S(k, k)) > std::fabs(S(j, j))) j = k;
    }
    first = S.col(j);
    normalize_line(first);
    second = first;
    return Split::double_line;
  }
  separation = -adj(i, i);
  const Eigen::Vector3d p = adj.col(i) / std::sqrt(-adj(i, i));
  Eigen::Matrix3d M = S;
  M(0, 1) -= p(2), M(0, 2) += p(1);
  M(1, 0) += p(2), M(1, 2) -= p(0);
  M(2, 0) -= p(1), M(2, 1) += p(0);
  int r = 0, k = 0;
  for (int u = 0; u < 3; ++u) {
    for (int v = 0; v < 3; ++v) {
      if (std::fabs(M(u, v)) > std::fabs(M(r, k))) r = u, k = v;
    }
  }
  first = M.row(r).transpose();
  second = M.col(k);
  // In the order of the factorisation (a x + (b ∓ s) y + …) with s = √(b² − ac) when a is
  // not negligible: scaled to u1 = a, the first line has u2 = b − s, the second b + s.
  if (std::fabs(S(0, 0)) > kNegligible &&
      S(0, 0) * first(1) / first(0) > S(0, 0) * second(1) / second(0)) {
    std::swap(first, second);
  }
  normalize_line(first);
  normalize_line(second);
  return Split::two_lines;
}

// A line that touches Q in exact arithmetic gives a discriminant of either sign by
// rounding, of the order of the line's own error against the size of the discriminant's
// terms: ε for a member of a simple root, √ε for one of a double root. Down to this
// fraction of that size below zero it is taken for a touching line (discriminant 0); the
// point is checked against both conics afterwards.
constexpr double kGrazing = 1e-7;

// Intersects the line u1 x + u2 y + f0 u3 = 0 with Q, eliminating the coordinate whose
// coefficient is larger in magnitude, and solves α t² + β t + γ = 0 without cancellation.
// A line that misses Q gives a negative discriminant and NaN coordinates in both points;
// one that misses by no more than kGrazing gives the touching point twice.
// True when the discriminant came out non-negative (the line meets Q), false when the
// point is a grazing one or NaN.
bool compute_intersections(const Eigen::Matrix3d& Q, const Eigen::Vector3d& line,
                           Eigen::Vector2d& first, Eigen::Vector2d& second, double f0) {
  const double A = Q(0, 0), B = Q(0, 1), C = Q(1, 1), D = Q(0, 2), E = Q(1, 2), F = Q(2, 2);
  const double u1 = line(0), u2 = line(1), u3 = line(2);
  const bool solve_for_x = std::fabs(u2) >= std::fabs(u1);
  const double alpha = A * u2 * u2 - 2 * B * u1 * u2 + C * u1 * u1;
  // beta_size and gamma_size: the sums of the terms' magnitudes, the scale of their rounding
  double beta, gamma, beta_size, gamma_size;
  if (solve_for_x) {  // y = −(u1 x + f0 u3) / u2
    beta = 2 * f0 * (C * u1 * u3 + D * u2 * u2 - B * u2 * u3 - E * u1 * u2);
    gamma = f0 * f0 * (C * u3 * u3 - 2 * E * u2 * u3 + F * u2 * u2);
    beta_size = 2 * f0 * (std::fabs(C * u1 * u3) + std::fabs(D * u2 * u2) +
                          std::fabs(B * u2 * u3) + std::fabs(E * u1 * u2));
    gamma_size = f0 * f0 * (std::fabs(C * u3 * u3) + std::fabs(2 * E * u2 * u3) +
                            std::fabs(F * u2 * u2));
  } else {  // x = −(u2 y + f0 u3) / u1
    beta = 2 * f0 * (A * u2 * u3 + E * u1 * u1 - B * u1 * u3 - D * u1 * u2);
    gamma = f0 * f0 * (A * u3 * u3 - 2 * D * u1 * u3 + F * u1 * u1);
    beta_size = 2 * f0 * (std::fabs(A * u2 * u3) + std::fabs(E * u1 * u1) +
                          std::fabs(B * u1 * u3) + std::fabs(D * u1 * u2));
    gamma_size = f0 * f0 * (std::fabs(A * u3 * u3) + std::fabs(2 * D * u1 * u3) +
                            std::fabs(F * u1 * u1));
  }
  double disc = beta * beta - 4 * alpha * gamma;
  const bool meets = disc >= 0;
  const double disc_size = beta_size * beta_size + 4 * std::fabs(alpha) * gamma_size;
  const bool grazing = disc < 0 && disc >= -kGrazing * disc_size;
  if (grazing) disc = 0;
  const double sign = beta >= 0 ? 1.0 : -1.0;
  const double t = -(beta + sign * std::sqrt(disc)) * 0.5;
  // A touching line has the double root −β / (2α); γ/t would not be it once the
  // discriminant was set to 0, nor finite when β is 0 as well.
  const double r1 = t / alpha, r2 = grazing || disc == 0 ? r1 : gamma / t;
  if (solve_for_x) {
    first = Eigen::Vector2d(r1, -(u1 * r1 + f0 * u3) / u2);
    second = Eigen::Vector2d(r2, -(u1 * r2 + f0 * u3) / u2);
  } else {
    first = Eigen::Vector2d(-(u2 * r1 + f0 * u3) / u1, r1);
    second = Eigen::Vector2d(-(u2 * r2 + f0 * u3) / u1, r2);
  }
  return meets;
}

// A point is taken for a common point when it lies within this fraction of its scale,
// f0 + |x| + |y|, of both conics (to first order: |Q(h)| / |∇Q(h)|). Points of a sound
// line pair come out on both to rounding, or some 1e-10 where the conics touch; those of
// a member split wrongly miss by 1e-4 or more.
constexpr double kOnBoth = 1e-8;

// The conic form hᵀ Q h at h = (u, v, 1) and half its gradient in (u, v).
double conic_form(const Eigen::Matrix3d& Q, const Eigen::Vector2d& u, Eigen::Vector2d& half_grad) {
  const Eigen::Vector3d h(u(0), u(1), 1);
  const Eigen::Vector3d Qh = Q * h;
  half_grad = Qh.head<2>();
  return h.dot(Qh);
}

// The larger of the two distances, to first order and in f0 units, of u from Q1 and Q2,
// each against the tolerance kOnBoth (1 + |u|): at or below 1 on both conics. A point
// where a conic's gradient vanishes (the vertex of a line pair) is on it when the form
// is zero to rounding.
double misfit(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2, const Eigen::Vector2d& u) {
  const double tol = kOnBoth * (1 + std::fabs(u(0)) + std::fabs(u(1)));
  const double rounding = 64 * std::numeric_limits<double>::epsilon() *
                          (1 + u.squaredNorm());  // Q1, Q2 have unit norm
  double worst = 0;
  for (const Eigen::Matrix3d* Q : {&Q1, &Q2}) {
    Eigen::Vector2d g;
    const double f = std::fabs(conic_form(*Q, u, g));
    const double m = f <= rounding ? 0 : f / (2 * g.norm() * tol);
    if (std::isnan(m)) return std::numeric_limits<double>::infinity();
    worst = std::fmax(worst, m);
  }
  return worst;
}

// Newton's method on the pair of equations Q1(h) = Q2(h) = 0 from the point p (pixels),
// at most two steps, each kept only when it brings the point nearer to both conics;
// where the gradients are parallel (the conics touch) it is left as it is. True when the
// point ends on both conics within the tolerance of misfit.
bool refine_common_point(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2,
                         Eigen::Vector2d& p, double f0) {
  if (!(std::isfinite(p(0)) && std::isfinite(p(1)))) return false;
  Eigen::Vector2d u = p / f0;
  double fit = misfit(Q1, Q2, u);
  for (int step = 0; step < 2 && fit > 0; ++step) {
    Eigen::Vector2d g1, g2;
    const double f1 = conic_form(Q1, u, g1), f2 = conic_form(Q2, u, g2);
    const double det = g1(0) * g2(1) - g1(1) * g2(0);
    if (!(std::fabs(det) > 1e-8 * g1.norm() * g2.norm())) break;
    // ∇f = 2 g: solve 2 [g1; g2] du = −(f1, f2).
    const Eigen::Vector2d du(-(g2(1) * f1 - g1(1) * f2) / (2 * det),
                             -(-g2(0) * f1 + g1(0) * f2) / (2 * det));
    const Eigen::Vector2d next = u + du;
    const double next_fit = misfit(Q1, Q2, next);
    if (!(next_fit < fit)) break;
    u = next;
    fit = next_fit;
  }
  if (!(fit <= 1)) return false;
  p = u * f0;
  return true;
}

// The closed form's cubic p(λ) = λ³ + a λ² + b λ + c; one Newton step on a root, kept
// when it lowers |p| (at a double root p′ vanishes and the step is refused).
double polish_root(double l, double a, double b, double c) {
  const double p = ((l + a) * l + b) * l + c;
  const double dp = (3 * l + 2 * a) * l + b;
  const double next = l - p / dp;
  const double pn = ((next + a) * next + b) * next + c;
  return std::fabs(pn) < std::fabs(p) ? next : l;
}

// The points that one member of the pencil gives, each refined and checked.
struct MemberPoints {
  Eigen::Vector2d p[4] = {
      Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN()),
      Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN()),
      Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN()),
      Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN())};
  int valid = 0;    // points on both conics
  int refuted = 0;  // points of a line that met Q1 but that are not on Q2: a wrong member
  bool sharp = false;  // lines well apart: the split is well conditioned
};

// A member whose lines are this far apart (−adj(C)_ii of compute_two_lines, C at largest
// entry 1) is split to full accuracy. Below, the lines are nearly one, as at a double
// root of the cubic, where rounding of √ε in the member moves its lines by that much and
// points where the conics touch by its square root; another member with as many points
// is better then.
constexpr double kSharp = 1e-4;

}  // namespace

bool ellipse_intersections(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2,
                           Eigen::Vector2d& p1, Eigen::Vector2d& p2, Eigen::Vector2d& p3,
                           Eigen::Vector2d& p4, double f0) {
  // The pencil does not depend on the scale of either conic, the arithmetic does: both
  // are taken at unit norm, so that λ is of order one and nothing overflows.
  const Eigen::Matrix3d R1 = Q1 / Q1.norm(), R2 = Q2 / Q2.norm();

  // det(λ R1 + R2) = det(R1) λ³ + tr(adj(R1) R2) λ² + tr(R1 adj(R2)) λ + det(R2), made
  // monic. det(Q1) = 0 is not caught: the coefficients go non-finite, no member splits.
  const Eigen::Matrix3d adj1 = adjugate(R1), adj2 = adjugate(R2);
  const double det1 = determinant(R1, adj1), det2 = determinant(R2, adj2);
  const double a = trace_of_product(adj1, R2) / det1;
  const double b = trace_of_product(R1, adj2) / det1;
  const double c = det2 / det1;

  const double q = (a * a - 3 * b) / 9;
  const double r = (2 * a * a * a - 9 * a * b + 27 * c) / 54;
  double lambda[3];
  int n_lambda = 3;
  if (q * q * q - r * r >= 0) {
    // Three real roots by the trigonometric formula. At a double root (concentric
    // circles, tangent conics) q³ = r² and the quotient may come out just beyond ±1 by
    // rounding, so it is clamped into acos's domain; a triple root (q = r = 0) gives 0/0,
    // which the clamp turns into 1, the root −a/3 three times.
    double ratio = r / std::sqrt(q * q * q);
    ratio = ratio < 1 ? ratio : 1.0;  // NaN goes to 1 here
    ratio = ratio > -1 ? ratio : -1.0;
    const double phi = std::acos(ratio);
    const double m = -2 * std::sqrt(q), shift = a / 3;
    const double x1 = m * std::cos(phi / 3) - shift;
    const double x2 = m * std::cos((phi + 6.283185307179586) / 3) - shift;
    const double x3 = m * std::cos((phi + 12.566370614359172) / 3) - shift;
    // Largest first for distinct roots; ties keep the order below.
    if (x1 < x2 && x2 < x3) {
      lambda[0] = x3, lambda[1] = x2, lambda[2] = x1;
    } else if (x2 > x3 && x2 > x1) {
      lambda[0] = x2;
      if (x3 > x1) {
        lambda[1] = x3, lambda[2] = x1;
      } else {
        lambda[1] = x1, lambda[2] = x3;
      }
    } else if (x1 > x2 && x3 > x2) {
      if (x3 > x1) {
        lambda[0] = x3, lambda[1] = x1, lambda[2] = x2;
      } else {
        lambda[0] = x1, lambda[1] = x3, lambda[2] = x2;
      }
    } else {
      lambda[0] = x1, lambda[1] = x2, lambda[2] = x3;
    }
  } else {
    // One real root (also when the test above is NaN). The other two are complex, with
    // real part (w + q/w)/2 − a/3 (sign as the real root's) and imaginary part
    // (√3/2)(w − q/w); when that is within rounding of zero they are a double real root
    // that rounding pushed off the real line, and it is tried as well.
    const double w = std::cbrt(std::sqrt(r * r - q * q * q) + std::fabs(r));
    const double sum = w + q / w, shift = a / 3;
    lambda[0] = r < 0 ? sum - shift : -sum - shift;
    n_lambda = 1;
    const double imag = 0.8660254037844386 * std::fabs(w - q / w);
    if (imag <= 1e-7 * std::fmax(std::fabs(sum), std::fabs(shift))) {
      lambda[1] = r < 0 ? -0.5 * sum - shift : 0.5 * sum - shift;
      n_lambda = 2;
    }
  }

  // Every real root's member is split and its points are refined and checked; the member
  // with the most common points wins, then the one with fewer refuted points, then a
  // sharp one, then the earlier (the largest root).
  MemberPoints best;
  bool any_split = false;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n = 0; n < n_lambda; ++n) {
    if (n > 0 && lambda[n] == lambda[n - 1]) continue;
    const double l = polish_root(lambda[n], a, b, c);
    Eigen::Matrix3d C;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) C(i, j) = l * R1(i, j) + R2(i, j);
    }
    Eigen::Vector3d first, second;
    double separation;
    const Split split = compute_two_lines(C, first, second, separation);
    if (split == Split::none) continue;
    MemberPoints m;
    m.sharp = separation >= kSharp;
    bool meets[2];
    meets[0] = compute_intersections(R1, first, m.p[0], m.p[1], f0);
    if (split == Split::two_lines) {
      meets[1] = compute_intersections(R1, second, m.p[2], m.p[3], f0);
    } else {  // the line at infinity meets an ellipse in no finite point; a double line
              // gives its points once
      m.p[2] = m.p[3] = Eigen::Vector2d(nan, nan);
      meets[1] = false;
    }
    for (int k = 0; k < 4; ++k) {
      if (refine_common_point(R1, R2, m.p[k], f0)) {
        ++m.valid;
        continue;
      }
      if (meets[k / 2] && split != Split::double_line) ++m.refuted;
      m.p[k] = Eigen::Vector2d(nan, nan);
    }
    if (!any_split || m.valid > best.valid ||
        (m.valid == best.valid &&
         (m.refuted < best.refuted || (m.refuted == best.refuted && m.sharp && !best.sharp)))) {
      best = m;
    }
    any_split = true;
    if (best.valid == 4 && best.refuted == 0 && best.sharp) break;  // nothing can do better
  }
  // Nothing split, or every member that did gave only points off Q2: no answer to give.
  if (!any_split || (best.valid == 0 && best.refuted > 0)) return false;
  p1 = best.p[0];
  p2 = best.p[1];
  p3 = best.p[2];
  p4 = best.p[3];
  return true;
}

}  // namespace EllipseAnalysis
