// Photo upload over real HTTP: access by upload token or administrator session, the counting of
// uploads and duplicates, malformed and refused bodies, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "server/db/conn.hpp"
#include "server/http/message.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/sql_hook.hpp"
#include "server/util/crypto.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

std::string hash_of(const std::string& s) {
  return util::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Regular files under the originals store.
std::vector<fs::path> originals(TestServer& srv) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(srv.data_dir() / "originals"))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// Temporary files left in the originals store (a stored original's name is its hash).
size_t temporaries(TestServer& srv) {
  size_t n = 0;
  for (const auto& f : originals(srv))
    if (f.filename().string().rfind(".zv-tmp-", 0) == 0) ++n;
  return n;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = admin_token(srv_);
    event_ = insert_event(srv_);
  }
  Reply upload(const std::string& event_id, const std::string& body, const std::string& content_type,
               Headers headers) {
    headers.emplace_back("content-type", content_type);
    return srv_.request("POST", "/api/events/" + event_id + "/photos", body, headers);
  }
  Reply upload(Multipart& m, Headers headers = {}) {
    if (headers.empty()) headers = {{"authorization", "Bearer " + event_.upload_token}};
    auto body = m.finish();
    return upload(event_.id, body, m.content_type(), headers);
  }
  int64_t rows(const std::string& event_id) {
    return query_int(srv_, "SELECT COUNT(*) FROM photos WHERE event_id = ?1", event_id);
  }

  TestServer srv_;
  std::string admin_;
  TestEvent event_;
};

TEST_F(Upload, StoresCountsAndNamesTheNewPhotos) {
  const std::string a = tiny_jpeg(1), b = tiny_jpeg(2);
  Multipart m;
  m.field("note", "a plain field is not an upload")
      .file("files", "IMG_1.JPG", a)
      .file("files", "notes.txt", "")  // empty: counted as a duplicate, never type-checked
      .file("other", "copy.jpg", a)    // same content as IMG_1.JPG
      .file("files", "b.webp", b);
  auto r = upload(m);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"duplicated":2,"ids":["IMG_1.JPG","b.webp"],"uploaded":2})");

  EXPECT_EQ(rows(event_.id), 2);
  EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos WHERE filename = 'IMG_1.JPG' AND ext = 'jpg' AND bytes = ?1 "
                            "AND width = 0 AND taken_at IS NULL AND created_at > 0",
                      std::to_string(a.size())),
            1);
  EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos WHERE filename = 'b.webp' AND ext = 'webp' AND orig_hash = ?1",
                      hash_of(b)),
            1);
  // The original holds the bytes as sent, under the content's hash.
  std::ifstream in(srv_.state()->config.orig_path(hash_of(a), "jpg"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), a);
  EXPECT_EQ(originals(srv_).size(), 2u);
}

TEST_F(Upload, SameContentAgainAndInAnotherEvent) {
  const std::string a = tiny_jpeg(3);
  Multipart first;
  first.file("f", "a.jpg", a);
  EXPECT_EQ(upload(first).body, R"({"duplicated":0,"ids":["a.jpg"],"uploaded":1})");
  // Again in the same event, under another name and under another extension: a duplicate leaves
  // no file of its own.
  for (const char* name : {"renamed.jpg", "c.png", "c.webp"}) {
    SCOPED_TRACE(name);
    Multipart again;
    again.file("f", name, a);
    EXPECT_EQ(upload(again).body, R"({"duplicated":1,"ids":[],"uploaded":0})");
    EXPECT_EQ(rows(event_.id), 1);
    EXPECT_EQ(originals(srv_), std::vector<fs::path>{srv_.state()->config.orig_path(hash_of(a), "jpg")});
  }

  auto other = insert_event(srv_);
  Multipart elsewhere;
  elsewhere.file("f", "a.jpg", a);
  auto body = elsewhere.finish();
  auto r = upload(other.id, body, elsewhere.content_type(), {{"authorization", "Bearer " + other.upload_token}});
  EXPECT_EQ(r.body, R"({"duplicated":0,"ids":["a.jpg"],"uploaded":1})");
  EXPECT_EQ(rows(other.id), 1);
  EXPECT_EQ(originals(srv_).size(), 1u);
}

TEST_F(Upload, UnsupportedTypeEndsTheRequestAndKeepsWhatCameBefore) {
  Multipart m;
  m.file("f", "a.jpg", tiny_jpeg(4)).file("f", "b.gif", "GIF89a").file("f", "c.jpg", tiny_jpeg(5));
  auto r = upload(m);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"],
            "ไฟล์ b.gif ไม่ใช่ประเภทที่รองรับ (รองรับ jpg / jpeg / png / webp)");
  EXPECT_EQ(rows(event_.id), 1);
  EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos WHERE filename = 'a.jpg'"), 1);
  EXPECT_EQ(originals(srv_).size(), 1u);
}

