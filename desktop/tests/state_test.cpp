// The desktop's state and commands before any server runs in this process: the fixed places, the
// hub address, the guest-link base, the local account file, the port choice, the command table and
// its checks, the commands that need the server while it has not started, and how the detached
// tasks report an exception.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>

#include "desktop/app.hpp"
#include "desktop/commands.hpp"
#include "desktop/line.hpp"
#include "desktop/server_task.hpp"
#include "desktop/tests/support/fake_handle.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using brimvalent_desktop::App;
using nlohmann::ordered_json;
using zv_desktop_test::FakeHandle;
using zv_desktop_test::ScopedEnv;

TEST(HubGuestBase, TurnsAHubAddressIntoTheBaseOfGuestLinks) {
  struct Case {
    const char* hub;
    const char* base;
  };
  const Case cases[] = {
      {"wss://hub.brimvalent.app", "https://hub.brimvalent.app"},
      {"wss://hub.example/", "https://hub.example"},
      {"ws://127.0.0.1:9000//", "http://127.0.0.1:9000"},
      {"  wss://hub.example/  \n", "https://hub.example"},
      {"https://hub.example/", "https://hub.example"},
      // Every occurrence is replaced, not only the beginning.
      {"wss://a/ws://b/", "https://a/http://b"},
      {"hub.example", "hub.example"},
      {"WSS://hub.example", "WSS://hub.example"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub);
    EXPECT_EQ(brimvalent_desktop::hub_guest_base(c.hub), c.base);
  }
}

TEST(ReadLocalAdmin, ReadsUserAndPasswordFromTheDataFolder) {
  zelvora_test::TempDir home;
  // HOME points into the temporary folder, so the reader finds the file written here and not the
  // account of whoever runs the tests. Being declared after the folder, the variable is restored
  // before the folder object is destroyed.
  ScopedEnv env("HOME", home.path().c_str());
  fs::create_directories(home / ".brimvalent");
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string content;
    Pair expected;
  };
  // The separator is a slash with a space on each side, and the first one splits: "studio / pa /
  // ss" gives the password "pa / ss". Without those spaces, without a password, or with a byte
  // that is not valid UTF-8, the whole line counts as no account. Line ends of either kind and
  // outer spaces are not part of the values.
  const Case cases[] = {
      {"studio / 5f0c2a9e11d4\n", Pair{{"studio", "5f0c2a9e11d4"}}},
      {"studio / pw\r\n", Pair{{"studio", "pw"}}},
      {"  studio / pw  ", Pair{{"studio", "pw"}}},
      {"ช่างภาพ / รหัสผ่าน\n", Pair{{"ช่างภาพ", "รหัสผ่าน"}}},
      {"studio / pa / ss", Pair{{"studio", "pa / ss"}}},
      {"studio/pw\n", std::nullopt},
      {"studio /\n", std::nullopt},
      {"", std::nullopt},
      {"stu\xff / pw", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the read below. Opening it also empties what the previous row left, and binary mode
    // keeps "\r\n" as written.
    std::ofstream(home / ".brimvalent" / "local-admin.txt", std::ios::binary) << c.content;
    EXPECT_EQ(brimvalent_desktop::read_local_admin(), c.expected);
  }
  // A missing file must read the same as an empty one: no account, and no exception.
  fs::remove(home / ".brimvalent" / "local-admin.txt");
  EXPECT_EQ(brimvalent_desktop::read_local_admin(), std::nullopt);
}

TEST(Places, FollowHomeOrTheWorkingDirectory) {
  {
    ScopedEnv env("HOME", "/home/photographer");
    EXPECT_EQ(brimvalent_desktop::home_dir(), fs::path("/home/photographer"));
    EXPECT_EQ(brimvalent_desktop::inbox_dir(), fs::path("/home/photographer/Pictures/Brimvalent-Inbox"));
    EXPECT_EQ(brimvalent_desktop::data_dir(), fs::path("/home/photographer/.brimvalent"));
  }
  // An unset HOME and a HOME that is not valid UTF-8 fall back alike to the working directory. The
  // cast is needed because a bare nullptr and a string literal would give the braced list no
  // common element type.
  for (const char* home : {static_cast<const char*>(nullptr), "/home/\xff\xfe"}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(brimvalent_desktop::home_dir(), fs::path("."));
    EXPECT_EQ(brimvalent_desktop::inbox_dir(), fs::path("./Pictures/Brimvalent-Inbox"));
    EXPECT_EQ(brimvalent_desktop::data_dir(), fs::path("./.brimvalent"));
  }
}

