// Small helpers for the event and sign-in tests: statements run straight on a test server's
// database, photos inserted in a chosen state, and the headers that carry a session.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

#include "server/db/pool.hpp"
#include "server/tests/support/test_server.hpp"

namespace zelvora_server::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs one statement on the server's pool from the test thread; throws on a database error.
int64_t sql_exec(TestServer& srv, const std::string& sql, std::vector<db::Value> params = {});
std::vector<db::Row> sql_query(TestServer& srv, const std::string& sql, std::vector<db::Value> params = {});
// The single integer of a one-row, one-column query (COUNT(*) and the like).
int64_t sql_int(TestServer& srv, const std::string& sql, std::vector<db::Value> params = {});

// Inserts a photo row of the event with the given content hash and states; returns its id.
std::string insert_photo(TestServer& srv, const std::string& event_id, const std::string& hash,
                         const std::string& status = "ready", const std::string& face_status = "done",
                         const std::string& ext = "jpg");
// Inserts one face row for the photo.
void insert_face(TestServer& srv, const std::string& photo_id);

inline Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
inline Headers session_cookie(const std::string& token) { return {{"cookie", "zelvora_session=" + token}}; }
inline Headers json_bearer(const std::string& token) {
  return {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
}

// The JSON of a reply body, members kept in the order they arrived.
nlohmann::ordered_json body_json(const Reply& r);

}  // namespace zelvora_server::testing
