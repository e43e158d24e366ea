// Decoding, EXIF, turning, fitting, resampling and JPEG encoding of the photo copies.
//
// Every fixture is made here, in memory: JPEGs by our own encoder, PNGs by libpng, WebPs by libwebp,
// and EXIF blocks byte by byte, so that odd types and values can be written on purpose.
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <jpeglib.h>

#include "server/image/buffer.hpp"
#include "server/image/exif.hpp"
#include "server/image/image.hpp"
#include "server/image/resize.hpp"
#include "server/tests/support/pipeline_fixture.hpp"

namespace pl = zelvora_server::image;
using pl::Image;
using pl::Layout;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- fixtures ----

Image make_image(uint32_t w, uint32_t h, Layout layout) {
  Image img;
  img.width = w;
  img.height = h;
  img.layout = layout;
  img.data.assign(img.row_bytes() * h, 0);
  return img;
}

// A smooth, photo-like RGB8 picture with some detail.
using zelvora_server::testing::picture;

void put_be16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
void put_be32(Bytes& b, uint32_t v) { put_be16(b, v >> 16), put_be16(b, v & 0xFFFF); }

struct PngSpec {
  int color_type;
  int depth;
  bool trns = false;
};

// Writes a w by h PNG whose sample s of pixel i has the value (i * 37 + s * 11) masked to the depth.
Bytes make_png(uint32_t w, uint32_t h, PngSpec spec) {
  int ch = 1;
  switch (spec.color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: ch = 2; break;
    case PNG_COLOR_TYPE_RGB: ch = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: ch = 4; break;
  }
  auto chunks = [&spec](void* p, void* i) {
    auto png = static_cast<png_structp>(p);
    auto info = static_cast<png_infop>(i);
    if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_color pal[4] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {200, 210, 220}};
      png_set_PLTE(png, info, pal, 4);
      if (spec.trns) {
        png_byte alpha[2] = {0, 128};
        png_set_tRNS(png, info, alpha, 2, nullptr);
      }
    } else if (spec.trns) {
      png_color_16 c{};
      c.gray = 0;  // pixel 0 is (0) in grey and (0, 11, 22) in RGB
      c.red = 0, c.green = 11, c.blue = 22;
      png_set_tRNS(png, info, nullptr, 0, &c);
    }
  };
  const uint32_t maxv = (1u << spec.depth) - 1;
  const int bits = spec.depth * ch;
  std::vector<uint8_t> row((size_t(w) * bits + 7) / 8);
  auto row_at = [&](uint32_t y) -> const uint8_t* {
    std::fill(row.begin(), row.end(), 0);
    for (uint32_t x = 0; x < w; ++x)
      for (int s = 0; s < ch; ++s) {
        const uint32_t i = y * w + x;
        uint32_t v = (i * 37 + s * 11) & maxv;
        if (spec.color_type == PNG_COLOR_TYPE_PALETTE) v = i % 4;
        const size_t bit = (size_t(x) * ch + s) * spec.depth;
        if (spec.depth == 16) {
          row[bit / 8] = uint8_t(v >> 8);
          row[bit / 8 + 1] = uint8_t(v);
        } else if (spec.depth == 8) {
          row[bit / 8] = uint8_t(v);
        } else {
          row[bit / 8] |= uint8_t(v << (8 - spec.depth - bit % 8));
        }
      }
    return row.data();
  };
  return zelvora_server::testing::png_encode(w, h, spec.depth, spec.color_type, row_at, chunks);
}

Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes c;
  put_be32(c, uint32_t(data.size()));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  put_be32(c, uint32_t(crc));
  return c;
}

// Inserts a chunk right after IHDR.
Bytes png_with_chunk(Bytes png, const char* type, const Bytes& data) {
  const Bytes c = png_chunk(type, data);
  png.insert(png.begin() + 8 + 25, c.begin(), c.end());
  return png;
}

// Lossless and exact: colours under full transparency are kept as given.
// A JPEG written by libjpeg itself (our encoder writes colour only): `row(y)` gives w samples of
// `components` each in `space`. CMYK is stored as given, with the Adobe marker, at full quality.
Bytes libjpeg_file(uint32_t w, uint32_t h, int components, J_COLOR_SPACE space,
                   const std::function<const uint8_t*(uint32_t)>& row) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w, c.image_height = h, c.input_components = components, c.in_color_space = space;
  jpeg_set_defaults(&c);
  if (space == JCS_CMYK) {
    jpeg_set_colorspace(&c, JCS_CMYK);
    jpeg_set_quality(&c, 100, TRUE);
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW r = const_cast<JSAMPROW>(row(c.next_scanline));
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + len);
  free(buf);
  return out;
}

Bytes webp_lossless_rgba(const Image& rgba) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = int(rgba.width);
  pic.height = int(rgba.height);
  WebPPictureImportRGBA(&pic, rgba.data.data(), int(rgba.row_bytes()));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  EXPECT_TRUE(WebPEncode(&config, &pic));
  Bytes b(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return b;
}

// An 8-bit RGBA PNG of the given pixels.
Bytes png_rgba8(const Image& rgba) {
  return zelvora_server::testing::png_encode(rgba.width, rgba.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                                             [&](uint32_t y) { return rgba.data.data() + y * rgba.row_bytes(); });
}