TEST(CurrentHub, ConfiguredAddressUntilASignInStoresOne) {
  App app;
  {
    ScopedEnv env("BRIMVALENT_HUB", nullptr);
    EXPECT_EQ(brimvalent_desktop::current_hub(app), "wss://hub.brimvalent.app");
  }
  {
    // Looked up at each call while nothing is stored.
    ScopedEnv env("BRIMVALENT_HUB", "ws://hub.test:7000");
    EXPECT_EQ(brimvalent_desktop::current_hub(app), "ws://hub.test:7000");
    // From here the stored address wins, even though BRIMVALENT_HUB is still set in this scope.
    app.hub_url.write("wss://stored.example");
    EXPECT_EQ(brimvalent_desktop::current_hub(app), "wss://stored.example");
  }
  // The variable has its former value again, and the answer does not move with it.
  EXPECT_EQ(brimvalent_desktop::current_hub(app), "wss://stored.example");
}

TEST(PortChoice, TakesTheFirstFreePortOfTen) {
  const uint16_t first = zv_desktop_test::free_port_block();
  EXPECT_EQ(brimvalent_desktop::choose_port(first), first);
  // These binds succeed only if the call above left its port free, so choosing a port does not
  // hold it.
  zv_desktop_test::PortHolder a(first), b(first + 1);
  // If either port were not really occupied, the expected first + 2 would prove nothing, so the
  // test stops here.
  ASSERT_TRUE(a.held() && b.held());
  EXPECT_EQ(brimvalent_desktop::choose_port(first), first + 2);
}

TEST(PortChoice, AllTenTakenPrintsOneLineAndRecordsNoPort) {
  const uint16_t first = zv_desktop_test::free_port_block();
  std::vector<std::unique_ptr<zv_desktop_test::PortHolder>> held;
  // Occupies first to first + 9, the whole range the choice may try. The holders sit behind
  // pointers because a PortHolder can be neither copied nor moved.
  for (int i = 0; i < 10; ++i) held.push_back(std::make_unique<zv_desktop_test::PortHolder>(first + i));
  EXPECT_EQ(brimvalent_desktop::choose_port(first), std::nullopt);

  auto app = std::make_shared<FakeHandle>();
  ::testing::internal::CaptureStderr();
  // With no port to listen on, the task ends instead of serving, which is why run_sync can wait
  // for it here. Its message is therefore complete when the capture is read.
  zv_desktop_test::run_sync(brimvalent_desktop::server_task(app, first));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The range is printed with both ends included: a first port of 20000 gives "no free port
  // 20000-20009".
  EXPECT_EQ(err, "no free port " + std::to_string(first) + "-" + std::to_string(first + 9) + "\n");
  EXPECT_EQ(app->app.server.read().port, std::nullopt);
}

