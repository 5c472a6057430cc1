// detection/edges.cpp
//
// Edge pixels of a grey image with sub-pixel positions and gradient directions. OpenCV
// does the filtering (Gaussian smoothing, Sobel); Canny's suppression and hysteresis on the
// L2 magnitude are done here, to the bit as cv::Canny does them, on squared magnitudes that
// the sub-pixel step and the median use again. The thresholds come from the image: the
// median gradient magnitude is the noise and texture level of most images (most pixels are
// not on an edge), so an edge must stand well above it. Each edge pixel is then moved along
// the quantised gradient direction to the vertex of the parabola through the three
// magnitudes there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detection_stages.h"

namespace EllipseDetection {
namespace stages {

namespace {

constexpr double kHighOverMedian = 3.0;  // a median-level gradient is noise or texture
constexpr double kLowOverHigh = 0.4;
constexpr int kHistogramBins = 2048;     // magnitudes above are counted in the last bin

#if !defined(__SSE2__)
// Index of the first byte in memory order that is not zero, of a word that is not zero.
inline int first_set_byte(uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_clzll(word) / 8;
#else
  return __builtin_ctzll(word) / 8;
#endif
}
#endif

// Median of the L2 gradient magnitude over every other row and column, from the squared
// magnitudes (padded by one pixel all round, see find_edges). The squares are below 2^24, so
// float holds them and sqrtf sees the same number as from the gradients' own floats.
double median_magnitude(const int* squared, size_t step, int rows, int cols) {
  // Two histograms, alternate samples in each: a run of samples in one bin (flat ground)
  // would otherwise wait on each increment's store before the next one's load.
  std::vector<int> histograms(2 * kHistogramBins, 0);
  int* const first = histograms.data();
  int* const second = first + kHistogramBins;
  long long count = 0;
  for (int y = 1; y < rows - 1; y += 2) {
    const int* m2 = squared + size_t(y + 1) * step + 1;
    int x = 1;
#if defined(__SSE2__)
    // Four samples at a time (columns x, x + 2, x + 4, x + 6): the same conversions and
    // correctly rounded square roots, lane by lane.
    const __m128i last_bin = _mm_set1_epi32(kHistogramBins - 1);
    for (; x + 8 <= cols; x += 8) {
      const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m2 + x)));
      const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m2 + x + 4)));
      const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      __m128i bins = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(even)));
      const __m128i over = _mm_cmpgt_epi32(bins, last_bin);
      bins = _mm_or_si128(_mm_andnot_si128(over, bins), _mm_and_si128(over, last_bin));
      alignas(16) int bin[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(bin), bins);
      ++first[bin[0]];
      ++second[bin[1]];
      ++first[bin[2]];
      ++second[bin[3]];
      count += 4;
    }
#endif
    for (; x < cols - 1; x += 2) {
      const int m = static_cast<int>(std::sqrt(float(m2[x])));
      ++first[std::min(m, kHistogramBins - 1)];
      ++count;
    }
  }
  long long seen = 0;
  for (int m = 0; m < kHistogramBins; ++m) {
    seen += first[m] + second[m];
    if (2 * seen >= count) return m + 0.5;
  }
  return 0;
}

// Image-sized buffers kept per thread from one call to the next. A fresh buffer of a
// megabyte comes from the system as untouched pages, each faulted in on its first write,
// and given back when freed: a tenth of the detector's time on a 640 × 480 image went to
// that. A buffer is handed out only while nothing but this store holds it (two edge maps,
// full and half resolution, live at once, and an edge map may outlive the call), and what
// is kept is bounded (kMaxKeptBytes; larger images' buffers are not kept).
class Scratch {
 public:
  // A matrix of that size and type that nobody else holds (its contents undefined).
  cv::Mat matrix(int rows, int cols, int type) {
    for (const cv::Mat& m : kept_) {
      if (m.rows == rows && m.cols == cols && m.type() == type && m.u->refcount == 1) return m;
    }
    cv::Mat m(rows, cols, type);
    const size_t size = m.total() * m.elemSize();
    if (size > kMaxKeptBytes) return m;
    kept_.push_back(m);
    kept_bytes_ += size;
    // Over the bound, the oldest buffers that are free go.
    for (size_t i = 0; i < kept_.size() && kept_bytes_ > kMaxKeptBytes;) {
      if (kept_[i].u->refcount == 1) {
        kept_bytes_ -= kept_[i].total() * kept_[i].elemSize();
        kept_.erase(kept_.begin() + i);
      } else {
        ++i;
      }
    }
    return m;
  }
  // An array of rows × cols ints that nobody else holds (its contents undefined).
  std::shared_ptr<int[]> ints(int rows, int cols) {
    cv::Mat m = matrix(rows, cols, CV_32SC1);
    int* p = m.ptr<int>();
    return std::shared_ptr<int[]>(p, [m](int*) {});  // holds m while the array is in use
  }

