// bench/robust_evaluation.h
//
// How often does the robust fit find the ellipse? The accuracy tool's `--robust` mode:
// seeded contours (arcs of 90°, 120°, 180° and whole ellipses, 0 to 45% outliers scattered
// uniformly, partly in a spur, or partly in a cluster) fitted by the first version of the
// robust fit and by the library's, with the count of recoveries, the axes' errors and the
// time per fit, side by side; a table of spurred arcs of 150° to 200°; the cost on 1000
// points with 30% outliers; and a picture of a hard case.
#ifndef ELLIPSE_TOOLKIT_BENCH_ROBUST_EVALUATION_H
#define ELLIPSE_TOOLKIT_BENCH_ROBUST_EVALUATION_H

#include "EllipseFitting.h"

namespace robust_v1 {

// The robust fit as first released (bench/robust_fit_v1.cpp): the same interface, reading
// only threshold, confidence, draws, seed and refinement of the settings.
bool robust_fit_v1(Eigen::Vector2d* points, int n, EllipseFitting::Vector6d& theta,
                   bool* inliers, const EllipseFitting::RobustSettings& settings, double f0,
                   EllipseFitting::RobustReport* report = nullptr);

}  // namespace robust_v1

namespace robust_evaluation {

// Runs the evaluation with the options after `--robust` (argv[0] is "--robust"): prints the
// Markdown tables on standard output and writes the CSV and the SVG picture. Returns the
// exit status: 0, 1 when a file cannot be written, 2 for a bad command line.
int main(int argc, char** argv);

}  // namespace robust_evaluation

#endif  // ELLIPSE_TOOLKIT_BENCH_ROBUST_EVALUATION_H
