// SPDX-License-Identifier: Apache-2.0
// BackendStepStore: the step store of a worker and its prefork children. It
// reads and commits through the queue's storage backend under the
// attempt's execution claim (owner, attempt and, when known, epoch), so
// every commit is fenced in the backend's own transaction: a superseded
// attempt is refused with the claim-lost error and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/steps/step_store.h"
#include "core/storage/storage.h"

namespace tovrin::steps {

class BackendStepStore final : public StepStore {
 public:
  // `storage` is a shared handle (its pool is shared with the queue).
  BackendStepStore(storage::Storage storage, std::string owner,
                   std::int32_t attempt,
                   std::optional<std::int64_t> epoch = std::nullopt)
      : storage_(std::move(storage)),
        owner_(std::move(owner)),
        attempt_(attempt),
        epoch_(epoch) {}

  bool supports_steps() const override { return true; }
  // A stored kind other than "run" or "sleep" is a storage error.
  Result<std::vector<RecordedStep>> load_steps(
      const std::string& job_id, const std::optional<std::string>& ns) override;
  Result<bool> commit_step(const StepCommit& commit, const StepLimits& limits,
                           const std::optional<std::string>& ns) override;
  Result<SleepOutcome> commit_sleep(
      const StepCommit& commit, std::int64_t wake_at, const StepLimits& limits,
      const std::optional<std::string>& ns) override;

 private:
  storage::Storage storage_;
  std::string owner_;
  std::int32_t attempt_;
  std::optional<std::int64_t> epoch_;
};

}  // namespace tovrin::steps
