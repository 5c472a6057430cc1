// tests/front_view_test.cpp
//
// The front view for any camera: the conversions between the pixel and the camera frame
// on a table, and ellipse_front run as a user runs it on a generated photograph (a plane
// carrying a circle and a grid of squares, seen tilted by a camera whose focal length and
// principal point are not the defaults), its reported planes checked against the scene
// and its view measured: the circle round and centred, the squares square.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EllipseFitting.h"
#include "FrontView.h"
#include "test_support.h"

using namespace EllipseAnalysis;
using EllipseFitting::Vector6d;
using test_support::kF0;

namespace {

const std::string kExe = ELLIPSE_FRONT_EXE;

double angle_deg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::fmin(1.0, a.normalized().dot(b.normalized()))) * 180 / M_PI;
}

// ---------------------------------------------------------------------------------------
// Pixel ↔ camera frame.

struct ConversionCase {
  const char* name;
  int cols, rows;
  bool default_principal;      // the image centre; else `principal`
  Eigen::Vector2d principal;   // pixels
  Eigen::Vector2d pixel;       // pixel frame
  Eigen::Vector3d ray;         // its ray, camera frame, f = 800
};
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }
const ConversionCase kConversions[] = {
    {"CentreOfTheImage", 640, 480, true, {}, {319.5, 239.5}, {0, 0, 800}},
    {"TopLeftPixel", 640, 480, true, {}, {0, 0}, {-319.5, -239.5, 800}},
    {"TopRightPixel", 640, 480, true, {}, {639, 0}, {319.5, -239.5, 800}},
    {"BottomLeftPixel", 640, 480, true, {}, {0, 479}, {-319.5, 239.5, 800}},
    {"BottomRightPixel", 640, 480, true, {}, {639, 479}, {319.5, 239.5, 800}},
    {"OddSizeCentre", 5, 3, true, {}, {2, 1}, {0, 0, 800}},
    {"OffCentrePrincipalPoint", 640, 480, false, {360, 215}, {360, 215}, {0, 0, 800}},
    {"OffCentreTopLeft", 640, 480, false, {360, 215}, {0, 0}, {-360, -215, 800}},
    {"OffCentreBottomRight", 640, 480, false, {360, 215}, {639, 479}, {279, 264, 800}},
};
class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, PixelToRayAndBack) {
  const ConversionCase& c = GetParam();
  Camera camera;
  camera.focal = 800;
  camera.principal = c.default_principal ? image_centre(c.cols, c.rows) : c.principal;
  EXPECT_EQ(pixel_to_ray(camera, c.pixel), c.ray);
  // Any point along the ray, in front of the camera, projects back to the pixel.
  for (double depth : {0.25, 1.0, 40.0}) {
    Eigen::Vector2d back(-1, -1);
    ASSERT_TRUE(camera_to_pixel(camera, depth * c.ray, back));
    EXPECT_LT((back - c.pixel).norm(), 1e-12 * (1 + c.pixel.norm())) << depth;
  }
  // Behind the camera or in its plane there is no pixel, and none is written.
  for (double depth : {0.0, -1.0}) {
    Eigen::Vector2d untouched(-1, -1);
    EXPECT_FALSE(camera_to_pixel(camera, depth * c.ray, untouched)) << depth;
    EXPECT_EQ(untouched, Eigen::Vector2d(-1, -1));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

// The conic moves with the points: a point of θ in the pixel frame lies on Q at
// (x − cx, y − cy).
TEST(Conversion, ConicFollowsThePoints) {
  const test_support::Ellipse e{400, 150, 120, 70, 0.4};
  Camera camera;
  camera.focal = 800;
  camera.principal = Eigen::Vector2d(360, 215);
  const Eigen::Matrix3d Q = conic_to_camera(e.theta(kF0), camera, kF0);
  for (double t = 0; t < 6.2; t += 0.7) {
    const Eigen::Vector2d p = e.at(t) - camera.principal;
    const Eigen::Vector3d h(p(0) / kF0, p(1) / kF0, 1);
    EXPECT_NEAR(h.dot(Q * h), 0, 1e-14) << t;
  }
}

// ---------------------------------------------------------------------------------------
// The size and scale of the view.

struct FrameCase {
  const char* name;
  double semi_major_px, radius;
  ViewFrame given;
  bool ok;
  ViewFrame expected;  // when ok
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
const FrameCase kFrames[] = {
    // The circle as wide as the major axis, half a radius of margin all round.
    {"DefaultFromTheEllipse", 100, 0.25, {}, true, {300, 300, 400}},
    {"DefaultRoundsTheSideUp", 100.2, 1, {}, true, {302, 302, 100.2}},
    {"DefaultTinyEllipseKeepsEightPixels", 2, 1, {}, true, {24, 24, 8}},
    {"DefaultHugeEllipseShrinksToTheLargestSquare", 1e7, 2, {}, true,
     {kMaxDefaultViewSide, kMaxDefaultViewSide, kMaxDefaultViewSide / 6.0}},
    {"ScaleOnly", 100, 0.5, {0, 0, 50}, true, {76, 76, 50}},
    {"SizeOnly", 100, 2, {600, 300, 0}, true, {600, 300, 50}},
    {"Both", 100, 2, {640, 480, 10}, true, {640, 480, 10}},
    {"ScaleTooLarge", 100, 1, {0, 0, 1e5}, false, {}},
    {"SizeTooManyPixels", 100, 1, {kMaxViewSide, kMaxViewSide, 0}, false, {}},
    {"OnlyTheWidth", 100, 1, {300, 0, 0}, false, {}},
    {"NegativeScale", 100, 1, {0, 0, -3}, false, {}},
    {"ZeroRadius", 100, 0, {}, false, {}},
    {"NanSemiMajor", std::nan(""), 1, {}, false, {}},
};
class Frame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frame, HoldsTheCircleAndItsMargin) {
  const FrameCase& c = GetParam();
  ViewFrame frame = c.given;
  ASSERT_EQ(complete_view_frame(c.semi_major_px, c.radius, frame), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(frame.cols, c.expected.cols);
  EXPECT_EQ(frame.rows, c.expected.rows);
  EXPECT_NEAR(frame.scale, c.expected.scale, 1e-12 * c.expected.scale);
}
INSTANTIATE_TEST_SUITE_P(Table, Frame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A generated photograph.

// A circle of radius R on a plane of checker squares, in the camera frame (x right, y
// down, z forward), and a camera that sees it: 640 × 480 pixels, focal length 760 px, the
// principal point 40 px right of and 25 px above the image centre.
struct PlaneScene {
  Camera camera;
  int cols = 640, rows = 480;
  Eigen::Vector3d n;   // unit normal, towards the camera
  Eigen::Vector3d C;   // the circle's centre
  double R = 0.25;     // its radius (metres, say)
  double pitch;        // side of a grid square
  Eigen::Vector3d t1, t2;  // the grid's axes on the plane

  PlaneScene(double tilt_deg, double azimuth_deg, double grid_turn_deg) {
    camera.focal = 760;
    camera.principal = image_centre(cols, rows) + Eigen::Vector2d(40, -25);
    const double t = tilt_deg * M_PI / 180, a = azimuth_deg * M_PI / 180;
    n = Eigen::Vector3d(std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), -std::cos(t));
    C = Eigen::Vector3d(0.08, -0.05, 1.5);
    pitch = R / 4;
    // Any two orthonormal axes of the plane, turned by grid_turn_deg.
    const Eigen::Vector3d u = Eigen::Vector3d::UnitY().cross(n).normalized();
    const Eigen::Vector3d v = n.cross(u);
    const double g = grid_turn_deg * M_PI / 180;
    t1 = std::cos(g) * u + std::sin(g) * v;
    t2 = n.cross(t1);
  }

  double distance() const { return -n.dot(C); }

  // Plane coordinates (p, q, 1) to homogeneous pixels: K [t1 t2 C].
  Eigen::Matrix3d homography() const {
    Eigen::Matrix3d K, P;
    K << camera.focal, 0, camera.principal(0), 0, camera.focal, camera.principal(1), 0, 0, 1;
    P << t1, t2, C;
    return K * P;
  }

  // The exact image of the circle, θ in the pixel frame: H⁻ᵀ diag(1, 1, −R²) H⁻¹ in
  // homogeneous pixels, then scaled to (x/f0, y/f0, 1).
  Vector6d theta() const {
    const Eigen::Matrix3d Hi = homography().inverse();
    const Eigen::Matrix3d circle = Eigen::Vector3d(1, 1, -R * R).asDiagonal();
    const Eigen::DiagonalMatrix<double, 3> S(kF0, kF0, 1);
    const Eigen::Matrix3d Q = S * (Hi.transpose() * circle * Hi) * S;
    const Vector6d t = EllipseFitting::toVector6d(Q);
    return t / t.norm();
  }

  // n points of the circle's image at equal angles on the plane, each coordinate with
  // Gaussian noise of sigma pixels.
  test_support::Points edge_points(int count, double sigma, unsigned seed) const {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0, sigma);
    test_support::Points points;
    for (int k = 0; k < count; ++k) {
      const double a = 2 * M_PI * k / count;
      const Eigen::Vector3d h = homography() * Eigen::Vector3d(R * std::cos(a), R * std::sin(a), 1);
      points.emplace_back(h(0) / h(2) + noise(rng), h(1) / h(2) + noise(rng));
    }
    return points;
  }

  // The photograph, each pixel the mean of 4 × 4 samples: inside the circle red, outside
  // it squares of the grid alternately black and white, behind the horizon grey.
  cv::Mat render() const {
    constexpr int kSub = 4;
    cv::Mat img(rows, cols, CV_8UC3);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();  // B, G, R
        for (int si = 0; si < kSub; ++si) {
          for (int sj = 0; sj < kSub; ++sj) {
            const Eigen::Vector2d px(j + (sj + 0.5) / kSub - 0.5, i + (si + 0.5) / kSub - 0.5);
            const Eigen::Vector3d d = pixel_to_ray(camera, px);
            const double along = n.dot(d);
            if (!(along < 0)) {
              sum += Eigen::Vector3d(128, 128, 128);
              continue;
            }
            const Eigen::Vector3d X = (distance() / -along) * d - C;
            const double p = X.dot(t1), q = X.dot(t2);
            if (p * p + q * q <= R * R) {
              sum += Eigen::Vector3d(0, 0, 255);
            } else if ((static_cast<long>(std::floor(p / pitch)) +
                        static_cast<long>(std::floor(q / pitch))) % 2 == 0) {
              sum += Eigen::Vector3d(255, 255, 255);
            }
          }
        }
        sum /= kSub * kSub;
        img.at<cv::Vec3b>(i, j) = cv::Vec3b(cv::saturate_cast<uchar>(sum(0)),
                                            cv::saturate_cast<uchar>(sum(1)),
                                            cv::saturate_cast<uchar>(sum(2)));
      }
    }
    return img;
  }
};

