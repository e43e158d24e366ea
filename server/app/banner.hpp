// The start banner printed once the server listens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/runtime/open_files.hpp"
#include "server/core/config.hpp"

namespace zelvora_server::app {

// The start banner (after a successful bind). A web build missing at Config.web_dist adds a
// warning line naming the command that makes it; a low open-file limit adds one naming the limit
// and the connection cap that follows from it; originals that the start set aside (no photo names
// them) add one naming their count and the folder they are in.
std::string start_banner(const Config& config, const std::filesystem::path& data_dir, uint16_t port,
                         const zelvora::rt::OpenFiles& files = {}, size_t set_aside = 0);

}  // namespace zelvora_server::app
