// SPDX-License-Identifier: Apache-2.0
// Worker and periodic-task registrations, reads and updates.

#include "core/storage/sql_common/worker_statements.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace {

// REPLACE INTO on SQLite; on PostgreSQL an upsert on `key` whose change set
// repeats the row, an absent optional value writing no assignment.
Statement register_row(Dialect dialect, std::string_view table,
                       std::string_view key, InsertRow row) {
  Insert ins{.table = table};
  // REPLACE deletes the conflicting row and inserts a new one, so a column missing from `row`
  // falls back to its default. The PostgreSQL branch updates in place and leaves such a column as
  // stored. A worker that had tags and registers again without them therefore loses them on SQLite
  // and keeps them on PostgreSQL.
  if (dialect == Dialect::kSqlite) {
    ins.replace = true;
    ins.rows.push_back(std::move(row));
    return render(ins, dialect);
  }
  // The assignments have to be built before the row is moved into the insert; in the other order
  // the loop would run over a moved-from row. The key column is among them and is simply assigned
  // the value it already has.
  std::vector<Assignment> set;
  for (const InsertEntry& e : row) set.push_back(detail::assign_opt(e.column, e.value));
  ins.rows.push_back(std::move(row));
  ins.conflict = OnConflict{{key}, std::move(set)};
  return detail::render_upsert(ins, dialect);
}

// The order of `names` becomes the order of the result columns, which the row readers below
// address by index.
std::vector<Expr> columns_of(std::string_view table,
                             std::initializer_list<std::string_view> names) {
  std::vector<Expr> out;
  for (std::string_view n : names) out.push_back(col(table, n));
  return out;
}

}  // namespace

