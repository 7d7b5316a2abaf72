// SPDX-License-Identifier: Apache-2.0
// CoDel load shedding of one queue: when a queue's jobs have waited longer
// than its target for a whole interval, jobs are shed (moved to the dead
// letters) at a rate that grows with the square root of the drop count,
// until one job is seen below target again. This file holds the per-queue
// state and the decision; the scheduler applies it to each dequeued batch.
#pragma once

#include <cstdint>
#include <string>

#include "core/scheduler/config.h"

namespace tovrin::scheduler {

struct CodelState {
  std::int64_t first_above_time = 0;  // 0: not above target
  std::int64_t drop_next = 0;
  std::uint32_t count = 0;
  bool dropping = false;

  bool operator==(const CodelState&) const = default;
};

// interval_ms / sqrt(count), truncated, at least 1. Cannot fail.
std::int64_t codel_step(std::int64_t interval_ms, std::uint32_t count);

// How long a job due at `scheduled_at` has waited at `now` (0 when not yet
// due). Cannot fail.
std::int64_t codel_sojourn(std::int64_t now, std::int64_t scheduled_at);

// Advances the state for one job of the queue and answers whether to shed
// it. Cannot fail.
bool codel_should_shed(CodelState& state, const CodelSettings& settings,
                       std::int64_t sojourn, std::int64_t now);

// "codel: sojourn {}ms exceeded target {}ms under sustained overload"
std::string codel_message(std::int64_t sojourn, std::int64_t target_ms);

// The dead-letter metadata of a CoDel shed.
inline constexpr const char* kCodelMetadata = "{\"codel\":true}";

}  // namespace tovrin::scheduler
