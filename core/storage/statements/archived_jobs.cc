// SPDX-License-Identifier: Apache-2.0
// Statements over `archived_jobs` and the readers of its rows. The pieces
// over the columns shared with `jobs` come from job_tables.h.

#include "core/storage/statements/archived_jobs.h"

#include <span>
#include <utility>

#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/job_tables.h"

namespace tovrin::sql::archived_jobs {

namespace jt = job_tables;

namespace {

// Builds the SQL over `archived_jobs` and turns the result rows back into records. Small condition
// pieces combine into larger ones, which the select, count and delete statements then render for a
// dialect. The array below is the shared contract: both select lists, the bulk copy out of `jobs`
// and the positional row readers follow its order. Retention runs in two steps, where a window
// statement yields at most kWindowLimit ids and delete_id_in removes a set of ids. Nothing is
// executed here and no state is kept between calls.
constexpr std::string_view kRowColumns[] = {
    "id",         "queue",         "task_name",   "payload",
    "status",     "priority",      "created_at",  "scheduled_at",
    "started_at", "completed_at",  "retry_count", "max_retries",
    "result",     "error",         "timeout_ms",  "unique_key",
    "progress",   "metadata",      "notes",       "cancel_requested",
    "expires_at", "result_ttl_ms", "namespace",
};

// With `summary` set, payload and result are skipped, so 23 names give 21 columns and the later
// ones move up: status goes from index 4 to 3, and error from 13 to 11. The row readers go by
// position, so a row list must be paired with job_from_row and a summary list with
// summary_from_row.
std::vector<Expr> list_of(std::span<const std::string_view> names,
                          bool summary) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view n : names) {
    if (summary && (n == "payload" || n == "result")) continue;
    out.push_back(column(n));
  }
  return out;
}

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;

}  // namespace

std::vector<Expr> select_list_row() { return list_of(kRowColumns, false); }
std::vector<Expr> select_list_summary() { return list_of(kRowColumns, true); }

// In SQL a comparison with NULL is not true, so a row without completed_at never passes this test
// and stays out of the windows built on it.
Expr completed_at_before(std::int64_t at) {
  return cmp(column_completed_at(), CompareOp::kLt, i64(at));
}
Expr completed_at_eq(std::int64_t at) {
  return cmp(column_completed_at(), CompareOp::kEq, i64(at));
}

Expr ttl_deadline_before(std::int64_t now) {
  return deadline_before(column_completed_at(), column_result_ttl_ms(), now);
}

Expr completed_at_eq_and_id_lt(std::int64_t at, std::string id) {
  return Expr::both(completed_at_eq(at), jt::id_lt(kTable, std::move(id)));
}
// Splits the tuple comparison into "earlier instant, or same instant and smaller id". After the
// cursor (500, "m") the row (499, "z") passes by the first half and (500, "k") by the second,
// while (500, "m") itself passes neither and is not listed twice. It has to agree with
// order_by_completed_at_desc_id_desc, or pages would skip or repeat rows.
Expr after_completed_at_id(std::int64_t completed_at, std::string id) {
  return Expr::either(completed_at_before(completed_at),
                      completed_at_eq_and_id_lt(completed_at, std::move(id)));
}
Expr status_eq_and_completed_at_before(std::int32_t status,
                                       std::int64_t cutoff) {
  return Expr::both(jt::status_eq(kTable, status), completed_at_before(cutoff));
}
// Rows a purge must keep: an archived job that ended without completing
// while a Pending job still depends on it (dropping it would let the
// dependent run). Left out of the windows, so that a sweep never selects
// rows it cannot delete and always moves on.
Expr not_awaited_unfinished() {
  // The numbers 2 and 0 in the text are the Complete and Pending status codes, and they do not
  // follow jt::kComplete if the codes change. A row with another status than 2 and one Pending
  // dependent makes both inner tests true, so NOT drops it from the window. A Complete row fails
  // the first inner test and passes whatever depends on it.
  return Expr::literal(
      "NOT (archived_jobs.status <> 2 AND EXISTS (SELECT 1 FROM "
      "job_dependencies JOIN jobs ON jobs.id = job_dependencies.job_id WHERE "
      "job_dependencies.depends_on_job_id = archived_jobs.id AND jobs.status "
      "= 0))");
}