TEST_F(Upload, NamesThatCannotBeKeptAreRefusedBeforeTheFileIsStored) {
  // Names are limited in characters, as the photographers' systems limit them, not in bytes.
  std::string thai_94, thai_255, thai_256;  // Thai letters of 3 bytes each and ".jpg"
  for (int i = 0; i < 90; ++i) thai_94 += "\u0E20";
  for (int i = 0; i < 251; ++i) thai_255 += "\u0E20";
  thai_256 = thai_255 + "\u0E20";
  thai_94 += ".jpg";
  thai_255 += ".jpg";
  thai_256 += ".jpg";
  ASSERT_EQ(thai_94.size(), 274u);
  ASSERT_EQ(thai_255.size(), 757u);
  const std::string too_long = std::string(252, 'a') + ".jpg";
  const std::string too_long_message = "ชื่อไฟล์ยาวเกิน 255 ตัวอักษร — ย่อชื่อไฟล์แล้วอัปโหลดใหม่";
  const std::string nul = std::string("a\0b", 3) + ".jpg";
  const std::string utf8 = "\u0E44\u0E1F\u0E25\u0E4C";
  struct Case {
    std::string name;
    std::string file_name;
    std::string error;  // empty: stored
  } cases[] = {
      {"NUL", nul, "ชื่อไฟล์มีอักขระ NUL — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่"},
      {"not UTF-8", "\xff\xfe.jpg", "ชื่อไฟล์ไม่ใช่ข้อความ UTF-8 — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่"},
      {"cut UTF-8", std::string("\xe0\xb8") + ".jpg", "ชื่อไฟล์ไม่ใช่ข้อความ UTF-8 — เปลี่ยนชื่อไฟล์แล้วอัปโหลดใหม่"},
      {"256 characters", too_long, too_long_message},
      {"256 Thai characters", thai_256, too_long_message},
      {"ten thousand characters", std::string(10000, 'b') + ".jpg", too_long_message},
      {"94 Thai characters, 274 bytes", thai_94, ""},
      {"255 Thai characters", thai_255, ""},
      {"255 characters", std::string(251, 'c') + ".jpg", ""},
      {"Thai", utf8 + ".jpg", ""},
  };
  int64_t expected_rows = 0;
  uint32_t seed = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good file first: it stays stored whatever the next one's name does.
    const std::string before = tiny_jpeg(seed++), named = tiny_jpeg(seed++);
    Multipart m;
    m.file("f", "before-" + std::to_string(seed) + ".jpg", before).file("f", c.file_name, named);
    auto r = upload(m);
    ++expected_rows;
    const fs::path stored = srv_.state()->config.orig_path(hash_of(named), "jpg");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      ++expected_rows;
      EXPECT_TRUE(fs::exists(stored));
      EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos WHERE filename = ?1", c.file_name), 1);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
      EXPECT_FALSE(fs::exists(stored));
    }
    EXPECT_EQ(rows(event_.id), expected_rows);
  }
}

TEST_F(Upload, ANameTooLongIsJudgedAfterTheChecksOfTheFile) {
  // The length of a name is refused only for a file that would be kept: an empty part is still a
  // duplicate, a file of another type still gets the type's refusal, an oversized one its size's.
  const std::string long_jpg = std::string(296, 'a') + ".jpg", long_gif = std::string(296, 'a') + ".gif";
  const std::string fits = std::string(251, 'c') + ".jpg";  // 255 characters
  const std::string too_long = "ชื่อไฟล์ยาวเกิน 255 ตัวอักษร — ย่อชื่อไฟล์แล้วอัปโหลดใหม่";
  const std::string photo = tiny_jpeg(500);
  struct Case {
    std::string name;
    std::string file_name;
    std::string content;
    int status;
    std::string reply;  // the whole body for 200, the error text for 400
  } cases[] = {
      {"empty photo", long_jpg, "", 200, R"({"duplicated":1,"ids":[],"uploaded":0})"},
      {"empty file of another type", long_gif, "", 200, R"({"duplicated":1,"ids":[],"uploaded":0})"},
      {"file of another type", long_gif, "GIF89a",
       400, "ไฟล์ " + long_gif + " ไม่ใช่ประเภทที่รองรับ (รองรับ jpg / jpeg / png / webp)"},
      {"photo", long_jpg, photo, 400, too_long},
      {"photo, 255 characters", fits, photo, 200, R"({"duplicated":0,"ids":[")" + fits + R"("],"uploaded":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows_before = rows(event_.id);
    const size_t files_before = originals(srv_).size();
    Multipart m;
    m.file("f", c.file_name, c.content);
    auto r = upload(m);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.reply) << r.body;
    }
    const bool stored = c.status == 200 && !c.content.empty();
    EXPECT_EQ(rows(event_.id), rows_before + (stored ? 1 : 0));
    EXPECT_EQ(originals(srv_).size(), files_before + (stored ? 1 : 0));  // no temporary file either
  }
}

