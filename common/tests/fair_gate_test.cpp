// The fair gate, driven on an event loop of the test's own that only this thread runs: places go
// to the clients in turn, a crowd of one client gives way at the bounds, and waiting callers hold
// no thread (thousands wait while the one thread only polls).
#include "common/runtime/fair_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace zelvora::rt {
namespace {

// Callers of a gate, each a task on `loop`: what they got, in the order they got it.
struct Callers {
  explicit Callers(FairGate::Limits limits) : gate(limits) {}
  // Lets every caller through, so that no completion outlives the loop.
  ~Callers() {
    closing = true;
    while (!held.empty() || gate.waiting() > 0) release_all();
  }

  // A caller of `client` named `name`: it keeps its place until release() or hands it on at once.
  void enter(const std::string& client, const std::string& name, bool keep = false) {
    auto task = [](Callers* self, std::string client, std::string name, bool keep) -> Task<void> {
      auto pass = co_await self->gate.enter(client);
      if (!pass) {
        self->refused.push_back(name);
        co_return;
      }
      self->served.push_back(name);
      if (keep && !self->closing) self->held.push_back(std::move(pass));
    };
    asio::co_spawn(loop, task(this, client, name, keep), asio::detached);
    loop.poll();
    loop.restart();
  }
  void release_all() {
    // Taken out first: each release may hand the place to a caller that keeps it.
    auto passes = std::move(held);
    held.clear();
    for (auto& p : passes) p.reset();
    loop.poll();
    loop.restart();
  }

