// SPDX-License-Identifier: Apache-2.0
// The periodic-task registry of the SQLite backend: registration, listing,
// enabling, the due query of the scheduler's periodic duty and the schedule
// update after a firing. Each operation is one autocommit statement; cron
// parsing and next-run computation belong to the callers.
#include "core/storage/sql_common/delete_statements.h"
#include "core/storage/sql_common/worker_statements.h"
#include "core/storage/sqlite/backend.h"
#include "core/storage/sqlite/exec.h"

namespace tovrin::storage::sqlite {

namespace {

// Stores and reads periodic tasks, one statement to a call. Each method leases a connection,
// builds its statement for this dialect and runs it through the helpers of exec.h, holding the
// lease until the result is complete. Reads pass through periodic_rows; writes either turn the
// changed-row count into a bool or drop it.
constexpr sql::Dialect kDialect = sql::Dialect::kSqlite;

Result<std::vector<PeriodicEntry>> periodic_rows(SqliteConnection& conn,
                                                 const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  std::vector<PeriodicEntry> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    // One row that cannot be read fails the whole call, so callers never get a partial list.
    TOVRIN_ASSIGN_OR_RETURN(PeriodicEntry e,
                            sql::periodic_tasks::periodic_from_row(row));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Status SqliteBackend::register_periodic(const PeriodicEntry& entry) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  // The row count is dropped, so success does not tell the caller whether a row changed.
  TOVRIN_TRY(execute(*lease,
                     sql::periodic_tasks::register_periodic(kDialect, entry)));
  return ok_status();
}

Result<std::vector<PeriodicEntry>> SqliteBackend::list_periodic() const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  return periodic_rows(*lease, sql::periodic_tasks::select_all(kDialect));
}

Result<bool> SqliteBackend::delete_periodic(const std::string& name) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t removed,
      execute(*lease, sql::periodic_tasks::delete_by_name(kDialect, name)));
  // False means no row was removed for that name, which is not an error.
  return removed > 0;
}

Result<bool> SqliteBackend::set_periodic_enabled(const std::string& name,
                                                 bool enabled) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease, sql::periodic_tasks::update_enabled_by_name(
                          kDialect, name, enabled)));
  // SQLite counts the rows an UPDATE matched even when the value stays the same, so true does not
  // prove that the flag flipped.
  return changed > 0;
}

Result<std::vector<PeriodicEntry>> SqliteBackend::due_periodic_tasks(
    std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  // The caller's `now` goes into the query and no clock is read here. Nothing marks the returned
  // entries as fired; update_periodic_schedule is the separate call for that.
  return periodic_rows(*lease, sql::periodic_tasks::select_due(kDialect, now));
}

Status SqliteBackend::update_periodic_schedule(const std::string& name,
                                               std::int64_t last_run,
                                               std::int64_t next_run) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  // Both times go in with one statement, so they are stored together or not at all. A name that
  // matches no row still returns success.
  TOVRIN_TRY(execute(*lease,
                     sql::periodic_tasks::update_last_run_next_run_by_name(
                         kDialect, name, last_run, next_run)));
  return ok_status();
}

}  // namespace tovrin::storage::sqlite
