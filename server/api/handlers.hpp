// The HTTP layer: every handler and the route table (routes.hpp); the one place where error kinds
// become HTTP statuses (error.hpp) and where HTTP's own words live (the cookies' names,
// session.hpp). A handler reads the request, calls its module and answers: the statements and the
// rules are the modules'. Below it, the domain modules take and return plain values and know
// nothing of requests, responses, cookies or statuses.
//
// Each handler answers one route of the table in routes.cpp; the handlers of an area live in the
// file named after it (auth.cpp, events.cpp, photos.cpp, upload.cpp, guest.cpp, zip.cpp,
// assets.cpp).
#pragma once

#include "server/api/handler.hpp"

namespace zelvora_server::api {

// Sign-in: first-run setup, sign-in and sign-out of the admin screens, the current administrator,
// and the sign-in of non-browser clients (agent sessions).
HandlerResult auth_status(StatePtr state, http::Request& req);
HandlerResult auth_setup(StatePtr state, http::Request& req);
HandlerResult auth_login(StatePtr state, http::Request& req);
HandlerResult auth_logout(StatePtr state, http::Request& req);
HandlerResult auth_me(StatePtr state, http::Request& req);
HandlerResult agent_login(StatePtr state, http::Request& req);

// Events: the slug manifest for the tunnel agent, and the administrator's list, create, get, edit,
// delete, upload-token renewal and gallery QR code.
HandlerResult manifest(StatePtr state, http::Request& req);
HandlerResult list_events(StatePtr state, http::Request& req);
HandlerResult create_event(StatePtr state, http::Request& req);
HandlerResult get_event(StatePtr state, http::Request& req);
HandlerResult update_event(StatePtr state, http::Request& req);
HandlerResult delete_event(StatePtr state, http::Request& req);
HandlerResult rotate_upload_token(StatePtr state, http::Request& req);
HandlerResult event_qr_png(StatePtr state, http::Request& req);

// Photos: the paged list of an event, the upload, the delivery of a photo's files, and deletion.
HandlerResult list_photos(StatePtr state, http::Request& req);
HandlerResult upload_photos(StatePtr state, http::Request& req);
HandlerResult delete_photo(StatePtr state, http::Request& req);
HandlerResult photo_file(StatePtr state, http::Request& req);

// The guest portal: a gallery by its slug, its PIN unlock, the selfie search and the download of
// chosen photos.
HandlerResult guest_info(StatePtr state, http::Request& req);
HandlerResult guest_unlock(StatePtr state, http::Request& req);
HandlerResult guest_summary(StatePtr state, http::Request& req);
HandlerResult guest_photos(StatePtr state, http::Request& req);
HandlerResult guest_face_search(StatePtr state, http::Request& req);
HandlerResult guest_faces_download(StatePtr state, http::Request& req);

// The administrator's archive of an event.
HandlerResult download_event_zip(StatePtr state, http::Request& req);

// The web application: its assets, its icon, and its page for every other GET.
HandlerResult serve_asset(StatePtr state, http::Request& req);
HandlerResult serve_favicon(StatePtr state, http::Request& req);
HandlerResult serve_index(StatePtr state, http::Request& req);

}  // namespace zelvora_server::api