// A view wide enough to reach past the plane's horizon: what lies behind the camera is
// black, not the photograph seen through the centre of projection.
TEST(FrontView, BeyondTheHorizonIsBlack) {
  const PlaneScene scene(80, 90, 0);  // the horizon 134 px below the principal point
  CirclePose poses[2];
  ASSERT_EQ(circle_poses(scene.theta(), scene.camera, scene.R, kF0, poses), PoseStatus::ok);
  const CirclePose& pose = angle_deg(poses[0].normal, scene.n) < 0.5 ? poses[0] : poses[1];
  ASSERT_LT(angle_deg(pose.normal, scene.n), 0.5);
  ViewFrame frame{400, 400, 400 / (60 * scene.R)};  // 60 radii across
  cv::Mat photo(scene.rows, scene.cols, CV_8UC3, cv::Scalar(50, 100, 150)), view;
  ASSERT_TRUE(render_front_view(photo, pose, scene.camera, frame, view));
  ASSERT_EQ(view.size(), cv::Size(400, 400));
  const Eigen::Matrix3d H = front_view_homography(pose, scene.camera, frame);
  int behind = 0, shown = 0;
  for (int i = 0; i < view.rows; ++i)
    for (int j = 0; j < view.cols; ++j) {
      const Eigen::Vector3d w = H * Eigen::Vector3d(j, i, 1);
      const cv::Vec3b p = view.at<cv::Vec3b>(i, j);
      if (w(2) <= 0) {
        ++behind;
        EXPECT_EQ(p, cv::Vec3b(0, 0, 0)) << i << " " << j;
      } else {
        shown += p == cv::Vec3b(50, 100, 150);
      }
    }
  EXPECT_GT(behind, 1000) << "the view should reach past the horizon";
  EXPECT_GT(shown, 1000) << "the photograph should be in view";
}

