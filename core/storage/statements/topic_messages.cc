// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_messages`.

#include "core/storage/statements/topic_messages.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/topic_deliveries.h"

namespace tovrin::sql::topic_messages {

namespace {

// Builds the SQL over a topic's message log and turns result rows back into records; the functions
// only render a Statement for the given dialect and keep no state, so running them in order is the
// caller's part. Small condition pieces are combined into the WHERE of each read. Lease reads join
// one subscription's deliveries, while cursor reads compare ids with a position. Purging takes two
// steps: a select_ids function yields a bounded batch of ids, then delete_id_in removes that
// batch.
Expr text(std::string v) { return Expr::value(SqlValue::text(std::move(v))); }
Expr bigint(std::int64_t v) { return Expr::value(SqlValue::bigint(v)); }

}  // namespace

// Positions matter more than names here: message_from_row() reads by index, so adding or moving a
// column means changing both together.
std::vector<Expr> select_columns() {
  return detail::columns_of(kTable, {"id", "topic", "payload", "metadata",
                                     "notes", "created_at", "expires_at"});
}

Expr min_created_at() { return Expr::aggregate("min", column_created_at()); }

Expr topic_eq(std::string topic) {
  return eq(column_topic(), text(std::move(topic)));
}
Expr id_up_to(std::string cursor) {
  return Expr::compare(column_id(), CompareOp::kLe, text(std::move(cursor)));
}
// Exact complement of id_up_to(): with the cursor at "m5", message "m5" counts as read and "m6" is
// the first one still to come.
Expr id_after(std::string cursor) {
  return Expr::compare(column_id(), CompareOp::kGt, text(std::move(cursor)));
}
Expr expires_at_up_to(std::int64_t now) {
  return Expr::compare(column_expires_at(), CompareOp::kLe, bigint(now));
}
Expr id_in(std::vector<std::string> ids) {
  return Expr::in_set(column_id(), SqlValue::text_array(std::move(ids)));
}

Expr filter_topic_id_up_to(std::string topic, std::string cursor) {
  return Expr::both(topic_eq(std::move(topic)), id_up_to(std::move(cursor)));
}

Expr filter_expired(std::int64_t now) {
  return Expr::both(Expr::is_not_null(column_expires_at()),
                    expires_at_up_to(now));
}

// Usable only in a Select that also carries left_join_topic_deliveries(), because the second half
// tests columns of the joined delivery row.
Expr filter_leasable(std::string topic, std::int64_t now) {
  return Expr::both(topic_eq(std::move(topic)),
                    topic_deliveries::absent_or_lease_expired(now));
}

Expr and_id_after(Expr condition, const std::optional<std::string>& cursor) {
  // The term is dropped for an absent cursor because comparing id with NULL is never true in SQL,
  // and a subscription that has read nothing would then get no messages.
  if (!cursor) return condition;
  return Expr::both(std::move(condition), id_after(*cursor));
}

// The subscription name belongs in the ON condition. Tested in WHERE, it would discard the
// messages that have no delivery row yet, which are the ones never leased.
LeftJoin left_join_topic_deliveries(std::string subscription_name) {
  return LeftJoin{topic_deliveries::kTable, topic_deliveries::join_on_message(
                                                std::move(subscription_name))};
}

// Age is judged by id, not by created_at, so this is oldest first only as long as newer messages
// get ids that sort higher.
std::vector<OrderTerm> order_by_id_asc() { return {{column_id()}}; }

namespace {

Statement select_ids(Dialect dialect, Expr where, bool oldest_first,
                     std::int64_t budget) {
  Select s{.columns = {column_id()}, .table = kTable};
  s.where = std::move(where);
  // Order matters when the budget cuts the result short: from ids a, b, c, d a budget of 2 must
  // give a and b. The cursor and expiry selections skip the sort, since every row they match
  // qualifies equally.
  if (oldest_first) s.order_by = order_by_id_asc();
  s.limit = budget;
  return render(s, dialect);
}

}  // namespace

// No conflict clause is set, so a row that breaks a unique key makes the statement fail instead of
// replacing the stored message.
Statement insert(Dialect dialect, const MessageRow& row) {
  Insert ins{.table = kTable,
             .rows = {{{"id", SqlValue::text(row.id)},
                       {"topic", SqlValue::text(row.topic)},
                       {"payload", SqlValue::bytes(row.payload)},
                       {"metadata", detail::opt_text(row.metadata)},
                       {"notes", detail::opt_text(row.notes)},
                       {"created_at", SqlValue::bigint(row.created_at)},
                       {"expires_at", detail::opt_bigint(row.expires_at)}}}};
  return render(ins, dialect);
}

Statement select_undelivered_for_subscription(Dialect dialect,
                                              std::string topic,
                                              std::string subscription_name,
                                              std::int64_t now,
                                              std::int64_t limit) {
  Select s{.columns = select_columns(), .table = kTable};
  s.join = left_join_topic_deliveries(std::move(subscription_name));
  s.where = filter_leasable(std::move(topic), now);
  s.order_by = order_by_id_asc();
  s.limit = limit;
  return render(s, dialect);
}

Statement select_after_cursor(Dialect dialect, std::string topic,
                              const std::optional<std::string>& cursor,
                              std::int64_t limit) {
  Select s{.columns = select_columns(), .table = kTable};
  s.where = and_id_after(topic_eq(std::move(topic)), cursor);
  s.order_by = order_by_id_asc();
  s.limit = limit;
  return render(s, dialect);
}

Statement count_after_cursor(Dialect dialect, std::string topic,
                             const std::optional<std::string>& cursor) {
  // Aggregates without GROUP BY give one row even when nothing matches: a count of 0 and a NULL
  // minimum. Readers must therefore take the second column as optional.
  Select s{.columns = {Expr::count_star(), min_created_at()}, .table = kTable};
  s.where = and_id_after(topic_eq(std::move(topic)), cursor);
  s.limit = 1;
  return render(s, dialect);
}

Statement select_ids_by_topic_oldest_first(Dialect dialect, std::string topic,
                                           std::int64_t budget) {
  return select_ids(dialect, topic_eq(std::move(topic)), true, budget);
}

Statement select_ids_by_topic_up_to(Dialect dialect, std::string topic,
                                    std::string cursor, std::int64_t budget) {
  return select_ids(dialect,
                    filter_topic_id_up_to(std::move(topic), std::move(cursor)),
                    false, budget);
}

Statement select_ids_expired(Dialect dialect, std::int64_t now,
                             std::int64_t budget) {
  return select_ids(dialect, filter_expired(now), false, budget);
}

// Looks only at messages still stored. After a purge the result can be lower than the topic's head
// in topic_heads, or NULL.
Statement select_max_id(Dialect dialect, std::string topic) {
  Select s;
  s.columns = {Expr::aggregate("max", column_id())};
  s.table = kTable;
  s.where = topic_eq(std::move(topic));
  return render(s, dialect);
}

Statement delete_id_in(Dialect dialect, IdSet ids) {
  return detail::delete_by_set(dialect, kTable, "id", std::move(ids));
}

// The first column that cannot be read ends the function with its error, so a partly filled row is
// never returned.
Result<MessageRow> message_from_row(const SqlRow& row) {
  MessageRow out;
  TOVRIN_ASSIGN_OR_RETURN(out.id, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(out.topic, row.text(1));
  TOVRIN_ASSIGN_OR_RETURN(out.payload, row.bytes(2));
  TOVRIN_ASSIGN_OR_RETURN(out.metadata, row.opt_text(3));
  TOVRIN_ASSIGN_OR_RETURN(out.notes, row.opt_text(4));
  TOVRIN_ASSIGN_OR_RETURN(out.created_at, row.bigint(5));
  TOVRIN_ASSIGN_OR_RETURN(out.expires_at, row.opt_bigint(6));
  return out;
}

}  // namespace tovrin::sql::topic_messages
