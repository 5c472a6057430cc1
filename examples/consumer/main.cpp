// Fits the conic through six points of the circle x² + y² = 100² with the installed
// toolkit, prints θ normalised so that A = 1, and drops the perpendicular from (300, 0)
// onto the ellipse x²/200² + y²/100² = 1, whose foot is (200, 0).
#include <cmath>
#include <cstdio>

#include <ellipse_toolkit/EllipseAnalysis.h>
#include <ellipse_toolkit/EllipseFitting.h>

int main() {
  Eigen::Vector2d points[6];
  for (int i = 0; i < 6; ++i) {
    const double t = 2.0 * i;  // radians, spread round the circle
    points[i] = Eigen::Vector2d(100 * std::cos(t), 100 * std::sin(t));
  }
  EllipseFitting::Vector6d theta;
  if (!EllipseFitting::least_squares(points, 6, theta, 600.0)) return 1;
  theta /= theta(0);
  std::printf("A=%.6f B=%.6f C=%.6f F*f0^2=%.1f\n", theta(0), theta(1), theta(2),
              theta(5) * 600.0 * 600.0);
  // x² + y² − 10000 = 0
  const bool fit_ok =
      std::fabs(theta(2) - 1) < 1e-9 && std::fabs(theta(5) * 360000 + 10000) < 1e-4;

  EllipseFitting::Vector6d e;  // x²/200² + y²/100² − 1 = 0 in the f0 = 600 convention
  e << 1.0 / 40000, 0, 1.0 / 10000, 0, 0, -1.0 / 360000;
  Eigen::Vector2d foot(-1, -1);
  EllipseAnalysis::perpendicular_to_ellipse(EllipseFitting::toMatrix3d(e),
                                            Eigen::Vector2d(300, 0), foot, 600.0);
  std::printf("foot=(%.6f, %.6f)\n", foot(0), foot(1));
  const bool foot_ok = std::fabs(foot(0) - 200) < 1e-6 && std::fabs(foot(1)) < 1e-6;
  return fit_ok && foot_ok ? 0 : 1;
}