// ---------------------------------------------------------------------------------------
// Two planes the tilt does not tell apart.

struct AmbiguityCase {
  const char* name;
  double tilt_deg, azimuth_deg;
  Eigen::Vector3d centre;  // the circle's centre, camera frame
  bool ambiguous;
};
void PrintTo(const AmbiguityCase& c, std::ostream* os) { *os << c.name; }
const AmbiguityCase kAmbiguities[] = {
    // The tilts of the scene's plane and of the other one, and the angle between them.
    // On the optical axis: 50.0° and 48.4° (98° apart); 10.0° and 9.5° (19° apart).
    {"OnTheAxisTilt50", 50, 30, {0, 0, 1.5}, true},
    {"OnTheAxisTilt10", 10, 30, {0, 0, 1.5}, true},
    // Near the axis: 35.0° and 38.3°; 55.0° and 49.3°, just apart (and the less tilted
    // one is not the scene's).
    {"NearTheAxisTilt35", 35, 20, {0.08, -0.05, 1.5}, true},
    {"NearTheAxisTilt55", 55, 200, {0.08, -0.05, 1.5}, false},
    // Off the axis: 35.0° and 77.3°.
    {"OffTheAxisTilt35", 35, 0, {0.6, 0, 1.5}, false},
    // Facing the camera: one plane, or two with normals under 5° apart (1.5° and 3.0°,
    // 4.5° apart) whose views barely differ: nothing to choose.
    {"HeadOn", 0, 0, {0, 0, 1.5}, false},
    {"NearlyHeadOn", 1.5, 0, {0.02, 0.01, 1.5}, false},
};
class Ambiguity : public ::testing::TestWithParam<AmbiguityCase> {};

