// The photos API over real HTTP: the administrator's paged list, file delivery to administrators
// and guests, and deletion with the clean-up of content that no other photo uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/api/session.hpp"
#include "server/photos/ingest.hpp"
#include "server/photos/photos.hpp"
#include "server/photos/status.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/util/crypto.hpp"
#include "server/util/text.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
namespace fs = std::filesystem;

namespace {

// Googletest builds a new fixture object for each test, so each one talks to its own server and
// rows or files from one test cannot change the counts of the next.
class PhotosApi : public ::testing::Test {
 protected:
  // The token is fetched once per test, after the server member has been constructed, and as_admin
  // reuses it for each request.
  void SetUp() override { bearer_ = "Bearer " + admin_token(srv_); }
  // Sends an empty body and no header but the session. A request that needs a JSON body, such as
  // the PATCH further down, has to build its own headers from bearer_.
  Reply as_admin(const std::string& method, const std::string& target) {
    return srv_.request(method, target, "", {{"authorization", bearer_}});
  }
  // Keeps the order of the reply, so the result can be compared with an expected sequence. Check
  // the status first: parse throws on a body that is not JSON, and an object without "items" gives
  // an empty list instead of an error.
  std::vector<std::string> ids_of(const Reply& r) {
    std::vector<std::string> ids;
    auto j = nlohmann::json::parse(r.body);
    for (const auto& item : j["items"]) ids.push_back(item["id"]);
    return ids;
  }

