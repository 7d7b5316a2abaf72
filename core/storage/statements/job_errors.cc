// SPDX-License-Identifier: Apache-2.0
// The statements over `job_errors` and the reader of its rows.

#include "core/storage/statements/job_errors.h"

#include <utility>

namespace tovrin::sql::job_errors {

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;
using detail::txt;

using detail::set_of;

// Turns JobError values into statements and result rows back into JobError values. Conditions are
// expressions on the table's columns, which the selects hand to shared helpers for rendering.
// Reading goes by cell position rather than by name, and the first cell that cannot be read ends
// the reading with its error.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

std::vector<Expr> select_columns() {
  // from_row reads its cells in this order, so a name added, removed or moved here needs the same
  // change there, including the width it checks.
  static constexpr std::string_view kNames[] = {"id", "job_id", "attempt",
                                                "error", "failed_at"};
  return detail::columns_of(kTable, kNames);
}
Expr job_id_eq(std::string job_id) {
  return cmp(column("job_id"), CompareOp::kEq, txt(std::move(job_id)));
}
// Strictly below: with a cutoff of 1000, an error at 999 matches and one at 1000 does not. The id
// window and the count share this condition, so both select by the same rule.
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
      {"id", SqlValue::text(e.id)},
      {"job_id", SqlValue::text(e.job_id)},
      {"attempt", SqlValue::integer(e.attempt)},
      {"error", SqlValue::text(e.error)},
      {"failed_at", SqlValue::bigint(e.failed_at)},
  };
}
Statement insert(Dialect dialect, const JobError& e) {
  return detail::insert_one(dialect, kTable, insert_row(e));
}

Statement select_by_job_id(Dialect dialect, std::string job_id) {
  Select s =
      select_from(kTable, select_columns(), job_id_eq(std::move(job_id)));
  // The flag means descending, so false puts attempt 1 before attempt 2.
  s.order_by = {{column("attempt"), false}};
  return render(s, dialect);
}
Statement select_ids_failed_before(Dialect dialect, std::int64_t cutoff) {
  // One call covers one batch: clearing 1200 matching rows takes three rounds of select and
  // delete, with 500, 500 and 200 ids.
  return detail::id_window(dialect, kTable, failed_at_before(cutoff),
                           kWindowLimit);
}
Statement count_failed_before(Dialect dialect, std::int64_t cutoff) {
  return count_of(dialect, kTable, failed_at_before(cutoff));
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}
Statement delete_job_id_in(Dialect dialect, IdSet job_ids) {
  return detail::delete_by_set(dialect, kTable, "job_id", std::move(job_ids));
}

Result<JobError> from_row(const SqlRow& row) {
  // Checked before any cell is read, so a row from a different select list is refused as a whole.
  TOVRIN_TRY(detail::check_width(row, 5, "a job error row"));
  JobError e;
  TOVRIN_READ(e.id, text, 0);
  TOVRIN_READ(e.job_id, text, 1);
  TOVRIN_READ(e.attempt, integer, 2);
  TOVRIN_READ(e.error, text, 3);
  TOVRIN_READ(e.failed_at, bigint, 4);
  return e;
}
Result<std::vector<JobError>> from_rows(const std::vector<SqlRow>& rows) {
  return detail::read_rows<JobError>(rows, from_row);
}

#undef TOVRIN_READ

}  // namespace tovrin::sql::job_errors