TEST_F(Upload, AccessNeedsTheEventTokenOrAnAdministrator) {
  auto other = insert_event(srv_);
  const std::string none = "upload requires an admin session or the event upload token";
  struct Case {
    std::string name;
    std::string event_id;
    Headers headers;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no credentials", event_.id, {}, 401, none},
      {"token of another event", event_.id, {{"authorization", "Bearer " + other.upload_token}}, 401, none},
      {"token with a changed last character", event_.id,
       {{"authorization", "Bearer " + event_.upload_token.substr(0, 63) + "x"}}, 401, none},
      {"empty bearer token", event_.id, {{"authorization", "Bearer "}}, 401, none},
      {"valid cookie with a foreign bearer token", event_.id,
       {{"cookie", "zelvora_session=" + admin_}, {"authorization", "Bearer " + other.upload_token}}, 401, none},
      {"unknown event without credentials", "no-such-event", {}, 404, "event not found"},
      {"unknown event as administrator", "no-such-event", {{"authorization", "Bearer " + admin_}}, 404,
       "event not found"},
      {"the event's token", event_.id, {{"authorization", "Bearer " + event_.upload_token}}, 200, ""},
      {"administrator bearer", event_.id, {{"authorization", "Bearer " + admin_}}, 200, ""},
      {"administrator cookie", event_.id, {{"cookie", "zelvora_session=" + admin_}}, 200, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Multipart m;
    m.file("f", "p" + std::to_string(i) + ".jpg", tiny_jpeg(100 + uint32_t(i)));
    auto body = m.finish();
    auto r = upload(c.event_id, body, m.content_type(), c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["uploaded"], 1);
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
    }
  }
  EXPECT_EQ(rows(event_.id), 3);
  EXPECT_EQ(rows(other.id), 0);
}

TEST_F(Upload, MalformedBodies) {
  const std::string boundary = "XyZ";
  const std::string ct = "multipart/form-data; boundary=" + boundary;
  const std::string good = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.jpg\"\r\n\r\n" +
                           tiny_jpeg(7) + "\r\n";
  const Headers token = {{"authorization", "Bearer " + event_.upload_token}};
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    Headers extra;
    int status;
    std::string reply;  // exact body: plain text from the HTTP layer, JSON from the handler
    int64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"no boundary", "multipart/form-data", good + "--XyZ--\r\n", {}, 400,
       "Invalid `boundary` for `multipart/form-data` request", 0},
      {"not multipart", "application/json", "{}", {}, 400, "Invalid `boundary` for `multipart/form-data` request", 0},
      {"broken part header", ct, "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--\r\n", {}, 400,
       R"({"error":"multipart error: malformed multipart part header"})", 0},
      {"second part header broken", ct, good + "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--\r\n", {}, 400,
       R"({"error":"multipart error: malformed multipart part header"})", 1},
      {"cut off inside a part", ct, "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.jpg\"\r\n\r\nabc",
       {}, 400, R"({"error":"reading file b.jpg: incomplete multipart body: stream ended inside a part"})", 1},
      {"cut off after a boundary", ct, good + "--XyZ", {}, 400,
       R"({"error":"multipart error: incomplete multipart body: stream ended after a boundary"})", 1},
      {"over the body limit", ct, good + "--XyZ--\r\n",
       {{"content-length", std::to_string(http::kBodyLimit + 1)}}, 400,
       R"({"error":"multipart error: length limit exceeded"})", 1},
      {"no parts at all", ct, "--XyZ--\r\n", {}, 200, R"({"duplicated":0,"ids":[],"uploaded":0})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = token;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = upload(event_.id, c.body, c.content_type, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(rows(event_.id), c.rows_after);
    EXPECT_EQ(temporaries(srv_), 0u);
  }
  // The multipart check comes before the event lookup, as it is part of reading the request.
  EXPECT_EQ(upload("no-such-event", "x", "text/plain", {}).status, 400);
}

