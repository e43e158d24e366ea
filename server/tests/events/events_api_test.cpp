// The events API through real HTTP: the administrator check before anything else, creation with
// its limits, edits with the slug rules and the face-search switch, deletion with the file
// clean-up, token renewal, the gallery QR code and the slug manifest.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <fstream>
#include <regex>

#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
using nlohmann::ordered_json;

namespace {

const Headers kJson = {{"content-type", "application/json"}};

// Returns "" when the object has no "error" member, while a body that is not JSON throws and fails
// the test. Tests that expect only a status therefore don't call it.
std::string error_of(const Reply& r) { return nlohmann::json::parse(r.body).value("error", ""); }

// GoogleTest builds a new fixture for each test, so each starts with a server and administrator
// token of its own. That is why tests can expect an empty event list or count every row of a
// table.
class EventsApi : public ::testing::Test {
 protected:
  void SetUp() override { token = srv.admin_token(); }

  // Sends the request as the administrator and names a content type only when there is a body. A
  // test of a missing session or content type has to use srv.request directly.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Headers h = bearer(token);
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return srv.request(method, path, body, h);
  }
  // The body goes out as given, so the object form and the array form both pass through here. A
  // non-fatal check is used because a fatal one cannot return from a function with a result; the
  // reply is still parsed after a failure.
  ordered_json create(const std::string& body) {
    auto r = call("POST", "/api/events", body);
    EXPECT_EQ(r.status, 200) << body << " → " << r.body;
    return body_json(r);
  }
  // Does not check the status. Callers compare the returned object, usually with the one that
  // creation answered, to see what is really stored.
  ordered_json get(const std::string& id) { return body_json(call("GET", "/api/events/" + id)); }

  TestServer srv;
  std::string token;
};

// Pixels are stored row by row, four bytes each, with no padding between rows. A failed decode
// leaves width and height at 0, which callers must rule out before reading pixels.
struct Png {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // With width 10, the pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92. The coordinates are not
  // checked against the size.
  const uint8_t* at(int x, int y) const { return rgba.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

// Uses libpng's simplified reader, which needs a zeroed structure with its version set. If the
// header cannot be read, *rgba8 is left as it was, so the caller must give it a starting value.
Png decode_png(const std::string& bytes, bool* rgba8 = nullptr) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  // Must be read before the next assignment: until then the format describes the file itself,
  // afterwards it is the layout requested for the output.
  if (rgba8) *rgba8 = img.format == PNG_FORMAT_RGBA;
  img.format = PNG_FORMAT_RGBA;
  out.width = int(img.width);
  out.height = int(img.height);
  // PNG_IMAGE_SIZE depends on the format, so the buffer can be sized only after RGBA has been
  // chosen.
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks libpng for tightly packed rows, the layout that Png::at counts on. No
  // background colour is needed, as alpha is kept.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return {};
  return out;
}

// The text of the QR code in a PNG, read by zbarimg (a test dependency: scripts/deps.sh test).
std::string read_qr(const std::string& png_bytes) {
  // A missing tool fails the test instead of skipping it, so the check of the QR text cannot
  // silently drop out.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "zbarimg is missing: run scripts/deps.sh test";
    return "";
  }
  TempDir dir;
  auto file = dir.path() / "qr.png";
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before zbarimg opens it.
  std::ofstream(file, std::ios::binary) << png_bytes;
  // With --raw the output is the decoded text without the symbology name in front. The quotes keep
  // a path with spaces in one piece.
  std::string cmd = "zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  // Output is appended by byte count, not as a C string, so a NUL inside the decoded text
  // survives. The newline zbarimg adds at the end is then stripped.
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// The expected 401 has to win over the other refusals. The POST of "not json", for example, also
// lacks a content type, which would be a 415 with a valid session.
TEST_F(EventsApi, EveryAdministratorRouteChecksTheSessionFirst) {
  std::string id = create(R"({"title":"Real"})")["id"];
  struct Route {
    std::string method, path, body;
  };
  // Bodies that would be refused, unknown ids and bad queries: the missing session decides first.
  std::vector<Route> routes = {
      {"GET", "/api/events", ""},
      {"POST", "/api/events", "not json"},
      {"GET", "/api/events/" + id, ""},
      {"GET", "/api/events/unknown", ""},
      {"PATCH", "/api/events/unknown", "{"},
      {"DELETE", "/api/events/" + id, ""},
      {"POST", "/api/events/unknown/token", ""},
      {"GET", "/api/events/unknown/qr.png?base=a&base=b", ""},
  };
  for (const auto& r : routes) {
    // Eight routes with three sets of headers make 24 requests: no credentials, a cookie for an
    // unknown session and an unknown bearer token.
    for (const Headers& h : {Headers{}, session_cookie("dead"), bearer(std::string(64, '0'))}) {
      auto reply = srv.request(r.method, r.path, r.body, h);  // no content type either
      EXPECT_EQ(reply.status, 401) << r.method << " " << r.path;
      EXPECT_EQ(reply.header("content-type"), "application/json") << r.method << " " << r.path;
    }
  }
  // The loop sent DELETE for this real event three times; finding it still there shows the refusal
  // came before any effect.
  EXPECT_EQ(call("GET", "/api/events/" + id).status, 200) << "nothing was deleted";
}

TEST_F(EventsApi, UnknownIdIsNotFoundOnEveryRoute) {
  std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/events/nope"},       {"PATCH", "/api/events/nope"},        {"DELETE", "/api/events/nope"},
      {"POST", "/api/events/nope/token"}, {"GET", "/api/events/nope/qr.png"},
  };
  for (const auto& [method, path] : routes) {
    // PATCH gets a valid edit, so that the 404 can come only from the id and not from a refused
    // body.
    auto r = call(method, path, method == "PATCH" ? R"({"title":"x"})" : "");
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(error_of(r), "event not found") << method << " " << path;
  }
}

