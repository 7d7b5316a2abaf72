// SPDX-License-Identifier: Apache-2.0
// StepSession: one job attempt's view of its durable steps. It owns the
// attempt's step sequence and its step store, enforces the step caps,
// commits each fresh step through the store and only then advances the
// sequence, so nothing is counted that storage did not accept.
//
// Lifecycle: opened once per attempt after dispatch; then begin/commit
// pairs (a memoized step or an elapsed sleep needs no commit); closed by
// close_attempt when the task body returns. A refused commit keeps its step
// open; an accepted sleep has ended the attempt (the job is Pending).
//
// A session is not thread-safe: one attempt uses it from one thread.
// GuardedStepSession serialises a shared one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/job.h"
#include "core/result.h"
#include "core/steps/step_sequence.h"
#include "core/steps/step_store.h"

namespace tovrin::steps {

// The limits of every session this module opens: 256 KiB per step, 4 MiB
// per job, 1000 steps.
inline constexpr StepLimits kSessionLimits{.max_steps = 1000,
                                           .max_total_bytes = 4194304,
                                           .max_result_bytes = 262144};

inline constexpr std::string_view kSessionLogTarget =
    "tovrin_core::step::session";

// What begin_run decided, with the step's idempotency key (run key ":"
// step key), the same for a memoized and a fresh step.
struct BegunRun {
  RunDecision decision;
  std::string idempotency_key;
};

// What a sleep settled: elapsed (the attempt carries on) or not (the job is
// Pending at wake_at and the task must stop), with the wake time in force.
struct SleepResult {
  bool elapsed = false;
  std::string step_key;
  std::int64_t wake_at = 0;

  bool operator==(const SleepResult&) const = default;
};

class StepSession {
 public:
  // Loads the job's recorded steps through `store` (consumed; dropped on
  // failure) and builds the sequence. Refuses a store that holds no steps
  // and a recorded sequence whose seqs are not 0, 1, 2, ... The run key is
  // the job's origin ("__origin_job_id" of its metadata when that is a
  // non-empty text), else its own id.
  static Result<StepSession> open(std::unique_ptr<StepStore> store,
                                  const Job& job, const StepLimits& limits);

  Result<BegunRun> begin_run(const std::string& name,
                             const std::optional<std::string>& key);

  // Commits the result of the open step handed out by begin_run. The turn
  // is checked before anything is written: a decision that is not this
  // session's open step (another session's, or one already committed) is
  // refused out of turn and writes nothing. Then the caps, then the store,
  // then the sequence advances. Returns the store's already flag. Any
  // refusal leaves the step open.
  Result<bool> commit(const OpenStep& open, Bytes result);

  // A durable sleep: `wake_at` is the candidate deadline; a replayed sleep
  // keeps the one recorded. A refusal leaves a fresh sleep open.
  Result<SleepResult> sleep(const std::optional<std::string>& name,
                            const std::optional<std::string>& key,
                            std::int64_t wake_at, std::int64_t now_ms);

  // Warns (target tovrin_core::step::session) when recorded steps were not
  // replayed by this attempt. Never fails; the session stays usable.
  void close_attempt() const;

  const std::string& job_id() const { return job_id_; }
  const std::string& run_key() const { return run_key_; }
  // run key ":" step_key; the step key is not checked. Cannot fail.
  std::string idempotency_key(std::string_view step_key) const;
  const StepSequence& sequence() const { return sequence_; }

 private:
  StepSession(std::string job_id, std::string run_key,
              std::optional<std::string> ns, std::unique_ptr<StepStore> store,
              const StepLimits& limits, StepSequence sequence)
      : job_id_(std::move(job_id)),
        run_key_(std::move(run_key)),
        namespace_(std::move(ns)),
        store_(std::move(store)),
        limits_(limits),
        sequence_(std::move(sequence)) {}

  std::string job_id_;
  std::string run_key_;
  std::optional<std::string> namespace_;
  std::unique_ptr<StepStore> store_;
  StepLimits limits_;  // clamped
  StepSequence sequence_;
};

}  // namespace tovrin::steps
