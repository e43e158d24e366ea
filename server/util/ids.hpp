// Identifiers, times and random text: ids of rows, tokens of sessions and uploads, slug suffixes.
//
// None of these fail. Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvora_server::util {

// A new UUID version 7 in the lowercase 8-4-4-4-12 form. Ids made by one process are strictly
// increasing (as text and as numbers) in the order they were made, from any mix of threads.
std::string new_id();

// Current UTC time in milliseconds since the Unix epoch.
int64_t now_ms();

// 32 secure random bytes as 64 lowercase hexadecimal characters.
std::string random_token();

// `n` characters drawn uniformly from "abcdefghjkmnpqrstuvwxyz23456789".
std::string random_suffix(size_t n);
inline constexpr std::string_view SUFFIX_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";

}  // namespace zelvora_server::util
