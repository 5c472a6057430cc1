// bench/svg_plot.h
//
// The small SVG plotting kit of the measurement programs (ellipse_accuracy,
// ellipse_coverage): formatting, a plot panel mapping data onto pixels, axes with round
// ticks, polylines broken at non-finite values, legend entries, the document head, and
// writing a file with a message on failure.
#ifndef ELLIPSE_TOOLKIT_SVG_PLOT_H
#define ELLIPSE_TOOLKIT_SVG_PLOT_H

#include <ostream>
#include <string>
#include <vector>

namespace svg_plot {

// snprintf of one number.
std::string fmt(const char* format, double v);
// &, <, >, " escaped for XML text and attributes.
std::string xml_escape(const std::string& s);
// Distinct colours for up to ten series, then repeated.
const char* colour(size_t k);
// A tick step of 1, 2 or 5 times a power of ten giving about `count` intervals over span.
double nice_step(double span, int count);

// One plot panel: data ranges mapped onto a pixel rectangle.
struct Panel {
  double left, top, width, height;
  double x0, x1, y0, y1;
  double px(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  double py(double y) const { return top + height - (y - y0) / (y1 - y0) * height; }
};

// The panel's frame, grid, tick labels, title and axis labels, and a clip path named id.
void draw_axes(std::ostream& s, const Panel& p, const std::string& id, const std::string& title,
               const std::string& xlabel, const std::string& ylabel);
// Writes the <polyline> of the collected points pts ("x,y " each), clipped to clip, and
// empties pts; nothing when pts is empty. Dashed lines are 2 wide, solid ones solid_width.
void flush_polyline(std::ostream& s, const std::string& clip, const char* stroke, bool dashed,
                    double solid_width, std::string& pts);
// A polyline through the finite points; a non-finite value breaks it.
void draw_series(std::ostream& s, const Panel& p, const std::string& clip,
                 const std::vector<double>& x, const std::vector<double>& y, const char* stroke,
                 bool dashed, bool markers);
void legend_entry(std::ostream& s, double x, double y, const char* stroke, bool dashed,
                  const std::string& label);
// <svg …> of w × h pixels with a white background.
std::string svg_head(int w, int h);
// Writes text to path; false with "PROGRAM: cannot write PATH" on standard error.
bool write_file(const std::string& program, const std::string& path, const std::string& text);

}  // namespace svg_plot

#endif  // ELLIPSE_TOOLKIT_SVG_PLOT_H
