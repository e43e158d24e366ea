#include "common/runtime/fair_gate.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zelvora::rt {

namespace {

// A type-erased, move-only completion handler taking the outcome of the wait.
struct Completion {
  virtual ~Completion() = default;
  virtual void call(FairGate::Pass pass) = 0;
};
template <class H>
struct CompletionImpl final : Completion {
  explicit CompletionImpl(H h) : handler(std::move(h)) {}
  void call(FairGate::Pass pass) override { std::move(handler)(std::move(pass)); }
  H handler;
};

struct Waiter {
  asio::any_io_executor ex;
  std::unique_ptr<Completion> handler;
};

struct Client {
  std::string name;
  std::deque<Waiter> queue;  // earliest first
};

}  // namespace

// The ring of waiting clients is a list in turn order; `by_name` finds a client's entry. Only
// clients with at least one waiter are in the ring. Reserved rooms are counted apart, per client.
// Every change happens under `m`; completions are posted after it is let go of.
struct FairGate::State {
  explicit State(Limits l) : limits(l) {
    limits.places = std::max<size_t>(1, limits.places);
    limits.places_per_client = std::clamp<size_t>(limits.places_per_client, 1, limits.places);
  }

  mutable std::mutex m;
  Limits limits;
  size_t holding = 0;
  std::unordered_map<std::string, size_t> holding_by;
  size_t waiting = 0;
  size_t reserved = 0;
  std::list<Client> ring;
  std::unordered_map<std::string, std::list<Client>::iterator> by_name;
  std::unordered_map<std::string, size_t> reserved_by;

  // Whether a caller of `client` may take a free place now.
  bool may_hold(const std::string& client) const {
    if (holding >= limits.places) return false;
    auto it = holding_by.find(client);
    return it == holding_by.end() || it->second < limits.places_per_client;
  }
  void hold(const std::string& client) {
    ++holding;
    ++holding_by[client];
  }
  void let_go(const std::string& client) {
    --holding;
    if (auto it = holding_by.find(client); it != holding_by.end() && --it->second == 0) holding_by.erase(it);
  }

  // What the client has in the queue: its waiters and its reserved rooms.
  size_t count_of(const std::string& client) const {
    size_t n = 0;
    if (auto it = by_name.find(client); it != by_name.end()) n += it->second->queue.size();
    if (auto it = reserved_by.find(client); it != reserved_by.end()) n += it->second;
    return n;
  }

  // The client with the most waiting (the earliest in the ring among equals).
  std::list<Client>::iterator largest() {
    auto best = ring.begin();
    for (auto it = ring.begin(); it != ring.end(); ++it)
      if (it->queue.size() > best->queue.size()) best = it;
    return best;
  }

  void drop_if_empty(std::list<Client>::iterator it) {
    if (!it->queue.empty()) return;
    by_name.erase(it->name);
    ring.erase(it);
  }

  void unreserve(const std::string& client) {
    auto it = reserved_by.find(client);
    if (it == reserved_by.end()) return;
    if (--it->second == 0) reserved_by.erase(it);
    --reserved;
  }

  // Whether a newcomer of `client` has room in the queue: within its client's bound, and within
  // the whole queue's or else in the room of the latest waiter of the client with the most
  // waiting, which is then moved out to `displaced`.
  bool make_room(const std::string& client, std::optional<Waiter>& displaced) {
    const size_t mine = count_of(client);
    if (mine >= limits.waiting_per_client) return false;
    if (waiting + reserved < limits.waiting) return true;
    auto big = largest();
    if (big == ring.end() || big->queue.size() <= mine + 1) return false;
    displaced.emplace(std::move(big->queue.back()));
    big->queue.pop_back();
    --waiting;
    drop_if_empty(big);
    return true;
  }

  void enqueue(const std::string& client, Waiter w) {
    auto it = by_name.find(client);
    if (it == by_name.end()) {
      ring.push_back(Client{client, {}});
      it = by_name.emplace(client, std::prev(ring.end())).first;
    }
    it->second->queue.push_back(std::move(w));
    ++waiting;
  }
};

namespace {

void complete(Waiter w, FairGate::Pass pass) {
  std::shared_ptr<Completion> h(std::move(w.handler));
  asio::post(w.ex, [h, pass = std::move(pass)]() mutable { h->call(std::move(pass)); });
}

}  // namespace

