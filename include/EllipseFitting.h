// include/EllipseFitting.h
//
// Points, conics and the estimators that fit a conic to image points.
//
// Conventions used throughout:
//   θ = (A, B, C, D, E, F) is the conic A x² + 2B xy + C y² + 2f0 (D x + E y) + f0² F = 0,
//   returned by every estimator with unit Euclidean norm and the sign the eigen-solver gives.
//   Q = ((A, B, D), (B, C, E), (D, E, F)); (x/f0, y/f0, 1) Q (x/f0, y/f0, 1)ᵀ = 0 on the conic.
//   ξ = (x², 2xy, y², 2f0 x, 2f0 y, f0²), so (ξ, θ) is the left side of the conic equation.
//   Point arrays are a pointer to the first point plus an int count. Estimators return true
//   on success; on false each one says below what its output then holds. They print nothing,
//   throw nothing and do not validate their input beyond what is written here.
#ifndef ELLIPSE_TOOLKIT_ELLIPSE_FITTING_H
#define ELLIPSE_TOOLKIT_ELLIPSE_FITTING_H

#include <Eigen/Core>

// ---------------------------------------------------------------------------------------
// Data files (global functions).

// Reads a point file: a count line, then one "x y" line per point; blank and white-space
// lines are skipped, text after the two numbers is ignored, lines after the n-th point are
// not read. Every line is read into a 255-character buffer: a longer line is cut after its
// first 254 characters, the cut part is parsed as the line and the rest of it is skipped.
//   fname   path of the file (read only)
//   x, y    receive arrays of n doubles allocated with new[] as soon as the count is known;
//           from then on they are the caller's, also after false (release with delete[]).
//           They are set to nullptr when nothing was allocated for a parsed count: a count
//           of more points than the rest of the file can hold, or arrays that cannot be
//           allocated. A file of unknown size (a pipe, a character device) gets arrays that
//           grow with the points read; a false result from such a file before its arrays
//           reached n entries also sets both to nullptr.
//   n       receives the count
// True when the count and n points were read. Writes "Cannot open file" to standard error
// when the file cannot be opened; every other failure is silent. A count that is negative
// or does not fit an int gives false with nothing allocated.
bool read_data(char* fname, double** x, double** y, int* n);

// Reads a conic file: the first line holds A B C D E F (more numbers are ignored). Q is
// written only on success. Writes "Cannot open file" to standard error when the file cannot
// be opened; fewer than six numbers on the first line gives false silently.
bool read_Q(char* fname, Eigen::Matrix3d& Q);

// ---------------------------------------------------------------------------------------
// Mersenne Twister MT19937 (reference implementation with its 2002 initialisation). The state
// is process-wide and unguarded: not for concurrent use. Unseeded, the first draw seeds it
// with init_genrand(5489).
void init_genrand(unsigned long s);
void init_by_array(unsigned long init_key[], int key_length);
unsigned long genrand_int32();  // [0, 2³² − 1]
long genrand_int31();           // [0, 2³¹ − 1]
double genrand_real1();         // [0, 1]
double genrand_real2();         // [0, 1)
double genrand_real3();         // (0, 1)
double genrand_res53();         // [0, 1) with 53-bit resolution