// Requires result_ttl_ms to be NULL where ttl_expired requires it to be set, so a row can match
// only one of the two retention phases and a TTL of its own overrides the general cutoff.
Expr without_ttl_completed_before(std::int64_t cutoff) {
  return Expr::both(Expr::both(Expr::is_null(column_result_ttl_ms()),
                               completed_at_before(cutoff)),
                    not_awaited_unfinished());
}
Expr ttl_and_completed_at_not_null() {
  return Expr::both(Expr::is_not_null(column_result_ttl_ms()),
                    Expr::is_not_null(column_completed_at()));
}
// The deadline test is strict: a job completed at 1000 with a TTL of 500 is kept at now = 1500 and
// expires at 1501. The guard for waiting dependents applies here as well, so an expired row can
// outlive its TTL until its last Pending dependent has left that status.
Expr ttl_expired(std::int64_t now) {
  return Expr::both(
      Expr::both(ttl_and_completed_at_not_null(), ttl_deadline_before(now)),
      not_awaited_unfinished());
}

std::vector<OrderTerm> order_by_completed_at_desc() {
  return {{column_completed_at(), true}};
}
std::vector<OrderTerm> order_by_completed_at_desc_id_desc() {
  return {{column_completed_at(), true}, {column_id(), true}};
}

// Pairs every value with its column name, and the names must stay the same set as kRowColumns,
// which the row list and insert_complete_from_jobs use for the same table. The cancel flag is
// stored as the integer 0 or 1, not as a boolean.
InsertRow insert_row(const Job& job) {
  return {
      {"id", SqlValue::text(job.id)},
      {"queue", SqlValue::text(job.queue)},
      {"task_name", SqlValue::text(job.task_name)},
      {"payload", SqlValue::bytes(job.payload)},
      {"status", SqlValue::integer(status_code(job.status))},
      {"priority", SqlValue::integer(job.priority)},
      {"created_at", SqlValue::bigint(job.created_at)},
      {"scheduled_at", SqlValue::bigint(job.scheduled_at)},
      {"started_at", detail::opt_bigint(job.started_at)},
      {"completed_at", detail::opt_bigint(job.completed_at)},
      {"retry_count", SqlValue::integer(job.retry_count)},
      {"max_retries", SqlValue::integer(job.max_retries)},
      {"result", detail::opt_bytes(job.result)},
      {"error", detail::opt_text(job.error)},
      {"timeout_ms", SqlValue::bigint(job.timeout_ms)},
      {"unique_key", detail::opt_text(job.unique_key)},
      {"progress", detail::opt_integer(job.progress)},
      {"metadata", detail::opt_text(job.metadata)},
      {"notes", detail::opt_text(job.notes)},
      {"cancel_requested", SqlValue::integer(job.cancel_requested ? 1 : 0)},
      {"expires_at", detail::opt_bigint(job.expires_at)},
      {"result_ttl_ms", detail::opt_bigint(job.result_ttl_ms)},
      {"namespace", detail::opt_text(job.namespace_)},
  };
}

Statement insert(Dialect dialect, const Job& job) {
  return detail::insert_one(dialect, kTable, insert_row(job));
}

// The payload in `job` is not the one to store here, since the job was read without it. The id is
// passed a second time to name the live row that supplies the bytes, so that row must still exist
// in `jobs` when the statement runs.
Statement insert_keeping_payload(Dialect dialect, const Job& job) {
  return detail::insert_with_job_payload(dialect, kTable, insert_row(job),
                                         job.id);
}

