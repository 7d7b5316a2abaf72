// SPDX-License-Identifier: Apache-2.0
// Statements over job_errors, task_metrics, replay_history and task_logs,
// and the readers of their rows.

#include "core/storage/sql_common/history_statements.h"

#include <limits>
#include <span>
#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql {

namespace {

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;
using detail::txt;

// Builds the statements over four history tables and turns their result rows back into records.
// For each table, select_columns() fixes the column order that from_row() reads by index,
// insert_row() pairs the record's fields with column names, and small condition builders are
// combined into the selects and counts. The selects by age and the counts by age share one cutoff
// condition per table. from_row() checks the row's width before reading, and from_rows() stops at
// the first row that fails.
std::vector<Expr> list_of(std::string_view table,
                          std::span<const std::string_view> names) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.push_back(Expr::column(table, n));
  return out;
}

InsertEntry req(std::string_view column, SqlValue v) {
  return InsertEntry{column, std::move(v)};
}
// An absent string gives an entry without a value, which is not the same as an entry holding a
// NULL SqlValue. The explicit std::optional gives both branches of the conditional a common type.
InsertEntry opt_text(std::string_view column,
                     const std::optional<std::string>& v) {
  return InsertEntry{column,
                     v ? std::optional(SqlValue::text(*v)) : std::nullopt};
}
InsertEntry opt_bytes(std::string_view column, const std::optional<Bytes>& v) {
  return InsertEntry{column,
                     v ? std::optional(SqlValue::bytes(*v)) : std::nullopt};
}

// Neither replace nor a conflict clause is set, so the result is a plain INSERT: a row that breaks
// a unique key fails when executed and does not overwrite the old one.
Statement single(std::string_view table, InsertRow row, Dialect dialect) {
  Insert ins{.table = table};
  ins.rows.push_back(std::move(row));
  return render(ins, dialect);
}

// The test is not negated, so on SQLite it can be split into slices when it stands alone or is
// joined to other tests by AND.
Expr set_of(Expr column, std::vector<std::string> values) {
  return Expr::in_set(std::move(column),
                      SqlValue::text_array(std::move(values)));
}

}  // namespace

// Turns "the last N seconds" into an instant in milliseconds, clamping where 64 bits do not
// suffice. With now 1700000000000 and 3600 seconds the span is 3600000 and the start
// 1699996400000. A negative `since_seconds` gives a start later than now.
std::int64_t window_start(std::int64_t now_ms, std::int64_t since_seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t span = 0;
  // On overflow the builtin stores a wrapped number, so the span is replaced by the limit on the
  // side of the true product.
  if (__builtin_mul_overflow(since_seconds, std::int64_t{1000}, &span)) {
    span = since_seconds < 0 ? kMin : kMax;
  }
  std::int64_t start = 0;
  if (__builtin_sub_overflow(now_ms, span, &start)) {
    // Subtracting a negative span can only overflow upwards, any other span only downwards, so the
    // sign of `span` picks the limit. Now 0 with a span of kMin gives kMax.
    start = span < 0 ? kMax : kMin;
  }
  return start;
}

// Relies on a parameter named `row` and on an enclosing function that returns a Result, since a
// failed read returns from it. It is undefined again at the end, so it does not leak out.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

namespace {

// Keeps the order of the rows. One unreadable row fails the whole batch with that row's error, and
// the records read before it are dropped; no rows give an empty vector.
template <class T, class F>
Result<std::vector<T>> read_all(const std::vector<SqlRow>& rows, F one) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const SqlRow& r : rows) {
    TOVRIN_ASSIGN_OR_RETURN(T v, one(r));
    out.push_back(std::move(v));
  }
  return out;
}

// `what` carries its own article: "a job error" with 5 and 4 gives "a job error row has 5 columns,
// got 4".
CoreError width_error(std::string_view what, std::size_t want,
                      std::size_t got) {
  return CoreError::storage(std::string(what) + " row has " +
                            std::to_string(want) + " columns, got " +
                            std::to_string(got));
}

}  // namespace

