// examples/generators/make_q1_theta.cpp
//
// Writes the example conic file examples/Q1-theta.dat to standard output: θ = (A, B, C,
// D, E, F) of the ellipse centred at (150, 100) with semi-axes 260 and 160, its major axis
// turned by 25° from the first image axis, in the f0 = 600 convention
//   A x² + 2B xy + C y² + 2f0 (D x + E y) + f0² F = 0,
// scaled to unit norm with A > 0. (500, 0) lies outside it and (0, 500) too, on different
// sides, so perpendicular_test prints two feet.
#include <cmath>
#include <cstdio>

int main() {
  const double f0 = 600;
  const double cx = 150, cy = 100, a = 260, b = 160, phi = 25 * M_PI / 180;
  const double c = std::cos(phi), s = std::sin(phi);
  const double ia = 1 / (a * a), ib = 1 / (b * b);
  // (X/a)² + (Y/b)² = 1 in the ellipse's own frame, expanded about (cx, cy).
  const double A = c * c * ia + s * s * ib;
  const double B = c * s * (ia - ib);
  const double C = s * s * ia + c * c * ib;
  const double D = -(A * cx + B * cy) / f0;
  const double E = -(B * cx + C * cy) / f0;
  const double F = (A * cx * cx + 2 * B * cx * cy + C * cy * cy - 1) / (f0 * f0);
  const double norm = std::sqrt(A * A + B * B + C * C + D * D + E * E + F * F);
  std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", A / norm, B / norm, C / norm,
              D / norm, E / norm, F / norm);
  return 0;
}
