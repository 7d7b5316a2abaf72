// SPDX-License-Identifier: Apache-2.0
// The condition pieces of the topic tables: each builds one expression tree
// with its bound values; the writer adds the parentheses.

#include "core/storage/sql_common/topic_conditions.h"

#include <utility>

namespace tovrin::sql {

namespace {

// Each call makes one bound value, so a condition that uses the same value twice must build it
// twice.
Expr text(std::string v) { return Expr::value(SqlValue::text(std::move(v))); }
Expr bigint(std::int64_t v) { return Expr::value(SqlValue::bigint(v)); }
Expr boolean(bool v) { return Expr::value(SqlValue::boolean(v)); }

// The order of `names` becomes the order of the result columns, which the row readers take by
// position; a new name must go in step with its reader.
std::vector<Expr> columns_of(std::string_view table,
                             std::initializer_list<std::string_view> names) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.push_back(Expr::column(table, n));
  return out;
}

}  // namespace

namespace topic_messages {

std::vector<Expr> select_columns() {
  return columns_of(kTable, {"id", "topic", "payload", "metadata", "notes",
                             "created_at", "expires_at"});
}

// Over no matching rows SQL's min gives one row holding NULL, not an empty result, so the reader
// must accept a NULL.
Expr min_created_at() { return Expr::aggregate("min", column_created_at()); }

Expr topic_eq(std::string topic) {
  return eq(column_topic(), text(std::move(topic)));
}
Expr id_up_to(std::string cursor) {
  return Expr::compare(column_id(), CompareOp::kLe, text(std::move(cursor)));
}
Expr id_after(std::string cursor) {
  return Expr::compare(column_id(), CompareOp::kGt, text(std::move(cursor)));
}
Expr expires_at_up_to(std::int64_t now) {
  return Expr::compare(column_expires_at(), CompareOp::kLe, bigint(now));
}
// An empty list matches no row. On SQLite each id takes a marker of its own, so a long list counts
// against the engine's limit on bound parameters.
Expr id_in(std::vector<std::string> ids) {
  return Expr::in_set(column_id(), SqlValue::text_array(std::move(ids)));
}

// The two arguments move from different strings, so the unspecified order in which C++ evaluates
// them does no harm; the conjunctions below rely on the same.
Expr filter_topic_id_up_to(std::string topic, std::string cursor) {
  return Expr::both(topic_eq(std::move(topic)), id_up_to(std::move(cursor)));
}

// The bound is inclusive: with now = 1000, a message expiring at 1000 matches and one expiring at
// 1001 does not.
Expr filter_expired(std::int64_t now) {
  return Expr::both(Expr::is_not_null(column_expires_at()),
                    expires_at_up_to(now));
}

// Names columns of topic_deliveries, so the query must also carry left_join_topic_deliveries().
// The subscription is not tested here; it is fixed by that join's ON condition.
Expr filter_leasable(std::string topic, std::int64_t now) {
  return Expr::both(topic_eq(std::move(topic)),
                    topic_deliveries::absent_or_lease_expired(now));
}

// Only an absent cursor drops the test; an empty string is still a cursor and is compared. The
// cursor is copied, since the caller keeps the optional.
Expr and_id_after(Expr condition, const std::optional<std::string>& cursor) {
  if (!cursor) return condition;
  return Expr::both(std::move(condition), id_after(*cursor));
}

// The subscription name has to be tested in ON. Under WHERE it would discard the messages without
// a delivery row, whose joined columns are all NULL, and those are the ones never leased.
LeftJoin left_join_topic_deliveries(std::string subscription_name) {
  return LeftJoin{topic_deliveries::kTable, topic_deliveries::join_on_message(
                                                std::move(subscription_name))};
}

// Goes with id_after(): in ascending id order the last id of a page is the cursor for the next
// one, and no lower id is skipped.
std::vector<OrderTerm> order_by_id_asc() { return {{column_id()}}; }

}  // namespace topic_messages