Bytes webp_lossy_rgb(const Image& rgb) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGB(rgb.data.data(), int(rgb.width), int(rgb.height), int(rgb.row_bytes()),
                           90, &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

void put_le16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put_le24(Bytes& b, uint32_t v) { put_le16(b, v & 0xFFFF), b.push_back(uint8_t(v >> 16)); }
void put_le32(Bytes& b, uint32_t v) { put_le16(b, v & 0xFFFF), put_le16(b, v >> 16); }

// Wraps a simple WebP (one VP8 or VP8L chunk) in the extended format with an EXIF chunk.
Bytes webp_with_exif(const Bytes& simple, uint32_t w, uint32_t h, const Bytes& exif, bool alpha) {
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le32(body, 10);
  body.push_back(uint8_t(0x08 | (alpha ? 0x10 : 0)));
  body.insert(body.end(), {0, 0, 0});
  put_le24(body, w - 1);
  put_le24(body, h - 1);
  body.insert(body.end(), simple.begin() + 12, simple.end());
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  put_le32(body, uint32_t(exif.size()));
  body.insert(body.end(), exif.begin(), exif.end());
  if (exif.size() % 2) body.push_back(0);
  Bytes file = {'R', 'I', 'F', 'F'};
  put_le32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// One TIFF entry as written into a test EXIF block.
struct Entry {
  uint16_t tag;
  uint16_t type;   // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED
  uint32_t count;
  Bytes value;     // already in the block's byte order
};

// A TIFF block with IFD0 holding `ifd0` (plus the EXIF pointer when `exif` is not empty) and an
// EXIF directory holding `exif`. Values longer than 4 bytes go after the directories.
Bytes tiff_block(const std::vector<Entry>& ifd0_in, const std::vector<Entry>& exif, bool big_endian = false) {
  auto p16 = [&](Bytes& b, uint32_t v) { big_endian ? put_be16(b, v) : put_le16(b, v); };
  auto p32 = [&](Bytes& b, uint32_t v) { big_endian ? put_be32(b, v) : put_le32(b, v); };
  std::vector<Entry> ifd0 = ifd0_in;
  if (!exif.empty()) ifd0.push_back({0x8769, 4, 1, Bytes(4, 0)});  // patched below
  const uint32_t ifd0_off = 8;
  const uint32_t ifd0_size = 2 + 12 * uint32_t(ifd0.size()) + 4;
  const uint32_t exif_off = ifd0_off + ifd0_size;
  const uint32_t exif_size = exif.empty() ? 0 : 2 + 12 * uint32_t(exif.size()) + 4;
  uint32_t data_off = exif_off + exif_size;
  Bytes head, data;
  if (big_endian)
    head = {'M', 'M', 0, 42};
  else
    head = {'I', 'I', 42, 0};
  p32(head, ifd0_off);
  auto write_ifd = [&](const std::vector<Entry>& entries, bool is_ifd0) {
    p16(head, uint32_t(entries.size()));
    for (const Entry& e : entries) {
      p16(head, e.tag);
      p16(head, e.type);
      p32(head, e.count);
      if (is_ifd0 && e.tag == 0x8769) {
        p32(head, exif_off);
      } else if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        head.insert(head.end(), v.begin(), v.end());
      } else {
        p32(head, data_off + uint32_t(data.size()));
        data.insert(data.end(), e.value.begin(), e.value.end());
        if (data.size() % 2) data.push_back(0);
      }
    }
    p32(head, 0);
  };
  write_ifd(ifd0, true);
  if (!exif.empty()) write_ifd(exif, false);
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

Entry short_entry(uint16_t tag, uint16_t v, bool big_endian = false) {
  Bytes b;
  big_endian ? put_be16(b, v) : put_le16(b, v);
  return {tag, 3, 1, b};
}

Entry ascii_entry(uint16_t tag, const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return {tag, 2, uint32_t(b.size()), b};
}

Bytes jpeg_with_exif(const Bytes& jpeg, const Bytes& tiff) {
  Bytes seg = {0xFF, 0xE1};
  put_be16(seg, uint32_t(tiff.size() + 8));
  seg.insert(seg.end(), {'E', 'x', 'i', 'f', 0, 0});
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  Bytes out = jpeg;
  out.insert(out.begin() + 2, seg.begin(), seg.end());
  return out;
}

Bytes encode(const Image& img, int q = 90) {
  auto r = pl::encode_jpeg(img, q);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? r.value() : Bytes{};
}

std::string full_error(const zelvora::Error& e) { return e.full(); }

// Finds the payload of the first JPEG marker `m` (0 when absent).
std::vector<Bytes> jpeg_segments(const Bytes& j, uint8_t m) {
  std::vector<Bytes> out;
  size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF) {
    const uint8_t mk = j[p + 1];
    if (mk == 0xDA) break;
    const size_t len = size_t(j[p + 2]) << 8 | j[p + 3];
    if (mk == m) out.emplace_back(j.begin() + p + 4, j.begin() + p + 2 + len);
    p += 2 + len;
  }
  return out;
}

double max_diff(const Image& a, const Image& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.data.size(), b.data.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i)
    m = std::max(m, std::fabs(double(a.data[i]) - double(b.data[i])));
  return m;
}

template <class T>
T sample(const Image& img, uint32_t x, uint32_t y, int c) {
  T v;
  std::memcpy(&v, img.data.data() + (size_t(y) * img.width * pl::channels(img.layout) + size_t(x) * pl::channels(img.layout) + c) * sizeof(T), sizeof(T));
  return v;
}

// ---- decoding ----

TEST(Decode, PngLayoutsAndSamples) {
  struct Case {
    const char* name;
    PngSpec spec;
    Layout layout;
  };
  const Case cases[] = {
      {"gray1", {PNG_COLOR_TYPE_GRAY, 1}, Layout::L8},
      {"gray8", {PNG_COLOR_TYPE_GRAY, 8}, Layout::L8},
      {"gray16", {PNG_COLOR_TYPE_GRAY, 16}, Layout::L16},
      {"gray8+tRNS", {PNG_COLOR_TYPE_GRAY, 8, true}, Layout::LA8},
      {"gray_alpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, Layout::LA8},
      {"gray_alpha16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, Layout::LA16},
      {"rgb8", {PNG_COLOR_TYPE_RGB, 8}, Layout::RGB8},
      {"rgb16", {PNG_COLOR_TYPE_RGB, 16}, Layout::RGB16},
      {"rgb8+tRNS", {PNG_COLOR_TYPE_RGB, 8, true}, Layout::RGBA8},
      {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8}, Layout::RGBA8},
      {"rgba16", {PNG_COLOR_TYPE_RGB_ALPHA, 16}, Layout::RGBA16},
      {"palette", {PNG_COLOR_TYPE_PALETTE, 8}, Layout::RGB8},
      {"palette+tRNS", {PNG_COLOR_TYPE_PALETTE, 8, true}, Layout::RGBA8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pl::decode_image(make_png(5, 3, c.spec));
    ASSERT_TRUE(r.ok()) << r.error().full();
    const Image& img = r.value();
    EXPECT_EQ(img.width, 5u);
    EXPECT_EQ(img.height, 3u);
    EXPECT_EQ(img.layout, c.layout);
    ASSERT_EQ(img.data.size(), img.row_bytes() * 3);
    // Pixel 7 (x 2, y 1), sample s was written as (7 * 37 + s * 11) & max.
    const int ch = pl::channels(img.layout);
    if (c.spec.color_type == PNG_COLOR_TYPE_PALETTE) {
      // index 7 % 4 = 3 → (200, 210, 220), alpha: index 3 lies past the tRNS entries → opaque
      EXPECT_EQ(sample<uint8_t>(img, 2, 1, 0), 200);
      EXPECT_EQ(sample<uint8_t>(img, 2, 1, 2), 220);
      if (ch == 4) {
        EXPECT_EQ(sample<uint8_t>(img, 2, 1, 3), 255);
        EXPECT_EQ(sample<uint8_t>(img, 0, 0, 3), 0);    // index 0: transparent
        EXPECT_EQ(sample<uint8_t>(img, 1, 0, 3), 128);  // index 1: half
      }
    } else if (c.spec.depth == 16) {
      EXPECT_EQ(sample<uint16_t>(img, 2, 1, 0), 7 * 37);
      EXPECT_EQ(sample<uint16_t>(img, 2, 1, ch - 1), 7 * 37 + (ch - 1) * 11);
    } else if (c.spec.depth == 8) {
      EXPECT_EQ(sample<uint8_t>(img, 2, 1, 0), (7 * 37) & 0xFF);
      if (c.spec.trns) {
        EXPECT_EQ(sample<uint8_t>(img, 2, 1, ch - 1), 255);  // not the transparent colour
        EXPECT_EQ(sample<uint8_t>(img, 0, 0, ch - 1), 0);    // the transparent colour
      }
    } else {
      // 1-bit grey: pixel 7 → 7*37 & 1 = 1 → white after expansion; pixel 0 black
      EXPECT_EQ(sample<uint8_t>(img, 2, 1, 0), 255);
      EXPECT_EQ(sample<uint8_t>(img, 0, 0, 0), 0);
    }
  }
}

TEST(Decode, JpegAndWebp) {
  const Image pic = picture(40, 24);
  {
    auto r = pl::decode_image(encode(pic, 95));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->layout, Layout::RGB8);
    EXPECT_LT(max_diff(r.value(), pic), 24);
  }
  {
    Image grey = make_image(9, 7, Layout::L8);
    std::fill(grey.data.begin(), grey.data.end(), 77);
    auto r = pl::decode_image(
        libjpeg_file(9, 7, 1, JCS_GRAYSCALE, [&](uint32_t y) { return grey.data.data() + y * 9; }));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->layout, Layout::L8);
    EXPECT_NEAR(r->data[10], 77, 1);
  }
  {
    Image rgba = make_image(6, 4, Layout::RGBA8);
    for (size_t i = 0; i < rgba.data.size(); ++i) rgba.data[i] = uint8_t(i * 13);
    auto r = pl::decode_image(webp_lossless_rgba(rgba));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->layout, Layout::RGBA8);
    EXPECT_EQ(r->data, rgba.data);  // lossless, hidden colours included
  }
  {
    auto r = pl::decode_image(webp_lossy_rgb(pic));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->layout, Layout::RGB8);
    EXPECT_EQ(r->width, 40u);
    EXPECT_LT(max_diff(r.value(), pic), 60);
  }
}

