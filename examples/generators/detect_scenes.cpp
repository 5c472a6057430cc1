// examples/generators/detect_scenes.cpp
//
// The scene generator of detect_scenes.h. Every shape is drawn with OpenCV's anti-aliased
// primitives on the 1/16-pixel grid (shift 4), and every shape is also drawn into a label
// image, from which the visible part of each ellipse's outline is measured.
#include "detect_scenes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/LU>

#include "EllipseFitting.h"

namespace detect_scenes {

namespace {

constexpr int kShift = 4;
constexpr double kOne = 1 << kShift;
constexpr double kVisibleOutline = 0.6;
constexpr int kVisibleStep = 20;  // grey levels across a visible outline, before noise
// cv::ellipse and cv::circle draw a polygon whose corners lie on the outline every 5° of
// its parameter (18°, 30°, 90° for semi-major axes under 15, 10, 3 px): the ellipse of the
// polygon's area is the nominal one scaled by polygon_scale (0.99937 for 5°: 0.15 px off a
// semi-axis of 230 px). OpenCV's anti-aliased fill then reaches kFillGrowth beyond that
// polygon (the filled area of discs of radius 8 to 200 is that of their polygon grown by
// 0.63 … 0.66 px), so the truth of a filled shape is its polygon's ellipse grown by this
// much; a stroke is centred on the polygon.
constexpr double kFillGrowth = 0.645;
constexpr unsigned short kOccluderLabel = 65535;

struct Canvas {
  cv::Mat image;   // CV_8UC1
  cv::Mat labels;  // CV_16UC1: 0 background, k + 1 ellipse k, kOccluderLabel others
  std::vector<TrueEllipse> truth;
  std::vector<int> thickness;  // per ellipse: −1 filled, else the stroke
  std::mt19937 rng;
  double scale = 1;  // of the image against 640 x 480

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

double polygon_scale(double semi_major) {
  const long r = std::lround(semi_major);
  const double step = r < 3 ? 90 : r < 10 ? 30 : r < 15 ? 18 : 5;
  const double n = 360 / step;
  return std::sqrt(n * std::sin(2 * M_PI / n) / (2 * M_PI));
}

// A grey level at least `apart` from `from`.
int contrasting(Canvas& c, int from, int apart) {
  for (;;) {
    const int g = c.integer(10, 245);
    if (std::abs(g - from) >= apart) return g;
  }
}

int background_at(const Canvas& c, double x, double y) {
  return c.image.at<unsigned char>(std::clamp(int(y), 0, c.image.rows - 1),
                                   std::clamp(int(x), 0, c.image.cols - 1));
}

void fill_background(Canvas& c) {
  const int base = c.integer(60, 190);
  const double gx = c.uniform(-30, 30) / c.image.cols, gy = c.uniform(-30, 30) / c.image.rows;
  for (int y = 0; y < c.image.rows; ++y) {
    unsigned char* row = c.image.ptr<unsigned char>(y);
    for (int x = 0; x < c.image.cols; ++x) {
      row[x] = cv::saturate_cast<unsigned char>(base + gx * (x - c.image.cols / 2) +
                                                gy * (y - c.image.rows / 2));
    }
  }
}

// Draws the ellipse and records it (centre and axes as drawn, on the 1/16 grid; the angle
// as drawn, in whole degrees).
void draw_ellipse(Canvas& c, TrueEllipse e, int grey, int thickness) {
  const cv::Point centre(cvRound(e.cx * kOne), cvRound(e.cy * kOne));
  const cv::Size axes(cvRound(e.a * kOne), cvRound(e.b * kOne));
  const double deg = e.angle_rad * 180 / M_PI;
  cv::ellipse(c.image, centre, axes, deg, 0, 360, cv::Scalar(grey), thickness, cv::LINE_AA,
              kShift);
  const unsigned short label = static_cast<unsigned short>(c.truth.size() + 1);
  cv::ellipse(c.labels, centre, axes, deg, 0, 360, cv::Scalar(label), thickness, cv::LINE_8,
              kShift);
  e.cx = centre.x / kOne;
  e.cy = centre.y / kOne;
  e.angle_rad = cvRound(deg) * M_PI / 180;  // cv::ellipse draws at whole degrees
  const double scale = polygon_scale(std::max(axes.width, axes.height) / kOne);
  e.a = axes.width / kOne * scale + (thickness < 0 ? kFillGrowth : 0.0);
  e.b = axes.height / kOne * scale + (thickness < 0 ? kFillGrowth : 0.0);
  c.truth.push_back(e);
  c.thickness.push_back(thickness);
}

// A random ellipse with semi-axes from lo to hi (scaled), b/a from 0.35 to 1; inside the
// image with a margin unless anywhere is set.
TrueEllipse random_ellipse(Canvas& c, double lo, double hi, bool anywhere = false) {
  TrueEllipse e;
  const double s = c.scale;
  e.a = std::exp(c.uniform(std::log(lo * s), std::log(hi * s)));
  e.b = std::max(lo * s, e.a * c.uniform(0.35, 1.0));
  if (e.b > e.a) std::swap(e.a, e.b);
  e.angle_rad = c.uniform(-M_PI / 2, M_PI / 2);
  const double W = c.image.cols, H = c.image.rows;
  if (anywhere) {
    e.cx = c.uniform(-0.3 * e.a, W + 0.3 * e.a);
    e.cy = c.uniform(-0.3 * e.a, H + 0.3 * e.a);
  } else {
    const double mx = std::min(W / 2 - 1, e.a + 3), my = std::min(H / 2 - 1, e.a + 3);
    e.cx = c.uniform(mx, W - mx);
    e.cy = c.uniform(my, H - my);
  }
  return e;
}

bool apart(const Canvas& c, const TrueEllipse& e, double gap) {
  for (const TrueEllipse& o : c.truth) {
    if (std::hypot(o.cx - e.cx, o.cy - e.cy) < o.a + e.a + gap) return false;
  }
  return true;
}

// count ellipses with semi-axes lo … hi, apart from each other when separate is set.
void add_ellipses(Canvas& c, int count, double lo, double hi, bool separate, int thickness,
                  bool anywhere = false) {
  for (int placed = 0, tries = 0; placed < count && tries < 400; ++tries) {
    TrueEllipse e = random_ellipse(c, lo, hi, anywhere);
    if (separate && !apart(c, e, 4 * c.scale)) continue;
    const int bg = background_at(c, e.cx, e.cy);
    const int t = thickness > 0 ? std::max(2, int(std::lround(thickness * c.scale))) : -1;
    draw_ellipse(c, e, contrasting(c, bg, 50), t);
    ++placed;
  }
}

// count bars; with on_outlines set, each crosses the outline of one of the ellipses drawn
// so far (in turn), at a random point of it.
void occluding_bars(Canvas& c, int count, bool on_outlines) {
  for (int i = 0; i < count; ++i) {
    const double w = c.uniform(12, 40) * c.scale, l = c.uniform(80, 300) * c.scale;
    double x = c.uniform(0, c.image.cols), y = c.uniform(0, c.image.rows);
    if (on_outlines && !c.truth.empty()) {
      const TrueEllipse& e = c.truth[i % c.truth.size()];
      const double t = c.uniform(0, 2 * M_PI), ca = std::cos(e.angle_rad), sa = std::sin(e.angle_rad);
      const double u = e.a * std::cos(t), v = e.b * std::sin(t);
      x = e.cx + u * ca - v * sa;
      y = e.cy + u * sa + v * ca;
    }
    const double t = c.uniform(0, M_PI);
    const cv::RotatedRect r(cv::Point2f(float(x), float(y)), cv::Size2f(float(l), float(w)),
                            float(t * 180 / M_PI));
    cv::Point2f v[4];
    r.points(v);
    std::vector<cv::Point> poly;
    for (const cv::Point2f& p : v) poly.emplace_back(cvRound(p.x * kOne), cvRound(p.y * kOne));
    const int grey = contrasting(c, background_at(c, x, y), 40);
    cv::fillConvexPoly(c.image, poly, cv::Scalar(grey), cv::LINE_AA, kShift);
    cv::fillConvexPoly(c.labels, poly, cv::Scalar(kOccluderLabel), cv::LINE_8, kShift);
  }
}

// Lines, polygons, text and a texture patch; with label set they occlude what is below.
void clutter(Canvas& c, int amount, bool label) {
  const double W = c.image.cols, H = c.image.rows, s = c.scale;
  for (int i = 0; i < amount; ++i) {
    const int what = c.integer(0, 3);
    const double x = c.uniform(0, W), y = c.uniform(0, H);
    const int grey = contrasting(c, background_at(c, x, y), 40);
    cv::Mat stamp(c.image.size(), CV_8UC1, cv::Scalar(0));
    if (what == 0) {  // a straight line
      const double t = c.uniform(0, M_PI), l = c.uniform(40, 400) * s;
      const cv::Point p(cvRound((x - l * std::cos(t)) * kOne), cvRound((y - l * std::sin(t)) * kOne));
      const cv::Point q(cvRound((x + l * std::cos(t)) * kOne), cvRound((y + l * std::sin(t)) * kOne));
      const int th = c.integer(1, 4);
      cv::line(c.image, p, q, cv::Scalar(grey), th, cv::LINE_AA, kShift);
      cv::line(stamp, p, q, cv::Scalar(255), th, cv::LINE_8, kShift);
    } else if (what == 1) {  // a filled polygon of 3 to 6 corners
      const int corners = c.integer(3, 6);
      const double r = c.uniform(12, 70) * s, t0 = c.uniform(0, 2 * M_PI);
      std::vector<cv::Point> poly;
      for (int k = 0; k < corners; ++k) {
        const double t = t0 + 2 * M_PI * k / corners + c.uniform(-0.3, 0.3);
        const double rr = r * c.uniform(0.7, 1.3);
        poly.emplace_back(cvRound((x + rr * std::cos(t)) * kOne), cvRound((y + rr * std::sin(t)) * kOne));
      }
      cv::fillPoly(c.image, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(grey),
                   cv::LINE_AA, kShift);
      cv::fillPoly(stamp, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_8,
                   kShift);
    } else if (what == 2) {  // text
      // Letters and digits, less those whose outline is an ellipse (O, o, Q, 0).
      static const char kLetters[] = "ABCDEFGHIJKLMNPRSTUVWXYZabcdefghijklmnpqrstuvwxyz123456789";
      std::string text;
      const int n = c.integer(3, 10);
      for (int k = 0; k < n; ++k) text += kLetters[c.integer(0, int(sizeof kLetters) - 2)];
      const double size = c.uniform(0.4, 1.2) * s;
      const int th = std::max(1, int(std::lround(size * 2)));
      const int font = c.integer(0, 1) ? cv::FONT_HERSHEY_SIMPLEX : cv::FONT_HERSHEY_DUPLEX;
      cv::putText(c.image, text, cv::Point(int(x), int(y)), font, size, cv::Scalar(grey), th,
                  cv::LINE_AA);
      cv::putText(stamp, text, cv::Point(int(x), int(y)), font, size, cv::Scalar(255), th,
                  cv::LINE_8);
    } else {  // a textured rectangle: blurred noise
      const int w = int(c.uniform(40, 160) * s), h = int(c.uniform(40, 160) * s);
      const cv::Rect r = cv::Rect(int(x), int(y), w, h) & cv::Rect(0, 0, int(W), int(H));
      if (r.area() == 0) continue;
      cv::Mat patch(r.size(), CV_32F);
      cv::RNG noise(c.rng());
      noise.fill(patch, cv::RNG::NORMAL, 0, 40);
      cv::GaussianBlur(patch, patch, cv::Size(0, 0), c.uniform(0.8, 3));
      patch += grey;
      patch.convertTo(c.image(r), CV_8U);
      stamp(r).setTo(255);
    }
    if (label) c.labels.setTo(cv::Scalar(kOccluderLabel), stamp);
  }
}

void add_noise(Canvas& c, double sigma) {
  cv::Mat n(c.image.size(), CV_16S);
  cv::RNG noise(c.rng());
  noise.fill(n, cv::RNG::NORMAL, 0, sigma);
  cv::Mat sum;
  c.image.convertTo(sum, CV_16S);
  sum += n;
  sum.convertTo(c.image, CV_8U);
}

// Marks ellipses whose visible outline is under kVisibleOutline, on the image before any
// noise or degradation. A filled ellipse's outline point shows where the label just inside
// is its own and the one just outside is not, and their grey levels differ by kVisibleStep;
// an outlined one's, where its stroke is its own and differs from what is outside.
void mark_hidden(Canvas& c) {
  const int W = c.labels.cols, H = c.labels.rows;
  auto label_at = [&](double x, double y) -> int {
    const int ix = int(std::lround(x)), iy = int(std::lround(y));
    if (ix < 0 || iy < 0 || ix >= W || iy >= H) return -1;
    return c.labels.at<unsigned short>(iy, ix);
  };
  for (size_t k = 0; k < c.truth.size(); ++k) {
    TrueEllipse& e = c.truth[k];
    const int own = int(k + 1);
    const int samples = 360;
    int visible = 0;
    const double ca = std::cos(e.angle_rad), sa = std::sin(e.angle_rad);
    for (int i = 0; i < samples; ++i) {
      const double t = 2 * M_PI * i / samples;
      auto point = [&](double d) {
        const double u = (e.a + d) * std::cos(t), v = (e.b + d) * std::sin(t);
        return cv::Point2d(e.cx + u * ca - v * sa, e.cy + u * sa + v * ca);
      };
      auto at = [&](double d) { return label_at(point(d).x, point(d).y); };
      // The grey levels on the two sides differ: a shape of the background's grey hides it.
      auto step_at = [&](double d_in, double d_out) {
        const cv::Point2d p = point(d_in), q = point(d_out);
        return std::abs(int(c.image.at<unsigned char>(int(std::lround(p.y)), int(std::lround(p.x)))) -
                        int(c.image.at<unsigned char>(int(std::lround(q.y)), int(std::lround(q.x))))) >= kVisibleStep;
      };
      if (c.thickness[k] < 0) {
        const int in = at(-1.5), out = at(1.5);
        if (in == own && out != own && out != -1 && step_at(-1.5, 1.5)) ++visible;
      } else if (at(0) == own && at(-0.5 * c.thickness[k] - 1.5) != -1 &&
                 at(0.5 * c.thickness[k] + 1.5) != -1 &&
                 step_at(0, 0.5 * c.thickness[k] + 1.5)) {
        ++visible;
      }
    }
    e.ignore = visible < kVisibleOutline * samples;
  }
}

void perspective(Canvas& c) {
  const int W = c.image.cols, H = c.image.rows;
  const double s = c.scale;
  // The plane: a textured square seen from above, with a grid of discs on it.
  const int side = int(700 * s);
  cv::Mat plane(side, side, CV_32F);
  cv::RNG noise(c.rng());
  noise.fill(plane, cv::RNG::NORMAL, 0, 30);
  cv::GaussianBlur(plane, plane, cv::Size(0, 0), 2.5 * s);
  plane += c.integer(80, 170);
  cv::Mat plane8;
  plane.convertTo(plane8, CV_8U);
  std::vector<std::array<double, 3>> discs;
  const int n = c.integer(2, 4);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double r = c.uniform(30, 70) * s * 3.0 / n;
      const double x = side * (i + 0.5) / n + c.uniform(-0.1, 0.1) * side / n;
      const double y = side * (j + 0.5) / n + c.uniform(-0.1, 0.1) * side / n;
      const int grey = contrasting(c, 128, 70);
      cv::circle(plane8, cv::Point(cvRound(x * kOne), cvRound(y * kOne)), cvRound(r * kOne),
                 cv::Scalar(grey), -1, cv::LINE_AA, kShift);
      discs.push_back({std::round(x * kOne) / kOne, std::round(y * kOne) / kOne,
                       std::round(r * kOne) / kOne * polygon_scale(std::round(r * kOne) / kOne) +
                           kFillGrowth});
    }
  }
  // Its corners go to a trapezoid-like quadrilateral in the image: a tilted view.
  const double inset = c.uniform(0.1, 0.3) * W;
  const cv::Point2f src[4] = {{0, 0}, {float(side), 0}, {float(side), float(side)}, {0, float(side)}};
  cv::Point2f dst[4] = {{float(inset), float(c.uniform(0.02, 0.15) * H)},
                        {float(W - inset * c.uniform(0.5, 1.5)), float(c.uniform(0.02, 0.15) * H)},
                        {float(W - c.uniform(0, 0.05) * W), float(H - c.uniform(0.02, 0.1) * H)},
                        {float(c.uniform(0, 0.05) * W), float(H - c.uniform(0.02, 0.1) * H)}};
  if (c.integer(0, 1)) {  // tilted the other way
    for (cv::Point2f& p : dst) p.y = float(H - 1 - p.y);
    std::swap(dst[0], dst[3]);
    std::swap(dst[1], dst[2]);
  }
  const cv::Mat Hm = cv::getPerspectiveTransform(src, dst);
  cv::warpPerspective(plane8, c.image, Hm, c.image.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(c.integer(20, 60)));
  // Each circle's image: C' = H⁻ᵀ C H⁻¹.
  Eigen::Matrix3d Hh;
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) Hh(r, q) = Hm.at<double>(r, q);
  const Eigen::Matrix3d Hi = Hh.inverse();
  for (const auto& d : discs) {
    Eigen::Matrix3d C;
    C << 1, 0, -d[0], 0, 1, -d[1], -d[0], -d[1], d[0] * d[0] + d[1] * d[1] - d[2] * d[2];
    const Eigen::Matrix3d Ci = Hi.transpose() * C * Hi;
    EllipseFitting::Vector6d theta;
    theta << Ci(0, 0), Ci(0, 1), Ci(1, 1), Ci(0, 2), Ci(1, 2), Ci(2, 2);
    Eigen::Vector2d centre;
    double a, b, angle;
    if (!EllipseFitting::conic_to_ellipse(theta, 1.0, centre, a, b, angle)) continue;
    TrueEllipse e{centre.x(), centre.y(), a, b, angle};
    // Fully inside the image and on the plane: visible; else left to the visibility count.
    const double reach = a + 2;
    e.ignore = !(centre.x() > reach && centre.y() > reach && centre.x() < W - reach &&
                 centre.y() < H - reach);
    c.truth.push_back(e);
    c.thickness.push_back(-1);
  }
}

}  // namespace

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::plain: return "plain";
    case Kind::rings: return "rings";
    case Kind::overlap: return "overlap";
    case Kind::occlusion: return "occlusion";
    case Kind::border: return "border";
    case Kind::clutter: return "clutter";
    case Kind::clutter_only: return "clutter-only";
    case Kind::degraded: return "degraded";
    case Kind::perspective: return "perspective";
    case Kind::small: return "small";
  }
  return "?";
}

