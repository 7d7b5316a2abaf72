// SPDX-License-Identifier: Apache-2.0
// Claiming due jobs, on both SQL engines. Within one queue, one writing
// transaction scans a bounded window of candidates in dispatch order,
// archives the expired ones as Cancelled, skips those whose dependencies are
// unmet and moves the rest Pending -> Running with one update per read.
// Concurrent claimers (threads or processes) never return one job twice:
// SQLite holds its write lock from scan to commit, and PostgreSQL locks the
// rows it reads FOR UPDATE SKIP LOCKED, so another claimer passes over them.
// The batch claim for dispatch writes the execution claims in that same
// transaction.
#include <algorithm>
#include <unordered_set>

#include "core/storage/job_lifecycle.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/padded_ids.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/jobs.h"
#include "core/util/test_stop_point.h"

namespace tovrin::storage::sqlops {

namespace {

constexpr std::int64_t kSingleScan = 100;
constexpr std::uint64_t kBatchScanMax = 400;

bool newest_first(const LifoQueues& lifo, const std::string& queue) {
  auto it = lifo.find(queue);
  return it != lifo.end() && it->second != 0;
}

bool expired(std::optional<std::int64_t> expires_at, std::int64_t now) {
  return expires_at && now > *expires_at;
}

// One candidate before its claim: archived when expired, skipped when its
// dependencies are unmet; true when it may be claimed.
Result<bool> claimable(Session& conn, const Job& candidate, std::int64_t now) {
  if (expired(candidate.expires_at, now)) {
    // A payload left in the engine is copied there by the archive.
    Job job = candidate;
    set_status(job, JobStatus::kCancelled);
    job.completed_at = now;
    job.error = "expired before execution";
    TOVRIN_TRY(SqlBackend::archive_job_row(conn, job));
    // As the expiry sweep does: its dependents could never run now.
    TOVRIN_TRY(cancel_pending_dependents(conn, job.id, "dependency cancelled",
                                         job.namespace_, now));
    return false;
  }
  if (candidate.has_deps) return dependencies_satisfied(conn, candidate.id);
  return true;
}

// The due rows of a window, in dispatch order, and on SQLite their rowids
// (what the claim updates by).
struct Candidates {
  std::vector<Job> jobs;
  std::vector<std::int64_t> rowids;
};

Result<Candidates> select_rows(Session& conn, const std::string& queue,
                               std::int64_t now,
                               const std::optional<std::string>& ns,
                               std::int64_t scan, bool lifo,
                               const TaskFilter& tasks) {
  Candidates out;
  out.jobs.reserve(static_cast<std::size_t>(scan));
  TOVRIN_TRY(conn.query_each(
      sql::jobs::select_dequeue_rows(conn.dialect(), queue, now, ns, lifo,
                                     scan, kPayloadClaimBytes, tasks),
      [&](const sql::SqlRow& row) -> Status {
        std::optional<std::int64_t> rowid;
        TOVRIN_ASSIGN_OR_RETURN(
            Job job, sql::jobs::job_from_dequeue_row(row, conn.dialect(), rowid));
        out.jobs.push_back(std::move(job));
        if (rowid) out.rowids.push_back(*rowid);
        return ok_status();
      }));
  return out;
}

// The statements that move the taken candidates to Running: by rowid on
// SQLite (padded like an id list, so the text stays prepared), by id
// elsewhere.
Result<std::vector<sql::Statement>> claim_statements(
    Session& conn, const Candidates& candidates, const std::vector<bool>& take,
    std::int64_t now) {
  if (conn.dialect() == sql::Dialect::kSqlite) {
    std::vector<std::int64_t> rowids;
    for (std::size_t i = 0; i < candidates.jobs.size(); ++i) {
      if (take[i]) rowids.push_back(candidates.rowids[i]);
    }
    rowids = padded_ids(std::move(rowids), conn.dialect());
    std::vector<sql::Statement> out;
    out.push_back(sql::jobs::claim_rowids_sqlite(rowids, now));
    keep_prepared(out.back(), rowids.size());
    return out;
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < candidates.jobs.size(); ++i) {
    if (take[i]) ids.push_back(candidates.jobs[i].id);
  }
  return sql::jobs::claim_ids(conn.dialect(), std::move(ids), now);
}

// Moves the candidates marked in `take` (read as Pending in this
// transaction) to Running with one statement rather than one per job, then
// appends them to `claimed` as the rows now stand.
Status claim_taken(Session& conn, Candidates& candidates,
                   const std::vector<bool>& take, std::int64_t now,
                   std::vector<Job>& claimed) {
  const auto wanted = static_cast<std::size_t>(
      std::count(take.begin(), take.end(), true));
  if (wanted == 0) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::Statement> statements,
                          claim_statements(conn, candidates, take, now));
  // A claim that moves a large job is a long write on SQLite (the whole
  // row is written again): a test freezes the worker as it begins.
  for (std::size_t i = 0; i < candidates.jobs.size(); ++i) {
    if (take[i] && candidates.jobs[i].payload_in_store) {
      stop_point("a-large-claim-write");
      break;
    }
  }
  std::int64_t changed = 0;
  for (const sql::Statement& st : statements) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, execute(conn, st));
    changed += n;
  }
  // The rows were read under this transaction's lock; a different count
  // means they changed under it, and the transaction must not commit.
  if (changed != static_cast<std::int64_t>(wanted)) {
    return CoreError::storage("claimed " + std::to_string(changed) + " of " +
                              std::to_string(wanted) + " jobs read as Pending");
  }
  std::vector<Job>& jobs = candidates.jobs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!take[i]) continue;
    set_status(jobs[i], JobStatus::kRunning);
    jobs[i].started_at = now;
  }
  // Usually every candidate read is claimed: hand over the rows as read
  // rather than moving each into a second vector.
  if (claimed.empty() && wanted == jobs.size()) {
    claimed = std::move(jobs);
    jobs.clear();
    return ok_status();
  }
  claimed.reserve(claimed.size() + wanted);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (take[i]) claimed.push_back(std::move(jobs[i]));
  }
  return ok_status();
}

