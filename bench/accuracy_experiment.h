// bench/accuracy_experiment.h
//
// The core of the accuracy experiment, shared by bench/ellipse_accuracy and its tests: the
// table of estimators, the true points of an experiment, the Cramér–Rao lower bound of the
// covariance of θ, Gaussian noise from the library's MT19937, and one noise level of the
// Monte-Carlo run (trials → RMS error, bias and counts per estimator).
//
// Errors are measured orthogonally to the true unit θ̄: each estimate is normalised, its sign
// aligned with θ̄, and Δ⊥θ = (I − θ̄θ̄ᵀ) θ̂ is accumulated. The Cramér–Rao lower bound of that
// error is
//   V_CR = (σ²/N) (M̄)⁻₅,  M̄ = (1/N) Σ ξ̄_α ξ̄_αᵀ / (θ̄, V0[ξ̄_α] θ̄)
// over the N true points, and its RMS value is √tr V_CR.
#ifndef ELLIPSE_TOOLKIT_ACCURACY_EXPERIMENT_H
#define ELLIPSE_TOOLKIT_ACCURACY_EXPERIMENT_H

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "standard_normal.h"

namespace accuracy {

using EllipseFitting::Matrix6d;
using EllipseFitting::Vector6d;
using Points = std::vector<Eigen::Vector2d>;

// The fitting driver's arguments of the iterative estimators.
constexpr int kMaxPasses = 30;
constexpr double kConvergence = 1e-5;

// One estimator of the library, called as the fitting driver calls it (direct ones with
// f0, iterative ones with kMaxPasses, kConvergence and f0).
struct Estimator {
  const char* name;   // the library function's name; the key in the CSV file
  const char* label;  // its name in pictures and tables
  bool (*fit)(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);
};

// The estimators in the fitting driver's order.
const std::vector<Estimator>& estimators();
// The row called name, or nullptr.
const Estimator* find_estimator(const std::string& name);

// An ellipse by centre, semi-axes and the angle of the a-axis from the first image axis.
struct Ellipse {
  double cx = 0, cy = 0, a = 100, b = 50, angle = 0;  // pixels, radians
};

// The points of an experiment: n points at equal steps of the angular parameter t of
// (cx, cy) + R(angle) (a cos t, b sin t), from t0 over arc radians. Both ends are included
// when the arc is shorter than a full turn; a full turn (or more) takes steps of arc/n so
// that no point is repeated. n = 1 gives the point at t0; n ≤ 0 none.
struct Design {
  Ellipse ellipse;
  int n = 31;
  double t0 = 0;
  double arc = M_PI;  // half of the ellipse
};
Points true_points(const Design& design);

// θ of the ellipse: unit norm, A > 0.
Vector6d ellipse_theta(const Ellipse& e, double f0);

// V_CR of the true points truth (on the conic theta, unit norm) for noise σ. Zero when
// truth is empty.
Matrix6d cr_bound_covariance(const Points& truth, const Vector6d& theta, double sigma, double f0);
// √tr V_CR, the smallest RMS of Δ⊥θ an unbiased estimator can reach.
double cr_bound_rms(const Points& truth, const Vector6d& theta, double sigma, double f0);

// Two independent standard normal samples by the Box–Muller transform of two draws of the
// library's generator:
//   z0 = √(−2 ln u1) cos(2π u2),  z1 = √(−2 ln u1) sin(2π u2)
// with u1 = 1 − genrand_res53() ∈ (0, 1] and u2 = genrand_res53() ∈ [0, 1). The example
// generators' own (examples/generators/standard_normal.h), so the experiment's noise is
// drawn exactly as the example data's.
using sampling::standard_normal_pair;

// What one estimator did over the trials of a level.
struct Tally {
  int trials = 0;         // calls made
  int false_results = 0;  // calls that returned false
  int non_ellipses = 0;   // usable results that are not a real ellipse (conic_to_ellipse)
  int unusable = 0;       // results left unwritten, non-finite or zero: not in rms or bias
  double rms = 0;         // √(mean ‖Δ⊥θ‖²) over the usable results; NaN when none
  double bias = 0;        // ‖mean Δ⊥θ‖ over the usable results; NaN when none
  Vector6d mean = Vector6d::Zero();  // mean Δ⊥θ itself (NaN when none), so that biases of
                                     // two estimators can be compared on the same noise
};

struct LevelResult {
  double sigma = 0;
  double cr_bound_rms = 0;
  // The error of the first-order expansion of an optimal estimator on the same noise,
  //   δ = −(1/N) (M̄)⁻₅ Σ (Δ₁ξ_α, θ̄) ξ̄_α / (θ̄, V0[ξ̄_α] θ̄),
  // Δ₁ξ_α the part of the perturbation of ξ_α linear in the noise. Its covariance is V_CR
  // exactly, so its RMS is the bound realised on this level's noise, and an estimator that
  // reaches the bound to first order differs from it per trial only at second order.
  Tally first_order;
  std::vector<Tally> fits;  // one per estimator handed to run_level, in that order
};

// One noise level: init_genrand(seed), then for each trial one standard_normal_pair per
// true point in order (z0 perturbs x, z1 y, both scaled by σ), and every estimator fits the
// same noisy points. θ is set to NaN before each call, so a fit that does not write it is
// counted unusable. progress(done), when set, is called after every 64th trial and after
// the last. trials ≤ 0 or no true points: no trials, NaN rms and bias.
LevelResult run_level(const Points& truth, const Vector6d& theta, double f0, double sigma,
                      int trials, unsigned long seed, const std::vector<const Estimator*>& fits,
                      const std::function<void(int done)>& progress = nullptr);

}  // namespace accuracy

#endif  // ELLIPSE_TOOLKIT_ACCURACY_EXPERIMENT_H
