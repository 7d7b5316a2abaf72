// SPDX-License-Identifier: Apache-2.0
// The statements over `replay_history` and the reader of its rows.

#include "core/storage/statements/replay_history.h"

#include <utility>

namespace tovrin::sql::replay_history {

using detail::cmp;
using detail::count_of;
using detail::i64;
using detail::select_from;
using detail::txt;

using detail::set_of;

// Builds the statements that record replays, read them back by original job and delete them by a
// set of original jobs, and turns rows into ReplayHistoryEntry values. Both reads share
// select_columns and the same job condition and differ only in sort direction; from_rows applies
// from_row to their results. The macro here picks up a variable called row from the function that
// uses it, so it works only where one is in scope.
#define TOVRIN_READ(field, getter, index) \
  TOVRIN_ASSIGN_OR_RETURN(field, row.getter(index))

// The order is a contract with from_row. original_result and replay_result are read with the same
// getter, as are the two errors, so swapping a pair here would exchange their values without an
// error.
std::vector<Expr> select_columns() {
  static constexpr std::string_view kNames[] = {"id",
                                                "original_job_id",
                                                "replay_job_id",
                                                "replayed_at",
                                                "original_result",
                                                "replay_result",
                                                "original_error",
                                                "replay_error"};
  return detail::columns_of(kTable, kNames);
}
Expr original_job_id_eq(std::string job_id) {
  return cmp(column("original_job_id"), CompareOp::kEq, txt(std::move(job_id)));
}
Expr original_job_id_in(std::vector<std::string> job_ids) {
  return set_of(column("original_job_id"), std::move(job_ids));
}

// The id and replayed_at come from the entry; nothing is generated here. The last four fields may
// be absent and go through the opt_ helpers.
InsertRow insert_row(const ReplayHistoryEntry& r) {
  return {
      {"id", SqlValue::text(r.id)},
      {"original_job_id", SqlValue::text(r.original_job_id)},
      {"replay_job_id", SqlValue::text(r.replay_job_id)},
      {"replayed_at", SqlValue::bigint(r.replayed_at)},
      {"original_result", detail::opt_bytes(r.original_result)},
      {"replay_result", detail::opt_bytes(r.replay_result)},
      {"original_error", detail::opt_text(r.original_error)},
      {"replay_error", detail::opt_text(r.replay_error)},
  };
}
Statement insert(Dialect dialect, const ReplayHistoryEntry& r) {
  return detail::insert_one(dialect, kTable, insert_row(r));
}

Statement select_by_original_job_id(Dialect dialect, std::string job_id) {
  Select s = select_from(kTable, select_columns(),
                         original_job_id_eq(std::move(job_id)));
  // True means descending. Replays with an equal replayed_at come in no set order, as there is no
  // second sort key.
  s.order_by = {{column("replayed_at"), true}};
  return render(s, dialect);
}

Statement select_by_original_job_id_oldest_first(Dialect dialect,
                                                 std::string job_id) {
  Select s = select_from(kTable, select_columns(),
                         original_job_id_eq(std::move(job_id)));
  s.order_by = {{column("replayed_at"), false}};
  return render(s, dialect);
}

// Matches the original job only: a row that names one of these jobs just as its replay_job_id
// stays.
Statement delete_original_job_id_in(Dialect dialect, IdSet job_ids) {
  return detail::delete_by_set(dialect, kTable, "original_job_id",
                               std::move(job_ids));
}

Result<ReplayHistoryEntry> from_row(const SqlRow& row) {
  // The width is checked before any cell is read, because the reads below use fixed indexes up to
  // 7.
  TOVRIN_TRY(detail::check_width(row, 8, "a replay history row"));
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
  return detail::read_rows<ReplayHistoryEntry>(rows, from_row);
}

#undef TOVRIN_READ

}  // namespace tovrin::sql::replay_history
