// SPDX-License-Identifier: Apache-2.0
// How many jobs a worker claims beyond its free slots. A job claimed ahead
// is Running in the store but has not started: while it waits in the
// worker a cancel cannot reach it, a crash charges it an attempt it never
// used, and no other worker can run it. So a worker claims ahead only what
// its slots will start within kClaimAheadHorizonMs, judged by how long its
// attempts took lately, and never more than its claim batch. Fast tasks
// then keep full claim batches (the claims and completions of many jobs
// share a transaction), while a worker of slow tasks claims only for the
// slots that are free: the jobs it cannot start yet stay Pending for a
// cancel or another worker. Before its first outcome a worker claims none
// ahead.
//
// THREAD SAFETY: lock-free. note() is called by the result handler, now()
// by the tick loop and the in-flight accounting; a sample lost to a race
// between two note() calls only slows the estimate a little.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovrin::scheduler {

// The work a worker claims ahead of its free slots, in time: it covers a
// claim's round trip (a few milliseconds on PostgreSQL), so a slot that
// frees finds its next job waiting.
inline constexpr std::int64_t kClaimAheadHorizonMs = 20;

class ClaimAhead {
 public:
  // `cap`: the most jobs ever claimed ahead (the claim batch; 0 claims
  // none ahead). `slots`: how many jobs run at once. Cannot fail.
  ClaimAhead(std::uint64_t cap, std::uint64_t slots)
      : cap_(cap), slots_(slots == 0 ? 1 : slots) {}

  // An attempt that ran for `wall_time_ns` (none counted when it did not
  // run: a made-up failure of the sweeps). Any thread; cannot fail.
  void note(std::int64_t wall_time_ns);
  // How many jobs to claim ahead now. Any thread; cannot fail.
  std::uint64_t now() const;
  // The attempts' mean duration the estimate rests on (0: none yet).
  std::int64_t mean_ns() const {
    return mean_ns_.load(std::memory_order_relaxed);
  }

 private:
  const std::uint64_t cap_;
  const std::uint64_t slots_;
  // An exponentially weighted mean of the attempts' durations, each new
  // attempt weighing 1/16; 0 until the first one.
  std::atomic<std::int64_t> mean_ns_{0};
};

}  // namespace tovrin::scheduler