  TestServer srv_;
  std::string bearer_;
};

TEST(PhotoJson, MembersInKeyOrderAndTakenAtOnlyWhenKnown) {
  photos::PhotoRow p;
  p.id = "0190a000-0000-7000-8000-000000000001";
  p.filename = "IMG_1.JPG";
  p.bytes = 1234;
  p.width = 640;
  p.height = 480;
  p.status = "ready";
  p.face_status = "done";
  p.created_at = 1700000000000;
  // These last three fields have no counterpart in the expected text, so the exact comparison also
  // shows that the event, the content hash and the extension stay out of the JSON.
  p.event_id = "e";
  p.orig_hash = "h";
  p.ext = "jpg";
  // nlohmann's default object sorts its keys, so the text does not depend on the order of
  // assignment. With taken_at unset the member is left out altogether, not written as null.
  EXPECT_EQ(p.to_json().dump(),
            R"({"bytes":1234,"created_at":1700000000000,"face_status":"done","filename":"IMG_1.JPG","height":480,)"
            R"("id":"0190a000-0000-7000-8000-000000000001","status":"ready","width":640})");
  // Once set, taken_at falls between status and width by key order, so comparing that short
  // stretch of text is enough.
  p.taken_at = 1600000000000;
  EXPECT_NE(p.to_json().dump().find(R"("status":"ready","taken_at":1600000000000,"width":640})"), std::string::npos);
}

TEST(PhotoJson, ContentTypeOfOriginals) {
  EXPECT_EQ(photos::content_type_for_ext("webp"), "image/webp");
  EXPECT_EQ(photos::content_type_for_ext("png"), "image/png");
  EXPECT_EQ(photos::content_type_for_ext("jpg"), "image/jpeg");
  EXPECT_EQ(photos::content_type_for_ext("PNG"), "image/jpeg");  // stored extensions are lowercase
}

TEST_F(PhotosApi, ListPagesClampsAndFilters) {
  auto event = insert_event(srv_);
  // This event receives one photo after the loop. A list that ignored the event would report a
  // total of 511 where the cases expect 510.
  auto other = insert_event(srv_);
  // 510 photos: every third one processing, the rest ready; created_at repeats in pairs so that
  // the id decides the order inside a millisecond.
  std::vector<std::string> newest_first;
  // 510 is just above the largest page of 500, so the clamp of limit=10000 shows. The multiples of
  // three from 0 to 507 make 170 processing photos and leave 340 ready ones.
  for (int i = 0; i < 510; ++i) {
    auto row = insert_photo(srv_, event.id, [i](TestPhoto& p) {
      // Photos 0 and 1 get 1000, photos 2 and 3 get 1001, and so on up to 1254 for 508 and 509.
      p.created_at = 1000 + i / 2;
      p.status = i % 3 == 0 ? "processing" : "ready";
    });
    // Inserting at the front puts photo 509 at index 0 and photo 2 at index 507. Inside a pair
    // this is the expected order only while a later insert_photo yields an id that sorts as newer.
    newest_first.insert(newest_first.begin(), row.id);
  }
  insert_photo(srv_, other.id);

  // total counts the matching photos before paging, so it stays at 510 even when the page holds
  // one item or none.
  struct Case {
    std::string query;
    size_t items;
    int64_t total;
    size_t first;  // index into newest_first of the first item (unfiltered cases)
  };
  // A missing limit gives 300 items, limits are forced into 1 to 500 and a negative offset counts
  // as 0. A status that is empty, unknown or in other letter case is ignored and lists everything,
  // whereas queued is a known status that no photo here has, so it filters down to nothing. Offset
  // 507 of 510 leaves three items.
  const Case cases[] = {
      {"", 300, 510, 0},
      {"?limit=0", 1, 510, 0},
      {"?limit=-5", 1, 510, 0},
      {"?limit=10000", 500, 510, 0},
      {"?limit=2&offset=-3", 2, 510, 0},
      {"?limit=5&offset=507", 3, 510, 507},
      {"?offset=600", 0, 510, 0},
      {"?status=READY&limit=1", 1, 510, 0},
      {"?status=&limit=1", 1, 510, 0},
      {"?status=done&limit=1", 1, 510, 0},
      {"?status=ready&limit=500", 340, 340, 0},
      {"?status=processing&limit=500", 170, 170, 0},
      {"?status=queued", 0, 0, 0},
      {"?other=1&limit=1", 1, 510, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = as_admin("GET", "/api/events/" + event.id + "/photos" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["total"], c.total);
    auto ids = ids_of(r);
    // This has to stop the case on a mismatch, because the order check below reads as many entries
    // of newest_first as there are ids. With the right size it stays inside: 507 + 3 is exactly
    // 510.
    ASSERT_EQ(ids.size(), c.items);
    // newest_first mixes both statuses, so filtered pages are checked by status and not by
    // position. The search is case-sensitive, which sends the ?status=READY case to the order
    // check, as an unfiltered list should be.
    if (c.query.find("status=ready") != std::string::npos || c.query.find("status=processing") != std::string::npos) {
      std::string want = c.query.find("ready") != std::string::npos ? "ready" : "processing";
      for (const auto& item : j["items"]) EXPECT_EQ(item["status"], want);
    } else if (!ids.empty()) {
      EXPECT_TRUE(std::equal(ids.begin(), ids.end(), newest_first.begin() + long(c.first)));
    }
  }
}

TEST_F(PhotosApi, ListReplyForm) {
  auto event = insert_event(srv_);
  auto p = insert_photo(srv_, event.id, [](TestPhoto& p) {
    p.filename = "a.png";
    p.bytes = 7;
    p.created_at = 5;
  });
  auto r = as_admin("GET", "/api/events/" + event.id + "/photos");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The whole body is compared, so members that the callback leaves alone count too: the sizes of
  // 0 and the queued face status are what insert_photo stores by default.
  EXPECT_EQ(r.body, R"({"items":[{"bytes":7,"created_at":5,"face_status":"queued","filename":"a.png","height":0,"id":")" +
                        p.id + R"(","status":"ready","width":0}],"total":1})");

  // An unknown event is not an error for the list; it answers like an event without photos.
  r = as_admin("GET", "/api/events/no-such-event/photos");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":[],"total":0})");
}

