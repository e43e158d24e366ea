// JPEG encoding of the copies: baseline JFIF, 4:4:4, libjpeg's standard tables scaled by quality,
// standard Huffman tables, nothing but the picture (no EXIF, no ICC).
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t

#include <jpeglib.h>
#include <jerror.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <csetjmp>
#include <new>
#include <optional>
#include <vector>

#include "server/image/buffer.hpp"
#include "server/image/image.hpp"

namespace zelvora_server::image {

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

// Encodes `height` rows of `width` RGB pixels, `stride` bytes apart; with a restart interval (in
// MCUs) when `restart` is not 0.
bool encode_into(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height, int quality,
                 unsigned restart, MappedDest* dest, EncodeErrors* err) {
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
  cinfo.image_width = width;
  cinfo.image_height = height;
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
  cinfo.restart_interval = restart;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned n = std::min<unsigned>(16, cinfo.image_height - cinfo.next_scanline);
    for (unsigned i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(pixels + size_t(cinfo.next_scanline + i) * stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

Result<std::vector<uint8_t>> encode_rows(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                                         int quality, unsigned restart) {
  detail::MappedBytes buffer;
  MappedDest dest{};
  dest.out = &buffer;
  EncodeErrors err{};
  if (!encode_into(pixels, stride, width, height, quality, restart, &dest, &err)) return Error(err.reason);
  return std::vector<uint8_t>(buffer.data(), buffer.data() + dest.used);
}

// A big picture is encoded in horizontal bands side by side, each band a restart interval of its
// own: a restart ends a band's entropy-coded data on a byte boundary and starts the next with fresh
// DC predictions, exactly as a separate encoding of that band begins and ends. The bands' data,
// joined by restart markers under one header, are therefore the bytes that one encoding with that
// restart interval gives, and decode to the same pixels as an encoding without restarts.
struct EncodeBands {
  unsigned mcus_per_row = 0;
  unsigned mcu_rows = 0;  // per band
  unsigned count = 0;
};
constexpr unsigned kBandMcuRows = 16;  // 128 pixel rows
constexpr unsigned kMinBands = 4;
constexpr uint64_t kMinBandedPixels = uint64_t(1) << 20;

EncodeBands encode_bands(uint32_t width, uint32_t height) {
  EncodeBands b;
  if (uint64_t(width) * height < kMinBandedPixels) return b;
  b.mcus_per_row = (width + 7) / 8;  // 4:4:4: an MCU is 8 by 8 pixels
  b.mcu_rows = std::max(1u, std::min(kBandMcuRows, 65535u / b.mcus_per_row));  // the interval is 16 bits
  const unsigned all_rows = (height + 7) / 8;
  b.count = (all_rows + b.mcu_rows - 1) / b.mcu_rows;
  return b;
}

// Where the parts of one band's JPEG lie: the header up to the scan header, the scan header, and
// the entropy-coded data up to the end marker.
struct BandParts {
  size_t sof = 0;      // offset of the SOF0 segment's marker
  size_t sos = 0;      // offset of the SOS segment's marker
  size_t data = 0;     // first byte after the SOS segment
  size_t data_end = 0; // offset of the EOI marker
};

std::optional<BandParts> band_parts(const std::vector<uint8_t>& j) {
  BandParts p;
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9)
    return std::nullopt;
  size_t at = 2;
  bool sof = false;
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const uint8_t marker = j[at + 1];
    const size_t len = size_t(j[at + 2]) << 8 | j[at + 3];
    if (marker == 0xC0) {
      p.sof = at;
      sof = true;
    }
    if (marker == 0xDA) {
      p.sos = at;
      p.data = at + 2 + len;
      p.data_end = j.size() - 2;
      if (!sof || p.data > p.data_end) return std::nullopt;
      return p;
    }
    at += 2 + len;
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>> encode_banded(const Image& rgb, int quality, const EncodeBands& bands) {
  const uint32_t band_rows = bands.mcu_rows * 8;
  std::vector<std::optional<Result<std::vector<uint8_t>>>> parts(bands.count);
  tbb::parallel_for(0u, bands.count, [&](unsigned b) {
    const uint32_t y0 = b * band_rows;
    const uint32_t rows = std::min(band_rows, rgb.height - y0);
    parts[b].emplace(encode_rows(rgb.data.data() + size_t(y0) * rgb.row_bytes(), rgb.row_bytes(), rgb.width, rows,
                                 quality, 0));
  });
  size_t total = 0;
  std::vector<BandParts> where(bands.count);
  for (unsigned b = 0; b < bands.count; ++b) {
    if (!*parts[b]) return std::move(*parts[b]).error();
    auto p = band_parts(parts[b]->value());
    if (!p) return Error("JPEG encoder wrote an unexpected stream");
    where[b] = *p;
    total += p->data_end - p->data + 2;
  }
  const std::vector<uint8_t>& first = parts[0]->value();
  std::vector<uint8_t> out;
  out.reserve(where[0].data + 6 + total + 2);
  // The first band's header with the whole height, and the restart interval before the scan.
  out.insert(out.end(), first.begin(), first.begin() + ptrdiff_t(where[0].sos));
  out[where[0].sof + 5] = uint8_t(rgb.height >> 8);
  out[where[0].sof + 6] = uint8_t(rgb.height & 0xFF);
  const unsigned interval = bands.mcu_rows * bands.mcus_per_row;
  const uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, uint8_t(interval >> 8), uint8_t(interval & 0xFF)};
  out.insert(out.end(), std::begin(dri), std::end(dri));
  out.insert(out.end(), first.begin() + ptrdiff_t(where[0].sos), first.begin() + ptrdiff_t(where[0].data));
  for (unsigned b = 0; b < bands.count; ++b) {
    const std::vector<uint8_t>& j = parts[b]->value();
    out.insert(out.end(), j.begin() + ptrdiff_t(where[b].data), j.begin() + ptrdiff_t(where[b].data_end));
    if (b + 1 < bands.count) {
      out.push_back(0xFF);
      out.push_back(uint8_t(0xD0 + b % 8));
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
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

  const EncodeBands bands = encode_bands(rgb.width, rgb.height);
  if (bands.count < kMinBands) return encode_rows(rgb.data.data(), rgb.row_bytes(), rgb.width, rgb.height, quality, 0);
  return encode_banded(rgb, quality, bands);
}

namespace detail {

Result<std::vector<uint8_t>> encode_jpeg_restarts(const Image& rgb, int quality, unsigned restart) {
  return encode_rows(rgb.data.data(), rgb.row_bytes(), rgb.width, rgb.height, std::clamp(quality, 1, 100), restart);
}

unsigned encode_restart_interval(uint32_t width, uint32_t height) {
  const EncodeBands bands = encode_bands(width, height);
  return bands.count < kMinBands ? 0 : bands.mcu_rows * bands.mcus_per_row;
}

}  // namespace detail

}  // namespace zelvora_server::image
