// SPDX-License-Identifier: Apache-2.0
// Periodic-task registrations, reads, updates and the delete.

#include "core/storage/statements/periodic_tasks.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::periodic_tasks {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace {

// Builds the SQL for the periodic_tasks table and turns its rows back into PeriodicEntry values. A
// builder describes an Insert, Select or Update and hands it to a renderer for the dialect; the
// caller gets a Statement to run. This select list and periodic_from_row are tied by column
// position alone, so a change to one needs the same change in the other. Registration and the run
// updates meet in last_run and next_run: the updates record a firing there, and the upsert reads
// both to decide whether the stored next run survives.
std::vector<Expr> select_list() {
  return detail::columns_of(
      kTable, {"name", "task_name", "cron_expr", "args", "kwargs", "queue",
               "enabled", "last_run", "next_run", "timezone"});
}

}  // namespace

Statement register_periodic(Dialect dialect, const PeriodicEntry& e) {
  auto value = [](SqlValue v) { return Expr::value(std::move(v)); };
  // On PostgreSQL a registration without a zone keeps the stored one; on
  // SQLite it clears it.
  const bool keeps_zone = dialect == Dialect::kPostgres && !e.timezone;
  // In the DO UPDATE branch the table name denotes the stored row.
  const Expr stored_next = col(kTable, "next_run");
  // Compares the text and not its meaning: the same schedule written with an extra space counts as
  // changed.
  const Expr same_cron =
      eq(col(kTable, "cron_expr"), value(SqlValue::text(e.cron_expr)));
  // Three cases: a kept zone leaves only the expression to compare, a given zone must equal the
  // stored one, and a zone about to be cleared must already be NULL. The last needs IS NULL, since
  // "= NULL" is never true in SQL.
  const Expr same_schedule =
      keeps_zone ? same_cron
      : e.timezone
          ? Expr::both(same_cron, eq(col(kTable, "timezone"),
                                     value(SqlValue::text(*e.timezone))))
          : Expr::both(same_cron, Expr::is_null(col(kTable, "timezone")));
  const Expr next = value(SqlValue::bigint(e.next_run));
  // With an entry next_run of 1500, a stored last_run of 2000 keeps the stored next run, so a slot
  // already passed is not scheduled again; a last_run of 1000 does not. The null test makes a task
  // that has never fired a plain false.
  const Expr fired_since =
      Expr::both(Expr::is_not_null(col(kTable, "last_run")),
                 Expr::compare(col(kTable, "last_run"), CompareOp::kGe, next));
  // registered_next_run: the stored next run stands for an unchanged
  // schedule (due and unfired, or later than the caller's clock read), and
  // wherever a firing since reached the new one.
  const Expr keep_stored = Expr::either(same_schedule, fired_since);
  Insert ins{
      .table = kTable,
      .rows = {
          {{"name", SqlValue::text(e.name)},
           {"task_name", SqlValue::text(e.task_name)},
           {"cron_expr", SqlValue::text(e.cron_expr)},
           {"args", SqlValue::nullable_bytes(e.args)},
           {"kwargs", SqlValue::nullable_bytes(e.kwargs)},
           {"queue", SqlValue::text(e.queue)},
           {"enabled", SqlValue::boolean(e.enabled)},
           {"next_run", SqlValue::bigint(e.next_run)},
           {"timezone", SqlValue::nullable_text(e.timezone)},
           {"last_run", SqlValue::nullable_bigint(std::nullopt)}}}};
  // Every other column but last_run (and on PostgreSQL an unnamed zone) is
  // replaced, absent values as NULL: no old args survive a registration.
  // last_run stays, the record of the slots already fired that the rule
  // above reads.
  std::vector<Assignment> change{
      assign("task_name", SqlValue::text(e.task_name)),
      assign("cron_expr", SqlValue::text(e.cron_expr)),
      assign("args", SqlValue::nullable_bytes(e.args)),
      assign("kwargs", SqlValue::nullable_bytes(e.kwargs)),
      assign("queue", SqlValue::text(e.queue)),
      assign("enabled", SqlValue::boolean(e.enabled))};
  // Leaving the column out of the SET list is what preserves the stored zone. This must follow the
  // same flag as same_schedule, or the comparison would judge a zone other than the one the row
  // ends up with.
  if (!keeps_zone) {
    change.push_back(assign("timezone", SqlValue::nullable_text(e.timezone)));
  }
  // The choice is made inside the statement, against the row as it stands when updated, so no
  // separate read can go stale. SET expressions see the old row, so assigning cron_expr above does
  // not disturb the comparison. Example: same schedule, stored next_run 1000, entry 1600: the row
  // stays at 1000 and the overdue slot is still found by select_due.
  change.push_back(Assignment{"next_run",
                              Expr::case_when(keep_stored, stored_next, next)});
  // The conflict target needs a unique index or primary key on name.
  ins.conflict = OnConflict{{"name"}, std::move(change)};
  return detail::render_upsert(ins, dialect);
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

// A task stored without a zone still gives a row, holding NULL, which is how it differs from an
// unknown name.
Statement select_timezone_by_name(Dialect dialect, std::string name) {
  Select s{.columns = detail::columns_of(kTable, {"timezone"}),
           .table = kTable};
  s.where = text_eq(kTable, "name", std::move(name));
  return render(s, dialect);
}

// Reading claims nothing: a row stays due until its next_run is moved or it is disabled. No order
// is requested, so callers can't rely on the earliest slot coming first.
Statement select_due(Dialect dialect, std::int64_t now) {
  Select s{.columns = select_list(), .table = kTable};
  s.where = Expr::both(
      eq(col(kTable, "enabled"), Expr::value(SqlValue::boolean(true))),
      Expr::compare(col(kTable, "next_run"), CompareOp::kLe,
                    Expr::value(SqlValue::bigint(now))));
  return render(s, dialect);
}

// The indexes are positions in select_list. The opt_ getters go with the columns that may be NULL:
// args, kwargs, last_run and timezone.
Result<PeriodicEntry> periodic_from_row(const SqlRow& row) {
  PeriodicEntry e;
  TOVRIN_ASSIGN_OR_RETURN(e.name, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(e.task_name, row.text(1));
  TOVRIN_ASSIGN_OR_RETURN(e.cron_expr, row.text(2));
  TOVRIN_ASSIGN_OR_RETURN(e.args, row.opt_bytes(3));
  TOVRIN_ASSIGN_OR_RETURN(e.kwargs, row.opt_bytes(4));
  TOVRIN_ASSIGN_OR_RETURN(e.queue, row.text(5));
  TOVRIN_ASSIGN_OR_RETURN(e.enabled, row.boolean(6));
  TOVRIN_ASSIGN_OR_RETURN(e.last_run, row.opt_bigint(7));
  TOVRIN_ASSIGN_OR_RETURN(e.next_run, row.bigint(8));
  TOVRIN_ASSIGN_OR_RETURN(e.timezone, row.opt_text(9));
  return e;
}

// Matches on the name alone, so it overwrites whatever schedule is stored, even one moved since
// the caller read it. move_schedule_from_slot is the conditional form.
Statement update_last_run_next_run_by_name(Dialect dialect, std::string name,
                                           std::int64_t last_run,
                                           std::int64_t next_run) {
  Update u{.table = kTable,
           .set = {assign("last_run", SqlValue::bigint(last_run)),
                   assign("next_run", SqlValue::bigint(next_run))}};
  u.where = text_eq(kTable, "name", std::move(name));
  return detail::render_update(u, dialect);
}

// A compare-and-set on next_run. If two schedulers both read slot 1000 and the first moves it to
// 1060, the second matches no row, so the changed-row count tells a caller whether it won the
// slot. A task disabled since the read is not moved either.
Statement move_schedule_from_slot(Dialect dialect, std::string name,
                                  std::int64_t slot, std::int64_t last_run,
                                  std::int64_t next_run) {
  Update u{.table = kTable,
           .set = {assign("last_run", SqlValue::bigint(last_run)),
                   assign("next_run", SqlValue::bigint(next_run))}};
  u.where = Expr::both(
      Expr::both(
          text_eq(kTable, "name", std::move(name)),
          eq(col(kTable, "next_run"), Expr::value(SqlValue::bigint(slot)))),
      eq(col(kTable, "enabled"), Expr::value(SqlValue::boolean(true))));
  return detail::render_update(u, dialect);
}

// Leaves next_run alone: a task disabled with next_run 1000 and enabled again at 5000 is due at
// once.
Statement update_enabled_by_name(Dialect dialect, std::string name,
                                 bool enabled) {
  Update u{.table = kTable,
           .set = {assign("enabled", SqlValue::boolean(enabled))}};
  u.where = text_eq(kTable, "name", std::move(name));
  return detail::render_update(u, dialect);
}

Statement delete_by_name(Dialect dialect, std::string name) {
  return detail::delete_by_text(dialect, kTable, "name", std::move(name));
}

}  // namespace tovrin::sql::periodic_tasks