TEST_F(PhotosApi, ListRefusals) {
  auto event = insert_event(srv_);
  const std::string path = "/api/events/" + event.id + "/photos";
  // The session is checked before the query string is read.
  EXPECT_EQ(srv_.get(path + "?limit=abc").status, 401);
  // An upload token travels in the same header as an administrator's session but does not open the
  // list.
  EXPECT_EQ(srv_.get(path, {{"authorization", "Bearer " + event.upload_token}}).status, 401);
  // Text that is no number is refused, unlike a number out of range, which is clamped. A parameter
  // given twice is refused as well, so neither value is silently preferred.
  EXPECT_EQ(as_admin("GET", path + "?limit=abc").status, 400);
  EXPECT_EQ(as_admin("GET", path + "?limit=1&limit=2").status, 400);
  EXPECT_EQ(as_admin("GET", path + "?status=a&status=b").status, 400);
}

// A ready png photo with all three files, each with its own bytes.
struct FilesOnDisk {
  TestEvent event;
  TestPhoto photo;
  // The three contents differ, so the body of a reply tells which file was sent.
  std::string orig, web, thumb;
};

// An empty pin makes an open gallery. All three files are written whatever the status, so when a
// guest is refused a queued photo the reason is its status and not an absent file.
FilesOnDisk photo_with_files(TestServer& srv, const std::string& pin, const std::string& status) {
  FilesOnDisk f;
  f.event = insert_event(srv, pin);
  f.photo = insert_photo(srv, f.event.id, [&](TestPhoto& p) {
    p.ext = "png";
    p.status = status;
  });
  f.orig = "original bytes";
  // Larger than one piece of the streamed body, and not a multiple of it.
  for (int i = 0; f.web.size() < 200000; ++i) f.web += std::to_string(i) + ",";
  f.thumb = "thumbnail bytes";
  put_original(srv, f.photo.orig_hash, "png", f.orig);
  put_web(srv, f.photo.orig_hash, f.web);
  put_thumb(srv, f.photo.orig_hash, f.thumb);
  return f;
}

TEST_F(PhotosApi, FileVariantsAndHeaders) {
  auto f = photo_with_files(srv_, "", "ready");
  struct Case {
    std::string query;
    const std::string* body;
    std::string type;
  };
  // t and thumb are two names for one variant, as are orig and original. Anything else, including
  // Thumb with a capital, falls back to the web copy. The original is a png while both copies are
  // sent as JPEG, so a mix-up would show in the type too.
  const Case cases[] = {
      {"", &f.web, "image/jpeg"},           {"?variant=web", &f.web, "image/jpeg"},
      {"?variant=x", &f.web, "image/jpeg"}, {"?variant=Thumb", &f.web, "image/jpeg"},
      {"?variant=t", &f.thumb, "image/jpeg"}, {"?variant=thumb", &f.thumb, "image/jpeg"},
      {"?variant=orig", &f.orig, "image/png"}, {"?variant=original", &f.orig, "image/png"},
  };
  // The photo is ready and its gallery has no PIN, so a guest and an administrator must get
  // identical replies.
  for (bool admin : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query + (admin ? " admin" : " guest"));
      auto target = "/api/photos/" + f.photo.id + "/file" + c.query;
      auto r = admin ? as_admin("GET", target) : srv_.get(target);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header("content-type"), c.type);
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body->size()));
      EXPECT_EQ(r.header("cache-control"), "private, max-age=31536000, immutable");
      // An empty string here stands for an absent header: the length is announced beforehand, so
      // the body is not sent in chunks.
      EXPECT_EQ(r.header("transfer-encoding"), "");
    }
  }
  EXPECT_EQ(srv_.get("/api/photos/" + f.photo.id + "/file?variant=a&variant=b").status, 400);
}

