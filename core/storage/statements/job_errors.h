// SPDX-License-Identifier: Apache-2.0
// The statements over `job_errors`, one row per failed attempt of a job:
// the single-row INSERT, the read behind get_job_errors, the id window of
// one retention batch with its COUNT(*) twin for the dry run, and the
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

#include "core/records/job_error.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::job_errors {

inline constexpr std::string_view kTable = "job_errors";
// Ids per retention batch.
inline constexpr std::int64_t kWindowLimit = 500;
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
// At most kWindowLimit ids failed before the cutoff, no ordering.
Statement select_ids_failed_before(Dialect dialect, std::int64_t cutoff);
Statement count_failed_before(Dialect dialect, std::int64_t cutoff);

Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);

Result<JobError> from_row(const SqlRow& row);
Result<std::vector<JobError>> from_rows(const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::job_errors
