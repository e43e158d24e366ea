// Event records and lookups against a real database: the event object's members and counts, the
// not-found and undecodable cases, unique slugs, the rules of a new event by where it comes from,
// an edit whose face switch fails, and the gallery PIN test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "server/api/error.hpp"
#include "server/api/session.hpp"
#include "server/events/events.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
using events::EventRow;

namespace {

// Writes the row with plain SQL instead of going through events::create_event, so a test chooses
// the slug, PIN and face switch itself and can rely on the fixed title, partners, date and
// creation time. The id and upload token are new on each call.
std::string insert_event(TestServer& srv, const std::string& slug, const std::string& pin = "", int64_t face = 1) {
  std::string id = util::new_id();
  sql_exec(srv,
           "INSERT INTO events(id, slug, title, partner_a, partner_b, event_date, pin, face_enabled, upload_token, "
           "created_at) VALUES (?1,?2,'Title','A','B','2026-01-02',?3,?4,?5,?6)",
           {id, slug, pin, face, util::random_token(), int64_t(1700000000123)});
  return id;
}

// The kind of the error a lookup answers (Other when it finds the event).
template <class T>
zelvora::ErrorKind error_kind(zelvora::rt::Task<Result<T>> task) {
  // Success is folded into Other, so a check for NotFound or Database also fails when the lookup
  // finds a row. An error whose own kind is Other would look the same as success here.
  auto r = run_sync(std::move(task));
  return r ? zelvora::ErrorKind::Other : r.error().kind();
}

}  // namespace

TEST(EventRecords, EventObjectHasFourteenMembersInOrderWithCounts) {
  TestServer srv;
  std::string id = insert_event(srv, "a-slug", "1234", 0);
  std::string other = insert_event(srv, "other");
  // The states are mixed so that the counts can be told apart: the two ready photos make ready 2,
  // the processing and the queued one make pending 2, and the failed one adds to total only, which
  // gives 5. Just the first has its faces done.
  insert_photo(srv, id, std::string(64, '1'), "ready", "done");
  insert_photo(srv, id, std::string(64, '2'), "ready", "queued");
  insert_photo(srv, id, std::string(64, '3'), "processing", "queued");
  insert_photo(srv, id, std::string(64, '4'), "queued", "queued");
  insert_photo(srv, id, std::string(64, '5'), "failed", "failed");
  insert_photo(srv, other, std::string(64, '6'), "ready", "done");  // another event's photo counts there only

  auto ev = run_sync(events::load_event_with_stats(srv.state(), id)).value();
  // ordered_json keeps the members in the order they were added. Plain nlohmann::json would sort
  // them by name, and the order check below would prove nothing.
  nlohmann::ordered_json j = ev.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "title", "partner_a", "partner_b", "event_date", "pin",
                                            "face_enabled", "upload_token", "created_at", "total", "ready", "pending",
                                            "faces_done"}));
  EXPECT_EQ(j["pin"], "1234");
  // The switch goes out as an integer, not as a JSON boolean. The equality on the next line would
  // also accept 0.0, so the type is checked separately.
  EXPECT_TRUE(j["face_enabled"].is_number_integer());
  EXPECT_EQ(j["face_enabled"], 0);
  EXPECT_EQ(j["created_at"], 1700000000123);
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["ready"], 2);
  EXPECT_EQ(j["pending"], 2);
  EXPECT_EQ(j["faces_done"], 1);

  // An event with no photos still has to produce a row with zero counts, neither a NotFound nor a
  // null that fails to decode.
  auto empty = run_sync(events::load_event_with_stats(srv.state(), insert_event(srv, "empty"))).value();
  EXPECT_EQ(empty.total + empty.ready + empty.pending + empty.faces_done, 0);
}

