// SPDX-License-Identifier: Apache-2.0
// Helpers of the sync tests: a bounded poll for a condition another thread
// will make true, so tests wait for a state instead of sleeping a guess.
#pragma once

#include <chrono>
#include <thread>

namespace tovrin::testing_util {

// Polls `cond` until it holds or `bound` passes; returns its last value.
// The default bound only guards against a hang: a loaded machine may take
// seconds for what an idle one does at once.
template <class Cond>
bool eventually(Cond cond,
                std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace tovrin::testing_util
