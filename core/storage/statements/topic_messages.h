// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_messages`, the log of each topic: column
// references and select lists, the condition pieces (among them the join of
// messages with one subscription's deliveries), the insert, the lease and
// cursor reads, the id selections of the purge and the delete; and the
// reader of a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::topic_messages {

inline constexpr std::string_view kTable = "topic_messages";

// ---- columns and conditions ----------------------------------------------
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

// ---- statements ------------------------------------------------------------
// One message row: the storage interface's TopicMessage (side_records.h).
using MessageRow = storage::TopicMessage;

// Plain INSERT; absent optional values are left to the column default.
Statement insert(Dialect dialect, const MessageRow& row);
// The messages of `topic` that `subscription_name` may lease at `now`:
// never leased by it, or unacknowledged with the lease run out (a lease
// ending exactly at `now` counts). Oldest first, at most `limit`. No row
// locks: the delivery upserts decide who gets a message.
Statement select_undelivered_for_subscription(Dialect dialect,
                                              std::string topic,
                                              std::string subscription_name,
                                              std::int64_t now,
                                              std::int64_t limit);
// The messages after `cursor` (all of the topic when it is NULL), oldest
// first, at most `limit`.
Statement select_after_cursor(Dialect dialect, std::string topic,
                              const std::optional<std::string>& cursor,
                              std::int64_t limit);
// COUNT(*), min(created_at) of the messages after `cursor`; one row, the
// minimum NULL when there is none.
Statement count_after_cursor(Dialect dialect, std::string topic,
                             const std::optional<std::string>& cursor);
// Id selections of the purge, each bounded by the sweep's row budget.
Statement select_ids_by_topic_oldest_first(Dialect dialect, std::string topic,
                                           std::int64_t budget);
// Ids at or before `cursor` (inclusive), in no defined order.
Statement select_ids_by_topic_up_to(Dialect dialect, std::string topic,
                                    std::string cursor, std::int64_t budget);
// Ids whose expires_at is set and at or before `now`, any topic.
Statement select_ids_expired(Dialect dialect, std::int64_t now,
                             std::int64_t budget);
// max(id) of the topic's messages: one row, NULL when it has none (a publish
// makes sure its own id sorts after every committed one).
Statement select_max_id(Dialect dialect, std::string topic);
Statement delete_id_in(Dialect dialect, IdSet ids);

// Reads the seven columns of select_columns().
Result<MessageRow> message_from_row(const SqlRow& row);

}  // namespace tovrin::sql::topic_messages
