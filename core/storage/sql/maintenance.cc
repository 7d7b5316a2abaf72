// SPDX-License-Identifier: Apache-2.0
// The read-only queries on both SQL engines that watch running work: the
// failures of a job, running jobs past their timeout, the owners of jobs'
// claims, running jobs whose claim belongs to no live worker, and the two
// admission counts. Nothing
// here writes; acting on the answers is the scheduler's business.
#include <algorithm>
#include <map>

#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace {


Result<std::int64_t> single_count(Session& conn,
                                  const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  if (rows.empty()) return std::int64_t{0};
  return rows[0].bigint(0);
}

}  // namespace

Result<std::vector<JobError>> SqlBackend::get_job_errors(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  if (ns) {
    // A job of another namespace shows no errors. get_job takes and returns
    // its own connection before this operation takes one.
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(job_id, ns));
    if (!job) return std::vector<JobError>();
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::job_errors::select_by_job_id(dialect(), job_id)));
  return sql::job_errors::from_rows(rows);
}

Result<std::vector<Job>> SqlBackend::list_timed_out_jobs(
    std::int64_t now, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::jobs::list_timed_out_jobs(dialect(), now, ns)));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> summaries,
                          sql::jobs::summaries_from_rows(rows));
  return jobs_from_summary_rows(std::move(summaries));
}

Result<std::vector<std::optional<std::string>>> SqlBackend::claim_owners(
    const std::vector<std::string>& job_ids) const {
  // Ids per statement: SQLite binds each one as its own value, and caps
  // how many one statement may bind.
  constexpr std::size_t kChunk = 500;
  std::map<std::string, std::string> owner_of;
  if (!job_ids.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    for (std::size_t first = 0; first < job_ids.size(); first += kChunk) {
      const std::size_t last = std::min(job_ids.size(), first + kChunk);
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<sql::SqlRow> rows,
          query(*lease, sql::execution_claims::select_owner_by_job_id_in(
                            dialect(), {job_ids.begin() + first,
                                        job_ids.begin() + last})));
      for (const sql::SqlRow& row : rows) {
        TOVRIN_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
        TOVRIN_ASSIGN_OR_RETURN(std::string owner, row.text(1));
        owner_of.insert_or_assign(std::move(job_id), std::move(owner));
      }
    }
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(job_ids.size());
  for (const std::string& id : job_ids) {
    auto it = owner_of.find(id);
    out.push_back(it == owner_of.end() ? std::nullopt
                                       : std::optional<std::string>(it->second));
  }
  return out;
}

Result<std::vector<std::pair<Job, std::string>>>
SqlBackend::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                     std::int64_t /*now*/,
                                     const std::optional<std::string>& ns) const {
  using Pairs = std::vector<std::pair<Job, std::string>>;
  // With no live owner known every claim would look orphaned.
  if (live_owners.empty()) return Pairs();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  // Claims another transaction holds are not listed: their owner froze
  // while writing to them, maybe, and a later pass takes them up.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> claims,
      query(conn, sql::execution_claims::select_not_held_by_workers(
                      conn.dialect(), live_owners)));
  if (claims.empty()) return Pairs();
  std::map<std::string, std::string> owner_of;
  std::vector<std::string> ids;
  for (const sql::SqlRow& row : claims) {
    TOVRIN_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
    TOVRIN_ASSIGN_OR_RETURN(std::string owner, row.text(1));
    ids.push_back(job_id);
    owner_of.insert_or_assign(std::move(job_id), std::move(owner));
  }
  // Claims of jobs no longer Running are ignored by the status test.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::Statement> chunks,
      sql::jobs::recover_orphaned_jobs(conn.dialect(), std::move(ids), ns));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query_chunks(conn, chunks));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> summaries,
                          sql::jobs::summaries_from_rows(rows));
  return jobs_from_summary_rows_paired(std::move(summaries), owner_of);
}

Result<std::int64_t> SqlBackend::count_running_by_task(
    const std::string& task_name, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return single_count(
      *lease, sql::jobs::count_running_by_task(dialect(), task_name, ns));
}

Result<std::int64_t> SqlBackend::count_pending_by_queue(
    const std::string& queue) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return single_count(*lease, sql::jobs::count_by_queue_status(
                                  dialect(), queue,
                                  static_cast<std::int32_t>(JobStatus::kPending)));
}

}  // namespace tovrin::storage::sqlops
