// examples/generators/make_front_scene.cpp
//
// Writes the example inputs of frontimage_test, examples/input.jpg and examples/u.dat, into
// the directory given as the only argument (default: the working directory).
//
// The scene: a plane carrying a checkerboard of 100-unit squares and a blue disk of radius
// 300 with a white ring and cross on it, photographed by the camera of frontimage_test:
// focal length 600 px, principal point at the centre pixel (row 240, column 320) of a
// 640 × 480 image, first image coordinate x = 240 − row upward, second y = col − 320 to
// the right; the scene point (X, Y, Z) images at (600 X/Z, 600 Y/Z). The plane's normal
// N = (sin 50° cos 200°, sin 50° sin 200°, −cos 50°) makes 50° with the optical axis; the
// disk's centre is C = (−60, 40, 1400). Each pixel averages 4 × 4 ray samples across it;
// the JPEG has quality 85.
//
// u.dat holds the exact conic of the circle's image, θ = (A, B, C, D, E, F) of
// A x² + 2B xy + C y² + 2f0 (D x + E y) + f0² F = 0 with f0 = 600, unit norm, A > 0. On
// the plane N·X = d (d = N·C) the circle |X − C| = r is seen along the rays m = (x, y, f)
// with d² |m|² − 2d (C·m)(N·m) + (|C|² − r²)(N·m)² = 0; scaled to (x/f0, y/f0, 1) this is
// Q = diag(f0, f0, f) M diag(f0, f0, f).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

constexpr int kRows = 480, kCols = 640;
constexpr double kF = 600, kF0 = 600, kRadius = 300;
constexpr int kSubsamples = 4;  // per axis and pixel

struct Bgr {
  double b, g, r;
};

// The plane's pattern at plane coordinates (u, v) from the disk's centre.
Bgr pattern(double u, double v) {
  const double rho = std::sqrt(u * u + v * v);
  if (rho <= kRadius) {
    const bool ring = std::fabs(rho - 200) <= 6;
    const bool cross = (std::fabs(u) <= 4 || std::fabs(v) <= 4) && rho <= 260;
    if (ring || cross) return {245, 245, 245};
    return {190, 80, 20};  // blue
  }
  const long cu = static_cast<long>(std::floor(u / 100)), cv = static_cast<long>(std::floor(v / 100));
  if ((cu + cv) % 2 == 0) return {150, 190, 215};  // light tan
  return {225, 238, 245};                          // cream
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const double deg = M_PI / 180;
  const Eigen::Vector3d N(std::sin(50 * deg) * std::cos(200 * deg),
                          std::sin(50 * deg) * std::sin(200 * deg), -std::cos(50 * deg));
  const Eigen::Vector3d C(-60, 40, 1400);
  const double d = N.dot(C);
  // An orthonormal frame (e1, e2) of the plane.
  const Eigen::Vector3d e1 = Eigen::Vector3d::UnitX().cross(N).normalized();
  const Eigen::Vector3d e2 = N.cross(e1);

  cv::Mat image(kRows, kCols, CV_8UC3);
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kCols; ++col) {
      Bgr sum{0, 0, 0};
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          const double dy = (sy + 0.5) / kSubsamples - 0.5, dx = (sx + 0.5) / kSubsamples - 0.5;
          const Eigen::Vector3d m(kRows / 2 - (row + dy), (col + dx) - kCols / 2, kF);
          const double lambda = d / N.dot(m);  // the ray meets the plane at λ m
          const Eigen::Vector3d X = lambda * m - C;
          const Bgr p = lambda > 0 ? pattern(X.dot(e1), X.dot(e2)) : Bgr{0, 0, 0};
          sum.b += p.b;
          sum.g += p.g;
          sum.r += p.r;
        }
      }
      const double k = 1.0 / (kSubsamples * kSubsamples);
      cv::Vec3b& px = image.at<cv::Vec3b>(row, col);
      px[0] = static_cast<unsigned char>(sum.b * k + 0.5);
      px[1] = static_cast<unsigned char>(sum.g * k + 0.5);
      px[2] = static_cast<unsigned char>(sum.r * k + 0.5);
    }
  }
  const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 85};
  if (!cv::imwrite(dir + "/input.jpg", image, params)) {
    std::fprintf(stderr, "cannot write %s/input.jpg\n", dir.c_str());
    return 1;
  }

  const Eigen::Matrix3d M = d * d * Eigen::Matrix3d::Identity() -
                            d * (C * N.transpose() + N * C.transpose()) +
                            (C.squaredNorm() - kRadius * kRadius) * N * N.transpose();
  const Eigen::DiagonalMatrix<double, 3> D(kF0, kF0, kF);
  const Eigen::Matrix3d Q = D * M * D;
  double theta[6] = {Q(0, 0), Q(0, 1), Q(1, 1), Q(0, 2), Q(1, 2), Q(2, 2)};
  double norm = 0;
  for (double t : theta) norm += t * t;
  norm = std::sqrt(norm) * (theta[0] < 0 ? -1 : 1);
  FILE* out = std::fopen((dir + "/u.dat").c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s/u.dat\n", dir.c_str());
    return 1;
  }
  std::fprintf(out, "%.17g %.17g %.17g %.17g %.17g %.17g\n", theta[0] / norm, theta[1] / norm,
               theta[2] / norm, theta[3] / norm, theta[4] / norm, theta[5] / norm);
  std::fclose(out);
  return 0;
}
