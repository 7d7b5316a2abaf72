// SPDX-License-Identifier: Apache-2.0
// The worker registry on both SQL engines: registration, heartbeats,
// status, the live and full listings and the dead-worker reap. The reap
// deletes only workers still stale at its cutoff and reports exactly the
// rows it deleted (DELETE ... RETURNING), not what it first selected.
#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/workers.h"
#include "core/storage/worker_reaper.h"

namespace tovrin::storage::sqlops {

namespace {

Result<std::vector<std::string>> first_column(
    const std::vector<sql::SqlRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Status SqlBackend::register_worker(
    const WorkerRegistration& registration) const {
  WorkerRow row = registration;
  const std::int64_t now = this->now();
  row.last_heartbeat = now;
  row.status = std::string(worker_status_text(WorkerStatus::kActive));
  row.started_at = now;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::workers::register_worker(dialect(), row)));
  return ok_status();
}

Status SqlBackend::worker_heartbeat(
    const std::string& worker_id,
    const std::optional<std::string>& resource_health) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(
      *lease, sql::workers::update_last_heartbeat_resource_health_by_worker_id(
                  dialect(), worker_id, now, resource_health)));
  return ok_status();
}

Status SqlBackend::renew_worker(
    const WorkerRegistration& worker,
    const std::optional<std::string>& resource_health) const {
  // The time is read once a session is in hand: a wait for one must not
  // age the heartbeat it writes.
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t renewed,
      execute(*lease,
              sql::workers::update_last_heartbeat_resource_health_by_worker_id(
                  dialect(), worker.worker_id, now, resource_health)));
  if (renewed > 0) return ok_status();
  // Reaped while it stalled: registered again. A reap in between deletes
  // only rows still stale, never this fresh one.
  WorkerRow row = worker;
  row.last_heartbeat = now;
  row.status = std::string(worker_status_text(WorkerStatus::kActive));
  row.started_at = now;
  row.resource_health = resource_health;
  TOVRIN_TRY(execute(*lease, sql::workers::register_worker(dialect(), row)));
  return ok_status();
}

Status SqlBackend::set_worker_status(const std::string& worker_id,
                                        WorkerStatus status) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::workers::update_status_by_worker_id(
                                 dialect(), worker_id,
                                 std::string(worker_status_text(status)))));
  return ok_status();
}

Result<std::vector<WorkerRow>> SqlBackend::list_workers() const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query(*lease, sql::workers::select_all(dialect())));
  std::vector<WorkerRow> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(WorkerRow w, sql::workers::worker_from_row(row));
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<std::string>> SqlBackend::list_live_workers(
    std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::workers::select_ids_heartbeat_since(dialect(), cutoff)));
  return first_column(rows);
}

Result<std::vector<std::string>> SqlBackend::reap_dead_workers() const {
  const std::int64_t cutoff = sat_sub(now(), worker_dead_after_ms());
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> stale,
      query(conn, sql::workers::select_ids_heartbeat_before(conn.dialect(), cutoff)));
  if (stale.empty()) return std::vector<std::string>();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, first_column(stale));
  // The heartbeat test is repeated: a worker that came back in between
  // stays, and is not reported.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> deleted,
      query(conn, sql::workers::delete_ids_in_with_heartbeat_before(
                      conn.dialect(), std::move(ids), cutoff)));
  return first_column(deleted);
}

Status SqlBackend::unregister_worker(const std::string& worker_id) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease,
                     sql::workers::delete_by_worker_id(dialect(), worker_id)));
  return ok_status();
}

}  // namespace tovrin::storage::sqlops
