// SPDX-License-Identifier: Apache-2.0
// The statements over `archived_jobs`, the finished jobs of the two SQL
// backends: column nodes and select lists, the condition pieces, the
// insert of an archived copy, the lookup by id, the dependency check, the
// statistics, the four listings of finished jobs, the retention windows
// with their dry-run counts and the delete; and the readers of its rows.
//
// Design
//   The TTL window compares completed_at + result_ttl_ms with the current
//   time through deadline_before() (expr.h), which writes the same test
//   without a sum, so a result_ttl_ms near the 64-bit maximum selects
//   nothing instead of failing the sweep with "bigint out of range" on
//   PostgreSQL. Its text therefore differs from the sum that the statement
//   catalogue shows; its meaning does not, and the bound is bound five
//   times.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/side_records.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::archived_jobs {

inline constexpr std::string_view kTable = "archived_jobs";
// Ids per retention or purge window.
inline constexpr std::int64_t kWindowLimit = 500;

// ---- columns -------------------------------------------------------------
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
inline Expr column_id() { return column("id"); }
inline Expr column_completed_at() { return column("completed_at"); }
inline Expr column_result_ttl_ms() { return column("result_ttl_ms"); }

// 23 columns in table order (the fields of Job without has_deps and
// debounce_key).
std::vector<Expr> select_list_row();
// 21 columns: the row list without payload (4th) and result (13th).
std::vector<Expr> select_list_summary();

// ---- conditions ------------------------------------------------------------
// The pieces over the columns shared with `jobs` (id, status, queue,
// task_name, namespace, metadata, error, created_at), the listing filters
// and the statistics are those of job_tables.h with kTable; here are the
// ones of the finished rows only.
Expr completed_at_before(std::int64_t at);
Expr completed_at_eq(std::int64_t at);
// completed_at + result_ttl_ms < now, without overflow (see Design).
Expr ttl_deadline_before(std::int64_t now);
Expr completed_at_eq_and_id_lt(std::int64_t at, std::string id);
// Strictly after the cursor in (completed_at DESC, id DESC) order.
Expr after_completed_at_id(std::int64_t completed_at, std::string id);
Expr status_eq_and_completed_at_before(std::int32_t status,
                                       std::int64_t cutoff);
Expr without_ttl_completed_before(std::int64_t cutoff);
Expr ttl_and_completed_at_not_null();
Expr ttl_expired(std::int64_t now);

// ---- orderings -------------------------------------------------------------
std::vector<OrderTerm> order_by_completed_at_desc();
std::vector<OrderTerm> order_by_completed_at_desc_id_desc();

// ---- statements ------------------------------------------------------------
// The 23 entries of an archived copy of a finished job; optional columns
// are absent entries (left out on SQLite, DEFAULT on PostgreSQL).
InsertRow insert_row(const Job& job);
Statement insert(Dialect dialect, const Job& job);
// insert with the payload copied inside the engine from the live row of
// job.id (a job read without its payload: Job::payload_in_store).
Statement insert_keeping_payload(Dialect dialect, const Job& job);
// The archived copies of the live rows of `done` as they stand, each
// Complete at `completed_at` with its job's result, in one statement: every
// other column is copied inside the engine, so a batch completion neither
// reads whole rows into the process nor binds them back. Copies are made
// in list order; a job without a live row copies nothing. REQUIRES: `done`
// is not empty.
Statement insert_complete_from_jobs(
    Dialect dialect, std::span<const storage::CompletedJob* const> done,
    std::int64_t completed_at);

// Full row (23 columns), LIMIT 1.
Statement select_by_id(Dialect dialect, std::string id);
// The same row with its payload only when at most `payload_bound` bytes
// (else NULL: neither read nor sent); read by job_from_bounded_row.
Statement select_state_by_id(Dialect dialect, std::string id,
                             std::int64_t payload_bound);

// Retention and purge windows: ids, at most kWindowLimit, no ordering.
// Complete (2) rows completed before the cutoff (purge_completed).
Statement select_ids_by_status_completed_before(Dialect dialect,
                                                std::int64_t cutoff);
// Rows without their own TTL completed before the cutoff (phase 1).
Statement select_ids_without_ttl_completed_before(Dialect dialect,
                                                  std::int64_t cutoff);
Statement count_without_ttl_completed_before(Dialect dialect,
                                             std::int64_t cutoff);
// Rows whose own TTL ran out before `now` (phase 2).
Statement select_ids_ttl_expired(Dialect dialect, std::int64_t now);
Statement count_ttl_expired(Dialect dialect, std::int64_t now);

// Archived members of `ids` whose status is not Complete. SQLite sets above
// the bound-variable limit give several statements; add their counts.
Result<std::vector<Statement>> count_by_ids_status_not(
    Dialect dialect, std::vector<std::string> ids);

// Statistics: one row per group, the count last. The namespace condition
// only when one is given (count_per_status / _in_namespace, and so on).
Statement count_per_status(Dialect dialect,
                           const std::optional<std::string>& ns);
Statement count_per_status_in_queue(Dialect dialect, std::string queue,
                                    const std::optional<std::string>& ns);
Statement count_per_queue_status(Dialect dialect,
                                 const std::optional<std::string>& ns);

// Listings of finished jobs, summary rows (21 columns).
// Filters in the fixed order of job_tables::filter_chain; created_at DESC.
Statement list_jobs_filtered(Dialect dialect, const storage::JobFilter& filter,
                             std::int64_t limit, std::int64_t offset);
// The same filters, then the cursor; created_at DESC, id DESC; no OFFSET.
Statement list_jobs_filtered_after(Dialect dialect,
                                   const storage::JobFilter& filter,
                                   const std::optional<JobCursor>& after,
                                   std::int64_t limit);
// completed_at DESC.
Statement list_archived(Dialect dialect, std::int64_t limit,
                        std::int64_t offset,
                        const std::optional<std::string>& ns);
// The keyset cursor of list_archived_after (side_records.h).
using CompletedCursor = storage::ArchivedCursor;
// completed_at DESC, id DESC, strictly after the cursor. No statement (an
// empty page) when the limit is below 1.
std::optional<Statement> list_archived_after(
    Dialect dialect, std::int64_t limit,
    const std::optional<CompletedCursor>& after,
    const std::optional<std::string>& ns);

Statement delete_id_in(Dialect dialect, IdSet ids);

// ---- rows ------------------------------------------------------------------
// A select_list_row row as a Job (has_deps false, no debounce key).
Result<Job> job_from_row(const SqlRow& row);
// A select_state_by_id row: payload_in_store with its payload empty when
// the payload was left out.
Result<Job> job_from_bounded_row(const SqlRow& row);
// A select_list_summary row (has_deps and debounce_key absent).
Result<JobSummaryRow> summary_from_row(const SqlRow& row);
Result<std::vector<JobSummaryRow>> summaries_from_rows(
    const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::archived_jobs
