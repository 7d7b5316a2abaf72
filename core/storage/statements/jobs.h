// SPDX-License-Identifier: Apache-2.0
// The statements over `jobs`, the unfinished jobs: the column nodes, select
// lists and aggregates; the condition pieces and orderings; the inserts of
// new jobs, the fixed selects, the listings whose conditions the caller's
// arguments decide, the updates that move a job along its life and the
// deletes; and the readers of its rows. One function per statement, each
// rendering the statement for the dialect it is given.
//
// Sources: jobs.cc (columns, conditions, rows), jobs_selects.cc (selects and
// listings), jobs_writes.cc (inserts, updates, deletes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/task_filter.h"

namespace tovrin::sql::jobs {

inline constexpr std::string_view kTable = "jobs";
// Jobs per statement of a batch insert.
inline constexpr std::size_t kBatchChunk = 50;

// Status codes as the conditions bind them.
inline constexpr std::int32_t kPending = 0;
inline constexpr std::int32_t kRunning = 1;
inline constexpr std::int32_t kComplete = 2;

// ---- columns -------------------------------------------------------------
// One node per column (jobs.<name>, qualified). The order of a select list
// is the order in which the row readers below take the values back, so it
// is part of their contract.
inline Expr column_id() { return Expr::column(kTable, "id"); }
inline Expr column_queue() { return Expr::column(kTable, "queue"); }
inline Expr column_task_name() { return Expr::column(kTable, "task_name"); }
inline Expr column_payload() { return Expr::column(kTable, "payload"); }
inline Expr column_status() { return Expr::column(kTable, "status"); }
inline Expr column_priority() { return Expr::column(kTable, "priority"); }
inline Expr column_created_at() { return Expr::column(kTable, "created_at"); }
inline Expr column_scheduled_at() {
  return Expr::column(kTable, "scheduled_at");
}
inline Expr column_started_at() { return Expr::column(kTable, "started_at"); }
inline Expr column_completed_at() {
  return Expr::column(kTable, "completed_at");
}
inline Expr column_retry_count() { return Expr::column(kTable, "retry_count"); }
inline Expr column_max_retries() { return Expr::column(kTable, "max_retries"); }
inline Expr column_result() { return Expr::column(kTable, "result"); }
inline Expr column_error() { return Expr::column(kTable, "error"); }
inline Expr column_timeout_ms() { return Expr::column(kTable, "timeout_ms"); }
inline Expr column_unique_key() { return Expr::column(kTable, "unique_key"); }
inline Expr column_progress() { return Expr::column(kTable, "progress"); }
inline Expr column_metadata() { return Expr::column(kTable, "metadata"); }
inline Expr column_notes() { return Expr::column(kTable, "notes"); }
inline Expr column_cancel_requested() {
  return Expr::column(kTable, "cancel_requested");
}
inline Expr column_expires_at() { return Expr::column(kTable, "expires_at"); }
inline Expr column_result_ttl_ms() {
  return Expr::column(kTable, "result_ttl_ms");
}
inline Expr column_namespace() { return Expr::column(kTable, "namespace"); }
inline Expr column_has_deps() { return Expr::column(kTable, "has_deps"); }
inline Expr column_topic() { return Expr::column(kTable, "topic"); }
inline Expr column_subscription_name() {
  return Expr::column(kTable, "subscription_name");
}
inline Expr column_debounce_key() {
  return Expr::column(kTable, "debounce_key");
}

// Fixed tuples, elements separated by ", " when written as a list.
std::vector<Expr> columns_cancel_requested_namespace();
std::vector<Expr> columns_queue_status();
std::vector<Expr> columns_topic_subscription_name();
std::vector<Expr> columns_topic_subscription_status();
std::vector<Expr> select_status_count();        // status, count(jobs.id)
std::vector<Expr> select_queue_status_count();  // queue, status, count
std::vector<Expr> select_status_retry_namespace();
// jobs.topic, jobs.subscription_name, min(jobs.created_at).
std::vector<Expr> select_oldest_per_topic_subscription();
// jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id).
std::vector<Expr> select_count_per_topic_subscription_status();

// 23 columns: the row list without payload and result.
std::vector<Expr> select_list_summary();
// 25 columns: the fields of Job, in Job order.
std::vector<Expr> select_list_row();
// select_list_row with the payload only when it is at most `payload_bound`
// bytes (else NULL: neither read nor sent), then the payload's length.
std::vector<Expr> select_list_row_bounded(Dialect dialect,
                                          std::int64_t payload_bound);
// 27 columns: the table order; topic and subscription_name stand between
// has_deps and debounce_key.
std::vector<Expr> select_list_full();

Expr count_id();        // count(jobs.id)
Expr min_created_at();  // min(jobs.created_at)
// (jobs.retry_count + ?), the increment bound as an integer.
Expr retry_count_plus_bind(std::int32_t increment);

// ---- conditions ------------------------------------------------------------
// Each piece carries its own bound values; a namespace is never compared
// with a bound NULL (the IS NULL piece serves that case). The pieces over
// the columns shared with `archived_jobs` (id, status, queue, task_name,
// namespace, metadata, error, created_at) are those of job_tables.h for
// this table.
Expr id_eq(std::string id);
Expr queue_eq(std::string queue);
Expr status_eq(std::int32_t status);
Expr namespace_eq(std::string ns);
Expr task_name_eq(std::string task_name);
Expr unique_key_eq(std::string key);
Expr debounce_key_eq(std::string key);
Expr created_at_eq(std::int64_t at);
Expr status_ne(std::int32_t status);
Expr created_at_lt(std::int64_t at);
Expr id_lt(std::string id);
Expr expires_at_lt(std::int64_t at);
Expr scheduled_at_le(std::int64_t at);
Expr created_at_le(std::int64_t at);
Expr created_at_ge(std::int64_t at);
Expr error_like(std::string pattern);
Expr metadata_like(std::string pattern);
// ((jobs.started_at + jobs.timeout_ms) < ?)
Expr timeout_deadline_before(std::int64_t now);
Expr namespace_is_null();
Expr expires_at_is_not_null();
Expr started_at_is_not_null();
Expr subscription_name_is_not_null();
Expr id_in(std::vector<std::string> ids);
Expr status_in(std::vector<std::int32_t> statuses);

// Fixed conjunctions (left-nested ANDs).
Expr id_eq_and_status_eq(std::string id, std::int32_t status);
Expr queue_eq_and_status_eq(std::string queue, std::int32_t status);
Expr queue_status_due(std::string queue, std::int32_t status, std::int64_t now);
Expr debounce_key_eq_and_status_eq(std::string key, std::int32_t status);
Expr queue_eq_and_namespace_eq(std::string queue, std::string ns);
Expr status_eq_and_queue_eq(std::int32_t status, std::string queue);
Expr status_eq_and_task_name_eq(std::int32_t status, std::string task_name);
Expr task_name_eq_and_status_eq(std::string task_name, std::int32_t status);
Expr status_eq_and_expired_before(std::int32_t status, std::int64_t now);
Expr status_eq_and_timed_out_before(std::int32_t status, std::int64_t now);
Expr unique_key_eq_and_status_in(std::string key,
                                 std::vector<std::int32_t> statuses);
Expr id_in_and_status_eq(std::vector<std::string> ids, std::int32_t status);
Expr id_in_and_status_ne(std::vector<std::string> ids, std::int32_t status);
Expr subscription_name_is_not_null_and_status_eq(std::int32_t status);
Expr subscription_name_is_not_null_and_status_in(
    std::vector<std::int32_t> statuses);
// (jobs.created_at < ?) OR ((jobs.created_at = ?) AND (jobs.id < ?)):
// strictly after the cursor in created_at DESC, id DESC order.
Expr after_created_at_id(std::int64_t created_at, std::string id);

// Namespace step of the chains: "= ?" with a namespace, IS NULL without.
Expr namespace_eq_or_null(const std::optional<std::string>& ns);
// `first`, then AND the namespace equality when one is given.
Expr with_namespace(Expr first, const std::optional<std::string>& ns);

// ---- orderings -------------------------------------------------------------
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_asc_id_asc();
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_desc_id_desc();
std::vector<OrderTerm> order_by_created_at_asc_id_asc();
std::vector<OrderTerm> order_by_created_at_desc();
std::vector<OrderTerm> order_by_created_at_desc_id_desc();

// ---- inserts -------------------------------------------------------------
// The 22 entries of a new `jobs` row; topic and subscription_name from the
// job's notes. Optional columns are absent entries: left out on SQLite,
// DEFAULT on PostgreSQL.
InsertRow insert_row(const Job& job);
Statement insert(Dialect dialect, const Job& job);
// The topic and subscription_name columns of a job or of its dead letter:
// both from the notes that a publish's fan-out wrote into the job, or
// neither. Cannot fail.
std::pair<std::optional<std::string>, std::optional<std::string>>
topic_origin_columns(const std::optional<std::string>& notes);
// Chunks of at most kBatchChunk jobs, in order. PostgreSQL: one multi-row
// statement per chunk. SQLite: one single-row statement per job, a chunk to
// be run inside one savepoint. No jobs: no chunks.
std::vector<std::vector<Statement>> insert_batch(Dialect dialect,
                                                 const std::vector<Job>& jobs);

// Rows per multi-row insert of a batch (5,632 bound values, under every
// engine's limit of bound parameters).
inline constexpr std::size_t kInsertManyRows = 256;
Statement insert_many(Dialect dialect, std::span<const Job> jobs);
// The same, rendered into `st` (cleared first, its dialect kept) so that a
// batch builds every insert in the buffers of the first.
void insert_many(Statement& st, std::span<const Job> jobs);
// The columns of a new `jobs` row in the order insert_many binds them, and
// one job's values in that order (absent optional values as NULLs of the
// column's type), written into `out` (cleared first): a bulk load of new
// rows writes the very values the inserts would. Cannot fail.
std::span<const std::string_view> insert_columns();
void insert_values(const Job& job, std::vector<SqlValue>& out);

// ---- fixed selects -------------------------------------------------------
// Due Pending jobs of a queue as summary rows, in dispatch order (newest
// first among equal priorities when `newest_first`), at most `limit`.
// PostgreSQL locks them FOR UPDATE SKIP LOCKED. The namespace test is
// "= ?" with a namespace and IS NULL without.
Statement select_dequeue_candidates(Dialect dialect, std::string queue,
                                    std::int64_t now,
                                    const std::optional<std::string>& ns,
                                    bool newest_first, std::int64_t limit);
// The same jobs as full rows: a batch claim reads each row once instead of
// reading summaries and then the claimed rows again. A payload longer than
// `payload_bound` bytes reads as NULL (it is neither read nor sent); each
// row ends with the payload's length, then on SQLite its rowid (see
// claim_rowids_sqlite).
// With `tasks`, only rows of the tasks it admits ("task_name" = ANY or
// != ALL of one bound array on PostgreSQL, a list of bound values on
// SQLite); an empty filter adds no condition.
Statement select_dequeue_rows(Dialect dialect, std::string queue,
                              std::int64_t now,
                              const std::optional<std::string>& ns,
                              bool newest_first, std::int64_t limit,
                              std::int64_t payload_bound,
                              const storage::TaskFilter& tasks = {});
// One row when some job of the tasks named is Pending (whatever its
// queue, namespace or due time): a claim for those tasks only asks it
// first, by the task index, rather than read past every other task's
// Pending jobs to find none.
Statement select_any_pending_of_tasks(Dialect dialect,
                                      std::vector<std::string> task_names);
// Up to 8 Pending holders of a debounce key, oldest first; PostgreSQL locks
// them FOR UPDATE.
Statement select_by_debounce_key(Dialect dialect, std::string key,
                                 const std::optional<std::string>& ns);
Statement select_by_id(Dialect dialect, std::string id);
// The same row as a select_list_row_bounded row (a payload over
// storage::kPayloadClaimBytes is left in the engine; job_from_bounded_row
// reads it). So are the rows of every select below that ends, cancels or
// fences jobs: what they write elsewhere copies a payload left out inside
// the engine.
Statement select_state_by_id(Dialect dialect, std::string id);
// select_state_by_id locked on PostgreSQL as `lock` says: an operation
// that ends or depends on the job holds it until its COMMIT.
Statement select_by_id_locked(Dialect dialect, std::string id, RowLock lock);
// The job in that status, locked FOR UPDATE on PostgreSQL.
Statement select_by_id_and_status(Dialect dialect, std::string id,
                                  std::int32_t status);
// The rows of a bulk cancellation, at most 500, locked on PostgreSQL and
// skipping rows another transaction holds: a claimer's row is moved to
// Running by that claimer, never archived from under it. Pending jobs
// whose expiry lies before `now`:
Statement select_expired_by_status(Dialect dialect, std::int64_t now);
// Pending jobs of a queue / of a task:
Statement select_by_status_in_queue(Dialect dialect, std::string queue);
Statement select_by_status_and_task(Dialect dialect, std::string task_name);
Statement count_by_queue_status(Dialect dialect, std::string queue,
                                std::int32_t status);
// Pending jobs of a queue in one namespace (IS NULL without one): the
// admission count of a debounced enqueue.
Statement count_pending_in_queue(Dialect dialect, std::string queue,
                                 const std::optional<std::string>& ns);
// Jobs of the set still in `jobs` and not Complete. SQLite sets above the
// bound-variable limit give several statements; add their counts.
Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, std::vector<std::string> ids);
// id, status, retry_count, namespace and the payload's length of the jobs
// of the set still in
// `jobs`, in no particular order, locked FOR UPDATE NOWAIT on PostgreSQL (a
// batch completion checks its jobs with it, and a row another session holds
// fails it at once rather than holding up every other job). SQLite sets above the bound-variable
// limit give several statements; concatenate their rows.
Result<std::vector<Statement>> select_id_status_retry_namespace_by_ids(
    Dialect dialect, std::vector<std::string> ids);
