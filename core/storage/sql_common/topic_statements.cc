// SPDX-License-Identifier: Apache-2.0
// Topics, messages, deliveries and subscriptions: the inserts and upserts,
// the selects, the conditional updates of acknowledgement, release and
// cursor, and the row readers of the publish/subscribe tables.

#include "core/storage/sql_common/topic_statements.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/storage/sql_common/delete_statements.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql {

using detail::assign;
using detail::render_update;
using detail::render_upsert;

namespace topics {

// Both paths write kLogMode, so declaring a name whose row holds another mode turns that row into
// a log topic. created_at is bound in the inserted row only; leaving it out of the conflict list
// is what preserves the first declaration time.
Statement upsert_on_name(Dialect dialect, std::string name,
                         std::optional<std::int64_t> retention_ms,
                         std::int64_t now) {
  Insert ins{.table = kTable,
             .rows = {{{"name", SqlValue::text(std::move(name))},
                       {"mode", SqlValue::text(std::string(kLogMode))},
                       {"retention_ms", detail::opt_bigint(retention_ms)},
                       {"created_at", SqlValue::bigint(now)}}}};
  // The two retention bindings differ on purpose. The insert can leave an absent value to the
  // column default, but the update has to write an explicit NULL, or the old retention would
  // survive. A topic declared with 60000 and declared again with none ends up with NULL, not
  // 60000.
  ins.conflict = OnConflict{
      {"name"},
      std::vector<Assignment>{
          assign("mode", SqlValue::text(std::string(kLogMode))),
          assign("retention_ms", SqlValue::nullable_bigint(retention_ms))}};
  return render_upsert(ins, dialect);
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_columns(), .table = kTable}, dialect);
}

// ON CONFLICT (name) in the upsert needs a unique constraint on name, so the limit never hides a
// second match.
Statement select_by_name(Dialect dialect, std::string name) {
  Select s{.columns = select_columns(), .table = kTable};
  s.where = name_eq(std::move(name));
  s.limit = 1;
  return render(s, dialect);
}

// Reads by position, so the indexes 0 to 3 have to follow the order of select_columns(). A change
// to that list needs the same change here. The first failed read returns its error instead of a
// half-filled row.
Result<TopicRow> topic_from_row(const SqlRow& row) {
  TopicRow out;
  TOVRIN_ASSIGN_OR_RETURN(out.name, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(out.entry.mode, row.text(1));
  TOVRIN_ASSIGN_OR_RETURN(out.entry.retention_ms, row.opt_bigint(2));
  TOVRIN_ASSIGN_OR_RETURN(out.entry.created_at, row.bigint(3));
  return out;
}

}  // namespace topics

namespace topic_messages {

namespace {

// Common body of the three purge selections, which differ only in their condition and in whether
// the order matters.
Statement select_ids(Dialect dialect, Expr where, bool oldest_first,
                     std::int64_t budget) {
  Select s{.columns = {column_id()}, .table = kTable};
  s.where = std::move(where);
  // Order matters only when the budget decides which rows qualify. Trimming a topic has to take
  // the oldest ids first, while for the cursor and expiry selections every matching row may go, so
  // any subset within the budget will do and the sort is saved.
  if (oldest_first) s.order_by = order_by_id_asc();
  s.limit = budget;
  return render(s, dialect);
}

}  // namespace

// No conflict clause is set, so a row that breaks a uniqueness constraint makes the statement fail
// and the stored message is not overwritten.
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
  // The subscription name goes into the join and not into the WHERE clause. A message this
  // subscription never leased has no delivery row, and the left join keeps it with NULL delivery
  // columns; filtering on the name afterwards would drop exactly those messages.
  s.join = left_join_topic_deliveries(std::move(subscription_name));
  s.where = filter_leasable(std::move(topic), now);
  s.order_by = order_by_id_asc();
  // The limit applies after the filter, so it counts leasable messages and not scanned ones. With
  // limit 2 at now = 500, an acknowledged m1, a never leased m2 and an unacknowledged m3 whose
  // lease ends at 500 give m2 and m3.
  s.limit = limit;
  return render(s, dialect);
}

// Filtering and sorting use the same column, id, so a reader can page by passing the last id it
// received as the next cursor: no row is repeated, and no row already stored beyond that id is
// skipped.
Statement select_after_cursor(Dialect dialect, std::string topic,
                              const std::optional<std::string>& cursor,
                              std::int64_t limit) {
  Select s{.columns = select_columns(), .table = kTable};
  s.where = and_id_after(topic_eq(std::move(topic)), cursor);
  s.order_by = order_by_id_asc();
  s.limit = limit;
  return render(s, dialect);
}

