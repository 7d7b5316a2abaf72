// SPDX-License-Identifier: Apache-2.0
// The random source of the scheduler's put-back jitter, injected so tests
// can script the draws. The default draws from a per-thread generator
// seeded once from the OS.
#pragma once

#include <cstdint>
#include <memory>

namespace tovrin::scheduler {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform 64-bit value. Any thread; cannot fail.
  virtual std::uint64_t next_u64() = 0;
};

// The process default: a thread_local generator.
std::shared_ptr<RandomSource> default_random_source();

// A uniform draw in [0, span] (span + 1 values) by reduction modulo, as the
// jitter rule states. Cannot fail.
inline std::uint64_t uniform_upto(RandomSource& random, std::uint64_t span) {
  if (span == UINT64_MAX) return random.next_u64();
  return random.next_u64() % (span + 1);
}

}  // namespace tovrin::scheduler
