// SPDX-License-Identifier: Apache-2.0
// The prefork pool's two threads that act on running jobs from outside the
// dispatch loop.
//
// Watchdog ("tovrin-prefork-watchdog"): every period (250 ms) it takes the
// slots whose deadline has passed, in child-index order; for each it marks
// the child dead (under the child's writer lock, with the take), kills and
// reaps it, and reports "job timed out after {timeout_ms}ms" with
// should_retry and timed_out true. The dispatch loop restarts the child.
// Once the worker's stop has begun (woken at once by nudge()) it tells
// every child to shut down, once: the dispatch loop may be held by a large
// payload's read until the stop's deadline, and the children must not wait
// for it to learn of the stop (an idle one leaves then, a busy one after
// its job). It ends when stopped (at once, not at its next tick) or when
// the result channel is closed.
//
// Cancel router ("tovrin-prefork-cancel-router"): takes job ids from the
// pool's cancel channel (FIFO), finds the child running each and writes it
// a cancel frame under that child's writer lock; a job no child runs is
// dropped silently. It ends when the channel has no sender left.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/child_table.h"

namespace tovrin::worker::prefork {

// The watchdog's stop signal; stop() wakes a sleeping watchdog at once,
// and so does nudge() (the worker's stop has begun) without stopping it.
class WatchdogStop {
 public:
  void stop() EXCLUDES(mu_);
  void nudge() EXCLUDES(mu_);
  bool stopped() EXCLUDES(mu_);
  // Sleeps up to `d`, or until nudged; true when stopped.
  bool wait_for(std::chrono::milliseconds d) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool nudged_ GUARDED_BY(mu_) = false;
};

// One scan at `now`: kills and reports every expired job. False when the
// result channel is closed. Watchdog thread (or a test).
bool watchdog_scan(PoolState& state,
                   const sync::Sender<scheduler::JobResult>& results,
                   MonoTime now);

// `stopping` says whether the worker's stop has begun.
void watchdog_main(std::shared_ptr<PoolState> state,
                   sync::Sender<scheduler::JobResult> results,
                   std::shared_ptr<WatchdogStop> stop,
                   std::chrono::milliseconds period,
                   std::function<bool()> stopping);

// Forwards each cancel to the child running its job; a job still waiting
// in the pool's buffer is taken out and reported Cancelled.
void cancel_router_main(std::shared_ptr<PoolState> state,
                        sync::Sender<scheduler::JobResult> results,
                        sync::Receiver<std::string> cancels);

// Start the named threads; throw std::system_error when they cannot start.
std::thread start_watchdog(std::shared_ptr<PoolState> state,
                           sync::Sender<scheduler::JobResult> results,
                           std::shared_ptr<WatchdogStop> stop,
                           std::chrono::milliseconds period,
                           std::function<bool()> stopping);
std::thread start_cancel_router(std::shared_ptr<PoolState> state,
                                sync::Sender<scheduler::JobResult> results,
                                sync::Receiver<std::string> cancels);

}  // namespace tovrin::worker::prefork
