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
#include "core/storage/sql/step_commit.h"
#include "core/storage/statements/job_steps.h"

namespace tovrin::storage {

using StepLimits = sql::job_steps::StepLimits;
// One recorded step, every `job_steps` column.
using StepRecord = sql::job_steps::StepRow;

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
