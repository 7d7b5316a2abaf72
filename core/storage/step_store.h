// SPDX-License-Identifier: Apache-2.0
// The value types of the durable-step store as the storage value passes
// them: the step a session hands over for commit, the caller's limits (each
// clamped to its cap by the store) and the recorded step a load returns.
// The commit rules themselves are in sql/step_commit.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin::storage {

// The caps of the caller's limits.
inline constexpr std::uint64_t kMaxStepCount = 100000;
inline constexpr std::uint64_t kMaxTotalBytes = 67108864;
inline constexpr std::uint64_t kMaxResultBytes = 1048576;

// How many steps a job may record, how many result bytes in all and in
// one step. A store clamps each to its cap.
struct StepLimits {
  std::uint64_t max_steps = kMaxStepCount;
  std::uint64_t max_total_bytes = kMaxTotalBytes;
  std::uint64_t max_result_bytes = kMaxResultBytes;
};

// One recorded step: a "run" step with its memoised result or a "sleep"
// step with its wake time, at position `seq` of the job's sequence.
struct StepRecord {
  std::string id;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string step_key;
  std::int32_t seq = 0;
  std::string kind;                     // "run" or "sleep"
  std::optional<Bytes> result;          // run steps with result bytes only
  std::int32_t result_len = 0;          // bytes of result, 0 without
  std::optional<std::int64_t> wake_at;  // sleep steps only
  std::int64_t created_at = 0;

  bool operator==(const StepRecord&) const = default;
};

enum class StepKind : std::uint8_t { kRun, kSleep };

// A step to commit at position `seq` of the job's sequence. commit_step
// commits it as a run step and commit_sleep as a sleep whatever `kind`
// says; a sleep carries no result.
struct StepToCommit {
  std::string job_id;
  std::string step_key;
  std::optional<Bytes> result;
  std::int32_t seq = 0;
  StepKind kind = StepKind::kRun;
};

// What commit_sleep answers: whether the sleep was recorded before, and the
// wake time in force (the recorded one then, else the requested one).
struct SleepOutcome {
  bool already = false;
  std::int64_t wake_at = 0;

  bool operator==(const SleepOutcome&) const = default;
};

}  // namespace tovrin::storage
