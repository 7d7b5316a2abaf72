// SPDX-License-Identifier: Apache-2.0
// What the two job tables share. A job lives in `jobs` until it finishes
// and in `archived_jobs` after; both tables have the same 23 leading
// columns, and the listings, lookups and statistics read either table the
// same way. Every function here takes the table (jobs::kTable or
// archived_jobs::kTable) and writes the same text for either: the condition
// pieces over the shared columns, the listing filters and keyset step, the
// orderings, the grouped statistics, the readers of the shared leading
// columns, and the merge of the two tables' pages in a listing that reads
// both. jobs.h and archived_jobs.h build their statements from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::job_tables {

// jobs::kTable or archived_jobs::kTable: a constant, borrowed by the
// expressions.
using Table = std::string_view;

// Complete, the status the dependency check looks for.
inline constexpr std::int32_t kComplete = 2;

// ---- columns ---------------------------------------------------------------
std::vector<Expr> columns_queue_status(Table table);  // queue, status
std::vector<Expr> select_status_count(Table table);   // status, count(id)
// queue, status, count(id)
std::vector<Expr> select_queue_status_count(Table table);
Expr count_id(Table table);  // count(<table>.id)

// ---- conditions ------------------------------------------------------------
Expr id_eq(Table table, std::string id);
Expr id_lt(Table table, std::string id);
Expr id_in(Table table, std::vector<std::string> ids);
Expr status_eq(Table table, std::int32_t status);
Expr status_ne(Table table, std::int32_t status);
Expr queue_eq(Table table, std::string queue);
Expr task_name_eq(Table table, std::string task_name);
Expr namespace_eq(Table table, std::string ns);
Expr metadata_like(Table table, std::string pattern);
Expr error_like(Table table, std::string pattern);
Expr created_at_eq(Table table, std::int64_t at);
Expr created_at_lt(Table table, std::int64_t at);
Expr created_at_le(Table table, std::int64_t at);
Expr created_at_ge(Table table, std::int64_t at);
Expr queue_eq_and_namespace_eq(Table table, std::string queue, std::string ns);
Expr id_in_and_status_ne(Table table, std::vector<std::string> ids,
                         std::int32_t status);
// (created_at < ?) OR ((created_at = ?) AND (id < ?)): strictly after the
// cursor in created_at DESC, id DESC order.
Expr after_created_at_id(Table table, std::int64_t created_at, std::string id);

// The listing filters in their fixed order (status, queue, task name,
// metadata LIKE "%text%", error LIKE "%text%", created_at >= after,
// created_at <= before, namespace); the first starts the chain, each
// further one is an AND step. No filter: an empty chain.
Chain filter_chain(Table table, const storage::JobFilter& filter);

// ---- orderings -------------------------------------------------------------
std::vector<OrderTerm> order_by_created_at_desc(Table table);
std::vector<OrderTerm> order_by_created_at_desc_id_desc(Table table);

// ---- statements ------------------------------------------------------------
// The listings: `columns` of the rows matching the filters, created_at
// DESC, LIMIT and OFFSET always bound.
Statement list_filtered(Dialect dialect, Table table, std::vector<Expr> columns,
                        const storage::JobFilter& filter, std::int64_t limit,
                        std::int64_t offset);
// The same filters, then the cursor; created_at DESC, id DESC; no OFFSET.
Statement list_filtered_after(Dialect dialect, Table table,
                              std::vector<Expr> columns,
                              const storage::JobFilter& filter,
                              const std::optional<JobCursor>& after,
                              std::int64_t limit);

// Statistics: one row per group, the count last. The namespace condition
// only when one is given.
Statement count_per_status(Dialect dialect, Table table,
                           const std::optional<std::string>& ns);
Statement count_per_status_in_queue(Dialect dialect, Table table,
                                    std::string queue,
                                    const std::optional<std::string>& ns);
Statement count_per_queue_status(Dialect dialect, Table table,
                                 const std::optional<std::string>& ns);
// COUNT(*) of the members of `ids` in the table whose status is not
// Complete. SQLite sets above the bound-variable limit give several
// statements; add their counts.
Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, Table table, std::vector<std::string> ids);

// ---- rows ------------------------------------------------------------------
// The shared leading columns, in select-list order: the 23 leading columns
// of a full row into a Job, the 21 leading columns of a summary row (the
// full list without payload and result) into a JobSummaryRow. Fail with
// the storage error of the first column that does not read.
Status read_job_columns(const SqlRow& row, Job& job);
Status read_summary_columns(const SqlRow& row, JobSummaryRow& summary);

}  // namespace tovrin::sql::job_tables

namespace tovrin::sql {

// ---- the listing over both tables -------------------------------------------
// An unfinished job lives in `jobs`, a finished one in `archived_jobs`, and
// a listing without a status reads both and pages over the union. Pure
// functions, cannot fail.

// The page size each table is read with for an offset page: limit + offset,
// saturated, and never negative.
std::int64_t merge_window(std::int64_t limit, std::int64_t offset);

// Live rows first, then archived rows, stably sorted newest first by
// created_at (a live and an archived job with one created_at keep the live
// one first); returns positions [offset, offset + limit) of the union.
std::vector<Job> merge_offset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit, std::int64_t offset);

// Both halves already past the cursor: newest first by (created_at, id)
// and the first `limit` (none when limit <= 0).
std::vector<Job> merge_keyset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit);

}  // namespace tovrin::sql
