// SPDX-License-Identifier: Apache-2.0
// The archive listings, the retention preview and the purge sweeps of the
// SQL backend. A sweep runs batches of at most 500 rows, each on a
// freshly checked-out session in its own writing transaction,
// so a long backlog never holds the write lock for long; the loop, its cap
// and its warning are the shared sweep of purge_sweep.h. The sweeps of the
// elected cleanup are kept to a PurgeScope (one namespace, or the job
// errors no job owns any more), and the cleanup finds the namespaces to
// purge with retention_namespaces.
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/purge_sweep.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/retention_scope.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"

namespace tovrin::storage::sqlops {

namespace {

using SelectIds = sql::Statement (*)(sql::Dialect, std::int64_t);
using DeleteIds = sql::Statement (*)(sql::Dialect, sql::IdSet);

// The ids of one purge batch: at most 500 rows of `table` matching `where`.
struct IdWindow {
  // A view, not a copy: the name must outlive each batch built from this window. The callers pass
  // the kTable constants.
  std::string_view table;
  // The row condition alone; the limit is added by render.
  sql::Expr where;

  // Rendered inside each batch, once the session and so its dialect are known. The limit must be
  // the kBatchSize that sweep compares with: a smaller window would make the first batch look like
  // the last one.
  sql::Statement render(sql::Dialect d) const {
    return sql::detail::id_window(d, table, where, sql::purge::kBatchSize);
  }
};

// `base` kept to `scope` over a table that carries its own namespace; none
// when the scope can match no row of such a table (unowned).
std::optional<IdWindow> scoped(std::string_view table, sql::Expr base,
                               const PurgeScope& scope) {
  switch (scope.kind) {
    case PurgeScope::Kind::kEverything:
      return IdWindow{table, std::move(base)};
    case PurgeScope::Kind::kNamespace:
      // Both conditions must hold, so an old row of another namespace stays.
      return IdWindow{table, sql::Expr::both(std::move(base),
                                             sql::retention_scope::namespace_is(
                                                 table, scope.ns))};
    case PurgeScope::Kind::kUnowned:
      break;
  }
  // Reached for the unowned scope. The callers take the empty answer as zero rows purged and never
  // open a session.
  return std::nullopt;
}

Result<std::uint64_t> count_of(Session& conn,
                               const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  // No row counts as zero and is not an error.
  if (rows.empty()) return std::uint64_t{0};
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, rows[0].bigint(0));
  // Clamped before the cast, since -1 would turn into 18446744073709551615.
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

// One batch of a sweep: a connection of its own, one transaction.
class PurgeBatch {
 public:
  // Holds a reference to the backend, and the batches made below hold a pointer to this object.
  // Both must therefore outlive the sweep. The purge methods ensure it by keeping the PurgeBatch
  // as a local until their sweep returns.
  explicit PurgeBatch(const SqlBackend& backend) : backend_(backend) {}

  // Rows of one history table: ids by `select`, deleted by `remove`.
  sql::purge::Batch rows(SelectIds select, DeleteIds remove,
                         std::int64_t bound) const {
    // The select statement is built anew in each batch from the dialect of that batch's session,
    // while the bound stays the one given here.
    return [this, select, remove, bound]() -> Result<std::uint64_t> {
      return run([&](Session& r) {
        return sql::purge::delete_selected(r, select(r.dialect(), bound),
                                           remove);
      });
    };
  }
  sql::purge::Batch rows(IdWindow window, DeleteIds remove) const {
    // The closure owns the window and only reads it, so each batch renders the same select. The
    // sweep moves forward because the rows of the earlier batches are gone.
    return
        [this, window = std::move(window), remove]() -> Result<std::uint64_t> {
          return run([&](Session& r) {
            return sql::purge::delete_selected(r, window.render(r.dialect()),
                                               remove);
          });
        };
  }
  // Archived jobs with their related rows.
  sql::purge::Batch archived(SelectIds select, std::int64_t bound,
                             bool with_history) const {
    // Goes through delete_selected_archived instead of a plain delete by id, so that dependency
    // edges are cleared and jobs a Pending dependent waits for are kept.
    return [this, select, bound, with_history]() -> Result<std::uint64_t> {
      return run([&](Session& r) {
        return sql::purge::delete_selected_archived(
            r, select(r.dialect(), bound), with_history);
      });
    };
  }
  // Complete jobs still in `jobs`, with their related rows and history.
  sql::purge::Batch complete_live(std::int64_t cutoff) const {
    return [this, cutoff]() -> Result<std::uint64_t> {
      return run([&](Session& r) {
        // The limit is passed by hand here because this select takes it as an argument, unlike the
        // SelectIds functions, which take only a dialect and a bound.
        return sql::purge::delete_selected_complete_live(
            r, sql::jobs::select_ids_complete_before(r.dialect(), cutoff,
                                                     sql::purge::kBatchSize));
      });
    };
  }
  sql::purge::Batch archived(IdWindow window, bool with_history) const {
    // As the other archived overload, but the ids come from a scoped window, which is how a purge
    // is kept to one namespace.
    return [this, window = std::move(window),
            with_history]() -> Result<std::uint64_t> {
      return run([&](Session& r) {
        return sql::purge::delete_selected_archived(
            r, window.render(r.dialect()), with_history);
      });
    };
  }

