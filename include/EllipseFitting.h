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
#include <istream>
#include <limits>
#include <string>
#include <vector>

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

// How robust_fit draws its five-point samples.
enum class RobustSampling {
  automatic,  // along the order when the points look like an ordered contour (see below)
  uniform,    // every draw by sample_unique_indices
  ordered,    // the points are a contour in order: every other draw along it
};

struct RobustSettings {
  double threshold = 2.0;     // inlier band: Sampson distance < threshold, pixels; > 0.
                              // With estimate_threshold, the band of the first search
  double confidence = 0.99;   // in (0, 1]; 1 makes every one of max_draws draws
  int max_draws = 2000;       // cap on the number of five-point draws; ≥ 1
  int min_draws = 100;        // draws made even when the confidence is reached sooner
                              // (when some draw gave an ellipse); ≤ 0 for none
  unsigned long seed = 1;     // init_genrand(seed) on entry
  ConicEstimator refine = hyper_renormalization;  // not null
  int max_passes = 30;        // handed to refine
  double eps = 1e-5;          // handed to refine
  // The threshold derived from the data: threshold_sigmas × the noise level estimated from
  // the consensus of the best candidate (see robust_fit), instead of `threshold` as given.
  bool estimate_threshold = false;
  double threshold_sigmas = 2.5;  // > 0
  int local_rounds = 4;           // refit-and-recount rounds after each new best; ≥ 0,
                                  // at most 10 are made
  RobustSampling sampling = RobustSampling::automatic;
  double max_size = 10;  // candidates larger than max_size × the points' extent are rejected
};

struct RobustReport {
  RobustOutcome outcome = RobustOutcome::bad_settings;
  int inliers = 0;     // entries set in the mask (0 when it was not written)
  int draws = 0;       // five-point subsets drawn
  int candidates = 0;  // draws whose conic was an ellipse and was scored
  int rejected = 0;    // draws rejected: degenerate sample, no unique conic, not an
                       // ellipse, or an ellipse far larger than the points
  int improvements = 0;        // local optimisation rounds that lowered the cost
  bool ordered = false;        // draws were guided along the contour order
  bool threshold_estimated = false;  // `threshold` below derived from the noise estimate
  double threshold = 0;        // the inlier band used for the result, pixels
  double noise_sigma = std::numeric_limits<double>::quiet_NaN();  // σ̂ of the inliers, px
  double sample_cost = 0;      // truncated cost of the best five-point conic as drawn
  double cost = 0;             // truncated cost of θ, Σ min(d², threshold²), px²
};

