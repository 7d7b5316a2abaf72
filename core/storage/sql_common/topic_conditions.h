// SPDX-License-Identifier: Apache-2.0
// Condition pieces over the publish/subscribe tables: column references,
// select lists, comparisons, set-membership tests, the join of messages with
// their deliveries, the fixed conjunctions written after WHERE or ON, and
// the orderings. Each piece carries its own bound values; the statements of
// topic_statements.h assemble them, and rendering applies the dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"

namespace tovrin::sql {

// The only subscription and topic mode the statements compare with.
inline constexpr std::string_view kLogMode = "log";

namespace topic_messages {

inline constexpr std::string_view kTable = "topic_messages";

inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
inline Expr column_id() { return column("id"); }
inline Expr column_topic() { return column("topic"); }
inline Expr column_created_at() { return column("created_at"); }
inline Expr column_expires_at() { return column("expires_at"); }

// id, topic, payload, metadata, notes, created_at, expires_at: the order in
// which message_from_row() reads a message.
std::vector<Expr> select_columns();
// min(topic_messages.created_at)
Expr min_created_at();

Expr topic_eq(std::string topic);
Expr id_up_to(std::string cursor);  // inclusive: the cursor counts as read
Expr id_after(std::string cursor);  // strict
Expr expires_at_up_to(std::int64_t now);
Expr id_in(std::vector<std::string> ids);

// (topic = ?) AND (id <= ?)
Expr filter_topic_id_up_to(std::string topic, std::string cursor);
// (expires_at IS NOT NULL) AND (expires_at <= ?): a message without expiry
// is never expired.
Expr filter_expired(std::int64_t now);
// (topic = ?) AND ((deliveries.message_id IS NULL) OR ((acked = ?) AND
// (lease_expires_at <= ?))), acked bound false: never leased by the joined
// subscription, or unacknowledged with its lease run out.
Expr filter_leasable(std::string topic, std::int64_t now);
// "(" condition " AND (topic_messages.id > ?))", or the condition alone
// without a cursor (a NULL cursor reads from the first message).
Expr and_id_after(Expr condition, const std::optional<std::string>& cursor);

// topic_messages LEFT OUTER JOIN topic_deliveries ON join_on_message():
// every message once, with this subscription's delivery row if any.
LeftJoin left_join_topic_deliveries(std::string subscription_name);

std::vector<OrderTerm> order_by_id_asc();

}  // namespace topic_messages

namespace topic_deliveries {

inline constexpr std::string_view kTable = "topic_deliveries";

inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
inline Expr column_topic() { return column("topic"); }
inline Expr column_subscription_name() { return column("subscription_name"); }
inline Expr column_message_id() { return column("message_id"); }
inline Expr column_acked() { return column("acked"); }
inline Expr column_attempts() { return column("attempts"); }
inline Expr column_lease_expires_at() { return column("lease_expires_at"); }

// topic, subscription_name
std::vector<Expr> select_columns();
// message_id, COUNT(*)
std::vector<Expr> select_message_id_count();

Expr topic_eq(std::string topic);
Expr subscription_name_eq(std::string subscription_name);
Expr message_id_eq(std::string message_id);
Expr acked_eq(bool acked);
Expr lease_expires_at_up_to(std::int64_t now);
Expr topic_eq_message_topic();
Expr message_id_eq_message_id();
Expr message_id_in(std::vector<std::string> ids);

Expr topic_and_subscription_name_match(std::string subscription_name);
Expr join_on_message(std::string subscription_name);
// (acked = false) AND (lease_expires_at <= now)
Expr lease_expired_unacked(std::int64_t now);
Expr absent_or_lease_expired(std::int64_t now);
Expr subscription_name_and_message_id_eq(std::string subscription_name,
                                         std::string message_id);
Expr filter_delivery_key(std::string topic, std::string subscription_name,
                         std::string message_id);
Expr filter_delivery_key_acked(std::string topic, std::string subscription_name,
                               std::string message_id, bool acked);
Expr filter_topic_message_ids(std::string topic, std::vector<std::string> ids);
Expr filter_topic_message_ids_acked(std::string topic,
                                    std::vector<std::string> ids, bool acked);

// (topic_deliveries.attempts + ?): the stored count raised by `increment`.
Expr attempts_plus_bind(std::int32_t increment);

}  // namespace topic_deliveries

namespace topic_subscriptions {

inline constexpr std::string_view kTable = "topic_subscriptions";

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

}  // namespace topic_subscriptions

namespace topics {

inline constexpr std::string_view kTable = "topics";

// name, mode, retention_ms, created_at
std::vector<Expr> select_columns();
Expr name_eq(std::string name);

}  // namespace topics

}  // namespace tovrin::sql
