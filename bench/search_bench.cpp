// Guest portal benchmarks.
//
//   search_bench search [sizes...]        selfie search cost without inference: for each number of
//       stored faces (default 10000 100000 1000000; 512 floats each, 4 faces per photo, one event)
//       the time of the whole step as a search runs it (faces read from SQLite, scored, ranked,
//       reply written), the scoring alone over the same vectors in memory, and FAISS IndexFlatIP
//       searching the same vectors in memory; prints the medians and the ratio of scoring to FAISS.
//   search_bench zip-setup DATA COUNT MB [WEB_MB]  a data folder with one event "bench" (no PIN) of
//       COUNT ready photos whose originals are MB megabytes of random bytes each, and with WEB_MB
//       their web copies too, WEB_MB megabytes each (for scripts/bench_guest.sh and
//       scripts/bench_slow_readers.sh).
#include <faiss/IndexFlat.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "server/db/pool.hpp"
#include "server/faces/engine.hpp"
#include "server/guest/guest.hpp"
#include "server/core/config.hpp"
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"

using namespace zelvora_server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDim = 512;

void must(const zelvora::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().full().c_str());
    std::exit(1);
  }
}

std::vector<float> unit_vectors(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    float* x = &v[i * kDim];
    float len = 0;
    for (size_t j = 0; j < kDim; ++j) {
      x[j] = d(rng);
      len += x[j] * x[j];
    }
    len = std::sqrt(len);
    for (size_t j = 0; j < kDim; ++j) x[j] /= len;
  }
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int run_search(std::vector<size_t> sizes) {
  fs::path dir = fs::temp_directory_path() / ("zv-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%10s %14s %14s %14s %10s\n", "faces", "search ms", "scoring ms", "faiss ms", "score/faiss");
  for (size_t n : sizes) {
    fs::remove_all(dir / "db");
    fs::create_directories(dir / "db");
    auto pool = db::Pool::open(dir / "db" / "zelvora.db");
    if (!pool) return std::fprintf(stderr, "%s\n", pool.error().full().c_str()), 1;
    must((*pool)->run_schema_sync(), "schema");
    auto vectors = unit_vectors(n, 42);
    std::string event_id = util::new_id();
    std::vector<std::string> photo_ids(n / 4 + 1);
    for (auto& id : photo_ids) id = util::new_id();
    must((*pool)->with_transaction([&](db::Conn& c) -> zelvora::Status {
      auto e = c.exec("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?1, 'bench', 'Bench', 't', 1)",
                      {event_id});
      if (!e) return e.error();
      for (size_t p = 0; p < photo_ids.size(); ++p) {
        auto r = c.exec(
            "INSERT INTO photos(id, event_id, orig_hash, filename, bytes, status, created_at) "
            "VALUES (?1, ?2, ?3, 'x.jpg', 1, 'ready', ?4)",
            {photo_ids[p], event_id, photo_ids[p], int64_t(p)});
        if (!r) return r.error();
      }
      for (size_t i = 0; i < n; ++i) {
        auto bytes = faces::embedding_to_bytes(std::span(&vectors[i * kDim], kDim));
        auto r = c.exec("INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES (?1, ?2, 0, 0, 1, 1, 1, ?3)",
                        {util::new_id(), photo_ids[i / 4], db::Blob(bytes.begin(), bytes.end())});
        if (!r) return r.error();
      }
      return {};
    }), "filling the database");
    auto query_v = unit_vectors(1, 7);
    int rounds = n >= 1000000 ? 3 : 7;

    // The step as the search runs it: statement, scoring, ranking, reply.
    std::vector<double> search_ms;
    size_t kept = 0;
    for (int r = 0; r < rounds; ++r) {
      search_ms.push_back(time_ms([&] {
        auto scored = (*pool)->with_conn([&](db::Conn& c) { return guest::score_event_faces(c, event_id, query_v); });
        must(scored ? zelvora::Status() : zelvora::Status(scored.error()), "search");
        auto ranked = guest::rank_matches(std::move(*scored), 0.35f);
        kept = guest::search_reply(ranked, "").size();
      }));
    }
    // Scoring alone, over the same vectors in memory, fed as their stored bytes.
    std::vector<double> score_ms;
    for (int r = 0; r < rounds; ++r) {
      score_ms.push_back(time_ms([&] {
        guest::FaceScorer scorer(query_v);
        const auto* base = reinterpret_cast<const uint8_t*>(vectors.data());
        for (size_t i = 0; i < n; ++i) scorer.add(photo_ids[i / 4], std::span(base + i * kDim * 4, kDim * 4));
        auto out = scorer.finish();
        kept += out.size() & 1;
      }));
    }
    // FAISS: exhaustive inner product over the same vectors, already in its index.
    faiss::IndexFlatIP index(kDim);
    index.add(faiss::Index::idx_t(n), vectors.data());
    std::vector<double> faiss_ms;
    std::vector<float> dist(60);
    std::vector<faiss::Index::idx_t> labels(60);
    for (int r = 0; r < rounds; ++r)
      faiss_ms.push_back(time_ms([&] { index.search(1, query_v.data(), 60, dist.data(), labels.data()); }));
    double s = median(search_ms), sc = median(score_ms), f = median(faiss_ms);
    std::printf("%10zu %14.1f %14.1f %14.1f %10.2f\n", n, s, sc, f, sc / f);
    std::fflush(stdout);
    (void)kept;
  }
  fs::remove_all(dir);
  return 0;
}