// Random sample consensus over five-point subsets with local optimisation, then an
// optimal refinement.
//
// Draws. Each draw takes five distinct indices, by sample_unique_indices or, when the
// draws are guided, from five equal strata of a window of half the points along their
// order (every other draw). The points are taken as an ordered contour when
// settings.sampling says so or, for `automatic` with n ≥ 20, when the median distance
// between consecutive points is below a quarter of the median distance between points
// half the sequence apart (about 1 for points in no order, π/n along a closed contour).
// A sample is rejected before solving when two of its points are nearer than 1e-3 of its
// diameter or three of them lie on a line to within 1e-4 of it. The conic through the
// five is exact_conic's (rejected when it has none), and is rejected unless it is a real
// ellipse with its semi-major axis and the distance of its centre from the points'
// bounding box centre within max_size × the box's diagonal.
//
// Score. With d the first-order geometric (Sampson) distance |(ξ, θ)| / √(θ, V0[ξ] θ)
// of a point and t the threshold, a candidate costs Σ min(d², t²) (a non-finite d costs
// t²): inliers (d < t) count by how well they fit, outliers by a constant. The lower cost
// wins, a tie goes to the earlier draw; scoring of a candidate stops once its cost is
// above the best one's.
//
// Local optimisation. After a new best, its inliers are refitted with settings.refine
// (at most 5 passes), the refit is kept when it is a real ellipse of lower cost and of a
// size the points support (as above), and the round repeats on the new inliers while the
// cost falls, at most local_rounds times.
// Every refit leaves out the strays among the inliers: those with no other inlier in the
// same or a neighbouring bin of the angle about the conic's centre (k/2 bins, at least
// 16, for k inliers). A contour's points come in runs; an outlier that falls in the band
// of a short arc's conic where no arc is has the leverage to bend the refit towards it.
//
// Stopping. After a new best with inlier ratio w, the draws stop at
// max(min_draws, ⌈log(1 − confidence) / log(1 − w⁵)⌉), never more than max_draws.
//
// Threshold. With estimate_threshold, after the draws the noise level σ̂ is estimated from
// the best conic's inliers, and the band becomes threshold_sigmas × σ̂ (at least 1e-9 of
// the points' extent), with one local optimisation round at each new band (none when
// local_rounds is 0); this repeats until the band moves by less than 1% (at most eight
// times). σ̂ solves m = σ² g(t/σ) with m the mean squared distance of the k inliers times
// k/(k − 5) (five fitted parameters) and g(c) = 1 − 2cφ(c)/(2Φ(c) − 1) the variance of a
// unit normal truncated to (−c, c): the inliers' spread corrected for the band that cut it. report.noise_sigma is that estimate
// for the result, with either kind of threshold (NaN with five or fewer inliers).
//
// The best conic's inliers (without strays) are refined with settings.refine at its full
// pass limit; when that converges to a real ellipse the inliers are recounted with the
// refined conic and become the mask.
//   points, n   input points in pixels (read only); non-finite points are never inliers
//   theta       output, unit norm, sign as the solver gives it; written on `fitted` and
//               `refinement_failed` only
//   inliers     output mask of n entries (true for the consensus), written when θ is;
//               may be null
//   settings    as above; its seed restarts the process-wide MT19937 (not thread safe)
//   f0          scale constant of the conic convention, > 0 (else `bad_settings`)
//   report      optional: how the call ended and what it counted
// True only for `fitted`. Deterministic: the same points, settings and f0 give the same θ
// and mask, bit for bit. Costs at most max_draws × O(n) plus the local optimisation and the
// refinement; allocates arrays of n points and n + max(16, n/2) ints and, for automatic
// sampling, one of n distances.
bool robust_fit(Eigen::Vector2d* points, int n, Vector6d& theta, bool* inliers,
                const RobustSettings& settings, double f0, RobustReport* report = nullptr);

