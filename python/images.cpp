// python/images.cpp
//
// numpy images to and from cv::Mat (images.h).
#include "images.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ellipse_python {

namespace {

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Shares the memory of an array already of dtype T in C order; a strided or Fortran-ordered one is
// copied into packed rows.
template <typename T>
py::array contiguous(const py::array& a) {
  return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
}

}  // namespace

ImageView to_image(const py::handle& obj, bool allow_16bit, const char* what) {
  const std::string name = what;
  const char* dtypes = allow_16bit ? "uint8 or uint16" : "uint8";
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(name + " must be a numpy array of dtype " + dtypes);
  py::array a = py::reinterpret_borrow<py::array>(obj);
  // check_ compares the dtype alone, so int64 or float images are refused rather than cast, and
  // the later conversion can change only the layout.
  const bool u8 = py::array_t<std::uint8_t>::check_(a);
  const bool u16 = allow_16bit && py::array_t<std::uint16_t>::check_(a);
  if (!u8 && !u16)
    throw py::type_error(name + " must have dtype " + dtypes + ", not " +
                         std::string(py::str(a.dtype())));
  // Other dimension counts get 1 here and are turned away by the ndim test below; (H, W, 1) is
  // treated like (H, W).
  const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  if (!(a.ndim() == 2 || a.ndim() == 3) ||
      !(channels == 1 || channels == 3 || channels == 4))
    throw py::value_error(name + " must have shape (H, W), (H, W, 3) or (H, W, 4), not " +
                          shape_text(a));
  if (a.shape(0) == 0 || a.shape(1) == 0)
    throw py::value_error(name + " is empty: shape " + shape_text(a));
  if (a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
    throw py::value_error(name + " is too large: shape " + shape_text(a));
  ImageView view;
  view.keep = u8 ? contiguous<std::uint8_t>(a) : contiguous<std::uint16_t>(a);
  if (!view.keep) throw py::error_already_set();
  const int type = CV_MAKETYPE(u8 ? CV_8U : CV_16U, static_cast<int>(channels));
  // No row step is passed, so OpenCV takes the rows as packed: 640 columns of 3-channel uint8 make
  // 1920 bytes. That holds for `keep` but not for a strided `a`, so the pointer must come from
  // `keep`.
  view.mat = cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), type,
                     const_cast<void*>(view.keep.data()));  // read only
  return view;
}

py::array from_image(const cv::Mat& mat) {
  std::vector<py::ssize_t> shape = {mat.rows, mat.cols};
  if (mat.channels() > 1) shape.push_back(mat.channels());
  py::array_t<std::uint8_t> out(shape);
  // Row by row, because a Mat that views part of a larger one has gaps between its rows. `out` has
  // one byte per channel value, so the matrix must be 8-bit.
  const size_t row = static_cast<size_t>(mat.cols) * mat.elemSize();
  for (int i = 0; i < mat.rows; ++i) std::memcpy(out.mutable_data(i), mat.ptr(i), row);
  return std::move(out);
}

}  // namespace ellipse_python