TEST_P(Ambiguity, WhenTheTiltsAreWithinFiveDegrees) {
  const AmbiguityCase& c = GetParam();
  PlaneScene scene(c.tilt_deg, c.azimuth_deg, 0);
  scene.C = c.centre;
  CirclePose poses[2];
  ASSERT_EQ(circle_poses(scene.theta(), scene.camera, scene.R, kF0, poses), PoseStatus::ok);
  const int match =
      angle_deg(poses[0].normal, scene.n) < angle_deg(poses[1].normal, scene.n) ? 0 : 1;
  EXPECT_LT(angle_deg(poses[match].normal, scene.n), 1e-5);
  EXPECT_NEAR(tilt_deg(poses[match]), c.tilt_deg, 1e-5);
  EXPECT_LE(tilt_deg(poses[0]), tilt_deg(poses[1]));
  EXPECT_EQ(poses_ambiguous(poses), c.ambiguous)
      << "tilts " << tilt_deg(poses[0]) << " and " << tilt_deg(poses[1]) << ", normals "
      << angle_deg(poses[0].normal, poses[1].normal) << " degrees apart";
}
INSTANTIATE_TEST_SUITE_P(Table, Ambiguity, ::testing::ValuesIn(kAmbiguities),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Sampling: each interpolation against the formula at every pixel of a view.

// A plane facing the camera, seen so that the view steps a quarter of an input pixel per
// output pixel: f / (distance · scale) = 64 / (1 · 256). Every output pixel then shows an
// input position on the 1/8-pixel grid, offset from it by 1/8 (never halfway between two
// pixels), where OpenCV's warp (positions to 1/32 pixel) samples exactly.
TEST(FrontView, EachInterpolationSamplesAsItsFormulaSays) {
  Camera camera;
  camera.focal = 64;
  camera.principal = Eigen::Vector2d(32.125, 30.375);
  CirclePose pose;
  pose.normal = Eigen::Vector3d(0, 0, -1);
  pose.distance = 1;
  pose.centre = Eigen::Vector3d(0, 0, 1);
  const ViewFrame frame{41, 41, 256};  // the output centre (20, 20) shows the principal point
  cv::Mat src(64, 64, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(src, cv::RNG::UNIFORM, 0, 256);  // neighbours differ: each formula shows

  auto at = [&](int row, int col, int k) -> double {
    if (row < 0 || col < 0 || row >= src.rows || col >= src.cols) return 0;
    return src.at<cv::Vec3b>(row, col)[k];
  };
  auto keys = [](double t) {  // Keys' cubic kernel, a = −0.75, as OpenCV's INTER_CUBIC
    const double a = -0.75, x = std::fabs(t);
    if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
    return 0.0;
  };
  const struct {
    const char* name;
    Interpolation how;
  } kinds[] = {{"nearest", Interpolation::nearest},
               {"linear", Interpolation::linear},
               {"cubic", Interpolation::cubic}};
  cv::Mat by_default;
  ASSERT_TRUE(render_front_view(src, pose, camera, frame, by_default));
  for (const auto& kind : kinds) {
    Interpolation parsed = Interpolation::nearest;
    ASSERT_TRUE(parse_interpolation(kind.name, parsed));
    EXPECT_EQ(parsed, kind.how);
    cv::Mat view;
    ASSERT_TRUE(render_front_view(src, pose, camera, frame, view, kind.how)) << kind.name;
    ASSERT_EQ(view.size(), cv::Size(41, 41));
    double worst = 0;
    for (int i = 0; i < view.rows; ++i)
      for (int j = 0; j < view.cols; ++j) {
        const double x = camera.principal(0) + (j - 20) / 4.0;
        const double y = camera.principal(1) + (i - 20) / 4.0;
        const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        for (int k = 0; k < 3; ++k) {
          double want = 0;
          if (kind.how == Interpolation::nearest) {
            want = at(static_cast<int>(std::lround(y)), static_cast<int>(std::lround(x)), k);
          } else if (kind.how == Interpolation::linear) {
            want = (1 - fy) * ((1 - fx) * at(y0, x0, k) + fx * at(y0, x0 + 1, k)) +
                   fy * ((1 - fx) * at(y0 + 1, x0, k) + fx * at(y0 + 1, x0 + 1, k));
          } else {
            for (int di = -1; di <= 2; ++di)
              for (int dj = -1; dj <= 2; ++dj)
                want += keys(di - fy) * keys(dj - fx) * at(y0 + di, x0 + dj, k);
            want = std::fmin(255, std::fmax(0, want));
          }
          worst = std::fmax(worst, std::fabs(view.at<cv::Vec3b>(i, j)[k] - want));
        }
      }
    // Rounding to 8 bits, and OpenCV's fixed-point weights: within one grey level.
    EXPECT_LE(worst, kind.how == Interpolation::nearest ? 0.0 : 1.0) << kind.name;
    if (kind.how == Interpolation::linear) {
      EXPECT_EQ(cv::norm(view, by_default, cv::NORM_INF), 0) << "linear is the default";
    } else {
      EXPECT_GT(cv::norm(view, by_default, cv::NORM_INF), 10) << kind.name << " is not linear";
    }
  }
  Interpolation untouched = Interpolation::cubic;
  for (const char* bad : {"", "Linear", "bilinear", "area", "nearest "}) {
    EXPECT_FALSE(parse_interpolation(bad, untouched)) << bad;
    EXPECT_EQ(untouched, Interpolation::cubic);
  }
}

// ---------------------------------------------------------------------------------------
// Reading what ellipse_front reports, and measuring its view.

struct Reported {
  Eigen::Vector3d normal, centre;
  double distance = 0;
  Eigen::Vector2d centre_image;
  std::string output;  // "" for null
};

std::vector<double> numbers_in(const std::string& list) {
  std::vector<double> v;
  std::istringstream s(list);
  for (std::string item; std::getline(s, item, ',');) v.push_back(std::stod(item));
  return v;
}

// The value of `"key": ` found from `at` on, up to the matching ']' of a list or the next
// ',' or '}' of a scalar; `at` moves past it. "" when the key is missing.
std::string field(const std::string& json, size_t& at, const std::string& key) {
  const std::string tag = "\"" + key + "\": ";
  const size_t k = json.find(tag, at);
  if (k == std::string::npos) return "";
  const size_t b = k + tag.size();
  const size_t e = json[b] == '[' ? json.find(']', b) + 1 : json.find_first_of(",}", b);
  if (e == std::string::npos || e == 0) return "";
  at = e;
  return json[b] == '[' ? json.substr(b + 1, e - b - 2) : json.substr(b, e - b);
}

// The solutions of the JSON object, in order; empty when it does not have the shape.
std::vector<Reported> parse_solutions(const std::string& json) {
  std::vector<Reported> out;
  if (json.rfind("{\"solutions\": [", 0) != 0) return out;
  size_t at = 0;
  while (json.find("\"normal\": ", at) != std::string::npos) {
    const std::vector<double> n = numbers_in(field(json, at, "normal"));
    const std::string d = field(json, at, "distance");
    const std::vector<double> c = numbers_in(field(json, at, "centre_3d"));
    const std::vector<double> ci = numbers_in(field(json, at, "centre_image"));
    const std::string o = field(json, at, "output");
    if (n.size() != 3 || d.empty() || c.size() != 3 || ci.size() != 2 || o.empty()) return {};
    Reported r;
    r.normal = Eigen::Vector3d(n[0], n[1], n[2]);
    r.distance = std::stod(d);
    r.centre = Eigen::Vector3d(c[0], c[1], c[2]);
    r.centre_image = Eigen::Vector2d(ci[0], ci[1]);
    r.output = o == "null" ? "" : o.substr(1, o.size() - 2);
    out.push_back(r);
  }
  return out;
}

// A region's area, centroid and the square root of the ratio of the eigenvalues of its
// second moments: 1 for a disc or a square, more for anything stretched or sheared.
struct Shape {
  double area = 0, elongation = 0;
  Eigen::Vector2d centroid;
};
Shape shape_of(const cv::Mat& mask) {
  const cv::Moments m = cv::moments(mask, true);
  Shape s;
  s.area = m.m00;
  s.centroid = Eigen::Vector2d(m.m10 / m.m00, m.m01 / m.m00);
  Eigen::Matrix2d cov;
  cov << m.mu20, m.mu11, m.mu11, m.mu02;
  // The two eigenvalues of the symmetric 2 × 2 matrix in closed form, ascending (Eigen's
  // solver here took 600 MB more of the compiler's memory in the sanitized build).
  const double mean = cov.trace() / 2, gap = std::hypot((cov(0, 0) - cov(1, 1)) / 2, cov(0, 1));
  const Eigen::Vector2d ev(mean - gap, mean + gap);
  s.elongation = std::sqrt(ev(1) / ev(0));
  return s;
}

// The black squares of the view that lie whole inside it and away from the circle, of
// more than min_area pixels. Smaller ones are cut by the edge of the photograph.
std::vector<Shape> whole_black_squares(const cv::Mat& view, const cv::Mat& disc,
                                       double min_area) {
  cv::Mat labels, stats, centroids;
  cv::Mat channel_max(view.rows, view.cols, CV_8U);
  for (int i = 0; i < view.rows; ++i)
    for (int j = 0; j < view.cols; ++j) {
      const cv::Vec3b p = view.at<cv::Vec3b>(i, j);
      channel_max.at<uchar>(i, j) = std::max(p[0], std::max(p[1], p[2]));
    }
  // A quarter of the way from black to white: where two black squares meet at a corner
  // the pixels are half grey, so the squares come out apart; their edges all move inward
  // by the same fraction of a pixel, which keeps them square.
  const cv::Mat black = channel_max < 64;
  cv::Mat near_disc;
  cv::dilate(disc, near_disc, cv::Mat(), cv::Point(-1, -1), 3);
  const int count = cv::connectedComponentsWithStats(black, labels, stats, centroids, 4);
  std::vector<Shape> squares;
  for (int k = 1; k < count; ++k) {
    const int x = stats.at<int>(k, cv::CC_STAT_LEFT), y = stats.at<int>(k, cv::CC_STAT_TOP);
    const int w = stats.at<int>(k, cv::CC_STAT_WIDTH), h = stats.at<int>(k, cv::CC_STAT_HEIGHT);
    if (x <= 1 || y <= 1 || x + w >= view.cols - 1 || y + h >= view.rows - 1) continue;
    const cv::Mat region = labels == k;
    if (cv::countNonZero(region & near_disc) > 0) continue;
    const Shape square = shape_of(region);
    if (square.area > min_area) squares.push_back(square);
  }
  return squares;
}

// The two steps of a lattice of points, from the differences of the pairs about `step`
// apart (within 25%): each difference, signed to agree with the first one found, goes to
// the step within 45° of that first one or to the other, and each step is the mean of its
// differences (turned to agree with the other step's first one).
struct Lattice {
  Eigen::Vector2d v1 = Eigen::Vector2d::Zero(), v2 = Eigen::Vector2d::Zero();
  int steps = 0;  // differences used
};
Lattice lattice_of(const std::vector<Shape>& cells, double step) {
  Lattice l;
  Eigen::Vector2d first1 = Eigen::Vector2d::Zero(), first2 = Eigen::Vector2d::Zero();
  int n1 = 0, n2 = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    for (size_t j = i + 1; j < cells.size(); ++j) {
      Eigen::Vector2d d = cells[j].centroid - cells[i].centroid;
      if (std::fabs(d.norm() / step - 1) > 0.25) continue;
      if (n1 == 0) first1 = d;
      if (d.dot(first1) < 0) d = -d;
      if (d.normalized().dot(first1.normalized()) > std::cos(M_PI / 4)) {
        l.v1 += d;
        ++n1;
      } else {
        if (n2 == 0) first2 = d;
        if (d.dot(first2) < 0) d = -d;
        l.v2 += d;
        ++n2;
      }
    }
  }
  if (n1 > 0) l.v1 /= n1;
  if (n2 > 0) l.v2 /= n2;
  l.steps = std::min(n1, n2) * 2;
  return l;
}

// ---------------------------------------------------------------------------------------
// ellipse_front on the scene.

enum class Source { conic, points, detect };
struct SceneCase {
  const char* name;
  double tilt_deg, azimuth_deg, grid_turn_deg;
  Source source;
  // Allowed errors: the normal (degrees) and, relative, the distance; the view's circle
  // and squares to 1% in every row.
  double normal_deg, distance_rel;
  bool ambiguous;  // the two planes tilted within 5° of each other (35.0° and 38.3° at 35°)
};
void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }
const SceneCase kSceneCases[] = {
    {"ExactConicTilt35", 35, 20, 10, Source::conic, 1e-6, 1e-9, true},
    {"ExactConicTilt55", 55, 200, -25, Source::conic, 1e-6, 1e-9, false},
    // 300 edge points with 0.3 px of noise, fitted as ellipse_fit fits them.
    {"NoisyEdgePointsTilt35", 35, 20, 10, Source::points, 0.5, 0.01, true},
    {"NoisyEdgePointsTilt55", 55, 200, -25, Source::points, 0.5, 0.01, false},
#ifdef ELLIPSE_FRONT_DETECT
    // The ellipse the detector finds in the photograph itself (--detect), the disc on a
    // plain grey plane (no grid to check then).
    {"DetectedTilt35", 35, 20, 10, Source::detect, 0.5, 0.01, true},
    {"DetectedTilt55", 55, 200, -25, Source::detect, 0.5, 0.01, false},
#endif
};
class FrontOfScene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(FrontOfScene, ReportsThePlaneAndWritesARectifiedView) {
  const SceneCase& c = GetParam();
  const PlaneScene scene(c.tilt_deg, c.azimuth_deg, c.grid_turn_deg);
  const std::string dir = test_support::make_scratch_dir("front_scene");
  cv::Mat photo = scene.render();
  if (c.source == Source::detect) {
    for (int i = 0; i < photo.rows; ++i)
      for (int j = 0; j < photo.cols; ++j) {
        cv::Vec3b& p = photo.at<cv::Vec3b>(i, j);
        if (!(p[2] - p[1] > 128)) p = cv::Vec3b(128, 128, 128);
      }
  }
  ASSERT_TRUE(cv::imwrite(dir + "/photo.png", photo));

