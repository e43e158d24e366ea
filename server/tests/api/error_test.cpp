// The one mapping from error kinds to HTTP answers: each kind's status and JSON body, and what an
// internal error keeps from the client and reports instead.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/api/error.hpp"
#include "server/tests/support/pipeline_fixture.hpp"

using namespace zelvora_server;
using zelvora::Error;
using zelvora::ErrorKind;

namespace {

TEST(ErrorAnswer, EachKindHasItsStatusAndBody) {
  using std::chrono::seconds;
  struct Case {
    Error error;
    int status;
    std::string body;
    std::string retry_after;  // "" when the answer has none
  };
  const std::vector<Case> cases = {
      {Error::not_found("event not found"), 404, R"({"error":"event not found"})", ""},
      {Error::invalid("title cannot be empty"), 400, R"({"error":"title cannot be empty"})", ""},
      {Error::too_large("length limit exceeded"), 413, R"({"error":"length limit exceeded"})", ""},
      {Error::unauthorized("not signed in"), 401, R"({"error":"not signed in"})", ""},
      {Error::forbidden("PIN ไม่ถูกต้อง"), 403, R"({"error":"PIN ไม่ถูกต้อง"})", ""},
      {Error::conflict("slug 'a' is already in use"), 409, R"({"error":"slug 'a' is already in use"})", ""},
      {Error("not json", ErrorKind::UnsupportedType), 415, R"({"error":"not json"})", ""},
      {Error("missing member", ErrorKind::Unprocessable), 422, R"({"error":"missing member"})", ""},
      // Every 429 and 503 tells when to try again: the error's own wait, or the kind's.
      {Error::limited("too many tries", seconds(37)), 429, R"({"error":"too many tries"})", "37"},
      {Error::crowded("queue full", seconds(2)).context("searching"), 503, R"({"error":"searching"})", "2"},
      {Error::unavailable("not ready"), 503, R"({"error":"not ready"})", "5"},
      // A lock held past the wait for it: busy, not broken; the lock's detail stays out.
      {Error::busy("database is locked", 5).context("storing a.jpg"), 503,
       R"({"error":"server is busy, try again in a moment"})", "5"},
      // The outer message of a refusal is what the client reads; the causes stay out.
      {Error::not_found("photo not found").context("loading photo"), 404, R"({"error":"loading photo"})", ""},
      {Error::database("disk I/O error").context("creating session"), 500, R"({"error":"internal server error"})", ""},
      {Error::io("No such file or directory").context("reading x"), 500, R"({"error":"internal server error"})", ""},
      {Error("boom").context("outer"), 500, R"({"error":"internal server error"})", ""},
      // A blocking job that failed by throwing is the server's fault, wherever it ran.
      {Error("job failed", ErrorKind::Join).context("worker"), 500, R"({"error":"internal server error"})", ""},
  };
  for (const auto& c : cases) {
    auto answer = api::AppError::from(c.error);
    EXPECT_EQ(answer.status(), c.status) << c.error.full();
    EXPECT_EQ(api::http_body(answer), c.body) << c.error.full();
    auto reply = api::error_reply(std::make_exception_ptr(answer));
    ASSERT_TRUE(reply) << c.error.full();
    EXPECT_EQ(int(reply->status), c.status) << c.error.full();
    EXPECT_EQ(std::string(reply->headers[boost::beast::http::field::retry_after]), c.retry_after) << c.error.full();
  }
  // An internal error stays a 500 whatever the kind of its cause.
  EXPECT_EQ(api::AppError::internal(Error::invalid("qr")).status(), 500);
}

TEST(ErrorAnswer, ReadersRefusalsAreAnsweredFromTheSameTable) {
  struct Case {
    ErrorKind kind;
    int status;
  };
  for (const auto& c : std::vector<Case>{{ErrorKind::Invalid, 400},
                                         {ErrorKind::TooLarge, 413},
                                         {ErrorKind::UnsupportedType, 415},
                                         {ErrorKind::Unprocessable, 422}}) {
    auto reply = api::error_reply(std::make_exception_ptr(http::Rejection{c.kind, "refused"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(int(reply->status), c.status);
    EXPECT_EQ(std::get<std::string>(reply->body), "refused");
    EXPECT_EQ(std::string(reply->headers[boost::beast::http::field::content_type]).rfind("text/plain", 0), 0u);
    // The handlers' answer to the same kind has the same status.
    EXPECT_EQ(api::AppError::from(Error("refused", c.kind)).status(), c.status);
  }
}

TEST(ErrorAnswer, InternalCausesGoToDiagnosticsNotToTheClient) {
  zelvora_server::testing::DiagCapture diag;
  auto db = api::AppError::from(Error::database("disk I/O error").context("creating session"));
  EXPECT_EQ(diag.matching("database error: "), std::vector<std::string>{"database error: disk I/O error"});
  EXPECT_EQ(api::http_body(db), R"({"error":"internal server error"})");
  EXPECT_EQ(diag.matching("internal error: "), std::vector<std::string>{"internal error: database error"});

  (void)api::http_body(api::AppError::from(Error("boom").context("outer")));
  EXPECT_EQ(diag.matching("internal error: ").back(), "internal error: outer: boom");

  // A refusal reports nothing: it is the client's answer, not the server's fault.
  const size_t before = diag.events().size();
  (void)api::http_body(api::AppError::from(Error::unauthorized("not signed in")));
  EXPECT_EQ(diag.events().size(), before);
}

}  // namespace