TEST(CommandHandler, MatchesNamesExactlyAndChecksTextArguments) {
  auto app = std::make_shared<FakeHandle>();
  int replies = 0;
  auto count = [&replies](zelvora::Result<ordered_json>) { ++replies; };
  const auto rt = zv_desktop_test::command_runtime();
  // Neither a different letter case nor a trailing space is forgiven. For an unmatched name the
  // handler returns false and leaves the reply callback uncalled, so the caller has to deal with
  // that case itself.
  EXPECT_FALSE(brimvalent_desktop::handle_command(app, "Get_Status", nlohmann::json::object(), rt, count));
  EXPECT_FALSE(brimvalent_desktop::handle_command(app, "get_status ", nlohmann::json::object(), rt, count));
  EXPECT_EQ(replies, 0);

  // A missing or non-text argument is refused before the command runs.
  struct Case {
    const char* name;
    nlohmann::json args;
  };
  // The rows cover an absent argument, a number, a null, a key spelled "state_key" where
  // "stateKey" is expected, and an array that holds a text instead of the text itself.
  const Case refused[] = {
      {"open_in_browser", nlohmann::json::object()},
      {"open_in_browser", {{"url", 42}}},
      {"open_in_browser", {{"url", nullptr}}},
      {"line_connect", nlohmann::json::object()},
      {"line_connect", {{"state_key", "s"}}},
      {"line_connect", {{"stateKey", {"s"}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.dump());
    auto r = zv_desktop_test::invoke(app, c.name, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("invalid args"));
  }
  // The refusals left no trace: nothing reached the opener, and neither the stored hub address nor
  // the tunnel status was touched.
  EXPECT_TRUE(app->opened().empty());
  EXPECT_EQ(app->app.hub_url.read(), "");
  EXPECT_EQ(app->app.tunnel_status.read(), "");
}

// A coroutine handler, where echo below is a plain function, so the table is tried with both
// kinds. It takes its parameters by value, which keeps them in the coroutine frame for as long as
// it runs.
brimvalent_desktop::Task<zelvora::Result<ordered_json>> ping(brimvalent_desktop::Handle, nlohmann::json) {
  co_return ordered_json("pong");
}
// The lookup needs no check here because the row for echo lists "text" as an argument, and
// dispatch refuses a call where it is missing or not text.
zelvora::Result<ordered_json> echo(const brimvalent_desktop::Handle&, const nlohmann::json& args) {
  return ordered_json(args.at("text"));
}

// A table with two more commands than the desktop's: each new name reaches its own handler (never
// the folder picker), and a name without a row reaches nothing.
TEST(CommandHandler, EveryNameReachesItsOwnRowAndNoOtherName) {
  using brimvalent_desktop::Command;
  // The rows are copied, so the two added below stay out of the desktop's own table, which is
  // compared name by name at the end.
  std::vector<Command> table(brimvalent_desktop::commands().begin(), brimvalent_desktop::commands().end());
  table.push_back({"ping", {}, ping});
  table.push_back({"echo", {"text"}, echo});
  auto app = std::make_shared<FakeHandle>();
  const auto rt = zv_desktop_test::command_runtime();
  // Gives nullopt when no row has the name, and otherwise waits for the reply. The optional around
  // the Result keeps "no such command" apart from a command that answered with an error.
  auto call = [&](const std::string& name, nlohmann::json args) -> std::optional<zelvora::Result<ordered_json>> {
    std::promise<zelvora::Result<ordered_json>> answer;
    auto got = answer.get_future();
    if (!brimvalent_desktop::dispatch(table, app, name, args, rt,
                                      [&answer](zelvora::Result<ordered_json> r) { answer.set_value(std::move(r)); })) {
      return std::nullopt;
    }
    return got.get();
  };

  auto pong = call("ping", nlohmann::json::object());
  ASSERT_TRUE(pong && pong->ok());
  // The first star opens the optional, the second the Result; the assertion above has checked
  // both.
  EXPECT_EQ(**pong, ordered_json("pong"));
  auto echoed = call("echo", {{"text", "สวัสดี"}});
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ(**echoed, ordered_json("สวัสดี"));
  auto refused = call("echo", {{"text", 1}});
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().message(), "invalid args `text` for command `echo`: expected a text value");
  // An answer text, a wrong letter case, an empty name and a real name with a trailing space. The
  // last would open the folder picker if names were trimmed, which the count below would show.
  for (const char* unknown : {"pong", "Ping", "", "add_photo_folder "}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(call(unknown, nlohmann::json::object()), std::nullopt);
  }
  EXPECT_EQ(app->pickers_opened(), 0);
  EXPECT_TRUE(app->opened().empty());

  // The desktop's own table names each command once.
  std::set<std::string_view> names;
  // insert reports false for a name already in the set, so a repeated row fails and prints its
  // name.
  for (const Command& c : brimvalent_desktop::commands()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_EQ(names, (std::set<std::string_view>{"get_status", "line_login", "line_connect", "add_photo_folder",
                                               "open_in_browser"}));
}

TEST(OpenInBrowser, HandsTheUrlToTheOpenerAndPassesItsFailureOn) {
  auto app = std::make_shared<FakeHandle>();
  auto ok = zv_desktop_test::invoke(app, "open_in_browser", {{"url", "http://localhost:8080/admin"}});
  ASSERT_TRUE(ok.ok());
  // Success is answered with a JSON null, since there is nothing to return.
  EXPECT_EQ(*ok, ordered_json(nullptr));
  // Not checked by the command: whatever the page gives goes to the opener.
  app->fail_opener("Operation not supported");
  auto failed = zv_desktop_test::invoke(app, "open_in_browser", {{"url", "not a url"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Operation not supported");
  // The fake records a URL before it decides whether to fail, so the refused one is listed too.
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"http://localhost:8080/admin", "not a url"}));
}

TEST(BeforeTheServerStarts, StatusShowsNoPortAndCommandsThatNeedTheServerFail) {
  zelvora_test::TempDir home;
  ScopedEnv env_home("HOME", home.path().c_str());
  ScopedEnv env_hub("BRIMVALENT_HUB", "wss://hub.example/");
  auto app = std::make_shared<FakeHandle>();

  auto status = zv_desktop_test::invoke(app, "get_status");
  ASSERT_TRUE(status.ok());
  // hub_url is the configured text with its slash, while guest_base is derived from it without.
  // The tunnel status shown is a default text: the stored one is still empty, as checked further
  // down. local_admin is null because the temporary home has no account file.
  const ordered_json expected = ordered_json::parse(R"({"server_running":false,"port":null,)"
                                                    R"("hub_url":"wss://hub.example/",)"
                                                    R"("tunnel_status":"ยังไม่เชื่อมต่อ","line_user":"",)"
                                                    R"("events":[],"guest_base":"https://hub.example",)"
                                                    R"("local_admin":null,"import_dir":")" +
                                                    (home / "Pictures" / "Brimvalent-Inbox").string() + "\"}");
  EXPECT_EQ(status->dump(), expected.dump());  // member order included

  // The tunnel needs the local port first; nothing changes.
  auto connect = zv_desktop_test::invoke(app, "line_connect", {{"stateKey", "st-1"}});
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().message(), "เซิร์ฟเวอร์กำลังเริ่มต้น ลองอีกครั้งในสักครู่");
  EXPECT_EQ(app->app.hub_url.read(), "");
  EXPECT_EQ(app->app.tunnel_status.read(), "");
  EXPECT_EQ(app->app.line_user.read(), "");

  // The folder picker: a folder before the server runs, a cancel, and a picker that never answers.
  fs::create_directories(home / "งานแต่ง");
  // The fake hands out queued answers in order, one to each picker, so these three lines must stay
  // in step with the three calls that follow.
  app->answer_picker({FakeHandle::PickerAnswer::Folder, (home / "งานแต่ง").string()});
  app->answer_picker({FakeHandle::PickerAnswer::Cancel, ""});
  app->answer_picker({FakeHandle::PickerAnswer::Close, ""});
  auto early = zv_desktop_test::invoke(app, "add_photo_folder");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "เพิ่มโฟลเดอร์ไม่สำเร็จ: server not started");
  auto cancelled = zv_desktop_test::invoke(app, "add_photo_folder");
  // Cancelling is not an error: the command succeeds with null.
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, ordered_json(nullptr));
  auto closed = zv_desktop_test::invoke(app, "add_photo_folder");
  ASSERT_FALSE(closed.ok());
  // The sender is destroyed without an answer. The command has to notice the closed channel and
  // fail, or its caller would wait forever.
  EXPECT_EQ(closed.error().message(), "channel closed");
  // The first call opened a picker as well, so a server that has not started is noticed only after
  // the folder is chosen.
  EXPECT_EQ(app->pickers_opened(), 3);
}