TEST(Decode, CmykJpegBecomesRgb) {
  // An Adobe-style (inverted) CMYK JPEG of one colour: C=0 M=255 Y=255 K=0 in ink → red.
  std::vector<uint8_t> row(8 * 4);
  for (int x = 0; x < 8; ++x) row[x * 4 + 0] = 255, row[x * 4 + 1] = 0, row[x * 4 + 2] = 0, row[x * 4 + 3] = 255;
  auto r = pl::decode_image(libjpeg_file(8, 8, 4, JCS_CMYK, [&](uint32_t) { return row.data(); }));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->layout, Layout::RGB8);
  EXPECT_NEAR(r->data[0], 255, 3);
  EXPECT_NEAR(r->data[1], 0, 3);
  EXPECT_NEAR(r->data[2], 0, 3);
}

TEST(Decode, FormatComesFromContentAndErrorsCarryTheReason) {
  // A PNG handed over as "photo.jpg": only the bytes count.
  auto png = pl::decode_with_exif(make_png(3, 2, {PNG_COLOR_TYPE_RGB, 8}));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->image.layout, Layout::RGB8);

  Bytes heic = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
  heic.resize(200, 0);
  auto r = pl::decode_with_exif(heic);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), pl::kDecodeErrorText);
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(full_error(r.error()), std::string(pl::kDecodeErrorText) + ": unrecognised image format");

  // decode_image reports the decoder's reason alone.
  auto plain = pl::decode_image(heic);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().chain().size(), 1u);

  for (const Bytes& b : {Bytes{}, Bytes{0xFF, 0xD8}, Bytes{0xFF, 0xD8, 0xFF}}) {
    auto e = pl::decode_with_exif(b);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), pl::kDecodeErrorText);
  }
}

TEST(Decode, TruncatedAndDamagedFilesFailCleanly) {
  const Image pic = picture(64, 48);
  Image rgba = make_image(32, 20, Layout::RGBA8);
  for (size_t i = 0; i < rgba.data.size(); ++i) rgba.data[i] = uint8_t(i * 7);
  struct Case {
    const char* name;
    Bytes file;
    size_t spare_tail;  // bytes after the last pixel data (JPEG EOI, PNG IEND)
  };
  const Case cases[] = {
      {"jpeg", encode(pic, 90), 2},
      {"png", make_png(64, 48, {PNG_COLOR_TYPE_RGB, 8}), 12},
      {"webp lossy", webp_lossy_rgb(pic), 0},
      {"webp lossless", webp_lossless_rgba(rgba), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pl::decode_image(c.file).ok());
    // Cut at many lengths: every cut must end in a clean error (ASan watches the reads).
    for (size_t n = 0; n < c.file.size() - c.spare_tail; n += std::max<size_t>(1, c.file.size() / 97)) {
      Bytes cut(c.file.begin(), c.file.begin() + n);
      auto r = pl::decode_with_exif(cut);
      ASSERT_FALSE(r.ok()) << "cut at " << n << " of " << c.file.size();
      EXPECT_EQ(r.error().chain().size(), 2u);
      auto copies = pl::make_copies(cut);
      ASSERT_FALSE(copies.ok()) << "cut at " << n << " of " << c.file.size();
      EXPECT_EQ(copies.error().full(), r.error().full());
    }
    // Damaged bytes may or may not decode, but never crash or read out of bounds.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
      Bytes bad = c.file;
      for (int k = 0; k < 4; ++k) bad[16 + rng() % (bad.size() - 16)] = uint8_t(rng());
      auto r = pl::decode_image(bad);
      if (r.ok()) {
        EXPECT_EQ(r->data.size(), r->row_bytes() * r->height);
      }
      // The copies decode row by row while resampling: the same files must fail or pass. (A few
      // rounds only: each passing file makes a 2048-pixel web copy.)
      if (round % 6 == 0) {
        EXPECT_EQ(pl::make_copies(bad).ok(), r.ok());
      }
    }
  }
}

TEST(Decode, TruncatedJpegIsRefusedNotFilledWithGrey) {
  const Bytes jpeg = encode(picture(256, 256), 90);
  const Bytes half(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  auto r = pl::decode_with_exif(half);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(full_error(r.error()),
            std::string(pl::kDecodeErrorText) + ": JPEG: Corrupt JPEG data: premature end of data segment");
  // Without only its end marker the picture is whole and decodes.
  const Bytes no_eoi(jpeg.begin(), jpeg.end() - 2);
  EXPECT_TRUE(pl::decode_with_exif(no_eoi).ok());
}

TEST(Decode, OversizedHeadersFailBeforeAllocating) {
  // 60000 x 60000 would need 10.8 GB; the header alone must be enough to refuse it.
  Bytes jpeg = encode(picture(16, 16));
  for (size_t p = 2; p + 9 < jpeg.size(); ++p)
    if (jpeg[p] == 0xFF && jpeg[p + 1] == 0xC0) {
      jpeg[p + 5] = 60000 >> 8, jpeg[p + 6] = 60000 & 0xFF;  // height
      jpeg[p + 7] = 60000 >> 8, jpeg[p + 8] = 60000 & 0xFF;  // width
      break;
    }
  Bytes png = make_png(16, 16, {PNG_COLOR_TYPE_RGB, 8});
  {
    Bytes ihdr(png.begin() + 16, png.begin() + 16 + 13);
    ihdr[0] = 0, ihdr[1] = 0, ihdr[2] = 60000 >> 8, ihdr[3] = 60000 & 0xFF;
    ihdr[4] = 0, ihdr[5] = 0, ihdr[6] = 60000 >> 8, ihdr[7] = 60000 & 0xFF;
    const Bytes chunk = png_chunk("IHDR", ihdr);
    std::copy(chunk.begin(), chunk.end(), png.begin() + 8);
  }
  // WebP sizes stop at 16383, which with alpha is 1 GiB decoded.
  Bytes webp = webp_lossless_rgba(make_image(16, 16, Layout::RGBA8));
  ASSERT_EQ(webp[20], 0x2F);  // VP8L header: 14 bits width - 1, 14 bits height - 1, alpha, version
  webp[21] = 0xFF, webp[22] = 0xFF, webp[23] = 0xFF, webp[24] = 0x1F;
  const std::pair<const Bytes*, const char*> cases[] = {
      {&jpeg, "60000 x 60000"}, {&png, "60000 x 60000"}, {&webp, "16384 x 16384"}};
  for (auto [f, size] : cases) {
    auto r = pl::decode_with_exif(*f);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(size), std::string::npos) << r.error().full();
    EXPECT_NE(r.error().full().find("limit of 536870912"), std::string::npos) << r.error().full();
    // The copies, which never hold the whole picture, refuse it all the same.
    auto c = pl::make_copies(*f);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().full(), r.error().full());
  }
}

