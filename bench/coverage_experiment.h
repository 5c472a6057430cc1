// bench/coverage_experiment.h
//
// Are the reported standard errors right? For a scene (a true ellipse, n points at equal
// steps of its angular parameter over an arc, Gaussian noise σ in x and y) K trials draw
// fresh noise, every estimator fits through fit_ellipse with its uncertainty, and for each
// geometric parameter (centre x, centre y, a, b, angle) the experiment measures
//   - coverage: the fraction of trials whose interval estimate ± z × reported standard
//     error contains the true value, with z = 1.96 (nominal 95% for a known σ) and with
//     z = t₀.₉₇₅(n − 5), Student's quantile for the σ̂ that has n − 5 degrees of freedom;
//   - ratio: the median reported standard error over the empirical standard deviation of
//     the estimates (1 when the first-order theory holds);
//   - bias: the mean error over the empirical standard deviation (coverage falls below
//     nominal for a biased estimator however right its standard error is).
// Angles are compared modulo π. Trials whose fit fails or gives no ellipse or no
// uncertainty are counted and left out.
#ifndef ELLIPSE_TOOLKIT_COVERAGE_EXPERIMENT_H
#define ELLIPSE_TOOLKIT_COVERAGE_EXPERIMENT_H

#include <string>
#include <vector>

#include "accuracy_experiment.h"

namespace coverage {

using EllipseFitting::Method;

struct Scene {
  std::string name;
  accuracy::Ellipse ellipse;
  int n = 50;
  double arc_deg = 360;
  double sigma = 1;
  // Arcs of 180° and more, σ at most 2% of the minor semi-axis, n ≥ 20, not a near-circle:
  // where first-order theory is expected to hold.
  bool first_order_regime() const;
};

// The table of scenes of the README: full ellipses and arcs of 270°, 180° and 120°; n from
// 20 to 500; σ from 0.3 to 2 px; two sizes and several angles; a near-circle.
const std::vector<Scene>& scenes();

// The true points of a scene (accuracy::true_points of its design).
accuracy::Points scene_points(const Scene& scene);

constexpr int kParameters = 5;  // centre x, centre y, a, b, angle
extern const char* const kParameterNames[kParameters];

struct ParameterStats {
  double coverage = 0;    // ± 1.96 reported standard errors
  double coverage_t = 0;  // ± t₀.₉₇₅(n − 5) reported standard errors
  double median_se = 0;   // median reported standard error
  double empirical_sd = 0;
  double ratio = 0;  // median_se / empirical_sd
  double bias = 0;   // mean error / empirical_sd
};

struct EstimatorResult {
  Method method;
  int trials = 0;
  int used = 0;  // trials with an ellipse and an uncertainty
  ParameterStats params[kParameters];
};

struct SceneResult {
  Scene scene;
  std::vector<EstimatorResult> fits;  // in the order of the methods asked for
};

// Student's t quantile t_p(ν) for p in (0.5, 1), ν ≥ 1, to about 1e-4 for ν ≥ 5 (the
// Cornish–Fisher expansion about the normal quantile).
double student_t_quantile(double p, int dof);

// One scene: init_genrand(seed), then per trial one standard_normal_pair per true point
// (as the accuracy experiment draws its noise); every method fits the same noisy points.
// With uncorrected, the optimal family's covariance is evaluated with the noisy moment
// matrix M instead of the noise-corrected M − L (for the comparison of the two forms).
SceneResult run_scene(const Scene& scene, int trials, unsigned long seed,
                      const std::vector<Method>& methods, double f0 = 600.0,
                      bool uncorrected = false);

// The ten estimators, in the fitting driver's order.
const std::vector<Method>& all_estimators();

}  // namespace coverage

#endif  // ELLIPSE_TOOLKIT_COVERAGE_EXPERIMENT_H
