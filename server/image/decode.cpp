// Decoding JPEG, PNG and WebP from memory, the format chosen by the leading bytes.
//
// Every decoder checks the decoded size against kMaxDecodedBytes from the header alone, before any
// pixel memory exists, so a forged header cannot make us allocate gigabytes. libjpeg and libpng
// report errors by longjmp; each decoder keeps its setjmp in a small function that owns no C++
// objects, and anything that must survive the jump lives behind a pointer in the caller.
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "server/image/buffer.hpp"
#include "server/image/decode.hpp"
#include "server/image/exif.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::image {

namespace {

// Checks the decoded size and allocates the pixels; the message is the reason on failure.
bool allocate(Image* img, uint32_t w, uint32_t h, Layout layout, char* reason, size_t reason_size) {
  if (!detail::decoded_size_ok(w, h, layout, reason, reason_size)) return false;
  try {
    detail::allocate_pixels(img->data, size_t(w) * h * channels(layout) * bytes_per_sample(layout));
  } catch (const std::bad_alloc&) {
    std::snprintf(reason, reason_size, "out of memory for %u x %u pixels", w, h);
    return false;
  }
  img->width = w;
  img->height = h;
  img->layout = layout;
  return true;
}

// ---- JPEG ----

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char reason[JMSG_LENGTH_MAX + 64];
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  char msg[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, msg);
  std::snprintf(e->reason, sizeof e->reason, "JPEG: %s", msg);
  std::longjmp(e->jump, 1);
}

// libjpeg treats missing or damaged entropy data as a warning and fills the rest of the image with
// grey. We refuse those images: a half-copied or cut-off upload would otherwise become a photo with
// a grey band, reported as fine. "Premature end of data segment" is the warning that means pixels
// were actually missing; a lost resync means a damaged stream. A file that merely lacks its final
// EOI marker ("Premature end of JPEG file" alone) has all its pixels and decodes. Harmless oddities
// (stray bytes between markers, unusual scan scripts) stay warnings as well.
void jpeg_message(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  switch (c->err->msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
      jpeg_fail(c);
    default:
      c->err->num_warnings++;
  }
}