namespace topic_deliveries {

std::vector<Expr> select_columns() {
  return columns_of(kTable, {"topic", "subscription_name"});
}

// Needs a GROUP BY on message_id: without it PostgreSQL refuses the bare column beside the
// aggregate, and SQLite folds all rows into one.
std::vector<Expr> select_message_id_count() {
  return {column_message_id(), Expr::count_star()};
}

Expr topic_eq(std::string topic) {
  return eq(column_topic(), text(std::move(topic)));
}
Expr subscription_name_eq(std::string subscription_name) {
  return eq(column_subscription_name(), text(std::move(subscription_name)));
}
Expr message_id_eq(std::string message_id) {
  return eq(column_message_id(), text(std::move(message_id)));
}
Expr acked_eq(bool acked) { return eq(column_acked(), boolean(acked)); }
Expr lease_expires_at_up_to(std::int64_t now) {
  return Expr::compare(column_lease_expires_at(), CompareOp::kLe, bigint(now));
}
// Compares two columns and binds nothing, so both tables must be in the query.
Expr topic_eq_message_topic() {
  return eq(column_topic(), topic_messages::column_topic());
}
Expr message_id_eq_message_id() {
  return eq(column_message_id(), topic_messages::column_id());
}
Expr message_id_in(std::vector<std::string> ids) {
  return Expr::in_set(column_message_id(),
                      SqlValue::text_array(std::move(ids)));
}

Expr topic_and_subscription_name_match(std::string subscription_name) {
  return Expr::both(topic_eq_message_topic(),
                    subscription_name_eq(std::move(subscription_name)));
}

Expr join_on_message(std::string subscription_name) {
  return Expr::both(
      topic_and_subscription_name_match(std::move(subscription_name)),
      message_id_eq_message_id());
}

Expr lease_expired_unacked(std::int64_t now) {
  return Expr::both(acked_eq(false), lease_expires_at_up_to(now));
}

// message_id serves as the test for a missing row because join_on_message() equates it with the
// message's id: a joined delivery cannot have it NULL. With now = 500, an unacknowledged delivery
// leased until 500 matches, one leased until 501 does not, and an acknowledged one never does,
// whatever its lease.
Expr absent_or_lease_expired(std::int64_t now) {
  return Expr::either(Expr::is_null(column_message_id()),
                      lease_expired_unacked(now));
}

Expr subscription_name_and_message_id_eq(std::string subscription_name,
                                         std::string message_id) {
  return Expr::both(subscription_name_eq(std::move(subscription_name)),
                    message_id_eq(std::move(message_id)));
}

Expr filter_delivery_key(std::string topic, std::string subscription_name,
                         std::string message_id) {
  return Expr::both(topic_eq(std::move(topic)),
                    subscription_name_and_message_id_eq(
                        std::move(subscription_name), std::move(message_id)));
}

// With `acked` false, a write under this filter finds no row once the delivery is acknowledged, so
// repeating it changes nothing.
Expr filter_delivery_key_acked(std::string topic, std::string subscription_name,
                               std::string message_id, bool acked) {
  return Expr::both(
      filter_delivery_key(std::move(topic), std::move(subscription_name),
                          std::move(message_id)),
      acked_eq(acked));
}

Expr filter_topic_message_ids(std::string topic, std::vector<std::string> ids) {
  return Expr::both(topic_eq(std::move(topic)), message_id_in(std::move(ids)));
}

Expr filter_topic_message_ids_acked(std::string topic,
                                    std::vector<std::string> ids, bool acked) {
  return Expr::both(filter_topic_message_ids(std::move(topic), std::move(ids)),
                    acked_eq(acked));
}

// The engine adds to the stored value, so no earlier read is needed and concurrent raises are not
// lost: 2 stored and an increment of 1 give 3.
Expr attempts_plus_bind(std::int32_t increment) {
  return Expr::sum(column_attempts(),
                   Expr::value(SqlValue::integer(increment)));
}

}  // namespace topic_deliveries