// ---- job_errors ------------------------------------------------------------
namespace job_errors {

std::vector<Expr> select_columns() {
  // from_row() reads these by position, so the order here and the indexes there change together.
  // Expr keeps only views of the names, which point at string literals.
  static constexpr std::string_view kNames[] = {"id", "job_id", "attempt",
                                                "error", "failed_at"};
  return list_of(kTable, kNames);
}
Expr job_id_eq(std::string job_id) {
  return cmp(column("job_id"), CompareOp::kEq, txt(std::move(job_id)));
}
// Strictly less: with cutoff 1000, a row failed at 999 matches and one failed at 1000 stays.
Expr failed_at_before(std::int64_t cutoff) {
  return cmp(column("failed_at"), CompareOp::kLt, i64(cutoff));
}
Expr id_in(std::vector<std::string> ids) {
  return set_of(column("id"), std::move(ids));
}
Expr job_id_in(std::vector<std::string> job_ids) {
  return set_of(column("job_id"), std::move(job_ids));
}

InsertRow insert_row(const JobError& e) {
  return {
      req("id", SqlValue::text(e.id)),
      req("job_id", SqlValue::text(e.job_id)),
      req("attempt", SqlValue::integer(e.attempt)),
      req("error", SqlValue::text(e.error)),
      req("failed_at", SqlValue::bigint(e.failed_at)),
  };
}
Statement insert(Dialect dialect, const JobError& e) {
  return single(kTable, insert_row(e), dialect);
}

Statement select_by_job_id(Dialect dialect, std::string job_id) {
  Select s =
      select_from(kTable, select_columns(), job_id_eq(std::move(job_id)));
  // False means ascending, so the first attempt comes first.
  s.order_by = {{column("attempt"), false}};
  return render(s, dialect);
}
// Capped by kHistoryWindowLimit, so one run may not yield every old row; count_failed_before()
// applies the same cutoff without that limit.
Statement select_ids_failed_before(Dialect dialect, std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, failed_at_before(cutoff),
                           kHistoryWindowLimit);
}
Statement count_failed_before(Dialect dialect, std::int64_t cutoff) {
  return count_of(dialect, kTable, failed_at_before(cutoff));
}

Result<JobError> from_row(const SqlRow& row) {
  // The width is checked first because the reads below go by index, and a row from a select with
  // other columns would shift the fields.
  if (row.size() != 5) return width_error("a job error", 5, row.size());
  JobError e;
  TOVRIN_READ(e.id, text, 0);
  TOVRIN_READ(e.job_id, text, 1);
  TOVRIN_READ(e.attempt, integer, 2);
  TOVRIN_READ(e.error, text, 3);
  TOVRIN_READ(e.failed_at, bigint, 4);
  return e;
}
Result<std::vector<JobError>> from_rows(const std::vector<SqlRow>& rows) {
  return read_all<JobError>(rows, from_row);
}

}  // namespace job_errors

