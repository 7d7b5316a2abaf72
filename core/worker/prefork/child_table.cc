// SPDX-License-Identifier: Apache-2.0
// The prefork pool's per-child writers and process handles.
#include "core/worker/prefork/child_table.h"

#include <cstdlib>
#include <utility>

#include "core/protocol/frames.h"
#include "core/worker/prefork/child_reaper.h"

namespace tovrin::worker::prefork {

// Keeps two separately locked records for each child index: the link, with the writer, phase and
// generation, and the process, with the handle to signal and reap. launch() stamps both with one
// new generation, and calls that pass a generation back do nothing once it has been replaced.
// Hellos, job hand-overs and deaths change the link, together with the child's slot where one is
// involved. Signals and reaping go through the process record, or through the reaper thread when
// the caller must not wait for the death.
std::string child_name(std::size_t i) {
  return "prefork child " + std::to_string(i);
}

ChildTable::ChildTable(std::size_t n)
    : n_(n), links_(new Link[n]), processes_(new Process[n]) {}

// Const, yet it returns a mutable reference: the arrays hang off pointers, so const queries can
// still lock the mutex inside.
ChildTable::Link& ChildTable::link(std::size_t i) const {
  if (i >= n_) std::abort();  // a programming error
  return links_[i];
}

ChildTable::Process& ChildTable::process(std::size_t i) const {
  if (i >= n_) std::abort();
  return processes_[i];
}

namespace {

std::int64_t steady_ns(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

}  // namespace

// Leaves restart_at_ns alone. launch() has zeroed it, so a child that dies after its hello may be
// restarted at once; only the two fail_ methods set a delay.
void ChildTable::mark_dead(Link& l) {
  l.mu.assert_held();
  l.phase.store(kDead, std::memory_order_release);
  l.input.reset();
}

std::uint64_t ChildTable::launch(std::size_t i, ChildProcess child) {
  std::uint64_t generation = 0;
  {
    Link& l = link(i);
    MutexLock lock(l.mu);
    // The first launch gives 1, which keeps 0 free to mean "none". After a restart gives 2, a late
    // retire(i, 1) finds 2 here and changes nothing.
    generation = ++l.generation;
    l.input.reset();
    l.restart_at_ns.store(0, std::memory_order_relaxed);
    l.phase.store(kStarting, std::memory_order_release);
  }
  Process& p = process(i);
  // Carried out of the block so that killing an old process happens after the process lock is
  // released.
  std::optional<ChildProcess> old;
  {
    MutexLock lock(p.mu);
    old = std::move(p.process);
    p.process = child;
    p.generation = generation;
  }
  // The pool retires and reaps a child before it restarts it, so an old
  // handle is already reaped; one that is not is reaped here, never leaked.
  if (old) kill_child(*old);
  return generation;
}

bool ChildTable::go_live(std::size_t i, std::uint64_t generation,
                         std::unique_ptr<ChildInput> input,
                         const HelloClaims& claims, SlotTable& slots) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  // Read under the lock the shutdown takes to tell each child: a child that
  // goes live here is told, one that comes later is not wanted.
  if (l.generation != generation || closing() ||
      l.phase.load(std::memory_order_relaxed) != kStarting) {
    return false;
  }
  // The count and the claims are written before the release store of kLive, so a thread that sees
  // live() return true also sees this incarnation's values, although it reads the claims relaxed
  // and without the lock.
  hellos_.fetch_add(1, std::memory_order_acq_rel);
  l.input = std::move(input);
  l.hello_generation = generation;
  l.lease_capable.store(claims.lease_capable, std::memory_order_relaxed);
  l.steps_capable.store(claims.steps_capable, std::memory_order_relaxed);
  l.says_start.store(claims.says_start, std::memory_order_relaxed);
  l.phase.store(kLive, std::memory_order_release);
  slots.up(i);
  return true;
}

void ChildTable::fail_start(std::size_t i, std::uint64_t generation,
                            MonoTime restart_at) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  // A reader that comes late must not mark a newer incarnation dead, nor one that already went
  // live. The slot needs no change here, since only go_live() counts it up.
  if (l.generation != generation ||
      l.phase.load(std::memory_order_relaxed) != kStarting) {
    return;
  }
  // Stored before mark_dead(), whose release store of the phase publishes it: restart_at() that
  // sees kDead also sees this time.
  l.restart_at_ns.store(steady_ns(restart_at), std::memory_order_relaxed);
  mark_dead(l);
}

