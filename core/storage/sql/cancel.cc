// SPDX-License-Identifier: Apache-2.0
// Ending jobs that will not complete, on both SQL engines: cancelling a
// pending job, marking a running one cancelled, flagging a cancel request,
// bulk cancellation (expiry, revocation, purge of a queue) and the move of
// a failed job to the dead-letter store. Whatever ends a job also cancels its
// pending dependents at any depth, in the same transaction: a dependent of
// a cancelled or dead job could never run.
#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json/free_form.h"
#include "core/storage/dlq_metadata.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/jobs.h"
#include "core/uuid7.h"

namespace tovrin::storage::sqlops {

namespace {

constexpr std::size_t kBulkBatch = 500;

Status cancel_and_archive(Session& conn, std::vector<Job>& jobs,
                          std::int64_t now, const std::string& error) {
  for (Job& job : jobs) {
    set_status(job, JobStatus::kCancelled);
    job.completed_at = now;
    job.error = error;
    TOVRIN_TRY(SqlBackend::archive_job_row(conn, job));
  }
  return ok_status();
}

// Ends a job found in `jobs`: archive it as it stands, then cascade.
Status end_job(Session& conn, const Job& job, const char* reason,
               const std::optional<std::string>& ns, std::int64_t now) {
  TOVRIN_TRY(SqlBackend::archive_job_row(conn, job));
  return cancel_pending_dependents(conn, job.id, reason, ns, now);
}

// Batches of at most 500 pending jobs, each its own transaction with the
// cascade of every job it cancels, until a batch comes back short. The
// rows are locked as they are read (on PostgreSQL; SQLite's write lock
// already excludes claimers) and rows a claimer holds are skipped: the
// claimer moves them to Running, and a job a worker has started is never
// archived as cancelled under it.
template <class Select>
Result<std::uint64_t> bulk_cancel(const SqlBackend& backend,
                                  Select select, std::int64_t now,
                                  const std::string& error) {
  std::uint64_t total = 0;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, backend.session());
    Session& conn = *lease;
    TOVRIN_ASSIGN_OR_RETURN(
        std::size_t count,
        with_transaction(conn, TxKind::kWrite, [&]() -> Result<std::size_t> {
          TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                                  query(conn, select()));
          TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                                  sql::jobs::bounded_jobs_from_rows(rows));
          TOVRIN_TRY(cancel_and_archive(conn, jobs, now, error));
          for (const Job& job : jobs) {
            TOVRIN_TRY(cancel_pending_dependents(conn, job.id, "dependency cancelled",
                               job.namespace_, now));
          }
          return jobs.size();
        }));
    total += count;
    if (count < kBulkBatch) return total;
  }
}

}  // namespace

// Cancels the pending jobs that depend on `root` directly or indirectly,
// each with "{reason}: {root}". The walk follows every dependency row,
// whatever the status of the jobs on the way; the seen set stops cycles.
Status cancel_pending_dependents(Session& conn, const std::string& root,
                                 const std::string& reason, const std::optional<std::string>& ns,
                                 std::int64_t now) {
  std::vector<std::string> closure;
  std::set<std::string> seen{root};
  std::deque<std::string> work{root};
  while (!work.empty()) {
    const std::string id = std::move(work.front());
    work.pop_front();
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> rows,
        query(conn, sql::job_dependencies::select_dependents_of(conn.dialect(), id)));
    for (const sql::SqlRow& row : rows) {
      TOVRIN_ASSIGN_OR_RETURN(std::string dependent, row.text(0));
      if (seen.insert(dependent).second) {
        closure.push_back(dependent);
        work.push_back(std::move(dependent));
      }
    }
  }
  if (closure.empty()) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::Statement> selects,
      sql::jobs::cancel_cascade_candidates(conn.dialect(), std::move(closure), ns));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query_chunks(conn, selects));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> pending,
                          sql::jobs::bounded_jobs_from_rows(rows));
  return cancel_and_archive(conn, pending, now, reason + ": " + root);
}


Result<bool> SqlBackend::cancel_job(
    const std::string& id, const std::optional<std::string>& ns) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<bool> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> job,
        query_bounded_job(conn, sql::jobs::select_by_id_and_status(conn.dialect(), id,
                                                           sql::jobs::kPending)));
    if (!job || (ns && job->namespace_ != ns)) return false;
    set_status(*job, JobStatus::kCancelled);
    job->completed_at = now;
    TOVRIN_TRY(end_job(conn, *job, "dependency cancelled", ns, now));
    return true;
  });
}

Status SqlBackend::cancel_cascade(const std::string& root_id,
                                     const std::string& reason,
                                     const std::optional<std::string>& ns) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Status {
    return cancel_pending_dependents(conn, root_id, reason, ns, now);
  });
}

Status SqlBackend::mark_cancelled(const std::string& id,
                                     const std::optional<std::string>& ns,
                                     const std::optional<ClaimFence>& fence) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return write_outcome(conn, id, fence, ns, [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> job,
        query_bounded_job(conn, sql::jobs::select_by_id_locked(
                            conn.dialect(), id, sql::RowLock::kForUpdate)));
    if (!job || (ns && job->namespace_ != ns)) return ok_status();
    set_status(*job, JobStatus::kCancelled);
    job->completed_at = now;
    job->error = "cancelled by request";
    return end_job(conn, *job, "dependency cancelled", job->namespace_, now);
  });
}

Result<bool> SqlBackend::request_cancel(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease, sql::jobs::update_cancel_requested(dialect(), id, ns)));
  return changed > 0;
}

Result<std::uint64_t> SqlBackend::expire_pending_jobs(std::int64_t now) const {
  return bulk_cancel(
      *this, [&] { return sql::jobs::select_expired_by_status(dialect(), now); },
      now, "expired");
}

Result<std::uint64_t> SqlBackend::revoke_task(
    const std::string& task_name) const {
  return bulk_cancel(
      *this,
      [&] { return sql::jobs::select_by_status_and_task(dialect(), task_name); },
      now(), "revoked");
}

Result<std::uint64_t> SqlBackend::purge_queue(const std::string& queue) const {
  return bulk_cancel(
      *this,
      [&] { return sql::jobs::select_by_status_in_queue(dialect(), queue); },
      now(), "purged");
}

Status SqlBackend::move_to_dlq(const Job& job, const std::string& error,
                                  const std::optional<std::string>& metadata,
                                  bool shed,
                                  const std::optional<ClaimFence>& fence) const {
  const std::int64_t now = this->now();
  const DeadJobEntry entry = dead_letter_entry(job, error, metadata, shed, now);
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return write_outcome(conn, job.id, fence, job.namespace_, [&]() -> Status {
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> live,
        query_bounded_job(conn, sql::jobs::select_by_id_locked(
                            conn.dialect(), job.id,
                            sql::RowLock::kForUpdate)));
    // Someone else finished the job: a dead letter now would duplicate it.
    if (!live) return ok_status();
    if (job.payload_in_store || live->payload_in_store) {
      // Read without its payload: the dead letter's copy is made inside
      // the engine from the live row (locked above).
      TOVRIN_TRY(execute(conn, sql::dead_letter::insert_keeping_payload(
                                   conn.dialect(), entry, job.id)));
    } else {
      TOVRIN_TRY(
          execute(conn, sql::dead_letter::insert(conn.dialect(), entry)));
    }
    set_status(*live, JobStatus::kDead);
    live->error = error;
    live->completed_at = now;
    return end_job(conn, *live, "dependency failed", job.namespace_, now);
  });
}

}  // namespace tovrin::storage::sqlops