// ---- task_metrics ----------------------------------------------------------
namespace task_metrics {

std::vector<Expr> select_columns() {
  // Same contract as for job_errors: position here is the index in from_row(), with namespace last
  // at 7.
  static constexpr std::string_view kNames[] = {
      "id",           "task_name", "job_id",      "wall_time_ns",
      "memory_bytes", "succeeded", "recorded_at", "namespace"};
  return list_of(kTable, kNames);
}
Expr recorded_at_before(std::int64_t cutoff) {
  return cmp(column("recorded_at"), CompareOp::kLt, i64(cutoff));
}
// Includes the bound itself, while recorded_at_before() excludes it; for one instant, each row
// with a recorded_at matches exactly one of the two.
Expr recorded_at_since(std::int64_t since) {
  return cmp(column("recorded_at"), CompareOp::kGe, i64(since));
}
Expr task_name_eq(std::string task_name) {
  return cmp(column("task_name"), CompareOp::kEq, txt(std::move(task_name)));
}
// Equality is not true for NULL in SQL, so rows stored without a namespace do not match any name
// given here.
Expr namespace_eq(std::string ns) {
  return cmp(column("namespace"), CompareOp::kEq, txt(std::move(ns)));
}
Expr id_in(std::vector<std::string> ids) {
  return set_of(column("id"), std::move(ids));
}
Expr job_id_in(std::vector<std::string> job_ids) {
  return set_of(column("job_id"), std::move(job_ids));
}
std::vector<OrderTerm> order_by_recorded_at_desc() {
  return {{column("recorded_at"), true}};
}

InsertRow insert_row(const MetricEntry& m) {
  return {
      req("id", SqlValue::text(m.id)),
      req("task_name", SqlValue::text(m.task_name)),
      req("job_id", SqlValue::text(m.job_id)),
      req("wall_time_ns", SqlValue::bigint(m.wall_time_ns)),
      req("memory_bytes", SqlValue::bigint(m.memory_bytes)),
      req("succeeded", SqlValue::boolean(m.succeeded)),
      req("recorded_at", SqlValue::bigint(m.recorded_at)),
      opt_text("namespace", m.namespace_),
  };
}
Statement insert(Dialect dialect, const MetricEntry& m) {
  return single(kTable, insert_row(m), dialect);
}

// The time test always stands, and each filter present narrows it. With only a task name the
// condition is "((recorded_at >= ?) AND (task_name = ?))". Leaving out `ns` means rows of all
// namespaces, including those without one.
Statement select_recorded_since(Dialect dialect, std::int64_t since,
                                const std::optional<std::string>& task_name,
                                const std::optional<std::string>& ns) {
  Chain chain(recorded_at_since(since));
  if (task_name) chain.add(task_name_eq(*task_name));
  if (ns) chain.add(namespace_eq(*ns));
  // take() can be called only on an rvalue, hence the move; the chain is not used afterwards.
  Select s = select_from(kTable, select_columns(), std::move(chain).take());
  s.order_by = order_by_recorded_at_desc();
  return render(s, dialect);
}
// Both this select and the count below use recorded_at_before(), so they agree on which rows are
// old.
Statement select_ids_recorded_before(Dialect dialect, std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, recorded_at_before(cutoff),
                           kHistoryWindowLimit);
}
Statement count_recorded_before(Dialect dialect, std::int64_t cutoff) {
  return count_of(dialect, kTable, recorded_at_before(cutoff));
}

Result<MetricEntry> from_row(const SqlRow& row) {
  if (row.size() != 8) return width_error("a task metric", 8, row.size());
  MetricEntry m;
  TOVRIN_READ(m.id, text, 0);
  TOVRIN_READ(m.task_name, text, 1);
  TOVRIN_READ(m.job_id, text, 2);
  TOVRIN_READ(m.wall_time_ns, bigint, 3);
  TOVRIN_READ(m.memory_bytes, bigint, 4);
  TOVRIN_READ(m.succeeded, boolean, 5);
  TOVRIN_READ(m.recorded_at, bigint, 6);
  // Namespace is the one column insert_row() may leave without a value, so only this read accepts
  // NULL.
  TOVRIN_READ(m.namespace_, opt_text, 7);
  return m;
}
Result<std::vector<MetricEntry>> from_rows(const std::vector<SqlRow>& rows) {
  return read_all<MetricEntry>(rows, from_row);
}

}  // namespace task_metrics

