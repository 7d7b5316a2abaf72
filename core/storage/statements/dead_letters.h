// SPDX-License-Identifier: Apache-2.0
// The statements over `dead_letter`: column references and select lists,
// the condition pieces, the insert of a dead letter, the lookup by id of
// retry_dead, the three listings, the automatic-retry candidates, the purge
// and retention windows with their dry-run counts, the per-subscription
// counts and the deletes; and the readers of its rows.
//
// Design
//   Every column that the schema lets be NULL (error, metadata, notes,
//   result_ttl_ms, namespace, topic, subscription_name, origin_job_id,
//   job_metadata) is read as nullable. The TTL window is written with
//   deadline_before() (expr.h): failed_at + result_ttl_ms < now without a
//   sum that could overflow on PostgreSQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/dead_letter.h"
#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::dead_letter {

inline constexpr std::string_view kTable = "dead_letter";
// Ids per purge or retention window.
inline constexpr std::int64_t kWindowLimit = 500;

// ---- columns -------------------------------------------------------------
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
inline Expr column_id() { return column("id"); }
inline Expr column_queue() { return column("queue"); }
inline Expr column_task_name() { return column("task_name"); }
inline Expr column_failed_at() { return column("failed_at"); }
inline Expr column_result_ttl_ms() { return column("result_ttl_ms"); }
inline Expr column_namespace() { return column("namespace"); }
inline Expr column_dlq_retry_count() { return column("dlq_retry_count"); }
inline Expr column_topic() { return column("topic"); }
inline Expr column_subscription_name() { return column("subscription_name"); }
inline Expr column_shed() { return column("shed"); }

// 16 columns: id, original_job_id, queue, task_name, error, retry_count,
// failed_at, metadata, notes, priority, max_retries, timeout_ms,
// result_ttl_ms, namespace, dlq_retry_count, origin_job_id.
std::vector<Expr> select_list_summary();
// 18 columns: the summary with payload after task_name and job_metadata
// last.
std::vector<Expr> select_list_row();
// 21 columns: the table order (the row list with topic, subscription_name
// and shed before origin_job_id).
std::vector<Expr> select_list_full();
std::vector<Expr>
select_count_per_topic_subscription();  // topic, subscription_name, count(id)
std::vector<Expr> columns_topic_subscription_name();
Expr count_id();  // count(dead_letter.id)

// ---- conditions ------------------------------------------------------------
Expr id_eq(std::string id);
Expr id_lt(std::string id);
Expr task_name_eq(std::string task_name);
Expr namespace_eq(std::string ns);
Expr namespace_is_null();
Expr shed_eq(bool shed);  // Bool on PostgreSQL, 0/1 on SQLite
Expr failed_at_eq(std::int64_t at);
Expr failed_at_before(std::int64_t at);
Expr failed_at_le(std::int64_t at);
Expr dlq_retry_count_lt(std::int32_t max);
// failed_at + result_ttl_ms < now, without overflow.
Expr ttl_deadline_before(std::int64_t now);
// PostgreSQL "= ANY(?)"; SQLite "IN (?, ...)", "(1=0)" when empty.
Expr id_in(std::vector<std::string> ids);
Expr queue_in(std::vector<std::string> queues);

Expr failed_at_eq_and_id_lt(std::int64_t at, std::string id);
// Strictly after the cursor in (failed_at DESC, id DESC) order.
Expr after_failed_at_id(std::int64_t failed_at, std::string id);
Expr without_ttl_failed_before(std::int64_t cutoff);
Expr ttl_expired(std::int64_t now);
Expr failed_at_le_and_dlq_retry_count_lt(std::int64_t due, std::int32_t max);
Expr retry_due_in_queues(std::int64_t due, std::int32_t max,
                         std::vector<std::string> queues);
Expr auto_retry_candidate(std::int64_t due, std::int32_t max,
                          std::vector<std::string> queues);

// ---- orderings -------------------------------------------------------------
std::vector<OrderTerm> order_by_failed_at_asc();
std::vector<OrderTerm> order_by_failed_at_desc();
std::vector<OrderTerm> order_by_failed_at_desc_id_desc();