// ---------------------------------------------------------------------------------------
// Uncertainty of a fit: the noise level, the first-order covariance of θ and of the
// ellipse's geometry.
//
// Model: each observed point is its true position plus independent isotropic Gaussian
// noise of standard deviation σ (pixels) in x and y. To first order in the noise
// Δξ_α = T_α Δp_α with E[Δξ_α Δξ_αᵀ] = σ² V0[ξ_α], and the fitted θ is perturbed along the
// tangent space of the unit sphere at θ, so every covariance below has rank 5 with θ in
// its null space.
//
// Noise level. Each term (ξ_α, θ)² / (θ, V0[ξ_α] θ) is the squared first-order (Sampson)
// distance of point α from the conic; at the optimum their sum is σ² times a χ² variable
// of n − 5 degrees of freedom (five parameters of the conic are fitted), so
//   σ̂² = Σ_α (ξ_α, θ)² / (θ, V0[ξ_α] θ) / (n − 5)
// is unbiased to first order.
//
// The optimal family (iterative reweight, renormalization, hyper-renormalization, FNS,
// geometric distance minimization, hyperaccurate correction, and the robust fit's refit by
// one of them) solves, to first order, Σ_α W_α (ξ_α, θ) ξ_α = 0 on the sphere with
// W_α = 1 / (θ, V0[ξ_α] θ). Linearising about the truth gives
//   M̄ Δθ = −Σ_α W_α (Δξ_α, θ̄) ξ̄_α,   M̄ = Σ_α W_α ξ̄_α ξ̄_αᵀ,
// whose right side has covariance σ² M̄, hence (the Cramér–Rao lower bound, which these
// estimators reach to first order)
//   V[θ] = σ² (M̄)⁻₅,
// (·)⁻₅ the rank-5 pseudo-inverse on the tangent space. Evaluated at the estimate, M built
// from the noisy ξ_α overestimates M̄ by about σ² Σ_α W_α V0[ξ_α] (E[Δξ Δξᵀ] enters every
// term); FNS's matrix M − L, L = Σ_α W_α² (ξ_α, θ)² V0[ξ_α], subtracts an estimate of that
// excess (E[(ξ_α, θ)²] = σ² / W_α), and is the form used by default (see CovarianceForm).
// Iterative reweight is the exception: its θ is the eigenvector of the weighted M itself
// (the smallest eigenvalue, not zero, takes up the noise), and the uncorrected M describes
// its spread better (reported ÷ empirical standard error 0.96–1.09 against 0.96–1.14 with
// M − L over the coverage experiment's scenes).
//
// The algebraic estimators minimise (θ, M θ) under a normalisation (θ, N θ) = const with
// M = Σ_α ξ_α ξ_αᵀ: least squares, Taubin, HyperLS and the ellipse-specific fit. Their
// first-order error solves M̄ Δθ = −Σ_α (Δξ_α, θ̄) ξ̄_α on the tangent space (the
// normalisation only fixes the scale, which the projection removes), so
//   V[θ] = σ² (M̄)⁻₅ (Σ_α (θ̄, V0[ξ̄_α] θ̄) ξ̄_α ξ̄_αᵀ) (M̄)⁻₅,
// a sandwich that equals the optimal form only when every W_α is the same. Both are
// evaluated at the estimate with σ̂.

// The estimator families for theta_covariance.
enum class CovarianceForm {
  cramer_rao,              // σ² (M − L)⁻₅, weights from θ: the optimal family
  cramer_rao_uncorrected,  // σ² (M)⁻₅ with the noisy M: iterative reweight
  algebraic,             // σ² M⁻₅ (Σ (θ, V0 θ) ξ ξᵀ) M⁻₅, M unweighted
};

// σ̂, the noise level in pixels estimated from the residual of θ: the square root of
// Σ (ξ_α, θ)² / (θ, V0[ξ_α] θ) / (n − 5).
//   points, n   the points θ was fitted to (read only)
//   theta       the fit, any non-zero scale (read only)
//   sigma       output, pixels
// False, sigma untouched, when n ≤ 5, θ is not finite or zero, f0 is not positive, or a
// term is not finite (a point at the conic's centre, where the gradient vanishes, or a
// non-finite coordinate). Allocates nothing.
bool noise_level(const Eigen::Vector2d* points, int n, const Vector6d& theta, double f0,
                 double& sigma) noexcept;

// V[θ] of the fit θ of the points for the given form, with noise level sigma (pixels):
// a 6×6 symmetric matrix of rank 5 with V θ = 0 (θ normalised to unit norm first; the
// covariance is of that unit θ).
// False, V untouched, when n ≤ 5, θ or sigma is not finite, θ is zero, f0 ≤ 0, a weight is
// not finite, or the matrix inverted is not of rank 5 on the tangent space (its fifth
// eigenvalue there not positive, or below 1e-12 of the largest). Allocates nothing.
bool theta_covariance(const Eigen::Vector2d* points, int n, const Vector6d& theta,
                      double sigma, CovarianceForm form, double f0, Matrix6d& V) noexcept;

typedef Eigen::Matrix<double, 5, 5> Matrix5d;
typedef Eigen::Matrix<double, 5, 1> Vector5d;

