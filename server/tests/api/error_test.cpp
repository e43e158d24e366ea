// The one mapping from error kinds to HTTP answers: each kind's status and JSON body, and what an
// internal error keeps from the client and reports instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/api/error.hpp"
#include "server/tests/support/pipeline_fixture.hpp"

using namespace zelvora_server;
using zelvora::Error;
using zelvora::ErrorKind;

namespace {

TEST(ErrorAnswer, EachKindHasItsStatusAndBody) {
  struct Case {
    Error error;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Error::not_found("event not found"), 404, R"({"error":"event not found"})"},
      {Error::invalid("title cannot be empty"), 400, R"({"error":"title cannot be empty"})"},
      {Error::too_large("x.jpg ใหญ่เกิน 400MB"), 400, R"({"error":"x.jpg ใหญ่เกิน 400MB"})"},
      {Error::unauthorized("not signed in"), 401, R"({"error":"not signed in"})"},
      {Error::forbidden("PIN ไม่ถูกต้อง"), 403, R"({"error":"PIN ไม่ถูกต้อง"})"},
      {Error::conflict("slug 'a' is already in use"), 409, R"({"error":"slug 'a' is already in use"})"},
      {Error::unavailable("not ready"), 503, R"({"error":"not ready"})"},
      // A lock held past the wait for it: busy, not broken; the lock's detail stays out.
      {Error::busy("database is locked", 5).context("storing a.jpg"), 503,
       R"({"error":"server is busy, try again in a moment"})"},
      // The outer message of a refusal is what the client reads; the causes stay out.
      {Error::not_found("photo not found").context("loading photo"), 404, R"({"error":"loading photo"})"},
      {Error::database("disk I/O error").context("creating session"), 500, R"({"error":"internal server error"})"},
      {Error::io("No such file or directory").context("reading x"), 500, R"({"error":"internal server error"})"},
      {Error("boom").context("outer"), 500, R"({"error":"internal server error"})"},
      {Error("job failed", ErrorKind::Join), 500, R"({"error":"internal server error"})"},
  };
  for (const auto& c : cases) {
    auto answer = api::AppError::from(c.error);
    EXPECT_EQ(answer.status(), c.status) << c.error.full();
    EXPECT_EQ(api::http_body(answer), c.body) << c.error.full();
    // Only a busy server tells the client when to try again.
    auto reply = api::error_reply(std::make_exception_ptr(answer));
    ASSERT_TRUE(reply) << c.error.full();
    EXPECT_EQ(std::string(reply->headers[boost::beast::http::field::retry_after]),
              c.error.kind() == ErrorKind::Busy ? "5" : "")
        << c.error.full();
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
