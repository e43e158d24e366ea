// Whole-file reads, and whole-file writes that readers never see half done.
//
// Writes: the bytes go to a fresh temporary file in the destination's own folder (so the final rename stays
// on one file system), are flushed to the device, and the file is then renamed onto the final name.
// A reader finds either no file, the old file or the complete new one; a crash at any point leaves
// at most a stray temporary file (a hidden name starting ".zv-tmp-"), never a truncated file under
// the final name. Errors are of kind Io and carry the system's text, without context.
//
// Blocking: call all of these on the blocking pool. Safe to call from several threads at once, also for
// the same destination (each call has its own temporary file; the last rename wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace zelvora_server::util {

// Reads a whole file into memory.
zelvora::Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path`, replacing any file there. The parent folder must exist.
zelvora::Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Writes `bytes` to `path` only when nothing is there yet, creating missing parent folders. A
// failing check of the path counts as nothing being there. Returns true when this call wrote it.
zelvora::Result<bool> write_file_if_absent(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The prefix of the temporary names, so that tidying tools and tests can tell them apart.
inline constexpr const char* kTempPrefix = ".zv-tmp-";

}  // namespace zelvora_server::util