// Walks the first `scan` candidates in dispatch order, claiming until
// `wanted` are claimed; returns the claimed jobs in order. The window is
// read in two steps: first only `wanted` rows, since usually every one of
// them is claimed; when some are held back (unmet dependencies), the rest of
// the window. The rows held back are then still Pending at the head of the
// order, while the claimed and the expired ones have left it, so the second
// read, skipping the held ones, continues exactly where the first stopped
// and the walk is the one a single read of the whole window gives.
//
// Only the jobs of the tasks `tasks` admits are read: the engine passes
// over the others wherever they stand. When it admits only some tasks and
// none of them has a Pending job at all, nothing more is read.
Result<std::vector<Job>> claim_window(Session& conn, const std::string& queue,
                                      std::int64_t now,
                                      const std::optional<std::string>& ns,
                                      bool lifo, std::int64_t scan,
                                      std::uint64_t wanted,
                                      const TaskFilter& tasks) {
  if (tasks.is_none()) return std::vector<Job>();
  if (tasks.only) {
    bool any = false;
    TOVRIN_TRY(conn.query_each(
        sql::jobs::select_any_pending_of_tasks(conn.dialect(), tasks.names),
        [&](const sql::SqlRow&) -> Status {
          any = true;
          return ok_status();
        }));
    if (!any) return std::vector<Job>();
  }
  std::unordered_set<std::string> held;
  const std::int64_t first = wanted >= static_cast<std::uint64_t>(scan)
                                 ? scan
                                 : static_cast<std::int64_t>(wanted);
  TOVRIN_ASSIGN_OR_RETURN(
      Candidates candidates,
      select_rows(conn, queue, now, ns, first, lifo, tasks));
  std::vector<Job> claimed;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<bool> take(candidates.jobs.size(), false);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < candidates.jobs.size(); ++i) {
      const Job& c = candidates.jobs[i];
      if (claimed.size() + taken >= wanted) break;
      if (held.contains(c.id)) continue;
      TOVRIN_ASSIGN_OR_RETURN(bool ok, claimable(conn, c, now));
      if (ok) {
        take[i] = true;
        ++taken;
      } else if (!expired(c.expires_at, now)) {
        held.insert(c.id);  // unmet dependencies: still Pending
      }
    }
    // Claimed before the second read, which must not see them as Pending.
    TOVRIN_TRY(claim_taken(conn, candidates, take, now, claimed));
    // The first read was the whole window, or it ran short of rows.
    if (pass == 1 || claimed.size() >= wanted || first == scan ||
        static_cast<std::int64_t>(candidates.jobs.size()) < first) {
      break;
    }
    TOVRIN_ASSIGN_OR_RETURN(
        candidates,
        select_rows(conn, queue, now, ns,
                    scan - first + static_cast<std::int64_t>(held.size()), lifo,
                    tasks));
  }
  return claimed;
}

