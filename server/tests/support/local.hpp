// Small helpers for tests that run on this machine: a free port on the loopback interface and a
// file's whole text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelvora_server::testing {

// A port nothing listens on right now (0 when none could be found): for a test that needs to
// know its server's port before it starts.
uint16_t free_port();

// The file's bytes as a string (empty when it cannot be read).
std::string read_text(const std::filesystem::path& p);

}  // namespace zelvora_server::testing
