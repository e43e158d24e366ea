// The EXIF facts the system keeps (orientation, capture time), read with libexif from the TIFF block
// of a JPEG, PNG or WebP file. Internal to the pipeline module; declared here for decode.cpp and the
// tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelvora_server::image::detail {

struct ExifFacts {
  int orientation = 1;
  std::optional<int64_t> taken_at;
};

// The TIFF block of the file's EXIF (JPEG APP1 "Exif\0\0", PNG eXIf, WebP EXIF), empty when the file
// has none or is not one of these containers.
std::vector<uint8_t> find_exif_block(std::span<const uint8_t> file);

// Orientation (tag 274 of the primary image) and capture time (tag 36867 of the EXIF directory).
// Never fails: anything missing or malformed gives orientation 1 and no capture time.
ExifFacts read_exif(std::span<const uint8_t> tiff);

// A DateTimeOriginal text as milliseconds since the Unix epoch, read as UTC: whitespace trimmed at
// both ends, then "%Y:%m:%d %H:%M:%S" matching the whole text with a valid date and time.
std::optional<int64_t> parse_exif_datetime(std::string_view raw);

}  // namespace zelvora_server::image::detail