// ---- EXIF ----

TEST(Exif, OrientationValuesAndTypes) {
  struct Case {
    const char* name;
    std::vector<Entry> ifd0;
    int want;
  };
  Bytes long5, byte3, rational, long_empty;
  put_le32(long5, 5);
  byte3 = {3};
  put_le32(rational, 6), put_le32(rational, 1);
  const Case cases[] = {
      {"short 6", {short_entry(274, 6)}, 6},
      {"short 1", {short_entry(274, 1)}, 1},
      {"zero counts as upright", {short_entry(274, 0)}, 1},
      {"9 counts as 8", {short_entry(274, 9)}, 8},
      {"65535 counts as 8", {short_entry(274, 65535)}, 8},
      {"byte", {{274, 1, 1, byte3}}, 3},
      {"long", {{274, 4, 1, long5}}, 5},
      {"rational is ignored", {{274, 5, 1, rational}}, 1},
      {"no elements", {{274, 3, 0, {}}}, 1},
      {"missing", {short_entry(0x010F, 7)}, 1},
  };
  const Bytes jpeg = encode(picture(8, 8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pl::decode_with_exif(jpeg_with_exif(jpeg, tiff_block(c.ifd0, {})));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->orientation, c.want);
  }
  // Big-endian TIFF.
  auto be = pl::decode_with_exif(jpeg_with_exif(jpeg, tiff_block({short_entry(274, 7, true)}, {}, true)));
  ASSERT_TRUE(be.ok());
  EXPECT_EQ(be->orientation, 7);
}

TEST(Exif, EveryContainer) {
  const Bytes tiff = tiff_block({short_entry(274, 6)}, {ascii_entry(36867, "2024:06:01 14:30:00")});
  const int64_t want_ms = 1717252200000;  // 2024-06-01 14:30:00 UTC
  Image rgba = make_image(6, 4, Layout::RGBA8);
  const Bytes png = make_png(6, 4, {PNG_COLOR_TYPE_RGB, 8});
  Bytes app1_style = {'E', 'x', 'i', 'f', 0, 0};
  app1_style.insert(app1_style.end(), tiff.begin(), tiff.end());
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"jpeg app1", jpeg_with_exif(encode(picture(6, 4)), tiff)},
      {"png eXIf", png_with_chunk(png, "eXIf", tiff)},
      {"png eXIf with Exif header", png_with_chunk(png, "eXIf", app1_style)},
      {"webp EXIF", webp_with_exif(webp_lossless_rgba(rgba), 6, 4, tiff, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pl::decode_with_exif(c.file);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->orientation, 6);
    ASSERT_TRUE(r->taken_at.has_value());
    EXPECT_EQ(*r->taken_at, want_ms);
  }
}

TEST(Exif, BrokenExifNeverFailsDecoding) {
  const Bytes jpeg = encode(picture(8, 8));
  Bytes tiff = tiff_block({short_entry(274, 6)}, {ascii_entry(36867, "2024:06:01 14:30:00")});
  std::vector<Bytes> blocks = {
      Bytes{},
      Bytes{'I', 'I', 42, 0},
      Bytes(tiff.begin(), tiff.begin() + 20),
      Bytes{'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0},  // IFD offset far outside
  };
  std::mt19937 rng(3);
  for (int i = 0; i < 40; ++i) {
    Bytes b = tiff;
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] = uint8_t(rng());
    blocks.push_back(b);
  }
  for (const Bytes& b : blocks) {
    auto r = pl::decode_with_exif(jpeg_with_exif(jpeg, b));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_GE(r->orientation, 1);
    EXPECT_LE(r->orientation, 8);
  }
  // Not ASCII: no capture time.
  Bytes raw = {'2', '0', '2', '4', ':', '0', '6', ':', '0', '1', ' ', '1', '4', ':', '3', '0', ':', '0', '0', 0};
  auto u = pl::decode_with_exif(jpeg_with_exif(jpeg, tiff_block({}, {{36867, 7, uint32_t(raw.size()), raw}})));
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->taken_at.has_value());
  // A capture time in IFD0 instead of the EXIF directory is not the one we read.
  auto misplaced = pl::decode_with_exif(jpeg_with_exif(jpeg, tiff_block({ascii_entry(36867, "2024:06:01 14:30:00")}, {})));
  ASSERT_TRUE(misplaced.ok());
  EXPECT_FALSE(misplaced->taken_at.has_value());
}