// Grouped counts; the namespace condition only when one is given.
Statement count_per_status(Dialect dialect,
                           const std::optional<std::string>& ns);
Statement count_per_status_in_queue(Dialect dialect, std::string queue,
                                    const std::optional<std::string>& ns);
Statement count_per_queue_status(Dialect dialect,
                                 const std::optional<std::string>& ns);
Statement oldest_per_topic_subscription(Dialect dialect);
Statement count_per_topic_subscription_status(Dialect dialect);
Statement select_cancel_state_by_id(Dialect dialect, std::string id);
Statement select_payload_by_id(Dialect dialect, std::string id);
// What the claim fence reads and the payload, in one statement (its own
// snapshot): status, retry_count, namespace, then the claim's worker_id and
// epoch (both NULL with no claim row), then the payload; at most one row.
Statement select_fence_payload_by_id(Dialect dialect, std::string id);
// `lock` takes effect on PostgreSQL only.
Statement select_status_retry_namespace_by_id(Dialect dialect, std::string id,
                                              RowLock lock);

// ---- listings ------------------------------------------------------------
// The listing filters of the storage interface (job_outcomes.h).
using JobFilter = storage::JobFilter;
// Newest first; LIMIT and OFFSET always bound.
Statement list_jobs_filtered(Dialect dialect, const JobFilter& filter,
                             std::int64_t limit, std::int64_t offset);
