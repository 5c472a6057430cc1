// tests/circle_test.cpp
//
// The circle's plane and centre against synthetic scenes whose answer is known in closed
// form, and the front image on the bundled example (examples/input.jpg, examples/u.dat)
// and on images made here. The renderer is also compiled a second time with the plane
// reconstruction replaced by a stub that returns a chosen normal, so that one scene can be
// rendered with n and with −n, head-on and edge-on.
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "EllipseAnalysis.h"
#include "EllipseFitting.h"
#include "test_support.h"

// -- the renderer with a chosen normal -----------------------------------------------------
namespace forced {
Eigen::Vector3d normal(0, 0, -1);
}
namespace EllipseAnalysis {
bool forced_plane(const Eigen::Matrix3d&, double, Eigen::Vector3d& n, double* h, double,
                  double) {
  n = forced::normal;
  *h = 1;
  return true;
}
}  // namespace EllipseAnalysis
#define supporting_plane_reconstruction forced_plane
#define front_image_of_the_circle front_image_with_forced_normal
#include "../analysis/front_image_of_the_circle.cpp"
#undef front_image_of_the_circle
#undef supporting_plane_reconstruction
// -------------------------------------------------------------------------------------------

using namespace EllipseAnalysis;
using EllipseFitting::Vector6d;
using test_support::kF0;

namespace {

constexpr double kF = 600;
// Closed-form 3×3 work on well-scaled matrices: a few hundred ulps.
constexpr double kExact = 1e-9;

// A circle of radius r, centre C, on the plane of unit normal N, in camera coordinates.
struct Scene {
  const char* name;
  Eigen::Vector3d N, C;
  double r;

  // The exact image conic, f0-scaled: the cone d²|m|² − 2d (C·m)(N·m) + (|C|² − r²)(N·m)²
  // over the rays m = (x, y, f), d = N·C, with m = diag(f0, f0, f) (x/f0, y/f0, 1).
  Eigen::Matrix3d conic(double f, double f0) const {
    const double d = N.dot(C);
    const Eigen::Matrix3d M = d * d * Eigen::Matrix3d::Identity() -
                              d * (C * N.transpose() + N * C.transpose()) +
                              (C.squaredNorm() - r * r) * N * N.transpose();
    const Eigen::DiagonalMatrix<double, 3> D(f0, f0, f);
    const Eigen::Matrix3d Q = D * M * D;
    return Q / Q.norm();
  }
  // The normal of the other plane that cuts the cone in a circle: N reflected, in the
  // cone's symmetry plane (through the apex, C and N), across the bisector of the two
  // generators through the circle's points in that plane.
  Eigen::Vector3d other_normal() const {
    const Eigen::Vector3d t = (C - C.dot(N) * N).normalized();
    const Eigen::Vector3d a = (C + r * t).normalized(), b = (C - r * t).normalized();
    const Eigen::Vector3d bis = (a + b).normalized();
    return 2 * N.dot(bis) * bis - N;
  }
  Eigen::Vector2d projected_centre(double f) const {
    return Eigen::Vector2d(f * C(0) / C(2), f * C(1) / C(2));
  }
};

Eigen::Vector3d tilted(double tilt_deg, double azimuth_deg) {
  const double t = tilt_deg * M_PI / 180, a = azimuth_deg * M_PI / 180;
  return Eigen::Vector3d(std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), -std::cos(t));
}

