// Placeholders answering 501 until the module's handlers are written; the module replaces this file.
#include "server/handlers.hpp"

namespace zelvora_server::events {

// These coroutines answer at once with the same plain text 501 and leave state and request
// untouched, so calls that would read and calls that would change something alike have no effect.
HandlerResult manifest(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult list_events(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// Nothing is stored and no id comes back, so a caller has to check the status before looking for
// an event in the body.
HandlerResult create_event(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult get_event(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult update_event(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// No lookup comes first, so an unknown event gets 501 here too, not 404.
HandlerResult delete_event(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult rotate_upload_token(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// The body is text despite the name and cannot be shown as an image.
HandlerResult event_qr_png(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

}  // namespace zelvora_server::events