TEST_F(PhotosApi, OriginalContentTypeFollowsTheExtension) {
  auto event = insert_event(srv_);
  for (auto [ext, type] : {std::pair{"png", "image/png"}, {"webp", "image/webp"}, {"jpg", "image/jpeg"}}) {
    auto p = insert_photo(srv_, event.id, [&](TestPhoto& p) { p.ext = ext; });
    put_original(srv_, p.orig_hash, ext, "x");
    auto r = srv_.get("/api/photos/" + p.id + "/file?variant=orig");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), type);
  }
}

TEST_F(PhotosApi, FileAccessForGuestsAndAdministrators) {
  auto open_ready = photo_with_files(srv_, "", "ready");
  auto open_queued = photo_with_files(srv_, "", "queued");
  // With its thumbnail gone, this photo separates two refusals. A guest is stopped by the status
  // and reads "photo is still being processed"; an administrator passes that check and fails on
  // the file itself with "file not ready yet".
  fs::remove(srv_.state()->config.thumb_path(open_queued.photo.orig_hash));
  auto locked_ready = photo_with_files(srv_, "1234", "ready");
  auto locked_queued = photo_with_files(srv_, "1234", "queued");
  const std::string good_cookie = pin_cookie(srv_, locked_ready.event);
  // The cookie has the right name and is keyed with the server's own secret, but it is made from
  // 9999 while the gallery's PIN is 1234. The refusal therefore rests on the PIN and not on a
  // malformed cookie.
  const std::string wrong_cookie = api::pin_cookie_name(locked_ready.event.id) + "=" +
                                   util::keyed_hash(srv_.state()->config.secret, "9999");

  struct Case {
    std::string name;
    const FilesOnDisk* f;
    std::string variant;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  const std::vector<std::pair<std::string, std::string>> admin = {{"authorization", bearer_}};
  // The cases fix the order of the checks. For the locked queued photo a guest without the cookie
  // gets 401, and only with the cookie the 404 about processing, so the PIN is asked for before
  // the photo's state is told.
  const std::vector<Case> cases = {
      {"guest, open gallery", &open_ready, "orig", {}, 200, ""},
      {"guest, not ready", &open_queued, "orig", {}, 404, "photo is still being processed"},
      {"guest, not ready, thumb", &open_queued, "thumb", {}, 404, "photo is still being processed"},
      {"admin, not ready, original", &open_queued, "orig", admin, 200, ""},
      {"admin, not ready, missing thumb", &open_queued, "thumb", admin, 404, "file not ready yet"},
      {"guest without PIN cookie", &locked_ready, "orig", {}, 401, "event PIN required"},
      {"guest without PIN cookie, not ready", &locked_queued, "orig", {}, 401, "event PIN required"},
      {"guest with wrong PIN cookie", &locked_ready, "orig", {{"cookie", wrong_cookie}}, 401, "event PIN required"},
      {"guest with PIN cookie", &locked_ready, "orig", {{"cookie", good_cookie}}, 200, ""},
      {"guest with PIN cookie, not ready", &locked_queued, "orig", {{"cookie", pin_cookie(srv_, locked_queued.event)}},
       404, "photo is still being processed"},
      {"admin, locked gallery", &locked_queued, "web", admin, 200, ""},
      {"expired or forged session counts as guest", &locked_ready, "orig", {{"authorization", "Bearer nope"}}, 401,
       "event PIN required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = srv_.get("/api/photos/" + c.f->photo.id + "/file?variant=" + c.variant, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
    }
  }
  auto r = srv_.get("/api/photos/no-such-photo/file");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"photo not found"})");
}

// Descriptors of this process that refer to `path`.
int open_descriptors_of(const fs::path& path) {
  // This can see the server's files because the test server runs inside the test process. A
  // descriptor may close between the listing and the reading of its link; read_symlink then
  // returns an empty path, which matches nothing.
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2) == path) ++n;
  }
  return n;
}

