// SPDX-License-Identifier: Apache-2.0
// How many jobs a worker claims beyond its free slots. A job claimed ahead
// is Running in the store but has not started: while it waits in the
// worker a cancel cannot reach it, a crash charges it an attempt it never
// used, and no other worker can run it. So a worker claims ahead only what
// its slots will start within kClaimAheadHorizonMs, judged by how long its
// attempts took lately and how long the ones running now have run, and
// never more than its claim batch. Fast tasks then keep full claim batches
// (the claims and completions of many jobs share a transaction), while a
// worker of slow tasks claims only for the slots that are free: the jobs
// it cannot start yet stay Pending for a cancel or another worker. Before
// its first outcome a worker claims none ahead.
//
// The attempts running now count as soon as they start: when the pace
// changes from quick attempts to slow ones, a slot whose attempt has run
// past the attempts' mean counts by that age, so the claims stop at once
// rather than after the slow attempts end, and the pool gives back what it
// holds beyond the new estimate (waiting_give_back).
//
// The slots are the pool's task threads or prefork children, and the
// in-process pool's async slots: two lanes, each with its own estimate
// from its own attempts, since the scheduler claims for each kind of slot
// apart (a claim names the tasks of the kind it is for). Async slots that
// all sit on slow coroutines stop the claims ahead of the async slots
// only; the idle threads claim on.
//
// A slot of the threads' lane may be down: a prefork child that has not
// said hello yet (starting, or restarting after it died) can start no job.
// A down slot counts neither among the free slots the scheduler claims for
// nor in the claim-ahead, so a worker whose children are all starting
// claims nothing; a job claimed for such a child would wait Running,
// unstarted, for as long as it imports the application.
//
// THREAD SAFETY: lock-free but for the tick loop's wake-up, which up()
// notifies. note() is called by the result handler,
// started() by the pool (one thread at a time for a slot),
// start_coroutine() and ended() by the pool and the coroutines' permits,
// count_coroutines() by the scheduler, now() by the tick loop, the
// in-flight accounting and the pool, running() by the pool's stop; a
// sample lost to a race between two note() calls only slows the estimate
// a little.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/sync/notify.h"

namespace tovrin::scheduler {

// The work a worker claims ahead of its free slots, in time: it covers a
// claim's round trip (a few milliseconds on PostgreSQL), so a slot that
// frees finds its next job waiting.
inline constexpr std::int64_t kClaimAheadHorizonMs = 20;

// The horizon in force: kClaimAheadHorizonMs, or what the test hook set.
std::int64_t claim_ahead_horizon_ms();
// Sets this process's horizon (0: the default again), for the tests of jobs
// a pool holds unstarted. Any thread.
void TEST_set_claim_ahead_horizon_ms(std::int64_t ms);

// How long a job claimed ahead waits before its pool gives it back when the
// estimate no longer covers it (the slots turned slow meanwhile): one
// horizon, the time a slot takes to count as slow, so that a job claimed
// for a slot about to free is not sent back at once, while what a change
// of pace leaves claimed goes back as soon as the store takes it (until
// then a crash would charge it an attempt it never used).
inline std::chrono::milliseconds waiting_give_back() {
  return std::chrono::milliseconds(claim_ahead_horizon_ms());
}

// The steady clock in nanoseconds, as started() and at() take it.
std::int64_t steady_now_ns();

// The two kinds of slot a pool may run jobs on.
enum class Lane : std::uint8_t { kThreads = 0, kCoroutines = 1 };
inline constexpr std::size_t kLanes = 2;
inline constexpr std::size_t lane_index(Lane lane) {
  return static_cast<std::size_t>(lane);
}

class ClaimAhead {
 public:
  // No slot: what start_coroutine returns when every async slot is taken.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  // `cap`: the most jobs ever claimed ahead (the claim batch; 0 claims
  // none ahead). `slots`: how many jobs run at once on threads (or prefork
  // children); `coroutine_slots`: how many coroutines. Cannot fail.
  ClaimAhead(std::uint64_t cap, std::uint64_t slots,
             std::uint64_t coroutine_slots = 0);