// The sink's calls come between libjpeg's, never during one, so the longjmp of an error never
// crosses a C++ frame with objects to destroy.
bool decode_jpeg_into(const uint8_t* data, size_t size, detail::RowSink* sink, JpegErrors* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jpeg_fail;
  err->pub.emit_message = jpeg_message;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg has no disk backing store here; bounding its own memory makes huge progressive images
  // fail with an error instead of exhausting memory.
  cinfo.mem->max_memory_to_use = long(2 * kMaxDecodedBytes);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);

  Layout layout = Layout::RGB8;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      layout = Layout::L8;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
      break;
  }
  if (!sink->begin(cinfo.image_width, cinfo.image_height, layout, err->reason, sizeof err->reason)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height) {
    std::snprintf(err->reason, sizeof err->reason, "JPEG: unexpected output size");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (cinfo.out_color_space == JCS_CMYK) {
    // Photoshop (the Adobe marker) stores CMYK inverted; others store ink amounts.
    const bool inverted = cinfo.saw_Adobe_marker;
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * 4, 1);
    while (cinfo.output_scanline < cinfo.output_height) {
      uint8_t* dst = sink->row(cinfo.output_scanline);
      jpeg_read_scanlines(&cinfo, row, 1);
      const uint8_t* s = row[0];
      for (uint32_t x = 0; x < cinfo.output_width; ++x, s += 4, dst += 3) {
        const unsigned k = inverted ? s[3] : 255 - s[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? s[c] : 255 - s[c];
          dst[c] = uint8_t((v * k + 127) / 255);
        }
      }
      sink->done(cinfo.output_scanline);
    }
  } else {
    JSAMPROW rows[16];
    while (cinfo.output_scanline < cinfo.output_height) {
      const unsigned n = std::min<unsigned>(16, cinfo.output_height - cinfo.output_scanline);
      for (unsigned i = 0; i < n; ++i) rows[i] = sink->row(cinfo.output_scanline + i);
      jpeg_read_scanlines(&cinfo, rows, n);
      sink->done(cinfo.output_scanline);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Decodes into one Image holding every row.
class WholeImage final : public detail::RowSink {
 public:
  explicit WholeImage(Image* out) : out_(out) {}
  bool begin(uint32_t w, uint32_t h, Layout layout, char* reason, size_t reason_size) noexcept override {
    if (!allocate(out_, w, h, layout, reason, reason_size)) return false;
    stride_ = out_->row_bytes();
    return true;
  }
  uint8_t* row(uint32_t y) noexcept override { return out_->data.data() + size_t(y) * stride_; }
  void done(uint32_t) noexcept override {}

 private:
  Image* out_;
  size_t stride_ = 0;
};

Result<Image> decode_jpeg(std::span<const uint8_t> bytes) {
  Image img;
  WholeImage sink(&img);
  JpegErrors err{};
  if (!decode_jpeg_into(bytes.data(), bytes.size(), &sink, &err)) return Error(err.reason);
  return img;
}

// ---- PNG ----

struct PngJob {
  const uint8_t* data;
  size_t size;
  size_t pos;
  Image* out;
  std::vector<png_bytep>* rows;
  char reason[256];
};

void png_read_bytes(png_structp png, png_bytep dst, png_size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (n > job->size - job->pos) png_error(png, "unexpected end of data");
  std::memcpy(dst, job->data + job->pos, n);
  job->pos += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->reason, sizeof job->reason, "PNG: %s", msg);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

bool decode_png_into(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, png_fail, png_warn);
  if (!png) {
    std::snprintf(job->reason, sizeof job->reason, "PNG: cannot create decoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->reason, sizeof job->reason, "PNG: cannot create decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, png_read_bytes);
  png_read_info(png, info);
  // Palette and low-bit grey become 8-bit, tRNS becomes an alpha channel; 16 bits stay 16 bits,
  // in the machine's byte order.
  png_set_expand(png);
  if (png_get_bit_depth(png, info) == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const int depth = png_get_bit_depth(png, info);
  Layout layout;
  switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY: layout = depth == 16 ? Layout::L16 : Layout::L8; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: layout = depth == 16 ? Layout::LA16 : Layout::LA8; break;
    case PNG_COLOR_TYPE_RGB: layout = depth == 16 ? Layout::RGB16 : Layout::RGB8; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: layout = depth == 16 ? Layout::RGBA16 : Layout::RGBA8; break;
    default: png_error(png, "unsupported colour type");
  }
  if (!allocate(job->out, png_get_image_width(png, info), png_get_image_height(png, info), layout,
                job->reason, sizeof job->reason)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (png_get_rowbytes(png, info) != job->out->row_bytes()) png_error(png, "unexpected row size");
  const size_t stride = job->out->row_bytes();
  try {
    job->rows->resize(job->out->height);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
  for (uint32_t y = 0; y < job->out->height; ++y) (*job->rows)[y] = job->out->data.data() + y * stride;
  png_read_image(png, job->rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  Image img;
  std::vector<png_bytep> rows;
  PngJob job{bytes.data(), bytes.size(), 0, &img, &rows, {}};
  if (!decode_png_into(&job)) return Error(job.reason);
  return img;
}

// ---- WebP ----

const char* webp_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "corrupt data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated data";
    default: return "unknown error";
  }
}

Result<Image> decode_webp(std::span<const uint8_t> bytes) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error("WebP: decoder version mismatch");
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (st != VP8_STATUS_OK) return Error(std::string("WebP: ") + webp_status_text(st));
  if (config.input.has_animation) return Error("WebP: animated images are not supported");
  Image img;
  char reason[256];
  const Layout layout = config.input.has_alpha ? Layout::RGBA8 : Layout::RGB8;
  if (!allocate(&img, uint32_t(config.input.width), uint32_t(config.input.height), layout, reason,
                sizeof reason))
    return Error(reason);
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img.data.data();
  config.output.u.RGBA.stride = int(img.row_bytes());
  config.output.u.RGBA.size = img.data.size();
  st = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (st != VP8_STATUS_OK) return Error(std::string("WebP: ") + webp_status_text(st));
  return img;
}

}  // namespace

bool detail::decoded_size_ok(uint32_t w, uint32_t h, Layout layout, char* reason, size_t reason_size) {
  if (w == 0 || h == 0) {
    std::snprintf(reason, reason_size, "image has no pixels (%u x %u)", w, h);
    return false;
  }
  const uint64_t bytes = uint64_t(w) * h * channels(layout) * bytes_per_sample(layout);
  if (bytes > kMaxDecodedBytes) {
    std::snprintf(reason, reason_size,
                  "image of %u x %u pixels needs %llu bytes decoded, more than the limit of %llu",
                  w, h, (unsigned long long)bytes, (unsigned long long)kMaxDecodedBytes);
    return false;
  }
  return true;
}

bool detail::is_jpeg(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

zelvora::Status detail::decode_jpeg_rows(std::span<const uint8_t> bytes, RowSink& sink) {
  JpegErrors err{};
  if (!decode_jpeg_into(bytes.data(), bytes.size(), &sink, &err)) return Error(err.reason);
  return {};
}

Result<Image> decode_image(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (detail::is_jpeg(bytes)) return decode_jpeg(bytes);
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return decode_png(bytes);
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return decode_webp(bytes);
  return Error("unrecognised image format");
}

Result<Decoded> decode_with_exif(std::span<const uint8_t> bytes) {
  const detail::ExifFacts facts = detail::read_exif(detail::find_exif_block(bytes));
  Result<Image> img = decode_image(bytes);
  if (!img) return std::move(img).error().context(kDecodeErrorText);
  Decoded d;
  d.image = std::move(img).value();
  d.orientation = facts.orientation;
  d.taken_at = facts.taken_at;
  return d;
}

}  // namespace zelvora_server::image