// The geometry g = (centre x, centre y, a, b, angle) of the ellipse θ as conic_to_ellipse
// gives it, and its Jacobian J = ∂g/∂θ (5×6), exact (analytic), so that V[g] = J V[θ] Jᵀ.
// θ of any scale and sign: J is for that θ as it is (J θ = 0, the geometry being invariant
// to scale). Near a circle (a ≈ b) the angle is ill-defined: its row of J grows as
// 1/(a − b) and is not finite at a = b (NaN there); the centre's and the axes' rows stay
// finite (the axes' derivatives are one-sided there: a and b are the sorted roots).
// False, outputs untouched, when conic_to_ellipse is false for θ.
bool ellipse_geometry_jacobian(const Vector6d& theta, double f0, Vector5d& geometry,
                               Eigen::Matrix<double, 5, 6>& J) noexcept;

// V[g] = J V[θ] Jᵀ, g = (centre x, centre y, a, b, angle in radians): px², px², px², px²,
// rad². The angle's row and column are NaN for a circle (see above); nothing else is.
// False, V_geometry untouched, when θ is not a real ellipse or V_theta is not finite.
bool geometry_covariance(const Vector6d& theta, const Matrix6d& V_theta, double f0,
                         Matrix5d& V_geometry) noexcept;

// The confidence ellipse of the centre for the given level (0.95 for 95%): the ellipse
// (c − ĉ)ᵀ V_c⁻¹ (c − ĉ) = χ²₂(level) = −2 ln(1 − level), V_c the centre's 2×2 block of
// V_geometry, as centre (the fitted centre), semi-axes a ≥ b and the angle of a in
// radians (the same convention as conic_to_ellipse), ready to draw.
// False, outputs untouched, when the level is not in (0, 1), V_c is not finite or not
// positive definite.
bool centre_confidence_ellipse(const Eigen::Vector2d& centre, const Matrix5d& V_geometry,
                               double level, Eigen::Vector2d& ellipse_centre, double& a,
                               double& b, double& angle) noexcept;

// ---------------------------------------------------------------------------------------
// One fit by name: the entry point of the programs and bindings.

enum class Method {
  least_squares,
  iterative_reweight,
  taubin,
  renormalization,
  hyperls,
  hyper_renormalization,
  fns,
  geometric_distance_minimization,
  hyperaccurate_correction,
  fitzgibbon,
  automatic,  // "auto": exact for five points or points on one conic, else
              // hyper_renormalization, or fitzgibbon when that gives no ellipse
  robust,     // robust_fit, refined by FitSettings::robust_refit
  exact,      // exact_conic: the conic through the points (five or more on one conic)
};

// The method called name, by its canonical name (method_name), by fitting_test's heading
// ("ls", "Taubin", "FNS", "geometric_mini", "hyperaccurate", "Fitzgibbon", …) or by the
// short names "ls", "gdm"; letter case does not matter. False, method untouched, for any
// other name.
bool parse_method(const std::string& name, Method& method) noexcept;
// The canonical name: "least_squares", …, "fitzgibbon", "auto", "robust", "exact".
const char* method_name(Method method) noexcept;
// The family of the method's covariance (the robust fit's is its refit's).
CovarianceForm covariance_form(Method method) noexcept;

struct FitSettings {
  Method method = Method::automatic;
  double f0 = 600.0;     // > 0
  int max_passes = 30;   // the iterative estimators' pass limit
  double eps = 1e-5;     // their convergence threshold
  // Method::robust: threshold, confidence, draws and seed (refine, max_passes and eps are
  // taken from robust_refit and the two fields above).
  RobustSettings robust;
  Method robust_refit = Method::hyper_renormalization;  // one of the ten estimators
  bool uncertainty = true;  // compute the noise level and the standard errors
  // Compute the RMS distance of the used points to the ellipse (one distance a point, the
  // larger part of a fit's cost from about a thousand points on); false leaves
  // FitResult::rms_distance NaN and drops the two warnings that are made from it.
  bool rms_distance = true;
};

enum class FitStatus {
  fitted,          // θ usable (finite, non-zero); `is_ellipse` says whether it is one
  too_few_points,  // fewer than five points; fewer than six for the ten estimators
  bad_point,       // a non-finite coordinate (bad_index says which)
  bad_settings,    // f0 not positive, robust settings invalid, a refit that is not one
                   // of the ten estimators
  no_conic,        // the estimator gave no usable θ (degenerate points)
  no_sample,       // robust: no five points of the input lie on an ellipse
  out_of_memory,
  degenerate,      // collinear points, or fewer than five distinct ones: no method is
                   // asked, no conic is returned
};

