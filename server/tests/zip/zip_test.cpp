// ZIP downloads: member naming, the archive format as real extractors read it (unzip and Python's
// zipfile, ZIP64 included), the pipe's back-pressure, a client that leaves mid-download, and the
// two download routes end to end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "server/api/zip.hpp"
#include "server/photos/photos.hpp"
#include "server/tests/support/event_fixture.hpp"
#include "server/tests/support/http_client.hpp"
#include "server/tests/support/photos_fixture.hpp"
#include "server/tests/support/pipeline_fixture.hpp"
#include "server/tests/support/server_process.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/util/crypto.hpp"
#include "server/zip/zip.hpp"

using namespace zelvora_server;
using namespace zelvora_server::testing;
using zelvora::rt::Task;
namespace fs = std::filesystem;

namespace {

const char* kPython = "/usr/bin/python3";

// Lists an archive with Python's zipfile: every member's raw header fields, and whether every CRC
// matches (testzip reads every member).
const char* kListScript = R"py(
import sys, zipfile, json
zf = zipfile.ZipFile(sys.argv[1])
out = {"bad": zf.testzip(), "members": []}
for i in zf.infolist():
    out["members"].append({"name": i.filename, "flags": i.flag_bits, "method": i.compress_type,
        "date_time": list(i.date_time), "made_by": (i.create_system << 8) | i.create_version,
        "needed": i.extract_version, "size": i.file_size, "crc": i.CRC, "offset": i.header_offset,
        "data": zf.read(i).decode("latin-1") if i.file_size < 4096 else None})
print(json.dumps(out))
)py";

std::string run_capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

struct Checked {
  bool unzip_ok = false;
  nlohmann::json listing;
};

// Checks an archive with both extractors.
Checked check_archive(const std::string& bytes) {
  TempDir dir;
  fs::path file = dir.path() / "a.zip";
  std::ofstream(file, std::ios::binary) << bytes;
  fs::path script = dir.path() / "list.py";
  std::ofstream(script) << kListScript;
  Checked c;
  int st = 0;
  run_capture("unzip -tqq '" + file.string() + "' 2>&1", &st);
  c.unzip_ok = st == 0;
  std::string json = run_capture(std::string(kPython) + " '" + script.string() + "' '" + file.string() + "'", &st);
  if (st != 0) throw std::runtime_error("zipfile refused the archive: " + json);
  c.listing = nlohmann::json::parse(json);
  return c;
}

std::vector<std::string> names_of(const Checked& c) {
  std::vector<std::string> out;
  for (const auto& m : c.listing["members"]) out.push_back(m["name"]);
  return out;
}

// Pulls up to `max` bytes from a body stream or a pipe's reader (fewer at its end).
template <class Stream>
Task<std::string> pull(std::shared_ptr<Stream> s, size_t max) {
  std::string out;
  if (max != SIZE_MAX) out.reserve(max);
  std::vector<uint8_t> buf(65536);
  while (out.size() < max) {
    auto got = co_await s->read(std::span(buf.data(), std::min(buf.size(), max - out.size())));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  co_return out;
}

// The rest of a body stream, and whether it failed (the connection would be cut) rather than ended.
struct Drained {
  std::string bytes;
  bool failed = false;
};
Task<Drained> drain(std::shared_ptr<http::BodyStream> s) {
  Drained out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = co_await s->read(buf);
    if (!got) {
      out.failed = true;
      co_return out;
    }
    if (*got == 0) co_return out;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
}

std::string archive_of(std::vector<zip::ZipEntry> entries) {
  auto res = api::zip_response(std::move(entries), "x.zip");
  auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
  return run_sync(pull(stream, SIZE_MAX));
}

fs::path write_text(const fs::path& dir, const std::string& name, const std::string& content) {
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

uint32_t le32(const std::string& b, size_t at) {
  return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// ---- naming

TEST(ZipNames, SafeFilenameKeepsAsciiLettersDigitsAndDash) {
  EXPECT_EQ(zip::safe_filename("summer-2024-ab3k"), "summer-2024-ab3k");
  EXPECT_EQ(zip::safe_filename("งาน-ab3k"), "-ab3k");
  EXPECT_EQ(zip::safe_filename("งาน ของ/เรา\".."), "");
}

TEST(ZipNames, AdministratorMembers) {
  Config cfg;
  cfg.data_dir = "/data";
  std::string h1 = "3fa9c0d2aaaa", h2 = "77aa11bbcccc", h3 = "0123456789ab", h4 = "fedcba987654";
  auto entries = zip::event_zip_entries(cfg, {{"IMG_1.jpg", h1, "jpg"},
                                              {"IMG_1.jpg", h2, "jpg"},
                                              {"IMG_1.JPG", h3, "jpg"},
                                              {"IMG_1.JPG", h4, "jpg"},
                                              {"day1/IMG_2.jpg", h1, "jpg"},
                                              {"a\\b.png", h2, "png"},
                                              {"x.jpg.jpg", h3, "jpg"},
                                              {"x.jpg.jpg", h4, "jpg"}});
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_1.jpg", "IMG_1-77aa11bb.jpg", "IMG_1.JPG", "IMG_1.JPG-fedcba98.jpg",
                                             "day1_IMG_2.jpg", "a_b.png", "x.jpg.jpg", "x-fedcba98.jpg"}));
  EXPECT_EQ(entries[1].path, cfg.orig_path(h2, "jpg"));
  EXPECT_EQ(entries[5].path, cfg.orig_path(h2, "png"));
}

