// SPDX-License-Identifier: Apache-2.0
// The catalogue of statements over the publish/subscribe tables: declared
// topics, log messages, per-subscription deliveries and subscriptions. One
// function per statement, rendered for the dialect it is given, with the
// readers of their result rows. The deletes of these tables are in
// delete_statements.h; the condition pieces in topic_conditions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/subscription.h"
#include "core/records/topic.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/topic_conditions.h"

namespace tovrin::sql {

namespace topics {

struct TopicRow {
  std::string name;
  TopicEntry entry;
  bool operator==(const TopicRow&) const = default;
};

// Declares a log topic: ON CONFLICT (name) DO UPDATE SET mode, retention_ms
// in both dialects. Declaring again keeps created_at and sets retention_ms
// to NULL when none is given. The caller refuses a negative retention.
Statement upsert_on_name(Dialect dialect, std::string name,
                         std::optional<std::int64_t> retention_ms,
                         std::int64_t now);
Statement select_all(Dialect dialect);
// Zero or one row.
Statement select_by_name(Dialect dialect, std::string name);
// Reads name, mode, retention_ms, created_at.
Result<TopicRow> topic_from_row(const SqlRow& row);

}  // namespace topics

namespace topic_messages {

struct MessageRow {
  std::string id;  // UUIDv7 text: ascending id is publish order
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool operator==(const MessageRow&) const = default;
};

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
// Reads the seven columns of select_columns().
Result<MessageRow> message_from_row(const SqlRow& row);

}  // namespace topic_messages

namespace topic_deliveries {

// The delivery upsert of a lease as the catalogue writes it: a new key gets
// acked false, attempts 1; an existing one is set unacked, attempts + 1, and
// the new lease end and delivery time, whatever its state. The lease ends at
// now + visibility_ms (saturating). SQLite callers run the selection and
// these upserts under BEGIN IMMEDIATE, so no other lease interleaves.
Statement upsert_on_topic_subscription_name_message_id(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::int64_t now, std::int64_t visibility_ms);
// The same upsert, but an existing delivery is only taken over while it is
// unacknowledged and its lease has run out at `now`, and the statement
// returns the message id (RETURNING message_id) only when it inserted or
// updated. A lease keeps exactly the messages that come back, so two
// concurrent leases (PostgreSQL, READ COMMITTED, no row locks on the
// selection) never hand out one message twice. Valid in both dialects.
Statement lease_if_leasable(Dialect dialect, std::string topic,
                            std::string subscription_name,
                            std::string message_id, std::int64_t now,
                            std::int64_t visibility_ms);
// ack: acked = true where the key matches and acked is false; one changed
// row means this call acknowledged it.
Statement update_acked_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id);
// nack: lease_expires_at = 0 (the column is NOT NULL) on an unacknowledged
// delivery, so it is leasable at once; attempts are kept.
Statement update_lease_expires_at_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id);
// message_id, COUNT(*) of the acknowledged deliveries of the candidate ids;
// a message nobody acknowledged gives no row.
Statement count_acked_per_message(Dialect dialect, std::string topic,
                                  std::vector<std::string> message_ids);
// DISTINCT topic, subscription_name.
Statement select_topic_subscription_pairs(Dialect dialect);

}  // namespace topic_deliveries

namespace topic_subscriptions {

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

// now - kReapGraceMs, with a clock before 1970 read as 0. Cannot fail.
std::int64_t reap_cutoff(std::int64_t now);
// The reaping of ephemeral subscriptions whose owner is not among
// `live_workers` and that are older than reap_cutoff(now). None when
// `live_workers` is empty: with no live worker known every owner would look
// dead, so nothing is reaped.
std::optional<Statement> reap_orphaned(Dialect dialect,
                                       std::vector<std::string> live_workers,
                                       std::int64_t now);

Result<SubEntry> subscription_from_row(const SqlRow& row);

}  // namespace topic_subscriptions

}  // namespace tovrin::sql
