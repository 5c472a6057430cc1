// detection/detection_stages.h
//
// The stages of detect_ellipses, each in its own source, with the data handed from one to
// the next. Internal to the detection library (the tests call the stages directly).
//
//   edges.cpp       image → EdgeMap: edge pixels with sub-pixel positions and gradients
//   arcs.cpp        EdgeMap → chains of linked edge pixels → smooth arcs
//   grouping.cpp    arcs → candidates (sets of arcs that may lie on one ellipse)
//   validation.cpp  candidate → fitted ellipse → support along the whole ellipse
//   merging.cpp     duplicates and ring pairs merged, sorted by score
//   uncertainty.cpp each detection's standard errors from its supporting edge points
#ifndef ELLIPSE_TOOLKIT_DETECTION_STAGES_H
#define ELLIPSE_TOOLKIT_DETECTION_STAGES_H

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "EllipseDetection.h"

namespace EllipseDetection {
namespace stages {

struct EdgePoint {
  float x, y;    // sub-pixel position
  float nx, ny;  // unit gradient direction (towards the brighter side)
  float mag;     // gradient magnitude (Sobel, after smoothing)
  int px, py;    // the pixel
};

// ⌊v⌋ as an int, for v well inside the int range: the truncation, less one where it went up
// (a negative v with a fraction). The same integer as static_cast<int>(std::floor(v)), for a
// fraction of the cost where the processor has no rounding instruction (plain x86-64 SSE2,
// where std::floor is a sequence of a dozen instructions or a call).
inline int floor_to_int(double v) {
  const int i = static_cast<int>(v);
  return i - (v < i ? 1 : 0);
}

// The perimeter of an ellipse of semi-axes a and b (Ramanujan's first approximation).
inline double ellipse_perimeter(double a, double b) {
  return M_PI * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b)));
}

// The samples of a walk round an ellipse of that perimeter: one a pixel, at least 16.
inline int walk_samples(double perimeter) {
  return std::max(16, static_cast<int>(std::ceil(perimeter)));
}

// An 8-bit one-channel copy of an 8-bit or 16-bit image of one, three (BGR) or four (BGRA)
// channels; 16-bit values are scaled by the image's own range (a constant image is zero).
// False for any other type or an empty image.
bool to_grey8(const cv::Mat& image, cv::Mat& grey);

struct EdgeMap {
  int width = 0, height = 0;
  std::vector<EdgePoint> points;  // in raster order of their pixels
  cv::Mat edge;                   // CV_8UC1, width × height: non-zero where a point is
  // Per pixel where edge is set: its entry in points. Left unset elsewhere (edge says so),
  // so that no pass over the whole image writes it. (Shared: find_edges hands out buffers it
  // keeps for the next call, see edges.cpp.)
  std::shared_ptr<int[]> index;
  // CV_8UC1, width × height: non-zero where an edge pixel lies within kNearRadius pixels
  // along both axes (edge dilated by a square), so that a search for an edge pixel near a
  // point can skip its steps where there is none. Empty when not made (then unused).
  cv::Mat near;
  static constexpr int kNearRadius = 2;
  double low = 0, high = 0;       // hysteresis thresholds used
  double median = 0;              // median gradient magnitude of the image

  // The entry of pixel (x, y) in points, or −1.
  int at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return -1;
    const size_t i = size_t(y) * width + x;
    return edge.data[i] != 0 ? index[i] : -1;
  }
};

// Edges of an 8-bit grey image: Gaussian smoothing (params.blur_sigma), Sobel gradients,
// Canny's non-maximum suppression and hysteresis with thresholds from the image's own
// gradient statistics (high = max(edge_floor, 3 × the median gradient magnitude), low =
// 0.4 high), then each edge pixel moved to the peak of a parabola through the gradient
// magnitudes along its gradient direction (at most half a pixel step). The one-pixel
// border is left out (its gradients are not measured). Linear in the pixel count.
void find_edges(const cv::Mat& grey, const DetectionParams& params, EdgeMap& map);

