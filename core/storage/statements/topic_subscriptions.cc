// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_subscriptions`.

#include "core/storage/statements/topic_subscriptions.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/topics.h"

namespace tovrin::sql::topic_subscriptions {

namespace {

// Builds the statements that register, read, pause, advance and delete topic subscriptions, and
// reads their rows back into SubEntry. Conditions are nested: the key filter is extended by mode,
// and that one by the cursor test, so a change to an inner piece reaches every statement built on
// it. Statements that move or single out a cursor are limited to rows in topics::kLogMode.
// Registration never writes the cursor; only the cursor update does. Reaping should enter through
// reap_orphaned(), which checks the worker list and works out the cutoff before the delete is
// built.
Expr text(std::string v) { return Expr::value(SqlValue::text(std::move(v))); }
Expr bigint(std::int64_t v) { return Expr::value(SqlValue::bigint(v)); }
Expr boolean(bool v) { return Expr::value(SqlValue::boolean(v)); }

}  // namespace

using detail::assign;
using detail::render_update;
using detail::render_upsert;

// subscription_from_row() reads these by index from 0 to 12, so a column added in the middle
// shifts every later read there.
std::vector<Expr> select_columns() {
  return detail::columns_of(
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
// Compares as text, not as a number: "10" sorts before "9". Cursors therefore advance properly
// only if ids sort as text in publish order. A NULL cursor does not match here, which is why
// cursor_null_or_before() exists.
Expr cursor_before(std::string cursor) {
  return Expr::compare(column("cursor"), CompareOp::kLt,
                       text(std::move(cursor)));
}
Expr owner_worker_id_not_in(std::vector<std::string> worker_ids) {
  return Expr::in_set(column("owner_worker_id"),
                      SqlValue::text_array(std::move(worker_ids)),
                      /*negated=*/true);
}

// The same two columns are the conflict target of the registering upsert, so this matches at most
// one row.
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

// Putting the cursor test into the UPDATE itself makes check and write one step. With "m3" stored,
// "m5" changes one row, while a repeated "m3" or a late "m2" changes none. Zero changed rows can
// also mean that the key is missing or is not a log subscription.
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

// Rows without an owner are excluded explicitly, so the result does not hang on how a negated set
// treats NULL.
Expr filter_owner_absent(std::vector<std::string> live_workers) {
  return Expr::both(Expr::is_not_null(column("owner_worker_id")),
                    owner_worker_id_not_in(std::move(live_workers)));
}

// Tests owner and age only. The durable column plays no part here; delete_orphaned_owned_before()
// adds that test itself.
Expr filter_orphaned_before(std::vector<std::string> live_workers,
                            std::int64_t cutoff) {
  return Expr::both(filter_owner_absent(std::move(live_workers)),
                    created_at_before(cutoff));
}

// The name breaks ties between subscriptions created in the same instant, which keeps the order of
// one topic's rows the same from read to read.
std::vector<OrderTerm> order_by_created_at_asc_subscription_name_asc() {
  return {{column("created_at")}, {column("subscription_name")}};
}

namespace {

// Lists the requested columns in the order given, which is also the order in which the caller must
// read them. Rows come back unsorted.
Statement select_by_mode(Dialect dialect,
                         std::initializer_list<std::string_view> names) {
  Select s{.table = kTable};
  for (std::string_view n : names) s.columns.push_back(column(n));
  s.where = mode_eq(std::string(topics::kLogMode));
  return render(s, dialect);
}

// No row means the key is absent or has another mode. For the cursor column this differs from one
// row holding NULL, which is a log subscription that has consumed nothing.
Statement select_one_by_key_mode(Dialect dialect, std::string_view name,
                                 std::string topic,
                                 std::string subscription_name) {
  Select s{.columns = {column(name)}, .table = kTable};
  s.where = filter_key_mode(std::move(topic), std::move(subscription_name),
                            std::string(topics::kLogMode));
  s.limit = 1;
  return render(s, dialect);
}

}  // namespace

Statement upsert_on_topic_subscription_name(Dialect dialect,
                                            const SubEntry& e) {
  // The cursor is left out on purpose: a new subscription starts without a position, whatever
  // e.cursor holds.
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
  // created_at and cursor are missing from this list, so registering again keeps the age and the
  // reading position. Optional values are assigned as explicit NULLs, unlike in the insert above:
  // a subscription stored with priority 5 and registered again without one ends up with NULL, not
  // 5.
  ins.conflict = OnConflict{
      {"topic", "subscription_name"},
      std::vector<Assignment>{
          assign("task_name", SqlValue::text(e.task_name)),
          assign("queue", SqlValue::text(e.queue)),
          // Registering a subscription again resumes it.
          assign("active", SqlValue::boolean(e.active)),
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
  // The cursor is needed twice, as the new value and in the condition. It is copied here and moved
  // only below; moving it here would leave the filter comparing with a moved-from string.
  Update u{.table = kTable, .set = {assign("cursor", SqlValue::text(cursor))}};
  u.where =
      filter_cursor_advance(std::move(topic), std::move(subscription_name),
                            std::string(topics::kLogMode), std::move(cursor));
  return render_update(u, dialect);
}

// Works for any mode and leaves the cursor alone, so a log subscription that is switched off and
// on again continues from its old position.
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
  s.order_by = order_by_created_at_asc_subscription_name_asc();
  return render(s, dialect);
}

Statement select_name_by_key_and_mode(Dialect dialect, std::string topic,
                                      std::string subscription_name) {
  return select_one_by_key_mode(dialect, "subscription_name", std::move(topic),
                                std::move(subscription_name));
}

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

Statement select_topic_cursor_by_mode(Dialect dialect) {
  return select_by_mode(dialect, {"topic", "cursor"});
}

// Yields one row per log subscription, including those with a NULL cursor. Callers looking for the
// lowest position must not skip the NULLs, since they stand for subscriptions that have read
// nothing.
Statement select_cursors_of_topic(Dialect dialect, std::string topic) {
  Select s{.columns = {column("cursor")}, .table = kTable};
  s.where = Expr::both(topic_eq(std::move(topic)),
                       mode_eq(std::string(topics::kLogMode)));
  return render(s, dialect);
}

std::int64_t reap_cutoff(std::int64_t now) {
  // A clock at 100000 gives 40000. A clock of -5 is raised to 0 first and gives -60000, a cutoff
  // that no row with a non-negative created_at falls below.
  return sat_sub(std::max<std::int64_t>(now, 0), kReapGraceMs);
}

std::optional<Statement> reap_orphaned(Dialect dialect,
                                       std::vector<std::string> live_workers,
                                       std::int64_t now) {
  // Has to come before the delete is built, as an empty negated set would match every owner. The
  // caller takes nullopt as nothing to run, not as a failure.
  if (live_workers.empty()) return std::nullopt;
  return delete_orphaned_owned_before(dialect, std::move(live_workers),
                                      reap_cutoff(now));
}

Statement delete_by_topic_and_subscription_name(Dialect dialect,
                                                std::string topic,
                                                std::string subscription_name) {
  return detail::delete_where(
      dialect, kTable,
      Expr::both(detail::text_eq(kTable, "topic", std::move(topic)),
                 detail::text_eq(kTable, "subscription_name",
                                 std::move(subscription_name))));
}

// All four conditions must hold: owned, owner not live, not durable, and created strictly before
// the cutoff. With live worker w1 and cutoff 40000, a non-durable row of w2 created at 39999 is
// deleted and one created at 40000 stays.
Statement delete_orphaned_owned_before(Dialect dialect, IdSet live_workers,
                                       std::int64_t cutoff) {
  return detail::delete_where(
      dialect, kTable,
      Expr::both(
          Expr::both(
              Expr::both(
                  Expr::is_not_null(detail::col(kTable, "owner_worker_id")),
                  detail::in_set(kTable, "owner_worker_id",
                                 std::move(live_workers), true)),
              // A durable subscription outlives the worker that registered
              // it, whether or not it names one.
              eq(column("durable"), boolean(false))),
          detail::bigint_cmp(kTable, "created_at", CompareOp::kLt, cutoff)));
}

// Optional columns go through the opt_ readers, so a NULL there becomes an empty optional. The
// first failed read returns its error and drops the entry.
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

}  // namespace tovrin::sql::topic_subscriptions
