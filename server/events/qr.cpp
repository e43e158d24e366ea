// The QR code of a gallery address.
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "server/events/events.hpp"

namespace zelvora_server::events {

namespace {

// QR drawing: the image is at least this many pixels wide, with a quiet zone of four modules.
constexpr int kQrMinPixels = 720;
constexpr int kQrQuietModules = 4;
constexpr uint8_t kQrDark[4] = {28, 22, 18, 255};
constexpr uint8_t kQrLight[4] = {255, 252, 246, 255};

}  // namespace

Result<std::string> gallery_qr_png(const std::string& text) {
  errno = 0;
  // A NUL inside the text would end a C string early and silently encode a shorter address.
  QRcode* code = text.find('\0') == std::string::npos
                     ? QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                     : QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                         QR_ECLEVEL_M);
  if (!code) return Error::invalid(std::string("qr generation failed: ") + std::strerror(errno ? errno : EINVAL));
  std::unique_ptr<QRcode, void (*)(QRcode*)> guard(code, QRcode_free);

  const int modules = code->width;
  const int side = modules + 2 * kQrQuietModules;
  const int m = std::max(1, (kQrMinPixels + side - 1) / side);
  const int px = side * m;
  std::vector<uint8_t> rgba(size_t(px) * size_t(px) * 4);
  for (int y = 0; y < px; ++y) {
    const int my = y / m - kQrQuietModules;
    uint8_t* row = rgba.data() + size_t(y) * size_t(px) * 4;
    for (int x = 0; x < px; ++x) {
      const int mx = x / m - kQrQuietModules;
      bool dark = mx >= 0 && my >= 0 && mx < modules && my < modules &&
                  (code->data[size_t(my) * size_t(modules) + size_t(mx)] & 1);
      std::memcpy(row + size_t(x) * 4, dark ? kQrDark : kQrLight, 4);
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(px);
  image.height = png_uint_32(px);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  auto failed = [&image] {
    std::string why = image.message[0] ? image.message : "unknown error";
    png_image_free(&image);
    return Error::invalid("png encode failed: " + why);
  };
  // First pass measures, second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return failed();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return failed();
  out.resize(size);
  return out;
}

}  // namespace zelvora_server::events