TEST(ZipNames, GuestMembers) {
  struct Case {
    std::string filename, hash, expected;
  };
  // One shared set of used names: the cases run in order, as the ids of one request.
  std::vector<Case> cases = {
      {"IMG_3.png", "aaaaaa111111222", "IMG_3.jpg"},
      {"IMG_3.jpg", "bbbbbb111111222", "IMG_3-bbbbbb.jpg"},
      {"IMG_3.jpg", "cccccc111111222", "IMG_3-cccccc.jpg"},  // a changed name is not checked again
      {".jpg", "0123456789abcdef", "0123456789ab.jpg"},
      {"README", "fedcba9876543210", "fedcba987654.jpg"},
      {"a..jpg", "dddddd000000", "a.jpg"},
      {"a.b.jpg", "eeeeee000000", "a.b.jpg"},
      {"day1/IMG_1.jpg", "ffffff000000", "day1_IMG_1.jpg"},
      {"day1\\IMG_1.webp", "121212000000", "day1_IMG_1-121212.jpg"},
      {"x.jpg.png", "343434000000", "x.jpg.jpg"},
      {"x.jpg.webp", "565656000000", "x-565656.jpg"},
  };
  std::unordered_set<std::string> used;
  for (const auto& c : cases) EXPECT_EQ(zip::guest_member_name(c.filename, c.hash, used), c.expected) << c.filename;
}

// ---- the archive format

TEST(ZipArchive, EmptyArchiveIsTheEndRecordAlone) {
  std::string a = archive_of({});
  ASSERT_EQ(a.size(), 22u);
  EXPECT_EQ(le32(a, 0), 0x06054b50u);
  EXPECT_EQ(a.substr(4), std::string(18, '\0'));
  EXPECT_TRUE(check_archive(a).listing["members"].empty());
}

