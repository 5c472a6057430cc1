// examples/generators/make_contour_outliers.cpp
//
// Writes the example point file examples/contour_outliers.dat to standard output: an edge
// contour with 30% outliers, in the point-file format (count line, then "x y" lines with
// six decimals). The scene is contour_outliers::Scene's defaults:
//   - 140 points at equal steps of the angular parameter over a 240° arc (0° … 240°) of
//     the ellipse centred at (200, 150) with semi-axes 150 and 90, its major axis turned
//     by 30° from the first image axis, each coordinate perturbed by N(0, 1) noise;
//   - a straight spur of 20 points 1.5 px apart leaving the contour at 120°, turned 35°
//     from the outward normal, with the same noise;
//   - 40 points uniform in the ellipse's bounding box grown by 20 px, none within 10 px of
//     the ellipse.
// Seed 2026 unless given as an argument; the random sequence is contour_outliers.h's.
//
//   make_contour_outliers [SEED]          the point file
//   make_contour_outliers --svg [SEED]    docs/robust_example.svg: the points, the inliers
//       of the robust fit marked, the true ellipse, ellipse_fit's default fit (auto) and its
//       robust fit (--method robust, threshold 2, seed 1), all on the points as the file
//       stores them, so the picture shows what ellipse_fit prints for the file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EllipseFitting.h"
#include "contour_outliers.h"

using namespace EllipseFitting;

