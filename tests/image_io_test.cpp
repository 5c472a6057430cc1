// tests/image_io_test.cpp: the image reader against cv::imread, pixel for pixel, on a table
// of fixtures of every format, depth and layout read (written here by OpenCV's writers or,
// for what those do not write, by libpng and libtiff directly), in each of the four pixel
// kinds; its refusals (truncated and corrupt files, headers over the limit, files that are
// not regular) with one line and nothing on standard error; and the writer (round trips,
// all-or-none, a full device, symbolic links).
#include <fcntl.h>
#include <stdio.h>  // jpeglib.h needs FILE first

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ImageIO.h"
#include "test_support.h"

using ImageIO::Pixels;
using Bytes = std::vector<unsigned char>;

namespace {

// Pixels with every value present: a gradient with noise, odd sizes (row padding).
cv::Mat pattern(int type, int rows = 23, int cols = 37, unsigned seed = 1) {
  // The generator starts afresh from the seed, so two calls with equal arguments give equal
  // pixels. SymbolicLinkKeptAndItsTargetReplaced relies on this when it compares the file with a
  // second call.
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  const double top = CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255;
  // The upper bound of a uniform fill is exclusive, so top + 1 is what lets the largest value
  // occur: 0 to 256 gives 0..255 for 8 bits, 0 to 65536 gives 0..65535 for 16.
  rng.fill(m, cv::RNG::UNIFORM, 0, top + 1);
  return m;
}

// OpenCV picks the writer from the extension, and params are flat key, value pairs. A failure is
// reported with EXPECT because ASSERT macros work only in functions returning void.
Bytes encode(const std::string& ext, const cv::Mat& m, const std::vector<int>& params = {}) {
  std::vector<uchar> b;
  EXPECT_TRUE(cv::imencode(ext, m, b, params)) << ext;
  return Bytes(b.begin(), b.end());
}

// PNG by libpng: palette (with tRNS), grey + alpha or grey, of the given bit depth,
// interlaced; the samples random.
Bytes png_direct(int colour_type, int depth = 8, int rows = 23, int cols = 37) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        // libpng takes a plain function pointer, so the lambda cannot capture out. It gets the
        // vector back through the io pointer registered with it, and appends because libpng
        // delivers the file in many small pieces.
        Bytes* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, cols, rows, depth, colour_type, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(256);
  std::vector<png_byte> alpha(256);
  cv::RNG rng(5);
  // The whole tables are filled whatever the depth; only their first 1 << depth entries are
  // written. Alpha equals the index, so an 8-bit palette runs from fully transparent to opaque,
  // and a 4-bit one holds alphas 0 to 15.
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<png_byte>(rng.uniform(0, 256)),
                  static_cast<png_byte>(rng.uniform(0, 256)),
                  static_cast<png_byte>(rng.uniform(0, 256))};
    alpha[i] = static_cast<png_byte>(i);
  }
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    // PNG allows at most 2^depth entries. Writing exactly that many (16 at depth 4) gives a colour
    // to each index that the random samples can form.
    png_set_PLTE(png, info, palette.data(), 1 << depth);
    png_set_tRNS(png, info, alpha.data(), 1 << depth, nullptr);
  }
  png_write_info(png, info);
  // Grey and palette pixels have one sample, grey + alpha two. An RGB colour type would need a
  // larger count here, or its rows would be too short for libpng.
  const int samples = colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  // The width is in packed bytes, rounded up: 37 one-bit pixels take (37 + 7) / 8 = 5, 37 four-bit
  // ones 19, and 37 grey + alpha pixels of 16 bits 148. Random bytes make random samples at any
  // depth.
  const cv::Mat data = pattern(CV_8UC1, rows, (cols * samples * depth + 7) / 8, 9);
  std::vector<png_bytep> r(rows);
  for (int y = 0; y < rows; ++y) r[y] = const_cast<png_bytep>(data.ptr<png_byte>(y));
  // For an interlaced image png_write_image goes over the rows once for each Adam7 pass, which is
  // why it needs pointers to the whole image and not one row at a time.
  png_write_image(png, r.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// TIFF by libtiff into a file, read back as bytes.
enum class TiffKind { tiled_rgb, planar_rgb, palette, bilevel, minisblack16_tiled };
// The file stays at path after the call, and PartialSixteenBitTilesCutToTheirHighBytes reads it
// again with cv::imread. The default sizes are no multiples of the tile side 16: 40 rows leave a
// last tile row of 8, 37 columns a last tile column of 5.
Bytes tiff_direct(TiffKind kind, const std::string& path, int cols = 37) {
  const int rows = 40;
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  const int spp = kind == TiffKind::tiled_rgb || kind == TiffKind::planar_rgb ? 3 : 1;
  const int bps = kind == TiffKind::bilevel ? 1 : kind == TiffKind::minisblack16_tiled ? 16 : 8;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, cols);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG,
               kind == TiffKind::planar_rgb ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Bilevel is min-is-white: a 0 bit means white, so a reader has to invert it to get the usual
  // grey order. The other one-sample kinds are either looked up in the colour map or min-is-black.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               spp == 3 ? PHOTOMETRIC_RGB
               : kind == TiffKind::palette ? PHOTOMETRIC_PALETTE
               : kind == TiffKind::bilevel ? PHOTOMETRIC_MINISWHITE
                                           : PHOTOMETRIC_MINISBLACK);
  std::vector<uint16_t> map[3];
  if (kind == TiffKind::palette) {
    cv::RNG rng(3);
    // Three separate tables (red, green, blue), each with one 16-bit value for each of the 256
    // indices of an 8-bit sample. A reader must bring them down to 8 bits.
    for (auto& m : map) {
      m.resize(256);
      for (uint16_t& v : m) v = static_cast<uint16_t>(rng.uniform(0, 65536));
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // The bilevel kind takes 8-bit data too: the first bytes of each row are used as packed bits and
  // the rest is ignored. The channel order does not matter, since the tests compare two readers of
  // the same file.
  const cv::Mat data = pattern(bps == 16 ? CV_16UC1 : CV_8UC(spp), rows, cols, 11);
  const bool tiled = kind == TiffKind::tiled_rgb || kind == TiffKind::minisblack16_tiled;
  if (tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    // Bytes of one pixel: 3 for RGB, 2 for 16-bit grey. The one-bit kind, for which bps / 8 would
    // be 0, is not tiled and does not come here.
    const int bytes = bps / 8 * spp;
    std::vector<unsigned char> tile(16 * 16 * bytes);
    for (int ty = 0; ty < rows; ty += 16)
      for (int tx = 0; tx < cols; tx += 16) {
        // The buffer is reused, so it is cleared for each tile; otherwise the part of an edge tile
        // outside the image would hold pixels of the tile before. With 37 columns, the tile at tx
        // = 32 has 5 columns of image and 11 of zeros.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = 0; y < 16 && ty + y < rows; ++y)
          for (int x = 0; x < 16 && tx + x < cols; ++x)
            std::memcpy(&tile[(y * 16 + x) * bytes], data.ptr(ty + y) + (tx + x) * bytes, bytes);
        TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
      }
  } else if (kind == TiffKind::planar_rgb) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    std::vector<unsigned char> line(cols);
    // The planes are stored apart, each in its own strips, so the sample is the outer loop. Within
    // a plane the rows go in order, because LZW strips are compressed as they are written and
    // cannot be entered in the middle.
    for (int s = 0; s < 3; ++s)
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) line[x] = data.ptr(y)[3 * x + s];
        TIFFWriteScanline(t, line.data(), y, s);
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    // For one-bit pixels this is (37 + 7) / 8 = 5 packed bytes, for 8-bit ones 37. The same
    // rounding works for both.
    std::vector<unsigned char> line((cols * bps + 7) / 8);
    for (int y = 0; y < rows; ++y) {
      std::memcpy(line.data(), data.ptr(y), line.size());
      TIFFWriteScanline(t, line.data(), y, 0);
    }
  }
  // The close comes before the reading: libtiff writes out the last strip and the directory only
  // then, and an earlier read would get an incomplete file.
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A CMYK JPEG by libjpeg (with its Adobe marker), the samples random.
Bytes cmyk_jpeg() {
  const int rows = 23, cols = 37;
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  // The error handler is set before jpeg_create_compress, which may already report through it. The
  // standard one ends the process on a fatal error, so no return codes are checked below.
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and enlarges it as needed; the caller
  // owns the result and frees it with free.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = cols;
  c.image_height = rows;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // jpeg_set_defaults derives the colour space of the file from in_color_space, so that field is
  // set first. For CMYK it keeps four channels and turns the Adobe marker on.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  const cv::Mat data = pattern(CV_8UC4, rows, cols, 13);
  // jpeg_write_scanlines advances next_scanline itself, so the loop has no counter of its own.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(data.ptr<JSAMPLE>(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  // buffer and size are final only after this call, which flushes the last data. They are copied
  // out after it, and the buffer is freed after the copy.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// A BMP with a 40-byte header: the bit depth, the compression, bit fields (red, green,
// blue masks; none: empty), a palette of random colours (4 << bpp bytes for up to 8 bits,
// the same first entries for every depth) and the pixel data after them.
Bytes bmp_file(int bpp, int compression, int cols, int rows, const std::vector<uint32_t>& masks,
               const Bytes& data) {
  // Each palette entry takes 4 bytes and there are 2^bpp of them: 8 bytes for 1 bit, 64 for 4
  // bits, 1024 for 8 bits.
  const int palette = bpp <= 8 ? 4 << bpp : 0;
  // The pixel data start after the 14-byte file header, the 40-byte info header, the masks and the
  // palette: at 62 for 1 bit, 1078 for 8 bits, and 66 for 16 bits with three masks.
  const int offset = 14 + 40 + 4 * static_cast<int>(masks.size()) + palette;
  Bytes b(offset, 0);
  // BMP fields are little-endian; writing byte by byte keeps the result independent of the
  // machine's byte order.
  auto put32 = [&b](int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(offset + data.size()));
  put32(10, offset);
  put32(14, 40);
  put32(18, cols);
  // A positive height means that the rows are stored from the bottom up, so the first row in data
  // is the lowest row of the image.
  put32(22, rows);
  b[26] = 1;
  b[28] = static_cast<unsigned char>(bpp);
  put32(30, compression);
  for (size_t i = 0; i < masks.size(); ++i) put32(54 + 4 * static_cast<int>(i), masks[i]);
  cv::RNG rng(19);
  // Without masks the palette starts at 54, so each entry's fourth, reserved byte falls on 57, 61
  // and so on, where i % 4 is 1, and stays 0. The fixed seed and start give index k the same
  // colour at 4 and 8 bits, which the comparison of RLE4 with RLE8 needs.
  for (int i = offset - palette; i < offset; ++i) b[i] = (i % 4 == 1) ? 0 : rng.uniform(0, 256);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// 1 or 4 bits (a colour palette) or 16 bits (5-5-5, or 5-6-5 bit fields), bottom-up,
// random indices or samples.
Bytes bmp_direct(int bpp, bool bitfields = false) {
  // BMP rows are padded to a multiple of 4 bytes. For 37 columns that is 8 bytes at 1 bit, 20 at 4
  // bits and 76 at 16 bits.
  const int rows = 23, cols = 37, stride = (cols * bpp + 31) / 32 * 4;
  Bytes data(static_cast<size_t>(stride) * rows);
  cv::RNG rng(17);
  // The padding is random as well, so a reader that took it for pixels would differ from
  // cv::imread.
  for (unsigned char& v : data) v = static_cast<unsigned char>(rng.uniform(0, 256));
  // Compression 3 means that the masks are given in the file; 0 is plain data, which at 16 bits
  // means 5-5-5.
  return bmp_file(bpp, bitfields ? 3 : 0, cols, rows,
                  bitfields ? std::vector<uint32_t>{0xf800, 0x07e0, 0x001f} : std::vector<uint32_t>{},
                  data);
}

// A run-length encoded BMP of 37 x 6 and the given codes.
Bytes bmp_rle_file(int bpp, const std::vector<unsigned char>& data) {
  // Compression 1 is RLE8 and 2 is RLE4. The height of 6 matches the rows that the code lists in
  // these tests describe.
  return bmp_file(bpp, bpp == 8 ? 1 : 2, 37, 6, {}, data);
}

// RLE8 with every kind of code: runs, pixels given one by one (odd counts, padded), rows
// ended early, a move, the end of the bitmap. cut: bytes left out at the end.
Bytes bmp_rle(size_t cut = 0) {
  // A pair n, v is a run of n pixels; 0, n with n of 3 or more gives n single pixels, padded to an
  // even byte count; 0, 0 ends a row, 0, 2, dx, dy moves, and 0, 1 ends the bitmap. Row 0 is full:
  // 10 + 5 + 22 = 37. Row 1 ends early, and the move then goes from the start of row 2 to column 4
  // of row 3.
  const std::vector<unsigned char> data = {10, 5, 0, 5, 1, 2, 3, 4, 6, 0, 22, 7, 0, 0,  // row 0
                                           3, 9, 0, 0,                                  // row 1
                                           0, 2, 4, 1, 6, 200, 0, 0,                    // to row 3
                                           0, 3, 11, 12, 13, 0, 0, 0,                   // row 4
                                           37, 250, 0, 1};
  // A cut of 6, as in BmpRleCut, takes away row 4's end, row 5's run and the end code, so the data
  // stop right after row 4's padded pixels.
  return bmp_rle_file(8, std::vector<unsigned char>(data.begin(), data.end() - cut));
}

// cv::imread takes some RLE4 files wrongly (a full row then an end of line: it skips a
// row more) while it reads RLE8 as this reader does; RLE4 is checked against the same
// pixels written as RLE8.
TEST(ImageIO, Rle4ReadAsTheSamePixelsInRle8) {
  // Each data byte holds two indices, the high half first, and a run alternates them: 10, 0x5c is
  // 5, 12, 5, 12 and so on. Five single pixels take 3 bytes and one of padding; the three in 0xbc,
  // 0xd0 fill 2 bytes and need none.
  const std::vector<unsigned char> rle4 = {10, 0x5c, 0, 5, 0x12, 0x34, 0x50, 0, 22, 0x7e, 0, 0,
                                           3, 0x9a, 0, 0,
                                           0, 2, 4, 1, 6, 0xf1, 0, 0,
                                           0, 3, 0xbc, 0xd0, 0, 0,
                                           37, 0x42, 0, 1};
  // The same indices one by one (rows from the bottom; a run of indices a and b as "a b a …").
  std::vector<std::vector<int>> rows(6);
  auto alternate = [](std::vector<int>& r, int n, int a, int b) {
    for (int i = 0; i < n; ++i) r.push_back(i % 2 ? b : a);
  };
  alternate(rows[0], 10, 5, 12);
  for (int v : {1, 2, 3, 4, 5}) rows[0].push_back(v);
  alternate(rows[0], 22, 7, 14);
  alternate(rows[1], 3, 9, 10);
  for (int i = 0; i < 4; ++i) rows[3].push_back(0);  // the move's skipped pixels: entry 0
  alternate(rows[3], 6, 15, 1);
  for (int v : {11, 12, 13}) rows[4].push_back(v);
  alternate(rows[5], 37, 4, 2);
  std::vector<unsigned char> rle8;
  // Each row becomes one block of single pixels. Row 2 is empty and yields just its end code,
  // which keeps the later rows at their height.
  for (const std::vector<int>& r : rows) {
    // After a 0, the counts 0, 1 and 2 are control codes, so a block of single pixels needs at
    // least 3. The rows here have 37, 3, 0, 10, 3 and 37 indices, so none with 1 or 2 is dropped.
    if (r.size() >= 3) {
      rle8.insert(rle8.end(), {0, static_cast<unsigned char>(r.size())});
      rle8.insert(rle8.end(), r.begin(), r.end());
      // Blocks are padded to an even number of bytes: the rows of 37 and 3 get a zero, the row of
      // 10 does not.
      if (r.size() % 2) rle8.push_back(0);
    }
    rle8.insert(rle8.end(), {0, 0});
  }
  rle8.insert(rle8.end(), {0, 1});
  const Bytes four = bmp_rle_file(4, rle4), eight = bmp_rle_file(8, rle8);
  cv::Mat a, b;
  std::string error;
  ASSERT_TRUE(ImageIO::decode_image(four.data(), four.size(), Pixels::colour, 1 << 20, a, error)) << error;
  ASSERT_TRUE(ImageIO::decode_image(eight.data(), eight.size(), Pixels::colour, 1 << 20, b, error)) << error;
  // The infinity norm is the largest difference in a single channel, so 0 means that the images
  // are identical.
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  // RLE8 as cv::imread reads it.
  const std::string dir = test_support::make_scratch_dir("imageio_rle");
  test_support::write_file(dir, "a.bmp", std::string(eight.begin(), eight.end()));
  // This closes the chain: RLE4 equals RLE8 in this reader, and RLE8 equals what OpenCV reads, so
  // the RLE4 pixels are checked without cv::imread reading that file.
  EXPECT_EQ(cv::norm(b, cv::imread(dir + "/a.bmp", cv::IMREAD_COLOR), cv::NORM_INF), 0.0);
}

// Two pages: the first is read.
Bytes two_page_tiff(const std::string& path) {
  // The second page differs in size and channel count (50 x 60 grey against 23 x 37 colour), so a
  // reader that took it would fail the comparison of type or size.
  EXPECT_TRUE(cv::imwritemulti(path, std::vector<cv::Mat>{pattern(CV_8UC3), pattern(CV_8UC1, 50, 60, 2)}));
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A JPEG with an EXIF APP1 marker carrying the orientation, after SOI.
Bytes with_exif_orientation(const Bytes& jpeg, int orientation) {
  // A minimal big-endian TIFF block of 26 bytes. A SHORT fills just the first two bytes of the
  // 4-byte value field, so the orientation is in the second byte and two zeros follow.
  const unsigned char tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8,  // header, IFD at 8
                                0, 1,                          // one entry
                                0x01, 0x12, 0, 3, 0, 0, 0, 1,  // orientation, SHORT, 1
                                0, static_cast<unsigned char>(orientation), 0, 0,
                                0, 0, 0, 0};  // no next IFD
  Bytes app1 = {0xff, 0xe1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff, tiff + sizeof tiff);
  // The segment length is big-endian and counts itself but not the two marker bytes: 36 bytes in
  // all give 34. It is filled in once the whole segment is known.
  app1[2] = static_cast<unsigned char>((app1.size() - 2) >> 8);
  app1[3] = static_cast<unsigned char>((app1.size() - 2) & 0xff);
  Bytes out = jpeg;
  // SOI is the first two bytes; the marker goes straight after it, ahead of whatever segments the
  // encoder wrote.
  out.insert(out.begin() + 2, app1.begin(), app1.end());
  return out;
}

// The bytes are made when the test runs, not when the table is built, because some fixtures need
// the test's scratch directory for a file.
struct Fixture {
  const char* name;
  std::function<Bytes(const std::string& scratch)> make;
};
// GoogleTest finds this overload by the argument's namespace and prints the name instead of the
// raw bytes of the structure.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// It takes a std::string, not a C string, because PgmBinaryMaxval100 has a zero byte among its
// samples that would end a C string.
Bytes pnm_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The names become parts of test names, so they have to be unique and made of letters and digits.
// A lambda that names its argument writes a file into the scratch directory.
const Fixture kFixtures[] = {
    {"PngGrey8", [](auto&) { return encode(".png", pattern(CV_8UC1)); }},
    {"PngGrey16", [](auto&) { return encode(".png", pattern(CV_16UC1)); }},
    {"PngColour8", [](auto&) { return encode(".png", pattern(CV_8UC3)); }},
    {"PngColour16", [](auto&) { return encode(".png", pattern(CV_16UC3)); }},
    {"PngColourAlpha8", [](auto&) { return encode(".png", pattern(CV_8UC4)); }},
    {"PngColourAlpha16", [](auto&) { return encode(".png", pattern(CV_16UC4)); }},
    {"PngGreyAlphaInterlaced", [](auto&) { return png_direct(PNG_COLOR_TYPE_GRAY_ALPHA); }},
    {"PngPaletteTransparentInterlaced", [](auto&) { return png_direct(PNG_COLOR_TYPE_PALETTE); }},
    {"PngPalette4", [](auto&) { return png_direct(PNG_COLOR_TYPE_PALETTE, 4); }},
    {"PngGrey2", [](auto&) { return png_direct(PNG_COLOR_TYPE_GRAY, 2); }},
    {"PngGrey1", [](auto&) { return png_direct(PNG_COLOR_TYPE_GRAY, 1); }},
    {"PngGreyAlpha16", [](auto&) { return png_direct(PNG_COLOR_TYPE_GRAY_ALPHA, 16); }},
    {"JpegGrey", [](auto&) { return encode(".jpg", pattern(CV_8UC1)); }},
    {"JpegColour", [](auto&) { return encode(".jpg", pattern(CV_8UC3)); }},
    {"JpegProgressive",
     [](auto&) { return encode(".jpg", pattern(CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}); }},
    {"JpegExifRotated90",
     [](auto&) { return with_exif_orientation(encode(".jpg", pattern(CV_8UC3)), 6); }},
    {"JpegExifTransverse",
     [](auto&) { return with_exif_orientation(encode(".jpg", pattern(CV_8UC3)), 7); }},
    {"JpegCmyk", [](auto&) { return cmyk_jpeg(); }},
    {"TiffTwoPages", [](auto& s) { return two_page_tiff(s + "/a.tif"); }},
    {"TiffGrey8", [](auto&) { return encode(".tif", pattern(CV_8UC1)); }},
    {"TiffGrey16", [](auto&) { return encode(".tif", pattern(CV_16UC1)); }},
    {"TiffColour8", [](auto&) { return encode(".tif", pattern(CV_8UC3)); }},
    {"TiffColour16", [](auto&) { return encode(".tif", pattern(CV_16UC3)); }},
    {"TiffColourAlpha8", [](auto&) { return encode(".tif", pattern(CV_8UC4)); }},
    {"TiffColourAlpha16", [](auto&) { return encode(".tif", pattern(CV_16UC4)); }},
    {"TiffTiledColour", [](auto& s) { return tiff_direct(TiffKind::tiled_rgb, s + "/a.tif"); }},
    // Whole tiles: cv::imread cuts partial 16-bit tiles to 8 bits with a wrong stride
    // (the last columns of the 37-wide case differ; this reader's are the high bytes, as
    // PartialSixteenBitTilesCutToTheirHighBytes checks).
    {"TiffTiledGrey16",
     [](auto& s) { return tiff_direct(TiffKind::minisblack16_tiled, s + "/a.tif", 48); }},
    {"TiffPlanarColour", [](auto& s) { return tiff_direct(TiffKind::planar_rgb, s + "/a.tif"); }},
    {"TiffPalette", [](auto& s) { return tiff_direct(TiffKind::palette, s + "/a.tif"); }},
    {"TiffBilevel", [](auto& s) { return tiff_direct(TiffKind::bilevel, s + "/a.tif"); }},
    {"WebpLossy", [](auto&) { return encode(".webp", pattern(CV_8UC3), {cv::IMWRITE_WEBP_QUALITY, 80}); }},
    {"WebpLossless",
     [](auto&) { return encode(".webp", pattern(CV_8UC3), {cv::IMWRITE_WEBP_QUALITY, 101}); }},
    {"WebpAlpha", [](auto&) { return encode(".webp", pattern(CV_8UC4)); }},
    {"BmpGrey8", [](auto&) { return encode(".bmp", pattern(CV_8UC1)); }},
    {"BmpPalette1", [](auto&) { return bmp_direct(1); }},
    {"BmpPalette4", [](auto&) { return bmp_direct(4); }},
    {"BmpRle8", [](auto&) { return bmp_rle(); }},
    {"BmpColour555", [](auto&) { return bmp_direct(16); }},
    {"BmpColour565", [](auto&) { return bmp_direct(16, true); }},
    {"BmpColour24", [](auto&) { return encode(".bmp", pattern(CV_8UC3)); }},
    {"BmpColour32", [](auto&) { return encode(".bmp", pattern(CV_8UC4)); }},
    {"PgmBinary8", [](auto&) { return encode(".pgm", pattern(CV_8UC1)); }},
    {"PgmBinary16", [](auto&) { return encode(".pgm", pattern(CV_16UC1)); }},
    {"PpmBinary8", [](auto&) { return encode(".ppm", pattern(CV_8UC3)); }},
    {"PpmBinary16", [](auto&) { return encode(".ppm", pattern(CV_16UC3)); }},
    {"PgmAscii8", [](auto&) { return encode(".pgm", pattern(CV_8UC1), {cv::IMWRITE_PXM_BINARY, 0}); }},
    {"PpmAscii8", [](auto&) { return encode(".ppm", pattern(CV_8UC3), {cv::IMWRITE_PXM_BINARY, 0}); }},
    {"PbmBinary", [](auto&) { return encode(".pbm", pattern(CV_8UC1) > 128); }},
    {"PgmAsciiMaxval100", [](auto&) { return pnm_text("P2\n# a comment\n3 2\n100\n0 50 100\n7 99 1\n"); }},
    {"PgmBinaryMaxval100",
     [](auto&) { return pnm_text(std::string("P5 3 1 100\n") + char(0) + char(50) + char(100)); }},
    {"PbmAscii", [](auto&) { return pnm_text("P1\n4 2\n0 1 1 0\n1001\n"); }},
    {"PpmAsciiMaxval1000", [](auto&) { return pnm_text("P3\n2 1\n1000\n0 500 1000 7 8 999\n"); }},
};

// Pairs a pixel kind of the reader with the cv::imread flags that must give the same type and
// values. The refusal tests go through the same table but use only the kind and its name.
struct Kind {
  Pixels pixels;
  int flags;
  const char* name;
};
const Kind kKinds[] = {
    {Pixels::grey, cv::IMREAD_GRAYSCALE, "grey"},
    {Pixels::grey_any_depth, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH, "grey_any_depth"},
    {Pixels::colour, cv::IMREAD_COLOR, "colour"},
    {Pixels::any_colour, cv::IMREAD_ANYCOLOR, "any_colour"},
};

class AgainstImread : public ::testing::TestWithParam<Fixture> {};

TEST_P(AgainstImread, SamePixelsInEveryKind) {
  const Fixture& f = GetParam();
  const std::string dir = test_support::make_scratch_dir(std::string("imageio_") + f.name);
  // Some fixtures leave their own a.tif in dir; the bytes are written again below under a name
  // that no fixture uses.
  const Bytes bytes = f.make(dir);
  ASSERT_FALSE(bytes.empty());
  // The name has no extension, so both readers must recognise the format from the content.
  const std::string path = dir + "/image";
  {
    // The inner block closes the stream, and so flushes it, before either reader opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const cv::Mat expected = cv::imread(path, k.flags);
    // If OpenCV cannot read a fixture there is nothing to compare with, and the test fails here
    // instead of passing on two empty images.
    ASSERT_FALSE(expected.empty());
    cv::Mat got;
    std::string error;
    ASSERT_TRUE(ImageIO::read_image(path, k.pixels, ImageIO::kDefaultMaxPixels, got, error))
        << error;
    // Type and size are asserted first because cv::norm throws when its two images differ in
    // either.
    ASSERT_EQ(got.type(), expected.type());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(ImageIO, AgainstImread, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// The 16-bit reading is first matched with cv::imread and then serves as the reference for the
// 8-bit one, which must be the high byte without rounding: 0x12ff gives 0x12 (18), where scaling
// by 255 / 65535 would round to 19.
TEST(ImageIO, PartialSixteenBitTilesCutToTheirHighBytes) {
  const std::string dir = test_support::make_scratch_dir("imageio_tiles");
  const Bytes b = tiff_direct(TiffKind::minisblack16_tiled, dir + "/a.tif", 37);
  cv::Mat wide, eight;
  std::string error;
  ASSERT_TRUE(ImageIO::decode_image(b.data(), b.size(), Pixels::grey_any_depth, 1 << 20, wide, error));
  ASSERT_TRUE(ImageIO::decode_image(b.data(), b.size(), Pixels::grey, 1 << 20, eight, error));
  ASSERT_EQ(wide.type(), CV_16UC1);
  EXPECT_EQ(cv::norm(wide, cv::imread(dir + "/a.tif", cv::IMREAD_ANYDEPTH), cv::NORM_INF), 0.0);
  for (int y = 0; y < wide.rows; ++y)
    for (int x = 0; x < wide.cols; ++x)
      ASSERT_EQ(eight.at<uchar>(y, x), wide.at<uint16_t>(y, x) >> 8) << y << ", " << x;
}

// Standard error while f runs, captured through a file.
std::string stderr_of(const std::function<void()>& f) {
  // Text already buffered goes to the real standard error first; otherwise it would count as
  // output of f.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  // The redirection is of descriptor 2 and not of the stream, so it also catches what the image
  // libraries write. The descriptor belongs to the whole process: output of other threads during f
  // would be caught too.
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  f();
  // Flushed while descriptor 2 still points to the file; after the next dup2 buffered text would
  // go to the real standard error and be missed.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The duplicated descriptor shares its offset with tmp, so after f the position is at the end of
  // the text and must go back to the start.
  std::rewind(tmp);
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) s.append(buf, n);
  std::fclose(tmp);
  return s;
}

// The fraction is from 0 to 1 and the length is rounded down: half of 101 bytes keeps 50.
Bytes cut(const Bytes& b, double fraction) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(b.size() * fraction));
}
Bytes corrupt_middle(Bytes b) {
  // XOR with a non-zero value changes each byte it touches, and the length stays the same, so the
  // file is damaged but not short. Up to 64 bytes from the middle change; an empty input comes
  // back empty.
  for (size_t i = b.size() / 2; i < b.size() / 2 + 64 && i < b.size(); ++i) b[i] ^= 0x5a;
  return b;
}
// Larger than the other fixtures, so that half of the file still holds complete headers and the
// middle lies in pixel data; random pixels keep the compressed files long.
Bytes big_pattern(const std::string& ext) { return encode(ext, pattern(CV_8UC3, 240, 320)); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The message is compared as a prefix. Short ones such as "TIFF" leave the rest of the wording
// open, while full ones pin the reason as well.
struct Refusal {
  const char* name;
  std::function<Bytes()> make;
  const char* message;  // the start of the expected line
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
const Refusal kRefusals[] = {
    {"Empty", [] { return Bytes(); }, "empty file"},
    {"Text", [] { return text("hello\n"); }, "not an image in a format read here"},
    {"PngCutInHalf", [] { return cut(big_pattern(".png"), 0.5); },
     "PNG data cannot be decoded: the file is truncated"},
    {"PngCorrupt", [] { return corrupt_middle(big_pattern(".png")); }, "PNG data cannot be decoded"},
    {"JpegCutInHalf", [] { return cut(big_pattern(".jpg"), 0.5); },
     "JPEG data end early: the file is truncated"},
    {"JpegCutInHeader", [] { return cut(big_pattern(".jpg"), 0.02); },
     "JPEG data end early: the file is truncated"},
    {"JpegCorrupt", [] { return corrupt_middle(big_pattern(".jpg")); }, "JPEG data cannot be decoded"},
    {"TiffCutInHalf", [] { return cut(big_pattern(".tif"), 0.5); }, "TIFF"},
    {"WebpCutInHalf", [] { return cut(big_pattern(".webp"), 0.5); }, "WebP"},
    {"BmpCutInHalf", [] { return cut(big_pattern(".bmp"), 0.5); },
     "BMP data end early: the file is truncated"},
    {"PpmCutInHalf", [] { return cut(big_pattern(".ppm"), 0.5); },
     "PNM data end early: the file is truncated"},
    {"PgmAsciiCut", [] { return text("P2 3 2 255 1 2 3 4"); }, "PNM data end early"},
    {"PngClaimsGigapixels",
     [] {
       Bytes b = encode(".png", pattern(CV_8UC1, 4, 4));
       // The fields are big-endian, width at 16 and height at 20, so each becomes 0x7f7f0004, over
       // two thousand million. The expected message requires the limit to be checked before the
       // damaged CRC is reported.
       b[16] = b[17] = b[20] = b[21] = 0x7f;  // IHDR width and height (CRC now wrong too)
       return b;
     },
     "image too large"},
    {"JpegClaimsGigapixels",
     [] {
       Bytes b = encode(".jpg", pattern(CV_8UC1, 4, 4));
       // The search starts after SOI and looks for the baseline frame header. Past the marker come
       // two bytes of length and one of precision, so the height is at i + 5 and the width at i +
       // 7; 0x7fff is 32767. The bound i + 8 keeps the writes inside the buffer.
       for (size_t i = 2; i + 8 < b.size(); ++i)
         if (b[i] == 0xff && b[i + 1] == 0xc0) {
           b[i + 5] = b[i + 7] = 0x7f;
           b[i + 6] = b[i + 8] = 0xff;
           break;
         }
       return b;
     },
     "image too large: 32767 x 32767"},
    {"BmpClaimsGigapixels",
     [] {
       Bytes b = encode(".bmp", pattern(CV_8UC3, 4, 4));
       b[20] = b[24] = 0x10;  // width and height 2^20 + 4
       return b;
     },
     "image too large"},
    {"PnmClaimsGigapixels", [] { return text("P5 100000 100000 255\n"); }, "image too large"},
    {"TiffClaimsGigapixels",
     [] {
       // A header and one IFD: width, length and rows per strip 2^20, one strip of a byte.
       Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 6, 0};
       // One 12-byte little-endian directory entry: tag, type, a count of 1 and the value. The top
       // byte of the value is fixed at 0, so values must stay below 2^24. Small SHORT values work
       // too, since their low bytes come first.
       auto entry = [&b](int tag, int type, unsigned value) {
         const unsigned char e[12] = {static_cast<unsigned char>(tag & 0xff),
                                      static_cast<unsigned char>(tag >> 8),
                                      static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                      static_cast<unsigned char>(value & 0xff),
                                      static_cast<unsigned char>((value >> 8) & 0xff),
                                      static_cast<unsigned char>((value >> 16) & 0xff), 0};
         b.insert(b.end(), e, e + 12);
       };
       // Width times length is 2^40 pixels, more than a 32-bit product can hold, so the limit has
       // to be checked in wider arithmetic. The entries go in ascending order of tag, as TIFF
       // requires, and their number matches the 6 in the header bytes.
       entry(256, 4, 1u << 20);  // ImageWidth
       entry(257, 4, 1u << 20);  // ImageLength
       entry(262, 3, 1);         // Photometric: min-is-black
       entry(273, 4, 8);         // StripOffsets
       entry(278, 4, 1u << 20);  // RowsPerStrip
       entry(279, 4, 1);         // StripByteCounts
       // Four zero bytes as the offset of the next directory: there is none.
       b.insert(b.end(), 4, 0);
       return b;
     },
     "image too large"},
    {"BmpRleCut", [] { return bmp_rle(6); }, "BMP data end early: the file is truncated"},
    {"BmpRleRunPastItsRow", [] {
       Bytes b = bmp_rle();
       // The data end with 37, 250, 0, 1, so the fourth byte from the end is the count of the last
       // run. 38 pixels do not fit a row of 37.
       b[b.size() - 4] = 38;  // the last row's run, one pixel too long
       return b;
     },
     "BMP run-length data are corrupt"},
    {"BmpJpegCompressed", [] {
       Bytes b = encode(".bmp", pattern(CV_8UC1, 4, 4));
       // The low byte of the compression field, which the message must repeat as a number.
       b[30] = 4;
       return b;
     },
     "BMP compression 4 is not read here"},
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, OneLineOutputUntouchedNothingOnStandardError) {
  const Refusal& c = GetParam();
  const Bytes bytes = c.make();
  for (const Kind& k : kKinds) {
    // A small image of known size and value stands in the output, so the check at the end can tell
    // whether a refused call touched it.
    cv::Mat image(3, 5, CV_8UC1, cv::Scalar(7));
    std::string error;
    // Starts as true, so that only a false returned by decode_image passes.
    bool ok = true;
    // libpng, libjpeg and libtiff print their messages to standard error by default; an empty
    // capture shows that the reader keeps them from doing so.
    const std::string err = stderr_of([&] {
      ok = ImageIO::decode_image(bytes.data(), bytes.size(), k.pixels, ImageIO::kDefaultMaxPixels,
                                 image, error);
    });
    EXPECT_FALSE(ok) << k.name;
    // rfind with position 0 can only match at the start, so a result of 0 means that the error
    // begins with the expected text.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(image.rows == 3 && image.cols == 5 && image.at<uchar>(1, 1) == 7);
  }
}

INSTANTIATE_TEST_SUITE_P(ImageIO, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageIOFiles, OnlyRegularFilesAreRead) {
  const std::string dir = test_support::make_scratch_dir("imageio_files");
  const std::string fifo = dir + "/fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bytes bytes;
  std::string error;
  EXPECT_FALSE(ImageIO::read_file(fifo, bytes, error));  // no hang: no writer ever comes
  EXPECT_EQ(error, "it is a pipe, not a regular file");
  // This device gives zeros without end, so a reader that did not look at the file type first
  // would not finish.
  EXPECT_FALSE(ImageIO::read_file("/dev/zero", bytes, error));
  EXPECT_EQ(error, "it is a device, not a regular file");
  EXPECT_FALSE(ImageIO::read_file(dir, bytes, error));
  EXPECT_EQ(error, "it is a directory");
  EXPECT_FALSE(ImageIO::read_file(dir + "/none.png", bytes, error));
  EXPECT_EQ(error, "No such file or directory");
  // One vector went through the four refusals, so this shows that none of them left bytes in it.
  EXPECT_TRUE(bytes.empty());
}

TEST(ImageIOFiles, WrittenImagesReadBackExactly) {
  const std::string dir = test_support::make_scratch_dir("imageio_write");
  // Each type is written to the same a.png, so from the second one on the writer also replaces an
  // existing file.
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
    const cv::Mat m = pattern(type);
    std::string error;
    ASSERT_TRUE(ImageIO::write_image(dir + "/a.png", m, error)) << error;
    // IMREAD_UNCHANGED keeps the depth and the alpha channel; the other flags would convert and
    // hide a file written with the wrong type.
    const cv::Mat back = cv::imread(dir + "/a.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), type);
    EXPECT_EQ(cv::norm(back, m, cv::NORM_INF), 0.0);
  }
  // JPEG: lossy, close; upper-case extension.
  const cv::Mat smooth(60, 80, CV_8UC3, cv::Scalar(30, 120, 210));
  std::string error;
  ASSERT_TRUE(ImageIO::write_image(dir + "/b.JPG", smooth, error)) << error;
  const cv::Mat back = cv::imread(dir + "/b.JPG", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC3);
  // A single colour loses little in JPEG, so 3 levels are enough for rounding in the colour
  // conversion and the quantization; noise would need a far wider margin.
  EXPECT_LE(cv::norm(back, smooth, cv::NORM_INF), 3.0);
  // Nothing left beside them.
  EXPECT_EQ(test_support::run_program("/bin/sh", dir, 10, {"-c", "ls -A"}).out, "a.png\nb.JPG\n");
}

TEST(ImageIOFiles, FailuresLeaveNothingAndSaySo) {
  const std::string dir = test_support::make_scratch_dir("imageio_write_fail");
  const cv::Mat m = pattern(CV_8UC3);
  std::string error;
  // A full device: an error, not success (and the link stays a link).
  ASSERT_EQ(symlink("/dev/full", (dir + "/full.png").c_str()), 0);
  // Writes to /dev/full fail with "no space left", so the writer has to notice the failure of the
  // write itself; opening the device succeeds.
  EXPECT_FALSE(ImageIO::write_image(dir + "/full.png", m, error));
  EXPECT_EQ(error, dir + "/full.png: cannot write: No space left on device");
  // All or none: the second path cannot be written, so the first is not either, and an
  // existing file there keeps its bytes.
  test_support::write_file(dir, "one.png", "old");
  // The directory "no" does not exist, so the second path must be found unwritable before the
  // first file is replaced.
  EXPECT_FALSE(ImageIO::write_images({dir + "/one.png", dir + "/no/two.png"}, {m, m}, error));
  EXPECT_EQ(error.rfind(dir + "/no/two.png: cannot write: no file can be created in", 0), 0u)
      << error;
  std::ifstream in(dir + "/one.png");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "old");
  // Other refusals.
  EXPECT_FALSE(ImageIO::write_image(dir + "/a.tif", m, error));
  // The test pattern is fine for other formats, so the extension alone causes this refusal,
  // although the reader does read TIFF.
  EXPECT_NE(error.find("no image format"), std::string::npos);
  EXPECT_FALSE(ImageIO::write_image(dir, m, error));
  // Three channels are allowed, so it is the 16-bit depth that is refused here.
  EXPECT_FALSE(ImageIO::write_image(dir + "/a.jpg", pattern(CV_16UC3), error));
  EXPECT_EQ(error, dir + "/a.jpg: JPEG holds 8-bit images of 1 or 3 channels");
  const std::string fifo = dir + "/fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ImageIO::write_image(fifo, m, error));  // no reader: no wait
  EXPECT_EQ(error, fifo + ": cannot write: it is a pipe without a reader");
  // The listing includes hidden names, so a leftover temporary file would show. The three entries
  // are those the test made itself; the refused a.tif and a.jpg are absent.
  EXPECT_EQ(test_support::run_program("/bin/sh", dir, 10, {"-c", "ls -A"}).out,
            "fifo.png\nfull.png\none.png\n");
}

TEST(ImageIOFiles, SymbolicLinkKeptAndItsTargetReplaced) {
  const std::string dir = test_support::make_scratch_dir("imageio_link");
  test_support::write_file(dir, "target.png", "old");
  // The link is relative: it is resolved from the link's own directory, not from the working
  // directory, and the writer must do the same to reach the target.
  ASSERT_EQ(symlink("target.png", (dir + "/link.png").c_str()), 0);
  std::string error;
  ASSERT_TRUE(ImageIO::write_image(dir + "/link.png", pattern(CV_8UC1), error)) << error;
  struct stat st;
  // lstat describes the link itself; stat would follow it and report a regular file even if the
  // link were intact.
  ASSERT_EQ(lstat((dir + "/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(cv::norm(cv::imread(dir + "/target.png", cv::IMREAD_UNCHANGED), pattern(CV_8UC1),
                     cv::NORM_INF),
            0.0);
}

}  // namespace