TEST_F(PhotosApi, FileIsClosedWhenTheClientLeaves) {
  auto event = insert_event(srv_);
  auto p = insert_photo(srv_, event.id);
  // Far more than the socket buffers hold, so the server is still sending when the client leaves.
  put_web(srv_, p.orig_hash, std::string(48 << 20, 'w'));
  // The links under /proc hold resolved paths, so the comparison needs the canonical one. It is
  // taken now because canonical fails once the file is gone.
  const fs::path path = fs::canonical(srv_.state()->config.web_path(p.orig_hash));
  {
    namespace asio = boost::asio;
    asio::io_context io;
    // The socket belongs to this inner block, so its destructor closes the connection before the
    // photo is deleted below. A plain socket is used because the test must stop reading partway
    // through the body.
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), srv_.port()});
    std::string req = "GET /api/photos/" + p.id + "/file HTTP/1.1\r\nhost: x\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    char buf[4096];
    // Returns only after 4096 bytes have arrived, so the response is under way and the file is
    // open when the descriptors are counted.
    asio::read(sock, asio::buffer(buf));
    EXPECT_EQ(open_descriptors_of(path), 1);
    sock.set_option(asio::socket_base::linger(true, 0));  // leave abruptly, as a closed tab does
  }
  // Delivery keeps recently sent files open until their photo changes; the deletion lets go of
  // the cache's hold, so what remains open after it would be the abandoned response's.
  EXPECT_EQ(as_admin("DELETE", "/api/photos/" + p.id).status, 200);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_descriptors_of(path) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(open_descriptors_of(path), 0);
}

TEST_F(PhotosApi, DeliveryNeverServesWhatHasChanged) {
  // Each change follows a request that has put the photo's facts and file in memory; the very
  // next request must see the change.
  struct Change {
    const char* name;
    std::string pin;     // of the photo's event
    std::string status;  // of the photo at first
    int before;          // a guest's answer before the change
    std::function<void(FilesOnDisk&)> change;
    int after;
    std::string error;
  };
  // Runs one database step and fails the test unless it reports a changed row. The result is
  // dereferenced only on success, and the message tells a step that changed nothing from one that
  // failed.
  auto run = [&](const std::function<zelvora::Result<bool>(db::Conn&)>& step) {
    auto r = srv_.state()->pool->with_conn(step);
    ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "no row changed" : r.error().full());
  };
  const std::vector<Change> changes = {
      {"photo deleted", "", "ready", 200,
       [&](FilesOnDisk& f) { ASSERT_EQ(as_admin("DELETE", "/api/photos/" + f.photo.id).status, 200); }, 404,
       "photo not found"},
      {"event deleted", "", "ready", 200,
       [&](FilesOnDisk& f) { ASSERT_EQ(as_admin("DELETE", "/api/events/" + f.event.id).status, 200); }, 404,
       "photo not found"},
      {"photo becomes ready", "", "queued", 404,
       [&](FilesOnDisk& f) {
         // These steps go straight to the database pool and not through a route, so the facts held
         // in memory must follow changes made that way too. Here it is a refusal that must not be
         // remembered: the guest's 404 has to turn into 200.
         run([&](db::Conn& c) { return photos::claim(c, f.photo.id); });
         run([&](db::Conn& c) { return photos::mark_ready(c, f.photo.id, 4, 3, std::nullopt); });
       },
       200, ""},
      {"gallery gets a PIN", "", "ready", 200,
       [&](FilesOnDisk& f) {
         auto r = srv_.request("PATCH", "/api/events/" + f.event.id, R"({"pin":"4321"})",
                               {{"authorization", bearer_}, {"content-type", "application/json"}});
         ASSERT_EQ(r.status, 200) << r.body;
       },
       401, "event PIN required"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Each change gets its own event and photo, so a deletion or a new PIN in one case cannot
    // affect the next.
    FilesOnDisk f = photo_with_files(srv_, c.pin, c.status);
    const std::string target = "/api/photos/" + f.photo.id + "/file?variant=orig";
    // The administrator's request fills the cache whatever the guest may see.
    ASSERT_EQ(as_admin("GET", target).status, 200);
    // The guest sends no PIN cookie here or after the change, which is why a gallery that gains a
    // PIN must go from 200 to 401.
    ASSERT_EQ(srv_.get(target).status, c.before);
    c.change(f);
    auto r = srv_.get(target);
    EXPECT_EQ(r.status, c.after) << r.body;
    if (c.after == 200) EXPECT_EQ(r.body, f.orig);
    else EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error);
  }
}