// ---- statements ------------------------------------------------------------
// The 21 entries of a dead letter; topic and subscription_name from the
// job's notes as the fan-out wrote them (jobs::topic_origin_columns).
InsertRow insert_row(const DeadJobEntry& entry);
Statement insert(Dialect dialect, const DeadJobEntry& entry);
// insert with the payload copied inside the engine from the live row of
// `job_id` (a job read without its payload: Job::payload_in_store).
Statement insert_keeping_payload(Dialect dialect, const DeadJobEntry& entry,
                                 std::string job_id);

// The row list (18 columns) of one dead letter, LIMIT 1 (retry_dead).
Statement select_by_id(Dialect dialect, std::string id);

// Windows: ids, at most kWindowLimit, no ordering.
// purge_dead: every dead letter failed before the cutoff, TTL or not.
Statement select_ids_failed_before(Dialect dialect, std::int64_t cutoff);
// Retention phase 1: without their own TTL, failed before the cutoff.
Statement select_ids_without_ttl_failed_before(Dialect dialect,
                                               std::int64_t cutoff);
Statement count_without_ttl_failed_before(Dialect dialect, std::int64_t cutoff);
// Retention phase 2: their own TTL ran out before `now`.
Statement select_ids_ttl_expired(Dialect dialect, std::int64_t now);
Statement count_ttl_expired(Dialect dialect, std::int64_t now);

// (topic, subscription_name, count) per pair with a subscription name.
Statement count_per_topic_subscription(Dialect dialect);

// Listings, summary rows (16 columns).
// dead_letters: failed_at DESC; limit and offset bound unchanged.
Statement dead_letters(Dialect dialect, std::int64_t limit, std::int64_t offset,
                       const std::optional<std::string>& ns);
// The keyset cursor of dead_letters_after (side_records.h).
using FailedCursor = storage::DeadLetterCursor;
// dead_letters_after: failed_at DESC, id DESC, strictly after the cursor,
// no OFFSET. No statement (an empty page) when the limit is below 1.
std::optional<Statement> dead_letters_after(
    Dialect dialect, std::int64_t limit,
    const std::optional<FailedCursor>& after,
    const std::optional<std::string>& ns);
// dead_letters_by_task: failed_at DESC; an offset below 1 binds 0. No
// statement when the limit is below 1.
std::optional<Statement> dead_letters_by_task(
    Dialect dialect, std::string task_name, std::int64_t limit,
    std::int64_t offset, const std::optional<std::string>& ns);
// Automatic-retry candidates: failed at or before `due`, dlq_retry_count
// below `max_retries`, in one of `queues` (none: no rows), not shed, in the
// namespace (IS NULL without one); oldest first, at most `limit`.
Statement dlq_auto_retry_candidates(Dialect dialect, std::int64_t due,
                                    std::int32_t max_retries,
                                    const std::optional<std::string>& ns,
                                    std::vector<std::string> queues,
                                    std::int64_t limit);

Statement delete_id_in(Dialect dialect, IdSet ids);
Statement delete_by_id(Dialect dialect, std::string id);
Statement delete_by_task_name(Dialect dialect, std::string task_name);
// By id, within a namespace when one is given (else in any namespace).
Statement delete_filtered(Dialect dialect, std::string id,
                          const std::optional<std::string>& ns);

// ---- rows ------------------------------------------------------------------
// A select_list_row row (shed false: the row list does not carry it).
Result<DeadJobEntry> entry_from_row(const SqlRow& row);
// A select_list_summary row: no payload, no job_metadata, shed false.
Result<DeadJobEntry> entry_from_summary_row(const SqlRow& row);
Result<std::vector<DeadJobEntry>> entries_from_summary_rows(
    const std::vector<SqlRow>& rows);

struct SubscriptionCount {
  std::optional<std::string> topic;
  std::string subscription_name;
  std::int64_t count = 0;
  bool operator==(const SubscriptionCount&) const = default;
};
Result<std::vector<SubscriptionCount>> subscription_counts_from_rows(
    const std::vector<SqlRow>& rows);

}  // namespace tovrin::sql::dead_letter
