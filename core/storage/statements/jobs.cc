// SPDX-License-Identifier: Apache-2.0
// The columns, condition pieces, orderings and row readers of `jobs`. The
// pieces over the columns `jobs` shares with `archived_jobs` are the shared
// set of job_tables.h bound to this table.

#include "core/storage/statements/jobs.h"

#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/job_tables.h"

namespace tovrin::sql::jobs {

using detail::cmp;
using detail::i32;
using detail::i64;
using detail::txt;

// ---- columns -------------------------------------------------------------

std::vector<Expr> select_list_summary() {
  // Positions matter: indexes 0 to 20 are the shared columns that job_tables::read_summary_columns
  // takes, and summary_from_row reads has_deps at 21 and debounce_key at 22. A name inserted or
  // moved here shifts every later value into the wrong field unless the readers change too.
  static constexpr std::string_view kNames[] = {
      "id",           "queue",         "task_name",
      "status",       "priority",      "created_at",
      "scheduled_at", "started_at",    "completed_at",
      "retry_count",  "max_retries",   "error",
      "timeout_ms",   "unique_key",    "progress",
      "metadata",     "notes",         "cancel_requested",
      "expires_at",   "result_ttl_ms", "namespace",
      "has_deps",     "debounce_key"};
  return detail::columns_of(kTable, kNames);
}

std::vector<Expr> select_list_row() {
  // Same contract for full rows: 0 to 22 go to job_tables::read_job_columns, 23 and 24 to
  // read_job. The payload must stay at index 3, since select_list_row_bounded replaces that entry
  // and job_from_bounded_row tests it for NULL.
  static constexpr std::string_view kNames[] = {
      "id",          "queue",         "task_name",   "payload",
      "status",      "priority",      "created_at",  "scheduled_at",
      "started_at",  "completed_at",  "retry_count", "max_retries",
      "result",      "error",         "timeout_ms",  "unique_key",
      "progress",    "metadata",      "notes",       "cancel_requested",
      "expires_at",  "result_ttl_ms", "namespace",   "has_deps",
      "debounce_key"};
  return detail::columns_of(kTable, kNames);
}

std::vector<Expr> select_list_row_bounded(Dialect dialect,
                                          std::int64_t payload_bound) {
  std::vector<Expr> list = select_list_row();
  // The length of a blob or a toasted bytea is read without its bytes.
  Expr length = Expr::aggregate(
      dialect == Dialect::kSqlite ? "length" : "octet_length", column_payload());
  // Swaps the payload entry in place, so the other columns keep their positions. With a bound of
  // 100, a payload of 100 bytes is returned and one of 101 bytes comes back as NULL.
  list[3] = Expr::case_when(
      Expr::compare(length, CompareOp::kLe,
                    Expr::value(SqlValue::bigint(payload_bound))),
      column_payload(), Expr::literal("NULL"));
  // The length goes last, at index 25, so that indexes 0 to 24 still line up with read_job.
  list.push_back(length);
  return list;
}

std::vector<Expr> select_list_full() {
  // Not interchangeable with select_list_row: here index 24 is topic and debounce_key moves to 26,
  // so read_job would take the topic as the debounce key.
  static constexpr std::string_view kNames[] = {
      "id",          "queue",
      "task_name",   "payload",
      "status",      "priority",
      "created_at",  "scheduled_at",
      "started_at",  "completed_at",
      "retry_count", "max_retries",
      "result",      "error",
      "timeout_ms",  "unique_key",
      "progress",    "metadata",
      "notes",       "cancel_requested",
      "expires_at",  "result_ttl_ms",
      "namespace",   "has_deps",
      "topic",       "subscription_name",
      "debounce_key"};
  return detail::columns_of(kTable, kNames);
}

std::vector<Expr> columns_cancel_requested_namespace() {
  return {column_cancel_requested(), column_namespace()};
}

std::vector<Expr> columns_queue_status() {
  return job_tables::columns_queue_status(kTable);
}

std::vector<Expr> columns_topic_subscription_name() {
  return {column_topic(), column_subscription_name()};
}

std::vector<Expr> columns_topic_subscription_status() {
  return {column_topic(), column_subscription_name(), column_status()};
}

std::vector<Expr> select_status_count() {
  return job_tables::select_status_count(kTable);
}

std::vector<Expr> select_queue_status_count() {
  return job_tables::select_queue_status_count(kTable);
}

std::vector<Expr> select_status_retry_namespace() {
  return {column_status(), column_retry_count(), column_namespace()};
}

std::vector<Expr> select_oldest_per_topic_subscription() {
  return {column_topic(), column_subscription_name(), min_created_at()};
}

std::vector<Expr> select_count_per_topic_subscription_status() {
  return {column_topic(), column_subscription_name(), column_status(),
          count_id()};
}

Expr count_id() { return job_tables::count_id(kTable); }

Expr min_created_at() { return Expr::aggregate("min", column_created_at()); }

// The database adds to the value stored in the row, so the caller need not read retry_count first
// and cannot write back a stale one.
Expr retry_count_plus_bind(std::int32_t increment) {
  return Expr::sum(column_retry_count(),
                   Expr::value(SqlValue::integer(increment)));
}

// ---- conditions and orderings --------------------------------------------

Expr id_eq(std::string id) { return job_tables::id_eq(kTable, std::move(id)); }
Expr queue_eq(std::string queue) {
  return job_tables::queue_eq(kTable, std::move(queue));
}
Expr status_eq(std::int32_t status) {
  return job_tables::status_eq(kTable, status);
}
Expr namespace_eq(std::string ns) {
  return job_tables::namespace_eq(kTable, std::move(ns));
}
Expr task_name_eq(std::string t) {
  return job_tables::task_name_eq(kTable, std::move(t));
}
Expr unique_key_eq(std::string k) {
  return cmp(column_unique_key(), CompareOp::kEq, txt(std::move(k)));
}
Expr debounce_key_eq(std::string k) {
  return cmp(column_debounce_key(), CompareOp::kEq, txt(std::move(k)));
}
Expr created_at_eq(std::int64_t at) {
  return job_tables::created_at_eq(kTable, at);
}
Expr status_ne(std::int32_t status) {
  return job_tables::status_ne(kTable, status);
}
Expr created_at_lt(std::int64_t at) {
  return job_tables::created_at_lt(kTable, at);
}
Expr id_lt(std::string id) { return job_tables::id_lt(kTable, std::move(id)); }
// Strict: a job whose expires_at equals `at` does not match yet.
Expr expires_at_lt(std::int64_t at) {
  return cmp(column_expires_at(), CompareOp::kLt, i64(at));
}
// Inclusive, unlike expires_at_lt: a job scheduled for exactly `at` is already due.
Expr scheduled_at_le(std::int64_t at) {
  return cmp(column_scheduled_at(), CompareOp::kLe, i64(at));
}
Expr created_at_le(std::int64_t at) {
  return job_tables::created_at_le(kTable, at);
}
Expr created_at_ge(std::int64_t at) {
  return job_tables::created_at_ge(kTable, at);
}
Expr error_like(std::string p) {
  return job_tables::error_like(kTable, std::move(p));
}
Expr metadata_like(std::string p) {
  return job_tables::metadata_like(kTable, std::move(p));
}

// With started_at 1000 and timeout_ms 500, the job is not timed out at now = 1500 and is at 1501.
Expr timeout_deadline_before(std::int64_t now) {
  // started_at + timeout_ms < now, written without the sum so a huge
  // timeout cannot overflow into a PostgreSQL error.
  return deadline_before(column_started_at(), column_timeout_ms(), now);
}

// SQL's "= NULL" is never true, so rows without a namespace can only be found with this test.
Expr namespace_is_null() { return Expr::is_null(column_namespace()); }
Expr expires_at_is_not_null() { return Expr::is_not_null(column_expires_at()); }
Expr started_at_is_not_null() { return Expr::is_not_null(column_started_at()); }
Expr subscription_name_is_not_null() {
  return Expr::is_not_null(column_subscription_name());
}

Expr id_in(std::vector<std::string> ids) {
  return job_tables::id_in(kTable, std::move(ids));
}
Expr status_in(std::vector<std::int32_t> statuses) {
  return Expr::in_set(column_status(),
                      SqlValue::int_array(std::move(statuses)));
}

Expr id_eq_and_status_eq(std::string id, std::int32_t status) {
  return Expr::both(id_eq(std::move(id)), status_eq(status));
}
Expr queue_eq_and_status_eq(std::string queue, std::int32_t status) {
  return Expr::both(queue_eq(std::move(queue)), status_eq(status));
}
// Nests as ((queue AND status) AND scheduled_at <= now), reusing the two-part condition.
Expr queue_status_due(std::string queue, std::int32_t status,
                      std::int64_t now) {
  return Expr::both(queue_eq_and_status_eq(std::move(queue), status),
                    scheduled_at_le(now));
}
Expr debounce_key_eq_and_status_eq(std::string key, std::int32_t status) {
  return Expr::both(debounce_key_eq(std::move(key)), status_eq(status));
}
Expr queue_eq_and_namespace_eq(std::string queue, std::string ns) {
  return job_tables::queue_eq_and_namespace_eq(kTable, std::move(queue),
                                               std::move(ns));
}
// Selects the same rows as queue_eq_and_status_eq with the operands swapped; the two differ only
// in the order of the condition.
Expr status_eq_and_queue_eq(std::int32_t status, std::string queue) {
  return Expr::both(status_eq(status), queue_eq(std::move(queue)));
}
Expr status_eq_and_task_name_eq(std::int32_t status, std::string task_name) {
  return Expr::both(status_eq(status), task_name_eq(std::move(task_name)));
}
Expr task_name_eq_and_status_eq(std::string task_name, std::int32_t status) {
  return Expr::both(task_name_eq(std::move(task_name)), status_eq(status));
}
// Jobs with no expiry never match, however late `now` is.
Expr status_eq_and_expired_before(std::int32_t status, std::int64_t now) {
  return Expr::both(Expr::both(status_eq(status), expires_at_is_not_null()),
                    expires_at_lt(now));
}
// The deadline counts from started_at, so a row without a start time has none and is excluded
// before the deadline test.
Expr status_eq_and_timed_out_before(std::int32_t status, std::int64_t now) {
  return Expr::both(Expr::both(status_eq(status), started_at_is_not_null()),
                    timeout_deadline_before(now));
}
Expr unique_key_eq_and_status_in(std::string key,
                                 std::vector<std::int32_t> statuses) {
  return Expr::both(unique_key_eq(std::move(key)),
                    status_in(std::move(statuses)));
}
Expr id_in_and_status_eq(std::vector<std::string> ids, std::int32_t status) {
  return Expr::both(id_in(std::move(ids)), status_eq(status));
}
Expr id_in_and_status_ne(std::vector<std::string> ids, std::int32_t status) {
  return job_tables::id_in_and_status_ne(kTable, std::move(ids), status);
}
Expr subscription_name_is_not_null_and_status_eq(std::int32_t status) {
  return Expr::both(subscription_name_is_not_null(), status_eq(status));
}
Expr subscription_name_is_not_null_and_status_in(
    std::vector<std::int32_t> statuses) {
  return Expr::both(subscription_name_is_not_null(),
                    status_in(std::move(statuses)));
}

// For the cursor (100, "m"), the rows (100, "k") and (99, "z") come after it, while (100, "m")
// itself and (100, "p") do not.
Expr after_created_at_id(std::int64_t created_at, std::string id) {
  return job_tables::after_created_at_id(kTable, created_at, std::move(id));
}

// No namespace here means only the jobs that have none. Contrast with_namespace, where it means no
// restriction; exchanging the two silently changes which jobs a statement touches.
Expr namespace_eq_or_null(const std::optional<std::string>& ns) {
  return ns ? namespace_eq(*ns) : namespace_is_null();
}

Expr with_namespace(Expr first, const std::optional<std::string>& ns) {
  // The chain starts with `first`, so it is never empty and the result of take() can be
  // dereferenced below without a test.
  Chain chain(std::move(first));
  if (ns) chain.add(namespace_eq(*ns));
  return *std::move(chain).take();
}

// The flag in each term is true for descending. Higher priority goes first, then the earlier
// scheduled_at; the id settles what is left, so equal jobs still have one fixed order.
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_asc_id_asc() {
  return {{column_priority(), true},
          {column_scheduled_at(), false},
          {column_id(), false}};
}
// Keeps priority first and reverses only the order within one priority: the latest scheduled_at
// leads, then the highest id.
std::vector<OrderTerm> order_by_priority_desc_scheduled_at_desc_id_desc() {
  return {{column_priority(), true},
          {column_scheduled_at(), true},
          {column_id(), true}};
}
std::vector<OrderTerm> order_by_created_at_asc_id_asc() {
  return {{column_created_at(), false}, {column_id(), false}};
}
// Has no tie-break, so the order of rows sharing a created_at is left to the database.
std::vector<OrderTerm> order_by_created_at_desc() {
  return job_tables::order_by_created_at_desc(kTable);
}
// Must agree with after_created_at_id: if the ordering and the cursor condition ranked ties
// differently, a keyset listing would skip or repeat rows at a page boundary.
std::vector<OrderTerm> order_by_created_at_desc_id_desc() {
  return job_tables::order_by_created_at_desc_id_desc(kTable);
}

// ---- rows ------------------------------------------------------------------

#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

namespace {

// Does no width check of its own; callers must pass at least 25 cells laid out as in
// select_list_row. Cells beyond those are not looked at.
Result<Job> read_job(const SqlRow& row) {
  Job j;
  TOVRIN_TRY(job_tables::read_job_columns(row, j));
  TOVRIN_READ(j.has_deps, boolean, 23);
  TOVRIN_READ(j.debounce_key, opt_text, 24);
  return j;
}

}  // namespace

Result<Job> job_from_row(const SqlRow& row) {
  TOVRIN_TRY(detail::check_width(row, 25, "a job row"));
  return read_job(row);
}

Result<Job> job_from_dequeue_row(const SqlRow& row, sql::Dialect dialect,
                                 std::optional<std::int64_t>& rowid) {
  const bool sqlite = dialect == Dialect::kSqlite;
  // 25 job columns and the payload length make 26; SQLite rows carry the rowid as a 27th.
  TOVRIN_TRY(detail::check_width(row, sqlite ? 27 : 26, "a dequeue row"));
  if (sqlite) {
    // Set on SQLite only; for PostgreSQL the caller's `rowid` is left as it was.
    TOVRIN_ASSIGN_OR_RETURN(rowid, row.bigint(26));
  }
  return job_from_bounded_row(row);
}

Result<Job> job_from_bounded_row(const SqlRow& row) {
  // Only a short row is checked, because longer ones are legitimate: a SQLite dequeue row arrives
  // here with its rowid still attached.
  if (row.size() < 26) {
    TOVRIN_TRY(detail::check_width(row, 26, "a job row"));
  }
  // Common case: the payload came with the row, which is read directly without copying its cells.
  if (!row.at(3).is_null()) return read_job(row);
  // The payload was left in the store: read the rest with an empty one.
  std::vector<SqlValue> cells;
  // The row is const, so its first 25 cells are copied to replace the payload; the length and any
  // rowid are dropped.
  cells.reserve(25);
  for (std::size_t i = 0; i < 25; ++i) cells.push_back(row.at(i));
  cells[3] = SqlValue::bytes(Bytes());
  TOVRIN_ASSIGN_OR_RETURN(Job job, read_job(SqlRow(std::move(cells))));
  // Tells a payload left behind from one that is really empty: a zero-byte payload is not NULL, so
  // with a bound of 0 or more it takes the direct path above and never reaches this line.
  job.payload_in_store = true;
  return job;
}

// Without payload and result the last two columns sit two places earlier than in a job row, at 21
// and 22. Here has_deps is read as an optional integer, not as the boolean read_job expects, so a
// NULL is kept as absent.
Result<JobSummaryRow> summary_from_row(const SqlRow& row) {
  TOVRIN_TRY(detail::check_width(row, 23, "a job summary row"));
  JobSummaryRow s;
  TOVRIN_TRY(job_tables::read_summary_columns(row, s));
  std::optional<std::int64_t> has_deps;
  TOVRIN_READ(has_deps, opt_bigint, 21);
  TOVRIN_READ(s.debounce_key, opt_text, 22);
  s.has_deps = has_deps;
  return s;
}

#undef TOVRIN_READ

// For select_list_row rows only. Rows with the length column belong to bounded_jobs_from_rows,
// which also handles a payload read as NULL.
Result<std::vector<Job>> jobs_from_rows(const std::vector<SqlRow>& rows) {
  return detail::read_rows<Job>(rows, job_from_row);
}

Result<std::vector<Job>> bounded_jobs_from_rows(
    const std::vector<SqlRow>& rows) {
  return detail::read_rows<Job>(rows, job_from_bounded_row);
}

Result<std::vector<JobSummaryRow>> summaries_from_rows(
    const std::vector<SqlRow>& rows) {
  return detail::read_rows<JobSummaryRow>(rows, summary_from_row);
}

}  // namespace tovrin::sql::jobs
