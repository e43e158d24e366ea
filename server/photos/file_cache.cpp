#include "server/photos/file_cache.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/runtime/open_files.hpp"

namespace zelvora_server::photos {

namespace {

// Shards keep the many connection threads off one another's lock.
constexpr size_t kShards = 32;
// Photos whose facts are kept: a few hundred bytes each.
constexpr size_t kMaxFacts = 16384;

using Files = std::array<std::shared_ptr<const OpenFile>, 3>;

struct Shard {
  mutable std::mutex m;
  std::unordered_map<std::string, std::shared_ptr<const FileFacts>> facts;
  std::unordered_map<std::string, Files> files;  // by content hash
  size_t open_files = 0;
};

size_t shard_of(std::string_view key) { return std::hash<std::string_view>{}(key) % kShards; }

}  // namespace

struct FileCache::Shards {
  std::array<Shard, kShards> shard;
  std::atomic<uint64_t> epoch{0};
  // Per shard; the descriptors of responses still being written stay open a little longer.
  size_t max_facts = kMaxFacts / kShards;
  size_t max_files = 1;
};

FileCache::FileCache() : shards_(std::make_unique<Shards>()) {
  shards_->max_files = std::max<size_t>(1, zelvora::rt::open_files().cached_files / kShards);
}

FileCache::~FileCache() = default;

uint64_t FileCache::epoch() const { return shards_->epoch.load(std::memory_order_acquire); }

std::shared_ptr<const FileFacts> FileCache::facts(const std::string& photo_id) const {
  const Shard& s = shards_->shard[shard_of(photo_id)];
  std::lock_guard lk(s.m);
  auto it = s.facts.find(photo_id);
  return it == s.facts.end() ? nullptr : it->second;
}

void FileCache::keep_facts(const std::string& photo_id, FileFacts facts, uint64_t epoch) {
  auto kept = std::make_shared<const FileFacts>(std::move(facts));
  Shard& s = shards_->shard[shard_of(photo_id)];
  std::lock_guard lk(s.m);
  // Checked under the lock that the drops also take: a drop either saw this entry and removed it,
  // or changed the epoch before this look.
  if (shards_->epoch.load(std::memory_order_acquire) != epoch) return;
  if (s.facts.size() >= shards_->max_facts && !s.facts.contains(photo_id)) s.facts.erase(s.facts.begin());
  s.facts[photo_id] = std::move(kept);
}

std::shared_ptr<const OpenFile> FileCache::file(const std::string& hash, FileKind kind) const {
  const Shard& s = shards_->shard[shard_of(hash)];
  std::lock_guard lk(s.m);
  auto it = s.files.find(hash);
  return it == s.files.end() ? nullptr : it->second[size_t(kind)];
}

void FileCache::keep_file(const std::string& hash, FileKind kind, std::shared_ptr<const OpenFile> file,
                          uint64_t epoch) {
  Shard& s = shards_->shard[shard_of(hash)];
  std::lock_guard lk(s.m);
  if (shards_->epoch.load(std::memory_order_acquire) != epoch) return;
  auto it = s.files.find(hash);
  if (it == s.files.end()) {
    // Full: some content's files are let go (closed once their last response is written).
    while (s.open_files >= shards_->max_files && !s.files.empty()) {
      for (const auto& f : s.files.begin()->second)
        if (f) --s.open_files;
      s.files.erase(s.files.begin());
    }
    it = s.files.emplace(hash, Files{}).first;
  }
  auto& slot = it->second[size_t(kind)];
  if (!slot) ++s.open_files;
  slot = std::move(file);
}

void FileCache::drop_photo(const std::string& photo_id) {
  shards_->epoch.fetch_add(1, std::memory_order_acq_rel);
  std::string hash;
  {
    Shard& s = shards_->shard[shard_of(photo_id)];
    std::lock_guard lk(s.m);
    auto it = s.facts.find(photo_id);
    if (it == s.facts.end()) return;
    hash = it->second->hash;
    s.facts.erase(it);
  }
  Shard& s = shards_->shard[shard_of(hash)];
  std::lock_guard lk(s.m);
  auto it = s.files.find(hash);
  if (it == s.files.end()) return;
  for (const auto& f : it->second)
    if (f) --s.open_files;
  s.files.erase(it);
}

void FileCache::drop_all() {
  shards_->epoch.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& s : shards_->shard) {
    std::lock_guard lk(s.m);
    s.facts.clear();
    s.files.clear();
    s.open_files = 0;
  }
}

FileCache& file_cache() {
  // Never destroyed: responses being written on detached tasks may still hold its files.
  static FileCache* cache = new FileCache();
  return *cache;
}

}  // namespace zelvora_server::photos