 private:
  // Kept in all: a 640 × 480 image's buffers, both scales, take 4.3 MB.
  static constexpr size_t kMaxKeptBytes = size_t(24) << 20;
  std::vector<cv::Mat> kept_;
  size_t kept_bytes_ = 0;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// The squared L2 magnitudes of the gradients into a buffer with a border of one zero pixel
// all round (pixel (x, y) at row y + 1, column x + 1), so that every pixel's 8 neighbours are
// there to read; the products are exact (|dx|, |dy| < 2^15).
void squared_magnitudes(const cv::Mat& dx, const cv::Mat& dy, cv::Mat& squared) {
  const int rows = dx.rows, cols = dx.cols;
  std::memset(squared.ptr<int>(0), 0, squared.step[0]);
  std::memset(squared.ptr<int>(rows + 1), 0, squared.step[0]);
  for (int y = 0; y < rows; ++y) {
    const short* gx = dx.ptr<short>(y);
    const short* gy = dy.ptr<short>(y);
    int* m = squared.ptr<int>(y + 1);
    m[0] = 0;
    m[cols + 1] = 0;
    ++m;
    for (int x = 0; x < cols; ++x) m[x] = int(gx[x]) * gx[x] + int(gy[x]) * gy[x];
  }
}

void gaussian_blur_sigma1(const cv::Mat& grey, cv::Mat& smooth) {
  const int rows = grey.rows, cols = grey.cols;
  // The 7 taps of σ = 1 in 8 fractional bits (exp(−x²/2) normalised, rounded; they sum to
  // 256), the weights cv::GaussianBlur's fixed-point filter takes for 8-bit images.
  constexpr int k0 = 102, k1 = 62, k2 = 14, k3 = 1;
  // A row of 8 fractional bits: Σ k p ≤ 255 · 256 in 16 bits; kept less 2^15 (the sign bit
  // flipped), so that the column pass multiplies them as signed 16-bit numbers.
  std::vector<unsigned char> padded(size_t(cols) + 6 + 16);
  std::vector<short> ring(size_t(7) * (cols + 8));
  const size_t ring_step = size_t(cols) + 8;
  auto row_pass = [&](int y) {
    const unsigned char* const src = grey.ptr<unsigned char>(y);
    unsigned char* const p = padded.data() + 3;  // p[-3] … p[cols + 2]
    std::memcpy(p, src, size_t(cols));
    for (int i = 1; i <= 3; ++i) {
      p[-i] = src[0];
      p[cols - 1 + i] = src[cols - 1];
    }
    short* const h = ring.data() + size_t(y % 7) * ring_step;
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), flip = _mm_set1_epi16(short(0x8000));
    for (; x + 8 <= cols; x += 8) {
      auto at = [&](int o) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x + o)), zero);
      };
      __m128i sum = _mm_mullo_epi16(at(0), _mm_set1_epi16(k0));
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_add_epi16(at(-1), at(1)), _mm_set1_epi16(k1)));
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_add_epi16(at(-2), at(2)), _mm_set1_epi16(k2)));
      sum = _mm_add_epi16(sum, _mm_add_epi16(at(-3), at(3)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h + x), _mm_xor_si128(sum, flip));
    }
