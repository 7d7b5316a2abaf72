// SPDX-License-Identifier: Apache-2.0
// The per-child tables of the prefork pool besides the slots: each child's
// standard-input writer (with its liveness) and its process handle, and the
// state the pool's threads share (PoolState).
//
// Incarnations: every launch of child i records a new generation. A
// reader, a slot and a kill all name the generation they belong to, so a
// reader of a child that was already replaced can neither take the new
// child's job nor kill the new process.
//
// Phases of one child index (each incarnation goes through them once):
//
//     none/dead --launch (pool thread)--> starting
//     starting  --go_live (its reader, at the hello; not once the pool
//                 has begun closing)--> live
//     starting  --fail_start (its reader: no hello, or a bad one, or not
//                 wanted any more)--> dead
//     live      --retire / expire / a broken write / close_input--> dead
//
// A starting child has its process here but no input: nothing can be
// written to it, and no job is placed on it, until its hello. It is live
// from go_live() until retire() or expire() marks it dead. Both mark it
// under the child's writer lock, and dispatch places a job only under that
// lock after checking liveness, so no job is ever handed to a child that
// is being killed. A dead child is launched again once its restart_due().
//
// Readiness: a child's slot is down (SlotTable::down: the scheduler claims
// no job for it) from the pool's start, and from the moment the child is
// marked dead, until its next incarnation says hello: go_live counts it up
// under the writer lock, so a child that died is never counted ready.
//
// THREAD SAFETY: per child, a writer mutex and a process mutex, each with
// its own fields. Order where two are held: writer, then slot (SlotTable's
// entry mutex). The process mutex is taken alone, and is held across the
// blocking reap of a kill or stop. Nothing here takes the GIL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/byte_stream.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/child_process.h"
#include "core/worker/prefork/job_buffer.h"
#include "core/worker/prefork/pending_cancels.h"
#include "core/worker/prefork/slot_table.h"
#include "core/worker/worker_pool.h"

namespace tovrin::worker::prefork {

// How long the pool waits before it launches again, by itself, a child
// whose start failed (an application that no longer imports, a hello that
// did not come).
inline constexpr std::chrono::milliseconds kRestartRetry{1000};

class ChildTable {
 public:
  explicit ChildTable(std::size_t n);
  ChildTable(const ChildTable&) = delete;
  ChildTable& operator=(const ChildTable&) = delete;

  std::size_t size() const { return n_; }

  // Records a new incarnation of child i, just launched (starting from now
  // on), and returns its generation. Called by the pool thread only, while
  // i is not live or starting.
  std::uint64_t launch(std::size_t i, ChildProcess process);
  // Incarnation `generation` said hello: installs its input and claims and
  // counts its slot up. False (nothing changed) when it is no longer the
  // starting incarnation (the pool is closing, or it was replaced).
  bool go_live(std::size_t i, std::uint64_t generation,
               std::unique_ptr<ChildInput> input, const HelloClaims& claims,
               SlotTable& slots);
  // Incarnation `generation` did not get through its hello: it is dead,
  // and launched again no sooner than `restart_at`. Cannot fail.
  void fail_start(std::size_t i, std::uint64_t generation, MonoTime restart_at);
  // Child i could not even be launched: tried again no sooner than
  // `restart_at`. Pool thread; cannot fail.
  void fail_launch(std::size_t i, MonoTime restart_at);
  // Lock-free snapshots: child i has said hello and is not marked dead; it
  // is launched and has not said hello yet.
  bool live(std::size_t i) const;
  bool starting(std::size_t i) const;
  // Child i is neither live nor starting, and may be launched at `now`.
  bool restart_due(std::size_t i, MonoTime now) const;
  // When dead child i may be launched again (none: not dead, or at once).
  std::optional<MonoTime> restart_at(std::size_t i) const;
  // Whether the current incarnation of child i said hello (it may have
  // died since).
  bool said_hello(std::size_t i) const;
  // The claims of child i's live incarnation (lock-free snapshots).
  bool lease_capable(std::size_t i) const;
  bool steps_capable(std::size_t i) const;
  // The child says when each job's body begins and returns.
  bool says_start(std::size_t i) const;
  // How many incarnations have said hello over the table's life.
  std::uint64_t hellos() const {
    return hellos_.load(std::memory_order_acquire);
  }
  // An incarnation was killed for not saying hello within its bound (a
  // hung or slow import, not a failed one), before its fail_start.
  void count_overdue_start() {
    overdue_starts_.fetch_add(1, std::memory_order_acq_rel);
  }
  // How many starts were cut at the hello bound over the table's life.
  std::uint64_t overdue_starts() const {
    return overdue_starts_.load(std::memory_order_acquire);
  }
  // The pool's shutdown has begun: no starting child goes live any more.
  void begin_closing() { closing_.store(true); }
  bool closing() const { return closing_.load(); }
  // The current generation of child i (0 before the first launch).
  std::uint64_t generation(std::size_t i) const;
  // The process id of child i's current incarnation while it runs.
  std::optional<pid_t> running_pid(std::size_t i) const;

