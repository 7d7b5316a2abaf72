// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_deliveries`.

#include "core/storage/statements/topic_deliveries.h"

#include <utility>

#include "core/clock.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/topic_messages.h"

namespace tovrin::sql::topic_deliveries {

namespace {

// Builds the conditions and statements that drive a delivery through its states: leased,
// acknowledged, or released for another lease. A delivery is keyed by topic, subscription and
// message id. Leasing upserts that key with a new lease end, and the settling updates then match
// the key while `acked` is false, optionally also the token the lease stored. Larger conditions
// are composed from the small ones, so a change to a small one reaches every statement built on
// it.
Expr text(std::string v) { return Expr::value(SqlValue::text(std::move(v))); }
Expr bigint(std::int64_t v) { return Expr::value(SqlValue::bigint(v)); }
Expr boolean(bool v) { return Expr::value(SqlValue::boolean(v)); }

}  // namespace

using detail::assign;
using detail::render_update;
using detail::render_upsert;

std::vector<Expr> select_columns() {
  return detail::columns_of(kTable, {"topic", "subscription_name"});
}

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
// Inclusive: a lease that ends at 1000 has run out when `now` is 1000. A released delivery holds 0
// and so matches any `now` from 0 on.
Expr lease_expires_at_up_to(std::int64_t now) {
  return Expr::compare(column_lease_expires_at(), CompareOp::kLe, bigint(now));
}
// Compares columns of two tables, so it is only valid in a query that also brings in
// `topic_messages`; the same holds for message_id_eq_message_id.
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

// Fixes the subscription inside the join condition. In an outer join this keeps messages that the
// subscription has no delivery for, whereas the same test in the WHERE would remove them.
Expr join_on_message(std::string subscription_name) {
  return Expr::both(
      topic_and_subscription_name_match(std::move(subscription_name)),
      message_id_eq_message_id());
}

Expr lease_expired_unacked(std::int64_t now) {
  return Expr::both(acked_eq(false), lease_expires_at_up_to(now));
}

// After an outer join, a NULL message_id means the message has no delivery row yet. Otherwise the
// row must be unacknowledged with its lease run out, so acknowledged messages and running leases
// are both left out.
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

Expr filter_delivery_key_acked(std::string topic, std::string subscription_name,
                               std::string message_id, bool acked) {
  return Expr::both(
      filter_delivery_key(std::move(topic), std::move(subscription_name),
                          std::move(message_id)),
      acked_eq(acked));
}

// Names no subscription, so it covers the deliveries of these messages to every subscription of
// the topic.
Expr filter_topic_message_ids(std::string topic, std::vector<std::string> ids) {
  return Expr::both(topic_eq(std::move(topic)), message_id_in(std::move(ids)));
}

Expr filter_topic_message_ids_acked(std::string topic,
                                    std::vector<std::string> ids, bool acked) {
  return Expr::both(filter_topic_message_ids(std::move(topic), std::move(ids)),
                    acked_eq(acked));
}

// The addition happens in the database on the stored value, so the caller need not read the count
// first: a stored 2 becomes 3.
Expr attempts_plus_bind(std::int32_t increment) {
  return Expr::sum(column_attempts(),
                   Expr::value(SqlValue::integer(increment)));
}

namespace {

Insert delivery_upsert(std::string topic, std::string subscription_name,
                       std::string message_id, std::int64_t now,
                       std::int64_t visibility_ms) {
  // With now 1000 and visibility 30000 the lease ends at 31000. Saturating matters for huge
  // visibilities: a sum that wrapped to a negative number would look like a lease already run out.
  const std::int64_t lease_end = sat_add(now, visibility_ms);
  Insert ins{.table = kTable,
             .rows = {{{"topic", SqlValue::text(std::move(topic))},
                       {"subscription_name",
                        SqlValue::text(std::move(subscription_name))},
                       {"message_id", SqlValue::text(std::move(message_id))},
                       {"acked", SqlValue::boolean(false)},
                       {"attempts", SqlValue::integer(1)},
                       {"lease_expires_at", SqlValue::bigint(lease_end)},
                       {"delivered_at", SqlValue::bigint(now)}}}};
  // The conflict target repeats the three key columns and needs a unique constraint over exactly
  // these in the table. The update list by itself sets no condition on the existing row;
  // lease_if_leasable adds one after rendering.
  ins.conflict =
      OnConflict{{"topic", "subscription_name", "message_id"},
                 std::vector<Assignment>{
                     assign("acked", SqlValue::boolean(false)),
                     Assignment{"attempts", attempts_plus_bind(1)},
                     assign("lease_expires_at", SqlValue::bigint(lease_end)),
                     assign("delivered_at", SqlValue::bigint(now))}};
  return ins;
}

}  // namespace

Statement upsert_on_topic_subscription_name_message_id(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::int64_t now, std::int64_t visibility_ms) {
  return render_upsert(
      delivery_upsert(std::move(topic), std::move(subscription_name),
                      std::move(message_id), now, visibility_ms),
      dialect);
}

// Extends the shared upsert with a token, a condition on the update and a RETURNING clause. With
// now 1000, an unacknowledged row whose lease ends at 900 is taken over and its id returned; one
// ending at 5000 is left alone and gives no row. No row is thus a normal outcome, meaning the
// message was not leased.
Statement lease_if_leasable(Dialect dialect, std::string topic,
                            std::string subscription_name,
                            std::string message_id, std::int64_t now,
                            std::int64_t visibility_ms,
                            std::string lease_token) {
  Insert ins = delivery_upsert(std::move(topic), std::move(subscription_name),
                               std::move(message_id), now, visibility_ms);
  // The token goes into both the inserted row and the update list. Were it missing from the
  // update, a retaken delivery would keep the previous holder's token, and that holder could still
  // settle it. It is copied here because the next statement moves it.
  ins.rows[0].push_back({"lease_token", SqlValue::text(lease_token)});
  ins.conflict->update->push_back(
      assign("lease_token", SqlValue::text(std::move(lease_token))));
  Statement st = render_upsert(ins, dialect);
  // In the DO UPDATE branch the table name denotes the existing row, read
  // after any concurrent lease of the same key has committed.
  st.append(" WHERE ");
  // Only the conflicting row is tested; a new key is inserted without this check. The text is
  // appended to the rendered upsert, so it relies on that ending with the update's SET list.
  lease_expired_unacked(now).write(st);
  st.append(" RETURNING ");
  st.identifier("message_id");
  return st;
}

namespace {

// The unacknowledged delivery of the key, held by `lease_token` when one is
// given.
Expr settle_target(std::string topic, std::string subscription_name,
                   std::string message_id,
                   std::optional<std::string> lease_token) {
  // Requiring `acked` to be false makes a repeated acknowledgement, or a release after one, change
  // no row.
  Expr key =
      filter_delivery_key_acked(std::move(topic), std::move(subscription_name),
                                std::move(message_id), false);
  // Without a token the key alone decides. With one, a holder whose delivery was leased again
  // under a new token no longer matches. The lease end is not tested, so a late holder can still
  // settle until its token is replaced or cleared.
  if (!lease_token) return key;
  return Expr::both(std::move(key),
                    eq(column_lease_token(), text(std::move(*lease_token))));
}

}  // namespace

Statement update_acked_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::optional<std::string> lease_token) {
  Update u{.table = kTable,
           .set = {assign("acked", SqlValue::boolean(true)),
                   assign("lease_token", SqlValue::null(SqlType::kText))}};
  u.where = settle_target(std::move(topic), std::move(subscription_name),
                          std::move(message_id), std::move(lease_token));
  return render_update(u, dialect);
}

