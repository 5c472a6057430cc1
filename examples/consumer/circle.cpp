// Reconstructs the plane of a circle of radius 300 seen face-on at distance 1200 by a camera
// of focal length 600: its image is the circle x² + y² = 150², and the plane's normal is the
// optical axis (either sign).
#include <cmath>
#include <cstdio>

#include <ellipse_toolkit/EllipseAnalysis.h>
#include <ellipse_toolkit/EllipseFitting.h>

int main() {
  EllipseFitting::Vector6d theta;  // x² + y² − 150² = 0 in the f0 = 600 convention
  theta << 1, 0, 1, 0, 0, -22500.0 / 360000;
  Eigen::Vector3d n;
  double h = 0;
  if (!EllipseAnalysis::supporting_plane_reconstruction(EllipseFitting::toMatrix3d(theta), 300,
                                                        n, &h, 600, 600))
    return 1;
  std::printf("n=(%.6f, %.6f, %.6f) h=%.6f\n", n(0), n(1), n(2), h);
  return std::fabs(std::fabs(n(2)) - 1) < 1e-9 && std::fabs(h - 1200) < 1e-6 ? 0 : 1;
}