// The sub-pixel step's direction along one axis for a gradient component g of a gradient
// whose squared magnitude is squared_magnitude (> 0): 1 or −1 with g's sign where
// |g| / √squared_magnitude > 0.3827 (the gradient within 67.5° of that axis), else 0. Made
// from the squares; the same as the quotient's test for every gradient of an 8-bit image
// (components up to 1020 in size).
inline int direction_step(int g, int squared_magnitude) {
  constexpr double kSquaredLimit = 0.3827 * 0.3827;
  return double(g * g) > kSquaredLimit * squared_magnitude ? (g > 0 ? 1 : -1) : 0;
}

// The squared L2 magnitudes of Sobel gradients dx, dy (CV_16SC1) into squared (rows + 2 ×
// cols + 2, CV_32SC1), pixel (x, y) at (x + 1, y + 1), with a border of one zero pixel.
void squared_magnitudes(const cv::Mat& dx, const cv::Mat& dy, cv::Mat& squared);

// The Gaussian smoothing of σ = 1 of an 8-bit grey image, the border replicated, to the bit
// as cv::GaussianBlur(grey, smooth, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE) makes it
// (7 taps in fixed point, rows then columns, rounded once). smooth: the image's size, CV_8UC1.
void gaussian_blur_sigma1(const cv::Mat& grey, cv::Mat& smooth);

// The 3 × 3 Sobel gradients of an 8-bit grey image, the border replicated (what
// cv::spatialGradient(grey, dx, dy, 3, cv::BORDER_REPLICATE) gives), and their squared
// magnitudes as squared_magnitudes makes them, in one pass. dx, dy: rows × cols, CV_16SC1;
// squared: rows + 2 × cols + 2, CV_32SC1.
void sobel_with_squares(const cv::Mat& grey, cv::Mat& dx, cv::Mat& dy, cv::Mat& squared);

// Canny's non-maximum suppression and hysteresis on the L2 magnitude of Sobel gradients dx,
// dy (CV_16SC1): the edge map (0 or 255) that cv::Canny(dx, dy, edges, low, high, true)
// makes, in one pass and a walk from the strong maxima. squared is squared_magnitudes';
// state is a work buffer of its size (CV_8UC1); edges is rows × cols, CV_8UC1. For
// gradients of at most 16383 in size (an 8-bit image's Sobel gradients are at most 1020),
// where the fixed-point direction test and the squares fit 32 bits.
void suppress_and_link(const cv::Mat& dx, const cv::Mat& dy, const cv::Mat& squared,
                       double low_threshold, double high_threshold, cv::Mat& state,
                       cv::Mat& edges);

// Chains: 8-connected runs of edge pixels whose gradient directions differ by less than
// 45° from one step to the next, grown both ways from a seed along the edge's tangent,
// each pixel in at most one chain. A chain whose ends are within two pixels is closed.
struct Chain {
  std::vector<int> points;  // entries of EdgeMap::points, in order along the edge
  bool closed = false;
};
void link_chains(const EdgeMap& map, std::vector<Chain>& chains);

// Arcs: pieces of chains that curve smoothly one way. Each chain is approximated by a
// polygon (Douglas–Peucker, 1 px); it is cut at a vertex turning more than kCornerDeg
// (a corner), at one turning over 25° and 2.5 times more than both its neighbours (where
// a curve meets another at a shallow angle), at one between segments whose lengths differ
// over four times (a rounded corner between two sides), and where the sense of turning changes (an inflection; turns below 3° count
// as straight and change nothing). Pieces shorter than kMinArcLength, or that turn less
// than kMinArcTurnDeg in all (straight), are discarded. A closed chain that turns one way
// throughout is one arc when it has no corner, or whatever its vertices' turns when it is
// under 80 px long (small ellipses are all corners at pixel scale).
// At 1 px tolerance a smooth outline of radius 16 turns about 40° per vertex: a turn over
// 50° is where the edge runs into another one (a touching neighbour, a spike, a junction);
// smaller ellipses come whole as closed chains, or are found in the pieces.
constexpr double kCornerDeg = 50.0;
constexpr double kMinArcLength = 8.0;
constexpr double kMinArcTurnDeg = 10.0;
struct Arc {
  std::vector<int> points;  // entries of EdgeMap::points, in order
  double length = 0;        // along the polygon, pixels
  int polarity = 0;         // +1 gradient towards the centre of curvature, −1 away
  bool closed = false;
};
void split_into_arcs(const EdgeMap& map, const std::vector<Chain>& chains,
                     std::vector<Arc>& arcs);

