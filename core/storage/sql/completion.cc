// SPDX-License-Identifier: Apache-2.0
// Completion, retry and rescheduling on SQLite, and archive_job_row: the one
// place where a finished job leaves `jobs` (with its steps and its claim) for
// `archived_jobs`. Writes that end an attempt change a job only while it is
// Running; with a claim fence they also check the claim in the same
// transaction, so a superseded attempt's late outcome changes nothing.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/sql/fence.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/padded_ids.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/job_steps.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/task_metrics.h"
#include "core/uuid7.h"

namespace tovrin::storage::sqlops {

namespace {

// The running row in the namespace, fenced when a fence is given; the
// caller holds the transaction.
Result<Job> running_job(Session& conn, const std::string& id,
                        const std::optional<std::string>& ns,
                        const std::optional<ClaimFence>& fence) {
  if (fence)
    TOVRIN_TRY(SqlBackend::claim_fence(conn, id, *fence, ns, std::nullopt));
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<Job> job,
      query_job(conn, sql::jobs::select_running_by_id(conn.dialect(), id, ns)));
  if (!job) return CoreError::job_not_found(id);
  return std::move(*job);
}

Status complete_one(Session& conn, const std::string& id,
                    std::optional<Bytes> result, std::int64_t now,
                    const std::optional<std::string>& ns,
                    const std::optional<ClaimFence>& fence) {
  TOVRIN_ASSIGN_OR_RETURN(Job job, running_job(conn, id, ns, fence));
  set_status(job, JobStatus::kComplete);
  job.completed_at = now;
  job.result = std::move(result);
  return SqlBackend::archive_job_row(conn, job);
}

// Rows per multi-row insert (the archived copy has 23 columns: 5,888
// bound values, under every engine's limit).
constexpr std::size_t kRowsPerInsert = 256;

// Appends to `out` the multi-row statements that write `rows` with
// `render`, kRowsPerInsert rows each, the last ones in power-of-two runs
// (sql::detail::multi_row_run).
void add_runs(Session& conn, std::vector<sql::InsertRow>& rows,
              sql::Statement (*render)(sql::Dialect, std::span<sql::InsertRow>),
              std::vector<sql::Statement>& out) {
  std::span<sql::InsertRow> rest(rows);
  while (!rest.empty()) {
    const std::size_t n =
        sql::detail::multi_row_run(rest.size(), kRowsPerInsert);
    out.push_back(render(conn.dialect(), rest.first(n)));
    rest = rest.subspan(n);
  }
}

// Jobs per set-based round of a batch completion (well inside SQLite's
// bound-variable limit).
constexpr std::size_t kCompleteChunk = 500;

// What a batch completion checks of a live job before archiving it.
struct LiveState {
  std::int64_t status = 0;
  std::int32_t retry_count = 0;
  std::optional<std::string> namespace_;
};

// Appends to `out` the statements that archive `done` from their live
// rows, kRowsPerInsert jobs each, the last ones in power-of-two runs, so
// their texts repeat and stay prepared.
void add_archive_runs(Session& conn,
                      std::span<const CompletedJob* const> done,
                      std::int64_t now, std::vector<sql::Statement>& out) {
  while (!done.empty()) {
    const std::size_t n =
        sql::detail::multi_row_run(done.size(), kRowsPerInsert);
    out.push_back(sql::archived_jobs::insert_complete_from_jobs(
        conn.dialect(), done.first(n), now));
    done = done.subspan(n);
  }
}

// Completes jobs[first, last) as complete_job would one by one, with the
// same checks in the same order and the same first error, but reading the
// jobs' states and their claims and writing the finished rows once per
// round rather than once per job. The archived copies are made from the
// live rows inside the engine, which the checks' reads keep as they were
// (SQLite's write lock, PostgreSQL's row locks). A job named twice is gone
// the second time.
Status complete_chunk(Session& conn, const std::vector<CompletedJob>& jobs,
                      std::size_t first, std::size_t last, std::int64_t now,
                      const std::optional<std::string>& ns) {
  std::vector<std::string> ids;
  ids.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) ids.push_back(jobs[i].job_id);
  const std::vector<std::string> listed = padded_ids(ids, conn.dialect());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::Statement> reads,
      sql::jobs::select_id_status_retry_namespace_by_ids(conn.dialect(),
                                                         listed));
  const std::size_t job_reads = reads.size();
  reads.push_back(sql::execution_claims::select_worker_epoch_by_job_id_in(
      conn.dialect(), listed));
  for (sql::Statement& st : reads) keep_prepared(st, listed.size());
  // The jobs and their claims in one go (one round trip on a server).
  std::vector<const sql::Statement*> read_list;
  for (const sql::Statement& st : reads) read_list.push_back(&st);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::vector<sql::SqlRow>> answers,
                          conn.query_all(read_list));
  std::unordered_map<std::string, LiveState> live;
  live.reserve(last - first);
  for (std::size_t r = 0; r < job_reads; ++r) {
    for (const sql::SqlRow& row : answers[r]) {
      TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
      LiveState state;
      TOVRIN_ASSIGN_OR_RETURN(state.status, row.bigint(1));
      TOVRIN_ASSIGN_OR_RETURN(state.retry_count, row.integer(2));
      TOVRIN_ASSIGN_OR_RETURN(state.namespace_, row.opt_text(3));
      live.emplace(std::move(id), std::move(state));
    }
  }
  const std::vector<sql::SqlRow>& claim_rows = answers.back();
  std::unordered_map<std::string, FenceClaim> claims;
  for (const sql::SqlRow& row : claim_rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
    FenceClaim claim;
    TOVRIN_ASSIGN_OR_RETURN(claim.owner, row.text(1));
    TOVRIN_ASSIGN_OR_RETURN(claim.epoch, row.opt_bigint(2));
    claims.emplace(std::move(job_id), std::move(claim));
  }

  constexpr auto kRunning = static_cast<std::int64_t>(JobStatus::kRunning);
  std::vector<std::string> finished;
  std::vector<const CompletedJob*> archived;
  finished.reserve(last - first);
  archived.reserve(last - first);
  // Every check of the round comes first, in job order, then the rows are
  // written in multi-row statements: the first error is the same, and
  // nothing is written when one is found (the transaction is rolled back
  // anyway).
  std::vector<sql::InsertRow> metrics;
  metrics.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    const CompletedJob& done = jobs[i];
    auto found = live.find(done.job_id);
    const LiveState* job = found == live.end() ? nullptr : &found->second;
    if (done.fence) {
      std::optional<FenceClaim> claim;
      if (auto c = claims.find(done.job_id); c != claims.end()) {
        claim = c->second;
      }
      if (job == nullptr ||
          !job_passes_fence(job->status, job->retry_count, job->namespace_,
                            *done.fence, ns) ||
          !claim_passes_fence(claim, *done.fence)) {
        return CoreError::claim_lost(done.job_id);
      }
    }
    if (job == nullptr || job->status != kRunning ||
        (ns && job->namespace_ != ns)) {
      return CoreError::job_not_found(done.job_id);
    }
    MetricEntry metric;
    metric.id = new_uuid_v7();
    metric.task_name = done.task_name;
    metric.job_id = done.job_id;
    metric.wall_time_ns = done.wall_time_ns;
    metric.memory_bytes = 0;
    metric.succeeded = true;
    metric.recorded_at = now;
    metric.namespace_ = job->namespace_;
    metrics.push_back(sql::task_metrics::insert_row(metric));
    finished.push_back(done.job_id);
    archived.push_back(&done);
    live.erase(found);  // archived: a second mention finds no live job
  }
  // Every write of the round in one go (one round trip on a server). The
  // copies are made before the live rows are deleted.
  std::vector<sql::Statement> writes;
  add_archive_runs(conn, archived, now, writes);
  add_runs(conn, metrics, &sql::task_metrics::insert_many, writes);
  // What archive_job_row deletes per job, once for the round.
  const std::vector<std::string> gone =
      padded_ids(std::move(finished), conn.dialect());
  writes.push_back(sql::jobs::delete_id_in(conn.dialect(), gone));
  writes.push_back(sql::job_steps::delete_job_id_in(conn.dialect(), gone));
  writes.push_back(
      sql::execution_claims::delete_job_id_in(conn.dialect(), gone));
  for (std::size_t i = writes.size() - 3; i < writes.size(); ++i) {
    keep_prepared(writes[i], gone.size());
  }
  std::vector<const sql::Statement*> write_list;
  for (const sql::Statement& st : writes) write_list.push_back(&st);
  TOVRIN_TRY(conn.execute_all(write_list));
  return ok_status();
}

}  // namespace

