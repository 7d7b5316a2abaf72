// SPDX-License-Identifier: Apache-2.0
// The archive listings, the retention preview and the purge sweeps of the
// SQL backend. A sweep runs batches of at most 500 rows, each on a
// freshly checked-out session in its own writing transaction,
// so a long backlog never holds the write lock for long; the loop, its cap
// and its warning are the shared sweep of purge_sweep.h.
#include "core/clock.h"
#include "core/storage/sql/purge_sweep.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"

namespace tovrin::storage::sqlops {

namespace {

using SelectIds = sql::Statement (*)(sql::Dialect, std::int64_t);
using DeleteIds = sql::Statement (*)(sql::Dialect, sql::IdSet);

Result<std::vector<Job>> archived_page(Session& conn,
                                       const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> summaries,
                          sql::archived_jobs::summaries_from_rows(rows));
  return jobs_from_archived_summary_rows(std::move(summaries));
}

Result<std::uint64_t> count_of(Session& conn,
                               const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  if (rows.empty()) return std::uint64_t{0};
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, rows[0].bigint(0));
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

// One batch of a sweep: a connection of its own, one transaction.
class PurgeBatch {
 public:
  explicit PurgeBatch(const SqlBackend& backend) : backend_(backend) {}

  // Rows of one history table: ids by `select`, deleted by `remove`.
  sql::purge::Batch rows(SelectIds select, DeleteIds remove,
                         std::int64_t bound) const {
    return [this, select, remove, bound]() -> Result<std::uint64_t> {
      return run([&](Session& r) {
        return sql::purge::delete_selected(r, select(r.dialect(), bound),
                                           remove);
      });
    };
  }
  // Archived jobs with their related rows.
  sql::purge::Batch archived(SelectIds select, std::int64_t bound,
                             bool with_history) const {
    return [this, select, bound, with_history]() -> Result<std::uint64_t> {
      return run([&](Session& r) {
        return sql::purge::delete_selected_archived(
            r, select(r.dialect(), bound), with_history);
      });
    };
  }

 private:
  template <class Body>
  Result<std::uint64_t> run(Body&& body) const {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, backend_.session());
    Session& conn = *lease;
    return with_transaction(conn, TxKind::kWrite,
                            [&]() -> Result<std::uint64_t> { return body(conn); });
  }

  const SqlBackend& backend_;
};

}  // namespace

Result<std::vector<Job>> SqlBackend::list_archived(
    std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return archived_page(
      *lease, sql::archived_jobs::list_archived(dialect(), limit, offset, ns));
}

Result<std::vector<Job>> SqlBackend::list_archived_after(
    std::int64_t limit, const std::optional<ArchivedCursor>& after,
    const std::optional<std::string>& ns) const {
  std::optional<sql::Statement> st =
      sql::archived_jobs::list_archived_after(dialect(), limit, after, ns);
  if (!st) return std::vector<Job>();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return archived_page(*lease, *st);
}

Result<RetentionCounts> SqlBackend::dry_run_retention(
    const RetentionCutoffs& cutoffs, std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  RetentionCounts counts;
  if (cutoffs.archived_jobs) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.archived_jobs,
        count_of(conn, sql::archived_jobs::count_without_ttl_completed_before(
                           conn.dialect(), *cutoffs.archived_jobs)));
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::uint64_t archived_ttl,
      count_of(conn, sql::archived_jobs::count_ttl_expired(conn.dialect(), now)));
  counts.archived_jobs += archived_ttl;
  if (cutoffs.dead_letter) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.dead_letter,
        count_of(conn, sql::dead_letter::count_without_ttl_failed_before(
                           conn.dialect(), *cutoffs.dead_letter)));
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::uint64_t dead_ttl,
      count_of(conn, sql::dead_letter::count_ttl_expired(conn.dialect(), now)));
  counts.dead_letter += dead_ttl;
  if (cutoffs.task_logs) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.task_logs,
        count_of(conn, sql::task_logs::count_logged_before(
                           conn.dialect(), *cutoffs.task_logs)));
  }
  if (cutoffs.task_metrics) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.task_metrics,
        count_of(conn, sql::task_metrics::count_recorded_before(
                           conn.dialect(), *cutoffs.task_metrics)));
  }
  if (cutoffs.job_errors) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.job_errors,
        count_of(conn, sql::job_errors::count_failed_before(
                           conn.dialect(), *cutoffs.job_errors)));
  }
  return counts;
}

Result<std::uint64_t> SqlBackend::purge_dead(std::int64_t cutoff) const {
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.rows(&sql::dead_letter::select_ids_failed_before,
                                  &sql::dead_letter::delete_id_in, cutoff));
}

Result<std::uint64_t> SqlBackend::purge_completed(
    std::int64_t cutoff) const {
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.archived(
      &sql::archived_jobs::select_ids_by_status_completed_before, cutoff,
      /*with_history=*/true));
}

Result<std::uint64_t> SqlBackend::purge_task_logs(
    std::int64_t cutoff) const {
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.rows(&sql::task_logs::select_ids_logged_before,
                                  &sql::task_logs::delete_id_in, cutoff));
}

Result<std::uint64_t> SqlBackend::purge_metrics(std::int64_t cutoff) const {
  const PurgeBatch b(*this);
  return sql::purge::sweep(
      b.rows(&sql::task_metrics::select_ids_recorded_before,
             &sql::task_metrics::delete_id_in, cutoff));
}

Result<std::uint64_t> SqlBackend::purge_job_errors(
    std::int64_t cutoff) const {
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.rows(&sql::job_errors::select_ids_failed_before,
                                  &sql::job_errors::delete_id_in, cutoff));
}

Result<std::uint64_t> SqlBackend::purge_dead_with_ttl(
    std::optional<std::int64_t> cutoff) const {
  const PurgeBatch b(*this);
  const std::int64_t now = this->now();
  std::optional<sql::purge::Batch> phase1;
  if (cutoff) {
    phase1 = b.rows(&sql::dead_letter::select_ids_without_ttl_failed_before,
                    &sql::dead_letter::delete_id_in, *cutoff);
  }
  return sql::purge::two_phase_sweep(
      phase1 ? &*phase1 : nullptr,
      b.rows(&sql::dead_letter::select_ids_ttl_expired,
             &sql::dead_letter::delete_id_in, now));
}

Result<std::uint64_t> SqlBackend::purge_completed_with_ttl(
    std::optional<std::int64_t> cutoff) const {
  const PurgeBatch b(*this);
  const std::int64_t now = this->now();
  std::optional<sql::purge::Batch> phase1;
  if (cutoff) {
    phase1 = b.archived(
        &sql::archived_jobs::select_ids_without_ttl_completed_before, *cutoff,
        /*with_history=*/false);
  }
  return sql::purge::two_phase_sweep(
      phase1 ? &*phase1 : nullptr,
      b.archived(&sql::archived_jobs::select_ids_ttl_expired, now,
                 /*with_history=*/false));
}

}  // namespace tovrin::storage::sqlops
