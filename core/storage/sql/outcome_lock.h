// SPDX-License-Identifier: Apache-2.0
// Patience for the row locks of an attempt's outcome. The writes that record
// an outcome (completion, retry, dead-letter move, cancellation) lock their
// rows FOR UPDATE NOWAIT on PostgreSQL, so that a job row another session
// holds for long fails that one outcome instead of holding up every other
// outcome of the worker. Rows are also held for moments in the ordinary
// course of things (another worker's claim scan keeps the rows it looked at
// locked until it commits), so a refused lock is tried again for a short
// while before the refusal is returned.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>

#include "core/result.h"
#include "core/storage/storage_wait_bound.h"

namespace tovrin::storage::sqlops {

// How long an outcome keeps trying to lock its rows.
inline constexpr std::chrono::milliseconds kOutcomeLockPatience{500};

// Runs `attempt` (one whole transaction on the caller's session) until it
// returns anything but a busy storage error or the patience is spent, and
// returns its last result. The waits between tries grow from 2 ms to 50 ms.
// Call without any lock held (it sleeps).
// A stopping worker's bound (storage_wait_bound.h) ends the tries sooner.
template <class F>
auto retry_while_busy(F&& attempt) -> std::invoke_result_t<F&> {
  const auto deadline = storage_wait_deadline(kOutcomeLockPatience);
  std::chrono::milliseconds pause{2};
  for (;;) {
    auto result = attempt();
    if (result.ok() || result.error().cause() != StorageCause::kBusy ||
        storage_wait_over(deadline - pause)) {
      return result;
    }
    result.ignore_error();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace tovrin::storage::sqlops
