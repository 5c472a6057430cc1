// analysis/ellipse_intersections.cpp
//
// Up to four common points of two conics, in closed form. A degenerate member of the
// pencil λ·Q1 + Q2 (a line pair through every common point) comes from a real root of
// det(λ·Q1 + Q2) = 0; each of its two lines is intersected with Q1.
//
// Conventions: conics and lines are f0-scaled, (x/f0, y/f0, 1); points out are in pixels.
// File-local steps: adjugate, compute_two_lines, compute_intersections. Everything lives
// on the stack; there is no loop that depends on the data.
#include <cmath>
#include <limits>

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
  none,           // not into two distinct real lines: complex, parallel or coincident
  two_lines,      // two real lines
  line_at_infinity,  // a real line and the line at infinity (no quadratic part)
};

// Below this fraction of the member's largest entry a part of the member counts as zero.
// The roots of the pencil's cubic carry rounding, a near-double root about √ε relative,
// so the quadratic part of a member that has none in exact arithmetic comes out at that
// level; a real second line that far out would lie some 10⁶ f0 from the origin.
constexpr double kNegligible = 1e-6;

// Splits a degenerate conic C (a = C11, b = C12, c = C22, d = C13, e = C23, g = C33) into
// its two lines, each of unit norm. With s = √(b² − ac) and k = (bd − ae)/s,
//   (a x + (b − s) y + f0 (d − k)) (a x + (b + s) y + f0 (d + k)) = a · C(x, y).
// When a is exactly 0 that product vanishes identically and one factor would be the zero
// vector, so the roles of x and y are swapped: with k' = (be − cd)/s,
//   ((b − s) x + c y + f0 (e − k')) ((b + s) x + c y + f0 (e + k')) = c · C(x, y),
// and when c is 0 as well, C is 2(b x + f0 e)(b y + f0 d)/b.
// A member whose quadratic part (a, b, c) is negligible against its largest entry is the
// line 2 f0 (d x + e y) + f0² g = 0, i.e. (d, e, g/2), times the line at infinity: the
// crossing circles' radical axis, or the common chord of two ellipses of one shape and
// orientation. Only `first` is written then, and only when (d, e) is not negligible as
// well (otherwise both lines are at infinity: concentric circles).
// Lines are untouched when the result is none.
Split compute_two_lines(const Eigen::Matrix3d& C, Eigen::Vector3d& first,
                        Eigen::Vector3d& second) {
  const double a = C(0, 0), b = C(0, 1), c = C(1, 1), d = C(0, 2), e = C(1, 2), g = C(2, 2);
  const double quadratic = std::fmax(std::fabs(a), std::fmax(std::fabs(b), std::fabs(c)));
  const double linear = std::fmax(std::fabs(d), std::fabs(e));
  const double size = std::fmax(quadratic, std::fmax(linear, std::fabs(g)));
  // Non-finite members keep the general path below, so NaN passes through to the points.
  const bool finite = std::isfinite(a) && std::isfinite(b) && std::isfinite(c) &&
                      std::isfinite(d) && std::isfinite(e) && std::isfinite(g);
  if (finite && quadratic <= kNegligible * size) {
    if (!(linear > kNegligible * size)) return Split::none;  // also the zero member
    first = Eigen::Vector3d(d, e, 0.5 * g);
    normalize_line(first);
    return Split::line_at_infinity;
  }
  const double disc = b * b - a * c;
  if (disc <= 0) return Split::none;  // complex, parallel or coincident lines: untouched
  const double s = std::sqrt(disc);
  if (a != 0) {
    const double k = (b * d - a * e) / s;
    first = Eigen::Vector3d(a, b - s, d - k);
    second = Eigen::Vector3d(a, b + s, d + k);
  } else if (c != 0) {
    const double k = (b * e - c * d) / s;
    first = Eigen::Vector3d(b - s, c, e - k);
    second = Eigen::Vector3d(b + s, c, e + k);
  } else {
    first = Eigen::Vector3d(b, 0, e);
    second = Eigen::Vector3d(0, b, d);
  }
  normalize_line(first);
  normalize_line(second);
  return Split::two_lines;
}

