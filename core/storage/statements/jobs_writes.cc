// SPDX-License-Identifier: Apache-2.0
// The writes of `jobs`: inserts of new jobs (single and batched), the
// updates that move a job along its life after enqueue, and the deletes.

#include <algorithm>
#include <span>
#include <utility>

#include "core/options/notes.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/jobs.h"

namespace tovrin::sql::jobs {

using detail::assign;

// ---- inserts -------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>>
topic_origin_columns(const std::optional<std::string>& notes) {
  // The two columns come as a pair: notes without a topic origin, or no notes at all, leave both
  // empty.
  auto origin = notes_topic_origin(notes);
  if (!origin) return {};
  return {std::move(origin->first), std::move(origin->second)};
}

namespace {

// Hands `f(column, value)` the 22 entries of a new `jobs` row in column
// order; an absent optional value comes as a NULL of the column's type (no
// required value is ever NULL). The one list of the row, shared by the
// single and the multi-row inserts. Cannot fail.
template <class F>
void visit_insert_row(const Job& job, F&& f) {
  using V = SqlValue;
  // Topic and subscription are derived from the notes here, so each insert path stores the same
  // pair for the same job.
  auto [topic, subscription] = topic_origin_columns(job.notes);
  // Each call below runs for every job, whatever its values. insert_many takes the column names
  // from one walk and the values from others, so a call made only under a condition would shift
  // values into the wrong columns.
  f("id", V::text(job.id));
  f("queue", V::text(job.queue));
  f("task_name", V::text(job.task_name));
  f("payload", V::bytes(job.payload));
  f("status", V::integer(status_code(job.status)));
  f("priority", V::integer(job.priority));
  f("created_at", V::bigint(job.created_at));
  f("scheduled_at", V::bigint(job.scheduled_at));
  f("retry_count", V::integer(job.retry_count));
  f("max_retries", V::integer(job.max_retries));
  f("timeout_ms", V::bigint(job.timeout_ms));
  f("unique_key", V::nullable_text(job.unique_key));
  f("metadata", V::nullable_text(job.metadata));
  f("notes", V::nullable_text(job.notes));
  // Stored as integer 0 or 1, the form update_cancel_requested and requeue_running write, whereas
  // has_deps is bound as a boolean.
  f("cancel_requested", V::integer(job.cancel_requested ? 1 : 0));
  f("expires_at", V::nullable_bigint(job.expires_at));
  f("result_ttl_ms", V::nullable_bigint(job.result_ttl_ms));
  f("namespace", V::nullable_text(job.namespace_));
  f("has_deps", V::boolean(job.has_deps));
  f("topic", V::nullable_text(topic));
  f("subscription_name", V::nullable_text(subscription));
  f("debounce_key", V::nullable_text(job.debounce_key));
}

// Must be kept in step with visit_insert_row by hand. It only sizes reservations, so a stale
// number costs allocations, not correctness.
constexpr std::size_t kInsertColumns = 22;

}  // namespace

InsertRow insert_row(const Job& job) {
  InsertRow row;
  row.reserve(kInsertColumns);
  visit_insert_row(job, [&](std::string_view column, SqlValue value) {
    // Absent optional values are absent entries (left out on SQLite).
    if (value.is_null()) {
      // The entry stays in the row without a value, so a job with no debounce_key still yields 22
      // entries.
      row.push_back({column, std::nullopt});
    } else {
      row.push_back({column, std::move(value)});
    }
  });
  return row;
}

// Rebuilds `st` in place so that a caller can reuse its buffers. `jobs` must not be empty, since
// the text would end after VALUES. Nothing is split here: at 22 values a job, PostgreSQL's limit
// of 65535 parameters is reached after 2978 jobs, so the caller bounds the span.
void insert_many(Statement& st, std::span<const Job> jobs) {
  const Dialect dialect = st.dialect();
  st.clear();
  // About 3 bytes of text per marker ("?, ", up to 8 for "$12345, ").
  const std::size_t per_row =
      kInsertColumns * (dialect == Dialect::kPostgres ? 8 : 3);
  // The 320 bytes are for the fixed head with the column names. 100 jobs reserve 320 + 100 * 66 =
  // 6920 bytes on SQLite, 320 + 100 * 176 = 17920 on PostgreSQL, and 2200 values on both.
  st.reserve(320 + jobs.size() * per_row, jobs.size() * kInsertColumns);
  // On a constraint conflict SQLite then rolls back the whole transaction, not just this
  // statement. Earlier writes of the same transaction are gone as well, and the caller must not go
  // on as if it were still open.
  st.append(dialect == Dialect::kSqlite ? "INSERT OR ROLLBACK INTO "
                                        : "INSERT INTO ");
  st.identifier(kTable);
  st.append(" (");
  bool first = true;
  // An empty Job is enough to collect the names, because the walk does not depend on the job's
  // values.
  visit_insert_row(Job{}, [&](std::string_view column, const SqlValue&) {
    if (!first) st.append(", ");
    first = false;
    st.identifier(column);
  });
  st.append(") VALUES ");
  std::vector<SqlValue> row;
  row.reserve(kInsertColumns);
  for (std::size_t r = 0; r < jobs.size(); ++r) {
    if (r > 0) st.append(", ");
    row.clear();
    // Absent values are kept as typed NULLs, unlike in insert_row: each tuple has to fill the one
    // column list written above.
    visit_insert_row(jobs[r], [&](std::string_view, SqlValue value) {
      row.push_back(std::move(value));
    });
    st.value_row(row);
  }
}

// Built once, on the first call, and kept for the life of the program, so the span may be held.
// The views point at string literals.
std::span<const std::string_view> insert_columns() {
  static const std::vector<std::string_view> columns = [] {
    std::vector<std::string_view> out;
    out.reserve(kInsertColumns);
    visit_insert_row(Job{}, [&](std::string_view column, const SqlValue&) {
      out.push_back(column);
    });
    return out;
  }();
  return columns;
}

// Fills `out` in the order of insert_columns(), so the two can be paired by index. Old contents
// are dropped but the capacity is kept for the next job.
void insert_values(const Job& job, std::vector<SqlValue>& out) {
  out.clear();
  visit_insert_row(job, [&](std::string_view, SqlValue value) {
    out.push_back(std::move(value));
  });
}

Statement insert_many(Dialect dialect, std::span<const Job> jobs) {
  Statement st(dialect);
  insert_many(st, jobs);
  return st;
}

Statement insert(Dialect dialect, const Job& job) {
  return detail::insert_one(dialect, kTable, insert_row(job));
}

// One outer entry per chunk: on PostgreSQL it holds a single multi-row insert, on SQLite one
// statement per row. If kBatchChunk were 100, 250 jobs would give the ranges 0-99, 100-199 and
// 200-249. No jobs give no chunks.
std::vector<std::vector<Statement>> insert_batch(Dialect dialect,
                                                 const std::vector<Job>& jobs) {
  std::vector<std::vector<Statement>> chunks;
  for (std::size_t start = 0; start < jobs.size(); start += kBatchChunk) {
    const std::size_t end = std::min(jobs.size(), start + kBatchChunk);
    Insert ins{.table = kTable};
    for (std::size_t i = start; i < end; ++i) {
      ins.rows.push_back(insert_row(jobs[i]));
    }
    if (dialect == Dialect::kPostgres) {
      std::vector<Statement> one;
      one.push_back(render(ins, dialect));
      chunks.push_back(std::move(one));
    } else {
      chunks.push_back(render_each_row(ins, dialect));
    }
  }
  return chunks;
}

// ---- updates -------------------------------------------------------------

namespace {

// Every list here holds required assignments, so rendering cannot fail.
Statement update(Dialect dialect, std::vector<Assignment> assignments,
                 Expr where) {
  return detail::render_update(Update{.table = kTable,
                                      .set = std::move(assignments),
                                      .where = std::move(where)},
                               dialect);
}

// status, scheduled_at, started_at, completed_at and error for a job that
// goes back to Pending.
std::vector<Assignment> back_to_pending(std::int64_t at) {
  // Wipes the traces of the last run. retry_count, cancel_requested and progress are not touched,
  // so a caller that wants them changed adds its own assignment.
  return {assign("status", SqlValue::integer(kPending)),
          assign("scheduled_at", SqlValue::bigint(at)),
          assign("started_at", SqlValue::null(SqlType::kBigInt)),
          assign("completed_at", SqlValue::null(SqlType::kBigInt)),
          assign("error", SqlValue::null(SqlType::kText))};
}

}  // namespace

// The Pending condition decides a race: of two workers claiming the same job the second matches no
// row, so the number of changed rows tells who won.
Statement claim_pending(Dialect dialect, std::string id,
                        std::int64_t started_at) {
  return update(dialect,
                {assign("status", SqlValue::integer(kRunning)),
                 assign("started_at", SqlValue::bigint(started_at))},
                id_eq_and_status_eq(std::move(id), kPending));
}

// Unlike claim_pending this does not test the status. The ids must be Pending rows the caller has
// already selected and locked in the same transaction, or a job could be set Running twice.
Result<std::vector<Statement>> claim_ids(Dialect dialect, IdSet ids,
                                         std::int64_t started_at) {
  return render_chunks(
      Update{.table = kTable,
             .set = {assign("status", SqlValue::integer(kRunning)),
                     assign("started_at", SqlValue::bigint(started_at))},
             .where = id_in(std::move(ids))},
      dialect);
}

// The rowids must come from the same transaction, as SQLite may give a deleted row's number to a
// new one. The status is not tested here either. An empty span gives IN (), which SQLite accepts
// and which matches nothing.
Statement claim_rowids_sqlite(std::span<const std::int64_t> rowids,
                              std::int64_t started_at) {
  Statement st(Dialect::kSqlite);
  // Three bytes for each "?, " plus the fixed text, and two values besides the rowids: status and
  // started_at. Ten rowids reserve 110 bytes and 12 values.
  st.reserve(rowids.size() * 3 + 80, rowids.size() + 2);
  st.append("UPDATE jobs SET status = ");
  st.value(SqlValue::integer(kRunning));
  st.append(", started_at = ");
  st.value(SqlValue::bigint(started_at));
  st.append(" WHERE rowid IN (");
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    if (i > 0) st.append(", ");
    st.value(SqlValue::bigint(rowids[i]));
  }
  st.append(")");
  return st;
}

