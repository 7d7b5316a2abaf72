// SPDX-License-Identifier: Apache-2.0
// The durable-step store on both SQL engines: loading a job's recorded
// steps and committing a run step or a durable sleep. Each commit is one
// writing transaction that runs the claim fence first (inserting a missing
// claim row), then the shared commit check; any refusal rolls back,
// so a refused step leaves neither a step row nor an inserted claim. A
// committed sleep also ends the attempt: the claim is deleted and the job
// goes back to Pending at the wake time, its retry_count unchanged.
#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sql/step_commit.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_steps.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace {
namespace js = sql::job_steps;
}  // namespace

Result<std::vector<StepRecord>> SqlBackend::load_steps(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query(*lease, js::load_steps(dialect(), job_id, ns)));
  return js::from_rows(rows);
}

Result<bool> SqlBackend::commit_step(
    const StepToCommit& step, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, const StepLimits& limits,
    const std::optional<std::string>& ns) const {
  js::RunStep run{step.job_id, std::nullopt, step.seq, step.step_key,
                  step.result};
  // An oversized result is refused before any connection is taken.
  TOVRIN_TRY(js::check_result_size(run, limits));
  const ClaimFence fence{owner, attempt, epoch};
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(run.namespace_,
                            claim_fence(conn, step.job_id, fence, ns, now()));
    TOVRIN_ASSIGN_OR_RETURN(js::CommitOutcome outcome,
                            js::commit_run_step(conn, run, limits, now()));
    return outcome == js::CommitOutcome::kAlreadyCommitted;
  });
}

Result<SleepOutcome> SqlBackend::commit_sleep(
    const StepToCommit& step, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, std::int64_t wake_at,
    const StepLimits& limits, const std::optional<std::string>& ns) const {
  const ClaimFence fence{owner, attempt, epoch};
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<SleepOutcome> {
    js::SleepStep sleep{step.job_id, std::nullopt, step.seq, step.step_key,
                        wake_at};
    TOVRIN_ASSIGN_OR_RETURN(sleep.namespace_,
                            claim_fence(conn, step.job_id, fence, ns, now()));
    TOVRIN_ASSIGN_OR_RETURN(js::SleepCommit commit,
                            js::commit_sleep_step(conn, sleep, limits, now()));
    // The attempt ends here: it gives up its claim and the job waits,
    // Pending, for the wake time in force.
    TOVRIN_TRY(execute(
        conn, sql::execution_claims::delete_by_job_id(conn.dialect(), step.job_id)));
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t changed,
        execute(conn, sql::jobs::sleep_running(
                          conn.dialect(), step.job_id, commit.wake_at)));
    if (changed == 0) return CoreError::claim_lost(step.job_id);
    return SleepOutcome{commit.outcome == js::CommitOutcome::kAlreadyCommitted,
                        commit.wake_at};
  });
}

}  // namespace tovrin::storage::sqlops
