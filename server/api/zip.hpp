// ZIP archives as HTTP responses: the body that drains an archive's pipe (zip/zip.hpp) as the
// socket accepts data.
#pragma once

#include <string>
#include <vector>

#include "server/http/message.hpp"
#include "server/zip/zip.hpp"

namespace zelvora_server::api {

// A 200 response streaming the archive of `entries`, written by a task that starts when the body is
// first read.
http::Response zip_response(std::vector<zip::ZipEntry> entries, std::string file_name);

}  // namespace zelvora_server::api