TEST(Exif, DateTimeOriginalTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const int64_t t = 1717252200000;
  const Case cases[] = {
      {"2024:06:01 14:30:00", t},
      {"  2024:06:01 14:30:00  ", t},
      {"\t2024:06:01 14:30:00\n", t},
      {"\xC2\xA0" "2024:06:01 14:30:00", t},  // no-break space is whitespace too
      {"1970:01:01 00:00:00", 0},
      {"1969:12:31 23:59:59", -1000},
      {"2024:02:29 00:00:00", 1709164800000},
      {"0000:00:00 00:00:00", std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"2023:02:29 00:00:00", std::nullopt},
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:06:01 24:00:00", std::nullopt},
      {"2024:06:01 14:30:00 +07:00", std::nullopt},
      {"2024-06-01 14:30:00", std::nullopt},
      {"2024:06:01", std::nullopt},
      {"2024:06:01 14:30:0x", std::nullopt},
      {"\xFF" "2024:06:01 14:30:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pl::detail::parse_exif_datetime(c.text), c.want);
  }
  // The first string of the value counts; what follows its NUL does not.
  const Bytes jpeg = encode(picture(8, 8));
  Bytes two = {'2', '0', '2', '4', ':', '0', '6', ':', '0', '1', ' ', '1', '4', ':', '3', '0', ':', '0', '0', 0, 'x', 0};
  auto r = pl::decode_with_exif(jpeg_with_exif(jpeg, tiff_block({}, {{36867, 2, uint32_t(two.size()), two}})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->taken_at, t);
}

// ---- turning ----

TEST(Orientation, AllEightOnA3x2Image) {
  Image src = make_image(3, 2, Layout::L8);
  src.data = {1, 2, 3, 4, 5, 6};
  struct Case {
    int orientation;
    uint32_t w, h;
    Bytes want;
  };
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {0, 3, 2, {1, 2, 3, 4, 5, 6}},
      {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    Image out = pl::apply_orientation(src, c.orientation);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.layout, Layout::L8);
    EXPECT_EQ(out.data, c.want);
  }
}

TEST(Orientation, WidePixelsAndLargeImagesRoundTrip) {
  // 16-bit RGBA (8-byte pixels), across tile edges; and a large RGB8 image on several threads.
  for (auto [w, h, layout] : {std::tuple{131u, 67u, Layout::RGBA16}, std::tuple{2100u, 1300u, Layout::RGB8}}) {
    Image img = make_image(w, h, layout);
    std::mt19937 rng(w);
    for (auto& b : img.data) b = uint8_t(rng());
    // 6 then 8 and 5 then 5 and 7 then 7 undo each other.
    for (auto [a, b] : {std::pair{6, 8}, std::pair{5, 5}, std::pair{7, 7}, std::pair{3, 3}}) {
      Image once = pl::apply_orientation(img, a);
      if (a >= 5) {
        EXPECT_EQ(once.width, h);
        EXPECT_EQ(once.height, w);
      }
      Image back = pl::apply_orientation(once, b);
      EXPECT_EQ(back.width, w);
      EXPECT_TRUE(back.data == img.data) << a << " then " << b;
    }
    // Orientation 6 puts the bottom-left source pixel at the top left.
    Image r = pl::apply_orientation(img, 6);
    const size_t px = pl::channels(layout) * pl::bytes_per_sample(layout);
    EXPECT_EQ(0, std::memcmp(r.data.data(), img.data.data() + size_t(h - 1) * w * px, px));
  }
}

// ---- fitting ----

TEST(Fit, Sizes) {
  struct Case {
    uint32_t w, h, bw, bh;
    pl::Size want;
  };
  const Case cases[] = {
      {6000, 4000, 480, 480, {480, 320}},   {6000, 4000, 2048, 2048, {2048, 1365}},
      {4000, 6000, 480, 480, {320, 480}},   {4000, 6000, 2048, 2048, {1365, 2048}},
      {300, 200, 480, 480, {480, 320}},     {300, 200, 2048, 2048, {2048, 1365}},
      {3000, 4000, 480, 480, {360, 480}},   {3000, 4000, 2048, 2048, {1536, 2048}},
      {1, 1, 480, 480, {480, 480}},         {1, 1, 2048, 2048, {2048, 2048}},
      {480, 480, 2048, 2048, {2048, 2048}}, {10000, 1, 480, 480, {480, 1}},
      {1000, 5, 500, 500, {500, 3}},  // 2.5 rounds away from zero
      {1000, 3, 500, 500, {500, 2}},  // 1.5 too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh);
    EXPECT_EQ(pl::fit_size(c.w, c.h, c.bw, c.bh), c.want);
  }
}

TEST(Fit, PortraitPhotoFromExifToCopies) {
  // A scaled-down stand-in for a 4000 x 3000 portrait shot stored sideways (orientation 6): the
  // arithmetic of 400 x 300 is the same (360 x 480 thumbnail, 1536 x 2048 web copy).
  const Bytes jpeg = jpeg_with_exif(encode(picture(400, 300)), tiff_block({short_entry(274, 6)}, {}));
  auto d = pl::decode_with_exif(jpeg);
  ASSERT_TRUE(d.ok());
  Image up = pl::apply_orientation(std::move(d->image), d->orientation);
  EXPECT_EQ(up.width, 300u);
  EXPECT_EQ(up.height, 400u);
  Image thumb = pl::fit(up, 480, 480, pl::Filter::Triangle);
  Image web = pl::fit(up, 2048, 2048, pl::Filter::Lanczos3);
  EXPECT_EQ(thumb.width, 360u);
  EXPECT_EQ(thumb.height, 480u);
  EXPECT_EQ(web.width, 1536u);
  EXPECT_EQ(web.height, 2048u);
  EXPECT_EQ(web.layout, Layout::RGB8);
}

TEST(Fit, ExactBoxIsCopiedAndTinyImagesGrow) {
  Image sq = picture(480, 480);
  Image thumb = pl::fit(sq, 480, 480, pl::Filter::Triangle);
  EXPECT_EQ(thumb.data, sq.data);
  Image web = pl::fit(sq, 2048, 2048, pl::Filter::Lanczos3);
  EXPECT_EQ(web.width, 2048u);
  EXPECT_EQ(web.height, 2048u);

  Image dot = make_image(1, 1, Layout::RGBA8);
  dot.data = {12, 200, 99, 0};
  for (auto [box, f] : {std::pair{480u, pl::Filter::Triangle}, std::pair{2048u, pl::Filter::Lanczos3}}) {
    Image big = pl::fit(dot, box, box, f);
    ASSERT_EQ(big.width, box);
    ASSERT_EQ(big.height, box);
    for (size_t i = 0; i < big.data.size(); i += 4)
      ASSERT_TRUE(big.data[i] == 12 && big.data[i + 1] == 200 && big.data[i + 2] == 99 && big.data[i + 3] == 0);
  }
}

// ---- upright copies without turning the full image ----

// Random samples in any layout: nothing in it is symmetric, so a sample read from the mirrored or
// transposed place shows.
Image noise(uint32_t w, uint32_t h, Layout layout, uint32_t seed) {
  Image img = make_image(w, h, layout);
  std::mt19937 rng(seed);
  if (pl::bytes_per_sample(layout) == 4) {
    for (size_t i = 0; i < img.data.size(); i += 4) {
      const float v = float(rng() % 1001) / 1000.f;
      std::memcpy(&img.data[i], &v, 4);
    }
  } else {
    for (auto& b : img.data) b = uint8_t(rng());
  }
  return img;
}

// The copies as they are defined: the whole image turned upright, then fitted.
Image turned_then_fitted(const Image& stored, int orientation, uint32_t bw, uint32_t bh, pl::Filter f) {
  return pl::fit(pl::apply_orientation(stored, orientation), bw, bh, f);
}

TEST(Upright, FittingStoredPixelsEqualsTurningFirst) {
  // Not close: equal, sample for sample, in all eight orientations, both filters, every layout
  // family, when shrinking, enlarging, landing exactly on the box, and where the turned frame's
  // rounding of the fitted size differs from the stored frame's.
  struct Case {
    uint32_t w, h;
    Layout layout;
    uint32_t bw, bh;
  };
  const Case cases[] = {
      {301, 203, Layout::RGB8, 97, 61},    {301, 203, Layout::RGB8, 480, 480},
      {203, 301, Layout::RGBA16, 64, 200}, {37, 400, Layout::L8, 30, 30},
      {120, 80, Layout::LA8, 80, 120},     {1000, 5, Layout::RGB32F, 500, 500},
      {333, 222, Layout::RGBA8, 200, 7},
  };
  // The kernels built for any x86-64 must also agree with the processor's best build, which makes
  // the reference here.
  for (pl::detail::Kernels kernels : {pl::detail::Kernels::Best, pl::detail::Kernels::Baseline})
    for (const Case& c : cases) {
      const Image stored = noise(c.w, c.h, c.layout, c.w * 31 + c.h);
      for (int o = 1; o <= 8; ++o)
        for (pl::Filter f : {pl::Filter::Triangle, pl::Filter::Lanczos3}) {
          SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " layout " << int(c.layout) << " in " << c.bw
                                          << "x" << c.bh << " orientation " << o
                                          << (f == pl::Filter::Triangle ? " triangle" : " lanczos3")
                                          << (kernels == pl::detail::Kernels::Baseline ? ", baseline kernels" : ""));
          const Image want = turned_then_fitted(stored, o, c.bw, c.bh, f);
          pl::detail::select_kernels(kernels);
          const Image got = pl::fit_upright(stored, o, c.bw, c.bh, f);
          pl::detail::select_kernels(pl::detail::Kernels::Best);
          ASSERT_EQ(got.width, want.width);
          ASSERT_EQ(got.height, want.height);
          ASSERT_EQ(got.layout, want.layout);
          EXPECT_TRUE(got.data == want.data);
        }
    }
}

