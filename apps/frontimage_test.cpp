// apps/frontimage_test.cpp
//
// Shows "input.jpg", renders the front view of the plane of the circle whose image is the
// ellipse in "u.dat" (radius 300, focal length 600, f0 = 600) into an image twice the
// input's size in each direction, shows it and writes it to "output.jpg". Each window
// waits for a key.
//
// Exit status: 0 after "output.jpg" has been written; 1 when "u.dat" cannot be read (the
// reader's message, or none for a malformed line), when "input.jpg" cannot be loaded, or
// when the output image cannot be allocated, or when there is no display to show the
// windows on (a message on standard error). Every failure is decided before a window opens.
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "EllipseAnalysis.h"
#include "EllipseFitting.h"

namespace {

// The windows need a display: without one, the GUI toolkit behind them ends the process
// with an abort of its own when the first window is created.
bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main() {
  // OpenCV's own warning about a missing image would add to the reader's message; the
  // program says itself what went wrong.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  cv::Mat input = cv::imread("input.jpg", 1);

  Eigen::Matrix3d Q;
  char conic_file[] = "u.dat";
  if (!read_Q(conic_file, Q)) {
    input.release();
    return 1;
  }
  // Checked after the conic, so that a missing "u.dat" is reported by its reader alone.
  if (input.empty()) {
    std::cerr << "Cannot load image input.jpg" << std::endl;
    return 1;
  }

  std::cerr << "Q = \n" << Q << std::endl;

  // Allocated before any window opens: a size that cannot be doubled or allocated ends
  // the run with a message instead of an exception.
  cv::Mat output;
  const int max_int = std::numeric_limits<int>::max();
  bool allocated = input.rows <= max_int / 2 && input.cols <= max_int / 2;
  if (allocated) {
    try {
      output.create(2 * input.rows, 2 * input.cols, input.type());
      output.setTo(cv::Scalar::all(0));  // a failed rendering shows black, not garbage
    } catch (const cv::Exception&) {
      allocated = false;
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
  }
  if (!allocated) {
    std::cerr << "Cannot allocate the output image of " << 2.0 * input.cols << " x "
              << 2.0 * input.rows << " pixels" << std::endl;
    return 1;
  }

  if (!display_available()) {
    std::cerr << "Cannot show the windows: no display (DISPLAY is not set)" << std::endl;
    return 1;
  }

  cv::namedWindow("input", 257);  // auto-size | free ratio
  cv::imshow("input", input);
  cv::waitKey(0);

  // The result is not examined: a failed rendering leaves the black output.
  EllipseAnalysis::front_image_of_the_circle(Q, 300, input, output, 600, 600);

  cv::namedWindow("front image", 257);
  cv::imshow("front image", output);
  cv::waitKey(0);

  cv::imwrite("output.jpg", output);
  input.release();
  output.release();
  return 0;
}
