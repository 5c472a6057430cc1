// apps/perpendicular_test.cpp
//
// Reads the ellipse of "Q1-theta.dat", echoes its matrix to standard error and prints the
// foot of the perpendicular from (500, 0) and from (0, 500) onto it, with the stream's
// default formatting. A foot that cannot be found prints as "nan nan": the results start
// as quiet NaN because the foot routine leaves them unwritten then.
#include <iostream>
#include <limits>

#include "EllipseAnalysis.h"

int main() {
  constexpr double kF0 = 600.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();

  Eigen::Matrix3d Q;
  char fname[] = "Q1-theta.dat";
  if (!read_Q(fname, Q)) return 1;
  std::cerr << "Q = \n" << Q << "\n" << std::endl;

  const Eigen::Vector2d p1(500, 0), p2(0, 500);
  Eigen::Vector2d foot1(nan, nan), foot2(nan, nan);

  EllipseAnalysis::perpendicular_to_ellipse(Q, p1, foot1, kF0);
  std::cout << "p1 = " << p1.transpose() << std::endl;
  std::cout << "perpendicular to ellipse of p1 = " << foot1.transpose() << std::endl;
  std::cout << std::endl;

  EllipseAnalysis::perpendicular_to_ellipse(Q, p2, foot2, kF0);
  std::cout << "p2 = " << p2.transpose() << std::endl;
  std::cout << "perpendicular to ellipse of p2 = " << foot2.transpose() << std::endl;
  return 0;
}
