// SPDX-License-Identifier: Apache-2.0
// The fixed selects over `jobs` and the listings whose conditions follow the
// caller's arguments. Every condition is one of the pieces of jobs.h,
// extended step by step where an argument is optional; the listings and
// statistics are the shared ones of job_tables.h over `jobs`.

#include <utility>

#include "core/storage/claim_store.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_tables.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::sql::jobs {

namespace {

// Caps one call of the three Pending sweeps below. With 1200 matching jobs a caller gets 500, 500
// and 200 rows, provided each batch has left Pending before the next call; otherwise the same rows
// can come back.
constexpr std::int64_t kReadLimit = 500;
// At most this many Pending jobs under one debounce key are read and locked, oldest first.
constexpr std::int64_t kDebounceLimit = 8;
// The rows that end, cancel or fence a job carry its payload only up to
// the claim's bound: a larger one stays in the engine, and what writes the
// job elsewhere copies it there (Job::payload_in_store).
constexpr std::int64_t kBoundedPayload = storage::kPayloadClaimBytes;

// Shared body of the two dequeue selects, so that order, lock and conditions agree whichever
// columns are asked for. The lock lasts only as long as the transaction, so the claim that follows
// has to run in the same one.
Statement select_due(Dialect dialect, std::vector<Expr> columns,
                     std::string queue, std::int64_t now,
                     const std::optional<std::string>& ns, bool newest_first,
                     std::int64_t limit,
                     const storage::TaskFilter& tasks = {}) {
  Expr where = Expr::both(queue_status_due(std::move(queue), kPending, now),
                          namespace_eq_or_null(ns));
  // A filter that takes all tasks adds no condition and leaves the text as it was. Otherwise
  // `only` decides whether the names are the tasks to take or the tasks to leave out; it is passed
  // negated because in_set expects the exclusion flag.
  if (!tasks.is_all()) {
    where = Expr::both(
        std::move(where),
        detail::in_set(kTable, "task_name", tasks.names, !tasks.only));
  }
  Select s = detail::select_from(kTable, std::move(columns), std::move(where));
  // Priority comes first in both orders; newest_first turns round only scheduled_at and the id
  // that breaks ties. Jobs of priority 5 due at 100 and 200 and one of priority 9 due at 300 come
  // as 9, 100, 200, or with newest_first as 9, 200, 100.
  s.order_by = newest_first ? order_by_priority_desc_scheduled_at_desc_id_desc()
                            : order_by_priority_desc_scheduled_at_asc_id_asc();
  s.limit = limit;
  // Where the engine has row locks, concurrent workers pass over each other's candidates instead
  // of queueing behind them. An empty result can therefore mean that the due jobs are held
  // elsewhere, not that there are none.
  s.lock = RowLock::kForUpdateSkipLocked;
  Statement st = render(s, dialect);
  // A claim's task names are the lanes' (scheduler.h): their count moves
  // only when the worker meets another coroutine task, so the few texts
  // repeat claim after claim and stay prepared, as the unfiltered one does.
  if (!tasks.is_all()) st.keep_prepared();
  return st;
}

}  // namespace

// Reads the summary columns only and leaves the task filter at its default; select_dequeue_rows is
// the variant that brings the row and its bounded payload along.
Statement select_dequeue_candidates(Dialect dialect, std::string queue,
                                    std::int64_t now,
                                    const std::optional<std::string>& ns,
                                    bool newest_first, std::int64_t limit) {
  return select_due(dialect, select_list_summary(), std::move(queue), now, ns,
                    newest_first, limit);
}

Statement select_dequeue_rows(Dialect dialect, std::string queue,
                              std::int64_t now,
                              const std::optional<std::string>& ns,
                              bool newest_first, std::int64_t limit,
                              std::int64_t payload_bound,
                              const storage::TaskFilter& tasks) {
  std::vector<Expr> list = select_list_row_bounded(dialect, payload_bound);
  // The rowid goes last so that the positions of the row's own columns are the same on both
  // engines. Its values are what claim_rowids_sqlite takes; PostgreSQL has no such column.
  if (dialect == Dialect::kSqlite) list.push_back(Expr::column(kTable, "rowid"));
  return select_due(dialect, std::move(list), std::move(queue), now, ns,
                    newest_first, limit, tasks);
}