struct ReferenceCopies {
  uint32_t width, height;
  Image web, thumb;
  Bytes web_jpeg, thumb_jpeg;
};

// Decode whole, turn, fit, encode: the steps the copies are defined by.
ReferenceCopies reference_copies(const Bytes& file) {
  auto d = pl::decode_with_exif(file);
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return {};
  Image up = pl::apply_orientation(std::move(d->image), d->orientation);
  ReferenceCopies r{up.width, up.height, pl::fit(up, 2048, 2048, pl::Filter::Lanczos3),
                    pl::fit(up, 480, 480, pl::Filter::Triangle), {}, {}};
  r.web_jpeg = encode(r.web, 86);
  r.thumb_jpeg = encode(r.thumb, 80);
  return r;
}

void expect_same_copies(const Bytes& file, const ReferenceCopies& want) {
  auto got = pl::make_copies(file);
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->width, want.width);
  EXPECT_EQ(got->height, want.height);
  EXPECT_EQ(got->web.width, want.web.width);
  EXPECT_EQ(got->web.height, want.web.height);
  EXPECT_EQ(got->web.layout, want.web.layout);
  EXPECT_TRUE(got->web.data == want.web.data);
  // Equal JPEG bytes from the same encoder mean equal thumbnail pixels.
  EXPECT_TRUE(got->web_jpeg == want.web_jpeg);
  EXPECT_TRUE(got->thumb_jpeg == want.thumb_jpeg);
}

TEST(Upright, PhotoCopiesEqualDecodingTurningAndFittingWhole) {
  // A photo wider than tall, larger than both boxes, taller than the decoder's rolling window of
  // rows, stored in each of the eight orientations. Its copies are made from the rows as they are
  // decoded; they must be exactly what decoding the whole, turning it and fitting it give. Four
  // threads make them at once, as the two workers do, sharing the thread pool.
  const Bytes plain = encode(picture(2300, 1400, 7), 92);
  std::vector<Bytes> files;
  std::vector<ReferenceCopies> want;
  for (uint16_t o = 1; o <= 8; ++o) {
    files.push_back(jpeg_with_exif(plain, tiff_block({short_entry(274, o)}, {})));
    want.push_back(reference_copies(files.back()));
    EXPECT_EQ(want.back().width, o >= 5 ? 1400u : 2300u);
  }
  std::vector<std::thread> makers;
  std::atomic<size_t> next{0};
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        SCOPED_TRACE(testing::Message() << "orientation " << i + 1);
        expect_same_copies(files[i], want[i]);
      }
    });
  for (auto& t : makers) t.join();
}

TEST(Upright, PhotoCopiesOfOtherFormatsAndSizes) {
  // A transparent PNG turned by its eXIf chunk (decoded whole, then resampled the same way), an
  // original of exactly the thumbnail's size, and a single pixel.
  Image rgba = picture(700, 500, 3);
  Image with_alpha = make_image(700, 500, Layout::RGBA8);
  for (size_t i = 0; i < size_t(700) * 500; ++i) {
    std::memcpy(&with_alpha.data[i * 4], &rgba.data[i * 3], 3);
    with_alpha.data[i * 4 + 3] = uint8_t(i % 3 ? 255 : 0);
  }
  const std::pair<const char*, Bytes> files[] = {
      {"png, orientation 8", png_with_chunk(png_rgba8(with_alpha), "eXIf", tiff_block({short_entry(274, 8)}, {}))},
      {"480 x 480 jpeg, orientation 6",
       jpeg_with_exif(encode(picture(480, 480, 4)), tiff_block({short_entry(274, 6)}, {}))},
      {"1 x 1 jpeg", encode(picture(1, 1, 5))},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    expect_same_copies(file, reference_copies(file));
  }
  auto sq = pl::make_copies(files[1].second);
  ASSERT_TRUE(sq.ok());
  EXPECT_EQ(sq->web.width, 2048u);
  EXPECT_EQ(sq->web.height, 2048u);
}

TEST(Upright, PhotoCopiesOfBrokenFilesFailWithTheDecodingMessage) {
  // Cut short deep into the picture, so that the decoder fails with tiles of both copies under
  // way: the error is the decoding message and nothing is left running or freed too early.
  const Bytes jpeg = jpeg_with_exif(encode(picture(2300, 1400, 8), 90), tiff_block({short_entry(274, 7)}, {}));
  for (double part : {0.2, 0.6, 0.95}) {
    SCOPED_TRACE(part);
    const Bytes cut(jpeg.begin(), jpeg.begin() + ptrdiff_t(jpeg.size() * part));
    auto r = pl::make_copies(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(),
              std::string(pl::kDecodeErrorText) + ": JPEG: Corrupt JPEG data: premature end of data segment");
  }
  auto junk = pl::make_copies(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().full(), std::string(pl::kDecodeErrorText) + ": unrecognised image format");
}

// ---- resampling ----

// A plain double-precision rendering of the resampling rule, written for clarity, not speed: for
// each output index, its (source index, weight) pairs.
std::vector<std::vector<std::pair<long, double>>> reference_weights(size_t n, size_t out_n, pl::Filter f) {
  const double scale = double(n) / out_n, stretch = std::max(1.0, scale);
  const double support = (f == pl::Filter::Triangle ? 1 : 3) * stretch;
  auto k = [&](double x) {
    x = std::fabs(x);
    if (f == pl::Filter::Triangle) return std::max(0.0, 1 - x);
    if (x >= 3) return 0.0;
    if (x == 0) return 1.0;
    const double p = std::numbers::pi * x;
    return std::sin(p) / p * std::sin(p / 3) / (p / 3);
  };
  std::vector<std::vector<std::pair<long, double>>> out(out_n);
  for (size_t i = 0; i < out_n; ++i) {
    const double c = (i + 0.5) * scale - 0.5;
    double ws = 0;
    for (long j = 0; j < long(n); ++j)
      if (std::fabs(j - c) <= support) {
        out[i].push_back({j, k((j - c) / stretch)});
        ws += out[i].back().second;
      }
    for (auto& jw : out[i]) jw.second /= ws;
  }
  return out;
}

Image reference_resize(const Image& img, uint32_t w, uint32_t h, pl::Filter f) {
  const int ch = pl::channels(img.layout);
  const auto wx = reference_weights(img.width, w, f), wy = reference_weights(img.height, h, f);
  Image out = make_image(w, h, img.layout);
  std::vector<double> mid(size_t(w) * img.height * ch);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        double s = 0;
        for (auto [j, wt] : wx[x]) s += wt * img.data[(size_t(y) * img.width + j) * ch + c];
        mid[(size_t(y) * w + x) * ch + c] = s;
      }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        double s = 0;
        for (auto [j, wt] : wy[y]) s += wt * mid[(size_t(j) * w + x) * ch + c];
        out.data[(size_t(y) * w + x) * ch + c] = uint8_t(std::clamp(std::round(s), 0.0, 255.0));
      }
  return out;
}

