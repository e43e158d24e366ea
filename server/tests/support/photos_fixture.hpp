// Photo test data on a running TestServer: events and photo rows written straight into its
// database, files placed in its stores, small distinct JPEG photos, and an administrator's token.
//
// Rows are written directly rather than through the API so that a test of the photos routes does
// not depend on the events API, and so that states the API never produces (a photo stuck in
// `queued`, a missing copy) are one line away. Everything throws std::runtime_error on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server/photos/incoming.hpp"
#include "server/tests/support/test_server.hpp"

namespace zelvora_server::testing {

struct TestEvent {
  std::string id;
  std::string upload_token;
  std::string pin;
};

// A new event; an empty pin means an open gallery.
TestEvent insert_event(TestServer& srv, const std::string& pin = "");

struct TestPhoto {
  std::string id;
  std::string event_id;
  std::string orig_hash;
  std::string ext = "jpg";
  std::string filename = "photo.jpg";
  std::string status = "ready";
  int64_t bytes = 1;
  int64_t created_at = 1;
  std::optional<int64_t> taken_at;
};

// Inserts a photo of the event, with the defaults above changed by `adjust`; a new id, and a hash
// made from the id unless `adjust` sets one. Returns the row as inserted.
TestPhoto insert_photo(TestServer& srv, const std::string& event_id,
                       const std::function<void(TestPhoto&)>& adjust = nullptr);

// Writes `content` as the original, web copy or thumbnail of a hash (folders created).
void put_original(TestServer& srv, const std::string& hash, const std::string& ext, const std::string& content);
void put_web(TestServer& srv, const std::string& hash, const std::string& content);
void put_thumb(TestServer& srv, const std::string& hash, const std::string& content);

// A photo file on its way into the store holding `content`: received (as an upload writes it) or
// found (a file written to `source`, as the importer opens it).
photos::Incoming received_file(TestServer& srv, const std::string& content);
photos::Incoming found_file(const std::filesystem::path& source, const std::string& content);

// One integer read with a statement (COUNT(*) and the like).
int64_t query_int(TestServer& srv, const std::string& sql, const std::string& param = "");

// The web session token of the local administrator, made on first use.
std::string admin_token(TestServer& srv);

// A decodable JPEG of 48 x 32 pixels whose content differs for every `n`.
std::string tiny_jpeg(uint32_t n);

// The cookie header value that unlocks the gallery of an event with a PIN.
std::string pin_cookie(TestServer& srv, const TestEvent& event);

}  // namespace zelvora_server::testing