  // Marks incarnation `generation` of child i dead and closes its input,
  // then takes that incarnation's slot, both under the writer lock. The
  // slot, if any, is the caller's to report. No-op (none) for a replaced
  // incarnation.
  std::optional<ChildSlot> retire(std::size_t i, std::uint64_t generation,
                                  SlotTable& slots);
  // The watchdog's take: under child i's writer lock, takes the slot when
  // its deadline has passed and marks the slot's incarnation dead (and
  // ended by the pool, before its input is dropped).
  std::optional<ChildSlot> expire(std::size_t i, MonoTime now,
                                  SlotTable& slots);
  // The watchdog ends incarnation `generation` of child i for a job past
  // its bound (ended_by_pool then tells its reader and the restart that
  // the death was the pool's own, said by the watchdog), and SIGKILLs and
  // reaps it. Cannot fail.
  void end_by_pool(std::size_t i, std::uint64_t generation);
  bool ended_by_pool(std::size_t i, std::uint64_t generation) const;
  // SIGKILL and reap incarnation `generation` of child i (nothing when it
  // was replaced or has been reaped, or when signal_kill killed it: the
  // reaper reaps it then). Returns the process as it ended.
  std::optional<ChildProcess> kill(std::size_t i, std::uint64_t generation);
  // SIGKILL incarnation `generation` of child i and hand it to the reaper
  // without waiting for it (a stop does not wait for a child it no longer
  // wants). Cannot fail.
  void abandon(std::size_t i, std::uint64_t generation);

  // Runs `fn(writer)` under child i's writer lock when incarnation
  // `generation` is live; false (fn not run) otherwise. A writer left broken
  // by fn stays broken: the reader's end of the child retires it.
  template <class Fn>
  bool with_writer(std::size_t i, std::uint64_t generation, Fn fn);
  // What a dispatch's writer function did.
  enum class Write : std::uint8_t {
    kWritten,  // the job's frames are in the child's pipe
    kRefused,  // nothing written: the job must not start (the start gate)
    kBroken,   // a write failed: the child's pipe is broken
  };
  enum class Placed : std::uint8_t {
    kSent,         // slot placed and fn wrote the job
    kRefused,      // fn refused it: the slot is free again, the child live
    kUnavailable,  // not live, or its slot is busy: nothing changed
    kFailed,       // fn's write failed: the child is marked dead
  };
  // Dispatch: under child i's writer lock, when it is live and free, places
  // `slot` (stamped with the live generation and whether that incarnation
  // says when bodies begin: then its timeout waits for the body's start,
  // and its deadline is dropped) and runs `fn(writer)`. A
  // refusal takes the slot back and leaves the child as it was. When a
  // write fails, the child is marked dead (its pipe is broken) and its slot
  // is taken back into *unsent (left empty when the child's reader took it
  // first: the reader reports it then).
  template <class Fn>
  Placed dispatch(std::size_t i, ChildSlot slot, SlotTable& slots, Fn fn,
                  std::optional<ChildSlot>* unsent);

  // Shutdown steps, each child by itself: write `shutdown` frames; stop
  // the processes with a grace period; close the inputs.
  bool send_shutdown(std::size_t i);
  // send_shutdown without waiting for the writer lock: none when a write to
  // the child holds it (a large job's frame to a child that reads slowly,
  // or not at all).
  std::optional<bool> send_shutdown_unless_busy(std::size_t i);
  // Whether incarnation `generation` of child i was sent a shutdown frame.
  bool shutdown_sent(std::size_t i, std::uint64_t generation) const;
  // A non-blocking look: true when child i has no process running (none
  // installed, or it has exited; its status is then kept).
  bool exited(std::size_t i);
  // The end of a shutdown: sends SIGKILL to child i's process unless it
  // has exited, and returns without waiting (true when it signalled): a
  // caller that ends many signals them all before it reaps any (stop), so
  // they die side by side.
  bool signal_kill(std::size_t i);
  // Whether incarnation `generation` of child i was killed by signal_kill:
  // its reader reports its job without waiting for it to die.
  bool killed_at_shutdown(std::size_t i, std::uint64_t generation) const;
  // Hands child i's process, when signal_kill killed it, to the process's
  // reaper (child_reaper.h) and forgets it: nobody here waits for it to
  // die. True when it did.
  bool release_killed(std::size_t i);
  // True when a process was there to stop.
  bool stop(std::size_t i, std::chrono::milliseconds grace);
  void close_input(std::size_t i);