struct EllipseGeometry {
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();  // pixels
  double a = 0, b = 0;  // semi-axes, a ≥ b > 0, pixels
  double angle = 0;     // of the a-axis from the x axis, radians in (−π/2, π/2]
};

// Not-a-number, for values that do not exist.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FitResult {
  FitStatus status = FitStatus::bad_settings;
  Method method = Method::automatic;  // the estimator that gave θ (robust for robust)
  Vector6d theta = ZeroVec6;          // unit norm, the solver's sign
  bool converged = false;             // the estimator's own result
  bool is_ellipse = false;            // θ is a real ellipse; `ellipse` holds it
  EllipseGeometry ellipse;
  double rms_distance = 0;  // RMS Euclidean distance of the used points to the ellipse, px
  int points = 0;           // n
  int inliers = 0;          // points used: n, or the robust fit's consensus
  std::vector<unsigned char> inlier_mask;  // robust: n entries of 0/1; empty otherwise
  int bad_index = -1;                      // FitStatus::bad_point: the first such point
  // Why a reported conic deserves doubt, empty when it does not: a fallback taken (auto's
  // ellipse-specific fit, the robust fit's unrefined five-point conic), an ellipse that
  // explains the points poorly (see fit_ellipse), or "not an ellipse: …" naming the conic.
  // With `degenerate` and with `no_conic` for five points, why there is no conic.
  std::string warning;

  // With FitSettings::uncertainty, for an ellipse fitted to more than five points (the
  // inliers for robust); has_uncertainty false otherwise, and the values then NaN.
  bool has_noise = false;         // noise_sigma computed
  double noise_sigma = kNaN;      // σ̂, pixels
  bool has_uncertainty = false;   // the covariances below computed
  Matrix6d theta_covariance = ZeroMat6;
  Matrix5d geometry_covariance = Matrix5d::Zero();  // (cx, cy, a, b, angle rad)
  Eigen::Vector2d centre_std = Eigen::Vector2d::Constant(kNaN);     // px
  Eigen::Vector2d semi_axes_std = Eigen::Vector2d::Constant(kNaN);  // px
  double angle_std = kNaN;  // radians; NaN or infinite for a circle, where it has none
};

// Fits the points with settings.method and fills result: θ, the method used, convergence,
// the ellipse and (settings.rms_distance) the RMS distance of the used points to it, the
// robust fit's mask, and (settings.uncertainty) the noise level and the standard errors of the geometry for the
// method's covariance form. True exactly when result.status is fitted. Never throws: a
// failed allocation gives out_of_memory. Allocates the robust mask and the estimators'
// per-point arrays, except auto's weights: a buffer of the calling thread, kept between its
// calls for fits of up to 65536 points (at most 512 KB a thread), so that a batch of
// contours allocates nothing per contour.
//   points, n   pixels (read only); n ≥ 5, and n ≥ 6 for the ten estimators (else
//               too_few_points)
// Before any method: collinear points (their RMS distance from their best line below
// 1e-6 of their spread along it) and points of which fewer than five are distinct (to
// 1e-9 of their extent) are `degenerate`, whatever the method.
// auto: five points, or points whose scaled system (see exact_conic) has a residual below
// 1e-7, get the exact conic (a screen on the moment matrix of the first
// hyper_renormalization pass skips that test for points it proves farther from one conic),
// reported as method exact (an ellipse or not); otherwise hyper_renormalization, and
// fitzgibbon with a warning when that gives no real ellipse or no conic. exact: converged when the points lie on the conic (residual below 1e-7).
// Warnings also mark an ellipse whose RMS distance is above three times the noise level
// the fit estimates, or above a tenth of its minor semi-axis, and a robust fit whose
// refinement failed.
bool fit_ellipse(const Eigen::Vector2d* points, int n, const FitSettings& settings,
                 FitResult& result) noexcept;