namespace topic_subscriptions {

std::vector<Expr> select_columns() {
  return columns_of(
      kTable, {"topic", "subscription_name", "task_name", "queue", "active",
               "durable", "owner_worker_id", "created_at", "priority",
               "max_retries", "timeout_ms", "mode", "cursor"});
}

Expr topic_eq(std::string topic) {
  return eq(column("topic"), text(std::move(topic)));
}
Expr subscription_name_eq(std::string subscription_name) {
  return eq(column("subscription_name"), text(std::move(subscription_name)));
}
Expr mode_eq(std::string mode) {
  return eq(column("mode"), text(std::move(mode)));
}
Expr active_eq(bool active) { return eq(column("active"), boolean(active)); }
Expr created_at_before(std::int64_t cutoff) {
  return Expr::compare(column("created_at"), CompareOp::kLt, bigint(cutoff));
}
Expr cursor_before(std::string cursor) {
  return Expr::compare(column("cursor"), CompareOp::kLt,
                       text(std::move(cursor)));
}
Expr owner_worker_id_not_in(std::vector<std::string> worker_ids) {
  return Expr::in_set(column("owner_worker_id"),
                      SqlValue::text_array(std::move(worker_ids)),
                      /*negated=*/true);
}

Expr filter_key(std::string topic, std::string subscription_name) {
  return Expr::both(topic_eq(std::move(topic)),
                    subscription_name_eq(std::move(subscription_name)));
}

Expr filter_key_mode(std::string topic, std::string subscription_name,
                     std::string mode) {
  return Expr::both(filter_key(std::move(topic), std::move(subscription_name)),
                    mode_eq(std::move(mode)));
}

Expr cursor_null_or_before(std::string cursor) {
  return Expr::either(Expr::is_null(column("cursor")),
                      cursor_before(std::move(cursor)));
}

// The cursor can only move forward. Advancing to "b" matches a stored NULL or "a", but not "b" or
// "c", so a repeated or late advance updates no row. The order is that of text: "10" comes before
// "9".
Expr filter_cursor_advance(std::string topic, std::string subscription_name,
                           std::string mode, std::string cursor) {
  return Expr::both(
      filter_key_mode(std::move(topic), std::move(subscription_name),
                      std::move(mode)),
      cursor_null_or_before(std::move(cursor)));
}

Expr filter_topic_active(std::string topic, bool active) {
  return Expr::both(topic_eq(std::move(topic)), active_eq(active));
}

// The NULL test matters most for an empty list, where NOT IN is true for every row and would take
// in subscriptions without an owner. With live workers {"w1"}, owner "w2" matches while "w1" and
// NULL do not; with none live, "w1" and "w2" both match and NULL still does not.
Expr filter_owner_absent(std::vector<std::string> live_workers) {
  return Expr::both(Expr::is_not_null(column("owner_worker_id")),
                    owner_worker_id_not_in(std::move(live_workers)));
}

// The cutoff spares recent rows: a subscription created at or after it stays, even if its owner is
// not in the list.
Expr filter_orphaned_before(std::vector<std::string> live_workers,
                            std::int64_t cutoff) {
  return Expr::both(filter_owner_absent(std::move(live_workers)),
                    created_at_before(cutoff));
}

// The name settles the order of subscriptions created in the same millisecond, which would
// otherwise be left to the engine.
std::vector<OrderTerm> order_by_created_at_asc_subscription_name_asc() {
  return {{column("created_at")}, {column("subscription_name")}};
}

}  // namespace topic_subscriptions

namespace topics {

std::vector<Expr> select_columns() {
  return columns_of(kTable, {"name", "mode", "retention_ms", "created_at"});
}

Expr name_eq(std::string name) {
  return eq(Expr::column(kTable, "name"), text(std::move(name)));
}

}  // namespace topics

}  // namespace tovrin::sql