#endif
    for (; x < cols; ++x) {
      const int sum = k0 * p[x] + k1 * (p[x - 1] + p[x + 1]) + k2 * (p[x - 2] + p[x + 2]) +
                      k3 * (p[x - 3] + p[x + 3]);
      h[x] = static_cast<short>(sum - 32768);
    }
  };
  // Σ k (h − 2^15) = Σ k h − 2^15 · 256; then rounded to whole grey levels (16 bits).
  constexpr int kBack = (32768 << 8) + (1 << 15);
  int made = 0;  // rows through the row pass
  for (int y = 0; y < rows; ++y) {
    for (; made <= std::min(y + 3, rows - 1); ++made) row_pass(made);
    const short* r[7];
    for (int j = -3; j <= 3; ++j) {
      const int from = std::min(std::max(y + j, 0), rows - 1);
      r[j + 3] = ring.data() + size_t(from % 7) * ring_step;
    }
    unsigned char* const out = smooth.ptr<unsigned char>(y);
    int x = 0;
#if defined(__SSE2__)
    const __m128i k01 = _mm_set_epi16(k2, k3, k2, k3, k2, k3, k2, k3);  // (r0, r1): k3, k2
    const __m128i k23 = _mm_set_epi16(k0, k1, k0, k1, k0, k1, k0, k1);  // (r2, r3): k1, k0
    const __m128i k45 = _mm_set_epi16(k2, k1, k2, k1, k2, k1, k2, k1);  // (r4, r5): k1, k2
    const __m128i k6 = _mm_set_epi16(0, k3, 0, k3, 0, k3, 0, k3);       // (r6, 0): k3
    const __m128i back = _mm_set1_epi32(kBack), zero = _mm_setzero_si128();
    for (; x + 8 <= cols; x += 8) {
      auto load = [&](int j) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r[j] + x)); };
      const __m128i a0 = load(0), a1 = load(1), a2 = load(2), a3 = load(3), a4 = load(4),
                    a5 = load(5), a6 = load(6);
      __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a0, a1), k01),
                                 _mm_madd_epi16(_mm_unpacklo_epi16(a2, a3), k23));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a4, a5), k45));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a6, zero), k6));
      __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a0, a1), k01),
                                 _mm_madd_epi16(_mm_unpackhi_epi16(a2, a3), k23));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a4, a5), k45));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a6, zero), k6));
      lo = _mm_srli_epi32(_mm_add_epi32(lo, back), 16);
      hi = _mm_srli_epi32(_mm_add_epi32(hi, back), 16);
      const __m128i grey16 = _mm_packs_epi32(lo, hi);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(grey16, zero));
    }
#endif
    for (; x < cols; ++x) {
      const int sum = k3 * (r[0][x] + r[6][x]) + k2 * (r[1][x] + r[5][x]) +
                      k1 * (r[2][x] + r[4][x]) + k0 * r[3][x];
      out[x] = static_cast<unsigned char>((sum + kBack) >> 16);
    }
  }
}

void sobel_with_squares(const cv::Mat& grey, cv::Mat& dx, cv::Mat& dy, cv::Mat& squared) {
  const int rows = grey.rows, cols = grey.cols;
  // A row's column sums, the rows above and below replicated past the border: the vertical
  // smoothing a + 2b + c and difference c − a, with a column more at each end (replicated
  // too) for the horizontal pass. Sobel's sums are exact in 16 bits, so these are
  // cv::spatialGradient's numbers whatever the order of the additions.
  std::vector<short> sums(2 * size_t(cols + 2));
  short* const __restrict smooth = sums.data() + 1;
  short* const __restrict diff = smooth + cols + 2;
  std::memset(squared.ptr<int>(0), 0, squared.step[0]);
  std::memset(squared.ptr<int>(rows + 1), 0, squared.step[0]);
  for (int y = 0; y < rows; ++y) {
    const unsigned char* const __restrict a = grey.ptr<unsigned char>(std::max(y - 1, 0));
    const unsigned char* const __restrict b = grey.ptr<unsigned char>(y);
    const unsigned char* const __restrict c = grey.ptr<unsigned char>(std::min(y + 1, rows - 1));
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= cols; x += 16) {
      auto load = [&](const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      };
      const __m128i zero = _mm_setzero_si128();
      const __m128i va = load(a), vb = load(b), vc = load(c);
      const __m128i a0 = _mm_unpacklo_epi8(va, zero), a1 = _mm_unpackhi_epi8(va, zero);
      const __m128i b0 = _mm_unpacklo_epi8(vb, zero), b1 = _mm_unpackhi_epi8(vb, zero);
      const __m128i c0 = _mm_unpacklo_epi8(vc, zero), c1 = _mm_unpackhi_epi8(vc, zero);
      auto store = [&](short* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
      store(smooth + x, _mm_add_epi16(_mm_add_epi16(a0, c0), _mm_add_epi16(b0, b0)));
      store(smooth + x + 8, _mm_add_epi16(_mm_add_epi16(a1, c1), _mm_add_epi16(b1, b1)));
      store(diff + x, _mm_sub_epi16(c0, a0));
      store(diff + x + 8, _mm_sub_epi16(c1, a1));
    }
#endif
    for (; x < cols; ++x) {
      smooth[x] = static_cast<short>(a[x] + 2 * b[x] + c[x]);
      diff[x] = static_cast<short>(c[x] - a[x]);
    }
    smooth[-1] = smooth[0];
    smooth[cols] = smooth[cols - 1];
    diff[-1] = diff[0];
    diff[cols] = diff[cols - 1];
    short* const __restrict gx = dx.ptr<short>(y);
    short* const __restrict gy = dy.ptr<short>(y);
    int* const __restrict m = squared.ptr<int>(y + 1) + 1;
    m[-1] = 0;
    m[cols] = 0;
    x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= cols; x += 8) {
      auto load = [&](const short* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      };
      const __m128i sx = _mm_sub_epi16(load(smooth + 1), load(smooth - 1));
      const __m128i d = load(diff);
      const __m128i sy = _mm_add_epi16(_mm_add_epi16(load(diff - 1), load(diff + 1)), _mm_add_epi16(d, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(gx + x), sx);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(gy + x), sy);
      const __m128i lo = _mm_unpacklo_epi16(sx, sy), hi = _mm_unpackhi_epi16(sx, sy);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m + x), _mm_madd_epi16(lo, lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m + x + 4), _mm_madd_epi16(hi, hi));
    }