// An ellipse in geometric form, with the conic it comes from.
struct Ellipse {
  EllipseFitting::Vector6d theta;
  Eigen::Vector2d centre;
  double a = 0, b = 0, angle = 0;
};
// Fits the points with the ellipse-specific direct fit; false when it gives no real
// ellipse. At most max_points of them are used, at equal index steps.
bool fit_direct(const EdgeMap& map, const std::vector<int>& points, int max_points,
                Ellipse& e);
// The conic's value q at (x, y) and its gradient (gx, gy) there (f0 = kDetectionF0): the
// Sampson distance is |q| / |(gx, gy)|.
inline void conic_at(const Ellipse& e, double x, double y, double& q, double& gx, double& gy) {
  const EllipseFitting::Vector6d& t = e.theta;
  const double f0 = kDetectionF0;
  q = t(0) * x * x + 2 * t(1) * x * y + t(2) * y * y + 2 * f0 * (t(3) * x + t(4) * y) +
      f0 * f0 * t(5);
  gx = 2 * (t(0) * x + t(1) * y + f0 * t(3));
  gy = 2 * (t(1) * x + t(2) * y + f0 * t(4));
}
// First-order (Sampson) distance of (x, y) from the conic, pixels.
double sampson_distance(const Ellipse& e, double x, double y);

// The ellipse of the conic theta (f0 = kDetectionF0), with theta kept; false when it is none.
bool to_ellipse(const EllipseFitting::Vector6d& theta, Ellipse& e);

// Douglas–Peucker on positions first … last (inclusive): appends to v the indices of the
// interior vertices, in order, where the polyline departs from its chord by more than
// tolerance pixels. Iterative, so that a long chain cannot exhaust the stack.
void simplify(const std::vector<Eigen::Vector2d>& p, int first, int last, double tolerance,
              std::vector<int>& v);

// Candidates: sets of arcs, each set possibly one ellipse. From each arc long enough to
// fit (the direct fit of its middle three quarters an ellipse of plausible size), taken
// longest first as a seed, the arcs near the seed's ellipse (a grid of arc boxes) are tried
// longest first: an arc joins when it has the seed's polarity, seven of eight of its
// sampled points lie within 2 px + 25% of b of the current fit with gradients within 45°
// of its normal (a loose test: a seed's own fit is rough), and the direct fit of the union
// stays tight (RMS Sampson distance under 1.5 px). Each seed gives at most one candidate; repeated sets are
// dropped. Returned longest pooled length first. Then, after those, the pairs of long arcs (40 px
// and more) that gathered nothing as seeds, lie each on the other's inner side and fit one
// ellipse together (0.5 px RMS on their middles) far from either arc's own fit (a long, flat
// arc of a large ellipse), each grown like a seed from the joint fit.
// With `spent` (per arc, non-zero for an arc already taken by a known ellipse) the
// candidates that would hold a spent arc are not made, and the rest come as they would
// without it: the same arcs, in the same order.
struct Candidate {
  std::vector<int> arcs;  // indices into the arcs, ascending
  int polarity = 0;
  double length = 0;
  // The edge points to fit, when not all of the arcs' (an arc's run-on end left out); empty
  // for all of them.
  std::vector<int> points;
};
void group_arcs(const EdgeMap& map, const std::vector<Arc>& arcs,
                const DetectionParams& params, std::vector<Candidate>& candidates,
                const std::vector<char>* spent = nullptr);

// Outlines whose gradient polarity changes along them (a disc whose grey lies between its
// background's greys), which the grouping by polarity cannot find (mixed_polarity.cpp):
// pieces of the chains' unspent stretches that bulge, linked where their polarity flips at a
// junction with an edge crossing the outline; runs of at least two linked pieces are fitted
// and validated with either polarity as support (the outline closely fitted, each run of one
// polarity bounded by such junctions, no stroke's other side beside it). Appends what it
// finds (polarity 0) to found and its supporting points to support_of, and spends those.
void find_mixed_polarity(const EdgeMap& map, const std::vector<Chain>& chains,
                         const DetectionParams& params, std::vector<char>& spent_point,
                         std::vector<Detection>& found,
                         std::vector<std::vector<int>>& support_of);