namespace workers {

namespace {

// These fifteen names are the indexes 0 to 14 in worker_from_row. Add a column at the end and read
// it there; inserting one in the middle shifts each later read.
std::vector<Expr> select_list() {
  return columns_of(kTable, {"worker_id", "last_heartbeat", "queues", "status",
                             "tags", "resources", "resource_health", "threads",
                             "started_at", "hostname", "pid", "pool_type",
                             "sdk", "sdk_version", "registry_fingerprint"});
}

// Called with kLt and kGe, it splits the workers into two sets without overlap. For a cutoff of
// 5000, a heartbeat at 4999 falls in the first and one at 5000 in the second.
Statement ids_where(Dialect dialect, CompareOp op, std::int64_t cutoff) {
  Select s{.columns = {col(kTable, "worker_id")}, .table = kTable};
  s.where = Expr::compare(col(kTable, "last_heartbeat"), op,
                          Expr::value(SqlValue::bigint(cutoff)));
  return render(s, dialect);
}

}  // namespace

// Binds each column of select_list(), so on SQLite, where the old row is replaced, none of the
// columns read back is carried over from the earlier registration.
Statement register_worker(Dialect dialect, const WorkerRow& w) {
  return register_row(
      dialect, kTable, "worker_id",
      {{"worker_id", SqlValue::text(w.worker_id)},
       {"last_heartbeat", SqlValue::bigint(w.last_heartbeat)},
       {"queues", SqlValue::text(w.queues)},
       {"status", SqlValue::text(w.status)},
       {"tags", detail::opt_text(w.tags)},
       {"resources", detail::opt_text(w.resources)},
       {"resource_health", detail::opt_text(w.resource_health)},
       {"threads", SqlValue::integer(w.threads)},
       {"started_at", detail::opt_bigint(w.started_at)},
       {"hostname", detail::opt_text(w.hostname)},
       {"pid", detail::opt_integer(w.pid)},
       {"pool_type", detail::opt_text(w.pool_type)},
       {"sdk", detail::opt_text(w.sdk)},
       {"sdk_version", detail::opt_text(w.sdk_version)},
       {"registry_fingerprint", detail::opt_text(w.registry_fingerprint)}});
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

// Columns that registration binds through the opt_ helpers are read with the optional readers, so
// a missing value stays distinct from empty text or zero.
Result<WorkerRow> worker_from_row(const SqlRow& row) {
  WorkerRow w;
  TOVRIN_ASSIGN_OR_RETURN(w.worker_id, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(w.last_heartbeat, row.bigint(1));
  TOVRIN_ASSIGN_OR_RETURN(w.queues, row.text(2));
  TOVRIN_ASSIGN_OR_RETURN(w.status, row.text(3));
  TOVRIN_ASSIGN_OR_RETURN(w.tags, row.opt_text(4));
  TOVRIN_ASSIGN_OR_RETURN(w.resources, row.opt_text(5));
  TOVRIN_ASSIGN_OR_RETURN(w.resource_health, row.opt_text(6));
  TOVRIN_ASSIGN_OR_RETURN(w.threads, row.integer(7));
  TOVRIN_ASSIGN_OR_RETURN(w.started_at, row.opt_bigint(8));
  TOVRIN_ASSIGN_OR_RETURN(w.hostname, row.opt_text(9));
  TOVRIN_ASSIGN_OR_RETURN(w.pid, row.opt_integer(10));
  TOVRIN_ASSIGN_OR_RETURN(w.pool_type, row.opt_text(11));
  TOVRIN_ASSIGN_OR_RETURN(w.sdk, row.opt_text(12));
  TOVRIN_ASSIGN_OR_RETURN(w.sdk_version, row.opt_text(13));
  TOVRIN_ASSIGN_OR_RETURN(w.registry_fingerprint, row.opt_text(14));
  return w;
}

Statement select_ids_heartbeat_before(Dialect dialect, std::int64_t cutoff) {
  return ids_where(dialect, CompareOp::kLt, cutoff);
}

Statement select_ids_heartbeat_since(Dialect dialect, std::int64_t cutoff) {
  return ids_where(dialect, CompareOp::kGe, cutoff);
}

// An unknown worker changes no row: a heartbeat does not register anyone, so the caller has to
// look at the count to notice. An absent resource_health is written as NULL and clears the last
// report, unlike a registration on PostgreSQL, which keeps it.
Statement update_last_heartbeat_resource_health_by_worker_id(
    Dialect dialect, std::string worker_id, std::int64_t now,
    const std::optional<std::string>& resource_health) {
  Update u{.table = kTable,
           .set = {assign("last_heartbeat", SqlValue::bigint(now)),
                   assign("resource_health",
                          SqlValue::nullable_text(resource_health))}};
  u.where = text_eq(kTable, "worker_id", std::move(worker_id));
  return detail::render_update(u, dialect);
}

// Leaves last_heartbeat alone, so a change of status does not make a silent worker look recent to
// the heartbeat selections.
Statement update_status_by_worker_id(Dialect dialect, std::string worker_id,
                                     std::string status) {
  Update u{.table = kTable,
           .set = {assign("status", SqlValue::text(std::move(status)))}};
  u.where = text_eq(kTable, "worker_id", std::move(worker_id));
  return detail::render_update(u, dialect);
}

}  // namespace workers

namespace periodic_tasks {

namespace {

// The order matches the indexes in periodic_from_row. It includes last_run, which
// register_periodic does not bind.
std::vector<Expr> select_list() {
  return columns_of(kTable, {"name", "task_name", "cron_expr", "args",
                             "kwargs", "queue", "enabled", "last_run",
                             "next_run", "timezone"});
}

}  // namespace

// Without last_run in the row, registering again keeps the stored value on PostgreSQL and resets
// it to the column default on SQLite. Both enabled and next_run are overwritten, so a task
// switched off by update_enabled_by_name takes the entry's flag at its next registration.
Statement register_periodic(Dialect dialect, const PeriodicEntry& e) {
  return register_row(dialect, kTable, "name",
                      {{"name", SqlValue::text(e.name)},
                       {"task_name", SqlValue::text(e.task_name)},
                       {"cron_expr", SqlValue::text(e.cron_expr)},
                       {"args", detail::opt_bytes(e.args)},
                       {"kwargs", detail::opt_bytes(e.kwargs)},
                       {"queue", SqlValue::text(e.queue)},
                       {"enabled", SqlValue::boolean(e.enabled)},
                       {"next_run", SqlValue::bigint(e.next_run)},
                       {"timezone", detail::opt_text(e.timezone)}});
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_list(), .table = kTable}, dialect);
}

// A next_run equal to `now` is already due: at 1000, tasks at 900 and 1000 are selected and one at
// 1001 is not. A disabled task is left out however late it is. The result has no limit and no
// defined order.
Statement select_due(Dialect dialect, std::int64_t now) {
  Select s{.columns = select_list(), .table = kTable};
  s.where = Expr::both(
      eq(col(kTable, "enabled"), Expr::value(SqlValue::boolean(true))),
      Expr::compare(col(kTable, "next_run"), CompareOp::kLe,
                    Expr::value(SqlValue::bigint(now))));
  return render(s, dialect);
}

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

// Both times change in one statement, so no reader sees the new last_run beside the old next_run.
// The caller works out next_run; until it lies after the current time, select_due keeps returning
// the enabled task.
Statement update_last_run_next_run_by_name(Dialect dialect, std::string name,
                                           std::int64_t last_run,
                                           std::int64_t next_run) {
  Update u{.table = kTable,
           .set = {assign("last_run", SqlValue::bigint(last_run)),
                   assign("next_run", SqlValue::bigint(next_run))}};
  u.where = text_eq(kTable, "name", std::move(name));
  return detail::render_update(u, dialect);
}

// next_run is not moved. A task due at 1000 that was disabled and is enabled again at 5000 is
// therefore returned by the next select_due.
Statement update_enabled_by_name(Dialect dialect, std::string name,
                                 bool enabled) {
  Update u{.table = kTable,
           .set = {assign("enabled", SqlValue::boolean(enabled))}};
  u.where = text_eq(kTable, "name", std::move(name));
  return detail::render_update(u, dialect);
}

}  // namespace periodic_tasks

}  // namespace tovrin::sql