TEST_F(Upload, LargeFilesArriveWholeAndNothingIsLeftBehind) {
  // Several megabytes: the file is taken in many pieces, and must still be stored byte for byte
  // under the hash of all of them.
  std::string big = tiny_jpeg(40);
  for (uint32_t i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += char('a' + i % 23) + std::to_string(i * 7919);
  Multipart first;
  first.file("f", "big.jpg", big);
  auto r = upload(first);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"duplicated":0,"ids":["big.jpg"],"uploaded":1})");
  std::ifstream in(srv_.state()->config.orig_path(hash_of(big), "jpg"), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);
  EXPECT_EQ(query_int(srv_, "SELECT bytes FROM photos WHERE filename = 'big.jpg'"), int64_t(big.size()));

  // Sent again it is a duplicate, and its second copy on the way in is gone.
  Multipart again;
  again.file("f", "again.jpg", big);
  EXPECT_EQ(upload(again).body, R"({"duplicated":1,"ids":[],"uploaded":0})");
  EXPECT_EQ(originals(srv_).size(), 1u);

  // A client that goes away in the middle of a file: no row, and no part of the file stays.
  Multipart cut;
  cut.file("f", "cut.jpg", big + "x");
  const std::string body = cut.finish();
  const std::string head = "POST /api/events/" + event_.id + "/photos HTTP/1.1\r\nhost: x\r\ncontent-type: " +
                           cut.content_type() + "\r\nauthorization: Bearer " + event_.upload_token +
                           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  raw_request(srv_.port(), head + body.substr(0, body.size() / 2), 200);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (originals(srv_).size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(originals(srv_).size(), 1u);
  EXPECT_EQ(rows(event_.id), 1);
}

// Photos that reach `ready`, or every row when `ready` is false.
int64_t ready_photos(TestServer& srv, const std::string& event_id) {
  return query_int(srv, "SELECT COUNT(*) FROM photos WHERE event_id = ?1 AND status = 'ready'", event_id);
}

TEST_F(Upload, ManyClientsAtOnce) {
  constexpr int kPhotos = 200, kClients = 8;
  std::vector<std::string> jpegs;
  for (int i = 0; i < kPhotos; ++i) jpegs.push_back(tiny_jpeg(1000 + uint32_t(i)));

  // Every photo is sent twice, by two different clients, one file per request as the admin page
  // does; the two sends of one photo race each other.
  std::atomic<int> uploaded{0}, duplicated{0}, failures{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kPhotos; ++i) {
          if ((i + round * kClients / 2) % kClients != k) continue;
          Multipart m;
          m.file("file", "photo-" + std::to_string(i) + ".jpg", jpegs[size_t(i)], "image/jpeg");
          auto body = m.finish();
          auto r = http_request(srv_.port(), "POST", "/api/events/" + event_.id + "/photos", body,
                                {{"content-type", m.content_type()}, {"authorization", "Bearer " + event_.upload_token}});
          if (r.status != 200) {
            ++failures;
            continue;
          }
          auto j = nlohmann::json::parse(r.body);
          uploaded += j["uploaded"].get<int>();
          duplicated += j["duplicated"].get<int>();
        }
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(uploaded, kPhotos);
  EXPECT_EQ(duplicated, kPhotos);
  EXPECT_EQ(rows(event_.id), kPhotos);
  auto files = originals(srv_);
  EXPECT_EQ(files.size(), size_t(kPhotos));  // no temporary files left behind either
  for (const auto& f : files) EXPECT_EQ(f.stem().string().size(), 64u) << f;

  // The workers take every new row to `ready`.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ready_photos(srv_, event_.id) < kPhotos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ready_photos(srv_, event_.id), kPhotos);
}

TEST(UploadWhileTheDatabaseIsBusy, IsAnsweredBusyAndLeavesNothingBehind) {
  // Another program holds the database's write lock (BEGIN IMMEDIATE on a connection of its own)
  // for as long as the upload takes, past the busy timeout of the insert and of its retry. The
  // client is told the server is busy and when to try again, not that it failed, and nothing of
  // the file is left when it is answered: taking the original back needs no write.
  TestServer srv;
  const TestEvent event = insert_event(srv);
  auto locker = db::Conn::open(srv.data_dir() / "zelvora.db", std::chrono::milliseconds(100));
  ASSERT_TRUE(locker.ok()) << locker.error().full();
  ASSERT_TRUE((*locker)->exec("BEGIN IMMEDIATE").ok());

  const std::string content = tiny_jpeg(77);
  Multipart mp;
  mp.file("f", "busy.jpg", content);
  const std::string body = mp.finish();
  auto r = srv.request("POST", "/api/events/" + event.id + "/photos", body,
                       {{"content-type", mp.content_type()}, {"authorization", "Bearer " + event.upload_token}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, R"({"error":"server is busy, try again in a moment"})");
  EXPECT_EQ(r.header("retry-after"), "5");
  EXPECT_EQ(originals(srv).size(), 0u);  // no original, no temporary file, with the lock still held
  ASSERT_TRUE((*locker)->exec("ROLLBACK").ok());
  EXPECT_EQ(query_int(srv, "SELECT COUNT(*) FROM photos"), 0);
}

}  // namespace
