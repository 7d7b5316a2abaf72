// SPDX-License-Identifier: Apache-2.0
// Profiling only what a benchmark measures: with PERF_CTL_FIFO naming the
// control fifo of `perf record --control=fifo:FIFO -D -1`, perf_control
// ("enable\n" / "disable\n") switches the recording on and off around the
// measured stretches, so setup and teardown stay out of the profile.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tovrin::bench {

inline void perf_control(const char* command) {
  static FILE* fifo = [] {
    const char* path = std::getenv("PERF_CTL_FIFO");
    return path != nullptr ? std::fopen(path, "w") : nullptr;
  }();
  if (fifo == nullptr) return;
  std::fputs(command, fifo);
  std::fflush(fifo);
}

}  // namespace tovrin::bench