 private:
  enum Phase : std::uint8_t { kNone, kStarting, kLive, kDead };
  struct Link {
    Mutex mu;
    std::unique_ptr<ChildInput> input GUARDED_BY(mu);
    std::uint64_t generation GUARDED_BY(mu) = 0;
    // The incarnation that said hello last (0: none).
    std::uint64_t hello_generation GUARDED_BY(mu) = 0;
    // The incarnation that was sent a shutdown frame (0: none).
    std::uint64_t shutdown_generation GUARDED_BY(mu) = 0;
    // The atomics are written under mu and read without it.
    std::atomic<Phase> phase{kNone};
    std::atomic<bool> lease_capable{false};
    std::atomic<bool> steps_capable{false};
    std::atomic<bool> says_start{false};
    // The incarnation the watchdog expired (0: none). Marked before its
    // input is dropped: a child that then leaves on its own reads as the
    // pool's end, not as a crash.
    std::atomic<std::uint64_t> expired_generation{0};
    // Steady-clock nanoseconds before which a dead child is not launched
    // again (0: at once).
    std::atomic<std::int64_t> restart_at_ns{0};
  };
  // Marks the link's incarnation dead and drops its input. REQUIRES l.mu.
  static void mark_dead(Link& l) REQUIRES(l.mu);
  // Writes the shutdown frame to the link's incarnation unless it was told
  // already; true when written. REQUIRES l.mu.
  static bool tell_shutdown(Link& l) REQUIRES(l.mu);
  struct Process {
    Mutex mu;
    std::optional<ChildProcess> process GUARDED_BY(mu);
    std::uint64_t generation GUARDED_BY(mu) = 0;
    // The incarnation that signal_kill ended (0: none).
    std::uint64_t killed_generation GUARDED_BY(mu) = 0;
    // The incarnation that end_by_pool ended (0: none).
    std::uint64_t pool_killed_generation GUARDED_BY(mu) = 0;
  };

  Link& link(std::size_t i) const;
  Process& process(std::size_t i) const;

  std::size_t n_;
  std::unique_ptr<Link[]> links_;
  std::unique_ptr<Process[]> processes_;
  std::atomic<std::uint64_t> hellos_{0};
  std::atomic<std::uint64_t> overdue_starts_{0};
  std::atomic<bool> closing_{false};
};

template <class Fn>
bool ChildTable::with_writer(std::size_t i, std::uint64_t generation, Fn fn) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  if (!l.input || l.generation != generation ||
      l.phase.load(std::memory_order_relaxed) != kLive) {
    return false;
  }
  fn(l.input->writer());
  return true;
}

template <class Fn>
ChildTable::Placed ChildTable::dispatch(std::size_t i, ChildSlot slot,
                                        SlotTable& slots, Fn fn,
                                        std::optional<ChildSlot>* unsent) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  if (!l.input || l.phase.load(std::memory_order_relaxed) != kLive) {
    return Placed::kUnavailable;
  }
  slot.generation = l.generation;
  slot.says_start = l.says_start.load(std::memory_order_relaxed);
  if (slot.says_start) slot.deadline.reset();
  if (!slots.place(i, std::move(slot))) return Placed::kUnavailable;
  switch (fn(l.input->writer())) {
    case Write::kWritten:
      return Placed::kSent;
    case Write::kRefused:
      // Nothing reached the child: it is as free and as live as before.
      slots.release_generation(i, l.generation);
      return Placed::kRefused;
    case Write::kBroken:
      break;
  }
  // The pipe is broken: nothing more can be sent to this incarnation.
  mark_dead(l);
  slots.down(i);
  *unsent = slots.take_generation(i, l.generation);
  return Placed::kFailed;
}

// How the pool's log lines name child i.
std::string child_name(std::size_t i);

// What the pool shares with its readers, watchdog and cancel router.
struct PoolState {
  explicit PoolState(std::size_t n, std::size_t buffered = 0,
                     std::shared_ptr<scheduler::ClaimAhead> attempts = nullptr)
      : slots(n, std::move(attempts)), children(n), buffer(buffered) {}
  SlotTable slots;
  ChildTable children;
  JobBuffer buffer;
  PendingCancels cancels;
  // The worker's start gate (WorkerPool::set_may_start), asked as a job's
  // frame is about to go to a child that does not say when its bodies
  // begin, and how a job it refuses goes back. Set before the pool's
  // threads start; none: every job may start.
  std::function<bool(const std::string&)> may_start;
  // The scheduler's side of a hand-off to a child that says when its
  // bodies begin (WorkerPool::set_attempt_hooks): its gate, asked as the
  // frame is about to go, then the body's start and return.
  WorkerPool::AttemptHooks hooks;
  GiveBack give_back;
};

}  // namespace tovrin::worker::prefork
