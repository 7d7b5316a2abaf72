// SPDX-License-Identifier: Apache-2.0
#include "core/scheduler/claim_ahead.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/util/test_duration.h"

namespace tovrin::scheduler {

namespace {

// One horizon for the whole process: every ClaimAhead and waiting_give_back() pick up a changed
// value at their next call.
util::TestDuration horizon_override;

}  // namespace

std::int64_t claim_ahead_horizon_ms() {
  return horizon_override.ms_or(kClaimAheadHorizonMs);
}

void TEST_set_claim_ahead_horizon_ms(std::int64_t ms) {
  horizon_override.set(ms);
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pool of 0 slots is kept as one thread slot, so the threads' lane is never empty. The
// initialisers build on each other in declaration order: threads_ feeds slots_, which sizes
// started_ns_.
ClaimAhead::ClaimAhead(std::uint64_t cap, std::uint64_t slots,
                       std::uint64_t coroutine_slots)
    : cap_(cap),
      threads_(slots == 0 ? 1 : slots),
      slots_(threads_ + coroutine_slots),
      started_ns_(new std::atomic<std::int64_t>[slots_]),
      down_(new std::atomic<bool>[threads_]) {
  for (std::uint64_t i = 0; i < slots_; ++i) started_ns_[i].store(0);
  for (std::uint64_t i = 0; i < threads_; ++i) down_[i].store(false);
}

void ClaimAhead::note(std::int64_t wall_time_ns, Lane lane) {
  if (wall_time_ns <= 0) return;
  std::atomic<std::int64_t>& mean_ns = mean_ns_[lane_index(lane)];
  const std::int64_t mean = mean_ns.load(std::memory_order_relaxed);
  // At most about 146 years an attempt: the weighted sum cannot overflow.
  const std::int64_t sample =
      std::min<std::int64_t>(wall_time_ns, std::int64_t{1} << 62);
  // The first sample becomes the mean whole; later ones move it by a sixteenth. A mean of 1600 and
  // a sample of 3200 give 1600 - 100 + 200 = 1700.
  const std::int64_t next =
      mean == 0 ? sample : mean - mean / 16 + sample / 16;
  // 0 is reserved for "no attempt yet", so a stored mean stays at least 1.
  mean_ns.store(std::max<std::int64_t>(next, 1), std::memory_order_relaxed);
}

void ClaimAhead::started(std::size_t slot, std::int64_t at_ns) {
  if (slot >= threads_) return;
  // A start time of 0 would read as a free slot, hence the floor of 1.
  started_ns_[slot].store(std::max<std::int64_t>(at_ns, 1),
                          std::memory_order_relaxed);
}

std::size_t ClaimAhead::start_coroutine(std::int64_t at_ns) {
  const std::int64_t at = std::max<std::int64_t>(at_ns, 1);
  for (std::uint64_t i = threads_; i < slots_; ++i) {
    std::int64_t free = 0;
    // Taking the slot in one step keeps two coroutines from sharing it. The strong form matters: a
    // spurious failure would pass over a free slot and could end in kNoSlot. A failed exchange
    // overwrites `free`, so it is set anew for each slot.
    if (started_ns_[i].compare_exchange_strong(free, at,
                                               std::memory_order_relaxed)) {
      return static_cast<std::size_t>(i);
    }
  }
  return kNoSlot;
}

void ClaimAhead::ended(std::size_t slot) {
  // This also covers kNoSlot, so a coroutine that found no slot may still report its end.
  if (slot >= slots_) return;
  started_ns_[slot].store(0, std::memory_order_relaxed);
}

void ClaimAhead::down(std::size_t slot) {
  if (slot >= threads_) return;
  // Only a real change from up to down moves the count; a repeated down() leaves it alone.
  if (!down_[slot].exchange(true)) down_count_.fetch_add(1);
}

void ClaimAhead::up(std::size_t slot) {
  if (slot >= threads_ || !down_[slot].exchange(false)) return;
  down_count_.fetch_sub(1);
  // The flag and the count are updated before the wake-up, so the woken loop can already see the
  // slot as idle.
  if (wake_ != nullptr) wake_->notify_one();
}

std::size_t ClaimAhead::running() const {
  std::size_t n = 0;
  for (std::uint64_t i = 0; i < slots_; ++i) {
    // A slot that is down still counts here while its attempt has not been ended.
    if (started_ns_[i].load(std::memory_order_relaxed) != 0) ++n;
  }
  return n;
}

std::size_t ClaimAhead::idle(Lane lane) const {
  const std::uint64_t first = lane == Lane::kThreads ? 0 : threads_;
  const std::uint64_t end = lane == Lane::kThreads ? threads_ : slots_;
  std::size_t n = 0;
  for (std::uint64_t i = first; i < end; ++i) {
    if (started_ns_[i].load(std::memory_order_relaxed) == 0 && !is_down(i)) {
      ++n;
    }
  }
  return n;
}

std::uint64_t ClaimAhead::at(Lane lane, std::int64_t now_ns) const {
  if (cap_ == 0) return 0;
  const std::int64_t mean = mean_ns(lane);
  if (mean <= 0) return 0;
  return lane == Lane::kThreads ? slots_at(0, threads_, mean, now_ns)
                                : slots_at(threads_, slots_, mean, now_ns);
}

// The cap holds for each lane, so with coroutines counted the sum can reach twice cap_.
std::uint64_t ClaimAhead::at(std::int64_t now_ns) const {
  const std::uint64_t threads = at(Lane::kThreads, now_ns);
  if (slots_ == threads_ ||
      !coroutines_counted_.load(std::memory_order_relaxed)) {
    return threads;
  }
  return threads + at(Lane::kCoroutines, now_ns);
}

std::uint64_t ClaimAhead::slots_at(std::uint64_t first, std::uint64_t end,
                                   std::int64_t mean,
                                   std::int64_t now_ns) const {
  const double horizon_ns = static_cast<double>(claim_ahead_horizon_ms()) * 1e6;
  // Jobs each slot gets through in the horizon: a free slot or one whose
  // attempt is younger than the mean at the mean's pace, one whose attempt
  // has run longer as if each attempt took that attempt's age so far.
  // Rounded down per slot: a slot whose attempts outlast the horizon
  // claims nothing ahead.
  double jobs = 0;
  for (std::uint64_t i = first; i < end; ++i) {
    if (is_down(i)) continue;  // it gets through nothing until it is up
    const std::int64_t since = started_ns_[i].load(std::memory_order_relaxed);
    const std::int64_t age = since == 0 ? 0 : now_ns - since;
    // With a horizon of 20 ms and a mean of 3 ms, a free slot adds 6 jobs, one busy for 8 ms adds
    // 2 and one busy for 25 ms adds none. at() passes only a positive mean, so the divisor is
    // never 0, even if `now_ns` lies before the start.
    jobs += std::floor(horizon_ns / static_cast<double>(std::max(mean, age)));
    if (jobs >= static_cast<double>(cap_)) return cap_;
  }
  return static_cast<std::uint64_t>(jobs);
}

}  // namespace tovrin::scheduler
