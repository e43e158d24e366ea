// A route handler: given the server's shared state and the request, the response. Its errors are
// AppErrors (and the extractors' Rejections), which the router turns into replies.
#pragma once

#include "server/api/error.hpp"
#include "server/core/state.hpp"
#include "server/http/message.hpp"

namespace zelvora_server::api {

using HandlerResult = zelvora::rt::Task<http::Response>;

}  // namespace zelvora_server::api