TEST(ZipArchive, MembersAreStoredWithFixedFieldsAndReadBack) {
  TempDir dir;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
  std::vector<zip::ZipEntry> entries = {
      {"first.jpg", write_text(dir.path(), "a", "hello")},
      {"ไทย ชื่อ.jpg", write_text(dir.path(), "b", "สวัสดี")},
      {"missing.jpg", dir.path() / "nope"},  // unreadable: left out, the rest intact
      {"empty.jpg", write_text(dir.path(), "c", "")},
      {"big.bin", write_text(dir.path(), "d", big)},
      {"folder", dir.path()},  // not a regular file
  };
  std::string a = archive_of(entries);
  auto c = check_archive(a);
  EXPECT_TRUE(c.unzip_ok);
  EXPECT_TRUE(c.listing["bad"].is_null());
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"first.jpg", "ไทย ชื่อ.jpg", "empty.jpg", "big.bin"}));
  for (const auto& m : c.listing["members"]) {
    EXPECT_EQ(m["flags"], 0x0800);
    EXPECT_EQ(m["method"], 0);
    EXPECT_EQ(m["made_by"], 0x033F);
    EXPECT_EQ(m["needed"], 10);
  }
  EXPECT_EQ(c.listing["members"][0]["data"], "hello");
  EXPECT_EQ(c.listing["members"][3]["size"], big.size());
  // Raw fields of the first local header: version 10, flags 0x0800, method 0, time 0, date 0, sizes
  // and no extra field.
  EXPECT_EQ(le32(a, 0), 0x04034b50u);
  EXPECT_EQ(le16(a, 4), 10);
  EXPECT_EQ(le16(a, 6), 0x0800);
  EXPECT_EQ(le16(a, 8), 0);
  EXPECT_EQ(le32(a, 10), 0u);
  EXPECT_EQ(le32(a, 18), 5u);
  EXPECT_EQ(le32(a, 22), 5u);
  EXPECT_EQ(le16(a, 28), 0);
  EXPECT_EQ(a.substr(30, 9), "first.jpg");
  EXPECT_EQ(a.substr(39, 5), "hello");
  // No ZIP64 records in a small archive: the end record follows the directory directly.
  EXPECT_EQ(a.find("PK\x06\x06"), std::string::npos);
}

TEST(ZipArchive, MoreThan65535MembersUseZip64) {
  TempDir dir;
  fs::path one = write_text(dir.path(), "one", "z");
  std::vector<zip::ZipEntry> entries;
  const size_t n = 65537;
  for (size_t i = 0; i < n; ++i) entries.push_back({"m" + std::to_string(i), one});
  std::string a = archive_of(std::move(entries));
  // The classic count holds the marker; the ZIP64 record and locator come before the end record.
  ASSERT_GT(a.size(), 22u + 56 + 20);
  size_t eocd = a.size() - 22;
  EXPECT_EQ(le32(a, eocd), 0x06054b50u);
  EXPECT_EQ(le16(a, eocd + 10), 0xFFFF);
  EXPECT_EQ(le32(a, eocd - 20), 0x07064b50u);
  EXPECT_EQ(le32(a, eocd - 20 - 56), 0x06064b50u);
  auto c = check_archive(a);
  EXPECT_TRUE(c.listing["bad"].is_null());
  ASSERT_EQ(c.listing["members"].size(), n);
  EXPECT_EQ(c.listing["members"][n - 1]["name"], "m65536");
  EXPECT_EQ(c.listing["members"][n - 1]["data"], "z");
}

// Streams an archive whose last member starts past 4 GiB into Python, which keeps only the
// non-zero parts of the stream (the sparse members are all zeros) and reads it back through
// zipfile: the member's offset and content come from the ZIP64 fields.
TEST(ZipArchive, MemberPast4GiBUsesZip64Offsets) {
  TempDir dir;
  const uint64_t piece = 240ull << 20;
  const int pieces = 18;  // 4,320 MiB of zeros
  fs::path sparse = dir.path() / "sparse";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(piece)), 0);
    ::close(fd);
  }
  std::vector<zip::ZipEntry> entries;
  for (int i = 0; i < pieces; ++i) entries.push_back({"zeros" + std::to_string(i) + ".bin", sparse});
  entries.push_back({"last.txt", write_text(dir.path(), "last", "the end")});

  const char* script = R"py(