Statement update_scheduled_at_by_id(Dialect dialect, std::string id,
                                    std::int64_t scheduled_at) {
  return update(dialect,
                {assign("scheduled_at", SqlValue::bigint(scheduled_at))},
                id_eq(std::move(id)));
}

// Time and payload change in one statement, so no reader sees the new time with the old payload.
// The id is the only condition; whether the job may still be changed is for the caller to
// establish first.
Statement update_scheduled_at_payload_by_id(Dialect dialect, std::string id,
                                            std::int64_t scheduled_at,
                                            Bytes payload) {
  return update(dialect,
                {assign("scheduled_at", SqlValue::bigint(scheduled_at)),
                 assign("payload", SqlValue::bytes(std::move(payload)))},
                id_eq(std::move(id)));
}

// Leaves retry_count alone, so sleeping does not use up a retry, and keeps a cancel request made
// in the meantime.
Statement sleep_running(Dialect dialect, std::string id, std::int64_t wake_at) {
  return update(dialect, back_to_pending(wake_at),
                id_eq_and_status_eq(std::move(id), kRunning));
}

Statement requeue_running(Dialect dialect, std::string id, std::int64_t at) {
  std::vector<Assignment> a = back_to_pending(at);
  // Without this a request aimed at the run that ended would still be set when the job is claimed
  // again.
  a.push_back(assign("cancel_requested", SqlValue::integer(0)));
  return update(dialect, std::move(a),
                id_eq_and_status_eq(std::move(id), kRunning));
}