Status SqlBackend::archive_job_row(Session& conn, const Job& job) {
  TOVRIN_TRY(execute(conn, sql::archived_jobs::insert(conn.dialect(), job)));
  TOVRIN_TRY(execute(conn, sql::jobs::delete_by_id(conn.dialect(), job.id)));
  TOVRIN_TRY(
      execute(conn, sql::job_steps::delete_by_job_id(conn.dialect(), job.id)));
  TOVRIN_TRY(execute(
      conn, sql::execution_claims::delete_by_job_id(conn.dialect(), job.id)));
  return ok_status();
}

Status SqlBackend::complete_job(const std::string& id,
                                std::optional<Bytes> result,
                                const std::optional<std::string>& ns,
                                const std::optional<ClaimFence>& fence) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, write_session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
    return complete_one(conn, id, std::move(result), now, ns, fence);
  });
}

Status SqlBackend::complete_batch(const std::vector<CompletedJob>& jobs,
                                  const std::optional<std::string>& ns) const {
  if (jobs.empty()) return ok_status();
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, write_session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
    for (std::size_t first = 0; first < jobs.size(); first += kCompleteChunk) {
      const std::size_t last = std::min(jobs.size(), first + kCompleteChunk);
      TOVRIN_TRY(complete_chunk(conn, jobs, first, last, now, ns));
    }
    return ok_status();
  });
}