// Fitting and validation of one candidate: hyper-renormalization on its pooled edge points
// (the direct fit when that gives no ellipse); then the support along the whole fitted
// ellipse (Detection::score), a refit on the supporting edge pixels, and the support again.
// False when no ellipse comes out, its size is outside the params' bounds, its score is
// under params.min_score, under 35% of its whole perimeter is supported (in the image or
// not), or its supporting edge is not elliptic: it deviates from the ellipse much more
// than it scatters from pixel to pixel, or its gradients stray from the ellipse's normal
// (a polygon, a letter). supporters receives the supporting edge points.
bool fit_and_validate(const EdgeMap& map, const std::vector<Arc>& arcs,
                      const Candidate& candidate, const DetectionParams& params,
                      Detection& detection, std::vector<int>& supporters);

// Support of an ellipse: samples at about one-pixel steps of the perimeter; a sample inside
// the image is supported when an edge pixel lies within the support distance along the
// normal with its gradient within the support angle of the normal, signed by polarity
// (+1 inward, −1 outward, 0 either). score = supported arc length / arc length inside the
// image (0 when under 8 px of it is inside); supporters gets the distinct edge points.
// offsets, when given, receives for every sample inside the image the signed distance of
// its supporting edge pixel along the outward normal (NaN for an unsupported sample).
double ellipse_support(const EdgeMap& map, const Ellipse& e, int polarity,
                       const DetectionParams& params, std::vector<int>& supporters,
                       std::vector<float>* offsets = nullptr, double* coverage = nullptr);
// (coverage, when given, receives the supported length over the whole perimeter.)

// A detection made at half resolution, checked and refitted on the full-resolution edges:
// false when their support is under 80% of params.min_score or the edge there is not
// elliptic (see fit_and_validate); otherwise d is refitted on its full-resolution support
// and keeps the better of its two scores. A ring's mid-line (polarity 0) passes unchanged.
bool confirm_at_full_scale(const EdgeMap& map, const DetectionParams& params, Detection& d);

// The outer outline of a detection that is the inner edge of a rim (a cell's bright rim, a
// coin's relief): an edge of the opposite polarity on a concentric ellipse 6% to 36% larger,
// confirmed and refitted as confirm_at_full_scale does, with at least params.min_score and
// with the contrast of an edge (its median gradient magnitude at least kTwinContrast of the
// inner edge's: the shading of a halo round a bright object is no outline). False when there
// is none; otherwise outer receives the best supported.
bool outer_outline(const EdgeMap& map, const DetectionParams& params, const Detection& d,
                   Detection& outer);

// The outline round a drawn ring that a rim borders (a sign's red ring inside its white
// rim): both edges of the ring were found (inner and outer, a ring_pair), each along at
// least kRimRingScore of it, and beyond the outer one outer_outline finds an edge of the
// inner edge's polarity, the rim's own outline, with
//   - the rim no wider than kRimWidth times the ring (a wider band round a ring is another
//     object, the disc a sign is painted on);
//   - the rim free of edges (at most kRingBandEdges of the samples of an ellipse through its
//     middle on an edge pixel);
//   - the rim of the grey inside the ring: the medians of the grey image along the middle
//     of the rim and just inside the inner edge differ by at most kRimSameGrey of the
//     ring's own step against the rim (a ring painted on a ground that the rim is part of;
//     the bright halo round a cell's dark rim is a third grey).
// outline receives the rim's outline with polarity 0 (the ring and its rim one object, as
// a ring's mid-line is). False when there is none.
constexpr double kRimRingScore = 0.85;
constexpr double kRimWidth = 1.25;
constexpr double kRimSameGrey = 0.3;
bool rim_round_ring(const cv::Mat& grey, const EdgeMap& map, const DetectionParams& params,
                    const Detection& inner, const Detection& outer, Detection& outline);

