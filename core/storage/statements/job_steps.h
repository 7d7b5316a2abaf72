// SPDX-License-Identifier: Apache-2.0
// The statements over `job_steps`, the durable steps of a job: one row per
// committed position (0, 1, 2, ... without gaps), a "run" step with its
// memoised result or a "sleep" step with its wake time. Column references,
// select lists, conditions, the single-row INSERT, the load of a job's
// steps, the five reads that a commit runs and the deletes; and the reader
// of a row. The commit rules that use them are in sql/step_commit.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/step_store.h"

namespace tovrin::sql::job_steps {

inline constexpr std::string_view kTable = "job_steps";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kSleep = "sleep";

// One recorded step, all ten columns in table order: the storage
// interface's StepRecord (step_store.h).
using StepRow = storage::StepRecord;

// ---- columns -------------------------------------------------------------
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
inline Expr column_job_id() { return column("job_id"); }
inline Expr column_namespace() { return column("namespace"); }
inline Expr column_step_key() { return column("step_key"); }
inline Expr column_seq() { return column("seq"); }
inline Expr column_kind() { return column("kind"); }
inline Expr column_result() { return column("result"); }
inline Expr column_result_len() { return column("result_len"); }
inline Expr column_wake_at() { return column("wake_at"); }
inline Expr column_created_at() { return column("created_at"); }

std::vector<Expr> select_all_columns();         // the ten columns, table order
std::vector<Expr> select_run_step_columns();    // step_key, kind, result
std::vector<Expr> select_sleep_step_columns();  // step_key, kind, wake_at

// ---- conditions ------------------------------------------------------------
Expr job_id_eq(std::string job_id);
Expr seq_eq(std::int32_t seq);  // Integer (32-bit) bind
Expr step_key_eq(std::string step_key);
Expr namespace_eq(std::string ns);
Expr job_id_eq_and_seq_eq(std::string job_id, std::int32_t seq);
Expr job_id_eq_and_step_key_eq(std::string job_id, std::string step_key);
std::vector<OrderTerm> order_by_seq_asc();

// ---- statements ------------------------------------------------------------
// namespace, result and wake_at are optional: DEFAULT on PostgreSQL, left
// out on SQLite; result_len is written as given.
InsertRow insert_row(const StepRow& row);
Statement insert(Dialect dialect, const StepRow& row);
// load_steps: every row of the job (also of the namespace when given;
// without one the namespace is not tested), seq ascending.
Statement load_steps(Dialect dialect, std::string job_id,
                     const std::optional<std::string>& ns);
// (step_key, kind, result) at a position, LIMIT 1.
Statement select_run_step_at_seq(Dialect dialect, std::string job_id,
                                 std::int32_t seq);
// (step_key, kind, wake_at) at a position, LIMIT 1.
Statement select_sleep_step_at_seq(Dialect dialect, std::string job_id,
                                   std::int32_t seq);
// COUNT(*) of the job's rows.
Statement count_by_job(Dialect dialect, std::string job_id);
// sum(result_len) of the job's rows, LIMIT 1; NULL without rows.
Statement sum_result_len_by_job(Dialect dialect, std::string job_id);
// The seq of a step key, LIMIT 1.
Statement select_seq_by_step_key(Dialect dialect, std::string job_id,
                                 std::string step_key);

Statement delete_by_job_id(Dialect dialect, std::string job_id);
Statement delete_job_id_in(Dialect dialect, IdSet job_ids);

// ---- rows ------------------------------------------------------------------
Result<StepRow> from_row(const SqlRow& row);
Result<std::vector<StepRow>> from_rows(const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::job_steps
