// Placeholder answering 501 until the ZIP download is written; that work replaces this file.
//
// The definition is weak so that the real handler, once its file is in the tree, takes precedence
// even while this file still exists; the coroutine itself has internal linkage for the same reason.
#include "server/handlers.hpp"

namespace zelvora_server::photos {

namespace {
HandlerResult not_implemented() {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}
}  // namespace

__attribute__((weak)) HandlerResult download_event_zip(StatePtr, http::Request&) { return not_implemented(); }

}  // namespace zelvora_server::photos