  asio::io_context loop{1};
  FairGate gate;
  std::vector<std::string> served, refused;
  std::vector<FairGate::Pass> held;
  bool closing = false;
};

TEST(FairGate, PlacesGoToTheWaitingClientsInTurn) {
  Callers c({.places = 1, .waiting = 100, .waiting_per_client = 100});
  c.enter("x", "x1", /*keep=*/true);
  ASSERT_EQ(c.served, std::vector<std::string>{"x1"});
  // A queues three before B and C come: B and C still get the second and third turns.
  for (const char* n : {"a1", "a2", "a3"}) c.enter("A", n);
  c.enter("B", "b1");
  c.enter("C", "c1");
  c.enter("C", "c2");
  EXPECT_EQ(c.gate.waiting(), 6u);
  EXPECT_EQ(c.gate.holding(), 1u);
  c.release_all();
  EXPECT_EQ(c.served, (std::vector<std::string>{"x1", "a1", "b1", "c1", "a2", "c2", "a3"}));
  EXPECT_TRUE(c.refused.empty());
  EXPECT_EQ(c.gate.waiting(), 0u);
  EXPECT_EQ(c.gate.holding(), 0u);
}

TEST(FairGate, ThousandsWaitWithoutAThreadAndTheNewcomerIsNext) {
  // One thread runs the loop and only polls it: every caller below waits as a completion, and a
  // client arriving behind 5,000 waiters of another is served right after the place in use.
  Callers c({.places = 2, .waiting = 10000, .waiting_per_client = 10000});
  c.enter("x", "x1", true);
  c.enter("x", "x2", true);
  for (int i = 0; i < 5000; ++i) c.enter("crowd", "crowd" + std::to_string(i), true);
  c.enter("guest", "guest", true);
  EXPECT_EQ(c.gate.waiting(), 5001u);
  EXPECT_EQ(c.served.size(), 2u);
  c.release_all();  // x1 and x2 give their places to the heads of the ring: crowd0, then guest
  EXPECT_EQ(c.served, (std::vector<std::string>{"x1", "x2", "crowd0", "guest"}));
}

TEST(FairGate, BoundsRefuseTheCrowdFirst) {
  Callers c({.places = 1, .waiting = 4, .waiting_per_client = 3});
  c.enter("x", "x1", true);
  for (const char* n : {"a1", "a2", "a3"}) c.enter("A", n);
  c.enter("A", "a4");  // past its client's bound: refused at once
  EXPECT_EQ(c.refused, std::vector<std::string>{"a4"});
  c.enter("B", "b1");  // the queue is full now
  // The queue is full: a newcomer takes the room of the latest waiter of the largest client, as
  // long as that one keeps more waiting than the newcomer's client.
  c.enter("C", "c1");
  EXPECT_EQ(c.refused, (std::vector<std::string>{"a4", "a3"}));
  c.enter("D", "d1");
  EXPECT_EQ(c.refused, (std::vector<std::string>{"a4", "a3", "a2"}));
  // Every client has one waiting now: nobody gives way to a fifth.
  c.enter("E", "e1");
  EXPECT_EQ(c.refused.back(), "e1");
  EXPECT_EQ(c.gate.waiting(), 4u);
  c.release_all();
  EXPECT_EQ(c.served, (std::vector<std::string>{"x1", "a1", "b1", "c1", "d1"}));
}

TEST(FairGate, ReservedRoomsCountAgainstTheBoundsUntilEnteredOrDropped) {
  // Callers that must first receive their input reserve their room: however many arrive at once,
  // no more of one client get room than its bound, and a room entered later keeps its turn order.
  Callers c({.places = 1, .waiting = 4, .waiting_per_client = 2});
  c.enter("x", "x1", true);
  auto a1 = c.gate.reserve("A");
  auto a2 = c.gate.reserve("A");
  auto a3 = c.gate.reserve("A");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(a3);
  EXPECT_EQ(c.gate.reserved(), 2u);
  EXPECT_EQ(c.gate.waiting(), 0u);
  // A dropped room is given back.
  a2.reset();
  EXPECT_TRUE(c.gate.reserve("A"));  // reserved and dropped at once
  EXPECT_EQ(c.gate.reserved(), 1u);
  // Entering turns the room into a place in the queue, never refused.
  c.enter("B", "b1");
  auto enter_with = [&](FairGate::Room room, std::string name) {
    auto task = [](Callers* self, FairGate::Room room, std::string name) -> Task<void> {
      auto pass = co_await self->gate.enter(std::move(room));
      (pass ? self->served : self->refused).push_back(name);
      if (pass && !self->closing) self->held.push_back(std::move(pass));
    };
    asio::co_spawn(c.loop, task(&c, std::move(room), std::move(name)), asio::detached);
    c.loop.poll();
    c.loop.restart();
  };
  enter_with(std::move(a1), "a1");
  EXPECT_EQ(c.gate.reserved(), 0u);
  EXPECT_EQ(c.gate.waiting(), 2u);
  // An empty room is an empty pass.
  enter_with(FairGate::Room(), "nothing");
  EXPECT_EQ(c.refused, std::vector<std::string>{"nothing"});
  c.release_all();
  EXPECT_EQ(c.served, (std::vector<std::string>{"x1", "b1", "a1"}));
}

TEST(FairGate, AClientHeldToFewerPlacesLeavesOneFreeForTheNextClient) {
  Callers c({.places = 3, .places_per_client = 2, .waiting = 10, .waiting_per_client = 10});
  for (const char* n : {"a1", "a2", "a3", "a4"}) c.enter("A", n, true);
  // A holds two places; its others wait although a place is free...
  EXPECT_EQ(c.served, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(c.gate.holding(), 2u);
  EXPECT_EQ(c.gate.waiting(), 2u);
  // ...which the next caller of another client takes at once.
  c.enter("B", "b1", true);
  EXPECT_EQ(c.served.back(), "b1");
  // A place of A's goes to A's next; B's place, with A at its two, stays free.
  FairGate::Pass a1 = std::move(c.held[0]), b1 = std::move(c.held[2]);
  a1.reset();
  c.loop.poll();
  c.loop.restart();
  EXPECT_EQ(c.served.back(), "a3");
  b1.reset();
  c.loop.poll();
  c.loop.restart();
  EXPECT_EQ(c.served.back(), "a3");
  EXPECT_EQ(c.gate.holding(), 2u);
  EXPECT_EQ(c.gate.waiting(), 1u);
}

TEST(FairGate, APassGivesItsPlaceBackOnceWhateverHappensToIt) {
  Callers c({.places = 2, .waiting = 8, .waiting_per_client = 8});
  c.enter("a", "a1", true);
  c.enter("b", "b1", true);
  c.enter("c", "c1", true);
  EXPECT_EQ(c.gate.holding(), 2u);
  EXPECT_EQ(c.gate.waiting(), 1u);
  // Moved from, then reset twice: the place is handed on once.
  FairGate::Pass moved = std::move(c.held.front());
  EXPECT_FALSE(c.held.front());
  c.held.front().reset();
  moved.reset();
  moved.reset();
  c.loop.poll();
  c.loop.restart();
  EXPECT_EQ(c.served, (std::vector<std::string>{"a1", "b1", "c1"}));
  EXPECT_EQ(c.gate.holding(), 2u);
  EXPECT_EQ(c.gate.waiting(), 0u);
  c.release_all();
  EXPECT_EQ(c.gate.holding(), 0u);
}

}  // namespace
}  // namespace zelvora::rt