TEST(EventRecords, LookupsFindExactlyAndAnswerNotFoundOtherwise) {
  TestServer srv;
  std::string id = insert_event(srv, "garden-party");
  EXPECT_EQ(run_sync(events::load_event(srv.state(), id))->slug, "garden-party");
  EXPECT_EQ(run_sync(events::load_event_by_slug(srv.state(), "garden-party"))->id, id);

  using zelvora::ErrorKind;
  EXPECT_EQ(error_kind(events::load_event(srv.state(), "no-such-id")), ErrorKind::NotFound);
  EXPECT_EQ(error_kind(events::load_event_with_stats(srv.state(), "no-such-id")), ErrorKind::NotFound);
  // Slugs compare case-sensitively: only the capitals differ from the stored garden-party.
  EXPECT_EQ(error_kind(events::load_event_by_slug(srv.state(), "Garden-Party")), ErrorKind::NotFound);
  auto missing = run_sync(events::load_event_by_slug(srv.state(), "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "event not found");
  EXPECT_EQ(api::AppError::from(missing.error()).status(), 404);
}

TEST(EventRecords, UndecodableRowIsADatabaseErrorNotAMissingEvent) {
  TestServer srv;
  std::string id = insert_event(srv, "bad-row");
  // SQLite keeps text that does not look like a number as text, even in an INTEGER column.
  sql_exec(srv, "UPDATE events SET face_enabled = 'yes' WHERE id = ?1", {id});
  // The row exists in all three lookups, so a decoding failure must not be reported as NotFound:
  // that would make a damaged event look like a deleted one.
  EXPECT_EQ(error_kind(events::load_event(srv.state(), id)), zelvora::ErrorKind::Database);
  EXPECT_EQ(error_kind(events::load_event_with_stats(srv.state(), id)), zelvora::ErrorKind::Database);
  EXPECT_EQ(error_kind(events::load_event_by_slug(srv.state(), "bad-row")), zelvora::ErrorKind::Database);
}

TEST(UniqueSlug, ChecksUpToFiveCandidatesThenReturnsTheSixthUnchecked) {
  const std::string alphabet(util::SUFFIX_ALPHABET);
  // The character class is built from the alphabet constant, so the patterns follow a change to
  // it. A character with a meaning inside brackets, such as ] or ^, would have to be escaped here.
  auto suffix_re = [&](int n) { return "-[" + alphabet + "]{" + std::to_string(n) + "}"; };
  struct Case {
    std::string title;
    int taken;  // how many checks find their candidate taken
    int checks;
    std::string pattern;
  };
  // With taken 0 the first candidate is free, which means one check and a suffix of four. With
  // taken 1 the second candidate is accepted, and its suffix has five characters. With taken 5 all
  // five checks say taken and a sixth candidate comes back unasked. The Thai title leaves nothing
  // usable for a slug, so the base falls back to "event".
  std::vector<Case> cases = {
      {"Anna & Ben's Wedding", 0, 1, "anna-bens-wedding" + suffix_re(4)},
      {"งานแต่งงาน", 0, 1, "event" + suffix_re(4)},
      {"Anna Ben", 1, 2, "anna-ben" + suffix_re(5)},
      {"Anna Ben", 5, 5, "anna-ben" + suffix_re(5)},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<std::string> seen;
    events::SlugTaken taken = [&](const std::string& candidate) -> zelvora::rt::Task<Result<bool>> {
      seen.push_back(candidate);
      // Answers true for the first c.taken calls and false afterwards, counting every check: with
      // taken 1 the comparisons are 0 < 1, then 1 < 1. The captures live in the closure and not in
      // the coroutine frame, so the closure must outlive the task; run_sync finishes it within the
      // loop body.
      co_return calls++ < c.taken;
    };
    auto slug = run_sync(events::unique_slug_with(c.title, taken));
    ASSERT_TRUE(slug) << c.title;
    EXPECT_EQ(calls, c.checks) << c.title;
    EXPECT_TRUE(std::regex_match(*slug, std::regex(c.pattern))) << *slug;
    if (c.taken == 5) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), *slug), 0) << "the sixth is never checked";
    }
  }

  // A check that fails must end the search with an error. Counting it as free could hand out a
  // slug that is in use, and counting it as taken would hide the database failure.
  events::SlugTaken failing = [](const std::string&) -> zelvora::rt::Task<Result<bool>> {
    co_return zelvora::Error::database("disk I/O error");
  };
  EXPECT_FALSE(run_sync(events::unique_slug_with("x", failing)));
}

