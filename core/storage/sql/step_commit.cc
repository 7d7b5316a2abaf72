// SPDX-License-Identifier: Apache-2.0
// The shared commit check of durable steps.

#include "core/storage/sql/step_commit.h"

#include <algorithm>

#include "core/storage/statements/job_steps.h"
#include "core/uuid7.h"

namespace tovrin::sql::job_steps {


namespace {

std::string in_quotes(const std::string& key) { return "'" + key + "'"; }

std::string step_text(const std::string& kind, const std::string& key) {
  return "a " + kind + " step " + in_quotes(key);
}

// The single value of a one-row, one-column result (nullopt for NULL).
Result<std::optional<std::int64_t>> scalar(const std::vector<SqlRow>& rows) {
  // A scalar query must yield exactly one row, so zero rows is an error here, while one row
  // holding NULL passes through as nullopt for the caller to interpret.
  if (rows.size() != 1) {
    return CoreError::storage("expected one row, got " +
                              std::to_string(rows.size()));
  }
  return rows[0].opt_bigint(0);
}

Result<std::int64_t> row_count(storage::sqlops::Session& conn, const std::string& job_id) {
  TOVRIN_ASSIGN_OR_RETURN(auto rows,
                          conn.query(count_by_job(conn.dialect(), job_id)));
  TOVRIN_ASSIGN_OR_RETURN(auto n, scalar(rows));
  return n.value_or(0);
}

// Tests the count as it would be after the insert. With max_steps 3, a job holding 2 steps may add
// a third (next is 3), but one holding 3 is refused (next is 4).
Status check_count(const std::string& key, std::int64_t count,
                   const StepLimits& limits) {
  const auto next = static_cast<std::uint64_t>(count) + 1;
  if (next > limits.max_steps) {
    return CoreError::step_limit(key, "step count", next, limits.max_steps);
  }
  return ok_status();
}

}  // namespace

// Takes the smaller of the caller's limit and the built-in maximum for each field, so a caller can
// tighten a limit but never raise it past the maximum.
StepLimits effective_limits(const StepLimits& caller) {
  return StepLimits{std::min(caller.max_steps, kMaxStepCount),
                    std::min(caller.max_total_bytes, kMaxTotalBytes),
                    std::min(caller.max_result_bytes, kMaxResultBytes)};
}

// Needs no session, so an oversized result can be refused before any query runs. A step without a
// result counts as 0 bytes.
Status check_result_size(const RunStep& step, const StepLimits& caller) {
  const StepLimits limits = effective_limits(caller);
  const std::uint64_t len = step.result ? step.result->size() : 0;
  if (len > limits.max_result_bytes) {
    return CoreError::step_limit(step.step_key, "step bytes", len,
                                 limits.max_result_bytes);
  }
  return ok_status();
}

// Guards a new row. The key must be unused within the job, and the position must equal the number
// of rows already stored, which keeps positions gapless from 0. With steps at 0, 1 and 2 the count
// is 3, so only position 3 is accepted.
Status check_step_record(storage::sqlops::Session& conn, const std::string& job_id,
                         std::int32_t position, const std::string& step_key,
                         std::int64_t count) {
  TOVRIN_ASSIGN_OR_RETURN(auto rows, conn.query(select_seq_by_step_key(
                                         conn.dialect(), job_id, step_key)));
  // Checked before the position so that a reused key is reported along with the place where it was
  // first committed, which says more than a bare position mismatch.
  if (!rows.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(std::int32_t seq, rows[0].integer(0));
    return CoreError::step_divergence(job_id, position, "an unused step key",
                                      in_quotes(step_key) +
                                          ", already committed at position " +
                                          std::to_string(seq));
  }
  if (count != position) {
    return CoreError::step_divergence(job_id, position,
                                      "position " + std::to_string(count),
                                      "position " + std::to_string(position));
  }
  return ok_status();
}

// Commits a step at most once per position: a matching row already there is a replay and writes
// nothing, a differing row is a divergence, and an empty position goes through the limits to an
// insert. It opens no transaction itself, so the reads and the insert are atomic only if the
// caller has one open on conn.
Result<CommitOutcome> commit_run_step(storage::sqlops::Session& conn, const RunStep& step,
                                      const StepLimits& caller,
                                      std::int64_t now) {
  TOVRIN_TRY(check_result_size(step, caller));
  const StepLimits limits = effective_limits(caller);
  const Dialect d = conn.dialect();
  // Static, so the reference below can bind to an empty value that outlives the expression, and a
  // present result is not copied.
  static const Bytes kNone;
  const Bytes& bytes = step.result ? *step.result : kNone;

  TOVRIN_ASSIGN_OR_RETURN(auto at, conn.query(select_run_step_at_seq(
                                       d, step.job_id, step.position)));
  // The replay test comes before the count and total checks, so repeating a committed step neither
  // counts it twice nor fails because the job is now at its limit.
  if (!at.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(std::string key, at[0].text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::string kind, at[0].text(1));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Bytes> recorded, at[0].opt_bytes(2));
    if (key != step.step_key || kind != kRun) {
      return CoreError::step_divergence(
          step.job_id, step.position, step_text(kind, key),
          step_text(std::string(kRun), step.step_key));
    }
    // An absent result and an empty one compare equal, since both sides turn a missing value into
    // empty bytes.
    if (recorded.value_or(Bytes{}) != bytes) {
      return CoreError::step_divergence(step.job_id, step.position,
                                        "the stored result of " + in_quotes(key),
                                        "a different result for the same step");
    }
    return CommitOutcome::kAlreadyCommitted;
  }