// ---- replay_history --------------------------------------------------------
namespace replay_history {

std::vector<Expr> select_columns() {
  // The results stand at 4 and 5 and the errors at 6 and 7, original before replay in each pair.
  // Both members of a pair have the same type, so swapping them would go unnoticed by the reads in
  // from_row().
  static constexpr std::string_view kNames[] = {"id",
                                                "original_job_id",
                                                "replay_job_id",
                                                "replayed_at",
                                                "original_result",
                                                "replay_result",
                                                "original_error",
                                                "replay_error"};
  return list_of(kTable, kNames);
}
Expr original_job_id_eq(std::string job_id) {
  return cmp(column("original_job_id"), CompareOp::kEq, txt(std::move(job_id)));
}
Expr original_job_id_in(std::vector<std::string> job_ids) {
  return set_of(column("original_job_id"), std::move(job_ids));
}

// Results are stored as bytes and errors as text, and each of the four may be absent on its own;
// from_row() reads them back with the matching optional getters.
InsertRow insert_row(const ReplayHistoryEntry& r) {
  return {
      req("id", SqlValue::text(r.id)),
      req("original_job_id", SqlValue::text(r.original_job_id)),
      req("replay_job_id", SqlValue::text(r.replay_job_id)),
      req("replayed_at", SqlValue::bigint(r.replayed_at)),
      opt_bytes("original_result", r.original_result),
      opt_bytes("replay_result", r.replay_result),
      opt_text("original_error", r.original_error),
      opt_text("replay_error", r.replay_error),
  };
}
Statement insert(Dialect dialect, const ReplayHistoryEntry& r) {
  return single(kTable, insert_row(r), dialect);
}

Statement select_by_original_job_id(Dialect dialect, std::string job_id) {
  Select s = select_from(kTable, select_columns(),
                         original_job_id_eq(std::move(job_id)));
  // True means descending: the latest replay comes first.
  s.order_by = {{column("replayed_at"), true}};
  return render(s, dialect);
}

Result<ReplayHistoryEntry> from_row(const SqlRow& row) {
  if (row.size() != 8) return width_error("a replay history", 8, row.size());
  ReplayHistoryEntry r;
  TOVRIN_READ(r.id, text, 0);
  TOVRIN_READ(r.original_job_id, text, 1);
  TOVRIN_READ(r.replay_job_id, text, 2);
  TOVRIN_READ(r.replayed_at, bigint, 3);
  TOVRIN_READ(r.original_result, opt_bytes, 4);
  TOVRIN_READ(r.replay_result, opt_bytes, 5);
  TOVRIN_READ(r.original_error, opt_text, 6);
  TOVRIN_READ(r.replay_error, opt_text, 7);
  return r;
}
Result<std::vector<ReplayHistoryEntry>> from_rows(
    const std::vector<SqlRow>& rows) {
  return read_all<ReplayHistoryEntry>(rows, from_row);
}

}  // namespace replay_history