Scene make_scene(Kind kind, int width, int height, unsigned seed) {
  Canvas c;
  c.rng.seed(seed * 7919u + static_cast<unsigned>(kind) * 104729u + 17u);
  c.image = cv::Mat(height, width, CV_8UC1);
  c.labels = cv::Mat(height, width, CV_16UC1, cv::Scalar(0));
  c.scale = std::min(width / 640.0, height / 480.0);
  fill_background(c);
  double noise = c.uniform(2, 4);
  switch (kind) {
    case Kind::plain:
      add_ellipses(c, c.integer(1, 2), 60, 230, true, -1);
      add_ellipses(c, c.integer(2, 4), 8, 60, true, -1);
      break;
    case Kind::rings:
      add_ellipses(c, c.integer(3, 6), 15, 150, true, c.integer(2, 4));
      break;
    case Kind::overlap:
      add_ellipses(c, c.integer(5, 8), 15, 120, false, -1);
      break;
    case Kind::occlusion:
      add_ellipses(c, c.integer(3, 5), 20, 150, true, -1);
      occluding_bars(c, static_cast<int>(c.truth.size()) + c.integer(0, 2), true);
      break;
    case Kind::border:
      add_ellipses(c, c.integer(3, 5), 20, 200, true, -1, true);
      break;
    case Kind::clutter:
      clutter(c, 8, false);
      add_ellipses(c, c.integer(3, 5), 10, 150, true, -1);
      clutter(c, 6, true);
      break;
    case Kind::clutter_only:
      clutter(c, 16, false);
      break;
    case Kind::degraded: {
      add_ellipses(c, c.integer(3, 5), 12, 150, true, -1);
      mark_hidden(c);
      // Low contrast: the whole image squeezed towards its mean.
      const double keep = c.uniform(0.25, 0.45);
      c.image.convertTo(c.image, CV_8U, keep, 128 * (1 - keep));
      cv::GaussianBlur(c.image, c.image, cv::Size(0, 0), c.uniform(1.0, 2.0));
      add_noise(c, c.uniform(4, 7));
      std::vector<unsigned char> jpeg;
      cv::imencode(".jpg", c.image, jpeg, {cv::IMWRITE_JPEG_QUALITY, c.integer(25, 45)});
      c.image = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
      return {c.image, c.truth};
    }
    case Kind::perspective:
      perspective(c);  // marks its own
      add_noise(c, noise);
      return {c.image, c.truth};
    case Kind::small:
      add_ellipses(c, c.integer(10, 20), 6, 15, true, -1);
      break;
  }
  mark_hidden(c);
  add_noise(c, noise);
  return {c.image, c.truth};
}