TEST_F(PhotosApi, LargeFilesAreSentWholeFromDiskOrMemory) {
  // Far more than a socket takes at once, so the sending waits for the client in between; once
  // with the file in the page cache, once after it was pushed out, when the blocking pool sends it.
  auto event = insert_event(srv_);
  auto p = insert_photo(srv_, event.id);
  std::string web;
  // The product is unsigned and wraps at 32 bits: the text starts 0;2654435761;1013904226; and
  // goes on without a simple pattern. A piece that is lost, repeated or sent out of place
  // therefore changes the body.
  for (int i = 0; web.size() < (12 << 20) + 7; ++i) web += std::to_string(i * 2654435761u) + ";";
  put_web(srv_, p.orig_hash, web);
  const fs::path path = srv_.state()->config.web_path(p.orig_hash);
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "in the page cache" : "pushed out of the page cache");
    if (!cached) {
      // The file is synced first because POSIX_FADV_DONTNEED does not drop pages that are still
      // waiting to be written. Offset 0 with length 0 covers the whole file.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    auto r = srv_.get("/api/photos/" + p.id + "/file");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(web.size()));
    // EXPECT_EQ would print both bodies of more than 12 MB on a mismatch, so only the size is
    // reported.
    EXPECT_TRUE(r.body == web) << "body of " << r.body.size() << " bytes differs";
  }
  // HEAD must announce the same length as GET and send no body.
  auto head = srv_.request("HEAD", "/api/photos/" + p.id + "/file", "", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(web.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(PhotosApi, DeleteKeepsSharedContentAndRemovesTheLastCopy) {
  auto a = insert_event(srv_);
  auto b = insert_event(srv_);
  const std::string hash = util::blake3_hex(std::span<const uint8_t>());
  // The two photos need different events, because the same content stored twice in one event
  // counts as a duplicate.
  auto first = insert_photo(srv_, a.id, [&](TestPhoto& p) { p.orig_hash = hash; });
  auto second = insert_photo(srv_, b.id, [&](TestPhoto& p) { p.orig_hash = hash; });
  put_original(srv_, hash, "jpg", "o");
  put_web(srv_, hash, "w");
  put_thumb(srv_, hash, "t");
  const auto& cfg = srv_.state()->config;
  auto files_present = [&] {
    // Gives 0 to 3: 3 means that the content is complete, 0 that nothing of it is left.
    return int(fs::exists(cfg.orig_path(hash, "jpg"))) + fs::exists(cfg.web_path(hash)) + fs::exists(cfg.thumb_path(hash));
  };
  // A face row goes with its photo.
  auto s = srv_.state()->pool->with_conn([&](db::Conn& c) -> zelvora::Status {
    auto n = c.exec("INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES ('f1', ?1, 0, 0, 1, 1, 1, x'00')",
                    {first.id});
    if (!n) return std::move(n).error();
    return {};
  });
  ASSERT_TRUE(s.ok());

  // Without a session the deletion is refused. The same request succeeding as administrator right
  // after shows that the refusal left the photo in place.
  EXPECT_EQ(srv_.request("DELETE", "/api/photos/" + first.id).status, 401);

  auto r = as_admin("DELETE", "/api/photos/" + first.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted":")" + first.id + R"("})");
  EXPECT_EQ(files_present(), 3);
  EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM faces WHERE photo_id = ?1", first.id), 0);

  r = as_admin("DELETE", "/api/photos/" + first.id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"photo not found"})");

  // This was the last photo naming the content, so now the original and both copies have to go.
  r = as_admin("DELETE", "/api/photos/" + second.id);
  EXPECT_EQ(r.status, 200);
  // The files of no photo go right after the answer.
  EXPECT_TRUE(wait_until([&] { return files_present() == 0; }));
  EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos"), 0);
}

TEST_F(PhotosApi, DeleteWithoutCopiesStillRemovesTheOriginal) {
  auto event = insert_event(srv_);
  // A failed photo may have an original but no web copy or thumbnail, and their absence must not
  // keep the original from being removed. The webp extension also shows that the path is built
  // from the extension in the row and not from a fixed jpg.
  auto p = insert_photo(srv_, event.id, [](TestPhoto& p) {
    p.ext = "webp";
    p.status = "failed";
  });
  put_original(srv_, p.orig_hash, "webp", "o");
  auto r = as_admin("DELETE", "/api/photos/" + p.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(srv_.state()->config.orig_path(p.orig_hash, "webp")); }));
}

}  // namespace