// Newest first with the id tie-break, strictly after the cursor.
Statement list_jobs_filtered_after(Dialect dialect, const JobFilter& filter,
                                   const std::optional<JobCursor>& after,
                                   std::int64_t limit);
Statement list_timed_out_jobs(Dialect dialect, std::int64_t now,
                              const std::optional<std::string>& ns);
// Running jobs of the set (summary rows). Several statements for a large
// SQLite set; concatenate their rows.
Result<std::vector<Statement>> recover_orphaned_jobs(
    Dialect dialect, std::vector<std::string> ids,
    const std::optional<std::string>& ns);
// Pending jobs of the set (bounded rows), for the cancellation cascade.
Result<std::vector<Statement>> cancel_cascade_candidates(
    Dialect dialect, std::vector<std::string> ids,
    const std::optional<std::string>& ns);
// The live (Pending or Running) holder of a unique key; namespace or IS NULL.
// A select_list_row_bounded row: a large holder's payload is not read.
Statement find_unique_job(Dialect dialect, std::string key,
                          const std::optional<std::string>& ns,
                          std::int64_t payload_bound);
// The job while Running (bounded row), for completion; locked FOR UPDATE
// NOWAIT on PostgreSQL, so no requeue or claim changes it before the archive
// commits, and a row another session holds fails the completion at once.
Statement select_running_by_id(Dialect dialect, std::string id,
                               const std::optional<std::string>& ns);