// The outline round a ring of one colour of which only the inner edge was found (a sign's
// red ring against trees and sky, whose outer edge changes polarity): a concentric ellipse
// kRingOutlineFrom to kRingOutlineTo times the detection's size supported by edges of
// either polarity along at least params.min_score of it, with the band between free of
// edges (at most kRingBandEdges of the samples of three ellipses through its middle on an
// edge pixel), at least kRingFacing of it of the polarity opposite to the detection's (the
// band darker or brighter than both its sides), the detection no side of a stroke
// (single_stroke_side), and an edge's contrast (its median gradient magnitude at least
// kRingContrast of the inner edge's: a halo's shading is no outline). outer receives it
// refitted, with polarity 0. False when there is none.
constexpr double kRingOutlineFrom = 1.1;
constexpr double kRingOutlineTo = 1.36;
constexpr double kRingOutlineStep = 0.02;
constexpr double kRingBandEdges = 0.1;
constexpr double kRingContrast = 0.25;
constexpr double kRingFacing = 0.1;
bool ring_outline(const EdgeMap& map, const DetectionParams& params, const Detection& d,
                  Detection& outer);

// The pit of a larger object (a blood cell's dimple, the shading inside a bubble or a coin),
// not an object's outline: a concentric ellipse kPitFrom to kPitTo times the detection's
// size is supported along at least kPitEnclosure of it by an edge of the opposite polarity
// (the object's own outline round the pit) whose contrast (median gradient magnitude) is
// higher than the detection's. A pit is shading inside the object, weaker than the object's
// outline; an ellipse drawn or lying on a larger one (a pupil in an iris, a disc on a disc)
// has an edge of its own contrast and stays. A ring's mid-line (polarity 0) is looked at
// with edges of either polarity. The scales are kPitStep apart, or a support distance at
// the detection's b when that is less; at each, kPitSamples samples first estimate the
// support, and only an estimate of at least 85% of kPitEnclosure is walked in full.
constexpr double kPitFrom = 1.3;
constexpr double kPitTo = 2.6;
constexpr double kPitStep = 0.1;
constexpr int kPitSamples = 48;
constexpr double kPitEnclosure = 0.4;
bool pit_of_outline(const EdgeMap& map, const DetectionParams& params, const Detection& d);

// The median gradient magnitude of the edge points (0 for none): the contrast of an edge.
double median_magnitude(const EdgeMap& map, const std::vector<int>& points);

// The largest fraction of the detection's outline along which an edge of the opposite
// polarity runs parallel to it at 0.5 to 5 pixels, inside or outside: the other side of a
// stroke. The two edges of a drawn ring validate together and merge into their mid-line;
// a single edge with such a twin is one side of a stroke that is not an ellipse (a letter
// C, the bowl of a d), whose other side failed. A detection is kept when its twin runs
// along at most kMaxTwinFraction of the outline and at most kMaxTwinShare of the part that
// supports it (the bowl of a d supports only part of the ellipse fitted to it, and its
// other side runs along most of that part). With at_most > 0 the fraction is exact only
// above at_most (the search stops early, and gives 0 or the first fraction found above).
// The two sides of a stroke are steps between the same two greys, of one contrast; a twin
// counts only when the median gradient magnitude of its pixels is at least kTwinContrast of
// that of the outline's own supporting pixels (the weaker inner edge of a bright rim, the
// shading inside a cell or a coin, is no stroke's other side).
double twin_edge_fraction(const EdgeMap& map, const Detection& d, const DetectionParams& params,
                          double at_most = 0);
constexpr double kTwinContrast = 0.5;
constexpr double kMaxTwinFraction = 0.4;
constexpr double kMaxTwinShare = 0.5;
bool single_stroke_side(const EdgeMap& map, const Detection& d, const DetectionParams& params);

