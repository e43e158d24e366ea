// Guards: how much of the server's shared work its clients may take, and how often they may fail
// at a secret. One set per running server, in ServerState.
//
//   wrong_pins       wrong gallery PINs, per client address and event (guest::unlock)
//   wrong_passwords  wrong passwords, per client address, whatever the user name (auth::sign_in);
//                    the account itself is never locked: another address still signs in
//   hashes           the password hashes running at once (auth/), one place per hashing thread
//   selfies          the selfie searches decoding and embedding at once (guest/)
//
// The gates hand their places out in turn among client addresses and refuse what their queues
// cannot hold (common/runtime/fair_gate.hpp); waiting for them holds no thread.
//
// Thread-safety: every member may be used from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

#include "common/runtime/fair_gate.hpp"
#include "server/util/failure_limiter.hpp"

namespace zelvora_server::core {

// How many password hashes run at once: half the cores. Each hash is tens of milliseconds of CPU
// and streams through 19 MiB of memory; with every core hashing, the memory traffic alone slows
// the other requests down several times over.
inline size_t hashing_threads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

struct Guards {
  util::FailureLimiter wrong_pins;
  util::FailureLimiter wrong_passwords;
  // A sign-in waits about one hash per client ahead of it in turn. 64 waiting are a second or two
  // of hashing: room for everyone but a crowd, which gives way first. One address never has more
  // than the 10 sign-ins in flight that its limit on wrong passwords lets through (a try counts
  // until it turns out right), so its own bound here only holds first-run set-ups.
  zelvora::rt::FairGate hashes{{.places = hashing_threads(), .waiting = 64, .waiting_per_client = 16}};
  // A selfie's search is a 12 MP decode, a detection and an embedding (a quarter of a second with
  // the real models). Two of one address at once keep one decoding while the other is in the face
  // sessions; the third place is then free for another address, whose selfie starts at once
  // instead of after a crowd's. Each waiting selfie holds its photo (a few MB, 30 MiB at most), so
  // the queue is short: 32 in all, 8 of one address (every guest through the tunnel has the
  // agent's address).
  zelvora::rt::FairGate selfies{{.places = 3, .places_per_client = 2, .waiting = 32, .waiting_per_client = 8}};
};

}  // namespace zelvora_server::core
