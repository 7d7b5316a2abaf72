// SPDX-License-Identifier: Apache-2.0
// The commit check of durable steps, shared by the two SQL backends: what
// commit_step and commit_sleep run inside their transaction after the claim
// fence (which yields the job's namespace), over a small connection
// session, on the connection holding that transaction. The backend owns the transaction, the fence and, for a
// sleep, the claim clearing and the job update that follow.
//
// Run step (commit_run_step), after check_result_size before the
// transaction:
//   1. the row at the position: same key, kind "run" and equal result bytes
//      (NULL and none read as no bytes) -> kAlreadyCommitted, nothing
//      written; a different key or kind, or different bytes -> divergence;
//   2. no row: n = the job's row count, total = sum(result_len) (NULL = 0);
//   3. the record check (check_step_record): the key recorded elsewhere, or
//      n != position -> divergence;
//   4. n + 1 above the step-count limit, total + len above the total-bytes
//      limit (equal allowed) -> limit errors;
//   5. insert the run row -> kCommitted.
// Sleep (commit_sleep_step): the row at the position (a different key, a
// kind other than "sleep" or a NULL wake_at -> divergence; else
// kAlreadyCommitted with the recorded wake time); no row: n, the record
// check, the step-count limit, insert the sleep row (no result,
// result_len 0) -> kCommitted with the given wake time.
// Every refusal is an error, and the caller rolls the transaction back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql/session.h"
#include "core/storage/step_store.h"

namespace tovrin::sql::job_steps {

// The limits and their caps are the storage interface's (step_store.h).
using storage::kMaxResultBytes;
using storage::kMaxStepCount;
using storage::kMaxTotalBytes;
using StepLimits = storage::StepLimits;
// Each limit at most its cap.
StepLimits effective_limits(const StepLimits& caller);

enum class CommitOutcome : std::uint8_t { kCommitted, kAlreadyCommitted };

struct RunStep {
  std::string job_id;
  std::optional<std::string> namespace_;  // as the claim fence read it
  std::int32_t position = 0;
  std::string step_key;
  std::optional<Bytes> result;  // none: stored NULL with result_len 0
};

struct SleepStep {
  std::string job_id;
  std::optional<std::string> namespace_;
  std::int32_t position = 0;
  std::string step_key;
  std::int64_t wake_at = 0;
};

struct SleepCommit {
  CommitOutcome outcome = CommitOutcome::kCommitted;
  // The wake time to reschedule the job to: the recorded one when the sleep
  // was already committed, else the given one.
  std::int64_t wake_at = 0;
};

// Run step 1, before any statement: a result longer than the effective
// single-result limit is refused with the limit name "step bytes".
Status check_result_size(const RunStep& step, const StepLimits& caller);

// The record check of both commits: the key recorded at some position is
// a divergence ("an unused step key" / "'{key}', already committed at
// position {seq}"); otherwise `count` (the job's rows) other than the
// position is one ("position {count}" / "position {position}").
Status check_step_record(storage::sqlops::Session& conn, const std::string& job_id,
                         std::int32_t position, const std::string& step_key,
                         std::int64_t count);

// `now` becomes created_at; the row id is a new UUIDv7.
Result<CommitOutcome> commit_run_step(storage::sqlops::Session& conn, const RunStep& step,
                                      const StepLimits& caller,
                                      std::int64_t now);
Result<SleepCommit> commit_sleep_step(storage::sqlops::Session& conn, const SleepStep& step,
                                      const StepLimits& caller,
                                      std::int64_t now);

}  // namespace tovrin::sql::job_steps
