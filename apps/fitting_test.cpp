// apps/fitting_test.cpp
//
// Reads "sim.dat" and fits a conic to its points with each estimator in turn, printing a
// heading and the unit θ after each fit. The estimators' results are not looked at: a fit
// that returns without writing θ shows the value θ already held.
#include <iomanip>
#include <iostream>
#include <memory>
#include <vector>

#include "EllipseFitting.h"

using namespace EllipseFitting;

namespace {

constexpr double kF0 = 600.0;
constexpr int kMaxIterations = 30;
constexpr double kConvergence = 1e-5;

struct Row {
  const char* heading;
  bool (*fit)(Eigen::Vector2d* points, int n, Vector6d& theta);
};

// The fixed order of the output. Direct estimators get f0; iterative ones the pass limit,
// the convergence threshold and f0.
const Row kRows[] = {
    {"Parameters by ls = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) { return least_squares(p, n, t, kF0); }},
    {"Parameters by iterative_reweight = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) {
       return iterative_reweight(p, n, t, kMaxIterations, kConvergence, kF0);
     }},
    {"Parameters by Taubin = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) { return taubin(p, n, t, kF0); }},
    {"Parameters by renormalization = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) {
       return renormalization(p, n, t, kMaxIterations, kConvergence, kF0);
     }},
    {"Parameters by hyperls = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) { return hyperls(p, n, t, kF0); }},
    {"Parameters by hyper_renormalization = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) {
       return hyper_renormalization(p, n, t, kMaxIterations, kConvergence, kF0);
     }},
    {"Parameters by FNS = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) {
       return fns(p, n, t, kMaxIterations, kConvergence, kF0);
     }},
    {"Parameters by geometric_mini = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) {
       return geometric_distance_minimization(p, n, t, kMaxIterations, kConvergence, kF0);
     }},
    {"Parameters by hyperaccurate = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) {
       return hyperaccurate_correction(p, n, t, kMaxIterations, kConvergence, kF0);
     }},
    {"Parameters by Fitzgibbon = \n",
     [](Eigen::Vector2d* p, int n, Vector6d& t) { return fitzgibbon(p, n, t, kF0); }},
};

}  // namespace

int main() {
  double* x = nullptr;
  double* y = nullptr;
  int n = 0;
  char fname[] = "sim.dat";
  const bool ok = read_data(fname, &x, &y, &n);
  std::unique_ptr<double[]> own_x(x), own_y(y);
  if (!ok) return 1;

  std::vector<Eigen::Vector2d> points(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) points[i] = Eigen::Vector2d(x[i], y[i]);

  std::cout << std::scientific << std::setprecision(10);
  Vector6d theta = ZeroVec6;  // shows only if the first fit returns without writing it
  for (const Row& row : kRows) {
    row.fit(points.data(), n, theta);
    std::cout << row.heading;
    std::cout << theta.transpose() << std::endl;
  }
  return 0;
}