double ellipse_iou(const TrueEllipse& p, const TrueEllipse& q) {
  auto box = [](const TrueEllipse& e, double& x0, double& y0, double& x1, double& y1) {
    const double ca = std::cos(e.angle_rad), sa = std::sin(e.angle_rad);
    const double hx = std::hypot(e.a * ca, e.b * sa), hy = std::hypot(e.a * sa, e.b * ca);
    x0 = e.cx - hx;
    x1 = e.cx + hx;
    y0 = e.cy - hy;
    y1 = e.cy + hy;
  };
  double px0, py0, px1, py1, qx0, qy0, qx1, qy1;
  box(p, px0, py0, px1, py1);
  box(q, qx0, qy0, qx1, qy1);
  if (px1 < qx0 || qx1 < px0 || py1 < qy0 || qy1 < py0) return 0;
  const double x0 = std::min(px0, qx0), x1 = std::max(px1, qx1);
  const double y0 = std::min(py0, qy0), y1 = std::max(py1, qy1);
  const double h = std::max((x1 - x0) / 400, (y1 - y0) / 400);
  // (u, v) of a point in an ellipse's frame, scaled by its axes: inside when u² + v² ≤ 1.
  struct Frame {
    double cx, cy, ca, sa, ia, ib;
    explicit Frame(const TrueEllipse& e)
        : cx(e.cx), cy(e.cy), ca(std::cos(e.angle_rad)), sa(std::sin(e.angle_rad)),
          ia(1 / e.a), ib(1 / e.b) {}
    bool inside(double x, double y) const {
      const double u = ((x - cx) * ca + (y - cy) * sa) * ia;
      const double v = (-(x - cx) * sa + (y - cy) * ca) * ib;
      return u * u + v * v <= 1;
    }
  };
  const Frame fp(p), fq(q);
  long long both = 0, either = 0;
  for (double y = y0 + h / 2; y < y1; y += h) {
    for (double x = x0 + h / 2; x < x1; x += h) {
      const bool a = fp.inside(x, y), b = fq.inside(x, y);
      both += a && b;
      either += a || b;
    }
  }
  return either > 0 ? double(both) / either : 0;
}

}  // namespace detect_scenes
