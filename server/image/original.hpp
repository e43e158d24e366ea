// The bytes of a stored original, read whole for its processing.
//
// A photo's bytes are megabytes that live only while its copies are made. They are kept in a
// mapping of their own and handed back to the system when done: malloc would leave a block of that
// size in the arena of each of the many blocking-pool threads that ever read one, which adds up to
// hundreds of megabytes that stay after an import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.hpp"
#include "server/image/buffer.hpp"

namespace zelvora_server::image {

class Original {
 public:
  std::span<const uint8_t> bytes() const { return {memory_.data(), size_}; }

 private:
  friend zelvora::Result<Original> read_original(const std::filesystem::path& path);
  detail::MappedBytes memory_;
  size_t size_ = 0;
};

// The whole file; the error is the file system's (kind Io).
zelvora::Result<Original> read_original(const std::filesystem::path& path);

}  // namespace zelvora_server::image