import sys, io, zipfile, json
CH = 1 << 20
chunks, total, zero = {}, 0, bytes(CH)
inp = sys.stdin.buffer
while True:
    b = inp.read(CH)
    if not b: break
    if b != zero[:len(b)]: chunks[total // CH] = b
    total += len(b)
class Sparse(io.RawIOBase):
    pos = 0
    def readable(self): return True
    def seekable(self): return True
    def tell(self): return self.pos
    def seek(self, off, whence=0):
        self.pos = off if whence == 0 else (self.pos + off if whence == 1 else total + off)
        return self.pos
    def readinto(self, b):
        n = max(0, min(len(b), total - self.pos))
        done = 0
        while done < n:
            idx, at = divmod(self.pos + done, CH)
            take = min(n - done, CH - at)
            src = chunks.get(idx)
            b[done:done + take] = src[at:at + take] if src is not None else bytes(take)
            done += take
        self.pos += n
        return n
zf = zipfile.ZipFile(io.BufferedReader(Sparse(), 1 << 16))
infos = zf.infolist()
print(json.dumps({"total": total, "names": [i.filename for i in infos],
                  "last_offset": infos[-1].header_offset, "last": zf.read(infos[-1]).decode(),
                  "sizes": [i.file_size for i in infos[:-1]]}))
)py";
  fs::path py = dir.path() / "stream.py";
  std::ofstream(py) << script;
  fs::path out = dir.path() / "out.json";
  std::string cmd = std::string(kPython) + " '" + py.string() + "' > '" + out.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  auto res = api::zip_response(std::move(entries), "x.zip");
  auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
  uint64_t total = 0;
  for (;;) {
    std::string part = run_sync(pull(stream, 8 << 20));
    if (part.empty()) break;
    total += part.size();
    ASSERT_EQ(std::fwrite(part.data(), 1, part.size(), p), part.size());
  }
  ASSERT_EQ(::pclose(p), 0);
  std::ifstream in(out);
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j["total"], total);
  ASSERT_EQ(j["names"].size(), size_t(pieces + 1));
  EXPECT_EQ(j["last"], "the end");
  EXPECT_GT(j["last_offset"].get<uint64_t>(), 0xFFFFFFFFull);
  for (const auto& s : j["sizes"]) EXPECT_EQ(s, piece);
}

// A member's header carries the CRC and size of its file before the bytes, which are read piece by
// piece as the client takes them, the file opened again by its path after each wait for the pipe.
// Whatever happens to the file meanwhile, no member that disagrees with its header may arrive
// whole: a file changed in place or cut short fails the archive, and a file removed or replaced
// either fails it or still arrives whole with its first bytes (when the writer kept it open across
// the change). A copy of the same bytes put in its place is the same member.
TEST(ZipArchive, AFileChangedWhileItsMemberIsSentFailsTheArchive) {
  const size_t size = 1 << 20;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = char((i * 2654435761u) >> 13);
  enum Outcome { Fails, Whole, FailsOrWhole };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    Outcome outcome;
  } cases[] = {
      {"rewritten in place",
       [](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, off_t(size - 10)), 1);
         ::close(fd);
       },
       Fails},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, size / 2); }, Fails},
      {"removed", [](const fs::path& p) { fs::remove(p); }, FailsOrWhole},
      {"replaced by another file",
       [](const fs::path& p) { fs::rename(write_text(p.parent_path(), "new", std::string(size, 'n')), p); }, FailsOrWhole},
      {"replaced by a copy of itself",
       [&](const fs::path& p) { fs::rename(write_text(p.parent_path(), "new", content), p); }, Whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = write_text(dir.path(), "member", content);
    auto res = api::zip_response({{"a.bin", file}, {"b.txt", write_text(dir.path(), "b", "after")}}, "x.zip");
    auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
    // The member's header has gone out: its file has been read through once.
    const std::string first = run_sync(pull(stream, 4096));
    ASSERT_EQ(first.size(), 4096u);
    EXPECT_EQ(le32(first, 14), uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(size))));
    c.change(file);
    const Drained rest = run_sync(drain(stream));
    if (c.outcome != FailsOrWhole) EXPECT_EQ(rest.failed, c.outcome == Fails);
    if (rest.failed) {
      EXPECT_LT(first.size() + rest.bytes.size(), 30 + 5 + size) << "the member arrived whole";
      continue;
    }
    auto archive = check_archive(first + rest.bytes);
    EXPECT_TRUE(archive.listing["bad"].is_null());  // every member's bytes agree with its CRC
    ASSERT_EQ(names_of(archive), (std::vector<std::string>{"a.bin", "b.txt"}));
    EXPECT_EQ(archive.listing["members"][0]["size"], size);
    EXPECT_EQ(archive.listing["members"][1]["data"], "after");
  }
  EXPECT_TRUE(wait_for([] { return zip::live_writers() == 0 && zip::live_pipes() == 0; }));
}

