// SPDX-License-Identifier: Apache-2.0
// The statements over `task_logs` and the reader of its rows.

#include "core/storage/statements/task_logs.h"

#include <utility>

namespace tovrin::sql::task_logs {

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;
using detail::txt;

using detail::set_of;

// Builds the SQL that writes, reads, counts and deletes `task_logs` rows, and turns result rows
// back into LogEntry values. Small condition builders each give one test on a column; the select
// functions chain the ones they need, add an order and render the query for the dialect. Nothing
// here runs a statement or keeps state between calls. Column names, insert cells and row indices
// are written out separately, so a schema change touches all three.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

std::vector<Expr> select_columns() {
  // The place of a name in this list is the index from_row reads it at: `extra` stands sixth and
  // is read at 5. Moving a name without moving its index would put one text column's value into
  // another field with no type error.
  static constexpr std::string_view kNames[] = {
      "id",      "job_id", "task_name", "level",
      "message", "extra",  "logged_at", "namespace"};
  return detail::columns_of(kTable, kNames);
}
Expr job_id_eq(std::string job_id) {
  return cmp(column("job_id"), CompareOp::kEq, txt(std::move(job_id)));
}
// Strict, so a line logged exactly at the cutoff stays: with cutoff 1000, 999 matches and 1000
// does not. logged_at_since with the same value matches exactly the remaining lines.
Expr logged_at_before(std::int64_t cutoff) {
  return cmp(column("logged_at"), CompareOp::kLt, i64(cutoff));
}
Expr logged_at_since(std::int64_t since) {
  return cmp(column("logged_at"), CompareOp::kGe, i64(since));
}
Expr task_name_eq(std::string task_name) {
  return cmp(column("task_name"), CompareOp::kEq, txt(std::move(task_name)));
}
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

// Only `extra` and `namespace` may be absent, hence opt_text here and again in from_row.
InsertRow insert_row(const LogEntry& l) {
  return {
      {"id", SqlValue::text(l.id)},
      {"job_id", SqlValue::text(l.job_id)},
      {"task_name", SqlValue::text(l.task_name)},
      {"level", SqlValue::text(l.level)},
      {"message", SqlValue::text(l.message)},
      {"extra", detail::opt_text(l.extra)},
      {"logged_at", SqlValue::bigint(l.logged_at)},
      {"namespace", detail::opt_text(l.namespace_)},
  };
}
Statement insert(Dialect dialect, const LogEntry& l) {
  return detail::insert_one(dialect, kTable, insert_row(l));
}

Statement select_by_job_id(Dialect dialect, std::string job_id,
                           const std::optional<std::string>& ns) {
  Chain chain(job_id_eq(std::move(job_id)));
  // Without `ns` no condition is added, so lines of every namespace come back, those with none
  // included. With it, lines whose namespace is NULL do not match.
  if (ns) chain.add(namespace_eq(*ns));
  Select s = select_from(kTable, select_columns(), std::move(chain).take());
  s.order_by = order_by_logged_at_asc();
  return render(s, dialect);
}

Statement select_logged_since(Dialect dialect, std::int64_t since,
                              const std::optional<std::string>& task_name,
                              const std::optional<std::string>& level,
                              const std::optional<std::string>& ns,
                              std::int64_t limit) {
  // The time bound seeds the chain, so the WHERE is never empty even when the three optional
  // filters are absent.
  Chain chain(logged_at_since(since));
  if (task_name) chain.add(task_name_eq(*task_name));
  if (level) chain.add(level_eq(*level));
  if (ns) chain.add(namespace_eq(*ns));
  Select s = select_from(kTable, select_columns(), std::move(chain).take());
  s.order_by = order_by_logged_at_desc();
  // The limit applies after the descending sort, so it drops the oldest matches: with 80 matches
  // and limit 50, the newest 50 are returned.
  s.limit = limit;
  return render(s, dialect);
}
// Shares its condition with count_logged_before, so both must change together or the dry run would
// count other rows than the batches take. With 1200 old lines, the windows hold 500, 500 and 200
// ids, provided each is deleted before the next is read.
Statement select_ids_logged_before(Dialect dialect, std::int64_t cutoff) {
  return detail::id_window(dialect, kTable, logged_at_before(cutoff),
                           kWindowLimit);
}
Statement count_logged_before(Dialect dialect, std::int64_t cutoff) {
  return count_of(dialect, kTable, logged_at_before(cutoff));
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}
Statement delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return detail::delete_by_set(dialect, kTable, "job_id", std::move(job_ids));
}

Result<LogEntry> from_row(const SqlRow& row) {
  // Checked before any read, so that indices 0 to 7 exist. Each read below returns its error at
  // once, so a half-filled entry never reaches the caller.
  TOVRIN_TRY(detail::check_width(row, 8, "a task log row"));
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
  return detail::read_rows<LogEntry>(rows, from_row);
}

#undef TOVRIN_READ

}  // namespace tovrin::sql::task_logs
