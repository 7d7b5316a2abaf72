// SPDX-License-Identifier: Apache-2.0
// Reads over jobs on both SQL engines: one job by id, offset and keyset
// listings and per-status counts. A job lives in `jobs` while unfinished and
// in `archived_jobs` afterwards, so each read consults both tables; listings
// over both read them in one transaction, one snapshot.
#include <algorithm>

#include "core/clock.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/job_tables.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace {

// Answers questions about jobs from the live table and, where a job may have finished, the
// archive. Lookups by id stop at a live row, listings merge a page from each table, and statistics
// add both tables into the same QueueStats through add_counts. live_status picks out Pending (0)
// and Running (1), for which listings skip the archive. In lookups by id, no namespace means no
// restriction, and a job outside the one asked for looks the same as an unknown id. Each public
// method takes its own session lease.
bool live_status(std::int32_t status) { return status == 0 || status == 1; }

Result<std::vector<Job>> live_page(Session& conn,
                                   const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> summaries,
                          sql::jobs::summaries_from_rows(rows));
  return jobs_from_summary_rows(std::move(summaries));
}

// Adds (status, count) rows into the counts; unknown codes are ignored.
// The status and the count are the last two columns of each row.
Status add_counts(const std::vector<sql::SqlRow>& rows, QueueStats& stats) {
  for (const sql::SqlRow& row : rows) {
    // Counting from the end lets one function serve both row shapes: (status, count) and (queue,
    // status, count). A row ("mail", 1, 3) adds 3 to running.
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t status, row.bigint(row.size() - 2));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t count, row.bigint(row.size() - 1));
    switch (status) {
      // Adds rather than assigns, because the live and archived passes fill the same stats: 2
      // Complete rows still in `jobs` and 40 archived ones give completed = 42.
      case 0: stats.pending += count; break;
      case 1: stats.running += count; break;
      case 2: stats.completed += count; break;
      case 3: stats.failed += count; break;
      case 4: stats.dead += count; break;
      case 5: stats.cancelled += count; break;
      default: break;
    }
  }
  return ok_status();
}

Result<std::vector<std::string>> id_column(const std::vector<sql::SqlRow>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

// The two reads share no transaction, so their order matters. A job moves from `jobs` to the
// archive, so one archived between the reads is still found by the second; the reverse order could
// miss it in both tables.
Result<std::optional<Job>> SqlBackend::get_job(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<Job> live,
      query_job(*lease, sql::jobs::select_by_id(dialect(), id)));
  if (live) {
    // A live job outside the namespace hides the id: the archive is not read.
    if (ns && live->namespace_ != ns) return std::optional<Job>();
    return live;
  }
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> archived,
                          find_archived_job(*lease, id));
  // A job with no namespace also differs from any namespace asked for, so a scoped caller does not
  // see it.
  if (archived && ns && archived->namespace_ != ns) return std::optional<Job>();
  return archived;
}

// Follows the lookup order and namespace rule of get_job, but through bounded rows: the archive
// statement is given kPayloadClaimBytes, and its row needs the matching job_from_bounded_row
// decoder. Keep the two methods in step when either rule changes.
Result<std::optional<Job>> SqlBackend::get_job_state(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<Job> live,
      query_bounded_job(*lease, sql::jobs::select_state_by_id(dialect(), id)));
  if (live) {
    if (ns && live->namespace_ != ns) return std::optional<Job>();
    return live;
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::archived_jobs::select_state_by_id(
                        dialect(), id, kPayloadClaimBytes)));
  if (rows.empty()) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job archived,
                          sql::archived_jobs::job_from_bounded_row(rows[0]));
  if (ns && archived.namespace_ != ns) return std::optional<Job>();
  return std::optional<Job>(std::move(archived));
}

Result<std::vector<Job>> SqlBackend::list_jobs_filtered(
    const JobFilter& filter, std::int64_t limit, std::int64_t offset) const {
  // Only a filter that names Pending or Running takes this path; with no status set, both tables
  // are read. One table means one statement, so limit and offset go straight into the SQL and no
  // transaction is needed.
  if (filter.status && live_status(*filter.status)) {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    return live_page(*lease, sql::jobs::list_jobs_filtered(dialect(), filter,
                                                           limit, offset));
  }
  // A finished status reads both tables too: a completion whose move to
  // the archive failed left its job Complete in `jobs`.
  const std::int64_t window = sql::merge_window(limit, offset);
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  // One read transaction, so a job archived meanwhile is neither missed nor
  // listed twice.
  return with_transaction(*lease, TxKind::kRead, [&]() -> Result<std::vector<Job>> {
    // Both tables are read from offset 0, since the offset counts rows of the merged list. With
    // limit 10 and offset 20, skipping 20 rows in each table would drop up to 40, some of which
    // belong on the page.
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> live,
        live_page(*lease, sql::jobs::list_jobs_filtered(dialect(), filter, window, 0)));
    // None of a finished status left in `jobs` (the usual case, found on
    // the status index): the archive pages itself, a deep offset included.
    if (filter.status && live.empty()) {
      // Uses the caller's own limit and offset, not the window: with no live rows to merge, the
      // archive's positions are those of the whole list.
      return archived_page(*lease, sql::archived_jobs::list_jobs_filtered(
                                       dialect(), filter, limit, offset));
    }
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> archived,
        archived_page(*lease, sql::archived_jobs::list_jobs_filtered(
                                  dialect(), filter, window, 0)));
    return sql::merge_offset_page(std::move(live), std::move(archived), limit,
                                  offset);
  });
}

