// SPDX-License-Identifier: Apache-2.0
// The statements over `replay_history`, one row per replay of a job: the
// single-row INSERT, the replays of a job newest or oldest first, and the
// delete; and the reader of its rows.
//
// Absent optional values of the INSERT are written DEFAULT on PostgreSQL
// and left out (column and cell) on SQLite; both bind the present values
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/replay.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::replay_history {

inline constexpr std::string_view kTable = "replay_history";
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
// The eight columns in the order of ReplayHistoryEntry.
std::vector<Expr> select_columns();
Expr original_job_id_eq(std::string job_id);
Expr original_job_id_in(std::vector<std::string> job_ids);

InsertRow insert_row(const ReplayHistoryEntry& r);
Statement insert(Dialect dialect, const ReplayHistoryEntry& r);
// The replays of a job, newest replayed_at first.
Statement select_by_original_job_id(Dialect dialect, std::string job_id);

// The eight columns of ReplayHistoryEntry, replayed_at ascending.
Statement select_by_original_job_id_oldest_first(Dialect dialect,
                                                 std::string job_id);
Statement delete_original_job_id_in(Dialect dialect, IdSet job_ids);

Result<ReplayHistoryEntry> from_row(const SqlRow& row);
Result<std::vector<ReplayHistoryEntry>> from_rows(
    const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::replay_history
