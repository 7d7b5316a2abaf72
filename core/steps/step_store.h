// SPDX-License-Identifier: Apache-2.0
// The step store: what a step session loads its recorded steps from and
// commits new ones to. Implementations: MemoryStepStore (the reference,
// in memory), BackendStepStore (a storage backend under the attempt's
// execution claim) and, later, the relay of a process without storage.
//
// Contract, for every implementation:
//   - load_steps: every step recorded for the job (within the namespace
//     when one is given) in ascending seq; run steps with their result
//     bytes, sleep steps with their wake time; none: an empty list.
//   - commit_step, in one atomic unit: (1) the attempt must still hold the
//     job's execution claim (owner and attempt, and the epoch when known),
//     else the claim-lost error; (2) a step recorded at the seq with the
//     same key, kind and bytes is a repeat: already = true, nothing stored;
//     any other step there is a divergence; (3) a fresh step whose key is
//     recorded elsewhere, or whose seq is not the number recorded so far,
//     is a divergence; (4) the clamped limits ("step count", "step bytes",
//     "total bytes"; step bytes may be tested first); (5) else record it.
//   - commit_sleep: the same claim and position rules for a sleep (a
//     recorded sleep with the same key repeats with its recorded wake
//     time; one without a wake time diverges); a fresh sleep is recorded
//     with the candidate. Either way, in the same unit, the job goes back
//     to Pending at the wake time in force and its claim is released.
// A refusal changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/steps/recorded_step.h"
#include "core/storage/step_store.h"

namespace tovrin::steps {

// The record a session hands its store: a run step carries its encoded
// result (possibly empty), a sleep none.
using StepCommit = storage::StepToCommit;
using SleepOutcome = storage::SleepOutcome;

// Each limit at most its cap (1 MiB per step, 64 MiB in all, 100000
// steps). Cannot fail.
StepLimits clamp_limits(const StepLimits& limits);

// A store serves one session of one attempt and is used from one thread at
// a time (the session's); its operations may block on storage.
class StepStore {
 public:
  virtual ~StepStore() = default;

  virtual bool supports_steps() const = 0;
  virtual Result<std::vector<RecordedStep>> load_steps(
      const std::string& job_id, const std::optional<std::string>& ns) = 0;
  // True when the step was recorded before (nothing written).
  virtual Result<bool> commit_step(const StepCommit& commit,
                                   const StepLimits& limits,
                                   const std::optional<std::string>& ns) = 0;
  virtual Result<SleepOutcome> commit_sleep(
      const StepCommit& commit, std::int64_t wake_at, const StepLimits& limits,
      const std::optional<std::string>& ns) = 0;
};

}  // namespace tovrin::steps