// One side of a stroke that is supported all round (at least kClosedOutline of it) is the
// outline of a drawn circle whose other side something touches or crosses (the character
// inside a small seal): a letter's side has its ends where the stroke turns back, or runs
// on into a stem, and so leaves part of its ellipse unsupported. single_stroke_side keeps
// it unless its twin runs along more than kMaxClosedTwinFraction of it: a drawn ring's edge
// whose other edge is whole, found alone while the ring's mid-line is found too.
constexpr double kClosedOutline = 0.97;
constexpr double kMaxClosedTwinFraction = 0.75;
bool closed_stroke_outline(const Detection& d);
// One supported nearly all round (at least kNearlyClosedOutline) is kept unless its twin runs
// along more than kMaxNearlyClosedTwinFraction of it. A letter's side has its twin along
// nearly all that supports it; an object's outline inside a dark sleeve or collar has one
// only where the sleeve is a thin band (a silver capacitor top whose sleeve is 3 px wide on
// one side and wide on the other: support 0.93, twin 0.47).
constexpr double kNearlyClosedOutline = 0.92;
constexpr double kMaxNearlyClosedTwinFraction = 0.5;
bool nearly_closed_stroke_outline(const Detection& d);

// A drawn circle found by one side of its stroke (a closed outline, see closed_stroke_outline)
// whose other side runs beside it along more than kStrokeTwin of it but is cut where the
// drawing inside touches the ring, so that the two never validate together as a ring: the
// stroke's mid-line, as a ring whose two edges are found is reported. The other side's
// offset (the median of its pixels', on the shifted ellipse that twin_edge_fraction finds
// best) is the stroke's width, kStrokeWidthFrom to kStrokeWidthTo pixels; mid receives the
// detection moved half of it towards that side, with polarity 0. False when there is none.
constexpr double kStrokeTwin = 0.5;
constexpr double kStrokeTwinContrast = 0.7;
constexpr double kStrokeWidthFrom = 1.0;
constexpr double kStrokeWidthTo = 6.0;
bool stroke_mid_line(const EdgeMap& map, const Detection& d, const DetectionParams& params,
                     Detection& mid);

// Is the detection supported in pieces: its support on its ellipse in kPieceRuns runs or
// more (kPieceGap unsupported samples end a run), none of them kPieceRun of the samples
// inside the image nor of kPieceRunSamples samples, with a score under kPieceScore? Pieces
// of texture or of several objects that an ellipse happens to pass along leave it so; an
// occluded or broken outline keeps a long run or has few gaps, a whole one cut by many
// small gaps scores high. A ring's mid-line is not (its two edges are two outlines found
// together: the edge of a seal or a badge next to its lettering).
bool supported_in_pieces(const EdgeMap& map, const Detection& d, const DetectionParams& params);

// The width of the detection's edge in the grey image it was found in: at kWidthSamples
// points round the ellipse, the grey step across a profile along the normal (kWidthReach
// pixels each way) over the steepest slope near the ellipse, the median of those. A sharp
// edge measures about 2 px (the optics and the sampling); a blurred step of standard
// deviation s about 2.5 s. 0 when fewer than half the profiles lie inside the image.
constexpr int kWidthSamples = 36;
constexpr double kWidthReach = 6.0;
double edge_width(const cv::Mat& grey, const Detection& d);

// Is the detection a soft blob rather than an outline: its edge wider than kSoftWidth
// pixels and than kSoftShare of its semi-minor axis (an out-of-focus light, a shadow)?
// Such a blob's boundary is not placed to a pixel by anything in the image, and an ellipse
// through its steepest slope is one of many that fit it as well.
constexpr double kSoftWidth = 3.0;
constexpr double kSoftShare = 0.45;
bool soft_blob(const cv::Mat& grey, const Detection& d);

// Is the detection a short piece of an ellipse cut by the image border: under kCutInside of
// its perimeter inside the image, and fewer than kMinCutSupport edge pixels supporting it?
// A whole small ellipse is closed, and its few pixels fix it; a piece of a few dozen pixels
// at the border leaves most of its ellipse to be guessed (the rounded corner of a blob, a
// cell half out of the picture).
constexpr double kCutInside = 0.9;
constexpr int kMinCutSupport = 32;
bool short_piece_at_border(const EdgeMap& map, const Detection& d);

// Would merge_detections, keeping `kept`, drop `other` as the same ellipse found twice
// (centres, semi-axes and angle alike within kSameFraction of kept's b; the same polarity,
// or kept a ring's mid-line)?
bool same_ellipse(const Detection& kept, const Detection& other);

