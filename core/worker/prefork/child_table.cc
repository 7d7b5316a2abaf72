// SPDX-License-Identifier: Apache-2.0
// The prefork pool's per-child writers and process handles.
#include "core/worker/prefork/child_table.h"

#include <cstdlib>
#include <utility>

#include "core/protocol/frames.h"
#include "core/worker/prefork/child_reaper.h"

namespace tovrin::worker::prefork {

std::string child_name(std::size_t i) {
  return "prefork child " + std::to_string(i);
}

ChildTable::ChildTable(std::size_t n)
    : n_(n), links_(new Link[n]), processes_(new Process[n]) {}

ChildTable::Link& ChildTable::link(std::size_t i) const {
  if (i >= n_) std::abort();  // a programming error
  return links_[i];
}

ChildTable::Process& ChildTable::process(std::size_t i) const {
  if (i >= n_) std::abort();
  return processes_[i];
}

std::uint64_t ChildTable::install(std::size_t i,
                                  std::unique_ptr<ChildInput> input,
                                  ChildProcess child) {
  std::uint64_t generation = 0;
  {
    Link& l = link(i);
    MutexLock lock(l.mu);
    generation = ++l.generation;
    l.input = std::move(input);
    l.live.store(true, std::memory_order_release);
  }
  Process& p = process(i);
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

bool ChildTable::live(std::size_t i) const {
  return link(i).live.load(std::memory_order_acquire);
}

bool ChildTable::mark_ready(std::size_t i, SlotTable& slots) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  if (!l.live.load(std::memory_order_relaxed)) return false;
  slots.up(i);
  return true;
}

std::uint64_t ChildTable::generation(std::size_t i) const {
  Link& l = link(i);
  MutexLock lock(l.mu);
  return l.generation;
}

std::optional<pid_t> ChildTable::running_pid(std::size_t i) const {
  Process& p = process(i);
  MutexLock lock(p.mu);
  if (!p.process || p.process->exited()) return std::nullopt;
  return p.process->pid;
}

std::optional<ChildSlot> ChildTable::retire(std::size_t i,
                                            std::uint64_t generation,
                                            SlotTable& slots) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  if (l.generation != generation) return std::nullopt;
  l.live.store(false, std::memory_order_release);
  slots.down(i);
  l.input.reset();
  return slots.take_generation(i, generation);
}

std::optional<ChildSlot> ChildTable::expire(std::size_t i, MonoTime now,
                                            SlotTable& slots) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  std::optional<ChildSlot> slot = slots.take_if_expired(i, now);
  if (slot && slot->generation == l.generation) {
    l.live.store(false, std::memory_order_release);
    slots.down(i);
    l.input.reset();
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
  kill_child(*p.process);
  return p.process;
}

bool ChildTable::send_shutdown(std::size_t i) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  // Told once: the watchdog tells the children at the stop's start, the
  // shutdown again at its end.
  if (!l.input || l.shutdown_generation == l.generation) return false;
  l.shutdown_generation = l.generation;
  protocol::write_scheduler_frame(
      l.input->writer(),
      protocol::SchedulerMessage(protocol::SchedulerMessage::Shutdown{}), {})
      .ignore_error();  // a child that is gone needs no shutdown
  return true;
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
    if (!p.process || p.killed_generation != p.generation) return false;
    dying = std::move(p.process);
    p.process.reset();
  }
  // Outside the lock: a reaper that cannot start a thread reaps here.
  reap_later(*dying);
  return true;
}

bool ChildTable::stop(std::size_t i, std::chrono::milliseconds grace) {
  Process& p = process(i);
  MutexLock lock(p.mu);
  if (!p.process) return false;
  stop_child(*p.process, grace);
  return true;
}

void ChildTable::close_input(std::size_t i) {
  Link& l = link(i);
  MutexLock lock(l.mu);
  l.live.store(false, std::memory_order_release);
  l.input.reset();
}

}  // namespace tovrin::worker::prefork