  std::vector<std::string> args = {"photo.png"};
  if (c.source == Source::conic) {
    const Vector6d t = scene.theta();
    char line[256];
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g %.17g %.17g\n", t(0), t(1), t(2),
                  t(3), t(4), t(5));
    test_support::write_file(dir, "circle.dat", line);
    args.insert(args.end(), {"--conic", "circle.dat"});
  } else if (c.source == Source::detect) {
    args.push_back("--detect");
  } else {
    std::ostringstream s;
    s.precision(17);
    for (const Eigen::Vector2d& p : scene.edge_points(300, 0.3, 7)) s << p(0) << ' ' << p(1) << '\n';
    test_support::write_file(dir, "edge.txt", s.str());
    args.insert(args.end(), {"--points", "edge.txt"});
  }
  char principal[64];
  std::snprintf(principal, sizeof principal, "%.17g,%.17g", scene.camera.principal(0),
                scene.camera.principal(1));
  args.insert(args.end(), {"--focal", "760", "--principal", principal, "--radius", "0.25",
                           "--solution", "both", "--json", "-o", "front.png"});
  const test_support::RunResult r = test_support::run_program(kExe, dir, 60, args);
  ASSERT_EQ(r.status, 0) << r.err;
  if (c.ambiguous) {
    EXPECT_EQ(r.err.rfind("ellipse_front: warning: the two planes are tilted alike (", 0), 0u)
        << r.err;
    EXPECT_NE(r.out.find("\"ambiguous\": true, \"warning\": \"the two planes"),
              std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"ambiguous\": false, \"warning\": null}"), std::string::npos)
        << r.out;
  }

  // Both planes, one of them the scene's.
  const std::vector<Reported> solutions = parse_solutions(r.out);
  ASSERT_EQ(solutions.size(), 2u) << r.out;
  EXPECT_EQ(solutions[0].output, "front-1.png");
  EXPECT_EQ(solutions[1].output, "front-2.png");
  int match = -1;
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(solutions[k].normal.norm(), 1.0, 1e-9);
    EXPECT_LT(solutions[k].normal.dot(solutions[k].centre), 0) << "normal away from the camera";
    if (angle_deg(solutions[k].normal, scene.n) < 0.5) match = k;
  }
  ASSERT_GE(match, 0) << r.out;
  const Reported& s = solutions[match];
  const double normal_err = angle_deg(s.normal, scene.n);
  const double distance_err = std::fabs(s.distance / scene.distance() - 1);
  EXPECT_LT(normal_err, c.normal_deg);
  EXPECT_LT(distance_err, c.distance_rel);
  EXPECT_LT((s.centre - scene.C).norm(), 0.01 * scene.C.norm()) << s.centre.transpose();
  Eigen::Vector2d projected;
  ASSERT_TRUE(camera_to_pixel(scene.camera, scene.C, projected));
  EXPECT_LT((s.centre_image - projected).norm(), 0.5) << s.centre_image.transpose();

  // The view: the circle round, centred, and as wide as the ellipse's major axis (the
  // default scale); the squares square and all of one size.
  const cv::Mat view = cv::imread(dir + "/" + s.output, cv::IMREAD_COLOR);
  ASSERT_FALSE(view.empty());
  Eigen::Vector2d centre;
  double a = 0, b, angle;
  ASSERT_TRUE(EllipseFitting::conic_to_ellipse(scene.theta(), kF0, centre, a, b, angle));
  // (The fitted ellipse's axis may round the side to a neighbouring even number.)
  EXPECT_NEAR(view.cols, 2 * std::ceil(1.5 * a), 2.0);
  EXPECT_EQ(view.rows, view.cols);
  cv::Mat disc(view.rows, view.cols, CV_8U);
  for (int i = 0; i < view.rows; ++i)
    for (int j = 0; j < view.cols; ++j) {
      const cv::Vec3b p = view.at<cv::Vec3b>(i, j);
      disc.at<uchar>(i, j) = p[2] - p[1] > 128 ? 255 : 0;
    }
  const Shape circle = shape_of(disc);
  const double radius_px = std::sqrt(circle.area / M_PI);
  const double roundness_err = circle.elongation - 1;
  EXPECT_LT(roundness_err, 0.01);
  EXPECT_NEAR(radius_px / a, 1.0, 0.01);
  EXPECT_LT((circle.centroid - image_centre(view.cols, view.rows)).norm(), 0.01 * radius_px)
      << circle.centroid.transpose();
  if (c.source == Source::detect) {
    std::printf("measured %s: normal %.3g deg, distance %.3g, roundness %.3g, centre %.3g px\n",
                c.name, normal_err, distance_err, roundness_err,
                (circle.centroid - image_centre(view.cols, view.rows)).norm());
    return;
  }
  // The grid: the centres of the black squares form a square lattice whose two steps are
  // the diagonals of a square; both as long as √2 squares, at right angles.
  const double side_px = a / scene.R * scene.pitch;
  const Lattice grid = lattice_of(whole_black_squares(view, disc, 0.5 * side_px * side_px),
                                  std::sqrt(2) * side_px);
  ASSERT_GE(grid.steps, 8) << "too few whole squares in view";
  const double squareness_err =
      std::fmax(std::fabs(grid.v1.norm() / grid.v2.norm() - 1),
                std::fabs(std::acos(grid.v1.normalized().dot(grid.v2.normalized())) / (M_PI / 2) - 1));
  const double size_err = std::fabs(grid.v1.norm() / (std::sqrt(2) * side_px) - 1);
  EXPECT_LT(squareness_err, 0.01);
  EXPECT_LT(size_err, 0.01);
  std::printf("measured %s: normal %.3g deg, distance %.3g, roundness %.3g, centre %.3g px, "
              "grid of %d steps: squareness %.3g, size %.3g\n",
              c.name, normal_err, distance_err, roundness_err,
              (circle.centroid - image_centre(view.cols, view.rows)).norm(), grid.steps,
              squareness_err, size_err);
}
INSTANTIATE_TEST_SUITE_P(Table, FrontOfScene, ::testing::ValuesIn(kSceneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// ellipse_front's files: the output written to its end or an error, both views or neither,
// and an input that is not a regular file refused at once.

// A run on the bundled photograph and its conic with --focal 600 and the arguments given.
test_support::RunResult run_on_example(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {std::string(ELLIPSE_EXAMPLES) + "/input.jpg", "--conic",
                                  std::string(ELLIPSE_EXAMPLES) + "/input_circle.dat", "--focal",
                                  "600", "--size", "20x20"};
  all.insert(all.end(), args.begin(), args.end());
  return test_support::run_program(kExe, dir, 60, all);
}

std::string listing(const std::string& dir) {
  return test_support::run_program("/bin/sh", dir, 10, {"-c", "ls -A"}).out;
}

TEST(FrontProgramFiles, AFullDiskIsAnErrorNotWritten) {
  const std::string dir = test_support::make_scratch_dir("front_full");
  ASSERT_EQ(symlink("/dev/full", (dir + "/o.png").c_str()), 0);
  const test_support::RunResult r = run_on_example(dir, {"-o", "o.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ellipse_front: o.png: cannot write: No space left on device\n");
}

TEST(FrontProgramFiles, BothViewsOrNeither) {
  const std::string dir = test_support::make_scratch_dir("front_both");
  // front-2.png cannot be written (a directory of that name): front-1.png is not either.
  ASSERT_EQ(mkdir((dir + "/front-2.png").c_str(), 0755), 0);
  test_support::RunResult r = run_on_example(dir, {"--solution", "both", "-o", "front.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ellipse_front: front-2.png: cannot write: it is a directory\n");
  EXPECT_EQ(listing(dir), "front-2.png\n");
  ASSERT_EQ(rmdir((dir + "/front-2.png").c_str()), 0);
  r = run_on_example(dir, {"--solution", "both", "-o", "front.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(dir), "front-1.png\nfront-2.png\n");
}

TEST(FrontProgramFiles, ThePointReadersWarningIsPassedOn) {
  // Three columns and no header: x and y are assumed to be the first two, which the program
  // says as ellipse_fit does, on standard error and in the JSON's "warning".
  const std::string dir = test_support::make_scratch_dir("front_columns");
  std::ostringstream s;
  s.precision(17);
  for (int k = 0; k < 40; ++k) {
    const double t = 2 * M_PI * k / 40;
    s << 320 + 60 * std::cos(t) << ' ' << 240 + 40 * std::sin(t) << ' ' << k << '\n';
  }
  test_support::write_file(dir, "edge.txt", s.str());
  const test_support::RunResult r = test_support::run_program(
      kExe, dir, 60,
      {std::string(ELLIPSE_EXAMPLES) + "/input.jpg", "--points", "edge.txt", "--focal", "600",
       "--size", "20x20", "--json", "-o", "o.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string said =
      "edge.txt: 3 columns and no header line: x and y are taken from columns 1 and 2";
  EXPECT_EQ(r.err.rfind("ellipse_front: warning: " + said, 0), 0u) << r.err;
  EXPECT_NE(r.out.find("\"warning\": \"" + said), std::string::npos) << r.out;
}

TEST(FrontProgramFiles, AFifoAsTheImageIsRefusedAtOnce) {
  const std::string dir = test_support::make_scratch_dir("front_fifo");
  ASSERT_EQ(mkfifo((dir + "/photo.png").c_str(), 0600), 0);
  const test_support::RunResult r = test_support::run_program(
      kExe, dir, 20,
      {"photo.png", "--conic", std::string(ELLIPSE_EXAMPLES) + "/input_circle.dat", "--focal",
       "600", "-o", "o.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ellipse_front: photo.png: it is a pipe, not a regular file\n");
  EXPECT_EQ(listing(dir), "photo.png\n");
}

}  // namespace