// Uses the same condition as select_after_cursor, so the count is the backlog that paging from
// this cursor would return. An aggregate without GROUP BY yields exactly one row even when nothing
// matches, so the limit cuts nothing off.
Statement count_after_cursor(Dialect dialect, std::string topic,
                             const std::optional<std::string>& cursor) {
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

// One budget covers all topics together, so a topic with many expired messages can use up a whole
// round. At now = 1000 an expires_at of 1000 is selected and 1001 is not.
Statement select_ids_expired(Dialect dialect, std::int64_t now,
                             std::int64_t budget) {
  return select_ids(dialect, filter_expired(now), false, budget);
}

// The indexes follow select_columns(), not the column list of insert(). Metadata, notes and
// expires_at go through the optional readers because insert() accepts messages without them.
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

}  // namespace topic_messages

namespace topic_deliveries {

namespace {

// Builds the insert shared by both lease statements. It returns the unrendered Insert so that each
// caller renders it itself. The lease end is computed once, so a first lease and a repeated one
// store the same value: now = 1000 with visibility_ms = 30000 gives 31000 on either path.
Insert delivery_upsert(std::string topic, std::string subscription_name,
                       std::string message_id, std::int64_t now,
                       std::int64_t visibility_ms) {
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
  // The conflict target is the full delivery key, so each subscription has one row per message.
  // The attempts assignment adds to the stored count: a delivery at 2 goes to 3, where binding a
  // plain 1 as the insert does would restart the count at each lease.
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

// Carries no condition of its own, so it relies on the caller having just selected the message as
// leasable. Run on an acknowledged delivery, it would open that delivery again.
Statement upsert_on_topic_subscription_name_message_id(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id, std::int64_t now, std::int64_t visibility_ms) {
  return render_upsert(
      delivery_upsert(std::move(topic), std::move(subscription_name),
                      std::move(message_id), now, visibility_ms),
      dialect);
}

Statement lease_if_leasable(Dialect dialect, std::string topic,
                            std::string subscription_name,
                            std::string message_id, std::int64_t now,
                            std::int64_t visibility_ms) {
  // The text appended below works only because the rendered upsert ends with its DO UPDATE SET
  // list: the WHERE then belongs to that update, and RETURNING has to come last. Anything rendered
  // after the SET list would break the statement.
  Statement st = render_upsert(
      delivery_upsert(std::move(topic), std::move(subscription_name),
                      std::move(message_id), now, visibility_ms),
      dialect);
  // In the DO UPDATE branch the table name denotes the existing row, read
  // after any concurrent lease of the same key has committed.
  st.append(" WHERE ");
  // Suppose two workers try to lease m1 at now = 1000 for 30000 ms. The first inserts the row with
  // lease end 31000 and gets the id back. The second hits the conflict, finds a lease that is
  // still running, changes nothing and gets no row, so it must not deliver m1.
  lease_expired_unacked(now).write(st);
  st.append(" RETURNING ");
  st.identifier("message_id");
  return st;
}

// Requiring acked = false makes a repeated acknowledgement harmless: the first call changes one
// row, the second none. An unknown key also changes none, so the count alone does not tell these
// two cases apart. The lease end is not part of the condition, so an acknowledgement that arrives
// after it still counts while the delivery is unacknowledged.
Statement update_acked_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id) {
  Update u{.table = kTable, .set = {assign("acked", SqlValue::boolean(true))}};
  u.where =
      filter_delivery_key_acked(std::move(topic), std::move(subscription_name),
                                std::move(message_id), false);
  return render_update(u, dialect);
}

// Zero is at or before any current time, so the lease test sees the lease as run out. The acked =
// false condition keeps an acknowledged delivery from being touched.
Statement update_lease_expires_at_by_topic_subscription_name_message_id_acked(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string message_id) {
  Update u{.table = kTable,
           .set = {assign("lease_expires_at", SqlValue::bigint(0))}};
  u.where =
      filter_delivery_key_acked(std::move(topic), std::move(subscription_name),
                                std::move(message_id), false);
  return render_update(u, dialect);
}

// The delivery key holds one row per subscription and message, so each count is the number of
// subscriptions that acknowledged the message. For m1 acknowledged by two, m2 by none and m3 by
// one, the rows are (m1, 2) and (m3, 1); the caller has to read the missing m2 as zero.
Statement count_acked_per_message(Dialect dialect, std::string topic,
                                  std::vector<std::string> message_ids) {
  Select s{.columns = select_message_id_count(), .table = kTable};
  s.where = filter_topic_message_ids_acked(std::move(topic),
                                           std::move(message_ids), true);
  s.group_by = {column_message_id()};
  return render(s, dialect);
}

// The table has a row per delivered message, so without DISTINCT a subscription with 500
// deliveries would appear 500 times.
Statement select_topic_subscription_pairs(Dialect dialect) {
  return render(
      Select{.columns = select_columns(), .distinct = true, .table = kTable},
      dialect);
}

}  // namespace topic_deliveries

namespace topic_subscriptions {

namespace {

// Result columns come out in the order of `names`, and callers read them by that position. The
// rows have no defined order and no limit.
Statement select_by_mode(Dialect dialect,
                         std::initializer_list<std::string_view> names) {
  Select s{.table = kTable};
  for (std::string_view n : names) s.columns.push_back(column(n));
  s.where = mode_eq(std::string(kLogMode));
  return render(s, dialect);
}

// A subscription that exists in another mode gives no row, just like a missing one. The key is the
// conflict target of the registration upsert and therefore unique, so at most one row can match.
Statement select_one_by_key_mode(Dialect dialect, std::string_view name,
                                 std::string topic,
                                 std::string subscription_name) {
  Select s{.columns = {column(name)}, .table = kTable};
  s.where = filter_key_mode(std::move(topic), std::move(subscription_name),
                            std::string(kLogMode));
  s.limit = 1;
  return render(s, dialect);
}

}  // namespace

// Since active is bound only in the inserted row, a subscription that was switched off stays off
// when its worker registers again, even if the entry says active. Use
// update_active_by_topic_subscription_name to switch it on.
Statement upsert_on_topic_subscription_name(Dialect dialect,
                                            const SubEntry& e) {
  Insert ins{
      .table = kTable,
      .rows = {{{"topic", SqlValue::text(e.topic)},
                {"subscription_name", SqlValue::text(e.subscription_name)},
                {"task_name", SqlValue::text(e.task_name)},
                {"queue", SqlValue::text(e.queue)},
                {"active", SqlValue::boolean(e.active)},
                {"durable", SqlValue::boolean(e.durable)},
                {"owner_worker_id", detail::opt_text(e.owner_worker_id)},
                {"created_at", SqlValue::bigint(e.created_at)},
                {"priority", detail::opt_integer(e.priority)},
                {"max_retries", detail::opt_integer(e.max_retries)},
                {"timeout_ms", detail::opt_bigint(e.timeout_ms)},
                {"mode", SqlValue::text(e.mode)}}}};
  // Absent settings are bound as NULL here so that a new registration replaces the old settings
  // completely: a stored max_retries of 5 does not outlive an entry without one. The owner is
  // replaced in the same way.
  ins.conflict = OnConflict{
      {"topic", "subscription_name"},
      std::vector<Assignment>{
          assign("task_name", SqlValue::text(e.task_name)),
          assign("queue", SqlValue::text(e.queue)),
          assign("durable", SqlValue::boolean(e.durable)),
          assign("owner_worker_id", SqlValue::nullable_text(e.owner_worker_id)),
          assign("priority", SqlValue::nullable_integer(e.priority)),
          assign("max_retries", SqlValue::nullable_integer(e.max_retries)),
          assign("timeout_ms", SqlValue::nullable_bigint(e.timeout_ms)),
          assign("mode", SqlValue::text(e.mode))}};
  return render_upsert(ins, dialect);
}

Statement update_cursor_by_topic_subscription_name_mode_cursor(
    Dialect dialect, std::string topic, std::string subscription_name,
    std::string cursor) {
  // The cursor is needed twice, as the new value and in the comparison with the stored one. It
  // must be passed unmoved here, because the filter below moves from it; moving it here first
  // would leave the comparison with a moved-from string.
  Update u{.table = kTable, .set = {assign("cursor", SqlValue::text(cursor))}};
  // No changed row can mean a cursor that is not ahead of the stored one, a missing key or a
  // subscription that is not in log mode. Checking inside the update, without a separate read,
  // keeps a late, older commit from moving the cursor back.
  u.where =
      filter_cursor_advance(std::move(topic), std::move(subscription_name),
                            std::string(kLogMode), std::move(cursor));
  return render_update(u, dialect);
}

// Matches on the key alone, so it works for subscriptions of any mode. Setting the value already
// stored still counts as one changed row.
Statement update_active_by_topic_subscription_name(
    Dialect dialect, std::string topic, std::string subscription_name,
    bool active) {
  Update u{.table = kTable,
           .set = {assign("active", SqlValue::boolean(active))}};
  u.where = filter_key(std::move(topic), std::move(subscription_name));
  return render_update(u, dialect);
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_columns(), .table = kTable}, dialect);
}