Statement count_running_by_task(Dialect dialect, std::string task_name,
                                const std::optional<std::string>& ns);

// ---- updates -------------------------------------------------------------
// Every SET list is fixed (absent times and errors are bound as NULL, never
// left out). The guarded updates are compare-and-set: a caller that lost
// the race changes zero rows.
// Claim: Pending -> Running with started_at, only while still Pending.
Statement claim_pending(Dialect dialect, std::string id,
                        std::int64_t started_at);
// Claims a set: Pending -> Running with started_at, for jobs the caller read
// as Pending under its own lock (SQLite's write transaction, PostgreSQL's
// FOR UPDATE row locks), so no status test: next to a long IN list SQLite's
// planner would walk the status index instead of the primary key. Split in
// chunks as the engine's bind limit asks.
Result<std::vector<Statement>> claim_ids(Dialect dialect, IdSet ids,
                                         std::int64_t started_at);
// The same on SQLite by rowid (read with the rows, in the same write
// transaction), which spares the primary-key index a probe per job. One
// statement; its text depends only on the number of rowids. REQUIRES: at
// most kSqliteMaxVariables - 2 rowids.
Statement claim_rowids_sqlite(std::span<const std::int64_t> rowids,
                              std::int64_t started_at);
Statement update_scheduled_at_by_id(Dialect dialect, std::string id,
                                    std::int64_t scheduled_at);