// An existence probe: one row if some job of these tasks is Pending, no row otherwise. It looks at
// neither scheduled_at nor namespace, so a job due tomorrow counts too, and it takes no lock, so
// the answer may be out of date by the time a claim runs.
Statement select_any_pending_of_tasks(Dialect dialect,
                                      std::vector<std::string> task_names) {
  // Only the task index, (task_name, status), serves both conditions: no
  // ordering, no queue, so no engine walks the dequeue index here.
  Select s = detail::select_from(
      kTable, {Expr::literal("1")},
      Expr::both(detail::in_set(kTable, "task_name", std::move(task_names)),
                 status_eq(kPending)));
  s.limit = 1;
  Statement st = render(s, dialect);
  st.keep_prepared();  // the lanes' names again, as in select_due
  return st;
}

Statement select_by_debounce_key(Dialect dialect, std::string key,
                                 const std::optional<std::string>& ns) {
  Select s = detail::select_from(
      kTable, select_list_summary(),
      Expr::both(debounce_key_eq_and_status_eq(std::move(key), kPending),
                 namespace_eq_or_null(ns)));
  s.order_by = order_by_created_at_asc_id_asc();
  s.limit = kDebounceLimit;
  // Waits for a held row instead of skipping it: a skipped row would make the key look unused
  // while its job is still there.
  s.lock = RowLock::kForUpdate;
  return render(s, dialect);
}

