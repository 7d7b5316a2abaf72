// SPDX-License-Identifier: Apache-2.0
// BrokenFlag: the sticky "this object can no longer be trusted" state. C++
// mutexes are not poisoned when a thread unwinds while holding one, so an
// object whose invariant may have been left half-updated says so itself: it
// sets this flag once, keeps the first reason, and every later call fails
// with that reason instead of working on damaged state. BreakOnUnwind sets
// the flag when a scope is left by an exception, for the rare critical
// section that cannot be made exception-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

// THREAD SAFETY: reason_ is guarded by mu_; broken_ is read without it (a
// set flag never clears, and the reason is written before broken_ is
// published with release order).
class BrokenFlag {
 public:
  BrokenFlag() = default;
  BrokenFlag(const BrokenFlag&) = delete;
  BrokenFlag& operator=(const BrokenFlag&) = delete;

  // Marks the owner broken. The first reason sticks (later ones are
  // ignored); a reason longer than kMaxReason bytes is cut. Allocates
  // nothing and cannot fail, so it is safe during stack unwinding. Any
  // thread.
  void set(std::string_view reason) noexcept EXCLUDES(mu_);

  // Lock-free; any thread.
  bool is_broken() const noexcept {
    return broken_.load(std::memory_order_acquire);
  }

  // The first reason given, or "" while not broken.
  std::string reason() const EXCLUDES(mu_);

  // OK while not broken; afterwards the error "<what> is broken: <reason>".
  Status check(std::string_view what) const EXCLUDES(mu_);

  static constexpr std::size_t kMaxReason = 200;

 private:
  mutable Mutex mu_;
  char reason_[kMaxReason + 1] GUARDED_BY(mu_) = {};
  std::atomic<bool> broken_{false};
};

// Sets `flag` with `reason` if this guard is destroyed by an exception
// leaving its scope; does nothing on a normal exit. Place it right after
// the lock of a critical section that can throw midway.
class BreakOnUnwind {
 public:
  BreakOnUnwind(BrokenFlag& flag, std::string_view reason) noexcept
      : flag_(flag), reason_(reason), depth_(std::uncaught_exceptions()) {}
  ~BreakOnUnwind() {
    if (std::uncaught_exceptions() > depth_) flag_.set(reason_);
  }
  BreakOnUnwind(const BreakOnUnwind&) = delete;
  BreakOnUnwind& operator=(const BreakOnUnwind&) = delete;

 private:
  BrokenFlag& flag_;
  std::string_view reason_;  // must outlive the guard (usually a literal)
  int depth_;
};

}  // namespace tovrin::sync