namespace {

TEST_F(PhotosApi, StoringAPhotoPlacesItsOriginalAndADuplicateLeavesNone) {
  // Both kinds of incoming file (an upload's, an import folder's): the original is placed for the
  // new row, also when a deletion removed it before; the same content again in the same event is
  // a duplicate that leaves no file of its own, whatever its extension; in another event it
  // shares the file.
  const std::string content = tiny_jpeg(7);
  const std::string hash =
      util::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  const auto& cfg = srv_.state()->config;
  const fs::path orig = cfg.orig_path(hash, "jpg");
  // Functions and not ready-made files, so that each incoming file is created in its own round,
  // after the previous round's rows and original have been cleared.
  struct Kind {
    const char* name;
    std::function<photos::Incoming()> make;
  } kinds[] = {
      {"received", [&] { return received_file(srv_, content); }},
      {"found", [&] { return found_file(srv_.data_dir() / "inbox" / "a.jpg", content); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    sql_exec(srv_, "DELETE FROM photos");
    // The original is taken away by hand so that the first store of this round has to place it
    // again; one left over from the previous kind would hide a store that places nothing.
    fs::remove(orig);
    auto a = insert_event(srv_);
    auto b = insert_event(srv_);
    // This one file serves all four store calls of the round, so store_photo must leave it usable
    // whether it inserts a row or finds a duplicate.
    photos::Incoming file = k.make();
    EXPECT_EQ(file.hash(), hash);
    // Calls store_photo directly, without the ingest step around it. Its result is the number of
    // rows inserted: 1 for a new photo, 0 for a duplicate.
    auto store = [&](const std::string& event_id, const std::string& ext) {
      return photos::store_photo(*srv_.state()->pool, cfg, event_id, "a." + ext, ext, file);
    };

    auto n = store(a.id, "jpg");
    ASSERT_TRUE(n.ok()) << n.error().full();
    EXPECT_EQ(*n, 1);
    ASSERT_TRUE(fs::exists(orig));
    EXPECT_EQ(fs::file_size(orig), content.size());

    // A duplicate is recognised by event and content, not by extension. The png round matters
    // most: its original would have a path of its own, so a file placed before the duplicate was
    // noticed would show up there.
    for (const char* ext : {"jpg", "png"}) {
      n = store(a.id, ext);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 0);
      EXPECT_FALSE(fs::exists(cfg.orig_path(hash, "png"))) << ext;
    }
    n = store(b.id, "jpg");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
    // One row in each event, both naming the single original, whose unchanged size below shows
    // that the later stores left it whole.
    EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos WHERE orig_hash = ?1", hash), 2);
    EXPECT_EQ(query_int(srv_, "SELECT COUNT(*) FROM photos WHERE orig_hash = ?1 AND status = 'queued'", hash), 2);
    EXPECT_EQ(fs::file_size(orig), content.size());
  }
}

}  // namespace
