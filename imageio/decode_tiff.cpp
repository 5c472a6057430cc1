// imageio/decode_tiff.cpp
//
// TIFF through libtiff, the first page (directory) only. 8- and 16-bit unsigned grey and
// RGB, with or without extra samples (alpha), are read as they are, strip by strip or tile
// by tile, contiguous or planar; every other layout libtiff knows (palette, bilevel and
// 2/4-bit grey, YCbCr, CMYK, old-style JPEG, …) goes through libtiff's RGBA reader at 8
// bits. The size is checked before anything is allocated for the image, and libtiff's
// own allocations are capped by the open options. libtiff's errors and warnings go to
// handlers of this decoder's handle, never to standard error; the first error ends the
// one line. A strip or tile that cannot be decoded refuses the whole image.
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoders.h"

namespace ImageIO {
namespace detail {

namespace {

struct Memory {
  const unsigned char* data;
  toff_t size, at;
  char message[200];
};

tmsize_t on_read(thandle_t h, void* out, tmsize_t n) {
  Memory* m = static_cast<Memory*>(h);
  if (n <= 0 || m->at >= m->size) return 0;
  const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), m->size - m->at);
  std::memcpy(out, m->data + m->at, k);
  m->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t on_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t on_seek(thandle_t h, toff_t off, int whence) {
  Memory* m = static_cast<Memory*>(h);
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  if (off > (static_cast<toff_t>(1) << 62) || base + off > (static_cast<toff_t>(1) << 62)) {
    return static_cast<toff_t>(-1);
  }
  m->at = base + off;
  return m->at;
}
int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t h) { return static_cast<Memory*>(h)->size; }
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  Memory* m = static_cast<Memory*>(user);
  if (m->message[0] == '\0') {
    char text[180];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // The module is a libtiff function's name or the handle's ("image"): only the first
    // tells something.
    const bool named = module != nullptr && std::strcmp(module, "image") != 0;
    std::snprintf(m->message, sizeof m->message, "%s%s%s", named ? module : "",
                  named ? ": " : "", text);
  }
  return 1;  // handled: libtiff's process-wide handlers (standard error) are not called
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Handle {
  TIFF* tif = nullptr;
  ~Handle() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

// Samples of one row of width w (spp interleaved) into the image row: the first one
// (grey) or the first three (RGB, written as BGR).
template <typename T>
void put_pixels(const T* src, int spp, int w, int channels, T* dst) {
  for (int x = 0; x < w; ++x, src += spp, dst += channels) {
    if (channels == 1) {
      dst[0] = src[0];
    } else {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
}

// One sample of a planar row into channel c of the image row (RGB → BGR).
template <typename T>
void put_plane(const T* src, int w, int channels, int sample, T* dst) {
  const int c = channels == 1 ? 0 : 2 - sample;
  for (int x = 0; x < w; ++x) dst[x * channels + c] = src[x];
}

}  // namespace

bool decode_tiff(const unsigned char* b, size_t n, const Request& r, cv::Mat& out,
                 std::string& error) {
  Memory mem{b, static_cast<toff_t>(n), 0, {0}};
  const long long budget = std::min<long long>(8 * r.max_pixels + (32LL << 20), 1LL << 40);
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) {
    error = "out of memory";
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &mem);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(budget));
  Handle h;
  h.tif = TIFFClientOpenExt("image", "rm", &mem, on_read, on_write, on_seek, on_close, on_size,
                            on_map, on_unmap, opts);
  TIFFOpenOptionsFree(opts);
  auto failed = [&](const char* what) {
    error = std::string("TIFF ") + what +
            (mem.message[0] ? std::string(": ") + one_line(mem.message) : std::string());
    return false;
  };
  if (h.tif == nullptr) return failed("header cannot be read");
  TIFF* tif = h.tif;
  uint32_t w = 0, ht = 0;
  uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
           format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ht)) {
    return failed("header gives no size");
  }
  if (!check_size(w, ht, r.max_pixels, error)) return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool have_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  if (spp < 1 || spp > 64) return failed("of an unsupported layout");

  const int width = static_cast<int>(w), height = static_cast<int>(ht);
  const bool direct = have_photometric && format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16) &&
                      compression != COMPRESSION_OJPEG &&
                      ((photometric == PHOTOMETRIC_MINISBLACK && spp <= 2) ||
                       (photometric == PHOTOMETRIC_RGB && spp >= 3));
  if (!direct) {
    // libtiff's RGBA reader: 8 bits, top-left origin.
    char why[1024] = {0};
    if (!TIFFRGBAImageOK(tif, why)) {
      if (mem.message[0] == '\0') std::snprintf(mem.message, sizeof mem.message, "%s", why);
      return failed("of an unsupported layout");
    }
    const bool grey = have_photometric && (photometric == PHOTOMETRIC_MINISBLACK ||
                                           photometric == PHOTOMETRIC_MINISWHITE);
    cv::Mat rgba(height, width, CV_8UC4);
    if (!TIFFReadRGBAImageOriented(tif, w, ht, reinterpret_cast<uint32_t*>(rgba.data),
                                   ORIENTATION_TOPLEFT, 1)) {
      return failed("data cannot be decoded");
    }
    cv::Mat image(height, width, CV_8UC(grey ? 1 : 3));
    for (int y = 0; y < height; ++y) {
      const uint32_t* p = rgba.ptr<uint32_t>(y);
      unsigned char* q = image.ptr<unsigned char>(y);
      for (int x = 0; x < width; ++x) {
        if (grey) {
          q[x] = static_cast<unsigned char>(TIFFGetR(p[x]));
        } else {
          q[3 * x] = static_cast<unsigned char>(TIFFGetB(p[x]));
          q[3 * x + 1] = static_cast<unsigned char>(TIFFGetG(p[x]));
          q[3 * x + 2] = static_cast<unsigned char>(TIFFGetR(p[x]));
        }
      }
    }
    out = image;
    return true;
  }

  const int channels = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  const int bytes = bps / 8;
  const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
  const int planes = separate ? channels : 1;  // the samples read; extra ones are skipped
  const int per_pixel = separate ? 1 : spp;    // samples a pixel in the buffers read
  cv::Mat image(height, width, CV_MAKETYPE(bps == 16 ? CV_16U : CV_8U, channels));
  auto put = [&](const unsigned char* src, int y, int x0, int count, int sample) {
    unsigned char* row = image.ptr<unsigned char>(y) + static_cast<size_t>(x0) * channels * bytes;
    if (bps == 16) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
      uint16_t* d = reinterpret_cast<uint16_t*>(row);
      separate ? put_plane(s, count, channels, sample, d) : put_pixels(s, spp, count, channels, d);
    } else {
      separate ? put_plane(src, count, channels, sample, row)
               : put_pixels(src, spp, count, channels, row);
    }
  };
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tile_bytes = TIFFTileSize(tif);
    if (tw == 0 || th == 0 || tile_bytes <= 0 || tile_bytes > budget ||
        static_cast<long long>(tw) * th * per_pixel * bytes > tile_bytes) {
      return failed("tiles of an unusable size");
    }
    std::vector<unsigned char> tile(static_cast<size_t>(tile_bytes));
    for (int s = 0; s < planes; ++s) {
      for (uint32_t ty = 0; ty < ht; ty += th) {
        for (uint32_t tx = 0; tx < w; tx += tw) {
          if (TIFFReadTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(s)) < 0) {
            return failed("data cannot be decoded");
          }
          const uint32_t rows = std::min(th, ht - ty), cols = std::min(tw, w - tx);
          for (uint32_t y = 0; y < rows; ++y) {
            put(tile.data() + static_cast<size_t>(y) * tw * per_pixel * bytes,
                static_cast<int>(ty + y), static_cast<int>(tx), static_cast<int>(cols), s);
          }
        }
      }
    }
  } else {
    const tmsize_t line_bytes = TIFFScanlineSize(tif);
    if (line_bytes <= 0 || line_bytes > budget ||
        static_cast<long long>(w) * per_pixel * bytes > line_bytes) {
      return failed("rows of an unusable size");
    }
    std::vector<unsigned char> line(static_cast<size_t>(line_bytes));
    for (int s = 0; s < planes; ++s) {
      for (uint32_t y = 0; y < ht; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, static_cast<uint16_t>(s)) < 0) {
          return failed("data cannot be decoded");
        }
        put(line.data(), static_cast<int>(y), 0, width, s);
      }
    }
  }
  out = image;
  return true;
}

}  // namespace detail
}  // namespace ImageIO
