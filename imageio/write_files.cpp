// imageio/write_files.cpp
//
// Writing encoded images to files, all or none: every image is encoded in memory first,
// then ToolkitFiles::write_all_or_none writes them (temporary files renamed over their
// targets once all are written; devices and FIFOs written in place; links followed).
#include <string_view>

#include "ImageIO.h"
#include "ToolkitFiles.h"

namespace ImageIO {

bool write_images(const std::vector<std::string>& paths, const std::vector<cv::Mat>& images,
                  std::string& error, int jpeg_quality) {
  if (paths.empty() || paths.size() != images.size()) {
    error = "as many images as file names are needed";
    return false;
  }
  std::vector<std::vector<unsigned char>> encoded(paths.size());
  std::vector<std::string_view> contents;
  for (size_t i = 0; i < paths.size(); ++i) {
    const Format format = output_format(paths[i]);
    if (format == Format::unknown) {
      error = paths[i] + ": no image format for this file name's extension (.png, .jpg)";
      return false;
    }
    std::string why;
    try {
      if (!encode_image(images[i], format, encoded[i], why, jpeg_quality)) {
        error = paths[i] + ": " + why;
        return false;
      }
    } catch (const std::bad_alloc&) {
      error = paths[i] + ": out of memory";
      return false;
    }
    contents.emplace_back(reinterpret_cast<const char*>(encoded[i].data()), encoded[i].size());
  }
  size_t failed;
  std::string why;
  if (ToolkitFiles::write_all_or_none(paths, contents, failed, why)) return true;
  error = paths[failed] + ": cannot write: " + why;
  return false;
}

bool write_image(const std::string& path, const cv::Mat& image, std::string& error,
                 int jpeg_quality) {
  return write_images({path}, {image}, error, jpeg_quality);
}

}  // namespace ImageIO