std::size_t count_of(const std::vector<Job>& jobs) { return jobs.size(); }
std::size_t count_of(const ClaimedBatch& batch) { return batch.jobs.size(); }

void append(std::vector<Job>& into, std::vector<Job>&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  for (Job& job : from) into.push_back(std::move(job));
}
void append(ClaimedBatch& into, ClaimedBatch&& from) {
  append(into.jobs, std::move(from.jobs));
  into.epochs.insert(into.epochs.end(), from.epochs.begin(), from.epochs.end());
}

// Runs `body` (conn, queue, lifo, scan, remaining) -> Result<Out> in one
// writing transaction per queue, in order, until `limit` jobs. Jobs from
// earlier queues are committed already: when a later queue fails they are
// returned rather than stranded until the timeout sweep, and the error
// resurfaces on the next call.
template <class Out, class Body>
Result<Out> per_queue(const SqlBackend& backend,
                      const std::vector<std::string>& queues,
                      std::uint64_t limit, const LifoQueues& lifo_queues,
                      Body body) {
  Out out;
  for (const std::string& queue : queues) {
    if (count_of(out) >= limit) break;
    const std::uint64_t remaining = limit - count_of(out);
    const bool lifo = newest_first(lifo_queues, queue);
    const auto scan = static_cast<std::int64_t>(
        remaining >= kBatchScanMax / 4 ? kBatchScanMax : remaining * 4);
    Result<Out> claimed = [&]() -> Result<Out> {
      TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, backend.write_session());
      Session& conn = *lease;
      return with_transaction(conn, TxKind::kWrite, [&] {
        return body(conn, queue, lifo, scan, remaining);
      });
    }();
    if (!claimed.ok()) {
      if (count_of(out) == 0) return std::move(claimed).error();
      claimed.ignore_error();
      return out;
    }
    append(out, std::move(claimed).value());
  }
  return out;
}

}  // namespace

Result<std::optional<Job>> SqlBackend::dequeue(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, const LifoQueues& lifo_queues,
    const TaskFilter& tasks) const {
  for (const std::string& queue : queues) {
    const bool lifo = newest_first(lifo_queues, queue);
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    Session& conn = *lease;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> claimed,
                            with_transaction(conn, TxKind::kWrite, [&] {
                              return claim_window(conn, queue, now, ns, lifo,
                                                  kSingleScan, 1, tasks);
                            }));
    if (!claimed.empty()) return std::optional<Job>(std::move(claimed.front()));
  }
  return std::optional<Job>();
}

Result<std::vector<Job>> SqlBackend::dequeue_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& lifo_queues, const TaskFilter& tasks) const {
  return per_queue<std::vector<Job>>(
      *this, queues, limit, lifo_queues,
      [&](Session& conn, const std::string& queue, bool lifo, std::int64_t scan,
          std::uint64_t remaining) {
        return claim_window(conn, queue, now, ns, lifo, scan, remaining, tasks);
      });
}

Result<ClaimedBatch> SqlBackend::dequeue_and_claim_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& lifo_queues, const std::string& owner,
    const TaskFilter& tasks) const {
  const std::int64_t claimed_at = this->now();
  return per_queue<ClaimedBatch>(
      *this, queues, limit, lifo_queues,
      [&](Session& conn, const std::string& queue, bool lifo, std::int64_t scan,
          std::uint64_t remaining) -> Result<ClaimedBatch> {
        ClaimedBatch batch;
        TOVRIN_ASSIGN_OR_RETURN(
            batch.jobs,
            claim_window(conn, queue, now, ns, lifo, scan, remaining, tasks));
        std::vector<std::string> ids;
        ids.reserve(batch.jobs.size());
        for (const Job& job : batch.jobs) ids.push_back(job.id);
        TOVRIN_ASSIGN_OR_RETURN(batch.epochs,
                                insert_claims(conn, ids, owner, claimed_at));
        return batch;
      });
}

}  // namespace tovrin::storage::sqlops