Statement insert_complete_from_jobs(
    Dialect dialect, std::span<const storage::CompletedJob* const> done,
    std::int64_t completed_at) {
  Statement st(dialect);
  // Two values are bound per job (id and result), plus one status and one completed_at shared by
  // all rows: three jobs bind 3 * 2 + 2 = 8 values.
  st.reserve(done.size() * 12 + 640, done.size() * 2 + 2);
  st.append("WITH done (id, result) AS (VALUES ");
  std::vector<SqlValue> row;
  // An empty `done` would leave VALUES without a row, which is not valid SQL; hence the
  // precondition on the caller.
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) st.append(", ");
    row = {SqlValue::text(done[i]->job_id),
           SqlValue::nullable_bytes(done[i]->result)};
    st.value_row(row);
  }
  st.append(") INSERT INTO archived_jobs (");
  // The INSERT column list and the SELECT list below are both generated from kRowColumns, so
  // position c names the same column in each. SQL matches the two by position alone, and writing
  // either one by hand could store values in the wrong column.
  for (std::size_t c = 0; c < std::size(kRowColumns); ++c) {
    if (c > 0) st.append(", ");
    st.append(kRowColumns[c]);
  }
  st.append(") SELECT ");
  // Three columns do not come from the live row: status and completed_at are bound once for the
  // whole batch, and result is taken from the `done` list. The other twenty are copied as
  // jobs.<name>, so a new entry in kRowColumns also needs a column of that name in `jobs`.
  for (std::size_t c = 0; c < std::size(kRowColumns); ++c) {
    const std::string_view name = kRowColumns[c];
    if (c > 0) st.append(", ");
    if (name == "status") {
      st.value(SqlValue::integer(jt::kComplete));
    } else if (name == "completed_at") {
      st.value(SqlValue::bigint(completed_at));
    } else if (name == "result") {
      st.append("done.result");
    } else {
      st.append("jobs.");
      st.append(name);
    }
  }
  // CROSS JOIN keeps the list outermost on SQLite: one primary-key probe
  // of `jobs` per id, in list order.
  st.append(" FROM done CROSS JOIN jobs WHERE jobs.id = done.id");
  return st;
}

