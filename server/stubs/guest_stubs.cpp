// Placeholders answering 501 until the module's handlers are written; the module replaces this file.
#include "server/handlers.hpp"

namespace zelvora_server::guest {

// Each coroutine completes with a text 501 without looking at who is asking: no access check runs,
// and no event data is in the answer.
HandlerResult guest_info(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// Unlocking leaves nothing behind, so guest_photos answers the same 501 before and after it.
HandlerResult guest_unlock(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult guest_summary(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult guest_photos(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult guest_face_search(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// The body is the short text, not a file, so a client has to check the status before saving it.
HandlerResult guest_faces_download(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

}  // namespace zelvora_server::guest
