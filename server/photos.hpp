// Photo records, files and their HTTP routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvora_server::photos {

// The stored extension of an accepted photo file, judged by the text after the last "." of its
// name (the whole name when there is none), lowercased: "jpg" (for jpg and jpeg), "png" or "webp";
// nothing for any other file.
std::optional<std::string> normalize_ext(std::string_view file_name);

}  // namespace zelvora_server::photos
