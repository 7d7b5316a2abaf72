// SPDX-License-Identifier: Apache-2.0
// Claiming due jobs on SQLite. Within one queue, one "BEGIN IMMEDIATE"
// transaction scans a bounded window of candidates in dispatch order,
// archives the expired ones as Cancelled, skips those whose dependencies are
// unmet and moves the rest Pending -> Running with an update guarded by the
// Pending status. The write lock held from scan to commit keeps concurrent
// claimers (threads or processes) from returning one job twice.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/storage/job_lifecycle.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace {

constexpr std::int64_t kSingleScan = 100;
constexpr std::uint64_t kBatchScanMax = 400;

bool newest_first(const LifoQueues& lifo, const std::string& queue) {
  auto it = lifo.find(queue);
  return it != lifo.end() && it->second != 0;
}

Result<std::vector<JobSummaryRow>> select_candidates(
    Session& conn, const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, std::int64_t scan, bool lifo) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::jobs::select_dequeue_candidates(conn.dialect(), queue, now, ns,
                                                       lifo, scan)));
  return sql::jobs::summaries_from_rows(rows);
}

bool expired(const JobSummaryRow& c, std::int64_t now) {
  return c.expires_at && now > *c.expires_at;
}

// One candidate before its claim: archived when expired, skipped when its
// dependencies are unmet; true when it may be claimed.
Result<bool> claimable(Session& conn, const JobSummaryRow& c,
                       std::int64_t now) {
  if (expired(c, now)) {
    TOVRIN_ASSIGN_OR_RETURN(Job job, reload_job(conn, c.id));
    set_status(job, JobStatus::kCancelled);
    job.completed_at = now;
    job.error = "expired before execution";
    TOVRIN_TRY(SqlBackend::archive_job_row(conn, job));
    // As the expiry sweep does: its dependents could never run now.
    TOVRIN_TRY(cancel_pending_dependents(conn, job.id, "dependency cancelled",
                                         job.namespace_, now));
    return false;
  }
  if (c.has_deps.value_or(0) != 0) return dependencies_satisfied(conn, c.id);
  return true;
}

// Pending -> Running with started_at = now, guarded by the Pending status;
// false when the job was not Pending any more.
Result<bool> claim(Session& conn, const std::string& id,
                   std::int64_t now) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(conn, sql::jobs::claim_pending(
                        conn.dialect(), id, now)));
  return changed != 0;
}

// Walks the first `scan` candidates in dispatch order, claiming until
// `wanted` are claimed; returns the claimed ids in order. The window is
// read in two steps: first only `wanted` rows, since usually every one of
// them is claimed; when some are held back (unmet dependencies), the rest of
// the window. The rows held back are then still Pending at the head of the
// order, while the claimed and the expired ones have left it, so the second
// read, skipping the held ones, continues exactly where the first stopped
// and the walk is the one a single read of the whole window gives.
Result<std::vector<std::string>> claim_window(
    Session& conn, const std::string& queue, std::int64_t now,
    const std::optional<std::string>& ns, bool lifo, std::int64_t scan,
    std::uint64_t wanted) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> held;
  const std::int64_t first =
      wanted >= static_cast<std::uint64_t>(scan) ? scan
                                                 : static_cast<std::int64_t>(wanted);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> candidates,
                          select_candidates(conn, queue, now, ns, first, lifo));
  for (int pass = 0; pass < 2; ++pass) {
    for (const JobSummaryRow& c : candidates) {
      if (ids.size() >= wanted) return ids;
      if (held.contains(c.id)) continue;
      TOVRIN_ASSIGN_OR_RETURN(bool ok, claimable(conn, c, now));
      bool claimed = false;
      if (ok) {
        TOVRIN_ASSIGN_OR_RETURN(claimed, claim(conn, c.id, now));
      }
      if (claimed) {
        ids.push_back(c.id);
      } else if (!ok && !expired(c, now)) {
        held.insert(c.id);  // unmet dependencies: still Pending
      }
    }
    // The first read was the whole window, or it ran short of rows.
    if (pass == 1 || ids.size() >= wanted || first == scan ||
        static_cast<std::int64_t>(candidates.size()) < first) {
      break;
    }
    TOVRIN_ASSIGN_OR_RETURN(
        candidates,
        select_candidates(conn, queue, now, ns,
                          scan - first + static_cast<std::int64_t>(held.size()),
                          lifo));
  }
  return ids;
}

// The claimed jobs as re-read, in claim order: one query for the batch
// rather than one per job.
Result<std::vector<Job>> reload_claimed(Session& conn,
                                        const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Job>();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::Statement> chunks,
                          sql::jobs::select_by_ids(conn.dialect(), ids));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query_chunks(conn, chunks));
  std::unordered_map<std::string, Job> by_id;
  by_id.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(Job job, sql::jobs::job_from_row(row));
    std::string id = job.id;
    by_id.emplace(std::move(id), std::move(job));
  }
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = by_id.find(id);
    // Claimed in this transaction, so the row cannot have gone; reported
    // as reload_job reports it.
    if (it == by_id.end()) {
      return CoreError::storage(
          "no rows returned by a query that expected to return at least one "
          "row");
    }
    jobs.push_back(std::move(it->second));
  }
  return jobs;
}

}  // namespace

Result<std::optional<Job>> SqlBackend::dequeue(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, const LifoQueues& lifo_queues) const {
  for (const std::string& queue : queues) {
    const bool lifo = newest_first(lifo_queues, queue);
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    Session& conn = *lease;
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> claimed,
        with_transaction(conn, TxKind::kWrite,
                         [&]() -> Result<std::optional<Job>> {
                           TOVRIN_ASSIGN_OR_RETURN(
                               std::vector<JobSummaryRow> candidates,
                               select_candidates(conn, queue, now, ns,
                                                 kSingleScan, lifo));
                           for (const JobSummaryRow& c : candidates) {
                             TOVRIN_ASSIGN_OR_RETURN(bool ok,
                                                     claimable(conn, c, now));
                             if (!ok) continue;
                             TOVRIN_ASSIGN_OR_RETURN(bool claimed,
                                                     claim(conn, c.id, now));
                             if (!claimed) continue;
                             TOVRIN_ASSIGN_OR_RETURN(Job job,
                                                     reload_job(conn, c.id));
                             return std::optional<Job>(std::move(job));
                           }
                           return std::optional<Job>();
                         }));
    if (claimed) return claimed;
  }
  return std::optional<Job>();
}

Result<std::vector<Job>> SqlBackend::dequeue_batch(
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
      TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
      Session& conn = *lease;
      return with_transaction(
            conn, TxKind::kWrite, [&]() -> Result<std::vector<Job>> {
              TOVRIN_ASSIGN_OR_RETURN(
                  std::vector<std::string> ids,
                  claim_window(conn, queue, now, ns, lifo, scan, remaining));
              return reload_claimed(conn, ids);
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

}  // namespace tovrin::storage::sqlops