namespace EllipseFitting {

typedef Eigen::Matrix<double, 6, 1> Vector6d;
typedef Eigen::Matrix<double, 6, 6> Matrix6d;

// Zero constants every sum starts from; one copy per source unit, set before main runs.
static const Vector6d ZeroVec6 = Vector6d::Zero();
static const Matrix6d ZeroMat6 = Matrix6d::Zero();

// ---------------------------------------------------------------------------------------
// Conversions and embeddings; results by value, no state.

// θ → Q = ((θ1, θ2, θ4), (θ2, θ3, θ5), (θ4, θ5, θ6)).
Eigen::Matrix3d toMatrix3d(const Vector6d& theta);
// Q → θ = (Q11, Q12, Q22, Q13, Q23, Q33); only the diagonal and the upper triangle are read.
Vector6d toVector6d(const Eigen::Matrix3d& Q);
// ξ of a point: (x², 2xy, y², 2f0 x, 2f0 y, f0²).
Vector6d convert_vec6(Eigen::Vector2d& p, double f0);
// ξ* of a corrected point p̂ with its correction p̃:
// (x̂² + 2x̂x̃, 2(x̂ŷ + ŷx̃ + x̂ỹ), ŷ² + 2ŷỹ, 2f0 (x̂ + x̃), 2f0 (ŷ + ỹ), f0²).
Vector6d convert_vec6_st(Eigen::Vector2d& p_hat, Eigen::Vector2d& p_tilde, double f0);
// V0[ξ], the first-order covariance of ξ over the noise variance; row and column 6 are zero.
Matrix6d make_cov_mat(Eigen::Vector2d& p, double f0);

// ---------------------------------------------------------------------------------------
// Matrix helpers; no heap allocation.

Matrix6d Sym(const Matrix6d& M);   // (M + Mᵀ)/2, entry by entry (M(i,j) + M(j,i)) × 0.5
Matrix6d Sym2(const Matrix6d& M);  // M + Mᵀ, no factor ½

// (M)⁻ᵣ = Σ over the r largest eigenpairs (by signed value) of v vᵀ / λ, from the smallest
// kept eigenvalue to the largest. M is only read. r < 1 gives zero; r > 6 keeps all six.
// No threshold: a kept zero eigenvalue gives non-finite entries. One 6×6 eigen-decomposition.
Matrix6d trancated_generalized_inverse(Matrix6d& M, int r);

// Draws count distinct indices uniformly from 0 … range − 1 with genrand_int32, in the order
// accepted (not sorted). count ≤ 0, range ≤ 0 or count > range: returns without drawing or
// writing anything.
void sample_unique_indices(int* indices, int count, int range);

// ---------------------------------------------------------------------------------------
// Estimators. Direct ones take (points, n, θ, f0); iterative ones (points, n, θ, pass limit,
// ε, f0) and stop when ‖θ − θ0‖ < ε or ‖θ + θ0‖ < ε.

// Algebraic least squares: θ is the unit eigenvector of M = (1/n) Σ ξ ξᵀ for its smallest
// eigenvalue. False, with θ untouched, when n ≤ 0 or the eigen-solver fails. One pass over
// the points, no heap allocation.
bool least_squares(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);

// -- direct estimators: Taubin, HyperLS, ellipse-specific direct fit --
//
// Each solves a generalised eigenproblem N θ = λ M θ with the moment matrix
// M = (1/n) Σ ξ ξᵀ on the positive definite side, and returns the chosen eigenvector scaled
// to unit norm. All three return false with θ untouched when n ≤ 0, when M is not
// positive definite to working precision (its Cholesky factorisation fails or its estimated
// reciprocal condition number is below machine epsilon: fewer than six points, or points
// that lie exactly on one conic, which least squares already fits exactly), or when the
// eigen-solver fails.

// Taubin: minimises (θ, Mθ) / (θ, Nθ) with N = (1/n) Σ V0[ξ]; θ is the eigenvector of
// N θ = λ M θ for the largest λ.
//   points, n   input points in pixels (read only)
//   theta       output, unit norm, sign as the solver returns it; not read
//   f0          scale constant of the conic convention
// One pass over the points, no heap allocation.
bool taubin(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);

// HyperLS: as Taubin with the second-order weight N = (1/n) Σ (V0[ξ] + Sym2(ξ eᵀ))
// − (1/n²) Σ ((ξ, P ξ) V0[ξ] + Sym2(V0[ξ] P ξ ξᵀ)), e = (1, 0, 1, 0, 0, 0), P = (M)⁻₅.
// N is indefinite: θ is the eigenvector of the λ largest in magnitude, λ_5 when
// |λ_5| > |λ_0| and λ_0 otherwise (a tie takes λ_0).
//   points, n   input points in pixels (read only)
//   theta       output, unit norm, sign as the solver returns it; not read
//   f0          scale constant of the conic convention
// Two passes; allocates ξ and V0[ξ] for the n points once (false, θ untouched, when that
// allocation fails).
bool hyperls(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);

// Ellipse-specific direct fit: minimises Σ (ξ, θ)² subject to θᵀ N_c θ = 2(AC − B²) > 0;
// θ is the eigenvector of N_c θ = λ M θ for the largest λ, the only positive one, so θ is
// an ellipse (AC − B² > 0) whatever the points are.
//   points, n   input points in pixels (read only)
//   theta       output, unit norm, sign as the solver returns it; not read
//   f0          scale constant of the conic convention
// One pass over the points, no heap allocation.
bool fitzgibbon(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);

namespace detail {
// The HyperLS choice between the two ends of the sorted spectrum: 5 when
// |lambda5| > |lambda0|, otherwise 0.
int hyperls_column(double lambda0, double lambda5);
}  // namespace detail

// -- iterative estimators: iterative reweight, renormalization, hyper-renormalization, FNS --
//
// Shared by the four below and by the two after them:
//   points, n   input points in pixels (read only)
//   theta       output, unit norm, the solver's sign; its incoming value is not read
//   max_passes  pass limit; one pass always runs, at most max(max_passes, 1) run
//   eps         converged when ‖θ − θ0‖ < eps or ‖θ + θ0‖ < eps (θ0 the previous pass's θ,
//               zero before the first, so the first pass converges only for eps > 1)
//   f0          scale constant of the conic convention
// Weights start at 1; after each unconverged pass W_α = 1 / (θ, V0[ξ_α] θ) (unguarded: a
// zero form gives an infinite weight, whose NaNs can reach θ). True when the test passed
// while fewer than max_passes passes had ended unconverged. False when the pass limit ran
// out (θ is the last pass's), when a decomposition failed (θ is the previous pass's, or
// the caller's value when the first one fails), and when n ≤ 0 (θ untouched). The
// per-point arrays are allocated once per call (a failed allocation also gives false with
// θ untouched); a pass allocates nothing.

// Iteratively reweighted least squares: each pass takes θ as the eigenvector of
// M = (1/n) Σ W_α ξ_α ξ_αᵀ for its smallest eigenvalue. One 6×6 eigen-decomposition a pass.
bool iterative_reweight(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                        double eps, double f0);

// Renormalization: each pass solves N θ = λ M θ with M = (1/n) Σ W_α ξ_α ξ_αᵀ and
// N = (1/n) Σ W_α V0[ξ_α], θ the eigenvector of the largest λ. M must be positive definite
// (six or more points not all on one conic); otherwise the unchecked Cholesky step makes
// the result meaningless. One generalised 6×6 eigen-decomposition a pass.
bool renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                     double eps, double f0);