// Would merge_detections take p and q for the two edges of one ring (opposite polarities,
// the same centre and shape, axes differing by a ring's width)?
bool ring_pair(const Detection& p, const Detection& q);

// The two edges of a drawn ring are two outlines, one inside the other, each its own edge
// chain. When one chain carries at least kStrokeShare of the support of both (it runs out
// along one side, round the end of the stroke and back along the other), the pair is the
// outline of a single stroke that ends: a letter C or G, not a ring. chain_of gives each
// edge point's chain (−1 for none); p_support and q_support are the two edges' supporting
// points.
constexpr double kStrokeShare = 0.25;
bool one_stroke_outline(const std::vector<int>& chain_of, const std::vector<int>& p_support,
                        const std::vector<int>& q_support);

// The ellipse of a detection (its θ, centre, semi-axes and angle as they are).
Ellipse ellipse_of(const Detection& d);
// The reverse: d's centre, semi-axes and angle become e's, its θ e's θ at unit norm.
void set_ellipse(Detection& d, const Ellipse& e);

// The ellipse of d scaled by f about its centre.
Ellipse scaled_ellipse(const Detection& d, double f);

// Of n samples round d scaled by f about its centre, adds those inside the image (away from
// its outermost pixel) to inside and those on an edge pixel to edged.
void count_edged(const EdgeMap& map, const Detection& d, double f, int n, int& inside,
                 int& edged);

// θ (f0 = kDetectionF0, unit norm, A > 0) of the ellipse with that centre, semi-axes and
// angle.
EllipseFitting::Vector6d ellipse_theta(const Eigen::Vector2d& centre, double a, double b,
                                       double angle);

// Duplicates: of two detections of one ellipse (centres, semi-axes and angle alike within
// kSameFraction of the semi-minor axis) the better score is kept; two of opposite polarity
// whose axes differ by a ring's width (at most 25% of b or 8 px, whichever is more) become their mid-line with polarity 0,
// unless the ring is wider than a drawn stroke (over 7 px and a tenth of the outer b): the
// rim of an object, whose outer edge is kept. Sorted by score, then support.
void merge_detections(std::vector<Detection>& detections);

// Is `inner` the pit of the object `outer` outlines: of the opposite polarity (a dark
// nucleus in a bright cell, a hole in a washer), at most half its size, near its centre and
// within 0.8 of its outline all round?
// The labels of nested objects (a tyre's rim, a cup's inner wall) are 0.6 of the outer
// one or more. drop_pits_of_detections drops every detection that is the pit of another
// and whose edge is also softer than that one's (edge_width on grey, the image searched):
// a dip in the object's surface, where a disc lying on it has an edge as sharp as its own.
// The order is kept.
bool pit_of_detection(const Detection& inner, const Detection& outer);
void drop_pits_of_detections(const cv::Mat& grey, std::vector<Detection>& detections);

// The refit of a detection on its support uses at most this many of the supporting edge
// points, at equal steps of their order (validation.cpp; the uncertainty follows it).
constexpr int kMaxRefitPoints = 320;