Statement select_by_id(Dialect dialect, std::string id) {
  Select s =
      select_from(kTable, select_list_row(), jt::id_eq(kTable, std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

Statement select_state_by_id(Dialect dialect, std::string id,
                             std::int64_t payload_bound) {
  std::vector<Expr> list = select_list_row();
  // The length of a blob or a toasted bytea is read without its bytes.
  Expr length = Expr::aggregate(
      dialect == Dialect::kSqlite ? "length" : "octet_length", column("payload"));
  // Index 3 is the payload's place in kRowColumns. Replacing the expression there keeps the row at
  // 23 columns in the usual order, so the common reader still fits. With a bound of 1024, a
  // payload of 1024 bytes is returned and one of 1025 comes back as NULL.
  list[3] = Expr::case_when(
      Expr::compare(length, CompareOp::kLe,
                    Expr::value(SqlValue::bigint(payload_bound))),
      column("payload"), Expr::literal("NULL"));
  Select s = select_from(kTable, std::move(list),
                         jt::id_eq(kTable, std::move(id)));
  s.limit = 1;
  return render(s, dialect);
}

// Needs no guard for waiting dependents, because the guard holds back only rows that are not
// Complete and this window takes Complete rows alone.
Statement select_ids_by_status_completed_before(Dialect dialect,
                                                std::int64_t cutoff) {
  return detail::id_window(
      dialect, kTable, status_eq_and_completed_at_before(jt::kComplete, cutoff),
      kWindowLimit);
}

Statement select_ids_without_ttl_completed_before(Dialect dialect,
                                                  std::int64_t cutoff) {
  return detail::id_window(dialect, kTable,
                           without_ttl_completed_before(cutoff), kWindowLimit);
}

// Counts with the very condition of the matching window, so a dry run and a sweep agree on what
// qualifies. The count is not cut at kWindowLimit: 1200 matching rows are counted as 1200 but take
// three windows to delete.
Statement count_without_ttl_completed_before(Dialect dialect,
                                             std::int64_t cutoff) {
  return count_of(dialect, kTable, without_ttl_completed_before(cutoff));
}

Statement select_ids_ttl_expired(Dialect dialect, std::int64_t now) {
  return detail::id_window(dialect, kTable, ttl_expired(now), kWindowLimit);
}

Statement count_ttl_expired(Dialect dialect, std::int64_t now) {
  return count_of(dialect, kTable, ttl_expired(now));
}

Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, std::vector<std::string> ids) {
  return jt::count_by_ids_status_not(dialect, kTable, std::move(ids));
}

Statement count_per_status(Dialect dialect,
                           const std::optional<std::string>& ns) {
  return jt::count_per_status(dialect, kTable, ns);
}

Statement count_per_status_in_queue(Dialect dialect, std::string queue,
                                    const std::optional<std::string>& ns) {
  return jt::count_per_status_in_queue(dialect, kTable, std::move(queue), ns);
}

Statement count_per_queue_status(Dialect dialect,
                                 const std::optional<std::string>& ns) {
  return jt::count_per_queue_status(dialect, kTable, ns);
}

Statement list_jobs_filtered(Dialect dialect, const storage::JobFilter& filter,
                             std::int64_t limit, std::int64_t offset) {
  return jt::list_filtered(dialect, kTable, select_list_summary(), filter,
                           limit, offset);
}

Statement list_jobs_filtered_after(Dialect dialect,
                                   const storage::JobFilter& filter,
                                   const std::optional<JobCursor>& after,
                                   std::int64_t limit) {
  return jt::list_filtered_after(dialect, kTable, select_list_summary(), filter,
                                 after, limit);
}

Statement list_archived(Dialect dialect, std::int64_t limit,
                        std::int64_t offset,
                        const std::optional<std::string>& ns) {
  Select s = select_from(
      kTable, select_list_summary(),
      ns ? std::optional(jt::namespace_eq(kTable, *ns)) : std::nullopt);
  s.order_by = order_by_completed_at_desc();
  s.limit = limit;
  s.offset = offset;
  return render(s, dialect);
}

std::optional<Statement> list_archived_after(
    Dialect dialect, std::int64_t limit,
    const std::optional<CompletedCursor>& after,
    const std::optional<std::string>& ns) {
  // Returning no statement lets the caller answer with an empty page without a query. It also
  // keeps a negative limit from reaching the database, where SQLite would read it as no limit and
  // PostgreSQL would refuse it.
  if (limit < 1) return std::nullopt;
  Chain chain;
  if (ns) chain.add(jt::namespace_eq(kTable, *ns));
  if (after) chain.add(after_completed_at_id(after->completed_at, after->id));
  Select s =
      select_from(kTable, select_list_summary(), std::move(chain).take());
  s.order_by = order_by_completed_at_desc_id_desc();
  s.limit = limit;
  return render(s, dialect);
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}

// The size is checked before a cell is read, so a select list that has drifted from the reader
// gives a storage error instead of values in the wrong fields. The 23 here and in
// job_from_bounded_row must change together with kRowColumns.
Result<Job> job_from_row(const SqlRow& row) {
  if (row.size() != 23) {
    return CoreError::storage("an archived job row has 23 columns, got " +
                              std::to_string(row.size()));
  }
  Job j;
  TOVRIN_TRY(job_tables::read_job_columns(row, j));
  return j;
}

Result<Job> job_from_bounded_row(const SqlRow& row) {
  // A row of the wrong size also goes to job_from_row, which reports it; testing the size first
  // means cell 3 is looked at only in a row of full width. A stored empty payload has length 0 and
  // is not NULL, so with a bound of 0 or more it takes this path and is not marked as left in the
  // store.
  if (row.size() != 23 || !row.at(3).is_null()) return job_from_row(row);
  std::vector<SqlValue> cells;
  cells.reserve(23);
  for (std::size_t i = 0; i < 23; ++i) cells.push_back(row.at(i));
  // Puts an empty byte value where the NULL was, so that the common reader finds a payload cell of
  // the usual type. The flag set afterwards is what tells this job apart from one whose payload
  // really is empty.
  cells[3] = SqlValue::bytes(Bytes());
  TOVRIN_ASSIGN_OR_RETURN(Job job, job_from_row(SqlRow(std::move(cells))));
  job.payload_in_store = true;
  return job;
}

Result<JobSummaryRow> summary_from_row(const SqlRow& row) {
  if (row.size() != 21) {
    return CoreError::storage(
        "an archived job summary row has 21 columns, got " +
        std::to_string(row.size()));
  }
  JobSummaryRow s;
  TOVRIN_TRY(job_tables::read_summary_columns(row, s));
  return s;
}

Result<std::vector<JobSummaryRow>> summaries_from_rows(
    const std::vector<SqlRow>& rows) {
  return detail::read_rows<JobSummaryRow>(rows, summary_from_row);
}

}  // namespace tovrin::sql::archived_jobs