TEST_F(EventsApi, CreateAppliesDefaultsTrimsAndMakesASlug) {
  // The padding tests trimming in each text field, and the omitted partner_b and face_enabled test
  // the defaults.
  auto ev = create(R"({"title":"  Anna & Ben  ","partner_a":" Anna ","event_date":" 12 May ","pin":" 12 "})");
  EXPECT_EQ(ev.size(), 14u);
  EXPECT_EQ(ev["title"], "Anna & Ben");
  EXPECT_EQ(ev["partner_a"], "Anna");
  EXPECT_EQ(ev["partner_b"], "");
  EXPECT_EQ(ev["event_date"], "12 May");
  EXPECT_EQ(ev["pin"], "12");
  EXPECT_EQ(ev["face_enabled"], 1);
  // The ampersand and the spaces around it collapse into one hyphen, and four random characters
  // follow. The suffix alphabet has no 0 or 1.
  EXPECT_TRUE(std::regex_match(ev["slug"].get<std::string>(), std::regex("anna-ben-[a-z2-9]{4}")));
  EXPECT_TRUE(std::regex_match(ev["upload_token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // The form of a version 7 UUID: the third group starts with 7 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(ev["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(ev["total"], 0);
  // The answer to creation must equal what a later read returns, so it shows the stored values and
  // not just the request echoed back.
  EXPECT_EQ(get(ev["id"]), ev);

  // Array form in member order; later members default.
  auto arr = create(R"(["งานแต่ง", "A", "B", "", "", false])");
  EXPECT_EQ(arr["face_enabled"], 0);
  // A title in Thai leaves no characters for the slug, so the word "event" stands in for it before
  // the suffix.
  EXPECT_TRUE(std::regex_match(arr["slug"].get<std::string>(), std::regex("event-[a-z2-9]{4}")));
  EXPECT_EQ(arr["partner_b"], "B");
}

TEST_F(EventsApi, CreateRefusals) {
  const std::string pin12 = "กขคงจฉชซฌญฎฏ";  // 12 Thai characters, 36 bytes
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  // Text that breaks a value rule or is not JSON gives 400; JSON of the wrong shape or type gives
  // 422. The PIN is measured before trimming: twelve characters and a leading space count as 13.
  // An empty error means that only the status is checked.
  std::vector<Case> cases = {
      {"spaces-only title", R"({"title":"   "})", 400, "กรุณาใส่ชื่องาน (title)"},
      {"13-character PIN", R"({"title":"t","pin":"1234567890123"})", 400, "PIN ต้องไม่เกิน 12 ตัวอักษร"},
      {"12 characters and a space", R"({"title":"t","pin":" )" + pin12 + R"("})", 400, "PIN ต้องไม่เกิน 12 ตัวอักษร"},
      {"13 Thai characters", R"({"title":"t","pin":")" + pin12 + R"(ก"})", 400, "PIN ต้องไม่เกิน 12 ตัวอักษร"},
      {"missing title", R"({"pin":"1"})", 422, ""},
      {"number title", R"({"title":5})", 422, ""},
      {"null partner", R"({"title":"t","partner_a":null})", 422, ""},
      {"string switch", R"({"title":"t","face_enabled":"yes"})", 422, ""},
      {"duplicate title", R"({"title":"a","title":"b"})", 422, ""},
      {"empty array", R"([])", 422, ""},
      {"array too long", R"(["t","","","","",true,1])", 422, ""},
      {"not an object", R"("t")", 422, ""},
      {"malformed", R"({"title":)", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/events", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
  // Sent without the helper, which would have added the content type.
  auto no_type = srv.request("POST", "/api/events", R"({"title":"t"})", bearer(token));
  EXPECT_EQ(no_type.status, 415);
  // None of the refused requests may leave a row behind.
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM events"), 0);

  // Twelve characters are accepted although they take 36 bytes, so the limit counts characters,
  // not bytes.
  auto ok = create(R"({"title":"t","pin":")" + pin12 + R"("})");
  EXPECT_EQ(ok["pin"], pin12);
}

TEST_F(EventsApi, ListAndManifestAreNewestFirst) {
  EXPECT_EQ(srv.get("/api/manifest").body, R"({"slugs":[]})");
  EXPECT_EQ(call("GET", "/api/events").body, "[]");
  std::vector<std::string> slugs;
  for (const char* t : {"One", "Two", "Three"}) {
    auto ev = create(std::string(R"({"title":")") + t + "\"}");
    // Distinct creation times, so that the order is defined.
    sql_exec(srv, "UPDATE events SET created_at = ?1 WHERE id = ?2",
             {int64_t(1000 + slugs.size()), ev["id"].get<std::string>()});
    // Inserting at the front keeps the expected order newest first. The size is read before the
    // insert, so the times are 1000, 1001 and 1002 and the final order is Three, Two, One.
    slugs.insert(slugs.begin(), ev["slug"].get<std::string>());
  }
  auto list = body_json(call("GET", "/api/events"));
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i]["slug"], slugs[i]);
  EXPECT_EQ(list[0]["title"], "Three");
  EXPECT_EQ(list[0].size(), 14u);
  EXPECT_EQ(srv.get("/api/manifest").body, nlohmann::json({{"slugs", slugs}}).dump());
}

TEST_F(EventsApi, EditChangesOnlyWhatIsGivenAndChecksBeforeWriting) {
  auto ev = create(R"({"title":"Garden","partner_a":"Ann","pin":"1234"})");
  std::string id = ev["id"], path = "/api/events/" + id;
  auto other = create(R"({"title":"Other"})");
  // Generated slugs end in random characters, so a fixed one is written straight to the database
  // for the conflict case below.
  sql_exec(srv, "UPDATE events SET slug = 'taken-slug' WHERE id = ?1", {other["id"].get<std::string>()});

  // {} and all-null bodies change nothing but still answer the event object.
  EXPECT_EQ(body_json(call("PATCH", path, "{}")), ev);
  EXPECT_EQ(body_json(call("PATCH", path, R"({"title":null,"slug":null,"pin":null,"face_enabled":null})")), ev);
  // The slug sent back unchanged (as the settings form does) is kept as it is.
  EXPECT_EQ(body_json(call("PATCH", path, nlohmann::json({{"slug", ev["slug"]}, {"title", "Garden"}}).dump())), ev);

  struct Refusal {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  // The first three cases join a valid change to a refused one. If the server wrote fields as it
  // checked them, the PIN or title would already have changed, and the comparison after the loop
  // would show it. The switch takes only a boolean here, although the event reports it as 0 or 1.
  std::vector<Refusal> refusals = {
      {"empty title", R"({"title":" ","pin":""})", 400, "title cannot be empty"},
      {"taken slug, normalised", R"({"slug":"Taken Slug","pin":""})", 409, "slug 'taken-slug' is already in use"},
      {"long PIN after a good title", R"({"title":"New","pin":"1234567890123"})", 400, "PIN ต้องไม่เกิน 12 ตัวอักษร"},
      {"title checked before slug", R"({"title":"","slug":"Taken Slug"})", 400, "title cannot be empty"},
      {"wrong type", R"({"face_enabled":1})", 422, ""},
      {"duplicate", R"({"pin":"1","pin":"2"})", 422, ""},
      {"not JSON", R"({"pin")", 400, ""},
  };
  for (const auto& c : refusals) {
    auto r = call("PATCH", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
  EXPECT_EQ(get(id), ev) << "refused edits change nothing";

  // An empty string clears a field, unlike null, which leaves it alone. The PIN of two spaces is
  // trimmed to empty and so removed, while the same input as a title is refused.
  auto edited = body_json(call("PATCH", path,
                               R"({"title":" Rose Garden ","slug":"Rose GARDEN Party","partner_a":"",)"
                               R"("event_date":" soon ","pin":"  "})"));
  EXPECT_EQ(edited["title"], "Rose Garden");
  EXPECT_EQ(edited["slug"], "rose-garden-party");
  EXPECT_EQ(edited["partner_a"], "");
  EXPECT_EQ(edited["event_date"], "soon");
  EXPECT_EQ(edited["pin"], "");
  EXPECT_EQ(edited["upload_token"], ev["upload_token"]);
  // Its own normalised slug is no conflict; a symbol-only slug becomes "event".
  EXPECT_EQ(call("PATCH", path, R"({"slug":"rose garden party"})").status, 200);
  EXPECT_EQ(body_json(call("PATCH", path, R"({"slug":"!!!"})"))["slug"], "event");
  // The array form in member order: title, slug, ...
  EXPECT_EQ(body_json(call("PATCH", path, R"(["Array Title", null, "P"])"))["partner_a"], "P");
}

TEST_F(EventsApi, FaceSwitchRequeuesOrClearsThePhotosFaces) {
  auto ev = create(R"({"title":"Faces"})");
  std::string id = ev["id"], path = "/api/events/" + id;
  auto other = create(R"({"title":"Bystander"})");
  // A photo of another event, with one face, shows that the switch stays within its own event.
  std::string other_photo = insert_photo(srv, other["id"], std::string(64, 'f'), "ready", "done");
  insert_face(srv, other_photo);

  std::string done = insert_photo(srv, id, std::string(64, 'a'), "ready", "done");
  insert_face(srv, done);
  insert_face(srv, done);
  insert_photo(srv, id, std::string(64, 'b'), "ready", "failed");
  insert_photo(srv, id, std::string(64, 'c'), "queued", "queued");
  // Maps the first letter of each content hash to the photo's face state. This works because each
  // hash here is one letter repeated, and the map makes the order of the rows irrelevant.
  auto face_states = [&] {
    std::map<std::string, std::string> out;
    for (const auto& row : sql_query(srv, "SELECT orig_hash, face_status FROM photos WHERE event_id = ?1", {id}))
      out[row.text("orig_hash")->substr(0, 1)] = *row.text("face_status");
    return out;
  };

  // Already on: no photo statement runs.
  EXPECT_EQ(body_json(call("PATCH", path, R"({"face_enabled":true})"))["face_enabled"], 1);
  // Had the switch been applied again, "done" and "failed" would have become "queued".
  EXPECT_EQ(face_states(), (std::map<std::string, std::string>{{"a", "done"}, {"b", "failed"}, {"c", "queued"}}));

  auto off = body_json(call("PATCH", path, R"({"face_enabled":false})"));
  EXPECT_EQ(off["face_enabled"], 0);
  EXPECT_EQ(off["faces_done"], 0);
  // Every photo of the event is disabled, whatever its face state was, including the one still
  // waiting to be processed.
  EXPECT_EQ(face_states(), (std::map<std::string, std::string>{{"a", "disabled"}, {"b", "disabled"}, {"c", "disabled"}}));
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM faces f JOIN photos p ON p.id = f.photo_id WHERE p.event_id = ?1", {id}),
            0);
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM faces WHERE photo_id = ?1", {other_photo}), 1);

  // Gives one photo a state other than "disabled", to show that switching on requeues ready photos
  // whatever their face state.
  sql_exec(srv, "UPDATE photos SET face_status = 'unavailable' WHERE orig_hash = ?1", {std::string(64, 'b')});
  auto on = body_json(call("PATCH", path, R"({"face_enabled":true})"));
  EXPECT_EQ(on["face_enabled"], 1);
  // Only ready photos go back to the queue; the queued one is picked up by processing anyway.
  EXPECT_EQ(face_states(), (std::map<std::string, std::string>{{"a", "queued"}, {"b", "queued"}, {"c", "disabled"}}));
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM photos WHERE id = ?1 AND face_status = 'done'", {other_photo}), 1);
}

TEST_F(EventsApi, DeleteRemovesFilesOnlyOfContentNoOtherEventHolds) {
  const auto& cfg = srv.state()->config;
  auto keep = create(R"({"title":"Keep"})");
  auto gone = create(R"({"title":"Gone"})");
  const std::string shared(64, 'a'), own(64, 'b');
  insert_photo(srv, keep["id"], shared, "ready", "done", "png");
  // Gives the event to be deleted a photo with the shared content and a face, so that the deletion
  // has face rows to remove as well.
  insert_face(srv, insert_photo(srv, gone["id"], shared, "ready", "done", "png"));
  insert_photo(srv, gone["id"], own, "ready", "done", "webp");
  // The path of an original includes its extension, so it must match the one given to
  // insert_photo. The web and thumbnail paths depend on the hash alone.
  std::vector<std::filesystem::path> shared_files = {cfg.orig_path(shared, "png"), cfg.web_path(shared),
                                                     cfg.thumb_path(shared)};
  // The absent thumbnail shows that a file which does not exist does not stop the others from
  // being removed.
  std::vector<std::filesystem::path> own_files = {cfg.orig_path(own, "webp"), cfg.web_path(own)};  // no thumbnail
  for (const auto& f : shared_files) {
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f) << "x";
  }
  for (const auto& f : own_files) {
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f) << "x";
  }

  std::string id = gone["id"];
  auto r = call("DELETE", "/api/events/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, nlohmann::json({{"deleted", id}}).dump());
  for (const auto& f : shared_files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  // The files of no photo go right after the answer.
  for (const auto& f : own_files) EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(f); })) << f;
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM photos WHERE event_id = ?1", {id}), 0);
  // The only face belonged to the deleted event, so the whole table must now be empty.
  EXPECT_EQ(sql_int(srv, "SELECT COUNT(*) FROM faces"), 0);
  EXPECT_EQ(call("GET", "/api/events/" + id).status, 404);
  EXPECT_EQ(call("DELETE", "/api/events/" + id).status, 404);

  // The last holder of the shared content takes its files with it.
  ASSERT_EQ(call("DELETE", "/api/events/" + keep["id"].get<std::string>()).status, 200);
  for (const auto& f : shared_files) EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(f); })) << f;
}