TEST(UniqueSlug, AgainstTheTableAvoidsTakenSlugs) {
  TestServer srv;
  // A suffix of four characters shows that the first candidate was accepted, since later ones
  // carry five.
  auto slug = run_sync(events::unique_slug(srv.state(), "Summer Fete"));
  ASSERT_TRUE(slug);
  EXPECT_TRUE(std::regex_match(*slug, std::regex("summer-fete-[a-z2-9]{4}")));
}

TEST(NewEvent, TheFormsRulesAreTheFormsAFolderTitleIsStoredAsItIs) {
  LocalState ls;
  auto form = [](std::string title, std::string pin) {
    events::EventForm f;
    f.title = std::move(title);
    f.pin = std::move(pin);
    return f;
  };
  // The first title is only a space, a tab and the ideographic space U+3000, so the blank check
  // has to know Unicode white space as well as ASCII. The second PIN is 13 characters as sent: one
  // space and 12 digits.
  struct Refusal {
    events::EventForm form;
    std::string message;
  } refusals[] = {
      {form(" \t\u3000", ""), "กรุณาใส่ชื่องาน (title)"},
      // Judged as sent: it would fit once trimmed.
      {form("Garden", " 123456789012"), "PIN ต้องไม่เกิน 12 ตัวอักษร"},
  };
  for (auto& r : refusals) {
    auto refused = events::NewEvent::from_form(r.form);
    ASSERT_FALSE(refused.ok()) << r.message;
    EXPECT_EQ(refused.error().kind(), zelvora::ErrorKind::Invalid);
    EXPECT_EQ(refused.error().full(), r.message);
  }

  // Spaces around the title, partner and PIN are accepted and trimmed off before storing, and the
  // boolean face switch ends up as the integer 0 in the row.
  events::EventForm sent = form(" Garden ", " 1234 ");
  sent.partner_a = " Ann ";
  sent.face_enabled = false;
  auto checked = events::NewEvent::from_form(sent);
  ASSERT_TRUE(checked.ok());
  // The checked event is moved into create_event, so checked must not be read after this line.
  auto from_form = run_sync(events::create_event(ls.state(), std::move(*checked)));
  ASSERT_TRUE(from_form.ok()) << from_form.error().full();
  EXPECT_EQ(from_form->title, "Garden");
  EXPECT_EQ(from_form->partner_a, "Ann");
  EXPECT_EQ(from_form->pin, "1234");
  EXPECT_EQ(from_form->face_enabled, 0);

  // A folder's name is its title whatever it holds: an import must not fail for a name the form
  // would refuse, nor show another title than the folder's.
  for (const std::string title : {" Smith Wedding ", "   "}) {
    auto from_folder = run_sync(events::create_event(ls.state(), events::NewEvent::for_folder(title)));
    ASSERT_TRUE(from_folder.ok()) << from_folder.error().full();
    // Even three spaces come back unchanged, although from_form refuses a blank title.
    EXPECT_EQ(from_folder->title, title);
    EXPECT_EQ(from_folder->pin, "");
    EXPECT_EQ(from_folder->face_enabled, 1);
  }

  // What create_event answers is what it stored.
  auto stored = run_sync(events::load_event(ls.state(), from_form->id));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->slug, from_form->slug);
  EXPECT_TRUE(std::regex_match(stored->slug, std::regex("garden-[a-z2-9]{4}"))) << stored->slug;
  EXPECT_EQ(stored->upload_token, from_form->upload_token);
  EXPECT_EQ(stored->created_at, from_form->created_at);
  EXPECT_EQ(stored->title, "Garden");
}

