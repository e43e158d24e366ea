// FairGate: a fixed number of places for work that every client shares (password hashes, the face
// sessions, selfie searches), handed out in turn among the clients that wait for them.
//
// `enter(client)` completes with a Pass once the caller holds a place; the place is given back when
// the Pass is destroyed or reset, and goes straight to the next waiter. Waiting holds no thread: a
// waiter is only its completion, resumed on the waiting task's own executor. So the work behind the
// gate (run on the blocking pool once a place is held) never leaves pool threads waiting for it,
// and statements and file reads never queue behind callers that wait for their turn.
//
// Turns: the clients that wait form a ring. A freed place goes to the earliest waiter of the client
// at the head of the ring, which then moves to the tail if it still has waiters. A client with many
// waiters therefore delays another client's first waiter by at most one turn of each client ahead
// of it in the ring, however many it queued itself. A client may also be held to fewer places than
// the gate has (`places_per_client`): a place it may not take stays free for the next caller of
// another client, who then does not wait for anyone's work to end.
//
// Bounds: at most `waiting` callers wait in all, and at most `waiting_per_client` of one client. A
// caller past its client's bound is refused at once: enter() completes with an empty Pass. When
// the whole queue is full, the newcomer takes the room of the latest waiter of the client that has
// the most waiting, provided that client would still have more waiting than the newcomer's (the
// displaced waiter is refused); otherwise the newcomer is refused. A crowd from one client thus
// gives way to everyone else and never fills the queue against them.
//
// A caller that must first gather its input (a selfie's photo) reserves its room before it does
// (`reserve`), and enters with it. A reserved room counts as a waiter of its client in the bounds
// until it is entered or dropped, so however many callers arrive at once, no more gather their
// input than the queue could take, and a crowd's are refused before anything of theirs is
// received. A reserved room is not in the ring: it cannot be displaced (though it may displace a
// waiter, as a newcomer does), and it takes no turn before its caller enters.
//
// Thread-safety: every member may be called from any thread; a Pass may be released on any thread.
// The gate's state lives as long as its last Pass or waiter, so a Pass may outlive the gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime/runtime.hpp"

namespace zelvora::rt {

class FairGate {
 public:
  struct Limits {
    size_t places = 1;              // callers holding a place at once (at least 1)
    size_t places_per_client = SIZE_MAX;  // of those, callers of one client (at least 1)
    size_t waiting = 64;            // callers waiting in all
    size_t waiting_per_client = 8;  // callers of one client waiting
  };

  struct State;

  // Room in the queue reserved for one caller of a client, or (empty) a refusal. Move-only;
  // dropping it unused gives the room back.
  class Room {
   public:
    Room() = default;
    Room(Room&& other) noexcept = default;
    Room& operator=(Room&& other) noexcept;
    ~Room() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    void reset();

   private:
    friend class FairGate;
    Room(std::shared_ptr<State> state, std::string client) : state_(std::move(state)), client_(std::move(client)) {}
    std::shared_ptr<State> state_;
    std::string client_;
  };

  // A held place, or (empty) a refusal. Move-only; releasing it hands the place on.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept = default;
    Pass& operator=(Pass&& other) noexcept;
    ~Pass() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    // Gives the place back now (nothing for an empty Pass).
    void reset();

   private:
    friend class FairGate;
    Pass(std::shared_ptr<State> state, std::string client) : state_(std::move(state)), client_(std::move(client)) {}
    std::shared_ptr<State> state_;
    std::string client_;
  };

  explicit FairGate(Limits limits);
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // A place once it is this client's turn, or an empty Pass when the queue has no room for it (at
  // once) or a caller of a client with fewer waiting took its room (later).
  Task<Pass> enter(std::string client);

  // Room for a caller of `client` to wait in, kept until it enters with it: empty when the queue
  // has none for it (the bounds above, reserved rooms counted as waiters of their client).
  Room reserve(std::string client);
  // A place once it is the room's client's turn. The room itself is never refused; its caller may
  // still be displaced while it waits, like any waiter. An empty room is an empty Pass at once.
  Task<Pass> enter(Room room);

  size_t holding() const;
  // Callers in the queue, reserved rooms not counted.
  size_t waiting() const;
  size_t reserved() const;
  const Limits& limits() const;

 private:
  template <class Handler>
  static void initiate(std::shared_ptr<State> state, asio::any_io_executor ex, std::string client, bool reserved,
                       Handler handler);

  std::shared_ptr<State> state_;
};

}  // namespace zelvora::rt