// A client that asks for an archive and stops reading holds what the pipe holds, not the photo being
// sent, nor a descriptor of it: the real program, watched from outside, with eight such clients of
// an archive of 16 MB originals. (What a request costs besides, a database connection of the pool
// among others, stays well under a quarter of a photo.)
TEST(ZipSlowReaders, HoldThePipesBytesNotAPhoto) {
  auto bin = server_program();
  if (!bin) GTEST_SKIP() << "no server program (ZV_SERVER_BIN)";
  using namespace std::chrono_literals;
  TempDir tmp;
  const fs::path data = tmp.path() / "data", inbox = tmp.path() / "inbox";
  fs::create_directories(inbox);
  ServerProcess server(*bin, data, inbox, "", tmp.path() / "server.log");
  const auto port = server.wait_port();
  ASSERT_TRUE(port.has_value()) << server.log_text();
  ClientConn admin(*port);
  const auto [cookie, id, upload_token] = sign_in_and_create_event(admin, data, "archive");
  ASSERT_FALSE(cookie.empty());
  const int count = 3;
  const size_t photo_size = 16 << 20;
  Multipart form;
  for (int i = 0; i < count; ++i)
    form.file("file", "IMG_" + std::to_string(i) + ".jpg", padded_jpeg(uint32_t(i), photo_size), "image/jpeg");
  const std::string body = form.finish();
  auto uploaded = admin.request("POST", "/api/events/" + id + "/photos", body,
                                {{"content-type", form.content_type()}, {"authorization", "Bearer " + upload_token}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  OutsideDb db(data / "zelvora.db");
  ASSERT_TRUE(wait_until([&] { return db.count("SELECT COUNT(*) FROM photos WHERE status='ready'") == count; }, 120s))
      << server.log_text();

  const std::string request =
      "GET /api/events/" + id + "/download.zip HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n";
  // One whole download first: what an archive allocates once is in place before memory is measured.
  auto whole = ClientConn(*port).request("GET", "/api/events/" + id + "/download.zip", "", {{"cookie", cookie}});
  ASSERT_EQ(whole.status, 200);
  EXPECT_GT(whole.body.size(), count * photo_size);
  auto settled_rss_kib = [&] {
    uint64_t last = server.status_kib("VmRSS").value_or(0);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      const uint64_t now = server.status_kib("VmRSS").value_or(0);
      if (now <= last + 256 && last <= now + 256) return now;
      last = now;
    }
    return last;
  };
  const uint64_t before = settled_rss_kib();

  // Each has its first bytes: the writer has read the first member's file through and is sending it.
  const int readers = 8;
  std::vector<std::unique_ptr<ClientConn>> slow;
  for (int i = 0; i < readers; ++i) {
    slow.push_back(std::make_unique<ClientConn>(*port, 60s, 4096));
    ASSERT_TRUE(slow.back()->send(request));
  }
  for (auto& c : slow) ASSERT_TRUE(c->readable_within(10000ms));
  const uint64_t after = settled_rss_kib();
  const int64_t per_reader = (int64_t(after) - int64_t(before)) / readers;
  size_t originals_open = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    originals_open += !ec && target.string().starts_with((data / "originals").string());
  }
  EXPECT_EQ(originals_open, 0u) << "descriptors of originals held for readers that do not read";
  std::cout << "server resident memory: " << before / 1024 << " MB before, " << after / 1024 << " MB with " << readers
            << " readers that stopped (" << per_reader << " KiB each)\n";
  EXPECT_LT(per_reader, int64_t(photo_size / 4 / 1024)) << "before " << before << " KiB, after " << after << " KiB";
}

// ---- the pipe