namespace {

constexpr double kF0 = 600;

// The points as "%.6f" writes and reads them back.
std::vector<Eigen::Vector2d> as_stored(const std::vector<Eigen::Vector2d>& points) {
  std::vector<Eigen::Vector2d> out;
  char buf[64];
  for (const Eigen::Vector2d& p : points) {
    std::snprintf(buf, sizeof buf, "%.6f %.6f", p(0), p(1));
    double x, y;
    std::sscanf(buf, "%lf %lf", &x, &y);
    out.emplace_back(x, y);
  }
  return out;
}

struct Drawn {
  Vector6d theta;
  std::string label;
};

// An SVG element for the conic θ: an <ellipse> when it is one, otherwise its zero set over
// the view traced by marching squares on a 2 px grid.
std::string conic_svg(const Vector6d& t, double w, double h, const char* style) {
  Eigen::Vector2d c;
  double a, b, angle;
  char buf[512];
  if (conic_to_ellipse(t, kF0, c, a, b, angle)) {
    std::snprintf(buf, sizeof buf,
                  "<ellipse cx=\"%.2f\" cy=\"%.2f\" rx=\"%.2f\" ry=\"%.2f\" "
                  "transform=\"rotate(%.3f %.2f %.2f)\" %s/>\n",
                  c(0), c(1), a, b, angle * 180 / M_PI, c(0), c(1), style);
    return buf;
  }
  auto phi = [&](double x, double y) {
    return t(0) * x * x + 2 * t(1) * x * y + t(2) * y * y + 2 * kF0 * (t(3) * x + t(4) * y) +
           kF0 * kF0 * t(5);
  };
  const double step = 2;
  std::string d;
  for (double y = 0; y < h; y += step)
    for (double x = 0; x < w; x += step) {
      const double v[4] = {phi(x, y), phi(x + step, y), phi(x + step, y + step),
                           phi(x, y + step)};
      const double px[4] = {x, x + step, x + step, x}, py[4] = {y, y, y + step, y + step};
      double ex[4], ey[4];
      int m = 0;
      for (int k = 0; k < 4; ++k) {
        const int j = (k + 1) % 4;
        if ((v[k] < 0) != (v[j] < 0)) {
          const double s = v[k] / (v[k] - v[j]);
          ex[m] = px[k] + s * (px[j] - px[k]);
          ey[m] = py[k] + s * (py[j] - py[k]);
          ++m;
        }
      }
      for (int k = 0; k + 1 < m; k += 2) {
        std::snprintf(buf, sizeof buf, "M%.1f %.1fL%.1f %.1f", ex[k], ey[k], ex[k + 1],
                      ey[k + 1]);
        d += buf;
      }
    }
  return "<path d=\"" + d + "\" " + style + "/>\n";
}

int write_svg(const contour_outliers::Scene& scene, const contour_outliers::Contour& contour) {
  std::vector<Eigen::Vector2d> p = as_stored(contour.points);
  const int n = static_cast<int>(p.size());

  // ellipse_fit's default: hyper-renormalization, the direct ellipse fit if that is none.
  Drawn plain{ZeroVec6, "hyper_renormalization"};
  hyper_renormalization(p.data(), n, plain.theta, 30, 1e-5, kF0);
  Eigen::Vector2d c;
  double a, b, angle;
  if (!conic_to_ellipse(plain.theta, kF0, c, a, b, angle)) {
    fitzgibbon(p.data(), n, plain.theta, kF0);
    plain.label = "fitzgibbon";
  }
  RobustSettings settings;  // threshold 2, seed 1: ellipse_fit's defaults
  Vector6d robust;
  std::unique_ptr<bool[]> mask(new bool[n]);
  RobustReport report;
  robust_fit(p.data(), n, robust, mask.get(), settings, kF0, &report);

  const double w = 400, h = 360;
  std::printf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
              "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
              w, h, w, h);
  std::printf("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  std::printf("<!-- examples/contour_outliers.dat in image coordinates (y down); made by "
              "make_contour_outliers in its svg mode -->\n");
  Vector6d truth;
  {
    const double cs = std::cos(scene.angle_deg * M_PI / 180),
                 sn = std::sin(scene.angle_deg * M_PI / 180);
    const double ia = 1 / (scene.a * scene.a), ib = 1 / (scene.b * scene.b);
    const double A = cs * cs * ia + sn * sn * ib, B = cs * sn * (ia - ib),
                 C = sn * sn * ia + cs * cs * ib;
    const double D = -(A * scene.cx + B * scene.cy), E = -(B * scene.cx + C * scene.cy);
    const double F = A * scene.cx * scene.cx + 2 * B * scene.cx * scene.cy +
                     C * scene.cy * scene.cy - 1;
    truth << A, B, C, D / kF0, E / kF0, F / (kF0 * kF0);
  }
  std::fputs(conic_svg(truth, w, h,
                       "fill=\"none\" stroke=\"#999\" stroke-width=\"1\" "
                       "stroke-dasharray=\"2 3\"").c_str(), stdout);
  std::fputs(conic_svg(plain.theta, w, h,
                       "fill=\"none\" stroke=\"#d95f02\" stroke-width=\"1.5\" "
                       "stroke-dasharray=\"6 3\"").c_str(), stdout);
  std::fputs(conic_svg(robust, w, h,
                       "fill=\"none\" stroke=\"#1b6ac9\" stroke-width=\"1.5\"").c_str(),
             stdout);
  for (int i = 0; i < n; ++i) {
    if (mask[i])
      std::printf("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"2\" fill=\"#1b6ac9\"/>\n", p[i](0),
                  p[i](1));
    else
      std::printf("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"2\" fill=\"none\" stroke=\"#c00\" "
                  "stroke-width=\"1\"/>\n", p[i](0), p[i](1));
  }
  const double lx = 8, ly = 296;  // below the points
  std::printf("<g transform=\"translate(%.0f %.0f)\">\n", lx, ly);
  std::printf("<circle cx=\"4\" cy=\"-4\" r=\"2\" fill=\"#1b6ac9\"/>"
              "<text x=\"12\" y=\"0\">inlier of the robust fit (%d of %d points)</text>\n",
              report.inliers, n);
  std::printf("<circle cx=\"4\" cy=\"10\" r=\"2\" fill=\"none\" stroke=\"#c00\"/>"
              "<text x=\"12\" y=\"14\">outlier</text>\n");
  std::printf("<line x1=\"0\" y1=\"24\" x2=\"10\" y2=\"24\" stroke=\"#1b6ac9\" "
              "stroke-width=\"1.5\"/><text x=\"12\" y=\"28\">--method robust</text>\n");
  std::printf("<line x1=\"0\" y1=\"38\" x2=\"10\" y2=\"38\" stroke=\"#d95f02\" "
              "stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>"
              "<text x=\"12\" y=\"42\">default fit (%s on all points)</text>\n",
              plain.label.c_str());
  std::printf("<line x1=\"0\" y1=\"52\" x2=\"10\" y2=\"52\" stroke=\"#999\" "
              "stroke-dasharray=\"2 3\"/><text x=\"12\" y=\"56\">true ellipse</text>\n");
  std::printf("</g>\n</svg>\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool svg = false;
  unsigned long seed = 2026;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--svg") == 0)
      svg = true;
    else
      seed = std::strtoul(argv[i], nullptr, 10);
  }
  const contour_outliers::Scene scene;
  const contour_outliers::Contour contour = contour_outliers::make_contour(scene, seed);
  if (svg) return write_svg(scene, contour);
  std::printf("%d\n", static_cast<int>(contour.points.size()));
  for (const Eigen::Vector2d& p : contour.points) std::printf("%.6f %.6f\n", p(0), p(1));
  return 0;
}
