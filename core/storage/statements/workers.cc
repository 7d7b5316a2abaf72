// SPDX-License-Identifier: Apache-2.0
// Worker registrations, reads, heartbeat and status updates and deletes.

#include "core/storage/statements/workers.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::workers {

using detail::assign;
using detail::col;
using detail::text_eq;

namespace {

// Builds the SQL for the worker table and turns a result row back into a WorkerRow. The column
// order given here is the contract between select_all and worker_from_row: the latter reads by
// position, 0 for worker_id up to 14 for registry_fingerprint, so a column added, dropped or moved
// has to change in both. The statement functions run nothing and read no clock; ids, times and
// cutoffs come from their arguments.
std::vector<Expr> select_list() {
  return detail::columns_of(
      kTable,
      {"worker_id", "last_heartbeat", "queues", "status", "tags", "resources",
       "resource_health", "threads", "started_at", "hostname", "pid",
       "pool_type", "sdk", "sdk_version", "registry_fingerprint"});
}

// Shared by the two heartbeat selects, which differ in `op` alone. The result has the single
// column worker_id, so its rows do not fit worker_from_row.
Statement ids_where(Dialect dialect, CompareOp op, std::int64_t cutoff) {
  Select s{.columns = {col(kTable, "worker_id")}, .table = kTable};
  s.where = Expr::compare(col(kTable, "last_heartbeat"), op,
                          Expr::value(SqlValue::bigint(cutoff)));
  return render(s, dialect);
}

}  // namespace

// Each value is paired with its column name, so the order here need not follow select_list, but a
// new column has to be added here as well or a registration will not store it.
Statement register_worker(Dialect dialect, const WorkerRow& w) {
  return detail::write_whole_row(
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

// The accessor follows the column's nullability: the plain forms for required columns, the opt_
// forms for those a registration may leave empty. The first column that fails to read ends the
// function with its error, and no partial row comes back.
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

// Strictly less: with a cutoff of 1000 a heartbeat of 999 is selected, while one of exactly 1000
// falls to select_ids_heartbeat_since.
Statement select_ids_heartbeat_before(Dialect dialect, std::int64_t cutoff) {
  return ids_where(dialect, CompareOp::kLt, cutoff);
}

Statement select_ids_heartbeat_since(Dialect dialect, std::int64_t cutoff) {
  return ids_where(dialect, CompareOp::kGe, cutoff);
}

Statement update_last_heartbeat_resource_health_by_worker_id(
    Dialect dialect, std::string worker_id, std::int64_t now,
    const std::optional<std::string>& resource_health) {
  Update u{.table = kTable,
           .set = {assign("last_heartbeat", SqlValue::bigint(now)),
                   assign("resource_health",
                          SqlValue::nullable_text(resource_health))}};
  // UPDATE creates no row, so a heartbeat for an id that was deleted or never registered changes
  // nothing.
  u.where = text_eq(kTable, "worker_id", std::move(worker_id));
  return detail::render_update(u, dialect);
}

Statement update_status_by_worker_id(Dialect dialect, std::string worker_id,
                                     std::string status) {
  Update u{.table = kTable,
           .set = {assign("status", SqlValue::text(std::move(status)))}};
  u.where = text_eq(kTable, "worker_id", std::move(worker_id));
  return detail::render_update(u, dialect);
}

Statement delete_by_worker_id(Dialect dialect, std::string worker_id) {
  return detail::delete_by_text(dialect, kTable, "worker_id",
                                std::move(worker_id));
}

// The age test is part of the DELETE itself. With ids {a, b}, cutoff 1000 and heartbeats 900 and
// 1200, only a is deleted and returned.
Statement delete_ids_in_with_heartbeat_before(Dialect dialect, IdSet worker_ids,
                                              std::int64_t cutoff) {
  Statement st = detail::delete_where(
      dialect, kTable,
      Expr::both(detail::in_set(kTable, "worker_id", std::move(worker_ids)),
                 detail::bigint_cmp(kTable, "last_heartbeat", CompareOp::kLt,
                                    cutoff)));
  // RETURNING has to follow the WHERE clause, so it is appended once delete_where has rendered the
  // statement.
  st.append(" RETURNING ");
  write_list(st, {col(kTable, "worker_id")});
  return st;
}

}  // namespace tovrin::sql::workers
