// SPDX-License-Identifier: Apache-2.0
// The storage backend as a step store: each operation is the backend's own
// with the attempt's fence added, its answers passed through unchanged.
#include "core/steps/backend_step_store.h"

namespace tovrin::steps {

// Serves durable steps straight from the storage backend, with the attempt's owner, number and
// optional epoch fixed at construction. Loading turns each stored row into the typed step the
// sequence replays, and both commits add those three values to the call. The order of the loaded
// steps is the backend's; nothing is sorted here.
Result<std::vector<RecordedStep>> BackendStepStore::load_steps(
    const std::string& job_id, const std::optional<std::string>& ns) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<storage::StepRecord> rows,
                          storage_->load_steps(job_id, ns));
  std::vector<RecordedStep> out;
  out.reserve(rows.size());
  for (storage::StepRecord& row : rows) {
    RecordedStep step{std::move(row.job_id), std::move(row.step_key), row.seq,
                      StepKind::kRun, std::nullopt, row.wake_at, row.created_at};
    if (row.kind == "sleep") {
      step.kind = StepKind::kSleep;
    } else if (row.kind == "run") {
      // A run row stored without a result becomes present but empty bytes, so a loaded run step
      // has a result set.
      step.result = row.result ? std::move(*row.result) : Bytes{};
    } else {
      // One unreadable row fails the whole load. The text is built from step because the row's key
      // and job id were already moved out.
      return CoreError::storage("step '" + step.step_key + "' of job " +
                                step.job_id + " has the unknown kind '" +
                                row.kind + "'");
    }
    out.push_back(std::move(step));
  }
  return out;
}

Result<bool> BackendStepStore::commit_step(
    const StepCommit& commit, const StepLimits& limits,
    const std::optional<std::string>& ns) {
  return storage_->commit_step(commit, owner_, attempt_, epoch_, limits, ns);
}

Result<SleepOutcome> BackendStepStore::commit_sleep(
    const StepCommit& commit, std::int64_t wake_at, const StepLimits& limits,
    const std::optional<std::string>& ns) {
  return storage_->commit_sleep(commit, owner_, attempt_, epoch_, wake_at,
                                limits, ns);
}

}  // namespace tovrin::steps