// Carries the row without a payload bound and takes no lock. The other selects by id that return a
// row use kBoundedPayload.
Statement select_by_id(Dialect dialect, std::string id) {
  Select s =
      detail::select_from(kTable, select_list_row(), id_eq(std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

Statement select_state_by_id(Dialect dialect, std::string id) {
  Select s = detail::select_from(kTable, select_list_row_bounded(dialect, kBoundedPayload), id_eq(std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

// The caller picks the lock, and with it whether a held row makes the statement wait, fail or come
// back empty.
Statement select_by_id_locked(Dialect dialect, std::string id, RowLock lock) {
  Select s =
      detail::select_from(kTable, select_list_row_bounded(dialect, kBoundedPayload), id_eq(std::move(id)));
  s.limit = 1;
  s.lock = lock;
  return render(s, dialect);
}

// No row means either an unknown id or a job in another status; the two cannot be told apart here.
// On PostgreSQL at its default isolation level, a wait for the lock is followed by a second test
// of the status, so a job that moved on meanwhile is not returned.
Statement select_by_id_and_status(Dialect dialect, std::string id,
                                  std::int32_t status) {
  Select s = detail::select_from(kTable, select_list_row_bounded(dialect, kBoundedPayload),
                                 id_eq_and_status_eq(std::move(id), status));
  s.limit = 1;
  s.lock = RowLock::kForUpdate;
  return render(s, dialect);
}

// Looks at Pending jobs only: one that is already Running is not picked up, whatever its expiry.
// There is no ordering, so which 500 rows come first is up to the engine.
Statement select_expired_by_status(Dialect dialect, std::int64_t now) {
  Select s = detail::select_from(kTable, select_list_row_bounded(dialect, kBoundedPayload),
                                 status_eq_and_expired_before(kPending, now));
  s.limit = kReadLimit;
  s.lock = RowLock::kForUpdateSkipLocked;
  return render(s, dialect);
}

Statement select_by_status_in_queue(Dialect dialect, std::string queue) {
  Select s =
      detail::select_from(kTable, select_list_row_bounded(dialect, kBoundedPayload),
                          status_eq_and_queue_eq(kPending, std::move(queue)));
  s.limit = kReadLimit;
  // Rows held by another transaction, such as a worker claiming them, are left out. Fewer than
  // kReadLimit rows is thus no proof that the queue has no other Pending job.
  s.lock = RowLock::kForUpdateSkipLocked;
  return render(s, dialect);
}

// The status is fixed to Pending here as in select_by_status_in_queue; only the task name varies.
Statement select_by_status_and_task(Dialect dialect, std::string task_name) {
  Select s = detail::select_from(
      kTable, select_list_row_bounded(dialect, kBoundedPayload),
      status_eq_and_task_name_eq(kPending, std::move(task_name)));
  s.limit = kReadLimit;
  s.lock = RowLock::kForUpdateSkipLocked;
  return render(s, dialect);
}

Statement count_by_queue_status(Dialect dialect, std::string queue,
                                std::int32_t status) {
  return render(
      detail::select_from(kTable, {Expr::count_star()},
                          queue_eq_and_status_eq(std::move(queue), status)),
      dialect);
}

// Differs from count_by_queue_status in fixing the status and adding the namespace condition,
// which is applied even when ns is empty. Like any plain count it yields one row, with 0 when
// nothing matches.
Statement count_pending_in_queue(Dialect dialect, std::string queue,
                                 const std::optional<std::string>& ns) {
  return render(
      detail::select_from(
          kTable, {Expr::count_star()},
          Expr::both(queue_eq_and_status_eq(std::move(queue), kPending),
                     namespace_eq_or_null(ns))),
      dialect);
}

Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, std::vector<std::string> ids) {
  return job_tables::count_by_ids_status_not(dialect, kTable, std::move(ids));
}

Result<std::vector<Statement>> select_id_status_retry_namespace_by_ids(
    Dialect dialect, std::vector<std::string> ids) {
  std::vector<Expr> list = select_status_retry_namespace();
  // The id is put in front and the payload length behind, giving the order id, status columns,
  // length. Whoever reads the rows by position depends on it.
  list.insert(list.begin(), column_id());
  // Read without its bytes (a blob's or a toasted bytea's length).
  list.push_back(Expr::aggregate(
      dialect == Dialect::kSqlite ? "length" : "octet_length", column_payload()));
  Select s = detail::select_from(kTable, std::move(list), id_in(std::move(ids)));
  // A row held elsewhere fails the statement at once. Several rows are locked here, possibly over
  // several statements, and waiting for them could deadlock with a transaction that takes them in
  // another order. The caller has to handle the lock error.
  s.lock = RowLock::kForUpdateNoWait;
  return render_chunks(s, dialect);
}

Statement count_per_status(Dialect dialect,
                           const std::optional<std::string>& ns) {
  return job_tables::count_per_status(dialect, kTable, ns);
}

Statement count_per_status_in_queue(Dialect dialect, std::string queue,
                                    const std::optional<std::string>& ns) {
  return job_tables::count_per_status_in_queue(dialect, kTable,
                                               std::move(queue), ns);
}

Statement count_per_queue_status(Dialect dialect,
                                 const std::optional<std::string>& ns) {
  return job_tables::count_per_queue_status(dialect, kTable, ns);
}

// A subscription without a Pending job gives no row at all, so a reader must treat a missing pair
// as having nothing waiting.
Statement oldest_per_topic_subscription(Dialect dialect) {
  Select s = detail::select_from(
      kTable, select_oldest_per_topic_subscription(),
      subscription_name_is_not_null_and_status_eq(kPending));
  s.group_by = columns_topic_subscription_name();
  return render(s, dialect);
}

Statement count_per_topic_subscription_status(Dialect dialect) {
  Select s = detail::select_from(
      kTable, select_count_per_topic_subscription_status(),
      subscription_name_is_not_null_and_status_in({kPending, kRunning}));
  // The status is part of the group: a subscription with 3 Pending and 1 Running job gives two
  // rows, and one with no Running job lacks that row instead of showing 0. Plain columns of the
  // select list must stay among the grouped ones, or PostgreSQL rejects the query.
  s.group_by = columns_topic_subscription_status();
  return render(s, dialect);
}

Statement select_cancel_state_by_id(Dialect dialect, std::string id) {
  Select s = detail::select_from(kTable, columns_cancel_requested_namespace(),
                                 id_eq(std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

// Fetches the payload itself, without the bound, for a job whose bounded read left it in the
// engine.
Statement select_payload_by_id(Dialect dialect, std::string id) {
  Select s = detail::select_from(kTable, {column_payload()},
                                 id_eq(std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

Statement select_fence_payload_by_id(Dialect dialect, std::string id) {
  std::vector<Expr> list = select_status_retry_namespace();
  list.push_back(Expr::column(execution_claims::kTable, "worker_id"));
  list.push_back(Expr::column(execution_claims::kTable, "epoch"));
  list.push_back(column_payload());
  Select s = detail::select_from(kTable, std::move(list), id_eq(std::move(id)));
  // A left join, so a job without a claim row still comes back, with worker_id and epoch NULL. An
  // inner join would make an unclaimed job look like a missing one.
  s.join = LeftJoin{execution_claims::kTable,
                    Expr::compare(Expr::column(execution_claims::kTable,
                                               "job_id"),
                                  CompareOp::kEq, column_id())};
  s.limit = 1;
  return render(s, dialect);
}

Statement select_status_retry_namespace_by_id(Dialect dialect, std::string id,
                                              RowLock lock) {
  Select s = detail::select_from(kTable, select_status_retry_namespace(),
                                 id_eq(std::move(id)));
  s.limit = 1;
  s.lock = lock;
  return render(s, dialect);
}

// The comparison is strict: with a cutoff of 1000 a job completed at 999 is selected and one
// completed at 1000 stays. A NULL completed_at never matches.
Statement select_ids_complete_before(Dialect dialect, std::int64_t cutoff,
                                     std::int64_t limit) {
  return detail::id_window(
      dialect, kTable,
      Expr::both(status_eq(kComplete),
                 detail::cmp(column_completed_at(), CompareOp::kLt,
                             SqlValue::bigint(cutoff))),
      limit);
}

// Pages by skipping `offset` rows, so a job added or removed between two calls shifts the later
// pages. list_jobs_filtered_after continues from a cursor instead.
Statement list_jobs_filtered(Dialect dialect, const JobFilter& filter,
                             std::int64_t limit, std::int64_t offset) {
  return job_tables::list_filtered(dialect, kTable, select_list_summary(),
                                   filter, limit, offset);
}

Statement list_jobs_filtered_after(Dialect dialect, const JobFilter& filter,
                                   const std::optional<JobCursor>& after,
                                   std::int64_t limit) {
  return job_tables::list_filtered_after(dialect, kTable, select_list_summary(),
                                         filter, after, limit);
}

// Reads without lock or limit. A listed job may have ended before the caller acts on it, so a
// following write should test for Running again, as the updates guarded by status do.
Statement list_timed_out_jobs(Dialect dialect, std::int64_t now,
                              const std::optional<std::string>& ns) {
  return render(
      detail::select_from(
          kTable, select_list_summary(),
          with_namespace(status_eq_and_timed_out_before(kRunning, now), ns)),
      dialect);
}

// Only reads, whatever the name suggests: it returns those of the given ids that are still
// Running. The ids may be spread over several statements, and all of them have to be run to cover
// the set.
Result<std::vector<Statement>> recover_orphaned_jobs(
    Dialect dialect, std::vector<std::string> ids,
    const std::optional<std::string>& ns) {
  return render_chunks(
      detail::select_from(
          kTable, select_list_summary(),
          with_namespace(id_in_and_status_eq(std::move(ids), kRunning), ns)),
      dialect);
}

// Also a pure read. Only Pending jobs qualify, so ids that are already Running or finished drop
// out here.
Result<std::vector<Statement>> cancel_cascade_candidates(
    Dialect dialect, std::vector<std::string> ids,
    const std::optional<std::string>& ns) {
  return render_chunks(
      detail::select_from(
          kTable, select_list_row_bounded(dialect, kBoundedPayload),
          with_namespace(id_in_and_status_eq(std::move(ids), kPending), ns)),
      dialect);
}

// A key counts as taken while its job is Pending or Running; a job in any other status no longer
// matches, and the key can be used again. The read takes no lock, so an empty answer does not
// reserve the key.
Statement find_unique_job(Dialect dialect, std::string key,
                          const std::optional<std::string>& ns,
                          std::int64_t payload_bound) {
  Chain chain(
      unique_key_eq_and_status_in(std::move(key), {kPending, kRunning}));
  chain.add(namespace_eq_or_null(ns));
  Select s = detail::select_from(
      kTable, select_list_row_bounded(dialect, payload_bound),
      std::move(chain).take());
  s.limit = 1;
  return render(s, dialect);
}

Statement select_running_by_id(Dialect dialect, std::string id,
                               const std::optional<std::string>& ns) {
  Select s = detail::select_from(
      kTable, select_list_row_bounded(dialect, kBoundedPayload),
      with_namespace(id_eq_and_status_eq(std::move(id), kRunning), ns));
  s.limit = 1;
  // Keeps two cases apart: an empty result means that no Running job matches, while a lock error
  // means that there is one and another transaction holds it.
  s.lock = RowLock::kForUpdateNoWait;
  return render(s, dialect);
}

Statement count_running_by_task(Dialect dialect, std::string task_name,
                                const std::optional<std::string>& ns) {
  return render(
      detail::select_from(
          kTable, {Expr::count_star()},
          with_namespace(
              task_name_eq_and_status_eq(std::move(task_name), kRunning), ns)),
      dialect);
}

}  // namespace tovrin::sql::jobs