// Hyper-renormalization: as renormalization, with N carrying the first-order terms
// ξ_α eᵀ + e ξ_αᵀ (e = (1, 0, 1, 0, 0, 0)) and the 1/n² terms built with the rank-5
// truncated inverse of M; θ the eigenvector whose λ is largest in magnitude (λ0 on a tie).
// Embeds the points and returns hyper_renormalization_core's result.
bool hyper_renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                           double eps, double f0);

// The passes of hyper_renormalization on caller-made arrays of n entries each:
//   xi, V0      ξ_α and V0[ξ_α] (read only)
//   W           starting weights on entry; rewritten in place after every unconverged pass.
//               On return: after convergence or a failed decomposition, the weights of the
//               last pass; after the pass limit ran out, those computed from the last θ.
// theta, max_passes, eps as above. n ≤ 0: false with θ and W untouched.
bool hyper_renormalization_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n,
                                Vector6d& theta, int max_passes, double eps);

// FNS: minimises the Sampson error (1/n) Σ (ξ_α, θ)² / (θ, V0[ξ_α] θ). Embeds the points
// with weights 1 and returns fns_core's result; θ untouched when n ≤ 0.
bool fns(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes, double eps,
         double f0);

// The FNS passes on caller-made arrays of n entries each, so callers can hand in vectors
// other than the plain ξ of the points. θ is set to zero on entry. Each pass builds
//   M = Σ W_α ξ_α ξ_αᵀ and L = Σ (W_α (ξ_α, θ))² V0[ξ_α]   (θ of the previous pass)
// and takes θ as the eigenvector of X = (M − L)/n for its smallest eigenvalue.
//   xi, V0   ξ_α and V0[ξ_α] (read only)
//   W        starting weights on entry (not necessarily 1), the last weights on return
//   M        output: the undivided sum Σ W_α ξ_α ξ_αᵀ of the last pass
// What the outputs hold on each way out:
//   converged         θ of that pass; M of that pass; W the weights that pass used
//   pass limit out    θ of the last pass; M of the last pass; W recomputed from that θ
//   failed solve      θ of the previous pass (zero in the first); M of the failing pass;
//                     W the weights the failing pass used
//   n ≤ 0             θ and M zero; W untouched; false
// One 6×6 eigen-decomposition a pass; allocates nothing.
bool fns_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n, Vector6d& theta,
              Matrix6d& M, int max_passes, double eps);

