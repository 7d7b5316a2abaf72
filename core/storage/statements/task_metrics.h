// SPDX-License-Identifier: Apache-2.0
// The statements over `task_metrics`, one row per finished execution: the
// single-row INSERT, the read behind get_metrics, the id window of one
// retention batch with its COUNT(*) twin for the dry run, and the deletes;
// and the reader of its rows.
//
// Absent optional values of the INSERT are written DEFAULT on PostgreSQL
// and left out (column and cell) on SQLite; both bind the present values
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/metric.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::task_metrics {

inline constexpr std::string_view kTable = "task_metrics";
// Ids per retention batch.
inline constexpr std::int64_t kWindowLimit = 500;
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
// The success metrics of the jobs `done` (metric_ids[i] for done[i]),
// recorded at `recorded_at`, each in its job's namespace as its live row
// holds it, in one statement. Rows are added in list order; a job without
// a live row adds none. REQUIRES: metric_ids.size() == done.size() > 0.
Statement insert_successes_from_jobs(
    Dialect dialect, std::span<const storage::CompletedJob* const> done,
    std::span<const std::string> metric_ids, std::int64_t recorded_at);
// get_metrics: every row recorded at or after `since` (with the task name
// and namespace conditions when given), newest first, no LIMIT.
Statement select_recorded_since(Dialect dialect, std::int64_t since,
                                const std::optional<std::string>& task_name,
                                const std::optional<std::string>& ns);
Statement select_ids_recorded_before(Dialect dialect, std::int64_t cutoff);
Statement count_recorded_before(Dialect dialect, std::int64_t cutoff);

Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);

Result<MetricEntry> from_row(const SqlRow& row);
Result<std::vector<MetricEntry>> from_rows(const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::task_metrics