 private:
  template <class Body>
  Result<std::uint64_t> run(Body&& body) const {
    // Taken per batch and given back at its end, so the connection is free for others between two
    // batches. Declared before the transaction runs, the lease also outlives it.
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, backend_.session());
    Session& conn = *lease;
    // An error from the body ends the transaction without a commit. That keeps the rule of
    // sql::purge::Batch that a failed batch deleted nothing.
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
  // With no statement to run the page is known to be empty, and no connection is taken for it.
  if (!st) return std::vector<Job>();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return archived_page(*lease, *st);
}

Result<RetentionCounts> SqlBackend::dry_run_retention(
    const RetentionCutoffs& cutoffs, std::int64_t now) const {
  // All counts run on this one session, but no transaction is opened around them here. Rows may
  // change between two counts, so the result is a preview and not a promise of what a purge will
  // delete.
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  RetentionCounts counts;
  // Without a cutoff only the count by age is skipped; the count of expired TTLs below runs in
  // either case.
  if (cutoffs.archived_jobs) {
    TOVRIN_ASSIGN_OR_RETURN(
        counts.archived_jobs,
        count_of(conn, sql::archived_jobs::count_without_ttl_completed_before(
                           conn.dialect(), *cutoffs.archived_jobs)));
  }
  TOVRIN_ASSIGN_OR_RETURN(
      std::uint64_t archived_ttl,
      count_of(conn, sql::archived_jobs::count_ttl_expired(conn.dialect(), now)));
  // Added, not assigned: the two statements count separate groups, rows without a TTL that are
  // past the cutoff and rows whose own TTL has run out. 40 of the first and 3 of the second give
  // 43.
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
  // Logs, metrics and job errors are counted by the cutoff alone. Without one no query runs and
  // the field keeps its initial value.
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
  // The cutoff is the only bound passed: neither a scope nor the TTL split of purge_dead_with_ttl
  // applies here.
  return sql::purge::sweep(b.rows(&sql::dead_letter::select_ids_failed_before,
                                  &sql::dead_letter::delete_id_in, cutoff));
}

Result<std::uint64_t> SqlBackend::purge_completed(
    std::int64_t cutoff) const {
  const PurgeBatch b(*this);
  // A named local, because two_phase_sweep takes phase 1 by pointer and it must live until the
  // sweep returns.
  const sql::purge::Batch archived = b.archived(
      &sql::archived_jobs::select_ids_by_status_completed_before, cutoff,
      /*with_history=*/true);
  // Then the Complete jobs whose move to the archive failed: they read as
  // complete everywhere, so they go with the archived ones.
  return sql::purge::two_phase_sweep(&archived, b.complete_live(cutoff));
}

Result<std::uint64_t> SqlBackend::purge_task_logs(
    std::int64_t cutoff, const PurgeScope& scope) const {
  namespace t = sql::task_logs;
  auto window = scoped(t::kTable, t::logged_at_before(cutoff), scope);
  // An unowned scope matches no log, since each log row carries its own namespace.
  if (!window) return std::uint64_t{0};
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.rows(std::move(*window), &t::delete_id_in));
}

Result<std::uint64_t> SqlBackend::purge_metrics(std::int64_t cutoff,
                                                const PurgeScope& scope) const {
  namespace t = sql::task_metrics;
  // The same steps as purge_task_logs, over the metrics and the time they were recorded.
  auto window = scoped(t::kTable, t::recorded_at_before(cutoff), scope);
  if (!window) return std::uint64_t{0};
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.rows(std::move(*window), &t::delete_id_in));
}

