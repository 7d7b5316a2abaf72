// SPDX-License-Identifier: Apache-2.0
// Opening a step session, its commit order and the close-out warning.
#include "core/steps/step_session.h"

#include "core/log.h"
#include "core/storage/dlq_metadata.h"

namespace tovrin::steps {

namespace {

std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += keys[i];
  }
  return out;
}

}  // namespace

Result<StepSession> StepSession::open(std::unique_ptr<StepStore> store,
                                      const Job& job,
                                      const StepLimits& limits) {
  // Asked before loading, so a backend without step support gets this message and not whatever its
  // load would return.
  if (!store->supports_steps()) {
    return CoreError::config("job " + job.id +
                             " uses durable steps, which this storage backend "
                             "does not implement");
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<RecordedStep> recorded,
                          store->load_steps(job.id, job.namespace_));
  // StepSequence uses a record's index as its seq and the record count as the next free one, so
  // both must agree from the start. Seqs 0, 1, 3 are refused with "position 2 holds seq 3".
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (recorded[i].seq < 0 ||
        static_cast<std::size_t>(recorded[i].seq) != i) {
      return CoreError::config("job " + job.id +
                               " has a hole in its step sequence: position " +
                               std::to_string(i) + " holds seq " +
                               std::to_string(recorded[i].seq));
    }
  }
  StepSequence sequence(job.id, std::move(recorded));
  return StepSession(job.id, storage::origin_job_id(job), job.namespace_,
                     std::move(store), clamp_limits(limits),
                     std::move(sequence));
}

Result<BegunRun> StepSession::begin_run(const std::string& name,
                                        const std::optional<std::string>& key) {
  TOVRIN_ASSIGN_OR_RETURN(RunDecision decision, sequence_.begin_run(name, key));
  // Built before `decision` is moved into the return value, since it reads the step key from
  // there.
  std::string idem = idempotency_key(decision.step_key);
  return BegunRun{std::move(decision), std::move(idem)};
}

Result<bool> StepSession::commit(const OpenStep& open, Bytes result) {
  TOVRIN_TRY(sequence_.check_turn(open));
  // Taken now because `result` is moved into the commit below, while the byte total still needs
  // its size afterwards.
  const std::uint64_t len = result.size();
  if (len > limits_.max_result_bytes) {
    return CoreError::step_limit(open.step_key, "step bytes", len,
                                 limits_.max_result_bytes);
  }
  // Checks the count as it would stand after this commit, recorded steps of earlier attempts
  // included. With a cap of 1000, the step that makes 1000 passes and the next is refused at 1001.
  const std::uint64_t count = saturating_add(sequence_.step_count(), 1);
  if (count > limits_.max_steps) {
    return CoreError::step_limit(open.step_key, "step count", count,
                                 limits_.max_steps);
  }
  const std::uint64_t total = saturating_add(sequence_.total_bytes(), len);
  if (total > limits_.max_total_bytes) {
    return CoreError::step_limit(open.step_key, "total bytes", total,
                                 limits_.max_total_bytes);
  }
  const StepCommit commit{job_id_, open.step_key, std::move(result), open.seq,
                          StepKind::kRun};
  // A store error returns from here with the step still open and no counter moved.
  TOVRIN_ASSIGN_OR_RETURN(bool already,
                          store_->commit_step(commit, limits_, namespace_));
  // Closes the open step, which lets the next one begin.
  TOVRIN_TRY(sequence_.check_commit(open));
  // Counts even when the store reports the step as already there: it was opened as fresh, so the
  // opening count lacks it, and without this the next step would take the same seq.
  sequence_.count_commit(len);
  return already;
}

Result<SleepResult> StepSession::sleep(const std::optional<std::string>& name,
                                       const std::optional<std::string>& key,
                                       std::int64_t wake_at,
                                       std::int64_t now_ms) {
  TOVRIN_ASSIGN_OR_RETURN(SleepDecision decision,
                          sequence_.sleep(name, key, now_ms));
  // An elapsed sleep has nothing open, so it returns without touching the store.
  if (decision.kind == SleepDecision::Kind::kElapsed) {
    return SleepResult{true, decision.step_key, decision.wake_at};
  }
  // Set for both remaining kinds, kNew and kAsleep, so the dereference holds.
  const OpenStep& open = *decision.open;
  // A replayed sleep was counted when the session opened, so only a new one is measured against
  // the caps; otherwise a job exactly at its step cap could not resume its own sleep.
  if (decision.kind == SleepDecision::Kind::kNew) {
    const std::uint64_t count = saturating_add(sequence_.step_count(), 1);
    if (count > limits_.max_steps) {
      return CoreError::step_limit(open.step_key, "step count", count,
                                   limits_.max_steps);
    }
    // A sleep stores no result, so the present total is compared with nothing added.
    if (sequence_.total_bytes() > limits_.max_total_bytes) {
      return CoreError::step_limit(open.step_key, "total bytes",
                                   sequence_.total_bytes(),
                                   limits_.max_total_bytes);
    }
  }
  const StepCommit commit{job_id_, open.step_key, std::nullopt, open.seq,
                          StepKind::kSleep};
  TOVRIN_ASSIGN_OR_RETURN(
      SleepOutcome outcome,
      store_->commit_sleep(commit, wake_at, limits_, namespace_));
  TOVRIN_TRY(sequence_.check_commit(open));
  // A replayed sleep is in the count already; adding it again would leave a gap in the seqs.
  if (!outcome.already) sequence_.count_step();
  // Reports the store's wake time, which can differ from the candidate passed in.
  return SleepResult{false, open.step_key, outcome.wake_at};
}

void StepSession::close_attempt() const {
  // Returns first when warnings are off, which spares building the key lists below.
  if (!log::enabled(log::Level::kWarn)) return;
  const std::vector<std::string> left = sequence_.unreplayed();
  if (left.empty()) return;
  std::vector<std::string> recorded;
  recorded.reserve(sequence_.recorded().size());
  for (const RecordedStep& r : sequence_.recorded()) {
    recorded.push_back(r.step_key);
  }
  TOVRIN_LOG_WARN(kSessionLogTarget,
                  "job " + job_id_ + " has " + std::to_string(left.size()) +
                      ", recorded step(s) its code no longer runs: [" +
                      join(left) + "]. Recorded: [" + join(recorded) +
                      "]; this attempt ran: [" + join(sequence_.ran()) + "].");
}

// Run key "job-1" and step key "fetch#0" give "job-1:fetch#0". As the run key is the origin's id
// when there is one, jobs sharing an origin get the same key for the same step.
std::string StepSession::idempotency_key(std::string_view step_key) const {
  std::string out = run_key_;
  out.append(":").append(step_key);
  return out;
}

}  // namespace tovrin::steps