  // An attempt of lane `lane` that ran for `wall_time_ns` (none counted
  // when it did not run: a made-up failure of the sweeps). Any thread;
  // cannot fail.
  void note(std::int64_t wall_time_ns, Lane lane = Lane::kThreads);
  // Slot `slot` (0 .. slots - 1) started an attempt at `at_ns`
  // (steady_now_ns). A slot past the count is ignored. Cannot fail.
  void started(std::size_t slot, std::int64_t at_ns);
  // A coroutine started at `at_ns` on a free async slot: that slot's number
  // for ended(), kNoSlot when all are taken. Cannot fail.
  std::size_t start_coroutine(std::int64_t at_ns);
  // The attempt of slot `slot` (either kind) ended. A slot past the count
  // is ignored. Cannot fail.
  void ended(std::size_t slot);
  // Slot `slot` of the threads' lane can start no job until up(slot). A
  // slot past the threads' count is ignored. Cannot fail.
  void down(std::size_t slot);
  // Slot `slot` can start a job again; when it was down, the wake-up given
  // to set_wake is notified (the scheduler claims for it at once rather
  // than after its idle interval). Cannot fail.
  void up(std::size_t slot);
  // How many slots of the threads' lane are down now.
  std::uint64_t down_count() const {
    return down_count_.load(std::memory_order_relaxed);
  }
  // What up() notifies; it must outlive this. Before the pool runs.
  void set_wake(sync::Notify* wake) { wake_ = wake; }
  // The worker has coroutine tasks: from now on the whole worker's
  // estimate (at) takes in the async slots. Cannot fail.
  void count_coroutines() {
    coroutines_counted_.store(true, std::memory_order_relaxed);
  }
  // How many jobs to claim ahead of the slots of lane `lane` now (at
  // `now_ns`): at most the cap. Any thread; cannot fail.
  std::uint64_t now(Lane lane) const { return at(lane, steady_now_ns()); }
  std::uint64_t at(Lane lane, std::int64_t now_ns) const;
  // The whole worker's: the threads' lane, and the async slots' once
  // coroutines count. Any thread; cannot fail.
  std::uint64_t now() const { return at(steady_now_ns()); }
  std::uint64_t at(std::int64_t now_ns) const;
  // How many slots of either kind have an attempt running now (started
  // and not ended). Any thread; cannot fail.
  std::size_t running() const;
  // How many slots of lane `lane` run no attempt now and are not down: the
  // jobs a pool holds for them are not claimed ahead. Any thread; cannot
  // fail.
  std::size_t idle(Lane lane) const;
  // The mean duration of lane `lane`'s attempts its estimate rests on (0:
  // none yet).
  std::int64_t mean_ns(Lane lane = Lane::kThreads) const {
    return mean_ns_[lane_index(lane)].load(std::memory_order_relaxed);
  }

 private:
  bool is_down(std::uint64_t slot) const {
    return slot < threads_ && down_[slot].load(std::memory_order_relaxed);
  }
  // Jobs slots [first, end) get through in the horizon at `now_ns`, at
  // most cap_.
  std::uint64_t slots_at(std::uint64_t first, std::uint64_t end,
                         std::int64_t mean, std::int64_t now_ns) const;

  const std::uint64_t cap_;
  // Slots [0, threads_) run on threads, [threads_, slots_) as coroutines.
  const std::uint64_t threads_;
  const std::uint64_t slots_;
  std::atomic<bool> coroutines_counted_{false};
  // Per lane, an exponentially weighted mean of the attempts' durations,
  // each new attempt weighing 1/16; 0 until the first one.
  std::atomic<std::int64_t> mean_ns_[kLanes] = {0, 0};
  // Per slot, when its running attempt started (0: none runs).
  std::unique_ptr<std::atomic<std::int64_t>[]> started_ns_;
  // Per slot of the threads' lane, whether it is down; and how many are.
  std::unique_ptr<std::atomic<bool>[]> down_;
  std::atomic<std::uint64_t> down_count_{0};
  sync::Notify* wake_ = nullptr;
};

}  // namespace tovrin::scheduler