#endif
    for (; x < cols; ++x) {
      const short sx = static_cast<short>(smooth[x + 1] - smooth[x - 1]);
      const short sy = static_cast<short>(diff[x - 1] + 2 * diff[x] + diff[x + 1]);
      gx[x] = sx;
      gy[x] = sy;
      m[x] = int(sx) * sx + int(sy) * sy;
    }
  }
}

namespace {

#if defined(__SSE2__)
// The suppression of four pixels x … x + 3 of a row (the scalar loop of suppress_and_link,
// lane by lane): their states, 1, 0 or 2, in four 32-bit lanes. ax, ay, differ: |dx|, |dy|
// and whether their signs differ, widened to 32 bits.
inline __m128i suppress4(const int* above, const int* here, const int* below, int x,
                         __m128i ax, __m128i ay, __m128i tan22x, __m128i differ, __m128i low,
                         __m128i high) {
  auto load = [](const int* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i m = load(here + x);
  const __m128i ay_shifted = _mm_slli_epi32(ay, 15);
  const __m128i horizontal = _mm_cmplt_epi32(ay_shifted, tan22x);
  const __m128i vertical = _mm_cmpgt_epi32(ay_shifted, _mm_add_epi32(tan22x, _mm_slli_epi32(ax, 16)));
  const __m128i diagonal = _mm_andnot_si128(_mm_or_si128(horizontal, vertical), _mm_set1_epi32(-1));
  // m > before and m >= after (m > after on the diagonals).
  const __m128i along_x = _mm_andnot_si128(_mm_cmpgt_epi32(load(here + x + 1), m),
                                           _mm_cmpgt_epi32(m, load(here + x - 1)));
  const __m128i along_y = _mm_andnot_si128(_mm_cmpgt_epi32(load(below + x), m),
                                           _mm_cmpgt_epi32(m, load(above + x)));
  const __m128i falling = _mm_and_si128(_mm_cmpgt_epi32(m, load(above + x - 1)),
                                        _mm_cmpgt_epi32(m, load(below + x + 1)));
  const __m128i rising = _mm_and_si128(_mm_cmpgt_epi32(m, load(above + x + 1)),
                                       _mm_cmpgt_epi32(m, load(below + x - 1)));
  const __m128i on_diagonal = _mm_or_si128(_mm_and_si128(differ, rising),
                                           _mm_andnot_si128(differ, falling));
  __m128i peak = _mm_or_si128(_mm_or_si128(_mm_and_si128(horizontal, along_x),
                                           _mm_and_si128(vertical, along_y)),
                              _mm_and_si128(diagonal, on_diagonal));
  peak = _mm_and_si128(peak, _mm_cmpgt_epi32(m, low));
  const __m128i strong = _mm_and_si128(peak, _mm_cmpgt_epi32(m, high));
  return _mm_or_si128(_mm_andnot_si128(peak, _mm_set1_epi32(1)),
                      _mm_and_si128(strong, _mm_set1_epi32(2)));
}
#endif

}  // namespace

void suppress_and_link(const cv::Mat& dx, const cv::Mat& dy, const cv::Mat& squared,
                       double low_threshold, double high_threshold, cv::Mat& map_buffer,
                       cv::Mat& edges) {
  const int rows = dx.rows, cols = dx.cols;
  // The thresholds as cv::Canny takes them for the L2 magnitude: ordered, capped, squared
  // and rounded down, and compared strictly.
  if (low_threshold > high_threshold) std::swap(low_threshold, high_threshold);
  low_threshold = std::min(32767.0, low_threshold);
  high_threshold = std::min(32767.0, high_threshold);
  if (low_threshold > 0) low_threshold *= low_threshold;
  if (high_threshold > 0) high_threshold *= high_threshold;
  const int low = static_cast<int>(std::floor(low_threshold));
  const int high = static_cast<int>(std::floor(high_threshold));

  // The state of each pixel, with a border of one pixel all round that is never an edge:
  // 1 not an edge, 0 a local maximum above low (an edge if linked to a strong one), 2 an
  // edge. tan 22.5° in fixed point with 15 fractional bits, as cv::Canny has it, decides
  // which neighbours a pixel is compared with.
  constexpr int kShift = 15;
  const int kTan22 = static_cast<int>(0.4142135623730950488016887242097 * (1 << kShift) + 0.5);
  const size_t map_step = map_buffer.step[0];
  const size_t m_step = squared.step1();
  unsigned char* const state = map_buffer.ptr<unsigned char>();
  std::memset(state, 1, map_step);
  std::memset(state + size_t(rows + 1) * map_step, 1, map_step);
  std::vector<unsigned char*> stack;
  stack.reserve(size_t(1) << 12);
  for (int y = 0; y < rows; ++y) {
    const int* above = squared.ptr<int>(y) + 1;
    const int* here = above + m_step;
    const int* below = here + m_step;
    const short* gx = dx.ptr<short>(y);
    const short* gy = dy.ptr<short>(y);
    unsigned char* s = state + size_t(y + 1) * map_step + 1;
    s[-1] = 1;
    s[cols] = 1;
    int x = 0;
#if defined(__SSE2__)
    // Eight pixels at a time, without branches (the direction test's would be mispredicted
    // every other pixel on textured rows); the few strong maxima found one by one after.
    {
      const __m128i zero = _mm_setzero_si128(), tan22 = _mm_set1_epi16(short(kTan22));
      const __m128i low4 = _mm_set1_epi32(low), high4 = _mm_set1_epi32(high);
      for (; x + 8 <= cols; x += 8) {
        const __m128i xs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gx + x));
        const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gy + x));
        const __m128i ax = _mm_max_epi16(xs, _mm_sub_epi16(zero, xs));
        const __m128i ay = _mm_max_epi16(ys, _mm_sub_epi16(zero, ys));
        const __m128i differ = _mm_srai_epi16(_mm_xor_si128(xs, ys), 15);
        const __m128i t_lo = _mm_mullo_epi16(ax, tan22), t_hi = _mm_mulhi_epi16(ax, tan22);
        const __m128i first = suppress4(
            above, here, below, x, _mm_unpacklo_epi16(ax, zero), _mm_unpacklo_epi16(ay, zero),
            _mm_unpacklo_epi16(t_lo, t_hi), _mm_unpacklo_epi16(differ, differ), low4, high4);
        const __m128i second = suppress4(
            above, here, below, x + 4, _mm_unpackhi_epi16(ax, zero), _mm_unpackhi_epi16(ay, zero),
            _mm_unpackhi_epi16(t_lo, t_hi), _mm_unpackhi_epi16(differ, differ), low4, high4);
        const __m128i states = _mm_packus_epi16(_mm_packs_epi32(first, second), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(s + x), states);
        int strong = _mm_movemask_epi8(_mm_cmpeq_epi8(states, _mm_set1_epi8(2))) & 0xff;
        while (strong != 0) {
          stack.push_back(s + x + __builtin_ctz(unsigned(strong)));
          strong &= strong - 1;
        }
      }
    }
