// SPDX-License-Identifier: Apache-2.0
// The statements over the four history tables: `job_errors` (one row per
// failed attempt), `task_metrics` (one per finished execution),
// `replay_history` (one per replay of a job) and `task_logs` (log lines of
// a task). For each: the single-row INSERT, the reads behind get_job_errors,
// get_task_logs, query_task_logs, get_metrics and get_replay_history, and,
// for the three tables under retention, the id window of one purge batch
// and its COUNT(*) twin for the dry run; and the readers of the rows. The
// DELETEs of the purge batches are with the other deletes.
//
// Absent optional values of an INSERT are written DEFAULT on PostgreSQL and
// left out (column and cell) on SQLite; both bind the present values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job_error.h"
#include "core/records/log_entry.h"
#include "core/records/metric.h"
#include "core/records/replay.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

// Ids per purge batch of a history table.
inline constexpr std::int64_t kHistoryWindowLimit = 500;

// The lower bound of a listing window: now - since_seconds * 1000, each
// step saturating at the limits of a signed 64-bit value.
std::int64_t window_start(std::int64_t now_ms, std::int64_t since_seconds);

namespace job_errors {
inline constexpr std::string_view kTable = "job_errors";
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
// id, job_id, attempt, error, failed_at (the fields of JobError).
std::vector<Expr> select_columns();
Expr job_id_eq(std::string job_id);
Expr failed_at_before(std::int64_t cutoff);
Expr id_in(std::vector<std::string> ids);
Expr job_id_in(std::vector<std::string> job_ids);

InsertRow insert_row(const JobError& e);
Statement insert(Dialect dialect, const JobError& e);
// The errors of a job, attempt ascending.
Statement select_by_job_id(Dialect dialect, std::string job_id);
// At most kHistoryWindowLimit ids failed before the cutoff, no ordering.
Statement select_ids_failed_before(Dialect dialect, std::int64_t cutoff);
Statement count_failed_before(Dialect dialect, std::int64_t cutoff);

Result<JobError> from_row(const SqlRow& row);
Result<std::vector<JobError>> from_rows(const std::vector<SqlRow>& rows);
}  // namespace job_errors

namespace task_metrics {
inline constexpr std::string_view kTable = "task_metrics";
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
// id, task_name, job_id, wall_time_ns, memory_bytes, succeeded,
// recorded_at, namespace (the fields of MetricEntry).
std::vector<Expr> select_columns();
Expr recorded_at_before(std::int64_t cutoff);
Expr recorded_at_since(std::int64_t since);  // >=
Expr task_name_eq(std::string task_name);
Expr namespace_eq(std::string ns);
Expr id_in(std::vector<std::string> ids);
Expr job_id_in(std::vector<std::string> job_ids);
std::vector<OrderTerm> order_by_recorded_at_desc();

InsertRow insert_row(const MetricEntry& m);
Statement insert(Dialect dialect, const MetricEntry& m);
// get_metrics: every row recorded at or after `since` (with the task name
// and namespace conditions when given), newest first, no LIMIT.
Statement select_recorded_since(Dialect dialect, std::int64_t since,
                                const std::optional<std::string>& task_name,
                                const std::optional<std::string>& ns);
Statement select_ids_recorded_before(Dialect dialect, std::int64_t cutoff);
Statement count_recorded_before(Dialect dialect, std::int64_t cutoff);

Result<MetricEntry> from_row(const SqlRow& row);
Result<std::vector<MetricEntry>> from_rows(const std::vector<SqlRow>& rows);
}  // namespace task_metrics

namespace replay_history {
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

Result<ReplayHistoryEntry> from_row(const SqlRow& row);
Result<std::vector<ReplayHistoryEntry>> from_rows(
    const std::vector<SqlRow>& rows);
}  // namespace replay_history

namespace task_logs {
inline constexpr std::string_view kTable = "task_logs";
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

Result<LogEntry> from_row(const SqlRow& row);
Result<std::vector<LogEntry>> from_rows(const std::vector<SqlRow>& rows);
}  // namespace task_logs

}  // namespace tovrin::sql
