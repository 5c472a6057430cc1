// examples/generators/make_sim.cpp
//
// Writes the example point file examples/sim.dat to standard output: 60 points at equal
// steps of the angular parameter on a 200° arc of the ellipse centred at (200, 150) with
// semi-axes 150 and 90, its major axis turned by 30° from the first image axis, each
// coordinate perturbed by Gaussian noise of σ = 1 px.
//
// Noise: MT19937 (init_genrand(seed), seed 2026 unless given as the only argument), turned
// into standard normal samples by the Box–Muller transform of standard_normal.h, one pair
// per point; z0 perturbs x, z1 y.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "EllipseFitting.h"
#include "standard_normal.h"

int main(int argc, char** argv) {
  const unsigned long seed = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2026UL;
  const int n = 60;
  const double cx = 200, cy = 150, a = 150, b = 90, phi = 30 * M_PI / 180;
  const double arc = 200 * M_PI / 180, sigma = 1.0;
  init_genrand(seed);
  std::printf("%d\n", n);
  for (int i = 0; i < n; ++i) {
    const double t = arc * i / (n - 1);
    const double u = a * std::cos(t), v = b * std::sin(t);
    const double x = cx + u * std::cos(phi) - v * std::sin(phi);
    const double y = cy + u * std::sin(phi) + v * std::cos(phi);
    double z0, z1;
    sampling::standard_normal_pair(z0, z1);
    std::printf("%.6f %.6f\n", x + sigma * z0, y + sigma * z1);
  }
  return 0;
}
