// SPDX-License-Identifier: Apache-2.0
// The slot table: per prefork child, the one job it is running (a child runs
// one job at a time). The pool, the readers and the watchdog meet here.
//
// Slot lifecycle (per child index i)
//
//     empty --place (dispatch, under i's writer lock)--> busy
//     busy  --take_answered (reader: the answer for this job and lease)-->
//     empty busy  --take_generation (reader at the child's end; restart)-->
//     empty busy  --take_if_expired (watchdog, under i's writer lock)--> empty
//     busy  --take (dispatch: the job could not be written)--> empty
//     busy  --release_generation (dispatch: the start gate refused it)-->
//     empty
//
// A busy slot of a child that says when its bodies begin (it claimed
// "started") is first handing off: the frame's transfer and the payload's
// decode are no part of the attempt. begin (reader: the child's "started")
// makes it begun, and its timeout counts from there; returned (the child's
// "returned") stops the body's clock, and its answer is then bounded by
// kAnswerBound. A hand-off past its bound is marked overdue by the
// watchdog (mark_handoff_overdue), which kills the child: the slot then
// goes with the child's end, its job never begun.
//
// Exactly-once rule: whoever takes a busy slot reports one outcome for its
// job (the answer, a timeout, a retryable failure), except a refused answer
// under an outdated lease, whose attempt the scheduler has already replaced.
// A busy slot is never overwritten: place() refuses it.
//
// Each entry has its own mutex; an operation locks one entry at a time. The
// busy flag is also kept in an atomic so the dispatcher can choose a child
// without taking any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/scheduler/claim_ahead.h"
#include "core/scheduler/job_result.h"
#include "core/util/thread_annotations.h"

namespace tovrin::worker::prefork {

using MonoTime = std::chrono::steady_clock::time_point;

// The job a child is running, as it was dispatched.
struct ChildSlot {
  std::string job_id;
  std::string task_name;
  // When the attempt's clock started: the hand-off, then (for a child that
  // says so) the body's start.
  MonoTime started_at{};
  // When the attempt runs out: its clock's start + timeout_ms when
  // timeout_ms > 0 (and representable); none while a child that says when
  // its body begins has not begun it.
  std::optional<MonoTime> deadline;
  std::int64_t timeout_ms = 0;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  // The lease of this dispatch (none when the scheduler had none for it).
  // Sent with the job to a child that claimed "lease"; outcomes, relayed
  // frames and step commits of the dispatch carry it.
  std::optional<std::string> lease;
  // Which incarnation of the child received the job (restarts count up).
  std::uint64_t generation = 0;
  // The child says when the body begins: until begun, the job is being
  // handed off, and must begin by handoff_deadline.
  bool says_start = false;
  bool begun = false;
  MonoTime handoff_deadline{};
  // The watchdog killed the child for a hand-off past its bound.
  bool handoff_overdue = false;
  // The child said the body returned, at this instant: its answer follows.
  std::optional<MonoTime> returned_at;
  // The payload's size (what its hand-off moves).
  std::size_t payload_bytes = 0;
};

// How long a child may take to answer once its body has returned (the
// result's encoding and transfer).
inline constexpr std::chrono::milliseconds kAnswerBound{60000};

// How long a child that says when its bodies begin may take from the
// job's hand-off to its body's start: the frame's transfer and the
// payload's decode, kHandoffBoundBase plus kHandoffBoundPerMiB for each
// MiB of payload (begun or not), or what a test set. Cannot fail.
inline constexpr std::chrono::milliseconds kHandoffBoundBase{30000};
inline constexpr std::chrono::milliseconds kHandoffBoundPerMiB{1000};
std::chrono::milliseconds handoff_bound(std::size_t payload_bytes);
// Sets handoff_bound, whatever the payload (0: the built-in bound again),
// for the tests of children that freeze. Any thread.
void TEST_set_handoff_bound_ms(std::int64_t ms);

// The deadline for a job dispatched at `now`, or none when the job has no
// timeout or the sum would overflow. Cannot fail.
std::optional<MonoTime> deadline_after(MonoTime now, std::int64_t timeout_ms);

// The failure reported for a slot's job when the pool ends its attempt:
// retry counters from the slot (as dispatched), wall time from the slot's
// start to now, should_retry true. Cannot fail.
scheduler::JobFailure failure_for_slot(const ChildSlot& slot, std::string error,
                                       bool timed_out);

class SlotTable {
 public:
  // With `attempts`, each child's attempt is told to it as it starts (a
  // slot placed) and ends (the slot emptied), child i as its slot i.
  explicit SlotTable(std::size_t n,
                     std::shared_ptr<scheduler::ClaimAhead> attempts = nullptr);
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  std::size_t size() const { return n_; }