Result<std::vector<Job>> SqlBackend::list_jobs_filtered_after(
    const JobFilter& filter, std::int64_t limit,
    const std::optional<JobCursor>& cursor) const {
  // Returns before a session is leased, so a zero or negative limit never reaches the SQL or the
  // merge.
  if (limit <= 0) return std::vector<Job>();
  if (filter.status && live_status(*filter.status)) {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    return live_page(*lease, sql::jobs::list_jobs_filtered_after(
                                 dialect(), filter, cursor, limit));
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return with_transaction(*lease, TxKind::kRead, [&]() -> Result<std::vector<Job>> {
    // The cursor names a position in the order, not a row count, so the same one applies to both
    // tables. A page of `limit` rows can take at most `limit` from either: for a limit of 50, up
    // to 100 rows are read and 50 kept.
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> live,
        live_page(*lease, sql::jobs::list_jobs_filtered_after(dialect(), filter,
                                                              cursor, limit)));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> archived,
        archived_page(*lease, sql::archived_jobs::list_jobs_filtered_after(
                                  dialect(), filter, cursor, limit)));
    return sql::merge_keyset_page(std::move(live), std::move(archived), limit);
  });
}

// The live and the archived counts are read in one read transaction: a job
// archived between the two reads is counted once, in one table or the other.
Result<QueueStats> SqlBackend::stats(
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kRead, [&]() -> Result<QueueStats> {
    QueueStats stats;
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> live,
        query(conn, sql::jobs::count_per_status(dialect(), ns)));
    TOVRIN_TRY(add_counts(live, stats));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> archived,
        query(conn, sql::archived_jobs::count_per_status(dialect(), ns)));
    TOVRIN_TRY(add_counts(archived, stats));
    return stats;
  });
}

// The same two-table sum as stats(), narrowed to one queue. A queue with no jobs in either table
// is not an error; no rows are added to its counts.
Result<QueueStats> SqlBackend::stats_by_queue(
    const std::string& queue, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kRead, [&]() -> Result<QueueStats> {
    QueueStats stats;
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> live,
        query(conn, sql::jobs::count_per_status_in_queue(dialect(), queue, ns)));
    TOVRIN_TRY(add_counts(live, stats));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> archived,
        query(conn,
              sql::archived_jobs::count_per_status_in_queue(dialect(), queue, ns)));
    TOVRIN_TRY(add_counts(archived, stats));
    return stats;
  });
}

Result<std::map<std::string, QueueStats>> SqlBackend::stats_all_queues(
    const std::optional<std::string>& ns) const {
  using PerQueue = std::map<std::string, QueueStats>;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kRead, [&]() -> Result<PerQueue> {
    PerQueue out;
    // Live rows come first, then archived ones, both into the same map. The row's first column is
    // the queue name, which add_counts leaves alone.
    for (const sql::Statement& st :
         {sql::jobs::count_per_queue_status(dialect(), ns),
          sql::archived_jobs::count_per_queue_status(dialect(), ns)}) {
      TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
      for (const sql::SqlRow& row : rows) {
        TOVRIN_ASSIGN_OR_RETURN(std::string queue, row.text(0));
        // out[queue] creates the entry on first sight and finds it again for later statuses and
        // for the archive pass. A queue with no rows in either table is therefore absent from the
        // map, not present with zeros.
        TOVRIN_TRY(add_counts({row}, out[queue]));
      }
    }
    return out;
  });
}

// Reads `jobs` only, so an unknown job and one already archived both give false. A job in another
// namespace gives false as well, so the caller cannot tell these cases from a job with no cancel
// requested.
Result<bool> SqlBackend::is_cancel_requested(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::jobs::select_cancel_state_by_id(dialect(), id)));
  if (rows.empty()) return false;
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t flag, rows[0].bigint(0));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> job_ns, rows[0].opt_text(1));
  if (ns && job_ns != ns) return false;
  return flag != 0;
}

Result<std::vector<std::string>> SqlBackend::get_dependents(
    const std::string& id, const std::optional<std::string>& ns) const {
  // A scoped call first checks that the job itself is visible, in either table, and otherwise
  // returns an empty list instead of an error. get_job gives back its lease on return, before the
  // one below is taken, so a call does not hold two sessions at once. Without a namespace the
  // job's existence is not checked.
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return std::vector<std::string>();
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::job_dependencies::select_dependents_of(dialect(), id)));
  return id_column(rows);
}

Result<std::vector<std::string>> SqlBackend::get_dependencies(
    const std::string& id, const std::optional<std::string>& ns) const {
  // The same visibility check as in get_dependents. It covers only the job asked about; the ids
  // returned are not filtered by namespace here.
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return std::vector<std::string>();
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease,
            sql::job_dependencies::select_dependencies_of(dialect(), id)));
  return id_column(rows);
}

}  // namespace tovrin::storage::sqlops
