// SPDX-License-Identifier: Apache-2.0
// The per-child slot table of the prefork pool.
#include "core/worker/prefork/slot_table.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "core/util/test_duration.h"

namespace tovrin::worker::prefork {

// Keeps one entry per child and moves a job through it: place fills the entry, begin and returned
// stamp the body's start and end, and a take or release empties it. Slot changes happen under the
// entry's own mutex, with the test and the change in one critical section, so of several threads
// racing to end a job just one gets the slot. The busy flag and the claim-ahead are updated inside
// that section too. The free functions work out the deadlines, hand-off bounds and failures that
// go with a slot.
std::optional<MonoTime> deadline_after(MonoTime now, std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::nullopt;
  using Rep = MonoTime::duration::rep;
  // Clock ticks in one millisecond: with nanosecond ticks, 1000000, so a timeout of 1500 ms adds
  // 1500000000 ticks.
  const auto ns_per_ms = std::chrono::duration_cast<MonoTime::duration>(
                             std::chrono::milliseconds(1))
                             .count();
  const Rep base = now.time_since_epoch().count();
  Rep add = 0;
  Rep sum = 0;
  // Both steps are checked because signed overflow is undefined; a huge timeout thus means no
  // deadline, not one in the past.
  if (__builtin_mul_overflow(static_cast<Rep>(timeout_ms), ns_per_ms, &add) ||
      __builtin_add_overflow(base, add, &sum)) {
    return std::nullopt;
  }
  return MonoTime(MonoTime::duration(sum));
}

namespace {

util::TestDuration handoff_bound_override;

// Whether a slot's attempt is over at `now` (take_if_expired).
bool attempt_over(const ChildSlot& s, MonoTime now) {
  if (s.returned_at) {
    // The body returned in time: only its answer is waited for now.
    if (!s.deadline || *s.returned_at < *s.deadline) {
      // With a deadline at 10 s and a return at 9 s, the attempt outlives the deadline and is over
      // at 69 s. A return at 10 s or later falls through to the deadline test and is over at once.
      return now - *s.returned_at >= kAnswerBound;
    }
  }
  return s.deadline.has_value() && now >= *s.deadline;
}

}  // namespace

std::chrono::milliseconds handoff_bound(std::size_t payload_bytes) {
  // Rounds up to whole MiB: 0 bytes give 0, 1 byte gives 1, and 1 MiB plus 1 byte gives 2, for
  // built-in bounds of 30 s, 31 s and 32 s.
  const std::size_t mib = (payload_bytes + (1u << 20) - 1) >> 20;
  return handoff_bound_override.or_built_in(
      kHandoffBoundBase +
      kHandoffBoundPerMiB * static_cast<std::int64_t>(mib));
}

void TEST_set_handoff_bound_ms(std::int64_t ms) {
  handoff_bound_override.set(ms);
}

scheduler::JobFailure failure_for_slot(const ChildSlot& slot, std::string error,
                                       bool timed_out) {
  scheduler::JobFailure f;
  f.job_id = slot.job_id;
  f.task_name = slot.task_name;
  f.error = std::move(error);
  f.retry_count = slot.retry_count;
  f.max_retries = slot.max_retries;
  const auto elapsed = std::chrono::steady_clock::now() - slot.started_at;
  // A start later than this clock reading is reported as 0, never as a negative time.
  f.wall_time_ns =
      elapsed.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)
                .count();
  f.should_retry = true;
  f.timed_out = timed_out;
  f.lease = slot.lease;
  return f;
}

SlotTable::SlotTable(std::size_t n,
                     std::shared_ptr<scheduler::ClaimAhead> attempts)
    : n_(n), entries_(new Entry[n]), attempts_(std::move(attempts)) {}

SlotTable::Entry& SlotTable::at(std::size_t i) const {
  // An index past the table is a programming error, not an input error.
  if (i >= n_) std::abort();
  return entries_[i];
}

bool SlotTable::place(std::size_t i, ChildSlot slot) {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  if (e.slot) return false;
  // Told under the entry's lock and before the slot is visible, so the matching ended call of a
  // take cannot come first.
  if (attempts_) {
    attempts_->started(i, std::chrono::duration_cast<std::chrono::nanoseconds>(
                              slot.started_at.time_since_epoch())
                              .count());
  }
  e.slot = std::move(slot);
  // Pairs with the acquire load in busy(). A lock-free reader may still see an older value, so the
  // check of the slot above decides.
  e.busy.store(true, std::memory_order_release);
  return true;
}

template <class Pred>
std::optional<ChildSlot> SlotTable::take_when(std::size_t i, Pred pred) {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  if (!e.slot || !pred(*e.slot)) return std::nullopt;
  std::optional<ChildSlot> out = std::move(e.slot);
  // A moved-from optional still holds a value; without the reset the entry would look occupied and
  // place would refuse the next job.
  e.slot.reset();
  e.busy.store(false, std::memory_order_release);
  if (attempts_) attempts_->ended(i);
  return out;
}

