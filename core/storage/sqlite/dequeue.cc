// SPDX-License-Identifier: Apache-2.0
// Claiming due jobs on SQLite. Within one queue, one "BEGIN IMMEDIATE"
// transaction scans a bounded window of candidates in dispatch order,
// archives the expired ones as Cancelled, skips those whose dependencies are
// unmet and moves the rest Pending -> Running with an update guarded by the
// Pending status. The write lock held from scan to commit keeps concurrent
// claimers (threads or processes) from returning one job twice.
#include <algorithm>

#include "core/storage/sql_common/job_rows.h"
#include "core/storage/sqlite/backend.h"
#include "core/storage/sqlite/exec.h"
#include "core/storage/sqlite/job_helpers.h"
#include "core/storage/sqlite/transaction.h"

namespace tovrin::storage::sqlite {

namespace {

constexpr sql::Dialect kDialect = sql::Dialect::kSqlite;
constexpr std::int64_t kSingleScan = 100;
constexpr std::uint64_t kBatchScanMax = 400;

bool newest_first(const LifoQueues& lifo, const std::string& queue) {
  auto it = lifo.find(queue);
  return it != lifo.end() && it->second != 0;
}

Result<std::vector<JobSummaryRow>> select_candidates(
    SqliteConnection& conn, const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, std::int64_t scan, bool lifo) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::jobs::select_dequeue_candidates(kDialect, queue, now, ns,
                                                       lifo, scan)));
  return sql::jobs::summaries_from_rows(rows);
}

// One candidate: archived when expired, skipped when blocked or taken,
// otherwise claimed and returned as re-read.
Result<std::optional<Job>> handle_candidate(SqliteConnection& conn,
                                            const JobSummaryRow& c,
                                            std::int64_t now) {
  if (c.expires_at && now > *c.expires_at) {
    TOVRIN_ASSIGN_OR_RETURN(Job job, reload_job(conn, c.id));
    job.status = JobStatus::kCancelled;
    job.completed_at = now;
    job.error = "expired before execution";
    TOVRIN_TRY(SqliteBackend::archive_job_row(conn, job));
    return std::optional<Job>();
  }
  if (c.has_deps.value_or(0) != 0) {
    TOVRIN_ASSIGN_OR_RETURN(bool ready, dependencies_satisfied(conn, c.id));
    if (!ready) return std::optional<Job>();
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(conn, sql::jobs::update_status_started_at_by_id_status(
                        kDialect, c.id, now)));
  if (changed == 0) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, reload_job(conn, c.id));
  return std::optional<Job>(std::move(job));
}

}  // namespace

Result<std::optional<Job>> SqliteBackend::dequeue(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, const LifoQueues& lifo_queues) const {
  for (const std::string& queue : queues) {
    const bool lifo = newest_first(lifo_queues, queue);
    TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
    SqliteConnection& conn = *lease;
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> claimed,
        with_transaction(conn, TxKind::kImmediate,
                         [&]() -> Result<std::optional<Job>> {
                           TOVRIN_ASSIGN_OR_RETURN(
                               std::vector<JobSummaryRow> candidates,
                               select_candidates(conn, queue, now, ns,
                                                 kSingleScan, lifo));
                           for (const JobSummaryRow& c : candidates) {
                             TOVRIN_ASSIGN_OR_RETURN(
                                 std::optional<Job> job,
                                 handle_candidate(conn, c, now));
                             if (job) return job;
                           }
                           return std::optional<Job>();
                         }));
    if (claimed) return claimed;
  }
  return std::optional<Job>();
}

Result<std::vector<Job>> SqliteBackend::dequeue_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& lifo_queues) const {
  std::vector<Job> out;
  for (const std::string& queue : queues) {
    if (out.size() >= limit) break;
    const std::uint64_t remaining = limit - out.size();
    const bool lifo = newest_first(lifo_queues, queue);
    const auto scan = static_cast<std::int64_t>(
        remaining >= kBatchScanMax / 4 ? kBatchScanMax : remaining * 4);
    // Jobs claimed from earlier queues are committed Running already: when a
    // later queue fails they are returned rather than stranded until the
    // timeout sweep, and the error resurfaces on the next call.
    Result<std::vector<Job>> claimed = [&]() -> Result<std::vector<Job>> {
      TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
      SqliteConnection& conn = *lease;
      return with_transaction(
            conn, TxKind::kImmediate, [&]() -> Result<std::vector<Job>> {
              TOVRIN_ASSIGN_OR_RETURN(
                  std::vector<JobSummaryRow> candidates,
                  select_candidates(conn, queue, now, ns, scan, lifo));
              std::vector<Job> jobs;
              for (const JobSummaryRow& c : candidates) {
                if (jobs.size() >= remaining) break;
                TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                                        handle_candidate(conn, c, now));
                if (job) jobs.push_back(std::move(*job));
              }
              return jobs;
            });
    }();
    if (!claimed.ok()) {
      if (out.empty()) return std::move(claimed).error();
      claimed.ignore_error();
      return out;
    }
    for (Job& j : claimed.value()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tovrin::storage::sqlite