// Takes no generation because the failed launch recorded none; the link keeps the number of the
// incarnation before it.
void ChildTable::fail_launch(std::size_t i, MonoTime restart_at) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  l.restart_at_ns.store(steady_ns(restart_at), std::memory_order_relaxed);
  mark_dead(l);
}

bool ChildTable::live(std::size_t i) const {
  return link(i).phase.load(std::memory_order_acquire) == kLive;
}

bool ChildTable::starting(std::size_t i) const {
  return link(i).phase.load(std::memory_order_acquire) == kStarting;
}

bool ChildTable::restart_due(std::size_t i, MonoTime now) const {
  const std::optional<MonoTime> at = restart_at(i);
  return at && *at <= now;
}

// A stored 0 comes back as the steady clock's epoch, not as none, and restart_due() then finds it
// already past. None means the child is live or starting.
std::optional<MonoTime> ChildTable::restart_at(std::size_t i) const {
  const Link& l = link(i);
  const Phase phase = l.phase.load(std::memory_order_acquire);
  if (phase != kDead && phase != kNone) return std::nullopt;
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
      std::chrono::nanoseconds(
          l.restart_at_ns.load(std::memory_order_relaxed))));
}

bool ChildTable::said_hello(std::size_t i) const {
  Link& l = link(i);
  MutexLock lock(l.mu);
  // Both numbers start at 0, so without the first test a child that was never launched would count
  // as having said hello.
  return l.generation != 0 && l.hello_generation == l.generation;
}

std::uint64_t ChildTable::generation(std::size_t i) const {
  Link& l = link(i);
  MutexLock lock(l.mu);
  return l.generation;
}

std::optional<pid_t> ChildTable::running_pid(std::size_t i) const {
  Process& p = process(i);
  MutexLock lock(p.mu);
  // Once a child is reaped the kernel may give its pid to another process, so a handle that has
  // exited yields none.
  if (!p.process || p.process->exited()) return std::nullopt;
  return p.process->pid;
}

bool ChildTable::lease_capable(std::size_t i) const {
  return link(i).lease_capable.load(std::memory_order_relaxed);
}

bool ChildTable::steps_capable(std::size_t i) const {
  return link(i).steps_capable.load(std::memory_order_relaxed);
}

bool ChildTable::says_start(std::size_t i) const {
  return link(i).says_start.load(std::memory_order_relaxed);
}

std::optional<ChildSlot> ChildTable::retire(std::size_t i,
                                            std::uint64_t generation,
                                            SlotTable& slots) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  if (l.generation != generation) return std::nullopt;
  mark_dead(l);
  slots.down(i);
  return slots.take_generation(i, generation);
}

std::optional<ChildSlot> ChildTable::expire(std::size_t i, MonoTime now,
                                            SlotTable& slots) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  std::optional<ChildSlot> slot = slots.take_if_expired(i, now);
  // A slot left by an earlier incarnation is still returned, but the current child stays live:
  // with slot generation 3 and link generation 4, the job is taken and child 4 is untouched.
  if (slot && slot->generation == l.generation) {
    l.expired_generation.store(l.generation, std::memory_order_release);
    mark_dead(l);
    slots.down(i);
  }
  return slot;
}

std::optional<ChildProcess> ChildTable::kill(std::size_t i,
                                             std::uint64_t generation) {
  Process& p = process(i);
  MutexLock lock(p.mu);
  if (!p.process || p.generation != generation) return std::nullopt;
  // Not waited for here, under the lock the shutdown needs.
  if (p.killed_generation == generation) return std::nullopt;
  // The handle stays in the record, unlike in abandon() and release_killed(), so later calls for
  // this generation still find it.
  kill_child(*p.process);
  return p.process;
}

void ChildTable::end_by_pool(std::size_t i, std::uint64_t generation) {
  Process& p = process(i);
  MutexLock lock(p.mu);
  if (!p.process || p.generation != generation) return;
  // Set even when signal_kill() got there first, so that ended_by_pool() holds whichever of the
  // two sent the signal.
  p.pool_killed_generation = generation;
  if (p.killed_generation == generation) return;  // the reaper has it
  kill_child(*p.process);
}

