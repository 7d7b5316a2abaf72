// SPDX-License-Identifier: Apache-2.0
// Notify: a wake-up signal with one stored permit. notify_one() hands the
// wake-up to the longest-waiting thread, or, when nobody waits, stores a
// single permit that the next wait() consumes at once. Permits never
// accumulate past one, so a burst of notifications while the waiter is busy
// costs it one extra loop, not one per notification. This is how background
// threads learn "there may be work" (completions, new jobs, shutdown)
// without polling; the waiter re-checks its own state after every wake-up.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/sync/deadline.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

// THREAD SAFETY: every member is guarded by mu_; each waiter sleeps on its
// own condition variable, linked into a FIFO list under mu_.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // REQUIRES: no thread is waiting.
  ~Notify() = default;

  // Wakes the oldest waiter, or stores the permit when none waits (a no-op
  // if one is already stored). Any thread. Cannot fail.
  void notify_one() EXCLUDES(mu_);

  // Wakes every thread waiting now; stores no permit, so a later wait()
  // still blocks. Meant for shutdown. Any thread. Cannot fail.
  void notify_waiters() EXCLUDES(mu_);

  // Blocks until notified; returns at once when a permit is stored
  // (consuming it).
  void wait() EXCLUDES(mu_);

  // Consumes the stored permit if there is one; never blocks.
  bool try_wait() EXCLUDES(mu_);

  // True when notified (or a permit was stored) before the deadline; false
  // on timeout, with no permit consumed and no wake-up lost: a notification
  // racing the timeout either reaches this waiter (true) or is stored.
  bool wait_until(Deadline deadline) EXCLUDES(mu_);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) EXCLUDES(mu_) {
    return wait_until(deadline_after(d));
  }

  // Threads blocked in a wait now (tests).
  std::size_t TEST_waiter_count() EXCLUDES(mu_);

 private:
  struct Waiter;

  bool wait_impl(const Deadline* deadline) EXCLUDES(mu_);
  void unlink(Waiter* w) REQUIRES(mu_);

  Mutex mu_;
  bool permit_ GUARDED_BY(mu_) = false;
  // Waiters in arrival order; nodes live on the waiting threads' stacks.
  Waiter* head_ GUARDED_BY(mu_) = nullptr;
  Waiter* tail_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace tovrin::sync