// A handle whose state is gone: the server task fails the moment it records its port.
class StatelessHandle : public FakeHandle {
 public:
  App* state() override { throw std::runtime_error("the application state is gone"); }
};

// The server task and the tunnel task run detached: an exception that ends one is reported with the
// task's own line, as an error it returned would be.
TEST(DetachedTasks, AnExceptionThatEndsOneIsReportedWithItsStopLine) {
  // The block is free, so the server task gets past the port choice and on to recording the port,
  // where the handle throws.
  const uint16_t first = zv_desktop_test::free_port_block();
  zelvora_agent::AgentOptions agent;
  agent.local = "http://localhost:" + std::to_string(first);
  agent.hub = "ws://127.0.0.1:9";  // never reached: the first status text throws
  agent.session = zelvora_agent::HubSession{"tun-x", "tok-x"};
  agent.on_status = std::make_shared<const std::function<void(const std::string&)>>(
      [](const std::string&) { throw std::runtime_error("the window is gone"); });
  struct Case {
    const char* task;
    // A function that makes the task, not the task itself: an awaitable can only be moved, so it
    // could not be taken out of the const table.
    std::function<boost::asio::awaitable<void>()> start;
    std::string line;
  };
  const Case cases[] = {
      {"server", [&] { return brimvalent_desktop::server_task(std::make_shared<StatelessHandle>(), first); },
       "server stopped: the application state is gone\n"},
      {"tunnel", [&] { return brimvalent_desktop::tunnel_task(agent); }, "tunnel stopped: the window is gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // Shared with the completion handler, because a timeout ends this test while the task may
    // still be running and will later set the promise.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // As the program starts them: on the desktop runtime, with nothing looking at how they end.
    boost::asio::co_spawn(brimvalent_desktop::desktop_runtime(), c.start(),
                          [ended](std::exception_ptr) { ended->set_value(); });
    // The limit turns a task that never ends into a failure instead of a hung run.
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::testing::internal::GetCapturedStdout();
    // Both captures end before the assertion below, which leaves the test on failure and would
    // otherwise leave the output captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_EQ(err, c.line);
  }
}

}  // namespace