std::optional<ChildSlot> SlotTable::take(std::size_t i) {
  return take_when(i, [](const ChildSlot&) { return true; });
}

std::optional<ChildSlot> SlotTable::take_answered(std::size_t i,
                                                  const std::string& job_id,
                                                  std::uint64_t generation) {
  // The job id alone is not enough: the same job may be placed here again after a restart, and a
  // late frame of the earlier incarnation must not take it.
  return take_when(i, [&](const ChildSlot& s) {
    return s.generation == generation && s.job_id == job_id;
  });
}

bool SlotTable::release_answered(std::size_t i, const std::string& job_id,
                                 std::uint64_t generation) {
  return release_when(i, [&](const ChildSlot& s) {
    return s.generation == generation && s.job_id == job_id;
  });
}

bool SlotTable::release_generation(std::size_t i, std::uint64_t generation) {
  return release_when(
      i, [&](const ChildSlot& s) { return s.generation == generation; });
}

template <class Pred>
bool SlotTable::release_when(std::size_t i, Pred pred) {
  // Mirrors take_when step for step, except that the slot is destroyed here under the lock; the
  // two must stay alike.
  Entry& e = at(i);
  MutexLock lock(e.mu);
  if (!e.slot || !pred(*e.slot)) return false;
  e.slot.reset();
  e.busy.store(false, std::memory_order_release);
  if (attempts_) attempts_->ended(i);
  return true;
}

std::optional<ChildSlot> SlotTable::take_generation(std::size_t i,
                                                    std::uint64_t generation) {
  return take_when(
      i, [&](const ChildSlot& s) { return s.generation == generation; });
}

std::optional<ChildSlot> SlotTable::take_if_expired(std::size_t i,
                                                    MonoTime now) {
  // Tests again under the lock, since an answer may have emptied the slot after expired() looked.
  return take_when(i,
                   [&](const ChildSlot& s) { return attempt_over(s, now); });
}

bool SlotTable::expired(std::size_t i, MonoTime now) const {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  return e.slot && attempt_over(*e.slot, now);
}

std::optional<ChildSlot> SlotTable::begin(std::size_t i,
                                          const std::string& job_id,
                                          std::uint64_t generation,
                                          MonoTime now) {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  ChildSlot* s = e.slot ? &*e.slot : nullptr;
  // A repeated start is refused, so a child cannot push its own deadline back.
  if (s == nullptr || s->generation != generation || s->job_id != job_id ||
      s->begun) {
    return std::nullopt;
  }
  s->begun = true;
  s->started_at = now;
  // Replaces any earlier deadline: a 5000 ms timeout begun at 20 s ends at 25 s, however long the
  // hand-off took.
  s->deadline = deadline_after(now, s->timeout_ms);
  return *s;
}

bool SlotTable::returned(std::size_t i, const std::string& job_id,
                         std::uint64_t generation, MonoTime now) {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  ChildSlot* s = e.slot ? &*e.slot : nullptr;
  if (s == nullptr || s->generation != generation || s->job_id != job_id ||
      !s->begun || s->returned_at) {
    return false;
  }
  // Set once, as a later return would extend the wait for the answer.
  s->returned_at = now;
  return true;
}

std::optional<ChildSlot> SlotTable::mark_handoff_overdue(std::size_t i,
                                                         MonoTime now) {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  ChildSlot* s = e.slot ? &*e.slot : nullptr;
  if (s == nullptr || !s->says_start || s->begun || s->handoff_overdue ||
      now < s->handoff_deadline) {
    return std::nullopt;
  }
  // The slot stays in place for whoever handles the child's end; the mark keeps later scans from
  // reporting it again.
  s->handoff_overdue = true;
  return *s;
}

std::optional<ChildSlot> SlotTable::clone_slot(std::size_t i) const {
  Entry& e = at(i);
  MutexLock lock(e.mu);
  return e.slot;
}

std::optional<std::size_t> SlotTable::find_job(
    const std::string& job_id) const {
  // Entries are locked one after another, so a job placed behind the search is missed and a found
  // index may be outdated on return. The cancel router notes its cancel before searching for this
  // reason.
  for (std::size_t i = 0; i < n_; ++i) {
    Entry& e = entries_[i];
    MutexLock lock(e.mu);
    if (e.slot && e.slot->job_id == job_id) return i;
  }
  return std::nullopt;
}

bool SlotTable::busy(std::size_t i) const {
  return at(i).busy.load(std::memory_order_acquire);
}

std::size_t SlotTable::busy_count() const {
  std::size_t count = 0;
  // The loads are separate, so the sum may match no single instant.
  for (std::size_t i = 0; i < n_; ++i) {
    if (entries_[i].busy.load(std::memory_order_acquire)) ++count;
  }
  return count;
}

}  // namespace tovrin::worker::prefork
