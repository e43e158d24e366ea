/*
 * Gives tests direct access to a running server's database, so they can set up rows and check
 * results without going through its HTTP routes. The statements go through the server's own pool
 * and block the calling thread in run_sync(), and ok_or_throw() turns a failed result into an
 * exception, so a broken statement cannot pass unnoticed.
 */
#include "server/tests/support/event_fixture.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/util/ids.hpp"

namespace zelvora_server::testing {

namespace {
// Takes the result by value so that its content, possibly many rows, can be moved out to the
// caller.
template <class T>
T ok_or_throw(Result<T> r) {
  if (!r) throw std::runtime_error("test statement failed: " + r.error().full());
  return std::move(r).value();
}
}  // namespace

int64_t sql_exec(TestServer& srv, const std::string& sql, std::vector<db::Value> params) {
  return ok_or_throw(run_sync(srv.state()->pool->exec(sql, std::move(params))));
}

std::vector<db::Row> sql_query(TestServer& srv, const std::string& sql, std::vector<db::Value> params) {
  return ok_or_throw(run_sync(srv.state()->pool->query(sql, std::move(params))));
}

int64_t sql_int(TestServer& srv, const std::string& sql, std::vector<db::Value> params) {
  auto rows = sql_query(srv, sql, std::move(params));
  // No row is as much an error as several, so a query that matches nothing throws rather than
  // reading as 0.
  if (rows.size() != 1) throw std::runtime_error("expected one row: " + sql);
  return ok_or_throw(rows[0].i64(size_t(0)));
}

std::string insert_photo(TestServer& srv, const std::string& event_id, const std::string& hash,
                         const std::string& status, const std::string& face_status, const std::string& ext) {
  // The fresh id also feeds the file name, so photos inserted with the same hash still differ in
  // both.
  std::string id = util::new_id();
  sql_exec(srv,
           "INSERT INTO photos(id, event_id, orig_hash, filename, ext, bytes, status, face_status, created_at) "
           "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
           {id, event_id, hash, "IMG_" + id.substr(0, 8) + "." + ext, ext, int64_t(1234), status, face_status,
            util::now_ms()});
  return id;
}

void insert_face(TestServer& srv, const std::string& photo_id) {
  sql_exec(srv,
           "INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES (?1,?2,1.0,2.0,30.0,40.0,0.9,?3)",
           {util::new_id(), photo_id, db::Blob(2048, 0)});
}

nlohmann::ordered_json body_json(const Reply& r) { return nlohmann::ordered_json::parse(r.body); }

}  // namespace zelvora_server::testing