  // Stores `slot` for child i when the entry is empty; false (and nothing
  // changed) when it is busy.
  bool place(std::size_t i, ChildSlot slot);
  // Empties the entry, returning what it held.
  std::optional<ChildSlot> take(std::size_t i);
  // Takes the slot only when it holds `job_id` of incarnation `generation`.
  std::optional<ChildSlot> take_answered(std::size_t i,
                                         const std::string& job_id,
                                         std::uint64_t generation);
  // Empties the slot, as take_answered, without handing it out (an
  // attempt that reports nothing). True when it held the job.
  bool release_answered(std::size_t i, const std::string& job_id,
                        std::uint64_t generation);
  // Empties the slot, when it belongs to incarnation `generation`, without
  // handing it out (a job that never reached the child). True when it did.
  bool release_generation(std::size_t i, std::uint64_t generation);
  // Takes the slot only when it belongs to incarnation `generation`.
  std::optional<ChildSlot> take_generation(std::size_t i,
                                           std::uint64_t generation);
  // Takes the slot when its attempt is over at `now`: its body ran to its
  // deadline without returning, or returned and its answer has not come
  // within kAnswerBound.
  std::optional<ChildSlot> take_if_expired(std::size_t i, MonoTime now);
  // Whether take_if_expired would take the slot now (a look, which takes
  // no writer lock).
  bool expired(std::size_t i, MonoTime now) const;
  // The child says the body of `job_id` (incarnation `generation`) begins
  // at `now`: the slot's attempt and timeout count from here. The slot as
  // it is then, or none when it holds another job or has begun already.
  std::optional<ChildSlot> begin(std::size_t i, const std::string& job_id,
                                 std::uint64_t generation, MonoTime now);
  // The child says that body returned at `now`. False when the slot holds
  // another job or its body has not begun.
  bool returned(std::size_t i, const std::string& job_id,
                std::uint64_t generation, MonoTime now);
  // Marks the slot's hand-off overdue when it has not begun by its bound at
  // `now`, once; the slot as it is then (the caller kills the child).
  std::optional<ChildSlot> mark_handoff_overdue(std::size_t i, MonoTime now);
  std::optional<ChildSlot> clone_slot(std::size_t i) const;
  // The first child whose slot holds `job_id`.
  std::optional<std::size_t> find_job(const std::string& job_id) const;
  // Lock-free: whether child i holds a job (a snapshot).
  bool busy(std::size_t i) const;
  // Lock-free: jobs held by all children (a snapshot).
  std::size_t busy_count() const;
  // Child i can start no job (it is starting, restarting or dead) until
  // up(i): the claim-ahead, when there is one, counts its slot down, so
  // the scheduler claims no job for it. Cannot fail.
  void down(std::size_t i) {
    if (attempts_) attempts_->down(i);
  }
  void up(std::size_t i) {
    if (attempts_) attempts_->up(i);
  }

 private:
  struct Entry {
    mutable Mutex mu;
    std::optional<ChildSlot> slot GUARDED_BY(mu);
    std::atomic<bool> busy{false};  // written under mu
  };

  template <class Pred>
  std::optional<ChildSlot> take_when(std::size_t i, Pred pred);
  template <class Pred>
  bool release_when(std::size_t i, Pred pred);
  Entry& at(std::size_t i) const;

  std::size_t n_;
  std::unique_ptr<Entry[]> entries_;
  const std::shared_ptr<scheduler::ClaimAhead> attempts_;
};

}  // namespace tovrin::worker::prefork