TEST_F(EventsApi, RotatingTheUploadTokenReplacesIt) {
  auto ev = create(R"({"title":"Tokens"})");
  std::string id = ev["id"];
  auto r = call("POST", "/api/events/" + id + "/token");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j.size(), 1u);
  std::string fresh = j["upload_token"];
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(fresh, ev["upload_token"]);
  // Reads the event again to show that the new token was stored and not merely returned.
  EXPECT_EQ(get(id)["upload_token"], fresh);
}

TEST_F(EventsApi, QrCodeIsAnRgbaPngOfTheGalleryAddress) {
  auto ev = create(R"({"title":"QR Party"})");
  std::string id = ev["id"], slug = ev["slug"];
  auto qr = [&](const std::string& query) { return call("GET", "/api/events/" + id + "/qr.png" + query); };

  auto def = qr("");
  ASSERT_EQ(def.status, 200) << def.body;
  EXPECT_EQ(def.header("content-type"), "image/png");
  EXPECT_EQ(def.header("cache-control"), "no-store");
  bool rgba8 = false;
  Png img = decode_png(def.body, &rgba8);
  EXPECT_TRUE(rgba8) << "stored as 8-bit RGBA";
  ASSERT_GT(img.width, 0);
  EXPECT_EQ(img.width, img.height);
  // The quiet zone is four modules wide, so the first dark pixel on the diagonal (the corner of the
  // top-left finder pattern) gives the module size m.
  const uint8_t light[4] = {255, 252, 246, 255}, dark[4] = {28, 22, 18, 255};
  // Walks the diagonal from the top-left corner. The light border is 4 * m pixels wide, so with m
  // = 20 the walk stops at 80; the bound ends it on an image with no dark pixel.
  int first_dark = 0;
  while (first_dark < img.width && std::memcmp(img.at(first_dark, first_dark), light, 4) == 0) ++first_dark;
  ASSERT_EQ(first_dark % 4, 0);
  const int m = first_dark / 4;
  ASSERT_GT(m, 0);
  // Takes off the four light modules on each side. An image 740 pixels wide with m = 20 has 37
  // modules across, 29 of them in the code itself.
  const int modules = img.width / m - 8;
  // Fails if the width is not a whole number of modules, which the integer division above would
  // hide.
  EXPECT_EQ(img.width, (modules + 8) * m);
  // QR codes are 21 modules wide at the smallest and grow by four with each version.
  EXPECT_EQ((modules - 21) % 4, 0) << modules;
  // This is 720 / (modules + 8) rounded up. For 29 modules, 756 / 37 gives 20 and a width of 740;
  // a module of 19 would reach only 703.
  EXPECT_EQ(m, (720 + modules + 7) / (modules + 8)) << "the smallest module size reaching 720 pixels";
  EXPECT_GE(img.width, 720);
  // The finder is seven modules wide, then a light separator.
  EXPECT_EQ(std::memcmp(img.at(4 * m + 7 * m - 1, 4 * m), dark, 4), 0);
  EXPECT_EQ(std::memcmp(img.at(4 * m + 7 * m, 4 * m), light, 4), 0);
  EXPECT_EQ(std::memcmp(img.at(img.width - 1, img.height - 1), light, 4), 0);
  // Checks every pixel, so any blending at module edges would show. The fatal check stops at the
  // first wrong one instead of reporting thousands.
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    const uint8_t* p = img.rgba.data() + i;
    bool ok = (p[0] == 28 && p[1] == 22 && p[2] == 18 && p[3] == 255) ||
              (p[0] == 255 && p[1] == 252 && p[2] == 246 && p[3] == 255);
    ASSERT_TRUE(ok) << "only the two colours";
  }
  EXPECT_EQ(read_qr(def.body), "http://localhost:5173/e/" + slug + "/");

  // The address arrives percent-encoded with three trailing slashes, next to a parameter the
  // server has to ignore. The plain form without slashes must give the same bytes.
  auto custom = qr("?base=https%3A%2F%2Fhub.example%2Ft%2Fabc%2F%2F%2F&other=1");
  ASSERT_EQ(custom.status, 200);
  EXPECT_EQ(custom.body, qr("?base=https://hub.example/t/abc").body) << "trailing slashes are dropped";
  EXPECT_EQ(read_qr(custom.body), "https://hub.example/t/abc/e/" + slug + "/");
  EXPECT_NE(custom.body, def.body);

  // An empty address, one without a scheme, one with an upper-case scheme and one with another
  // scheme are not errors: each gives exactly the default image.
  for (const char* fallback : {"?base=", "?base=hub.example", "?base=HTTPS://hub.example", "?base=ftp://x"})
    EXPECT_EQ(qr(fallback).body, def.body) << fallback;

  // A NUL in the address must not cut the encoded text short.
  auto with_nul = qr("?base=https://hub.example%00evil");
  ASSERT_EQ(with_nul.status, 200);
  // The length is needed because a plain literal would end at the NUL: 19 characters of address,
  // the NUL, "evil" and "/e/" make 27.
  EXPECT_EQ(read_qr(with_nul.body), std::string("https://hub.example\0evil/e/", 27) + slug + "/");

  EXPECT_EQ(qr("?base=a&base=b").status, 400);
  // More than the 2953 bytes that the largest QR code can hold, so encoding itself fails and the
  // client gets a 400.
  auto huge = qr("?base=http://" + std::string(3000, 'a'));
  EXPECT_EQ(huge.status, 400);
  // rfind starting at position 0 tests the prefix only, leaving the rest of the message free to
  // vary.
  EXPECT_EQ(error_of(huge).rfind("qr generation failed: ", 0), 0u) << huge.body;
}
