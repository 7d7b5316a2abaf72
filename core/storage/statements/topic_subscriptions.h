// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_subscriptions`: column references, the
// condition pieces, the registering upsert, the cursor and active updates,
// the reads, the reaping of orphaned ephemeral subscriptions and the
// deletes; and the reader of a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/subscription.h"
#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/topics.h"

namespace tovrin::sql::topic_subscriptions {

inline constexpr std::string_view kTable = "topic_subscriptions";

// ---- columns and conditions ----------------------------------------------
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }

// The 13 columns in the order subscription_from_row() reads them.
std::vector<Expr> select_columns();

Expr topic_eq(std::string topic);
Expr subscription_name_eq(std::string subscription_name);
Expr mode_eq(std::string mode);
Expr active_eq(bool active);
Expr created_at_before(std::int64_t cutoff);  // strict
Expr cursor_before(std::string cursor);       // strict, as text
// owner_worker_id NOT IN the list; an empty list matches every row.
Expr owner_worker_id_not_in(std::vector<std::string> worker_ids);

Expr filter_key(std::string topic, std::string subscription_name);
Expr filter_key_mode(std::string topic, std::string subscription_name,
                     std::string mode);
Expr cursor_null_or_before(std::string cursor);
// The log subscription's row, only while its cursor is NULL or lower.
Expr filter_cursor_advance(std::string topic, std::string subscription_name,
                           std::string mode, std::string cursor);
Expr filter_topic_active(std::string topic, bool active);
Expr filter_owner_absent(std::vector<std::string> live_workers);
Expr filter_orphaned_before(std::vector<std::string> live_workers,
                            std::int64_t cutoff);

std::vector<OrderTerm> order_by_created_at_asc_subscription_name_asc();

// ---- statements ------------------------------------------------------------
// How long an owned subscription lives before it can be reaped (ms).
inline constexpr std::int64_t kReapGraceMs = 60000;

// Registers a subscription: ON CONFLICT (topic, subscription_name) DO UPDATE
// SET task_name, queue, durable, owner_worker_id, priority, max_retries,
// timeout_ms, mode (absent ones set to NULL). A registration again keeps
// active, created_at and cursor; `entry.cursor` is never written.
Statement upsert_on_topic_subscription_name(Dialect dialect,
                                            const SubEntry& entry);
// Moves a log subscription's cursor forward only: one changed row when the
// stored cursor was NULL or compared lower as text.
Statement update_cursor_by_topic_subscription_name_mode_cursor(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string cursor);
Statement update_active_by_topic_subscription_name(
    Dialect dialect, std::string topic, std::string subscription_name,
    bool active);

// The 13 columns; select_active_by_topic orders by created_at, then name.
Statement select_all(Dialect dialect);
Statement select_active_by_topic(Dialect dialect, std::string topic);
// subscription_name / cursor of the key when it is a log subscription;
// zero or one row.
Statement select_name_by_key_and_mode(Dialect dialect, std::string topic,
                                      std::string subscription_name);
Statement select_cursor(Dialect dialect, std::string topic,
                        std::string subscription_name);
// Over the log subscriptions: (topic, subscription_name),
// (topic, subscription_name, cursor) and (topic, cursor).
Statement select_pairs_by_mode(Dialect dialect);
Statement select_cursors_by_mode(Dialect dialect);
Statement select_topic_cursor_by_mode(Dialect dialect);
// The cursors of one topic's log subscriptions (NULL: nothing consumed).
Statement select_cursors_of_topic(Dialect dialect, std::string topic);

// now - kReapGraceMs, with a clock before 1970 read as 0. Cannot fail.
std::int64_t reap_cutoff(std::int64_t now);
// The reaping of ephemeral (not durable) subscriptions whose owner is not
// among `live_workers` and that are older than reap_cutoff(now). None when
// `live_workers` is empty: with no live worker known every owner would look
// dead, so nothing is reaped.
std::optional<Statement> reap_orphaned(Dialect dialect,
                                       std::vector<std::string> live_workers,
                                       std::int64_t now);

Statement delete_by_topic_and_subscription_name(Dialect dialect,
                                                std::string topic,
                                                std::string subscription_name);
// Owned, non-durable subscriptions whose owner is not among `live_workers`
// and that were created before the cutoff. An empty set matches every owned subscription:
// callers with no live worker must not run it (reap_orphaned does not).
Statement delete_orphaned_owned_before(Dialect dialect, IdSet live_workers,
                                       std::int64_t cutoff);

Result<SubEntry> subscription_from_row(const SqlRow& row);

}  // namespace tovrin::sql::topic_subscriptions