bool ChildTable::ended_by_pool(std::size_t i, std::uint64_t generation) const {
  // The mark left by expire() is read first and without a lock, because the process lock below can
  // be held for as long as a reap takes.
  if (generation != 0 &&
      link(i).expired_generation.load(std::memory_order_acquire) ==
          generation) {
    return true;
  }
  Process& p = process(i);
  MutexLock lock(p.mu);
  return generation != 0 && p.pool_killed_generation == generation;
}

void ChildTable::abandon(std::size_t i, std::uint64_t generation) {
  std::optional<ChildProcess> dropped;
  {
    Process& p = process(i);
    MutexLock lock(p.mu);
    if (!p.process || p.generation != generation) return;
    dropped = std::move(p.process);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // empties the record. From here exited() returns true, even while the child is still dying.
    p.process.reset();
  }
  // Its dying must not hold up this process: lowest priority, and the
  // reaper waits for it.
  lower_priority(*dropped);
  signal_child(*dropped);
  reap_later(*dropped);
}

bool ChildTable::tell_shutdown(Link& l) {
  l.mu.assert_held();
  // Told once: the watchdog tells the children at the stop's start, the
  // shutdown again at its end.
  if (!l.input || l.shutdown_generation == l.generation) return false;
  // Recorded before the write and whatever its result, so a failed write is not tried again and
  // shutdown_sent() reports it as sent.
  l.shutdown_generation = l.generation;
  protocol::write_scheduler_frame(
      l.input->writer(),
      protocol::SchedulerMessage(protocol::SchedulerMessage::Shutdown{}), {})
      .ignore_error();  // a child that is gone needs no shutdown
  return true;
}

bool ChildTable::send_shutdown(std::size_t i) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  return tell_shutdown(l);
}

std::optional<bool> ChildTable::send_shutdown_unless_busy(std::size_t i) {
  Link& l = link(i);
  // None means the lock was busy and is worth another try; false means there was no input or the
  // child had been told already.
  if (!l.mu.try_lock()) return std::nullopt;
  const bool told = tell_shutdown(l);
  l.mu.unlock();
  return told;
}

bool ChildTable::shutdown_sent(std::size_t i, std::uint64_t generation) const {
  Link& l = link(i);
  MutexLock lock(l.mu);
  return generation != 0 && l.shutdown_generation == generation;
}

bool ChildTable::exited(std::size_t i) {
  Process& p = process(i);
  MutexLock lock(p.mu);
  return !p.process || child_exited(*p.process);
}

bool ChildTable::signal_kill(std::size_t i) {
  Process& p = process(i);
  MutexLock lock(p.mu);
  // Checked under the same lock as the signal, so no other method here can reap the child in
  // between and leave the signal to hit a reused pid.
  if (!p.process || child_exited(*p.process)) return false;
  p.killed_generation = p.generation;
  // Nobody waits for it to die: its dying must not hold up this process.
  lower_priority(*p.process);
  signal_child(*p.process);
  return true;
}

bool ChildTable::killed_at_shutdown(std::size_t i,
                                    std::uint64_t generation) const {
  Process& p = process(i);
  MutexLock lock(p.mu);
  return generation != 0 && p.killed_generation == generation;
}

bool ChildTable::release_killed(std::size_t i) {
  std::optional<ChildProcess> dying;
  {
    Process& p = process(i);
    MutexLock lock(p.mu);
    // An installed process has generation 1 or more, so a killed_generation still at 0 never
    // matches it.
    if (!p.process || p.killed_generation != p.generation) return false;
    dying = std::move(p.process);
    // killed_generation is kept, so killed_at_shutdown() still answers true for this incarnation
    // after the handle is gone.
    p.process.reset();
  }
  // Outside the lock: a reaper that cannot start a thread reaps here.
  reap_later(*dying);
  return true;
}

// Holds the process lock through the grace period, so other calls on this child's process wait
// until it ends.
bool ChildTable::stop(std::size_t i, std::chrono::milliseconds grace) {
  Process& p = process(i);
  MutexLock lock(p.mu);
  if (!p.process) return false;
  stop_child(*p.process, grace);
  return true;
}

// Unlike retire(), leaves the slot alone. The generation is unchanged, so a later retire() can
// still take the job.
void ChildTable::close_input(std::size_t i) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  mark_dead(l);
}

}  // namespace tovrin::worker::prefork
