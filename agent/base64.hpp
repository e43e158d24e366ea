// Base64 with the standard RFC 4648 alphabet ("+" and "/") and "=" padding, as used for bodies on
// the tunnel.
//
// Decoding is strict: the length must be a multiple of four, padding must be present and
// canonical (the unused bits of the last symbol are zero), and nothing but the alphabet and the
// trailing padding is accepted: no line breaks, no white space, no URL-safe symbols. A lenient
// decoder would let two different texts stand for the same body.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zelvora_agent::base64 {

std::string encode(std::string_view bytes);
zelvora::Result<std::string> decode(std::string_view text);

}  // namespace zelvora_agent::base64
