// SPDX-License-Identifier: Apache-2.0
// The statements over `task_logs`, the log lines of tasks: the single-row
// INSERT, the reads behind get_task_logs and query_task_logs, the id window
// of one retention batch with its COUNT(*) twin for the dry run, and the
// deletes; and the reader of its rows.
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

#include "core/records/log_entry.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::task_logs {

inline constexpr std::string_view kTable = "task_logs";
// Ids per retention batch.
inline constexpr std::int64_t kWindowLimit = 500;
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
// id, job_id, task_name, level, message, extra, logged_at, namespace.
std::vector<Expr> select_columns();
Expr job_id_eq(std::string job_id);
Expr logged_at_before(std::int64_t cutoff);
Expr logged_at_since(std::int64_t since);  // >=
Expr task_name_eq(std::string task_name);
Expr level_eq(std::string level);
Expr namespace_eq(std::string ns);
Expr id_in(std::vector<std::string> ids);
Expr job_id_in(std::vector<std::string> job_ids);
std::vector<OrderTerm> order_by_logged_at_asc();
std::vector<OrderTerm> order_by_logged_at_desc();

InsertRow insert_row(const LogEntry& l);
Statement insert(Dialect dialect, const LogEntry& l);
// get_task_logs: the lines of a job (in the namespace when given), oldest
// first, no LIMIT.
Statement select_by_job_id(Dialect dialect, std::string job_id,
                           const std::optional<std::string>& ns);
// query_task_logs: lines logged at or after `since`, with the task name,
// level and namespace conditions when given, newest first, at most `limit`.
Statement select_logged_since(Dialect dialect, std::int64_t since,
                              const std::optional<std::string>& task_name,
                              const std::optional<std::string>& level,
                              const std::optional<std::string>& ns,
                              std::int64_t limit);
Statement select_ids_logged_before(Dialect dialect, std::int64_t cutoff);
Statement count_logged_before(Dialect dialect, std::int64_t cutoff);

Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);

Result<LogEntry> from_row(const SqlRow& row);
Result<std::vector<LogEntry>> from_rows(const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::task_logs
