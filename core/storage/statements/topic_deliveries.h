// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_deliveries`, one row per (subscription,
// message) that was leased: column references, the condition pieces, the
// delivery upserts of a lease, acknowledgement and release, the per-message
// acknowledgement counts, the subscription pairs and the delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::topic_deliveries {

inline constexpr std::string_view kTable = "topic_deliveries";

// ---- columns and conditions ----------------------------------------------
inline Expr column(std::string_view name) { return Expr::column(kTable, name); }
inline Expr column_topic() { return column("topic"); }
inline Expr column_subscription_name() { return column("subscription_name"); }
inline Expr column_message_id() { return column("message_id"); }
inline Expr column_acked() { return column("acked"); }
inline Expr column_attempts() { return column("attempts"); }
inline Expr column_lease_expires_at() { return column("lease_expires_at"); }
inline Expr column_lease_token() { return column("lease_token"); }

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

// ---- statements ------------------------------------------------------------
// The delivery upsert of a lease as the catalogue writes it: a new key gets
// acked false, attempts 1; an existing one is set unacked, attempts + 1, and
// the new lease end and delivery time, whatever its state. The lease ends at
// now + visibility_ms (saturating). SQLite callers run the selection and
// these upserts under BEGIN IMMEDIATE, so no other lease interleaves.
Statement upsert_on_topic_subscription_name_message_id(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::int64_t now, std::int64_t visibility_ms);
// The same upsert, also storing the lease's token, but an existing
// delivery is only taken over while it is unacknowledged and its lease has
// run out at `now`, and the statement returns the message id (RETURNING
// message_id) only when it inserted or updated. A lease keeps exactly the
// messages that come back, so two concurrent leases (PostgreSQL, READ
// COMMITTED, no row locks on the selection) never hand out one message
// twice. Valid in both dialects.
Statement lease_if_leasable(Dialect dialect, std::string topic,
                            std::string subscription_name,
                            std::string message_id, std::int64_t now,
                            std::int64_t visibility_ms,
                            std::string lease_token);
// ack: acked = true where the key matches and acked is false, and, when a
// token is given, while the delivery's lease is still that token's; the
// token is cleared. One changed row means this call acknowledged it.
Statement update_acked_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::optional<std::string> lease_token = {});
// nack: lease_expires_at = 0 (the column is NOT NULL) and no token on an
// unacknowledged delivery (held by `lease_token` when one is given), so it
// is leasable at once; attempts are kept.
Statement update_lease_expires_at_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::optional<std::string> lease_token = {});
// message_id, COUNT(*) of the acknowledged deliveries of the candidate ids;
// a message nobody acknowledged gives no row.
Statement count_acked_per_message(Dialect dialect, std::string topic,
                                  std::vector<std::string> message_ids);
// DISTINCT topic, subscription_name.
Statement select_topic_subscription_pairs(Dialect dialect);
Statement delete_message_id_in(Dialect dialect, IdSet message_ids);

}  // namespace tovrin::sql::topic_deliveries