Statement select_active_by_topic(Dialect dialect, std::string topic) {
  Select s{.columns = select_columns(), .table = kTable};
  s.where = filter_topic_active(std::move(topic), true);
  // Subscription names are unique within a topic, so the second sort key settles equal creation
  // times and the order is the same on each run.
  s.order_by = order_by_created_at_asc_subscription_name_asc();
  return render(s, dialect);
}

// Returns the name the caller already has, so the useful answer is whether a row comes back at
// all.
Statement select_name_by_key_and_mode(Dialect dialect, std::string topic,
                                      std::string subscription_name) {
  return select_one_by_key_mode(dialect, "subscription_name", std::move(topic),
                                std::move(subscription_name));
}

// Two empty outcomes have to be kept apart: no row means there is no such log subscription, while
// a row with a NULL cursor means one whose cursor has not been set yet.
Statement select_cursor(Dialect dialect, std::string topic,
                        std::string subscription_name) {
  return select_one_by_key_mode(dialect, "cursor", std::move(topic),
                                std::move(subscription_name));
}

Statement select_pairs_by_mode(Dialect dialect) {
  return select_by_mode(dialect, {"topic", "subscription_name"});
}

Statement select_cursors_by_mode(Dialect dialect) {
  return select_by_mode(dialect, {"topic", "subscription_name", "cursor"});
}

