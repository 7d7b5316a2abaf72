// SPDX-License-Identifier: Apache-2.0
// The commit rules of the in-memory step store, in the order and with the
// texts the SQL stores use, so one scenario table holds for both.
#include "core/steps/memory_step_store.h"

#include "core/clock.h"
#include "core/steps/step_sequence.h"

namespace tovrin::steps {

namespace {

// Plays the step tables of a database in memory, with one mutex making each commit a single
// transaction. A commit clamps the caller's limits, passes the claim fence, then looks at its
// position: a step already there is compared and answered as a replay, a free position goes
// through the freshness checks and is appended. State changes only after the last check that can
// refuse, so a refused commit leaves the job as it was. The setup calls put a job into a given
// state, and a sleep ends the attempt until the job is claimed again.
std::string quoted(const std::string& key) { return "'" + key + "'"; }

std::string step_text(StepKind kind, const std::string& key) {
  return "a " + std::string(kind_name(kind)) + " step " + quoted(key);
}

// Null means the position is free, which is what sends a commit down the path for fresh steps.
const RecordedStep* at_seq(const std::vector<RecordedStep>& steps,
                           std::int32_t seq) {
  for (const RecordedStep& s : steps) {
    if (s.seq == seq) return &s;
  }
  return nullptr;
}

// A fresh step: its key unused elsewhere, its seq the next one, one more
// step within the cap.
Status check_fresh(const StepCommit& commit,
                   const std::vector<RecordedStep>& steps,
                   const StepLimits& limits) {
  // The key is looked for before the position is checked, so a reused key is reported with the
  // place it was first committed, even when the position is wrong as well.
  for (const RecordedStep& s : steps) {
    if (s.step_key == commit.step_key) {
      return CoreError::step_divergence(
          commit.job_id, commit.seq, "an unused step key",
          quoted(commit.step_key) + ", already committed at position " +
              std::to_string(s.seq));
    }
  }
  const std::uint64_t count = steps.size();
  // Positions start at 0 and leave no holes, so the next one equals the number of stored steps.
  // With two steps stored only seq 2 passes; seq 3 is refused as position 3 where position 2 was
  // expected.
  if (count != static_cast<std::uint64_t>(commit.seq) || commit.seq < 0) {
    return CoreError::step_divergence(commit.job_id, commit.seq,
                                      "position " + std::to_string(count),
                                      "position " + std::to_string(commit.seq));
  }
  // Counts the step being added: with max_steps 3, the third step gives 3 and passes, the fourth
  // gives 4 and is refused.
  if (count + 1 > limits.max_steps) {
    return CoreError::step_limit(commit.step_key, "step count", count + 1,
                                 limits.max_steps);
  }
  return ok_status();
}

}  // namespace

void MemoryStepBook::put_job(const std::string& job_id,
                             std::optional<std::string> ns,
                             std::int32_t attempt, std::string owner,
                             std::optional<std::int64_t> epoch) {
  MutexLock lock(mu_);
  JobState& job = jobs_[job_id];
  // Resetting first drops the steps and due time of an earlier job under this id; the fresh state
  // is Running by default.
  job = JobState{};
  job.namespace_ = std::move(ns);
  job.attempt = attempt;
  job.claim = Claim{std::move(owner), epoch};
}

void MemoryStepBook::set_steps(const std::string& job_id,
                               std::vector<RecordedStep> steps) {
  MutexLock lock(mu_);
  jobs_[job_id].steps = std::move(steps);
}

void MemoryStepBook::supersede(const std::string& job_id, std::string owner) {
  MutexLock lock(mu_);
  JobState& job = jobs_[job_id];
  // Raising the attempt is what fences out the old one: its commits carry the previous number and
  // fail in fenced. The recorded steps stay for the new attempt to replay.
  job.attempt += 1;
  job.running = true;
  job.claim = Claim{std::move(owner), std::nullopt};
}

void MemoryStepBook::claim(const std::string& job_id, std::string owner) {
  MutexLock lock(mu_);
  JobState& job = jobs_[job_id];
  // The attempt number is left alone, because waking from a sleep is not a retry.
  job.running = true;
  job.claim = Claim{std::move(owner), std::nullopt};
}

std::optional<MemoryStepBook::JobState> MemoryStepBook::job(
    const std::string& job_id) const {
  MutexLock lock(mu_);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  // Returns a copy, so the caller can inspect it without the lock while commits go on.
  return it->second;
}

void MemoryStepBook::set_now(std::int64_t now_ms) {
  MutexLock lock(mu_);
  now_ = now_ms;
}

std::vector<RecordedStep> MemoryStepBook::load(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  MutexLock lock(mu_);
  const auto it = jobs_.find(job_id);
  // Without a namespace any job matches; with one, a job in another namespace or in none reads as
  // having no steps, the same as an unknown job.
  if (it == jobs_.end() || (ns && it->second.namespace_ != ns)) return {};
  return it->second.steps;
}

Result<MemoryStepBook::JobState*> MemoryStepBook::fenced(
    const std::string& job_id, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, const std::optional<std::string>& ns) {
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return CoreError::claim_lost(job_id);
  JobState& job = it->second;
  if (!job.running || job.attempt != attempt || (ns && job.namespace_ != ns)) {
    return CoreError::claim_lost(job_id);
  }
  // With no claim recorded, a caller that carries an epoch cannot prove it is current and is
  // refused. One without an epoch passes, and the run commit then records it as owner.
  if (!job.claim) {
    if (epoch) return CoreError::claim_lost(job_id);
  } else if (job.claim->owner != owner ||
             (job.claim->epoch && epoch && *job.claim->epoch != *epoch)) {
    return CoreError::claim_lost(job_id);
  }
  // The pointer leads into the map, so it may be used only while the caller still holds mu_.
  return &job;
}

Result<bool> MemoryStepBook::commit_run(const StepCommit& commit,
                                        const std::string& owner,
                                        std::int32_t attempt,
                                        std::optional<std::int64_t> epoch,
                                        const StepLimits& caller,
                                        const std::optional<std::string>& ns) {
  const StepLimits limits = clamp_limits(caller);
  static const Bytes kNone;
  const Bytes& bytes = commit.result ? *commit.result : kNone;
  // Needs no stored state, so it goes first.
  if (bytes.size() > limits.max_result_bytes) {
    return CoreError::step_limit(commit.step_key, "step bytes", bytes.size(),
                                 limits.max_result_bytes);
  }
  MutexLock lock(mu_);
  TOVRIN_ASSIGN_OR_RETURN(JobState * job,
                          fenced(commit.job_id, owner, attempt, epoch, ns));
  // The position is taken, so this is a repeat of an earlier commit. It must agree in key, kind
  // and result, and nothing is appended.
  if (const RecordedStep* at = at_seq(job->steps, commit.seq)) {
    if (at->step_key != commit.step_key || at->kind != StepKind::kRun) {
      return CoreError::step_divergence(commit.job_id, commit.seq,
                                        step_text(at->kind, at->step_key),
                                        step_text(StepKind::kRun, commit.step_key));
    }
    // An absent stored result counts as empty bytes, matching how the commit's own missing result
    // was read above.
    if (at->result.value_or(Bytes{}) != bytes) {
      return CoreError::step_divergence(
          commit.job_id, commit.seq, "the stored result of " + quoted(at->step_key),
          "a different result for the same step");
    }
    if (!job->claim) job->claim = Claim{owner, std::nullopt};
    // True tells the caller the step was already recorded; a fresh append returns false.
    return true;
  }
  TOVRIN_TRY(check_fresh(commit, job->steps, limits));
  // Sums the stored run results plus the new one; sleeps have no result and add nothing.
  // Saturating addition keeps an overflow from wrapping round to a small total that would pass the
  // limit.
  std::uint64_t total = 0;
  for (const RecordedStep& s : job->steps) {
    if (s.result) total = saturating_add(total, s.result->size());
  }
  total = saturating_add(total, bytes.size());
  if (total > limits.max_total_bytes) {
    return CoreError::step_limit(commit.step_key, "total bytes", total,
                                 limits.max_total_bytes);
  }
  // Taken only now, after the last check, so a refused commit does not acquire the claim.
  if (!job->claim) job->claim = Claim{owner, std::nullopt};
  job->steps.push_back({commit.job_id, commit.step_key, commit.seq,
                        StepKind::kRun, bytes, std::nullopt,
                        now_.value_or(now_ms())});
  return false;
}

Result<SleepOutcome> MemoryStepBook::commit_sleep(
    const StepCommit& commit, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, std::int64_t wake_at,
    const StepLimits& caller, const std::optional<std::string>& ns) {
  const StepLimits limits = clamp_limits(caller);
  MutexLock lock(mu_);
  TOVRIN_ASSIGN_OR_RETURN(JobState * job,
                          fenced(commit.job_id, owner, attempt, epoch, ns));
  SleepOutcome outcome{false, wake_at};
  if (const RecordedStep* at = at_seq(job->steps, commit.seq)) {
    if (at->step_key != commit.step_key || at->kind != StepKind::kSleep) {
      return CoreError::step_divergence(
          commit.job_id, commit.seq, step_text(at->kind, at->step_key),
          step_text(StepKind::kSleep, commit.step_key));
    }
    // A sleep committed here always has a wake time; one without can only come from set_steps.
    if (!at->wake_at) {
      return CoreError::step_divergence(commit.job_id, commit.seq,
                                        "a sleep step with a deadline",
                                        quoted(at->step_key) + " with none");
    }
    // The first deadline wins: if 5000 is stored and the repeat asks for 7000, the outcome and the
    // due time are both 5000.
    outcome = SleepOutcome{true, *at->wake_at};
  } else {
    TOVRIN_TRY(check_fresh(commit, job->steps, limits));
    job->steps.push_back({commit.job_id, commit.step_key, commit.seq,
                          StepKind::kSleep, std::nullopt, wake_at,
                          now_.value_or(now_ms())});
  }
  // The attempt ends: the job waits, Pending, for the wake time in force.
  job->claim.reset();
  // From here fenced refuses further commits of this attempt, a repeat of the same sleep included,
  // until the job is claimed again.
  job->running = false;
  job->due_at = outcome.wake_at;
  return outcome;
}

}  // namespace tovrin::steps