Statement update_scheduled_at_payload_by_id(Dialect dialect, std::string id,
                                            std::int64_t scheduled_at,
                                            Bytes payload);
// The four ways a Running job goes back to Pending, each guarded by status
// Running so that a superseded caller changes nothing; each clears
// started_at, completed_at and error.
// Durable sleep: Pending until `wake_at`, retry_count unchanged.
Statement sleep_running(Dialect dialect, std::string id, std::int64_t wake_at);
// Requeue (requeue_job): Pending at `at`, cancel request cleared.
Statement requeue_running(Dialect dialect, std::string id, std::int64_t at);
// Reschedule: Pending at `at`, within the namespace when one is given.
Statement reschedule_running(Dialect dialect, std::string id, std::int64_t at,
                             const std::optional<std::string>& ns);
// Complete at `completed_at` with `result` where it stands, while Running:
// the row keeps every other column (a large payload is not rewritten on
// PostgreSQL), and the archive step moves it later.
Statement complete_running_in_place(Dialect dialect, std::string id,
                                    const std::optional<Bytes>& result,
                                    std::int64_t completed_at);
// Retry: Pending at `at` with retry_count + 1 by the database, within the
// namespace when one is given.
Statement retry_running(Dialect dialect, std::string id, std::int64_t at,
                        const std::optional<std::string>& ns);
// Flags a Running job for cancellation.
Statement update_cancel_requested(Dialect dialect, std::string id,
                                  const std::optional<std::string>& ns);
Statement update_progress(Dialect dialect, std::string id,
                          std::int32_t progress,
                          const std::optional<std::string>& ns);

// The ids of at most `limit` Complete jobs still in `jobs` (a completion
// left them there when their move to the archive failed) that completed
// before `cutoff`, unordered; the status index finds them.
Statement select_ids_complete_before(Dialect dialect, std::int64_t cutoff,
                                     std::int64_t limit);

// ---- deletes -------------------------------------------------------------
Statement delete_by_id(Dialect dialect, std::string id);
// Archiving a batch of completed jobs.
Statement delete_id_in(Dialect dialect, IdSet ids);
// The purge of Complete jobs still in `jobs`: only those of `ids` that are
// Complete.
Statement delete_complete_id_in(Dialect dialect, IdSet ids);

// ---- rows ------------------------------------------------------------------
// By position, in the order of the select lists above (the shared leading
// columns through job_tables::read_job_columns / read_summary_columns).
// The 25-column row list into a Job, the 23-column summary list into a
// JobSummaryRow. Fail with the storage error of the first column that does
// not read.
Result<Job> job_from_row(const SqlRow& row);
// A select_list_row_bounded row (more columns may follow): the job,
// payload_in_store with its payload empty when the payload was left out.
Result<Job> job_from_bounded_row(const SqlRow& row);
// A select_dequeue_rows row: job_from_bounded_row and, on SQLite, its rowid.
Result<Job> job_from_dequeue_row(const SqlRow& row, Dialect dialect,
                                 std::optional<std::int64_t>& rowid);
Result<JobSummaryRow> summary_from_row(const SqlRow& row);
Result<std::vector<Job>> jobs_from_rows(const std::vector<SqlRow>& rows);
// jobs_from_rows of select_list_row_bounded rows (job_from_bounded_row).
Result<std::vector<Job>> bounded_jobs_from_rows(const std::vector<SqlRow>& rows);
Result<std::vector<JobSummaryRow>> summaries_from_rows(
    const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::jobs
