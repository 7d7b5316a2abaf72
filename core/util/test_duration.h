// SPDX-License-Identifier: Apache-2.0
// A built-in duration that a test may set for the whole process (the
// TEST_set_*_ms hooks): the tests own the waits they time instead of
// hoping a busy machine meets the product's own. Read on every use, so a
// test's setting reaches the threads already running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovrin::util {

class TestDuration {
 public:
  // `ms` <= 0 puts the built-in duration back.
  void set(std::int64_t ms) {
    ms_.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
  }

  // What a test set, or `built_in` when it set nothing.
  std::int64_t ms_or(std::int64_t built_in) const {
    const std::int64_t ms = ms_.load(std::memory_order_relaxed);
    return ms > 0 ? ms : built_in;
  }

  std::chrono::milliseconds or_built_in(
      std::chrono::milliseconds built_in) const {
    return std::chrono::milliseconds(ms_or(built_in.count()));
  }

 private:
  std::atomic<std::int64_t> ms_{0};  // 0: none set
};

}  // namespace tovrin::util