FairGate::Room& FairGate::Room::operator=(Room&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    client_ = std::move(other.client_);
  }
  return *this;
}

void FairGate::Room::reset() {
  if (!state_) return;
  std::shared_ptr<State> s = std::move(state_);
  state_.reset();
  std::lock_guard lk(s->m);
  s->unreserve(client_);
}

FairGate::Pass& FairGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void FairGate::Pass::reset() {
  if (!state_) return;
  std::shared_ptr<State> s = std::move(state_);
  state_.reset();
  std::optional<Waiter> next;
  std::string next_client;
  {
    std::lock_guard lk(s->m);
    s->let_go(client_);
    // The place goes on to the first client in the ring that may take it (the head, unless it
    // holds as many places as a client may); that client goes to the back of the ring.
    for (auto it = s->ring.begin(); it != s->ring.end(); ++it) {
      if (!s->may_hold(it->name)) continue;
      next.emplace(std::move(it->queue.front()));
      it->queue.pop_front();
      --s->waiting;
      next_client = it->name;
      s->hold(next_client);
      if (it->queue.empty()) s->drop_if_empty(it);
      else s->ring.splice(s->ring.end(), s->ring, it);
      break;
    }
  }
  if (next) complete(std::move(*next), Pass(s, std::move(next_client)));
}

FairGate::FairGate(Limits limits) : state_(std::make_shared<State>(limits)) {}

// The initiation of a wait for a place. `reserved`: the caller comes with a reserved room, which
// becomes its place in the queue (or its place at once) and is never refused.
template <class Handler>
void FairGate::initiate(std::shared_ptr<State> state, asio::any_io_executor ex, std::string client, bool reserved,
                        Handler handler) {
  Waiter me{std::move(ex), std::make_unique<CompletionImpl<Handler>>(std::move(handler))};
  std::optional<Waiter> displaced;
  bool admitted = false, refused = false;
  {
    std::lock_guard lk(state->m);
    if (reserved) state->unreserve(client);
    // A free place this client may take means none of its own callers waits: every freed place
    // goes to a waiter that may take it first.
    if (state->may_hold(client)) {
      state->hold(client);
      admitted = true;
    } else if (reserved) {
      state->enqueue(client, std::move(me));
    } else if (state->make_room(client, displaced)) {
      state->enqueue(client, std::move(me));
    } else {
      refused = true;
    }
  }
  if (displaced) complete(std::move(*displaced), Pass());
  if (admitted) complete(std::move(me), Pass(state, std::move(client)));
  else if (refused) complete(std::move(me), Pass());
}

Task<FairGate::Pass> FairGate::enter(std::string client) {
  auto ex = co_await asio::this_coro::executor;
  // Named before the co_await: g++ 12 destroys a capturing lambda written inside a co_await
  // expression twice.
  auto start = [state = state_, ex, client = std::move(client)](auto handler) mutable {
    FairGate::initiate(std::move(state), std::move(ex), std::move(client), false, std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Pass)>(std::move(start),
                                                                                    asio::use_awaitable);
}

Task<FairGate::Pass> FairGate::enter(Room room) {
  if (!room || room.state_ != state_) co_return Pass();
  auto ex = co_await asio::this_coro::executor;
  // The room is handed over to the wait: the initiation takes its reservation under the lock.
  std::string client = std::move(room.client_);
  room.state_.reset();
  auto start = [state = state_, ex, client = std::move(client)](auto handler) mutable {
    FairGate::initiate(std::move(state), std::move(ex), std::move(client), true, std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Pass)>(std::move(start),
                                                                                    asio::use_awaitable);
}

FairGate::Room FairGate::reserve(std::string client) {
  std::optional<Waiter> displaced;
  Room room;
  {
    std::lock_guard lk(state_->m);
    if (state_->make_room(client, displaced)) {
      ++state_->reserved_by[client];
      ++state_->reserved;
      room = Room(state_, std::move(client));
    }
  }
  if (displaced) complete(std::move(*displaced), Pass());
  return room;
}

size_t FairGate::holding() const {
  std::lock_guard lk(state_->m);
  return state_->holding;
}

size_t FairGate::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->waiting;
}

size_t FairGate::reserved() const {
  std::lock_guard lk(state_->m);
  return state_->reserved;
}

const FairGate::Limits& FairGate::limits() const { return state_->limits; }

}  // namespace zelvora::rt