// Intersects the line u1 x + u2 y + f0 u3 = 0 with Q, eliminating the coordinate whose
// coefficient is larger in magnitude, and solves α t² + β t + γ = 0 without cancellation.
// A line that misses Q gives a negative discriminant and NaN coordinates in both points.
// Always true.
bool compute_intersections(const Eigen::Matrix3d& Q, const Eigen::Vector3d& line,
                           Eigen::Vector2d& first, Eigen::Vector2d& second, double f0) {
  const double A = Q(0, 0), B = Q(0, 1), C = Q(1, 1), D = Q(0, 2), E = Q(1, 2), F = Q(2, 2);
  const double u1 = line(0), u2 = line(1), u3 = line(2);
  const bool solve_for_x = std::fabs(u2) >= std::fabs(u1);
  const double alpha = A * u2 * u2 - 2 * B * u1 * u2 + C * u1 * u1;
  double beta, gamma;
  if (solve_for_x) {  // y = −(u1 x + f0 u3) / u2
    beta = 2 * f0 * (C * u1 * u3 + D * u2 * u2 - B * u2 * u3 - E * u1 * u2);
    gamma = f0 * f0 * (C * u3 * u3 - 2 * E * u2 * u3 + F * u2 * u2);
  } else {  // x = −(u2 y + f0 u3) / u1
    beta = 2 * f0 * (A * u2 * u3 + E * u1 * u1 - B * u1 * u3 - D * u1 * u2);
    gamma = f0 * f0 * (A * u3 * u3 - 2 * D * u1 * u3 + F * u1 * u1);
  }
  const double sign = beta >= 0 ? 1.0 : -1.0;
  const double t = -(beta + sign * std::sqrt(beta * beta - 4 * alpha * gamma)) * 0.5;
  const double r1 = t / alpha, r2 = gamma / t;
  if (solve_for_x) {
    first = Eigen::Vector2d(r1, -(u1 * r1 + f0 * u3) / u2);
    second = Eigen::Vector2d(r2, -(u1 * r2 + f0 * u3) / u2);
  } else {
    first = Eigen::Vector2d(-(u2 * r1 + f0 * u3) / u1, r1);
    second = Eigen::Vector2d(-(u2 * r2 + f0 * u3) / u1, r2);
  }
  return true;
}

}  // namespace

bool ellipse_intersections(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2,
                           Eigen::Vector2d& p1, Eigen::Vector2d& p2, Eigen::Vector2d& p3,
                           Eigen::Vector2d& p4, double f0) {
  // det(λ Q1 + Q2) = det(Q1) λ³ + tr(adj(Q1) Q2) λ² + tr(Q1 adj(Q2)) λ + det(Q2), made
  // monic. det(Q1) = 0 is not caught: the coefficients go non-finite and so do the points.
  const Eigen::Matrix3d adj1 = adjugate(Q1), adj2 = adjugate(Q2);
  const double det1 = determinant(Q1, adj1), det2 = determinant(Q2, adj2);
  const double a = trace_of_product(adj1, Q2) / det1;
  const double b = trace_of_product(Q1, adj2) / det1;
  const double c = det2 / det1;

  const double q = (a * a - 3 * b) / 9;
  const double r = (2 * a * a * a - 9 * a * b + 27 * c) / 54;
  double lambda[3];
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
    // One real root (also when the test above is NaN); 0 fills the other two trials.
    const double w = std::cbrt(std::sqrt(r * r - q * q * q) + std::fabs(r));
    lambda[0] = r < 0 ? (w + q / w) - a / 3 : -(w + q / w) - a / 3;
    lambda[1] = 0;
    lambda[2] = 0;
  }

  Eigen::Vector3d first, second;
  for (double l : lambda) {
    Eigen::Matrix3d C;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) C(i, j) = l * Q1(i, j) + Q2(i, j);
    }
    const Split split = compute_two_lines(C, first, second);
    if (split == Split::none) continue;
    compute_intersections(Q1, first, p1, p2, f0);
    if (split == Split::two_lines) {
      compute_intersections(Q1, second, p3, p4, f0);
    } else {  // the line at infinity meets an ellipse in no finite point
      const double nan = std::numeric_limits<double>::quiet_NaN();
      p3 = Eigen::Vector2d(nan, nan);
      p4 = Eigen::Vector2d(nan, nan);
    }
    return true;
  }
  return false;  // no member splits into two real lines: p1 … p4 untouched
}

}  // namespace EllipseAnalysis