#endif
    for (; x < cols; ++x) {
      const int m = here[x];
      bool peak = false;
      if (m > low) {
        const int xs = gx[x], ys = gy[x];
        const int ax = std::abs(xs);
        const int ay = std::abs(ys) << kShift;
        const int tan22x = ax * kTan22;
        if (ay < tan22x) {  // the gradient nearer the x axis
          peak = m > here[x - 1] && m >= here[x + 1];
        } else if (ay > tan22x + (ax << (kShift + 1))) {  // nearer the y axis
          peak = m > above[x] && m >= below[x];
        } else {  // a diagonal
          const int d = (xs ^ ys) < 0 ? -1 : 1;
          peak = m > above[x - d] && m > below[x + d];
        }
      }
      if (!peak) {
        s[x] = 1;
      } else if (m > high) {
        s[x] = 2;
        stack.push_back(s + x);
      } else {
        s[x] = 0;
      }
    }
  }
  // Hysteresis: the maxima 8-connected to a strong one.
  const std::ptrdiff_t ring[8] = {-std::ptrdiff_t(map_step) - 1, -std::ptrdiff_t(map_step),
                                  -std::ptrdiff_t(map_step) + 1, -1, 1,
                                  std::ptrdiff_t(map_step) - 1, std::ptrdiff_t(map_step),
                                  std::ptrdiff_t(map_step) + 1};
  while (!stack.empty()) {
    unsigned char* p = stack.back();
    stack.pop_back();
    for (std::ptrdiff_t o : ring) {
      if (p[o] == 0) {
        p[o] = 2;
        stack.push_back(p + o);
      }
    }
  }
  for (int y = 0; y < rows; ++y) {
    const unsigned char* s = state + size_t(y + 1) * map_step + 1;
    unsigned char* e = edges.ptr<unsigned char>(y);
    for (int x = 0; x < cols; ++x) e[x] = static_cast<unsigned char>(-(s[x] >> 1));
  }
}

