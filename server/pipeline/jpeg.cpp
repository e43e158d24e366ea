// JPEG encoding of the copies: baseline JFIF, 4:4:4, libjpeg's standard tables scaled by quality,
// standard Huffman tables, nothing but the picture (no EXIF, no ICC).
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "server/pipeline/buffer.hpp"
#include "server/pipeline/image.hpp"

namespace zelvora_server::pipeline {

namespace {

struct EncodeErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char reason[JMSG_LENGTH_MAX];
};

[[noreturn]] void encode_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<EncodeErrors*>(c->err);
  (*c->err->format_message)(c, e->reason);
  std::longjmp(e->jump, 1);
}

void encode_message(j_common_ptr, int) {}

// Writes into a mapping owned by the caller, so that no buffer is lost or freed twice when libjpeg
// gives up half-way (its own memory destination cannot promise that). The working buffer is sized
// for the worst case and lives outside malloc (see buffer.hpp); the caller copies out what was used.
struct MappedDest {
  jpeg_destination_mgr pub;
  detail::MappedBytes* out;
  size_t used = 0;
};

// Grows the buffer to `size` bytes and points libjpeg at the bytes from `used` on.
void set_buffer(j_compress_ptr c, size_t used, size_t size) {
  auto* d = reinterpret_cast<MappedDest*>(c->dest);
  try {
    d->out->resize(size);
  } catch (const std::bad_alloc&) {
    ERREXIT(c, JERR_OUT_OF_MEMORY);
  }
  d->pub.next_output_byte = d->out->data() + used;
  d->pub.free_in_buffer = size - used;
}

void dest_init(j_compress_ptr c) {
  set_buffer(c, 0, std::max<size_t>(size_t(c->image_width) * c->image_height / 2, 4096));
}

// libjpeg calls this when the whole buffer is used.
boolean dest_empty(j_compress_ptr c) {
  const size_t used = reinterpret_cast<MappedDest*>(c->dest)->out->size();
  set_buffer(c, used, used * 2);
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<MappedDest*>(c->dest);
  d->used = d->out->size() - d->pub.free_in_buffer;
}

bool encode_into(const Image& rgb, int quality, MappedDest* dest, EncodeErrors* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = encode_fail;
  err->pub.emit_message = encode_message;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->pub.init_destination = dest_init;
  dest->pub.empty_output_buffer = dest_empty;
  dest->pub.term_destination = dest_term;
  cinfo.dest = &dest->pub;
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr, JFIF 1.01 with 1:1 density, baseline, standard tables
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = rgb.row_bytes();
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned n = std::min<unsigned>(16, cinfo.image_height - cinfo.next_scanline);
    for (unsigned i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(rgb.data.data() + size_t(cinfo.next_scanline + i) * stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const Image& img, int quality) {
  if (img.width < 1 || img.width > 65535 || img.height < 1 || img.height > 65535) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "JPEG cannot hold an image of %u x %u pixels (1 to 65535 each)",
                  img.width, img.height);
    return Error(msg);
  }
  if (img.data.size() < img.row_bytes() * img.height) return Error("image data is shorter than its size");
  quality = std::clamp(quality, 1, 100);
  const Image converted = img.layout == Layout::RGB8 ? Image{} : to_rgb8(img);
  const Image& rgb = img.layout == Layout::RGB8 ? img : converted;

  detail::MappedBytes buffer;
  MappedDest dest{};
  dest.out = &buffer;
  EncodeErrors err{};
  if (!encode_into(rgb, quality, &dest, &err)) return Error(err.reason);
  return std::vector<uint8_t>(buffer.data(), buffer.data() + dest.used);
}

}  // namespace zelvora_server::pipeline