  TOVRIN_ASSIGN_OR_RETURN(std::int64_t count, row_count(conn, step.job_id));
  TOVRIN_ASSIGN_OR_RETURN(auto sum_rows,
                          conn.query(sum_result_len_by_job(d, step.job_id)));
  TOVRIN_ASSIGN_OR_RETURN(auto sum, scalar(sum_rows));
  const std::int64_t total = sum.value_or(0);
  // Runs before the limit checks, so a step that is out of place is reported as a divergence even
  // when the job is also full.
  TOVRIN_TRY(check_step_record(conn, step.job_id, step.position, step.step_key,
                               count));
  TOVRIN_TRY(check_count(step.step_key, count, limits));
  // The clamp keeps a negative sum from wrapping to a huge unsigned number. With 900 bytes stored,
  // a 200-byte result and a limit of 1000, the new total is 1100 and the step is refused.
  const std::uint64_t new_total =
      static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)) +
      bytes.size();
  if (new_total > limits.max_total_bytes) {
    return CoreError::step_limit(step.step_key, "total bytes", new_total,
                                 limits.max_total_bytes);
  }

  StepRow row;
  row.id = new_uuid_v7();
  row.job_id = step.job_id;
  row.namespace_ = step.namespace_;
  row.step_key = step.step_key;
  row.seq = step.position;
  row.kind = std::string(kRun);
  row.result = step.result;
  row.result_len = static_cast<std::int32_t>(bytes.size());
  row.created_at = now;
  TOVRIN_TRY(conn.execute(insert(d, row)));
  return CommitOutcome::kCommitted;
}

// Follows the same path as commit_run_step, but has no result to size or compare; a replay is
// matched on key and kind alone.
Result<SleepCommit> commit_sleep_step(storage::sqlops::Session& conn, const SleepStep& step,
                                      const StepLimits& caller,
                                      std::int64_t now) {
  const StepLimits limits = effective_limits(caller);
  const Dialect d = conn.dialect();

  TOVRIN_ASSIGN_OR_RETURN(auto at, conn.query(select_sleep_step_at_seq(
                                       d, step.job_id, step.position)));
  if (!at.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(std::string key, at[0].text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::string kind, at[0].text(1));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> wake,
                            at[0].opt_bigint(2));
    if (key != step.step_key || kind != kSleep) {
      return CoreError::step_divergence(
          step.job_id, step.position, step_text(kind, key),
          step_text(std::string(kSleep), step.step_key));
    }
    // The stored deadline is what a replay returns, so a row without one cannot be honoured and is
    // reported as a divergence.
    if (!wake) {
      return CoreError::step_divergence(step.job_id, step.position,
                                        "a sleep step with a deadline",
                                        in_quotes(key) + " with none");
    }
    // Answers the recorded deadline, not the one just requested. If the first commit stored 5000
    // and a replay asks for 7000, the caller gets 5000, so rerunning the job does not prolong the
    // sleep.
    return SleepCommit{CommitOutcome::kAlreadyCommitted, *wake};
  }

  TOVRIN_ASSIGN_OR_RETURN(std::int64_t count, row_count(conn, step.job_id));
  TOVRIN_TRY(check_step_record(conn, step.job_id, step.position, step.step_key,
                               count));
  // A sleep takes up one of the job's steps just as a run step does, though no byte limit applies
  // to it.
  TOVRIN_TRY(check_count(step.step_key, count, limits));

  StepRow row;
  row.id = new_uuid_v7();
  row.job_id = step.job_id;
  row.namespace_ = step.namespace_;
  row.step_key = step.step_key;
  row.seq = step.position;
  row.kind = std::string(kSleep);
  row.result_len = 0;
  row.wake_at = step.wake_at;
  row.created_at = now;
  TOVRIN_TRY(conn.execute(insert(d, row)));
  return SleepCommit{CommitOutcome::kCommitted, step.wake_at};
}

}  // namespace tovrin::sql::job_steps