void find_edges(const cv::Mat& grey, const DetectionParams& params, EdgeMap& map) {
  map.width = grey.cols;
  map.height = grey.rows;
  map.points.clear();
  map.index.reset();
  map.near.release();
  if (grey.cols < 3 || grey.rows < 3) {
    map.edge = cv::Mat::zeros(grey.rows, grey.cols, CV_8UC1);
    return;
  }

  Scratch& store = scratch();
  cv::Mat smooth;
  if (params.blur_sigma > 0) {
    smooth = store.matrix(grey.rows, grey.cols, CV_8UC1);
    if (params.blur_sigma == 1.0) {
      gaussian_blur_sigma1(grey, smooth);
    } else {
      cv::GaussianBlur(grey, smooth, cv::Size(0, 0), params.blur_sigma, params.blur_sigma,
                       cv::BORDER_REPLICATE);
    }
  } else {
    smooth = grey;
  }
  cv::Mat dx = store.matrix(grey.rows, grey.cols, CV_16SC1);
  cv::Mat dy = store.matrix(grey.rows, grey.cols, CV_16SC1);
  cv::Mat squared = store.matrix(grey.rows + 2, grey.cols + 2, CV_32SC1);
  sobel_with_squares(smooth, dx, dy, squared);
  smooth.release();
  map.median = median_magnitude(squared.ptr<int>(), squared.step1(), grey.rows, grey.cols);
  map.high = std::max(params.edge_floor, kHighOverMedian * map.median);
  map.low = kLowOverHigh * map.high;
  cv::Mat& edges = map.edge;
  edges = store.matrix(grey.rows, grey.cols, CV_8UC1);
  {
    cv::Mat state = store.matrix(grey.rows + 2, grey.cols + 2, CV_8UC1);
    suppress_and_link(dx, dy, squared, map.low, map.high, state, edges);
  }
  map.index = store.ints(grey.rows, grey.cols);
  const size_t edge_count = static_cast<size_t>(cv::countNonZero(edges));
  // The one-pixel border is left out.
  std::memset(edges.ptr<unsigned char>(0), 0, grey.cols);
  std::memset(edges.ptr<unsigned char>(grey.rows - 1), 0, grey.cols);
  for (int y = 1; y < grey.rows - 1; ++y) {
    unsigned char* e = edges.ptr<unsigned char>(y);
    e[0] = e[grey.cols - 1] = 0;
  }

  // The arrays and sizes in locals: the pass's stores (the index, the points) could alias
  // the matrices' and the map's fields as far as the compiler knows, which would have it
  // reload them at every pixel.
  const short* const gx_data = dx.ptr<short>();
  const short* const gy_data = dy.ptr<short>();
  const size_t gx_step = dx.step1(), gy_step = dy.step1();
  const int* const m2_data = squared.ptr<int>(1) + 1;  // pixel (0, 0)
  const size_t m2_step = squared.step1();
  int* const index = map.index.get();
  const size_t width = size_t(grey.cols);
  // The points are written in place (a point built aside and copied in was stored in two
  // halves and read back whole, a store the processor cannot forward), and the vector cut to
  // the points taken after.
  std::vector<EdgePoint> points;
  points.swap(map.points);
  points.resize(edge_count);
  EdgePoint* const out = points.data();
  int taken = 0;
  const int cols = grey.cols;
  const int rows = grey.rows;
  for (int y = 1; y < rows - 1; ++y) {
    unsigned char* const e = edges.ptr<unsigned char>(y);
    // The row's arrays by pointer, and the count of points in a local that nothing points
    // to: the stores into the points and the index cannot change them.
    const short* const gx_row = gx_data + size_t(y) * gx_step;
    const short* const gy_row = gy_data + size_t(y) * gy_step;
    const int* const m2_row = m2_data + size_t(y) * m2_step;
    int* const index_row = index + size_t(y) * width;
    const std::ptrdiff_t m2_rows[3] = {-std::ptrdiff_t(m2_step), 0, std::ptrdiff_t(m2_step)};
    int n = taken;
    // The edge pixel at (x, y): its sub-pixel point appended, or, with no gradient, the
    // pixel cleared.
    auto take = [&, y](int x) {
      const int gx = gx_row[x], gy = gy_row[x];
      const int m2 = m2_row[x];
      if (m2 == 0) {
        e[x] = 0;
        return;
      }
      // The neighbour step nearest the gradient direction (one of eight): the step along x
      // where |gx| / m > 0.3827, told from the squares without the square root and the
      // division, so that the neighbours' magnitudes are read while those are made.
      const int sx = direction_step(gx, m2), sy = direction_step(gy, m2);
      const std::ptrdiff_t step = m2_rows[sy + 1] + sx;
      const double m = std::sqrt(double(m2));
      const double ux = gx / m, uy = gy / m;
      // The squares are exact in double as in int: the same magnitudes as from the gradients.
      const double m_minus = std::sqrt(double(m2_row[x - step]));
      const double m_plus = std::sqrt(double(m2_row[x + step]));
      const double curvature = m_minus - 2 * m + m_plus;
      double offset = curvature < 0 ? 0.5 * (m_minus - m_plus) / curvature : 0.0;
      offset = std::max(-0.5, std::min(0.5, offset));
      EdgePoint& p = out[n];
      p.x = static_cast<float>(x + offset * sx);
      p.y = static_cast<float>(y + offset * sy);
      p.nx = static_cast<float>(ux);
      p.ny = static_cast<float>(uy);
      p.mag = static_cast<float>(m);
      p.px = x;
      p.py = y;
      index_row[x] = n++;
    };
    // Most of a row is not edge. The border columns are clear, so the whole row is scanned.
    int x = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: a mask of the edge pixels among them, taken in order.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= cols; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x));
      unsigned set = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xffffu;
      while (set != 0) {
        take(x + __builtin_ctz(set));
        set &= set - 1;
      }
    }
#else
    // Eight pixels at a time, then straight to the first edge pixel of a word that has one.
    for (; x + 8 <= cols; x += 8) {
      uint64_t word;
      std::memcpy(&word, e + x, 8);
      while (word != 0) {
        const int b = first_set_byte(word);
        take(x + b);
        reinterpret_cast<unsigned char*>(&word)[b] = 0;
      }
    }
#endif
    for (; x < cols; ++x) {
      if (e[x] != 0) take(x);
    }
    taken = n;
  }
  points.resize(size_t(taken));
  points.swap(map.points);
  const int side = 2 * EdgeMap::kNearRadius + 1;
  map.near = store.matrix(grey.rows, grey.cols, CV_8UC1);
  cv::dilate(edges, map.near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(side, side)));
  if (!map.near.isContinuous()) map.near = map.near.clone();
}

}  // namespace stages
}  // namespace EllipseDetection