Result<std::uint64_t> SqlBackend::purge_job_errors(
    std::int64_t cutoff, const PurgeScope& scope) const {
  namespace t = sql::job_errors;
  // job_errors has no namespace of its own: an error follows its job.
  IdWindow window{t::kTable, t::failed_at_before(cutoff)};
  // Does not use scoped(), which adds a test on the table's own namespace and gives up on the
  // unowned scope. Here that scope is a real case with a condition of its own.
  switch (scope.kind) {
    case PurgeScope::Kind::kEverything:
      break;
    case PurgeScope::Kind::kNamespace:
      window.where =
          sql::Expr::both(std::move(window.where),
                          sql::retention_scope::job_error_owned_by(scope.ns));
      break;
    case PurgeScope::Kind::kUnowned:
      // The age condition stays in force: an error that no job owns is still kept until it is
      // older than the cutoff.
      window.where = sql::Expr::both(std::move(window.where),
                                     sql::retention_scope::job_error_unowned());
      break;
  }
  const PurgeBatch b(*this);
  return sql::purge::sweep(b.rows(std::move(window), &t::delete_id_in));
}

Result<std::uint64_t> SqlBackend::purge_dead_with_ttl(
    std::optional<std::int64_t> cutoff, const PurgeScope& scope) const {
  namespace t = sql::dead_letter;
  // Read once, so all batches compare with the same moment and the sweep does not chase rows that
  // expire while it runs.
  const std::int64_t now = this->now();
  // Built before phase 1 because its result also guards the dereference there. Whether scoped()
  // returns a window depends on the scope alone, so one that gave a window here gives one for the
  // other condition too.
  auto expired = scoped(t::kTable, t::ttl_expired(now), scope);
  if (!expired) return std::uint64_t{0};
  const PurgeBatch b(*this);
  // Keeps the phase 1 batch alive and addressable for two_phase_sweep. It stays empty without a
  // cutoff, and the sweep then gets a null pointer.
  std::optional<sql::purge::Batch> phase1;
  if (cutoff) {
    phase1 =
        b.rows(*scoped(t::kTable, t::without_ttl_failed_before(*cutoff), scope),
               &t::delete_id_in);
  }
  // Rows whose own TTL has run out are purged even when no cutoff is set; the cutoff governs only
  // rows without a TTL.
  return sql::purge::two_phase_sweep(
      phase1 ? &*phase1 : nullptr,
      b.rows(std::move(*expired), &t::delete_id_in));
}

Result<std::uint64_t> SqlBackend::purge_completed_with_ttl(
    std::optional<std::int64_t> cutoff, const PurgeScope& scope) const {
  namespace t = sql::archived_jobs;
  const std::int64_t now = this->now();
  // As in purge_dead_with_ttl, this window decides whether the scope can match at all, and the
  // phase 1 dereference relies on it.
  auto expired = scoped(t::kTable, t::ttl_expired(now), scope);
  if (!expired) return std::uint64_t{0};
  const PurgeBatch b(*this);
  std::optional<sql::purge::Batch> phase1;
  if (cutoff) {
    // History is left in place in both phases, unlike in purge_completed: errors, logs and metrics
    // have purges with cutoffs of their own.
    phase1 = b.archived(
        *scoped(t::kTable, t::without_ttl_completed_before(*cutoff), scope),
        /*with_history=*/false);
  }
  return sql::purge::two_phase_sweep(
      phase1 ? &*phase1 : nullptr,
      b.archived(std::move(*expired), /*with_history=*/false));
}

Result<std::vector<std::string>> SqlBackend::retention_namespaces(
    std::size_t limit) const {
  // The tables with a namespace of their own. job_errors is not among them, since an error takes
  // its namespace from its job.
  constexpr std::string_view kTables[] = {
      sql::jobs::kTable, sql::archived_jobs::kTable, sql::dead_letter::kTable,
      sql::task_logs::kTable, sql::task_metrics::kTable};
  std::set<std::string> found;
  if (limit == 0) return std::vector<std::string>();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  for (std::string_view table : kTables) {
    // One index probe per namespace: MIN past the last one seen.
    std::optional<std::string> after;
    // Takes at most limit names per table, which is enough, because the answer is the limit
    // smallest names of all tables together. With limit 2, if jobs gives a and c and the archive
    // gives b and d, the set is cut to a and b.
    for (std::size_t taken = 0; taken < limit; ++taken) {
      TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                              query(conn, sql::retention_scope::next_namespace(
                                              conn.dialect(), table, after)));
      if (rows.empty()) break;
      TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> next,
                              rows[0].opt_text(0));
      // MIN over no rows still returns one row, holding NULL, so this is the normal end of a
      // table.
      if (!next) break;
      found.insert(*next);
      // The next probe starts past this name. It is moved only after the set has taken its copy.
      after = std::move(next);
    }
    while (found.size() > limit) found.erase(std::prev(found.end()));
  }
  // The set makes the names distinct and sorted, even when several tables share a namespace.
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace tovrin::storage::sqlops
