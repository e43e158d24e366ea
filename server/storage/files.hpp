// Kept only until the processing and face code takes the new paths.
#pragma once
#include "server/util/files.hpp"
namespace zelvora_server::storage {
using util::kTempPrefix;
using util::read_file;
using util::write_file_atomic;
using util::write_file_if_absent;
}  // namespace zelvora_server::storage