// Standard errors (Detection::std_errors) of the detections, from the edge points that
// support each on `map`, the full-resolution edges the detections are in pixels of:
//   1. the support of the detection's ellipse (ellipse_support with its polarity); a ring's
//      mid-line has none of its own: its inner and outer edges are found (the edges of each
//      polarity within the widest ring merge_detections makes, to at most 20 px from the
//      mid-line, their median offset along the normal) and fitted each,
//      and the mid-line's covariance is a quarter of the sum of theirs;
//   2. those points taken as the refit takes them (kMaxRefitPoints at equal steps), the
//      noise level from their residuals and the fitting library's covariance of θ for the
//      optimal family at the detection's θ, propagated to the geometry;
//   3. scaled for the correlation of neighbouring edge points: the errors of the sub-pixel
//      positions are smoothed images of the same noise, correlated along the outline as
//      ρ(d) = exp(−d² / (4 s²)), s² = blur_sigma² + kSobelVariance (the Gaussian and the
//      Sobel kernel's smoothing across the derivative); with fitted points Δ apart along
//      the outline, the covariance is multiplied by F = Σ_j ρ(j Δ) (j over all integers,
//      fitted points per independent one) and the noise variance, whose n − 5 degrees of
//      freedom become n − 5F, by (n − 5) / (n − 5F);
//   4. the errors common to the whole outline, which the points' number does not reduce:
//      kEdgeOffsetStd on each semi-axis (where an edge is found against where the boundary
//      is: the rendering's or the optics' profile, the sub-pixel interpolation), the same
//      in the turn of the outline (the angle's error kEdgeOffsetStd over the RMS normal
//      displacement a unit turn makes), and on the semi-axes the smoothing's shift of a
//      curved edge towards its centre of curvature, s² κ / 2 with κ = a / b² at the ends
//      of a and b / a² at the ends of b (measured on the generated scenes it is the
//      detector's bias: −0.074 px on a for b of 12 to 18 px, predicted −0.074).
// Detections with fewer than kMinUncertaintyPoints supporting points, or fewer than 6F
// fitted points (one independent residual beyond the five parameters), get NaN. Linear
// in the support (a few support walks, and two fits for a ring).
constexpr double kSobelVariance = 0.5;     // px², of the [1 2 1]/4 smoothing
constexpr double kEdgeOffsetStd = 0.02;    // px
constexpr int kMinUncertaintyPoints = 12;
void estimate_uncertainty(const EdgeMap& map, const DetectionParams& params,
                          std::vector<Detection>& detections);

// F of step 3: Σ_j exp(−(j Δ)² / (4 s²)) over all integers j, for spacing Δ > 0 and s > 0.
double decorrelation_factor(double spacing, double s);

// The inner edge of a ring whose outline is another detection (a sign's red ring: the edge
// towards its white inside validates, and so does the sign's outline, the ring's outer edge
// or the rim round it): part of that object. Inner lies inside outer, its size (the root of
// a b) kFoundRingFrom to kFoundRingTo of outer's, its centre within kFoundRingOffset of
// outer's size, its b / a within kFoundRingShape of outer's; the band between is free of
// edges (at most kRingBandEdges of the samples of three ellipses through its middle on an
// edge pixel), and the band's outer side, from kFoundRingSideFrom of the way out (or
// kFoundRingSideReach pixels inside the outline, when that is nearer) to the outline, has
// an edge of the polarity opposite to inner's along kFoundRingSide of some concentric
// ellipse: the band is darker or brighter than both its sides. A disc lying on a larger
// disc has two outlines of one polarity, and is kept.
constexpr double kFoundRingFrom = 0.55;
constexpr double kFoundRingTo = 0.85;
constexpr double kFoundRingOffset = 0.1;
constexpr double kFoundRingShape = 0.1;
constexpr double kFoundRingSideFrom = 0.5;
constexpr double kFoundRingSideReach = 6.0;
constexpr double kFoundRingSide = 0.3;
bool inner_edge_of_found_ring(const EdgeMap& map, const DetectionParams& params,
                              const Detection& inner, const Detection& outer);
// Drops each detection that is the inner edge of a ring another detection outlines (the
// order is kept).
void drop_inner_edges_of_found_rings(const EdgeMap& map, const DetectionParams& params,
                                     std::vector<Detection>& detections);

// A painted ring wider than any drawn stroke (a sign's red ring, its two edges kWideRing
// pixels apart or more, both supported along kRimRingScore of them) and yet a narrow band
// of the object (at most kWideRingShare of the outer edge's b; a cell's dark rim round a
// small bright centre is half the cell): the object is the ring's outer edge, not its
// mid-line. For each ring_pair of such width the inner edge is
// dropped (and added to dropped when given), so that the outer edge is reported alone.
constexpr double kWideRing = 6.5;
constexpr double kWideRingShare = 0.3;
void drop_inner_edges_of_wide_rings(std::vector<Detection>& detections,
                                    std::vector<Detection>* dropped);

}  // namespace stages
}  // namespace EllipseDetection

#endif  // ELLIPSE_TOOLKIT_DETECTION_STAGES_H
