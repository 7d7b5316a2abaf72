// SPDX-License-Identifier: Apache-2.0
// The value types every durable-step piece shares: a step as recorded (by a
// step store, or decoded from a snapshot) and the step an attempt has begun
// but not yet committed. The step kinds are storage's own (run, sleep).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/storage/step_store.h"

namespace tovrin::steps {

using StepKind = storage::StepKind;
using StepLimits = storage::StepLimits;

// "run" or "sleep". Cannot fail.
inline std::string_view kind_name(StepKind kind) {
  return kind == StepKind::kSleep ? "sleep" : "run";
}

// One recorded step at position `seq` of its job's sequence: a run step
// with its stored result (absent replays as empty bytes), or a sleep step
// with its wake time.
struct RecordedStep {
  std::string job_id;
  std::string step_key;
  std::int32_t seq = 0;
  StepKind kind = StepKind::kRun;
  std::optional<Bytes> result;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;

  bool operator==(const RecordedStep&) const = default;
};

// The one step of an attempt that has begun and awaits its commit.
struct OpenStep {
  std::string step_key;
  std::int32_t seq = 0;
  StepKind kind = StepKind::kRun;

  bool operator==(const OpenStep&) const = default;
};

}  // namespace tovrin::steps