TEST(Resample, MatchesPlainRenderingOnAnyThreadCount) {
  const Image src = picture(301, 203, 5);
  struct Case {
    uint32_t w, h;
    pl::Filter f;
  };
  const Case cases[] = {
      {97, 61, pl::Filter::Lanczos3}, {24, 17, pl::Filter::Triangle}, {301, 90, pl::Filter::Lanczos3},
      {450, 333, pl::Filter::Triangle}, {640, 400, pl::Filter::Lanczos3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.f == pl::Filter::Triangle ? " triangle" : " lanczos3"));
    const Image one = pl::detail::resize_with_threads(src, c.w, c.h, c.f, 1);
    EXPECT_LE(max_diff(one, reference_resize(src, c.w, c.h, c.f)), 1.0);
    // Bands cut differently on more threads must not change a single value.
    for (unsigned t : {2u, 3u, 8u}) EXPECT_TRUE(pl::detail::resize_with_threads(src, c.w, c.h, c.f, t).data == one.data) << t;
    EXPECT_TRUE(pl::resize_exact(src, c.w, c.h, c.f).data == one.data);
  }
}

TEST(Resample, CallersSharingTheHelperThreadsGetTheirOwnResults) {
  // Two workers fit their photos at the same time; the helper threads serve both jobs.
  const Image a = picture(400, 300, 1), b = picture(300, 400, 2);
  const Image want_a = pl::detail::resize_with_threads(a, 137, 103, pl::Filter::Lanczos3, 1);
  const Image want_b = pl::detail::resize_with_threads(b, 300, 401, pl::Filter::Triangle, 1);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        if (i % 2 == 0 && pl::detail::resize_with_threads(a, 137, 103, pl::Filter::Lanczos3, 8).data != want_a.data) ++wrong;
        if (i % 2 == 1 && pl::detail::resize_with_threads(b, 300, 401, pl::Filter::Triangle, 8).data != want_b.data) ++wrong;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Resample, ConstantStaysConstantInEveryLayout) {
  for (Layout l : {Layout::L8, Layout::LA8, Layout::RGB8, Layout::RGBA8, Layout::L16, Layout::LA16,
                   Layout::RGB16, Layout::RGBA16, Layout::RGB32F, Layout::RGBA32F}) {
    SCOPED_TRACE(int(l));
    Image img = make_image(37, 23, l);
    const int bps = pl::bytes_per_sample(l);
    for (size_t i = 0; i < img.data.size() / bps; ++i) {
      if (bps == 1) img.data[i] = 201;
      if (bps == 2) { uint16_t v = 51234; std::memcpy(&img.data[i * 2], &v, 2); }
      if (bps == 4) { float v = 0.625f; std::memcpy(&img.data[i * 4], &v, 4); }
    }
    for (auto [w, h] : {std::pair{11u, 7u}, std::pair{80u, 50u}, std::pair{37u, 90u}})
      for (pl::Filter f : {pl::Filter::Triangle, pl::Filter::Lanczos3}) {
        Image out = pl::resize_exact(img, w, h, f);
        ASSERT_EQ(out.layout, l);
        ASSERT_EQ(out.data.size(), size_t(w) * h * pl::channels(l) * bps);
        for (size_t i = 0; i < out.data.size() / bps; ++i) {
          if (bps == 1) {
            ASSERT_EQ(out.data[i], 201);
          }
          if (bps == 2) { uint16_t v; std::memcpy(&v, &out.data[i * 2], 2); ASSERT_EQ(v, 51234); }
          if (bps == 4) { float v; std::memcpy(&v, &out.data[i * 4], 4); ASSERT_NEAR(v, 0.625f, 1e-5); }
        }
      }
  }
}

TEST(Resample, RampStaysLinearWhenEnlargingAndSymmetryHolds) {
  Image ramp = make_image(10, 1, Layout::RGB32F);
  for (uint32_t x = 0; x < 10; ++x)
    for (int c = 0; c < 3; ++c) { float v = 10.f * x; std::memcpy(&ramp.data[(x * 3 + c) * 4], &v, 4); }
  Image big = pl::resize_exact(ramp, 40, 1, pl::Filter::Triangle);
  for (uint32_t i = 2; i < 38; ++i) {  // away from the borders, where taps are cut
    const double centre = (i + 0.5) * 0.25 - 0.5;
    EXPECT_NEAR(sample<float>(big, i, 0, 1), 10 * centre, 1e-4) << i;
  }
  // Identity at the same size, for both filters.
  const Image pic = picture(33, 21);
  EXPECT_EQ(pl::resize_exact(pic, 33, 21, pl::Filter::Lanczos3).data, pic.data);
  // A left-right symmetric picture stays symmetric.
  Image sym = make_image(50, 20, Layout::L8);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 50; ++x) sym.data[y * 50 + x] = uint8_t((std::min(x, 49 - x) * 37 + y * 11) % 256);
  for (pl::Filter f : {pl::Filter::Triangle, pl::Filter::Lanczos3})
    for (uint32_t w : {17u, 24u, 131u}) {
      Image out = pl::resize_exact(sym, w, 9, f);
      for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(out.data[y * w + x], out.data[y * w + (w - 1 - x)]);
    }
}

// ---- conversion and encoding ----