// Gives one row per log subscription, not per topic: three subscriptions on a topic give three
// rows. A caller that wants one position per topic has to combine them and decide what a NULL
// cursor among them means.
Statement select_topic_cursor_by_mode(Dialect dialect) {
  return select_by_mode(dialect, {"topic", "cursor"});
}

// The clamp comes before the subtraction, so now = 100000 gives 40000, and both 0 and -5 give
// -60000. With a negative cutoff, nothing created at 0 or later is old enough.
std::int64_t reap_cutoff(std::int64_t now) {
  return sat_sub(std::max<std::int64_t>(now, 0), kReapGraceMs);
}

std::optional<Statement> reap_orphaned(Dialect dialect,
                                       std::vector<std::string> live_workers,
                                       std::int64_t now) {
  if (live_workers.empty()) return std::nullopt;
  return delete_orphaned_owned_before(dialect, std::move(live_workers),
                                      reap_cutoff(now));
}

// Registration writes the first twelve of these columns; the cursor at index 12 comes from
// update_cursor_by_topic_subscription_name_mode_cursor and is empty until that has changed the
// row.
Result<SubEntry> subscription_from_row(const SqlRow& row) {
  SubEntry e;
  TOVRIN_ASSIGN_OR_RETURN(e.topic, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(e.subscription_name, row.text(1));
  TOVRIN_ASSIGN_OR_RETURN(e.task_name, row.text(2));
  TOVRIN_ASSIGN_OR_RETURN(e.queue, row.text(3));
  TOVRIN_ASSIGN_OR_RETURN(e.active, row.boolean(4));
  TOVRIN_ASSIGN_OR_RETURN(e.durable, row.boolean(5));
  TOVRIN_ASSIGN_OR_RETURN(e.owner_worker_id, row.opt_text(6));
  TOVRIN_ASSIGN_OR_RETURN(e.created_at, row.bigint(7));
  TOVRIN_ASSIGN_OR_RETURN(e.priority, row.opt_integer(8));
  TOVRIN_ASSIGN_OR_RETURN(e.max_retries, row.opt_integer(9));
  TOVRIN_ASSIGN_OR_RETURN(e.timeout_ms, row.opt_bigint(10));
  TOVRIN_ASSIGN_OR_RETURN(e.mode, row.text(11));
  TOVRIN_ASSIGN_OR_RETURN(e.cursor, row.opt_text(12));
  return e;
}

}  // namespace topic_subscriptions

}  // namespace tovrin::sql