// -- geometric distance minimization and hyperaccurate correction --
//
// Arguments as for the iterative estimators above; max_passes and eps go to every fns_core
// call as well. Working arrays are allocated once per call; nothing after that.

// Minimises the sum of squared distances from the points to the conic. Alternates an FNS
// fit of ξ*_α (from each corrected point x̂_α and its correction x̃_α = p_α − x̂_α, zero at
// first) with a first-order projection of every p_α onto the conic just fitted, the
// weights carried from one fit to the next. Stops when the mean squared correction
// S = (1/n) Σ ‖x̃_α‖² (pixels², starting against 1e99) changes by less than eps, so a true
// result takes at least two outer iterations. θ is always the last fit's.
// False when a fit fails (at once, θ as fns_core left it), when max_passes outer iterations
// ran out, and when n ≤ 0 (θ untouched). A corrected point where the conic's gradient
// vanishes (its centre) makes its correction NaN; the next fit then fails and returns false.
// At most max_passes² eigen-decompositions.
bool geometric_distance_minimization(Eigen::Vector2d* points, int n, Vector6d& theta,
                                     int max_passes, double eps, double f0);

// Fits θ by FNS and subtracts its estimated second-order bias Δθ = σ² M⁻ (−(1/n) Σ W_α
// (e, θ) ξ_α + (1/n) Σ W_α² (ξ_α, M⁻ V0[ξ_α] θ) ξ_α), with M the undivided FNS moment sum,
// M⁻ its rank-5 truncated inverse, e = (1, 0, 1, 0, 0, 0) and σ² = (θ, M θ) / (1 − 5/n)
// (n times the noise variance); then normalises θ. (Both sums over n: that is the textbook
// correction with the averaged moment matrix, rewritten for the undivided sum.)
// True when FNS converged and θ was corrected. False, with θ the uncorrected FNS output,
// when FNS did not converge or n ≤ 5 (no residual to estimate σ² from); false with θ
// untouched when n ≤ 0. One extra 6×6 eigen-decomposition after the FNS fit.
bool hyperaccurate_correction(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                              double eps, double f0);

// ---------------------------------------------------------------------------------------
// Conic parameters.

// The geometric parameters of the ellipse θ: its centre, its semi-axes a ≥ b and the angle
// of the a-axis from the first image axis.
//   theta    the conic (read only); any non-zero scale and either sign
//   f0       scale constant of the conic convention, > 0
//   centre   output, pixels
//   a, b     output, semi-axes in pixels, a ≥ b > 0
//   angle    output, radians in (−π/2, π/2]; 0 for a circle
// False, with every output untouched, when θ is not a real ellipse: AC − B² ≤ 0 (hyperbola,
// parabola, line pair), an imaginary ellipse, a single point (also an ellipse whose squared
// size is below 64 ulp of the terms it is computed from, i.e. lost in rounding), f0 ≤ 0, or
// non-finite input or results. No allocation, no state.
bool conic_to_ellipse(const Vector6d& theta, double f0, Eigen::Vector2d& centre, double& a,
                      double& b, double& angle);