TEST(EventEdit, AFaceSwitchWhosePhotosCannotFollowIsNotStored) {
  LocalState ls;
  const std::string ev = ls.add_event(true);
  const std::string photo = ls.add_photo(ev, std::string(64, 'a'), "jpg", "ready", "done");
  ls.exec("INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES ('f1', ?1, 1, 2, 3, 4, 0.9, x'00')",
          {photo});
  // The trigger fires on any UPDATE of photos that sets face_status, so the edit fails when it
  // reaches the photos. RAISE(ABORT) undoes only the failing statement and leaves a transaction
  // open, so earlier changes of the edit disappear only if update_event rolls them back.
  ls.exec("CREATE TRIGGER refuse_face_status BEFORE UPDATE OF face_status ON photos "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Waiting zero milliseconds merely asks whether a wake-up is already pending, so the negative
  // check does not block.
  auto woken = [&] { return run_sync(ls.state()->wake.wait_for(std::chrono::milliseconds(0))); };

  events::EventEdit edit;
  edit.title = "Renamed";
  edit.face_enabled = false;
  auto failed = run_sync(events::update_event(ls.state(), ev, edit));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), zelvora::ErrorKind::Database);
  // Neither the switch nor the rest of the edit, and the faces are still there: a later edit that
  // switches off again still finds a change to act on.
  auto row = run_sync(events::load_event(ls.state(), ev));
  EXPECT_EQ(row->face_enabled, 1);
  EXPECT_EQ(row->title, "Event");
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM faces"), 1);
  // A refused edit leaves no new work, so the workers are not woken.
  EXPECT_FALSE(woken());

  // The very same edit is sent again without the trigger. Now the title, the switch, the removed
  // face rows and the photo's move from done to disabled all take effect together.
  ls.exec("DROP TRIGGER refuse_face_status");
  ASSERT_TRUE(run_sync(events::update_event(ls.state(), ev, edit)).ok());
  row = run_sync(events::load_event(ls.state(), ev));
  EXPECT_EQ(row->face_enabled, 0);
  EXPECT_EQ(row->title, "Renamed");
  EXPECT_EQ(ls.count("SELECT COUNT(*) FROM faces"), 0);
  EXPECT_EQ(ls.text("SELECT face_status FROM photos WHERE id = ?1", {photo}), "disabled");
  EXPECT_TRUE(woken());
}

// The rows are never inserted: the decision needs only the configured secret, the event's id and
// PIN, and the cookie header.
TEST(PinGate, CookieMustCarryTheKeyedHashUnderTheEventsOwnName) {
  TestServer srv;
  const auto& cfg = srv.state()->config;
  EventRow open;
  // The cookie name used below is zvpin_ followed by the first 12 hex digits of this id without
  // the dash: 0190f3a2-7b1c gives 0190f3a27b1c.
  open.id = "0190f3a2-7b1c-7def-8abc-0123456789ab";
  EventRow locked = open;
  locked.pin = "4321";
  // Same PIN and same first eight digits, but the next group is 9999, so this event looks for
  // another cookie name and the hash stored under the first name does not open it.
  EventRow other = locked;
  other.id = "0190f3a2-9999-7def-8abc-0123456789ab";

  const std::string good = util::keyed_hash(cfg.secret, "4321");
  // Stands for a cookie handed out under an earlier PIN. Since the value is derived from the PIN,
  // changing the PIN is enough to invalidate it.
  const std::string old = util::keyed_hash(cfg.secret, "1111");
  struct Case {
    const char* what;
    // A reference, so open, locked and other must stay alive as long as the cases do.
    const EventRow& ev;
    std::string cookie;  // empty: no cookie header
    bool unlocked;
  };
  std::vector<Case> cases = {
      {"no PIN, no cookie", open, "", true},
      {"PIN, no cookie", locked, "", false},
      {"PIN, right cookie", locked, "zvpin_0190f3a27b1c=" + good, true},
      {"PIN, right cookie among others", locked, "a=1; zvpin_0190f3a27b1c=" + good + "; b=2", true},
      {"PIN changed since the cookie", locked, "zvpin_0190f3a27b1c=" + old, false},
      {"right value, another gallery's name", other, "zvpin_0190f3a27b1c=" + good, false},
      {"value cut short", locked, "zvpin_0190f3a27b1c=" + good.substr(0, 63), false},
  };
  for (const auto& c : cases) {
    http::Fields h;
    if (!c.cookie.empty()) h.insert("cookie", c.cookie);
    // The same row supplies the id that selects the cookie and the PIN its value is judged by. The
    // whole value has to match: a 63-character prefix is refused.
    EXPECT_EQ(events::pin_unlocked(cfg, c.ev, api::pin_cookie(h, c.ev.id)), c.unlocked) << c.what;
  }
}
