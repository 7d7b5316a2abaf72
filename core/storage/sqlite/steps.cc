// SPDX-License-Identifier: Apache-2.0
// The durable-step store on SQLite: loading a job's recorded steps and
// committing a run step or a durable sleep. Each commit is one "BEGIN
// IMMEDIATE" transaction that runs the claim fence first (inserting a
// missing claim row), then the shared commit check; any refusal rolls back,
// so a refused step leaves neither a step row nor an inserted claim. A
// committed sleep also ends the attempt: the claim is deleted and the job
// goes back to Pending at the wake time, its retry_count unchanged.
#include "core/clock.h"
#include "core/storage/sql_common/delete_statements.h"
#include "core/storage/sqlite/backend.h"
#include "core/storage/sqlite/exec.h"
#include "core/storage/sqlite/transaction.h"

namespace tovrin::storage::sqlite {

namespace {
constexpr sql::Dialect kDialect = sql::Dialect::kSqlite;
namespace js = sql::job_steps;
}  // namespace

Result<std::vector<StepRecord>> SqliteBackend::load_steps(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query(*lease, js::load_steps(kDialect, job_id, ns)));
  return js::from_rows(rows);
}

Result<bool> SqliteBackend::commit_step(
    const StepToCommit& step, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, const StepLimits& limits,
    const std::optional<std::string>& ns) const {
  js::RunStep run{step.job_id, std::nullopt, step.seq, step.step_key,
                  step.result};
  // An oversized result is refused before any connection is taken.
  TOVRIN_TRY(js::check_result_size(run, limits));
  const ClaimFence fence{owner, attempt, epoch};
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  SqliteConnection& conn = *lease;
  return with_transaction(conn, TxKind::kImmediate, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(run.namespace_,
                            claim_fence(conn, step.job_id, fence, ns, true));
    js::SqliteStepConn steps(conn.handle());
    TOVRIN_ASSIGN_OR_RETURN(js::CommitOutcome outcome,
                            js::commit_run_step(steps, run, limits, now_ms()));
    return outcome == js::CommitOutcome::kAlreadyCommitted;
  });
}

Result<SleepOutcome> SqliteBackend::commit_sleep(
    const StepToCommit& step, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, std::int64_t wake_at,
    const StepLimits& limits, const std::optional<std::string>& ns) const {
  const ClaimFence fence{owner, attempt, epoch};
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  SqliteConnection& conn = *lease;
  return with_transaction(conn, TxKind::kImmediate, [&]() -> Result<SleepOutcome> {
    js::SleepStep sleep{step.job_id, std::nullopt, step.seq, step.step_key,
                        wake_at};
    TOVRIN_ASSIGN_OR_RETURN(sleep.namespace_,
                            claim_fence(conn, step.job_id, fence, ns, true));
    js::SqliteStepConn steps(conn.handle());
    TOVRIN_ASSIGN_OR_RETURN(js::SleepCommit commit,
                            js::commit_sleep_step(steps, sleep, limits, now_ms()));
    // The attempt ends here: it gives up its claim and the job waits,
    // Pending, for the wake time in force.
    TOVRIN_TRY(execute(
        conn, sql::execution_claims::delete_by_job_id(kDialect, step.job_id)));
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t changed,
        execute(conn, sql::jobs::update_status_scheduled_at_started_at_etc_by_id_status(
                          kDialect, step.job_id, commit.wake_at)));
    if (changed == 0) return CoreError::claim_lost(step.job_id);
    return SleepOutcome{commit.outcome == js::CommitOutcome::kAlreadyCommitted,
                        commit.wake_at};
  });
}

}  // namespace tovrin::storage::sqlite