Status SqlBackend::retry_job(const std::string& id, std::int64_t due_at,
                             const std::optional<std::string>& ns,
                             const std::optional<ClaimFence>& fence) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
    if (fence) TOVRIN_TRY(claim_fence(conn, id, *fence, ns, std::nullopt));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                            execute(conn, sql::jobs::retry_running(
                                              conn.dialect(), id, due_at, ns)));
    if (changed == 0) return CoreError::job_not_found(id);
    TOVRIN_TRY(execute(
        conn, sql::execution_claims::delete_by_job_id(conn.dialect(), id)));
    return ok_status();
  });
}

Status SqlBackend::reschedule_job(const std::string& id, std::int64_t due_at,
                                  const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t changed,
                          execute(*lease, sql::jobs::reschedule_running(
                                              dialect(), id, due_at, ns)));
  if (changed == 0) return CoreError::job_not_found(id);
  return ok_status();
}

Result<bool> SqlBackend::requeue_job(const std::string& id,
                                     std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t changed,
        execute(conn, sql::jobs::requeue_running(conn.dialect(), id, now)));
    if (changed == 0) return false;
    TOVRIN_TRY(execute(
        conn, sql::execution_claims::delete_by_job_id(conn.dialect(), id)));
    return true;
  });
}

Status SqlBackend::record_error(const std::string& id, std::int32_t attempt,
                                const std::string& error,
                                const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return ok_status();
  }
  JobError row{new_uuid_v7(), id, attempt, error, now()};
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::job_errors::insert(dialect(), row)));
  return ok_status();
}

Status SqlBackend::update_progress(const std::string& id,
                                   std::uint32_t progress,
                                   const std::optional<std::string>& ns) const {
  if (progress > 100)
    return CoreError::plain("progress must be between 0 and 100");
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease,
              sql::jobs::update_progress(
                  dialect(), id, static_cast<std::int32_t>(progress), ns)));
  if (changed == 0) return CoreError::job_not_found(id);
  return ok_status();
}

}  // namespace tovrin::storage::sqlops
