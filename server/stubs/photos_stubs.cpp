// Placeholders answering 501 until the module's handlers are written; the module replaces this file.
#include "server/handlers.hpp"

namespace zelvora_server::photos {

// These handlers end at once with a text 501 and touch neither files nor database rows.
HandlerResult list_photos(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// The request's body is not read here, so no photo is stored or queued for the workers.
HandlerResult upload_photos(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

// When both are linked, this strong definition wins over the weak one with the same signature in
// zip_stubs.cpp; a second strong one would be a duplicate symbol error.
HandlerResult download_event_zip(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult delete_photo(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

HandlerResult photo_file(StatePtr, http::Request&) {
  co_return http::Response::text(boost::beast::http::status::not_implemented, "not implemented yet");
}

}  // namespace zelvora_server::photos
