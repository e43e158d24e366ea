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
// clients with at least one waiter are in the ring. Every change happens under `m`; completions
// are posted after it is let go of.
struct FairGate::State : std::enable_shared_from_this<FairGate::State> {
  explicit State(Limits l) : limits(l) { limits.places = std::max<size_t>(1, limits.places); }

  mutable std::mutex m;
  Limits limits;
  size_t holding = 0;
  size_t waiting = 0;
  std::list<Client> ring;
  std::unordered_map<std::string, std::list<Client>::iterator> by_name;

  size_t waiting_of(std::string_view client) const {
    auto it = by_name.find(std::string(client));
    return it == by_name.end() ? 0 : it->second->queue.size();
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

  bool would_admit(std::string_view client) const {
    if (holding < limits.places) return true;
    const size_t mine = waiting_of(client);
    if (mine >= limits.waiting_per_client) return false;
    if (waiting < limits.waiting) return true;
    size_t most = 0;
    for (const auto& c : ring) most = std::max(most, c.queue.size());
    return most > mine + 1;
  }
};

namespace {

void complete(Waiter w, FairGate::Pass pass) {
  std::shared_ptr<Completion> h(std::move(w.handler));
  asio::post(w.ex, [h, pass = std::move(pass)]() mutable { h->call(std::move(pass)); });
}

}  // namespace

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
  {
    std::lock_guard lk(s->m);
    if (s->ring.empty()) {
      --s->holding;
    } else {
      // The place goes on to the head of the ring; that client goes to the back of it.
      auto head = s->ring.begin();
      next.emplace(std::move(head->queue.front()));
      head->queue.pop_front();
      --s->waiting;
      if (head->queue.empty()) s->drop_if_empty(head);
      else s->ring.splice(s->ring.end(), s->ring, head);
    }
  }
  if (next) complete(std::move(*next), Pass(s));
}

FairGate::FairGate(Limits limits) : state_(std::make_shared<State>(limits)) {}

Task<FairGate::Pass> FairGate::enter(std::string client) {
  auto ex = co_await asio::this_coro::executor;
  auto state = state_;
  // Named before the co_await: g++ 12 destroys a capturing lambda written inside a co_await
  // expression twice.
  auto initiate = [state, ex, client = std::move(client)](auto handler) mutable {
    Waiter me{ex, std::make_unique<CompletionImpl<decltype(handler)>>(std::move(handler))};
    std::optional<Waiter> displaced;
    bool admitted = false, refused = false;
    {
      std::lock_guard lk(state->m);
      const Limits& l = state->limits;
      if (state->holding < l.places) {
        // A free place means nobody waits: every freed place goes to a waiter first.
        ++state->holding;
        admitted = true;
      } else {
        const size_t mine = state->waiting_of(client);
        if (mine >= l.waiting_per_client) {
          refused = true;
        } else if (state->waiting >= l.waiting) {
          auto big = state->largest();
          if (big != state->ring.end() && big->queue.size() > mine + 1) {
            displaced.emplace(std::move(big->queue.back()));
            big->queue.pop_back();
            --state->waiting;
            state->drop_if_empty(big);
          } else {
            refused = true;
          }
        }
        if (!refused) {
          auto it = state->by_name.find(client);
          if (it == state->by_name.end()) {
            state->ring.push_back(Client{client, {}});
            it = state->by_name.emplace(client, std::prev(state->ring.end())).first;
          }
          it->second->queue.push_back(std::move(me));
          ++state->waiting;
        }
      }
    }
    if (displaced) complete(std::move(*displaced), Pass());
    if (admitted) complete(std::move(me), Pass(state));
    else if (refused) complete(std::move(me), Pass());
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Pass)>(std::move(initiate),
                                                                                    asio::use_awaitable);
}

bool FairGate::has_room(std::string_view client) const {
  std::lock_guard lk(state_->m);
  return state_->would_admit(client);
}

size_t FairGate::holding() const {
  std::lock_guard lk(state_->m);
  return state_->holding;
}

size_t FairGate::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->waiting;
}

const FairGate::Limits& FairGate::limits() const { return state_->limits; }

}  // namespace zelvora::rt