// Rows chosen so that the solver's signs return the true plane and the other one, each with
// the normal pointing towards the camera and away from it.
const Scene kScenes[] = {
    {"Reference", Eigen::Vector3d(0.3, -0.5, -0.81).normalized(), {100, -50, 2000}, 300},
    {"Tilt50Azimuth0", tilted(50, 0), {-60, 40, 1400}, 300},
    {"Tilt50Azimuth120", tilted(50, 120), {-60, 40, 1400}, 300},
    {"Tilt50Azimuth200", tilted(50, 200), {-60, 40, 1400}, 300},
    {"Tilt30Azimuth300", tilted(30, 300), {150, 90, 900}, 120},
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

double distance_up_to_sign(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::min((a - b).norm(), (a + b).norm());
}

class PlaneOfScene : public ::testing::TestWithParam<Scene> {};

TEST_P(PlaneOfScene, IsOneOfTheTwoCircularSectionsAtTheTrueDistance) {
  const Scene& s = GetParam();
  Eigen::Vector3d n;
  double h = 0;
  ASSERT_TRUE(supporting_plane_reconstruction(s.conic(kF, kF0), s.r, n, &h, kF, kF0));
  EXPECT_NEAR(n.norm(), 1.0, kExact);
  EXPECT_NEAR(h, std::fabs(s.N.dot(s.C)), kExact * h);
  const double to_true = distance_up_to_sign(n, s.N);
  const double to_other = distance_up_to_sign(n, s.other_normal());
  EXPECT_LT(std::min(to_true, to_other), 1e-8) << "n = " << n.transpose();
}

TEST_P(PlaneOfScene, AnyScaleOfTheConicGivesTheSamePlane) {
  const Scene& s = GetParam();
  const Eigen::Matrix3d Q = s.conic(kF, kF0);
  Eigen::Vector3d n0;
  double h0 = 0;
  ASSERT_TRUE(supporting_plane_reconstruction(Q, s.r, n0, &h0, kF, kF0));
  for (double k : {-1.0, 3.5, -0.002, 1e4}) {
    Eigen::Vector3d n;
    double h = 0;
    ASSERT_TRUE(supporting_plane_reconstruction(k * Q, s.r, n, &h, kF, kF0)) << k;
    EXPECT_LT((n - n0).norm(), kExact) << "scale " << k;  // same sign, not just same line
    EXPECT_NEAR(h, h0, kExact * h0) << "scale " << k;
  }
}

TEST_P(PlaneOfScene, RadiusScalesTheDistanceOnly) {
  const Scene& s = GetParam();
  const Eigen::Matrix3d Q = s.conic(kF, kF0);
  Eigen::Vector3d n1, n2;
  double h1 = 0, h2 = 0;
  ASSERT_TRUE(supporting_plane_reconstruction(Q, s.r, n1, &h1, kF, kF0));
  ASSERT_TRUE(supporting_plane_reconstruction(Q, 2.5 * s.r, n2, &h2, kF, kF0));
  EXPECT_EQ(n1, n2);
  EXPECT_NEAR(h2, 2.5 * h1, kExact * h2);
}

// Part of the same table: the centre of the circle on the true plane projects to c, which
// is not the centre of the image ellipse.
TEST_P(PlaneOfScene, CentreIsTheProjectedCircleCentreNotTheEllipseCentre) {
  const Scene& s = GetParam();
  const Eigen::Matrix3d Q = s.conic(kF, kF0);
  const Eigen::Vector2d expected = s.projected_centre(kF);
  for (const Eigen::Vector3d& n : {s.N, Eigen::Vector3d(-s.N), Eigen::Vector3d(4 * s.N)}) {
    Eigen::Vector2d c;
    ASSERT_TRUE(center_of_circle(Q, n, c, kF, kF0));
    EXPECT_LT((c - expected).norm(), 1e-7) << "n = " << n.transpose();
  }
  // Ellipse centre: the point where the gradient of the conic vanishes.
  const Eigen::Vector2d ellipse_centre =
      -kF0 * Q.topLeftCorner<2, 2>().inverse() * Q.topRightCorner<2, 1>();
  EXPECT_GT((ellipse_centre - expected).norm(), 0.5) << "perspective should move the centre";
}

INSTANTIATE_TEST_SUITE_P(Scenes, PlaneOfScene, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CircleCentre, PlaneFacingTheCameraGivesTheEllipseCentre) {
  // Centre (100, 50), semi-axes 300 and 200 turned by 30°, f0 = 600, f = 800.
  const test_support::Ellipse e{100, 50, 300, 200, M_PI / 6};
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(e.theta(kF0));
  for (const Eigen::Matrix3d& q : {Q, Eigen::Matrix3d(-5 * Q)}) {
    for (double nz : {1.0, -1.0, 0.25}) {
      Eigen::Vector2d c;
      ASSERT_TRUE(center_of_circle(q, Eigen::Vector3d(0, 0, nz), c, 800, kF0));
      EXPECT_NEAR(c(0), 100, 1e-9);
      EXPECT_NEAR(c(1), 50, 1e-9);
    }
  }
}

// -- the front image ------------------------------------------------------------------------

struct Example {
  cv::Mat image;
  Eigen::Matrix3d Q;
};

const Example& example() {
  static const Example ex = [] {
    Example e;
    e.image = cv::imread(std::string(ELLIPSE_EXAMPLES) + "/input.jpg", 1);
    std::string path = std::string(ELLIPSE_EXAMPLES) + "/u.dat";
    e.Q.setZero();
    if (!read_Q(&path[0], e.Q)) e.image.release();
    return e;
  }();
  return ex;
}

#define REQUIRE_EXAMPLE()                                                          \
  const Example& ex = example();                                                   \
  ASSERT_FALSE(ex.image.empty()) << "examples/input.jpg or examples/u.dat missing"; \
  ASSERT_EQ(ex.image.size(), cv::Size(640, 480))

// The output of frontimage_test: twice the input in each direction.
cv::Mat render(const Eigen::Matrix3d& Q, const cv::Mat& src_in, double r = 300) {
  cv::Mat src = src_in;
  cv::Mat dst(2 * src.rows, 2 * src.cols, src.type(), cv::Scalar::all(77));
  EXPECT_TRUE(front_image_of_the_circle(Q, r, src, dst, kF, kF0));
  return dst;
}

cv::Mat render_forced(const Eigen::Vector3d& n, const Eigen::Matrix3d& Q, const cv::Mat& src_in) {
  forced::normal = n;
  cv::Mat src = src_in;
  cv::Mat dst(2 * src.rows, 2 * src.cols, src.type(), cv::Scalar::all(77));
  EXPECT_TRUE(front_image_with_forced_normal(Q, 300, src, dst, kF, kF0));
  return dst;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The normal and the circle centre that the renderer uses for Q.
Eigen::Vector2d centre_of(const Eigen::Matrix3d& Q, Eigen::Vector3d* normal = nullptr) {
  Eigen::Vector3d n;
  double h;
  EXPECT_TRUE(supporting_plane_reconstruction(Q, 300, n, &h, kF, kF0));
  Eigen::Vector2d c;
  center_of_circle(Q, n, c, kF, kF0);
  if (normal) *normal = n;
  return c;
}

// The outline of the blue disk of the example's pattern, fitted with a conic. Edge points
// are the first and last disk pixel of each row and each column, in the image coordinates
// of the renderer (x up from the centre row, y right from the centre column).
struct Outline {
  bool ok = false;
  Eigen::Vector2d centre;
  double major = 0, minor = 0;  // semi-axes
};

bool is_disk(const cv::Vec3b& p) { return p[0] > 120 && p[0] > p[1] + 60 && p[0] > p[2] + 90; }

Outline disk_outline(const cv::Mat& img) {
  test_support::Points edge;
  const int hr = img.rows / 2, hc = img.cols / 2;
  auto add = [&](int row, int col) { edge.emplace_back(hr - row, col - hc); };
  for (int i = 0; i < img.rows; ++i) {
    int first = -1, last = -1;
    for (int j = 0; j < img.cols; ++j)
      if (is_disk(img.at<cv::Vec3b>(i, j))) {
        if (first < 0) first = j;
        last = j;
      }
    if (first >= 0) {
      add(i, first);
      add(i, last);
    }
  }
  for (int j = 0; j < img.cols; ++j) {
    int first = -1, last = -1;
    for (int i = 0; i < img.rows; ++i)
      if (is_disk(img.at<cv::Vec3b>(i, j))) {
        if (first < 0) first = i;
        last = i;
      }
    if (first >= 0) {
      add(first, j);
      add(last, j);
    }
  }
  Outline o;
  Vector6d t;
  if (edge.size() < 20 || !EllipseFitting::least_squares(edge.data(), int(edge.size()), t, kF0))
    return o;
  double angle;  // the outline's orientation is not checked
  o.ok = EllipseFitting::conic_to_ellipse(t, kF0, o.centre, o.major, o.minor, angle);
  return o;
}

// Edge points are off by up to half a pixel on a radius of about 200 px.
constexpr double kRoundness = 0.01;

TEST(FrontImage, CircleOfTheExampleComesOutRoundCentredAndToScale) {
  REQUIRE_EXAMPLE();
  const Outline in = disk_outline(ex.image);
  ASSERT_TRUE(in.ok);
  ASSERT_LT(in.minor / in.major, 0.8) << "the example should show the circle obliquely";

  const cv::Mat out = render(ex.Q, ex.image);
  const Outline o = disk_outline(out);
  ASSERT_TRUE(o.ok);
  EXPECT_NEAR(o.minor / o.major, 1.0, kRoundness);
  EXPECT_LT(o.centre.norm(), 1.5) << "centre at " << o.centre.transpose();
  // A camera at distance h facing the plane sees the radius r as f r / h.
  Eigen::Vector3d n;
  double h = 0;
  ASSERT_TRUE(supporting_plane_reconstruction(ex.Q, 300, n, &h, kF, kF0));
  EXPECT_NEAR(o.major / (kF * 300 / h), 1.0, kRoundness);
  EXPECT_NEAR(o.minor / (kF * 300 / h), 1.0, kRoundness);
}

TEST(FrontImage, CentrePixelTakesTheSourcePixelAtTheCircleCentre) {
  REQUIRE_EXAMPLE();
  const Eigen::Vector2d c = centre_of(ex.Q);
  // Truncation of a position computed through two 3×3 products: keep away from integers.
  const double row = 240 - c(0), col = c(1) + 320;
  ASSERT_GT(std::fabs(row - std::round(row)), 1e-6);
  ASSERT_GT(std::fabs(col - std::round(col)), 1e-6);
  cv::Mat noise(ex.image.size(), CV_8UC3);
  cv::RNG rng(2026);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  for (const cv::Mat& src : {ex.image, noise}) {
    const cv::Mat out = render(ex.Q, src);
    EXPECT_EQ(out.at<cv::Vec3b>(480, 640), src.at<cv::Vec3b>(int(row), int(col)));
  }
}

TEST(FrontImage, WhatMapsOutsideTheInputIsBlack) {
  REQUIRE_EXAMPLE();
  const cv::Mat white(ex.image.size(), CV_8UC3, cv::Scalar::all(255));
  const cv::Mat mask = render(ex.Q, white);
  const cv::Mat out = render(ex.Q, ex.image);
  int black = 0, lit = 0;
  for (int i = 0; i < mask.rows; ++i) {
    int runs = 0;
    bool prev = false;
    for (int j = 0; j < mask.cols; ++j) {
      const cv::Vec3b m = mask.at<cv::Vec3b>(i, j);
      ASSERT_TRUE(m == cv::Vec3b(0, 0, 0) || m == cv::Vec3b(255, 255, 255)) << i << "," << j;
      const bool inside = m[0] == 255;
      if (inside && !prev) ++runs;
      prev = inside;
      (inside ? lit : black)++;
      if (!inside) {
        ASSERT_EQ(out.at<cv::Vec3b>(i, j), cv::Vec3b(0, 0, 0)) << i << "," << j;
      }
    }
    ASSERT_LE(runs, 1) << "row " << i << ": the input's outline is convex";
  }
  EXPECT_GT(black, int(mask.total() / 20)) << "the margin of a doubled output is not empty";
  EXPECT_GT(lit, int(white.total()));  // frontal views stretch the far side
}

TEST(FrontImage, OneChannelRendersLikeEachChannelOfThree) {
  REQUIRE_EXAMPLE();
  const cv::Mat colour = render(ex.Q, ex.image);
  for (int k = 0; k < 3; ++k) {
    cv::Mat grey, expected;
    cv::extractChannel(ex.image, grey, k);
    cv::extractChannel(colour, expected, k);
    EXPECT_TRUE(identical(render(ex.Q, grey), expected)) << "channel " << k;
  }
}

TEST(FrontImage, EitherOrientationOfTheNormalAndAnyRadiusGiveOneView) {
  REQUIRE_EXAMPLE();
  Eigen::Vector3d n;
  centre_of(ex.Q, &n);
  const cv::Mat view = render(ex.Q, ex.image);
  const cv::Mat with_n = render_forced(n, ex.Q, ex.image);
  const cv::Mat with_minus_n = render_forced(-n, ex.Q, ex.image);
  EXPECT_TRUE(identical(with_n, view));
  EXPECT_TRUE(identical(with_minus_n, view));
  EXPECT_TRUE(identical(render(ex.Q, ex.image, 600), view));
  const Outline o = disk_outline(with_minus_n);
  ASSERT_TRUE(o.ok);
  EXPECT_NEAR(o.minor / o.major, 1.0, kRoundness);
}

TEST(FrontImage, NormalAlongTheOpticalAxisShiftsTheInput) {
  // Head-on: no rotation, the output is the input moved so that c lands in the middle.
  REQUIRE_EXAMPLE();
  const test_support::Ellipse e{30.25, -40.75, 150, 150, 0};  // a circle, seen head-on
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(e.theta(kF0));
  cv::Mat noise(ex.image.size(), CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  for (double nz : {-1.0, 1.0}) {
    const cv::Mat out = render_forced(Eigen::Vector3d(0, 0, nz), Q, noise);
    // Output (i, j) shows source (i − 480 + 240 − 30.25, j − 640 + 320 − 40.75) truncated.
    int matched = 0, compared = 0;
    for (int i = 0; i < out.rows; ++i) {
      for (int j = 0; j < out.cols; ++j) {
        const double v = i - 480 + 240 - e.cx, u = j - 640 + 320 + e.cy;
        if (v < 0 || u < 0 || v > noise.rows - 1 || u > noise.cols - 1) continue;
        ++compared;
        matched += out.at<cv::Vec3b>(i, j) == noise.at<cv::Vec3b>(int(v), int(u));
      }
    }
    ASSERT_GT(compared, 0);
    EXPECT_EQ(matched, compared) << "n_z = " << nz;
  }
}

struct Unsupported {
  const char* name;
  int src_type, dst_type;
};
void PrintTo(const Unsupported& c, std::ostream* os) { *os << c.name; }
const Unsupported kUnsupported[] = {
    {"GreySourceColourDestination", CV_8UC1, CV_8UC3},
    {"ColourSourceGreyDestination", CV_8UC3, CV_8UC1},
    {"SixteenBitColour", CV_16UC3, CV_16UC3},
    {"FloatGrey", CV_32FC1, CV_32FC1},
    {"FourChannels", CV_8UC4, CV_8UC4},
    {"TwoChannels", CV_8UC2, CV_8UC2},
};
class UnsupportedImages : public ::testing::TestWithParam<Unsupported> {};

TEST_P(UnsupportedImages, ReturnFalseAndLeaveTheDestination) {
  REQUIRE_EXAMPLE();
  const Unsupported& c = GetParam();
  cv::Mat src(48, 64, c.src_type, cv::Scalar::all(200));
  cv::Mat dst(96, 128, c.dst_type);
  cv::RNG rng(3);
  rng.fill(dst, cv::RNG::UNIFORM, 0, 100);
  const cv::Mat before = dst.clone();
  const unsigned char* data = dst.data;
  EXPECT_FALSE(front_image_of_the_circle(ex.Q, 300, src, dst, kF, kF0));
  EXPECT_EQ(dst.data, data);
  EXPECT_TRUE(identical(dst, before));
}
INSTANTIATE_TEST_SUITE_P(Table, UnsupportedImages, ::testing::ValuesIn(kUnsupported),
                         [](const auto& info) { return std::string(info.param.name); });

// Conics that image no circle, and normals seen edge-on, put source positions at infinity,
// NaN or far beyond the int range. The renderer must still write every pixel, each either
// black or the source's value, with no undefined conversion (the sanitized build checks).
TEST(FrontImage, DegenerateInputsWriteEveryPixelDefined) {
  const cv::Mat white(60, 80, CV_8UC3, cv::Scalar::all(255));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Matrix3d line_pair;  // x² − y² = 0
  line_pair << 1, 0, 0, 0, -1, 0, 0, 0, 0;
  Eigen::Matrix3d hyperbola;
  hyperbola << 1, 0, 0, 0, -1, 0, 0, 0, 0.01;
  const Eigen::Matrix3d conics[] = {Eigen::Matrix3d::Zero(), line_pair, hyperbola,
                                    Eigen::Matrix3d::Constant(nan), Eigen::Matrix3d::Identity()};
  const cv::Mat unwritten(120, 160, CV_8UC3, cv::Scalar::all(7));
  auto check = [&](bool ok, const cv::Mat& dst, const std::string& what) {
    if (!ok) {  // false leaves dst as it was
      EXPECT_TRUE(identical(dst, unwritten)) << what;
      return;
    }
    for (int i = 0; i < dst.rows; ++i)
      for (int j = 0; j < dst.cols; ++j) {
        const cv::Vec3b p = dst.at<cv::Vec3b>(i, j);
        ASSERT_TRUE(p == cv::Vec3b(0, 0, 0) || p == cv::Vec3b(255, 255, 255))
            << what << " at " << i << "," << j;
      }
  };
  for (const Eigen::Matrix3d& Q : conics) {
    cv::Mat src = white, dst(120, 160, CV_8UC3, cv::Scalar::all(7));
    check(front_image_of_the_circle(Q, 300, src, dst, kF, kF0), dst, "conic");
  }
  const test_support::Ellipse e{10, 20, 100, 60, 0.4};
  const Eigen::Matrix3d Q = EllipseFitting::toMatrix3d(e.theta(kF0));
  for (const Eigen::Vector3d& n : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.6, -0.8, 0),
                                   Eigen::Vector3d(1, 0, -1e-12).normalized(),
                                   Eigen::Vector3d(nan, 0, 0)}) {
    forced::normal = n;
    cv::Mat src = white, dst(120, 160, CV_8UC3, cv::Scalar::all(7));
    check(front_image_with_forced_normal(Q, 300, src, dst, kF, kF0), dst, "normal");
  }
  // A circle centred 5·10¹⁰ px away, seen head-on: every source position is finite and far
  // beyond the int range.
  const test_support::Ellipse far{5e10, -5e10, 100, 100, 0};
  forced::normal = Eigen::Vector3d(0, 0, -1);
  cv::Mat src = white, dst(120, 160, CV_8UC3, cv::Scalar::all(7));
  ASSERT_TRUE(front_image_with_forced_normal(EllipseFitting::toMatrix3d(far.theta(kF0)), 300, src,
                                             dst, kF, kF0));
  EXPECT_EQ(cv::countNonZero(dst.reshape(1)), 0) << "all outside: black";
}

}  // namespace