TEST(ToRgb8, Layouts) {
  auto one = [](Layout l, std::vector<uint8_t> bytes) {
    Image img = make_image(1, 1, l);
    img.data = std::move(bytes);
    return pl::to_rgb8(img).data;
  };
  auto b16 = [](std::initializer_list<uint16_t> v) {
    Bytes b(v.size() * 2);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  auto bf = [](std::initializer_list<float> v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  EXPECT_EQ(one(Layout::L8, {9}), (Bytes{9, 9, 9}));
  EXPECT_EQ(one(Layout::LA8, {9, 0}), (Bytes{9, 9, 9}));
  EXPECT_EQ(one(Layout::RGBA8, {1, 2, 3, 0}), (Bytes{1, 2, 3}));  // colour kept under alpha 0
  EXPECT_EQ(one(Layout::L16, b16({65535})), (Bytes{255, 255, 255}));
  EXPECT_EQ(one(Layout::RGBA16, b16({0, 32896, 257, 0})), (Bytes{0, 128, 1}));
  EXPECT_EQ(one(Layout::RGB32F, bf({0.5f, -1.f, 2.f})), (Bytes{128, 0, 255}));
  EXPECT_EQ(one(Layout::RGBA32F, bf({NAN, 1.f, 0.f, 0.f})), (Bytes{0, 255, 0}));
}

TEST(MappedBytes, ZeroedWritableAndKeptAcrossResizes) {
  // Sizes around the huge-page size (2 MiB), where the block is mapped wider and its ends cut off:
  // every byte asked for must be there, zero, writable, and no other mapping may be touched.
  constexpr size_t kMiB = size_t(1) << 20;
  const size_t sizes[] = {1, 4095, 4097, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 123};
  std::vector<pl::detail::MappedBytes> blocks;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    pl::detail::MappedBytes b(n);
    ASSERT_EQ(b.size(), n);
    size_t nonzero = 0;
    for (size_t i = 0; i < n; ++i) nonzero += b.data()[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    for (size_t i = 0; i < n; ++i) b.data()[i] = uint8_t(i * 7 + n);
    blocks.push_back(std::move(b));
  }
  // Resizing any of them (up and down) keeps the front, and the neighbours keep their bytes.
  for (size_t k = 0; k < blocks.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    const size_t n = sizes[k];
    blocks[k].resize(2 * n + kMiB);
    blocks[k].data()[2 * n + kMiB - 1] = 1;
    blocks[k].resize(n / 2 + 1);
    bool same = true;
    for (size_t i = 0; i < n / 2 + 1; ++i) same = same && blocks[k].data()[i] == uint8_t(i * 7 + n);
    EXPECT_TRUE(same);
  }
  for (size_t k = 0; k < blocks.size(); ++k) EXPECT_EQ(blocks[k].data()[0], uint8_t(sizes[k])) << sizes[k];
}

TEST(Encode, BigPicturesAreEncodedInBandsWithTheSamePixels) {
  // A big picture is encoded in bands on several threads. Its bytes must be those of one encoding
  // with the same restart interval, and it must decode to the pixels of an encoding without restarts.
  struct Case {
    uint32_t w, h;
    int quality;
  } cases[] = {
      {2048, 1365, 86},  // a landscape web copy: the last band is short
      {1365, 2048, 86},  // a portrait one
      {1024, 1024, 50},  // bands of exactly 128 rows
      {1203, 901, 97},   // sides that are not multiples of 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Image pic = picture(c.w, c.h, c.w);
    const unsigned interval = pl::detail::encode_restart_interval(c.w, c.h);
    ASSERT_EQ(interval, (c.w + 7) / 8 * 16);
    const Bytes banded = encode(pic, c.quality);
    auto serial = pl::detail::encode_jpeg_restarts(pic, c.quality, interval);
    ASSERT_TRUE(serial.ok());
    EXPECT_TRUE(banded == *serial) << banded.size() << " bytes against " << serial->size();
    auto plain = pl::detail::encode_jpeg_restarts(pic, c.quality, 0);
    ASSERT_TRUE(plain.ok());
    auto a = pl::decode_image(banded);
    auto b = pl::decode_image(*plain);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(max_diff(*a, *b), 0.0);
    auto dri = jpeg_segments(banded, 0xDD);
    ASSERT_EQ(dri.size(), 1u);
    EXPECT_EQ(unsigned(dri[0][0] << 8 | dri[0][1]), interval);
  }
  // A thumbnail is one piece, without restarts.
  EXPECT_EQ(pl::detail::encode_restart_interval(480, 320), 0u);
  EXPECT_TRUE(jpeg_segments(encode(picture(480, 320)), 0xDD).empty());
}

TEST(Encode, BaselineJfif444WithStandardTables) {
  const Image pic = picture(33, 17);
  const Bytes j = encode(pic, 50);
  // JFIF APP0, version 1.x, density unit 0 with 1:1.
  auto app0 = jpeg_segments(j, 0xE0);
  ASSERT_EQ(app0.size(), 1u);
  ASSERT_GE(app0[0].size(), 12u);
  EXPECT_EQ(0, std::memcmp(app0[0].data(), "JFIF\0", 5));
  EXPECT_EQ(app0[0][7], 0);
  EXPECT_EQ((app0[0][8] << 8 | app0[0][9]), 1);
  EXPECT_EQ((app0[0][10] << 8 | app0[0][11]), 1);
  EXPECT_TRUE(jpeg_segments(j, 0xE1).empty());  // no EXIF
  EXPECT_TRUE(jpeg_segments(j, 0xE2).empty());  // no ICC
  // Baseline SOF0 with three components sampled 1x1.
  auto sof = jpeg_segments(j, 0xC0);
  ASSERT_EQ(sof.size(), 1u);
  EXPECT_TRUE(jpeg_segments(j, 0xC2).empty());
  ASSERT_EQ(sof[0][5], 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(sof[0][6 + 3 * c + 1], 0x11);
  // Quality 50 is the standard tables unscaled (first luminance and chrominance entries 16, 17),
  // in zigzag order; quality 86 scales by 28%; quality 1 is clamped to 255 for baseline.
  auto first_q = [](const Bytes& jpeg) {
    std::vector<int> out;
    for (const Bytes& dqt : jpeg_segments(jpeg, 0xDB))
      for (size_t p = 0; p + 65 <= dqt.size(); p += 65) out.push_back(dqt[p + 1] << 8 | dqt[p + 2]);
    return out;
  };
  EXPECT_EQ(first_q(j), (std::vector<int>{16 << 8 | 11, 17 << 8 | 18}));
  EXPECT_EQ(first_q(encode(pic, 86)), (std::vector<int>{4 << 8 | 3, 5 << 8 | 5}));
  EXPECT_EQ(first_q(encode(pic, 1)), (std::vector<int>{255 << 8 | 255, 255 << 8 | 255}));
  // Standard Huffman tables: the luminance DC table's code counts of Annex K.
  auto dht = jpeg_segments(j, 0xC4);
  ASSERT_FALSE(dht.empty());
  const Bytes dc_counts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(dht[0].begin() + 1, dht[0].begin() + 17), dc_counts);
  // 0 counts as 1 and anything above 100 as 100.
  EXPECT_EQ(encode(pic, 0), encode(pic, 1));
  EXPECT_EQ(encode(pic, 140), encode(pic, 100));
}

TEST(Encode, SizesLayoutsAndTransparency) {
  for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{65536u, 1u}}) {
    Image img;
    img.width = w, img.height = h, img.layout = Layout::L8;
    img.data.assign(size_t(w) * h, 0);
    auto r = pl::encode_jpeg(img, 80);
    EXPECT_FALSE(r.ok()) << w << "x" << h;
  }
  Image wide = make_image(65500, 1, Layout::L8);  // libjpeg's own ceiling
  EXPECT_TRUE(pl::encode_jpeg(wide, 80).ok());

  // A transparent PNG: hidden pixels keep their stored colour in the copies (no white, no black).
  Image rgba = make_image(64, 64, Layout::RGBA8);
  for (size_t i = 0; i < rgba.data.size(); i += 4) rgba.data[i] = 200, rgba.data[i + 1] = 10, rgba.data[i + 2] = 30, rgba.data[i + 3] = 0;
  auto d = pl::decode_with_exif(png_rgba8(rgba));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->image.layout, Layout::RGBA8);
  Image thumb = pl::fit(d->image, 480, 480, pl::Filter::Triangle);
  auto back = pl::decode_image(encode(thumb, 80));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->layout, Layout::RGB8);
  EXPECT_NEAR(back->data[0], 200, 4);
  EXPECT_NEAR(back->data[1], 10, 4);
  EXPECT_NEAR(back->data[2], 30, 4);

  // 16-bit and float pictures are encoded at their 8-bit values.
  Image deep = make_image(16, 16, Layout::RGB16);
  for (size_t i = 0; i < deep.data.size() / 2; ++i) { uint16_t v = (i % 3) ? 0 : 65535; std::memcpy(&deep.data[i * 2], &v, 2); }
  auto red = pl::decode_image(encode(deep, 95));
  ASSERT_TRUE(red.ok());
  EXPECT_GT(red->data[0], 240);
  EXPECT_LT(red->data[1], 15);
}

}  // namespace
