// SPDX-License-Identifier: Apache-2.0
// The dependency rules of enqueue and claiming, the archived reads, and
// the shared errors.
#include "core/storage/sql/job_helpers.h"

#include "core/storage/sql/session.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

// Decides whether dependencies let a job be enqueued or claimed, and reads the archive for other
// job operations. Both dependency rules ask the live table first and turn to the archive only when
// the live answer does not settle the matter. check_dependency judges one dependency, falling back
// on find_archived_job, while dependencies_satisfied counts over the whole set. No function here
// opens a transaction, so the row lock taken on a dependency lasts only as long as the caller's
// transaction does.
Result<std::optional<Job>> find_archived_job(Session& conn,
                                             const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::archived_jobs::select_by_id(conn.dialect(), id)));
  if (rows.empty()) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, sql::archived_jobs::job_from_row(rows[0]));
  return std::optional<Job>(std::move(job));
}

Result<std::vector<Job>> archived_page(Session& conn,
                                       const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> summaries,
                          sql::archived_jobs::summaries_from_rows(rows));
  return jobs_from_archived_summary_rows(std::move(summaries));
}

Result<bool> check_dependency(Session& conn,
                              const std::string& dependency_id,
                              const std::optional<std::string>& ns) {
  // Shared: a cancel of the dependency waits for this enqueue to commit,
  // so its cascade sees the new dependent. Its state only: a large
  // dependency's payload is not read.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> live,
      query(conn, sql::jobs::select_status_retry_namespace_by_id(
                      conn.dialect(), dependency_id, sql::RowLock::kForShare)));
  // A live row settles the answer, and the archive is not read even when the row is Dead or
  // Cancelled.
  if (!live.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t code, live[0].bigint(0));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> job_ns,
                            live[0].opt_text(2));
    const JobStatus status = status_from_code(code);
    // Both sides are optional, so the namespaces must match exactly: a caller without one may
    // depend only on a job without one. In the reads of a job by id, by contrast, no namespace
    // means no restriction.
    return status != JobStatus::kDead && status != JobStatus::kCancelled &&
           job_ns == ns;
  }
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> archived,
                          find_archived_job(conn, dependency_id));
  // An archived job will not run again under this id, so any status but Complete could never
  // satisfy the dependent.
  return archived && archived->status == JobStatus::kComplete &&
         archived->namespace_ == ns;
}

Result<bool> dependencies_satisfied(Session& conn,
                                    const std::string& job_id) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::job_dependencies::select_dependencies_of(conn.dialect(),
                                                                job_id)));
  // A job without dependencies skips both counts.
  if (rows.empty()) return true;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
    ids.push_back(std::move(id));
  }
  // Passes a copy of the ids, as the archive count below needs them again. An id with no row adds
  // nothing to either count, which is why a missing dependency does not block.
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::Statement> live_counts,
                          sql::jobs::count_by_ids_status_not(conn.dialect(), ids));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t unfinished,
                          count_chunks(conn, live_counts));
  // With one dependency Running in `jobs` and another archived as Complete, the count is 1 and the
  // archive is not read. Had the first been archived as Dead, this count would be 0 and the
  // archived one 1, giving false below.
  if (unfinished > 0) return false;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::Statement> archived_counts,
      sql::archived_jobs::count_by_ids_status_not(conn.dialect(), std::move(ids)));
  TOVRIN_ASSIGN_OR_RETURN(unfinished, count_chunks(conn, archived_counts));
  return unfinished == 0;
}

CoreError dependency_rejected() {
  return CoreError::dependency_not_found(
      "dependency not found or already dead/cancelled");
}

}  // namespace tovrin::storage::sqlops
