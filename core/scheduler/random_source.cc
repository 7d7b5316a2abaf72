// SPDX-License-Identifier: Apache-2.0
// The default jitter source: one generator per thread, seeded from
// std::random_device, so concurrent draws share no state.
#include "core/scheduler/random_source.h"

#include <random>

namespace tovrin::scheduler {

namespace {

class ThreadLocalRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
  }
};

}  // namespace

std::shared_ptr<RandomSource> default_random_source() {
  static const std::shared_ptr<RandomSource> source =
      std::make_shared<ThreadLocalRandom>();
  return source;
}

}  // namespace tovrin::scheduler
