// SPDX-License-Identifier: Apache-2.0
// RelayStepStore: the step store of a job run by an attached executor's
// prefork child. The child holds no claim and no database: recorded steps
// come from the snapshot that rode in front of the job, and every commit
// is relayed (child -> parent -> scheduler) and answered by the
// scheduler's step_ack. The relay itself is the caller's (the Python
// package's object); this store only interprets its acknowledgements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/steps/step_store.h"

namespace tovrin::steps {

// A step_ack as the relay returns it (absent fields: not given).
struct RelayAck {
  bool ok = false;
  bool already = false;
  std::optional<std::int64_t> wake_at;
  std::optional<std::string> error;
  // "retryable", "permanent" or "superseded"; any other text counts as
  // absent.
  std::optional<std::string> failure;
};

class StepRelay {
 public:
  virtual ~StepRelay() = default;
  // Relays one commit (a sleep carries wake_at and empty bytes). A relay
  // that fails answers an error (kUnavailable) with its complete text.
  virtual Result<RelayAck> commit(const std::string& job_id, std::int32_t seq,
                                  const std::string& step_key, StepKind kind,
                                  std::optional<std::int64_t> wake_at,
                                  const Bytes& result) = 0;
};

class RelayStepStore final : public StepStore {
 public:
  RelayStepStore(std::shared_ptr<StepRelay> relay,
                 std::shared_ptr<const Bytes> snapshot)
      : relay_(std::move(relay)), snapshot_(std::move(snapshot)) {}

  bool supports_steps() const override { return true; }
  // The snapshot's steps (none when it is empty); the namespace is unused.
  Result<std::vector<RecordedStep>> load_steps(
      const std::string& job_id, const std::optional<std::string>& ns) override;
  Result<bool> commit_step(const StepCommit& commit, const StepLimits& limits,
                           const std::optional<std::string>& ns) override;
  Result<SleepOutcome> commit_sleep(const StepCommit& commit,
                                    std::int64_t wake_at,
                                    const StepLimits& limits,
                                    const std::optional<std::string>& ns) override;

 private:
  std::shared_ptr<StepRelay> relay_;
  std::shared_ptr<const Bytes> snapshot_;
};

// What a refusing acknowledgement means: "permanent" is kPermanent,
// "superseded" the claim-lost error of the job, anything else kUnavailable;
// the text is `error`, or "a step commit for job {} was refused without
// saying why". Cannot fail.
CoreError refusal_error(const std::string& job_id, const RelayAck& ack);

}  // namespace tovrin::steps