// Leaves `acked` false, which together with a lease end of 0 satisfies lease_expired_unacked. The
// attempt count rises only at the next lease: a delivery released at attempts 2 is leased again as
// 3.
Statement update_lease_expires_at_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::optional<std::string> lease_token) {
  // Clearing the token ends the holder's claim: a second release with the same token compares
  // against NULL and changes nothing.
  Update u{.table = kTable,
           .set = {assign("lease_expires_at", SqlValue::bigint(0)),
                   assign("lease_token", SqlValue::null(SqlType::kText))}};
  u.where = settle_target(std::move(topic), std::move(subscription_name),
                          std::move(message_id), std::move(lease_token));
  return render_update(u, dialect);
}

// Counts across subscriptions: if two have acknowledged message a and none message b, the only row
// is (a, 2). The caller has to take a missing id as zero.
Statement count_acked_per_message(Dialect dialect, std::string topic,
                                  std::vector<std::string> message_ids) {
  Select s{.columns = select_message_id_count(), .table = kTable};
  s.where = filter_topic_message_ids_acked(std::move(topic),
                                           std::move(message_ids), true);
  // message_id is selected next to COUNT(*), so it must be the grouping column.
  s.group_by = {column_message_id()};
  return render(s, dialect);
}

// Derived from deliveries alone, so a subscription without any delivery row does not appear;
// several deliveries to one subscription give a single pair.
Statement select_topic_subscription_pairs(Dialect dialect) {
  return render(
      Select{.columns = select_columns(), .distinct = true, .table = kTable},
      dialect);
}

// Removes the deliveries of these messages for all subscriptions, acknowledged or not.
Statement delete_message_id_in(Dialect dialect, IdSet message_ids) {
  return detail::delete_by_set(dialect, kTable, "message_id",
                               std::move(message_ids));
}

}  // namespace tovrin::sql::topic_deliveries
