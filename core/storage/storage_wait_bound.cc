// SPDX-License-Identifier: Apache-2.0
#include "core/storage/storage_wait_bound.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tovrin::storage {

namespace {
// Each pointer names the innermost open scope of this thread, or is null when none is open. A
// scope saves the value it replaces and its destructor puts that back, so scopes must end in
// reverse order on the thread that opened them.
thread_local const StorageWaitInstant* current_bound = nullptr;
thread_local bool no_grace = false;
thread_local ReplyPatience* current_patience = nullptr;
}  // namespace

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             at.time_since_epoch())
      .count();
}

// Keeps the address of `until`, so the instant must outlive the scope. The inner instant replaces
// the outer one rather than being combined with it: a later one lengthens the waits, and
// kNoStorageWaitBound lifts the bound until the scope ends.
StorageWaitBound::StorageWaitBound(const StorageWaitInstant& until)
    : previous_(current_bound) {
  current_bound = &until;
}

StorageWaitBound::~StorageWaitBound() { current_bound = previous_; }

NoGracePastBound::NoGracePastBound() : previous_(no_grace) { no_grace = true; }

NoGracePastBound::~NoGracePastBound() { no_grace = previous_; }

bool no_grace_past_bound() { return no_grace; }

// The end is fixed here, so successive waits share the patience: of 500 ms, a first wait of 300 ms
// leaves 200 ms for the next.
ReplyPatience::ReplyPatience(std::chrono::milliseconds patience)
    : previous_(current_patience),
      until_(std::chrono::steady_clock::now() + patience) {
  current_patience = this;
}

ReplyPatience::~ReplyPatience() { current_patience = previous_; }

std::optional<std::chrono::steady_clock::time_point> reply_wait_bound() {
  const auto bound = storage_wait_bound();
  if (current_patience == nullptr) return bound;
  return bound ? std::min(*bound, current_patience->until_)
               : current_patience->until_;
}

void reply_wait_ended() {
  // The thread's bound takes precedence: when both ends have passed, ran_out_ stays false.
  if (current_patience == nullptr || storage_wait_bound_passed()) return;
  if (std::chrono::steady_clock::now() >= current_patience->until_) {
    current_patience->ran_out_ = true;
  }
}

std::optional<std::chrono::steady_clock::time_point> storage_wait_bound() {
  if (current_bound == nullptr) return std::nullopt;
  // Loaded once, so the sentinel test and the conversion see the same value even if another thread
  // moves the instant in between.
  const std::int64_t ns = current_bound->load(std::memory_order_acquire);
  if (ns == kNoStorageWaitBound) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

bool storage_wait_bound_passed() {
  const auto bound = storage_wait_bound();
  return bound && std::chrono::steady_clock::now() >= *bound;
}

std::chrono::steady_clock::time_point storage_wait_deadline(
    std::chrono::steady_clock::duration patience) {
  const auto by_patience = std::chrono::steady_clock::now() + patience;
  const auto bound = storage_wait_bound();
  return bound ? std::min(by_patience, *bound) : by_patience;
}

bool storage_wait_over(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return true;
  const auto bound = storage_wait_bound();
  return bound && now >= *bound;
}

std::chrono::steady_clock::time_point next_bound_look(
    std::chrono::steady_clock::time_point deadline) {
  // With no scope the thread's bound cannot appear mid-wait: scopes are
  // the thread's own, and none opens while it waits.
  if (current_bound == nullptr) return deadline;
  // With 50 ms left, a wait wakes after about 20, 40 and 50 ms.
  return std::min(deadline, std::chrono::steady_clock::now() + kBoundLook);
}

FdWait wait_for_fd(int fd, short events,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Checked before polling, so a deadline already past gives kOver even if `fd` is ready.
    if (storage_wait_over(deadline)) return FdWait::kOver;
    // A far deadline (never, with no bound) waits in turns of poll's
    // longest timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        next_bound_look(deadline) - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // The time left can be negative by now, and poll takes a negative timeout as no limit, hence
    // the clamp to 0. Rounding up to whole milliseconds keeps a last 0.3 ms from becoming a busy
    // loop of zero timeouts.
    const int n = ::poll(
        &p, 1,
        static_cast<int>(std::clamp<std::int64_t>(
            left.count(), 0, std::numeric_limits<int>::max())));
    if (n > 0) return FdWait::kReady;
    // A timeout or a signal goes round again, with the time left worked out afresh from the same
    // deadline, so interruptions don't extend the wait.
    if (n < 0 && errno != EINTR) return FdWait::kFailed;
  }
}

}  // namespace tovrin::storage