// The conic through points that determine one: the null vector of the n × 6 system of their
// ξ, solved in coordinates moved to the points' centroid and scaled to an RMS distance of
// √2 (where every column of the system is of order one), and carried back to pixels and f0.
//   points, n   pixels (read only), n ≥ 5
//   theta       output, unit norm; written only on true
//   residual    optional output: σ6 / σ1 of the scaled system, 0 for five points, about
//               rounding for points on one conic, the relative size of the misfit otherwise
// False when n < 5, f0 ≤ 0, a coordinate is not finite, all points coincide, or the points
// determine no unique conic (σ5 ≤ 1e-10 σ1 of the scaled system: four or more on a line,
// repeated points). For more points not on one conic θ is the algebraic least-squares
// conic of the scaled points. Allocates nothing.
bool exact_conic(const Eigen::Vector2d* points, int n, double f0, Vector6d& theta,
                 double* residual = nullptr) noexcept;

// One contour of a batch: n points from `points` on (read only).
struct PointSpan {
  const Eigen::Vector2d* points = nullptr;
  int n = 0;
};

// Fits count contours, results[i] exactly as fit_ellipse(contours[i].points,
// contours[i].n, settings, results[i]) leaves it, bit for bit, whatever the thread count.
//   contours, count   the contours (read only); count ≥ 0
//   settings          as for fit_ellipse, the same for every contour
//   results           count entries, overwritten
//   threads           worker threads (std::thread); 0 takes the hardware's count, and never
//                     more than count are started. The threads take the contours in runs of
//                     eight from a shared counter and each writes only the results of the
//                     contours it took: they share no other mutable state. Method::robust draws from the process-wide MT19937, which is
//                     not for concurrent use: a robust batch runs in the calling thread
//                     whatever `threads` says (each robust fit seeds the generator itself,
//                     so the results are still those of one-by-one calls).
// False, results untouched, for count < 0, a null array with count > 0 or threads < 0. A
// worker that cannot be started leaves its contours to the calling thread. Each fit
// allocates what fit_ellipse allocates (for auto, nothing per contour after a thread's
// first); the batch allocates the threads only.
bool fit_batch(const PointSpan* contours, int count, const FitSettings& settings,
               FitResult* results, int threads) noexcept;

// The Euclidean distance from p to the ellipse (pixels), from the point's position in the
// ellipse frame by safeguarded Newton steps on the normal-foot equation, exact to rounding
// for every position (inside, outside, on an axis, circles included). NaN for a non-finite
// p.
double distance_to_ellipse(const Eigen::Vector2d& p, const EllipseGeometry& e) noexcept;
// The RMS of distance_to_ellipse over the points, or over those with mask[i] ≠ 0 when mask
// (n entries) is given; NaN when no point is used or one of them is not finite.
double rms_distance_to_ellipse(const Eigen::Vector2d* points, int n, const unsigned char* mask,
                               const EllipseGeometry& e) noexcept;

// ---------------------------------------------------------------------------------------
// Point files as people write them.

// Which columns of a point line hold x and y; the others are ignored.
struct PointColumns {
  int x = 1, y = 2;            // counted from 1, different; used unless names are given
  std::string x_name, y_name;  // both or neither: the header's columns of these names
                               // (case-insensitive, with or without a unit in [] or ())
  bool chosen = false;         // x and y chosen by the caller (also when they are not 1, 2):
                               // a header's names are not looked at
};