TEST(ZipPipe, WriterWaitsWhileThePipeIsFull) {
  auto pipe = zip::make_pipe();
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31);
  std::atomic<bool> done{false};
  auto writer = [](zip::PipeWriter w, std::string d, std::atomic<bool>* flag) -> Task<void> {
    co_await w.write(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    flag->store(true);
    w.close();
  };
  zelvora::rt::spawn(writer(std::move(pipe.writer), data, &done));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "the writer ran past a full pipe";
  std::string first = run_sync(pull(pipe.reader, 4096));
  EXPECT_EQ(first.size(), 4096u);
  std::string rest = run_sync(pull(pipe.reader, SIZE_MAX));
  EXPECT_TRUE(wait_for([&] { return done.load(); }));
  EXPECT_EQ(first + rest, data);
}

TEST(ZipPipe, DroppedReaderFailsTheWriter) {
  auto pipe = zip::make_pipe();
  std::atomic<int> result{-1};
  auto writer = [](zip::PipeWriter w, std::atomic<int>* out) -> Task<void> {
    std::vector<uint8_t> big(1 << 20, 1);
    bool ok = co_await w.write(big);
    out->store(ok ? 1 : 0);
  };
  zelvora::rt::spawn(writer(std::move(pipe.writer), &result));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  pipe.reader.reset();
  EXPECT_TRUE(wait_for([&] { return result.load() == 0; }));
  EXPECT_TRUE(wait_for([] { return zip::live_pipes() == 0; }));
}

// ---- the routes

std::string slug_of(const TestEvent& e) { return "test-" + e.id; }

class ZipRoutes : public ::testing::Test {
 protected:
  TestServer srv;
};

TEST_F(ZipRoutes, AdministratorArchiveHoldsReadyOriginalsOldestFirst) {
  auto token = admin_token(srv);
  auto ev = insert_event(srv);
  sql_exec(srv, "UPDATE events SET slug='summer-2024-ab3k' WHERE id=?1", {ev.id});
  auto add = [&](const std::string& name, const std::string& status, int64_t created, const std::string& content) {
    auto p = insert_photo(srv, ev.id, [&](TestPhoto& t) {
      t.filename = name;
      t.status = status;
      t.created_at = created;
      t.orig_hash = util::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    });
    put_original(srv, p.orig_hash, "jpg", content);
    return p;
  };
  add("IMG_1.jpg", "ready", 30, "third");
  add("IMG_1.jpg", "ready", 10, "first");
  add("queued.jpg", "queued", 5, "never");
  auto removed = add("day1/IMG_2.jpg", "ready", 20, "second");
  fs::remove(srv.state()->config.orig_path(removed.orig_hash, "jpg"));
  add("late.jpg", "failed", 40, "never either");

  auto r = srv.get("/api/events/" + ev.id + "/download.zip", bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"summer-2024-ab3k.zip\"");
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.header("cache-control"), "");
  auto c = check_archive(r.body);
  EXPECT_TRUE(c.unzip_ok);
  // The removed file is left out; the second IMG_1.jpg is renamed with its hash.
  auto names = names_of(c);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "IMG_1.jpg");
  EXPECT_EQ(c.listing["members"][0]["data"], "first");
  EXPECT_EQ(names[1].substr(0, 6), "IMG_1-");
  EXPECT_EQ(c.listing["members"][1]["data"], "third");

  EXPECT_EQ(srv.get("/api/events/" + ev.id + "/download.zip").status, 401);
  EXPECT_EQ(srv.get("/api/events/nope/download.zip", bearer(token)).status, 404);
}

TEST_F(ZipRoutes, AdministratorArchiveOfEventWithoutReadyPhotosIsEmpty) {
  auto token = admin_token(srv);
  auto ev = insert_event(srv);
  insert_photo(srv, ev.id, [](TestPhoto& t) { t.status = "queued"; });
  auto r = srv.get("/api/events/" + ev.id + "/download.zip", bearer(token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 22u);
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"test-" + zip::safe_filename(ev.id) + ".zip\"");
}

