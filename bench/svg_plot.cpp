// bench/svg_plot.cpp
//
// The small SVG plotting kit of the measurement programs: formatting, axes with round
// ticks, polylines, legends, the document head, and writing the result.
#include "svg_plot.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace svg_plot {

// The result is cut at 63 characters, and format must consume exactly one double.
std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Works character by character, so the ampersands it inserts are not escaped again. Apostrophes
// pass through, so attributes holding the result need double quotes.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

const char* colour(size_t k) {
  static const char* kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  // The modulus must match the table length; k = 12 gives entry 2 again.
  return kColours[k % 10];
}

double nice_step(double span, int count) {
  // The negated comparison also catches NaN, which would otherwise reach the logarithm.
  if (!(span > 0) || !std::isfinite(span)) return 1;
  const double raw = span / count;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  const double m = raw / p;
  // The cut points lie halfway between neighbouring steps. A span of 23 with count 5 gives raw =
  // 4.6, p = 1, m = 4.6 and so a step of 5.
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

void draw_axes(std::ostream& s, const Panel& p, const std::string& id, const std::string& title,
               const std::string& xlabel, const std::string& ylabel) {
  // draw_series refers to this clip path by name, so its clip argument must be the same id, unique
  // within the document.
  s << "<clipPath id=\"" << id << "\"><rect x=\"" << p.left << "\" y=\"" << p.top << "\" width=\""
    << p.width << "\" height=\"" << p.height << "\"/></clipPath>\n";
  // SVG paints in document order: this white fill must come before the grid or it would cover it.
  s << "<rect x=\"" << p.left << "\" y=\"" << p.top << "\" width=\"" << p.width << "\" height=\""
    << p.height << "\" fill=\"white\" stroke=\"#333\"/>\n";
  const double xs = nice_step(p.x1 - p.x0, 5), ys = nice_step(p.y1 - p.y0, 6);
  // Starts at the first multiple of xs inside the range. The 1e-9 slack keeps edge ticks: a
  // quotient of 3.0000000000000004 would otherwise round up to 4, and the repeated addition could
  // overshoot x1.
  for (double x = std::ceil(p.x0 / xs - 1e-9) * xs; x <= p.x1 + 1e-9 * xs; x += xs) {
    s << "<line x1=\"" << p.px(x) << "\" y1=\"" << p.top << "\" x2=\"" << p.px(x) << "\" y2=\""
      << p.top + p.height << "\" stroke=\"#ddd\"/>\n";
    // Repeated addition can leave something like 1e-17 at the origin, which is labelled 0.
    s << "<text x=\"" << p.px(x) << "\" y=\"" << p.top + p.height + 16
      << "\" text-anchor=\"middle\">" << fmt("%g", std::abs(x) < 1e-12 ? 0 : x) << "</text>\n";
  }
  for (double y = std::ceil(p.y0 / ys - 1e-9) * ys; y <= p.y1 + 1e-9 * ys; y += ys) {
    s << "<line x1=\"" << p.left << "\" y1=\"" << p.py(y) << "\" x2=\"" << p.left + p.width
      << "\" y2=\"" << p.py(y) << "\" stroke=\"#ddd\"/>\n";
    s << "<text x=\"" << p.left - 6 << "\" y=\"" << p.py(y) + 4 << "\" text-anchor=\"end\">"
      << fmt("%g", std::abs(y) < 1e-12 * ys ? 0 : y) << "</text>\n";
  }
  // The texts lie outside the panel, up to 36 pixels below it and 48 to its left, so the caller
  // has to leave margins.
  s << "<text x=\"" << p.left + p.width / 2 << "\" y=\"" << p.top - 10
    << "\" text-anchor=\"middle\" font-weight=\"bold\">" << xml_escape(title) << "</text>\n";
  s << "<text x=\"" << p.left + p.width / 2 << "\" y=\"" << p.top + p.height + 36
    << "\" text-anchor=\"middle\">" << xml_escape(xlabel) << "</text>\n";
  // Translating first makes the text turn about its own anchor instead of the image origin.
  s << "<text transform=\"translate(" << p.left - 48 << "," << p.top + p.height / 2
    << ") rotate(-90)\" text-anchor=\"middle\">" << xml_escape(ylabel) << "</text>\n";
}

void flush_polyline(std::ostream& s, const std::string& clip, const char* stroke, bool dashed,
                    double solid_width, std::string& pts) {
  if (!pts.empty())
    s << "<polyline clip-path=\"url(#" << clip << ")\" fill=\"none\" stroke=\"" << stroke
      << "\" stroke-width=\"" << (dashed ? 2 : solid_width) << "\""
      << (dashed ? " stroke-dasharray=\"7,5\"" : "") << " points=\"" << pts << "\"/>\n";
  pts.clear();
}

// y needs at least as many elements as x, because the loop runs over x and indexes both.
void draw_series(std::ostream& s, const Panel& p, const std::string& clip,
                 const std::vector<double>& x, const std::vector<double>& y, const char* stroke,
                 bool dashed, bool markers) {
  std::string pts;
  auto flush = [&]() { flush_polyline(s, clip, stroke, dashed, 1.6, pts); };
  for (size_t i = 0; i < x.size(); ++i) {
    // Ends the current run: y = 1, 2, NaN, 3, 4 gives two polylines with a gap between them.
    if (!std::isfinite(y[i])) {
      flush();
      continue;
    }
    // Points beyond the y range stay in the line, so it leaves the panel at the right slope and
    // the clip path cuts it.
    pts += fmt("%.2f", p.px(x[i])) + "," + fmt("%.2f", p.py(y[i])) + " ";
    // Circles carry no clip path, hence the explicit y test.
    if (markers && y[i] >= p.y0 && y[i] <= p.y1)
      s << "<circle cx=\"" << fmt("%.2f", p.px(x[i])) << "\" cy=\"" << fmt("%.2f", p.py(y[i]))
        << "\" r=\"2.6\" fill=\"" << stroke << "\"/>\n";
  }
  // The last run has no non-finite value after it to trigger its output.
  flush();
}

// (x, y) is the left end of the sample line and the baseline of the text.
void legend_entry(std::ostream& s, double x, double y, const char* stroke, bool dashed,
                  const std::string& label) {
  s << "<line x1=\"" << x << "\" y1=\"" << y - 4 << "\" x2=\"" << x + 28 << "\" y2=\"" << y - 4
    << "\" stroke=\"" << stroke << "\" stroke-width=\"2\""
    << (dashed ? " stroke-dasharray=\"7,5\"" : "") << "/>\n";
  s << "<text x=\"" << x + 34 << "\" y=\"" << y << "\">" << xml_escape(label) << "</text>\n";
}

namespace {
const char kSvgHead[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
    "font-family=\"sans-serif\" font-size=\"12\">\n"
    "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n";

}  // namespace

// The svg element is left open; the caller appends the content and the closing tag.
std::string svg_head(int w, int h) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kSvgHead, w, h, w, h);
  return buf;
}

bool write_file(const std::string& program, const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  // Closing flushes the buffer, so a late write error shows in the test below, as does a failed
  // open.
  f.close();
  if (!f) {
    std::cerr << program << ": cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace svg_plot