// `mb` megabytes of random bytes, written where `place` puts them by their content hash; returns the
// hash.
std::string write_random(std::mt19937_64& rng, size_t mb, const std::function<fs::path(const std::string&)>& place) {
  std::vector<uint64_t> buf(mb * 1024 * 1024 / 8);
  for (auto& w : buf) w = rng();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), buf.size() * 8);
  std::string hash = util::blake3_hex(bytes);
  fs::path p = place(hash);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return hash;
}

int zip_setup(const fs::path& data, size_t count, size_t mb, size_t web_mb) {
  auto cfg = Config::load(data);
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().full().c_str()), 1;
  auto pool = db::Pool::open(cfg->db_path());
  if (!pool) return std::fprintf(stderr, "%s\n", pool.error().full().c_str()), 1;
  must((*pool)->run_schema_sync(), "schema");
  std::string event_id = util::new_id();
  must((*pool)->with_conn([&](db::Conn& c) -> zelvora::Status {
    auto e = c.exec("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?1, 'bench', 'Bench', 't', 1)",
                    {event_id});
    if (!e) return e.error();
    return {};
  }), "event");
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < count; ++i) {
    const std::string hash = write_random(rng, mb, [&](const std::string& h) { return cfg->orig_path(h, "jpg"); });
    if (web_mb > 0) write_random(rng, web_mb, [&](const std::string&) { return cfg->web_path(hash); });
    must((*pool)->with_conn([&](db::Conn& c) -> zelvora::Status {
      auto r = c.exec(
          "INSERT INTO photos(id, event_id, orig_hash, filename, bytes, status, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'ready', ?6)",
          {util::new_id(), event_id, hash, "IMG_" + std::to_string(i) + ".jpg", int64_t(mb << 20), int64_t(i)});
      if (!r) return r.error();
      return {};
    }), "photo");
  }
  std::printf("%s\n", event_id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "search";
  if (mode == "search") {
    std::vector<size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000, 1000000};
    return run_search(sizes);
  }
  if (mode == "zip-setup" && (argc == 5 || argc == 6))
    return zip_setup(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argc == 6 ? std::stoul(argv[5]) : 0);
  std::fprintf(stderr, "usage: search_bench search [sizes...] | zip-setup DATA COUNT MB [WEB_MB]\n");
  return 2;
}