// ---------------------------------------------------------------------------------------
// Robust fitting of contours with outliers (spurs, neighbouring edges, occlusions).

// An estimator with the iterative signature (points, n, θ, pass limit, ε, f0), as the
// robust fit calls it to refine its consensus set: hyper_renormalization, renormalization,
// fns, iterative_reweight, or a captureless lambda wrapping a direct estimator.
typedef bool (*ConicEstimator)(Eigen::Vector2d* points, int n, Vector6d& theta,
                               int max_passes, double eps, double f0);

// How robust_fit ended. Only `fitted` comes with a true result.
enum class RobustOutcome {
  fitted,             // refined on the consensus set, converged, a real ellipse
  refinement_failed,  // refinement not converged, failed or no real ellipse, or the
                      // consensus set had fewer than six points: θ and the mask are the
                      // best five-point candidate's
  no_ellipse,         // no draw gave an ellipse (collinear or repeated points, a line, a
                      // hyperbola): θ and the mask untouched
  too_few_points,     // n < 5: nothing drawn, θ and the mask untouched
  bad_settings,       // see RobustSettings: nothing drawn, θ and the mask untouched
};

struct RobustSettings {
  double threshold = 2.0;     // consensus: Sampson distance < threshold, pixels; > 0
  double confidence = 0.99;   // in (0, 1]; 1 makes every one of max_draws draws
  int max_draws = 2000;       // cap on the number of five-point draws; ≥ 1
  int min_draws = 100;        // draws made even when the confidence is reached sooner
                              // (when some draw gave an ellipse); ≤ 0 for none
  unsigned long seed = 1;     // init_genrand(seed) on entry
  ConicEstimator refine = hyper_renormalization;  // not null
  int max_passes = 30;        // handed to refine
  double eps = 1e-5;          // handed to refine
};

struct RobustReport {
  RobustOutcome outcome = RobustOutcome::bad_settings;
  int inliers = 0;     // entries set in the mask (0 when it was not written)
  int draws = 0;       // five-point subsets drawn
  int candidates = 0;  // draws whose conic was an ellipse and was scored
};

// Random sample consensus over five-point subsets, then an optimal refinement.
// Each draw takes five distinct indices with sample_unique_indices and solves the conic
// through them exactly: the null vector of the 5×6 matrix of their ξ (rows scaled to unit
// length; a draw whose matrix is rank-deficient, σ5 ≤ 1e-10 σ1, is skipped). A candidate
// with AC − B² ≤ 0 is skipped. Its consensus is the points whose first-order geometric
// (Sampson) distance |(ξ, θ)| / √(θ, V0[ξ] θ) is below the threshold; more points win, a tie
// goes to the smaller sum of squared distances of the consensus, a further tie to the
// earlier draw. After a new best with inlier ratio w, the draws stop at
// max(min_draws, ⌈log(1 − confidence) / log(1 − w⁵)⌉), never more than max_draws: the
// first all-inlier sample is seldom the best one, and a poor candidate's consensus loses
// the ends of a short arc, which carry its curvature. The best consensus set
// is refined with settings.refine; when that converges to a real ellipse the consensus is
// recounted once with the refined conic and becomes the mask.
//   points, n   input points in pixels (read only); non-finite points are never inliers
//   theta       output, unit norm, sign as the solver gives it; written on `fitted` and
//               `refinement_failed` only
//   inliers     output mask of n entries (true for the consensus), written when θ is;
//               may be null
//   settings    as above; its seed restarts the process-wide MT19937 (not thread safe)
//   f0          scale constant of the conic convention, > 0 (else `bad_settings`)
//   report      optional: how the call ended and what it counted
// True only for `fitted`. Deterministic: the same points, settings and f0 give the same θ
// and mask, bit for bit. Costs at most max_draws × O(n) plus the refinement; allocates one
// array of the consensus points.
bool robust_fit(Eigen::Vector2d* points, int n, Vector6d& theta, bool* inliers,
                const RobustSettings& settings, double f0, RobustReport* report = nullptr);

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_ELLIPSE_FITTING_H
