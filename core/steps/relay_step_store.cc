// SPDX-License-Identifier: Apache-2.0
// The relayed step store of an attached executor's child.
#include "core/steps/relay_step_store.h"

#include "core/steps/step_snapshot.h"

namespace tovrin::steps {

// Lets a child without a database replay and commit steps: loading decodes the shipped snapshot,
// and commits go out through the relay and wait for its acknowledgement. An error from the relay
// itself is passed on unchanged, while an acknowledgement that says no is translated here by its
// failure word. A superseded refusal drops the relayed text, since the claim-lost error is made
// from the job id alone.
CoreError refusal_error(const std::string& job_id, const RelayAck& ack) {
  const std::string text =
      ack.error ? *ack.error
                : "a step commit for job " + job_id + " was refused without saying why";
  if (ack.failure == "permanent") return CoreError::permanent(text);
  if (ack.failure == "superseded") return CoreError::claim_lost(job_id);
  return CoreError::unavailable(text);
}

Result<std::vector<RecordedStep>> RelayStepStore::load_steps(
    const std::string& job_id, const std::optional<std::string>&) {
  if (!snapshot_ || snapshot_->empty()) return std::vector<RecordedStep>{};
  return step_snapshot::decode(
      job_id, std::string_view(reinterpret_cast<const char*>(snapshot_->data()),
                               snapshot_->size()));
}

// Limits and namespace are not forwarded; the relay call has no place for them.
Result<bool> RelayStepStore::commit_step(const StepCommit& commit,
                                         const StepLimits&,
                                         const std::optional<std::string>&) {
  TOVRIN_ASSIGN_OR_RETURN(
      RelayAck ack,
      relay_->commit(commit.job_id, commit.seq, commit.step_key, StepKind::kRun,
                     std::nullopt, commit.result.value_or(Bytes{})));
  if (!ack.ok) return refusal_error(commit.job_id, ack);
  // True when the step had been recorded before, as with the other stores.
  return ack.already;
}

Result<SleepOutcome> RelayStepStore::commit_sleep(
    const StepCommit& commit, std::int64_t wake_at, const StepLimits&,
    const std::optional<std::string>&) {
  TOVRIN_ASSIGN_OR_RETURN(
      RelayAck ack, relay_->commit(commit.job_id, commit.seq, commit.step_key,
                                   StepKind::kSleep, wake_at, Bytes{}));
  if (!ack.ok) return refusal_error(commit.job_id, ack);
  // The deadline in force may be an earlier one than requested, so a missing one is refused rather
  // than replaced by wake_at.
  if (!ack.wake_at) {
    return CoreError::unavailable("the sleep of job " + commit.job_id +
                                  " was acknowledged without a deadline");
  }
  return SleepOutcome{ack.already, *ack.wake_at};
}

}  // namespace tovrin::steps