TEST_F(ZipRoutes, GuestArchiveFollowsTheIdsWithWebCopies) {
  auto ev = insert_event(srv, "4321");
  auto other = insert_event(srv);
  auto add = [&](const std::string& event_id, const std::string& name, const std::string& status,
                 const std::string& content) {
    auto p = insert_photo(srv, event_id, [&](TestPhoto& t) {
      t.filename = name;
      t.status = status;
    });
    put_web(srv, p.orig_hash, content);
    return p.id;
  };
  auto a = add(ev.id, "IMG_3.png", "ready", "web a");
  auto b = add(ev.id, "IMG_3.jpg", "ready", "web b");
  auto q = add(ev.id, "q.jpg", "processing", "never");
  auto foreign = add(other.id, "f.jpg", "ready", "never");
  auto cookie = pin_cookie(srv, ev);
  Headers h = {{"content-type", "application/json"}, {"cookie", cookie}};
  std::string path = "/api/g/" + slug_of(ev) + "/faces/download?ignored=%zz";
  auto body = [](const std::vector<std::string>& ids) { return nlohmann::json{{"photo_ids", ids}}.dump(); };

  auto r = srv.request("POST", path, body({b, q, "unknown", foreign, a, b}), h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"my-photos.zip\"");
  auto c = check_archive(r.body);
  EXPECT_TRUE(c.unzip_ok);
  // b, chosen twice, is one member at its first place.
  auto names = names_of(c);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "IMG_3.jpg");
  EXPECT_EQ(c.listing["members"][0]["data"], "web b");
  EXPECT_EQ(names[1].substr(0, 6), "IMG_3-");
  EXPECT_EQ(c.listing["members"][1]["data"], "web a");

  struct Case {
    std::vector<std::string> ids;
    int status;
    std::string error;
    size_t members = 0;
  };
  // Repeated ids count towards the 200, but give one member per photo.
  std::vector<Case> cases = {
      {{}, 400, "photo_ids must contain 1–200 ids"},
      {std::vector<std::string>(201, a), 400, "photo_ids must contain 1–200 ids"},
      {std::vector<std::string>(200, a), 200, "", 1},
      {{a, b, a, b, a}, 200, "", 2},
      {{a}, 200, "", 1},
      {{foreign}, 404, "no valid photos to download"},
      {{q, "unknown"}, 404, "no valid photos to download"},
  };
  for (const auto& cs : cases) {
    auto rr = srv.request("POST", path, body(cs.ids), h);
    EXPECT_EQ(rr.status, cs.status) << cs.ids.size();
    if (!cs.error.empty()) {
      EXPECT_EQ(body_json(rr)["error"], cs.error);
    }
    if (cs.status == 200) {
      auto archive = check_archive(rr.body);
      EXPECT_TRUE(archive.unzip_ok);
      auto got = names_of(archive);
      EXPECT_EQ(got.size(), cs.members) << cs.ids.size();
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());  // no name twice
    }
  }
  // Without the gallery's cookie the ids are never looked at.
  auto locked = srv.request("POST", path, body({a}), {{"content-type", "application/json"}});
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(srv.request("POST", path, "{\"ids\":[]}", h).status, 422);
}

// A client that reads a little and hangs up: the writer stops, and neither it nor its pipe or any
// file stays behind.
TEST_F(ZipRoutes, ClientLeavingMidDownloadEndsTheWriter) {
  auto token = admin_token(srv);
  auto ev = insert_event(srv);
  std::string content(4 << 20, 'p');
  for (int i = 0; i < 12; ++i) {
    content[0] = char('a' + i);
    auto p = insert_photo(srv, ev.id, [&](TestPhoto& t) {
      t.filename = "p" + std::to_string(i) + ".jpg";
      t.orig_hash = util::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    });
    put_original(srv, p.orig_hash, "jpg", content);
  }
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  ASSERT_TRUE(wait_for([] { return zip::live_writers() == 0 && zip::live_pipes() == 0; }));
  auto fds_before = open_fds();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
    std::string req = "GET /api/events/" + ev.id + "/download.zip HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      token + "\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    std::vector<char> buf(200000);
    boost::asio::read(sock, boost::asio::buffer(buf));
    EXPECT_EQ(zip::live_writers(), 1u);
  }
  EXPECT_TRUE(wait_for([] { return zip::live_writers() == 0 && zip::live_pipes() == 0; }));
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds_before; }));
}

}  // namespace
