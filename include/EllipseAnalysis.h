// include/EllipseAnalysis.h
//
// Geometry of conics in images: the intersections of two conics and the foot of the
// perpendicular from a point to an ellipse (Eigen only), and the 3-D plane of an imaged
// circle with the fronto-parallel view of it (OpenCV images; declared here with a forward
// declaration of cv::Mat, so this header needs no OpenCV).
//
// Conics are f0-scaled 3×3 symmetric matrices Q: (x/f0, y/f0, 1) Q (x/f0, y/f0, 1)ᵀ = 0.
// Points are in pixels.
#ifndef ELLIPSE_TOOLKIT_ELLIPSE_ANALYSIS_H
#define ELLIPSE_TOOLKIT_ELLIPSE_ANALYSIS_H

#include <Eigen/Core>

#include "EllipseFitting.h"

namespace cv {
class Mat;
}

namespace EllipseAnalysis {

// -- conic geometry: intersections, perpendicular foot --

// The common points of the conics Q1 and Q2 (symmetric), in closed form: a real root λ of
// det(λ Q1 + Q2) = 0 gives a member of the pencil that is a pair of lines through every
// common point, and each line is intersected with Q1. Every real root's member is split
// (parallel pairs included, with no test that relies on a coefficient being exactly zero),
// each point found is refined by at most two Newton steps on the two conic equations and
// kept only when it lies on both conics (within 1e-8 of f0 + |x| + |y|), and the member
// with the most such points is used: then the one with fewer points that failed, then one
// whose lines are well apart, then the largest root. A member without a quadratic part
// (below 1e-6 of its largest entry) is a real line and the line at infinity: that is the
// member two circles, or two ellipses of the same shape and orientation, meet on; the
// real line gives p1, p2 and the line at infinity NaN in p3, p4. A line that touches Q1
// to rounding gives the touching point twice.
//   Q1      first conic, det(Q1) ≠ 0; the points are computed on it (read only)
//   Q2      second conic (read only)
//   p1, p2  the two points of Q1 on the first line; not read
//   p3, p4  the two points of Q1 on the second line; not read
//   f0      scale constant of the conic convention
// True when a member split: all four points are written, NaN where a line misses Q1 or a
// point failed the check (two ellipses meeting twice: two NaN points; apart or nested:
// four). False, with p1 … p4 untouched, when no member splits (a complex pair, or the
// line at infinity twice, which is how concentric circles end; a non-finite member, as
// det(Q1) = 0 gives) or when every point that the members gave failed the check.
// A fixed number of operations, no allocation; the scale of Q1 and Q2 does not matter.
bool ellipse_intersections(const Eigen::Matrix3d& Q1, const Eigen::Matrix3d& Q2,
                           Eigen::Vector2d& p1, Eigen::Vector2d& p2, Eigen::Vector2d& p3,
                           Eigen::Vector2d& p4, double f0);

// The foot of the perpendicular from p to the ellipse Q: of the intersections of Q with
// the conic of points whose normal to Q passes through p, the one nearest to p (strictly
// nearer than every earlier one and than squared distance 1e99). On a circle (B = 0,
// A = C) it is the radial projection of p; for p at the circle's centre (within 1e-12 of
// the radius), where every point is a foot, it is (cx + ρ, cy), along the first axis.
//   Q     the ellipse (read only)
//   p     the point, in pixels (read only; may be the same object as foot)
//   foot  output; written only when a foot is found
//   f0    scale constant of the conic convention
// Nothing tells whether foot was written: give it a recognisable value (e.g. NaN) first.
// It is not written when the pencil has no real line pair or every candidate is NaN.
// A fixed number of operations, no allocation.
void perpendicular_to_ellipse(const Eigen::Matrix3d& Q, const Eigen::Vector2d& p,
                              Eigen::Vector2d& foot, double f0);

// -- circle reconstruction and front image --
//
// Camera: a pinhole with focal length f in pixels and the principal point at the image
// centre; the first image coordinate grows upward from the centre row, the second to the
// right from the centre column, and the ray of image point (x, y) is (x, y, f).

// The plane that carries a circle of radius r imaged as the ellipse Q: its unit normal n
// and its distance h from the centre of projection. Q̄ = diag(1/f0, 1/f0, 1/f) Q
// diag(1/f0, 1/f0, 1/f) is scaled to determinant −1 and decomposed (λ1 ≤ λ2 ≤ λ3, unit
// eigenvectors u1, u2, u3); n = normalised(√(λ3 − λ2) u3 − √(λ2 − λ1) u1), h = r √(λ2³).
// The sign of n, and which of the two planes that image Q as a circle is returned, follow
// the eigen-solver's signs of u1 and u3. Any non-zero scale of Q, negative included, gives
// the same n and h.
//   Q   the ellipse (read only)     r   the circle's radius, in the unit wanted for h
//   n   output, unit length         h   output, distance of the plane
//   f   focal length in pixels      f0  scale constant of the conic convention
// False, with n and h untouched, when the 3×3 eigen-decomposition does not converge. A
// singular Q or a conic that images no circle gives non-finite values, not false.
bool supporting_plane_reconstruction(const Eigen::Matrix3d& Q, double r, Eigen::Vector3d& n,
                                     double* h, double f, double f0);

// Both planes that image Q as a circle of radius r, with the same computation:
// normals[0] = normalised(√(λ3 − λ2) u3 − √(λ2 − λ1) u1), the normal
// supporting_plane_reconstruction returns, bit for bit, and normals[1] the plus
// combination; both planes are at the distance h = r √(λ2³). The signs of both normals
// are the eigen-solver's. Arguments, failure and cost as for
// supporting_plane_reconstruction; normals and h untouched on false.
bool supporting_planes(const Eigen::Matrix3d& Q, double r, Eigen::Vector3d normals[2], double* h,
                       double f, double f0);

// The image, in pixels, of the centre of the circle that Q images on the plane of normal n
// (any length, either sign): c = (f k1/k3, f k2/k3) with k = Q̄⁻¹ n, the pole of the plane's
// vanishing line. For a plane facing the camera it is the ellipse's centre; in general it
// is not. Always true; a singular Q or k3 = 0 gives non-finite c.
bool center_of_circle(const Eigen::Matrix3d& Q, const Eigen::Vector3d& n, Eigen::Vector2d& c,
                      double f, double f0);

// Renders into dst the fronto-parallel view of the plane of the circle imaged by Q in src:
// the view of a camera with the same f turned about its centre until its axis is along the
// plane's normal, shifted so that the circle's centre lands on dst's centre pixel
// (row ⌊rows/2⌋, column ⌊cols/2⌋). Every dst pixel is mapped into src and takes the source
// pixel there (truncated position), or 0 in every channel when that lies outside src. The
// view is frontal whichever orientation the plane reconstruction gives the normal.
//   Q        the ellipse, in the image coordinates above (read only)
//   r        the circle's radius; the view does not depend on it
//   src      input, 8-bit, one or three channels (read only)
//   dst      output, allocated by the caller with src's depth and channel count; its size
//            is the size of the view; every pixel is written
//   f, f0    focal length in pixels; scale constant (also pixels per scaled unit)
// False, with dst untouched, when the plane cannot be reconstructed, when src and dst have
// different channel counts, or when either is not a 2-D 8-bit image of one or three
// channels. One 3×3 product per output pixel, no allocation.
bool front_image_of_the_circle(const Eigen::Matrix3d& Q, double r, cv::Mat& src, cv::Mat& dst,
                               double f, double f0);

}  // namespace EllipseAnalysis

#endif  // ELLIPSE_TOOLKIT_ELLIPSE_ANALYSIS_H