Statement reschedule_running(Dialect dialect, std::string id, std::int64_t at,
                             const std::optional<std::string>& ns) {
  return update(
      dialect, back_to_pending(at),
      with_namespace(id_eq_and_status_eq(std::move(id), kRunning), ns));
}

Statement retry_running(Dialect dialect, std::string id, std::int64_t at,
                        const std::optional<std::string>& ns) {
  std::vector<Assignment> a = back_to_pending(at);
  // The new count is computed in the engine from the stored one, so 2 becomes 3 without a read
  // beforehand. Index 2 is right behind status and scheduled_at and relies on back_to_pending
  // returning at least two entries.
  a.insert(a.begin() + 2, Assignment{"retry_count", retry_count_plus_bind(1)});
  return update(
      dialect, std::move(a),
      with_namespace(id_eq_and_status_eq(std::move(id), kRunning), ns));
}

// An absent result is written as NULL. Once the job is Complete a second call matches no row, so
// the first result and completion time stand.
Statement complete_running_in_place(Dialect dialect, std::string id,
                                    const std::optional<Bytes>& result,
                                    std::int64_t completed_at) {
  return update(dialect,
                {assign("status", SqlValue::integer(kComplete)),
                 assign("completed_at", SqlValue::bigint(completed_at)),
                 assign("result", SqlValue::nullable_bytes(result))},
                id_eq_and_status_eq(std::move(id), kRunning));
}

// Only raises the flag: the job stays Running until another update moves it. A Pending job is not
// matched, and repeating the call changes nothing further.
Statement update_cancel_requested(Dialect dialect, std::string id,
                                  const std::optional<std::string>& ns) {
  return update(
      dialect, {assign("cancel_requested", SqlValue::integer(1))},
      with_namespace(id_eq_and_status_eq(std::move(id), kRunning), ns));
}

// Tests id and namespace but not the status, so changing a row does not show that the job is still
// Running.
Statement update_progress(Dialect dialect, std::string id,
                          std::int32_t progress,
                          const std::optional<std::string>& ns) {
  return update(dialect, {assign("progress", SqlValue::integer(progress))},
                with_namespace(id_eq(std::move(id)), ns));
}

// ---- deletes -------------------------------------------------------------

Statement delete_by_id(Dialect dialect, std::string id) {
  return detail::delete_by_text(dialect, kTable, "id", std::move(id));
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}

// Tests for Complete again at the moment of deletion, so an id collected earlier, for instance by
// select_ids_complete_before, is spared if its job has changed status since. delete_id_in has no
// such test.
Statement delete_complete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_where(dialect, kTable,
                              id_in_and_status_eq(std::move(ids), kComplete));
}

}  // namespace tovrin::sql::jobs