// Reads points from text: either a point file (its first non-blank, non-comment line a
// single integer count, then that many point lines) or plain point lines, as scripts and
// spreadsheets write them. Blank lines and lines starting with '#' are skipped; a UTF-8
// byte-order mark and CR line ends are dropped.
//   Separator: a first line "sep=X" sets it. Otherwise the first line split into columns
//   sets it: ';' when it has one outside quotes, else a tab, else ','; a line with none of
//   them (and every count file) takes the free form, columns separated by runs of blanks
//   or by one ',' or ';' with blanks around it. Blanks around a column are dropped; a line
//   without the file's separator is split at runs of blanks.
//   Quotes: a column may be quoted ("1.5"; "" is a quote inside).
//   Decimal commas: with ';' or a tab as separator a number may write its fraction with a
//   comma ("280,161"); a file whose x and y write a decimal point on one line and a decimal
//   comma on another is refused at the second form's line.
//   Header: a first line with no column a number and a letter in one at least is a header
//   of column names. x and y are then the columns named so, case-insensitively: the name
//   without its unit ("X [px]", "x (mm)") is the letter, or the letter is a word of the name
//   ("x_px", "pos_x", "posX"); an exact name wins over a word. Of two names, the first is
//   x unless they say otherwise. A header of more than two names where x or y is not found,
//   or found twice, is refused. Columns chosen by number ignore the names; chosen by name,
//   they must be found in the header.
//   Without a header, x and y are columns 1 and 2 (or those chosen); with more than two
//   columns and none chosen, *warning says so.
// A line is at most 65536 characters. Memory grows with the points read, never with the
// count line.
//   in       the stream (read to its end, or to the first bad line)
//   source   its name in messages ("standard input", a path)
//   columns  which columns hold x and y (the overload without it: automatic)
//   points   output, appended to (cleared first; empty on false)
//   error    on false: "SOURCE:LINE: what" (or "SOURCE: what" when no line is to blame)
//   warning  optional: cleared, then set to one sentence when the columns were assumed
// False on the first line whose chosen columns are missing ("expected at least J columns")
// or not numbers ("expected two numbers …"), an empty column between two separators, a
// quote not closed or followed by text, a header that does not place x and y, names chosen
// and no header, a mixture of decimal points and decimal commas, a "sep=" of a character
// that is part of numbers, a non-finite coordinate, a count that is negative, too large or
// does not match the points, a NUL byte, an over-long line, a read error, more than INT_MAX
// points, or columns that are not two different ones from 1 on.
bool read_points(std::istream& in, const std::string& source, const PointColumns& columns,
                 std::vector<Eigen::Vector2d>& points, std::string& error,
                 std::string* warning = nullptr);
bool read_points(std::istream& in, const std::string& source,
                 std::vector<Eigen::Vector2d>& points, std::string& error);
// The same from a path ("-" is standard input, read as it comes). Anything but a regular
// file (a directory, a FIFO, a device) is refused without waiting on it, and a missing
// file is an error with the system's reason.
bool read_point_file(const std::string& path, const PointColumns& columns,
                     std::vector<Eigen::Vector2d>& points, std::string& error,
                     std::string* warning = nullptr);
bool read_point_file(const std::string& path, std::vector<Eigen::Vector2d>& points,
                     std::string& error);

// Opens path for reading when it is a regular file: the descriptor (the caller closes it),
// else -1 with error set ("cannot open 'PATH': reason", "cannot read 'PATH': it is a
// directory", "… it is a pipe, not a regular file", "… it is a device, not a regular
// file"). A FIFO or a device is opened without blocking and refused on what was opened.
// ToolkitFiles::open_regular with this message form (see ToolkitFiles.h).
int open_regular_file(const std::string& path, std::string& error);

// Writes text to path, all of it or nothing (ToolkitFiles::write_all_or_none for one
// file): a regular file (or a new one) is written under a temporary name in its directory,
// with the old file's permissions, and renamed over it when every write and the close
// succeeded, so that a failure leaves no half file and the old one in place. A symbolic
// link is followed. Anything else (a device such as /dev/null, a FIFO with a reader) is
// written in place, opened without waiting. False with error "cannot write 'PATH': reason"
// ("it is a directory", "No space left on device", "it is a pipe without a reader", …).
bool write_text_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace EllipseFitting

#endif  // ELLIPSE_TOOLKIT_ELLIPSE_FITTING_H
