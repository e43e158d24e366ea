// EXIF reading. Cameras and editors write odd EXIF often enough that none of this may fail a photo:
// every problem degrades to "upright, no capture time".
#include "server/image/exif.hpp"

#include <libexif/exif-data.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <string>

namespace zelvora_server::image::detail {

namespace {

constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool has_exif_header(std::span<const uint8_t> b) {
  return b.size() >= 6 && std::memcmp(b.data(), kExifHeader, 6) == 0;
}

std::span<const uint8_t> jpeg_exif(std::span<const uint8_t> f) {
  size_t p = 2;  // after SOI
  const size_t n = f.size();
  while (p + 4 <= n) {
    if (f[p] != 0xFF) return {};
    uint8_t m = f[p + 1];
    if (m == 0xFF) {  // fill byte before a marker
      ++p;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return {};  // EOI, or image data starts: no EXIF comes after
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      p += 2;
      continue;
    }
    const size_t len = be16(&f[p + 2]);
    if (len < 2 || len > n - p - 2) return {};
    auto seg = f.subspan(p + 4, len - 2);
    if (m == 0xE1 && has_exif_header(seg)) return seg.subspan(6);
    p += 2 + len;
  }
  return {};
}

std::span<const uint8_t> png_exif(std::span<const uint8_t> f) {
  size_t p = 8;  // after the signature
  const size_t n = f.size();
  while (p + 12 <= n) {
    const size_t len = be32(&f[p]);
    if (len > n - p - 12) return {};
    const uint8_t* type = &f[p + 4];
    if (std::memcmp(type, "eXIf", 4) == 0) return f.subspan(p + 8, len);
    if (std::memcmp(type, "IEND", 4) == 0) return {};
    p += 12 + len;
  }
  return {};
}

std::vector<uint8_t> webp_exif(std::span<const uint8_t> f) {
  WebPData data{f.data(), f.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
  if (!demux) return {};
  WebPChunkIterator it;
  std::vector<uint8_t> out;
  if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &it)) {
    out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  return out;
}

// Reads the first element of an integer entry; false for other types or an empty value.
bool first_integer(const ExifEntry* e, ExifByteOrder order, uint32_t* v) {
  if (!e || !e->data || e->components < 1) return false;
  switch (e->format) {
    case EXIF_FORMAT_BYTE:
      if (e->size < 1) return false;
      *v = e->data[0];
      return true;
    case EXIF_FORMAT_SHORT:
      if (e->size < 2) return false;
      *v = exif_get_short(e->data, order);
      return true;
    case EXIF_FORMAT_LONG:
      if (e->size < 4) return false;
      *v = exif_get_long(e->data, order);
      return true;
    default:
      return false;
  }
}

// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = uint8_t(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const uint8_t c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (ok) {
      static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

std::vector<uint8_t> find_exif_block(std::span<const uint8_t> file) {
  std::span<const uint8_t> block;
  std::vector<uint8_t> owned;
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
    block = jpeg_exif(file);
  } else if (file.size() >= 8 && std::memcmp(file.data(), kPng, 8) == 0) {
    block = png_exif(file);
  } else if (file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0 &&
             std::memcmp(file.data() + 8, "WEBP", 4) == 0) {
    owned = webp_exif(file);
    block = owned;
  }
  // Some writers keep the JPEG-style header inside PNG and WebP chunks too.
  if (has_exif_header(block)) block = block.subspan(6);
  return std::vector<uint8_t>(block.begin(), block.end());
}

ExifFacts read_exif(std::span<const uint8_t> tiff) {
  ExifFacts facts;
  if (tiff.size() < 8) return facts;
  // libexif wants the APP1 form. Its "repair" stays off: it would add tags it deems mandatory with
  // made-up values and convert entry types, and the type rules below need the types as written.
  std::vector<uint8_t> app1(kExifHeader, kExifHeader + 6);
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  std::unique_ptr<ExifData, void (*)(ExifData*)> ed(exif_data_new(), exif_data_unref);
  if (!ed) return facts;
  // Every loader option off: no repair, and unknown tags are kept as read.
  exif_data_unset_option(ed.get(), static_cast<ExifDataOption>(~0u));
  exif_data_load_data(ed.get(), app1.data(), unsigned(app1.size()));
  const ExifByteOrder order = exif_data_get_byte_order(ed.get());

  uint32_t v = 0;
  if (first_integer(exif_content_get_entry(ed->ifd[EXIF_IFD_0], ExifTag(274)), order, &v))
    facts.orientation = v == 0 ? 1 : v >= 8 ? 8 : int(v);

  const ExifEntry* dt = exif_content_get_entry(ed->ifd[EXIF_IFD_EXIF], ExifTag(36867));
  if (dt && dt->format == EXIF_FORMAT_ASCII && dt->components >= 1 && dt->data && dt->size >= 1) {
    const char* s = reinterpret_cast<const char*>(dt->data);
    const size_t n = std::min<size_t>(dt->size, dt->components);
    facts.taken_at = parse_exif_datetime(std::string_view(s, strnlen(s, n)));
  }
  return facts;
}

std::optional<int64_t> parse_exif_datetime(std::string_view raw) {
  std::u32string t = decode_utf8(raw);
  size_t a = 0, b = t.size();
  while (a < b && is_space(t[a])) ++a;
  while (b > a && is_space(t[b - 1])) --b;
  t = t.substr(a, b - a);

  // strptime-like reading: a number field takes 1 to `width` digits, a space in the format takes
  // any run of whitespace (or none), other characters must match exactly.
  size_t i = 0;
  auto number = [&](int width, int* out) {
    int digits = 0, v = 0;
    while (digits < width && i < t.size() && t[i] >= U'0' && t[i] <= U'9') {
      v = v * 10 + int(t[i] - U'0');
      ++i, ++digits;
    }
    *out = v;
    return digits > 0;
  };
  auto literal = [&](char32_t c) {
    if (i < t.size() && t[i] == c) return ++i, true;
    return false;
  };
  int Y, m, d, H, M, S;
  if (!number(4, &Y) || !literal(U':') || !number(2, &m) || !literal(U':') || !number(2, &d))
    return std::nullopt;
  while (i < t.size() && is_space(t[i])) ++i;
  if (!number(2, &H) || !literal(U':') || !number(2, &M) || !literal(U':') || !number(2, &S))
    return std::nullopt;
  if (i != t.size()) return std::nullopt;

  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return std::nullopt;
  const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  const int month_days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d < 1 || d > month_days || H > 23 || M > 59 || S > 59) return std::nullopt;
  const int64_t days = days_from_civil(Y, unsigned(m), unsigned(d));
  return ((days * 24 + H) * 60 + M) * 60000 + int64_t(S) * 1000;
}

}  // namespace zelvora_server::image::detail