// ---- task_logs -------------------------------------------------------------
namespace task_logs {

std::vector<Expr> select_columns() {
  // The order from_row() expects, with the optional columns extra at 5 and namespace at 7.
  static constexpr std::string_view kNames[] = {
      "id",      "job_id", "task_name", "level",
      "message", "extra",  "logged_at", "namespace"};
  return list_of(kTable, kNames);
}
Expr job_id_eq(std::string job_id) {
  return cmp(column("job_id"), CompareOp::kEq, txt(std::move(job_id)));
}
Expr logged_at_before(std::int64_t cutoff) {
  return cmp(column("logged_at"), CompareOp::kLt, i64(cutoff));
}
Expr logged_at_since(std::int64_t since) {
  return cmp(column("logged_at"), CompareOp::kGe, i64(since));
}
Expr task_name_eq(std::string task_name) {
  return cmp(column("task_name"), CompareOp::kEq, txt(std::move(task_name)));
}
// Matches the exact text of the level, so asking for one level does not bring in more severe ones.
Expr level_eq(std::string level) {
  return cmp(column("level"), CompareOp::kEq, txt(std::move(level)));
}
Expr namespace_eq(std::string ns) {
  return cmp(column("namespace"), CompareOp::kEq, txt(std::move(ns)));
}
Expr id_in(std::vector<std::string> ids) {
  return set_of(column("id"), std::move(ids));
}
Expr job_id_in(std::vector<std::string> job_ids) {
  return set_of(column("job_id"), std::move(job_ids));
}
std::vector<OrderTerm> order_by_logged_at_asc() {
  return {{column("logged_at"), false}};
}
std::vector<OrderTerm> order_by_logged_at_desc() {
  return {{column("logged_at"), true}};
}

InsertRow insert_row(const LogEntry& l) {
  return {
      req("id", SqlValue::text(l.id)),
      req("job_id", SqlValue::text(l.job_id)),
      req("task_name", SqlValue::text(l.task_name)),
      req("level", SqlValue::text(l.level)),
      req("message", SqlValue::text(l.message)),
      opt_text("extra", l.extra),
      req("logged_at", SqlValue::bigint(l.logged_at)),
      opt_text("namespace", l.namespace_),
  };
}
Statement insert(Dialect dialect, const LogEntry& l) {
  return single(kTable, insert_row(l), dialect);
}

// Reads one job's log from oldest to newest. A given namespace must match as well, so a job's rows
// stored without a namespace are then left out.
Statement select_by_job_id(Dialect dialect, std::string job_id,
                           const std::optional<std::string>& ns) {
  Chain chain(job_id_eq(std::move(job_id)));
  if (ns) chain.add(namespace_eq(*ns));
  Select s = select_from(kTable, select_columns(), std::move(chain).take());
  s.order_by = order_by_logged_at_asc();
  return render(s, dialect);
}

// Combines up to four tests, starting with the time so that the chain is never empty. Each absent
// filter adds neither a test nor a bind, so the statement's text depends on which filters are
// given.
Statement select_logged_since(Dialect dialect, std::int64_t since,
                              const std::optional<std::string>& task_name,
                              const std::optional<std::string>& level,
                              const std::optional<std::string>& ns,
                              std::int64_t limit) {
  Chain chain(logged_at_since(since));
  if (task_name) chain.add(task_name_eq(*task_name));
  if (level) chain.add(level_eq(*level));
  if (ns) chain.add(namespace_eq(*ns));
  Select s = select_from(kTable, select_columns(), std::move(chain).take());
  s.order_by = order_by_logged_at_desc();
  // Together with the descending order, the limit keeps the newest entries and cuts off the
  // oldest.
  s.limit = limit;
  return render(s, dialect);
}
// Yields at most kHistoryWindowLimit ids; an entry logged exactly at the cutoff is neither
// selected here nor counted below.
Statement select_ids_logged_before(Dialect dialect, std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, logged_at_before(cutoff),
                           kHistoryWindowLimit);
}
Statement count_logged_before(Dialect dialect, std::int64_t cutoff) {
  return count_of(dialect, kTable, logged_at_before(cutoff));
}

Result<LogEntry> from_row(const SqlRow& row) {
  // Rows of other tables in this code are eight columns wide too, so the check catches a wrong
  // width but not a row from the wrong table.
  if (row.size() != 8) return width_error("a task log", 8, row.size());
  LogEntry l;
  TOVRIN_READ(l.id, text, 0);
  TOVRIN_READ(l.job_id, text, 1);
  TOVRIN_READ(l.task_name, text, 2);
  TOVRIN_READ(l.level, text, 3);
  TOVRIN_READ(l.message, text, 4);
  TOVRIN_READ(l.extra, opt_text, 5);
  TOVRIN_READ(l.logged_at, bigint, 6);
  TOVRIN_READ(l.namespace_, opt_text, 7);
  return l;
}
Result<std::vector<LogEntry>> from_rows(const std::vector<SqlRow>& rows) {
  return read_all<LogEntry>(rows, from_row);
}

}  // namespace task_logs

#undef TOVRIN_READ

}  // namespace tovrin::sql
