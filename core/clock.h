// SPDX-License-Identifier: Apache-2.0
// Wall-clock reading and saturating millisecond arithmetic. Instants are
// signed 64-bit Unix milliseconds everywhere; sums and differences saturate
// instead of overflowing.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace tovrin {

inline constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinMillis = std::numeric_limits<std::int64_t>::min();

// Current wall-clock time in whole Unix milliseconds: 0 before the epoch,
// saturating at INT64_MAX. Cannot fail.
std::int64_t now_ms();

// Converts a clock reading (seconds and nanoseconds since the epoch) by the
// rule of now_ms(); exposed so the edge cases can be checked.
std::int64_t millis_from_timespec(std::int64_t seconds, std::int64_t nanos);

// A source of wall-clock time, so that what depends on time can be tested
// at chosen instants. Readings may be taken from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;
};

// The system clock (now_ms()).
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
};

// A clock that shows what it is told: tests set and advance it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 0) : now_(start) {}
  std::int64_t now_ms() const override {
    return now_.load(std::memory_order_relaxed);
  }
  void set(std::int64_t ms) { now_.store(ms, std::memory_order_relaxed); }
  void advance(std::int64_t ms) {
    now_.fetch_add(ms, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> now_;
};

constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxMillis : kMinMillis;
  return r;
}

constexpr std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxMillis : kMinMillis;
  return r;
}

// How long before `now` the instant `then` was; never negative (an instant
// read from a clock that stepped back counts as no time ago).
constexpr std::int64_t age_at(std::int64_t now, std::int64_t then) {
  const std::int64_t d = sat_sub(now, then);
  return d < 0 ? 0 : d;
}

constexpr std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? kMinMillis : kMaxMillis;
  }
  return r;
}

}  // namespace tovrin
