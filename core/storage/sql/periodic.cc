// SPDX-License-Identifier: Apache-2.0
// The periodic-task registry on both SQL engines: registration, listing,
// enabling, the due query of the scheduler's periodic duty, the schedule
// update after a firing, and the firing of a slot (its job and the move of
// the schedule in one transaction). The others are one autocommit
// statement each; cron parsing and next-run computation belong to the
// callers.
#include "core/storage/new_job_check.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/shared_writes.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/periodic_tasks.h"

namespace tovrin::storage::sqlops {

namespace {


// Serves both list_periodic and due_periodic_tasks. Entries keep the order in which the statement
// returned the rows, and one row that fails to decode ends the call with its error, so a partial
// list is never returned.
Result<std::vector<PeriodicEntry>> periodic_rows(Session& conn,
                                                 const sql::Statement& st) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
  std::vector<PeriodicEntry> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(PeriodicEntry e,
                            sql::periodic_tasks::periodic_from_row(row));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Status SqlBackend::register_periodic(const PeriodicEntry& entry) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  // The row count from execute is dropped, so success tells only that the statement ran, not
  // whether it changed a row.
  TOVRIN_TRY(execute(*lease,
                     sql::periodic_tasks::register_periodic(dialect(), entry)));
  return ok_status();
}

Result<std::optional<std::string>> SqlBackend::registered_timezone(
    const PeriodicEntry& entry) const {
  // The table is read only on PostgreSQL and only for an entry that names no timezone. In the
  // other cases the entry's own value goes back without taking a connection, and on SQLite that
  // value may be empty.
  if (entry.timezone || dialect() != sql::Dialect::kPostgres) {
    return entry.timezone;
  }
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::periodic_tasks::select_timezone_by_name(dialect(),
                                                                 entry.name)));
  // A name with no row is not an error: the answer is an empty optional.
  if (rows.empty()) return std::optional<std::string>();
  return rows.front().opt_text(0);
}

Result<std::vector<PeriodicEntry>> SqlBackend::list_periodic() const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return periodic_rows(*lease, sql::periodic_tasks::select_all(dialect()));
}

Result<bool> SqlBackend::delete_periodic(const std::string& name) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t removed,
      execute(*lease, sql::periodic_tasks::delete_by_name(dialect(), name)));
  // False means that no row was deleted. A missing name is reported this way and not as an error.
  return removed > 0;
}

Result<bool> SqlBackend::set_periodic_enabled(const std::string& name,
                                                 bool enabled) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      execute(*lease, sql::periodic_tasks::update_enabled_by_name(
                          dialect(), name, enabled)));
  return changed > 0;
}

Result<std::vector<PeriodicEntry>> SqlBackend::due_periodic_tasks(
    std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  return periodic_rows(*lease, sql::periodic_tasks::select_due(dialect(), now));
}

Status SqlBackend::update_periodic_schedule(const std::string& name,
                                               std::int64_t last_run,
                                               std::int64_t next_run) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  // The count of changed rows is ignored, so a call that changed nothing still succeeds. No slot
  // is passed either; a caller that must not fire the same slot twice needs fire_periodic_slot.
  TOVRIN_TRY(execute(*lease,
                     sql::periodic_tasks::update_last_run_next_run_by_name(
                         dialect(), name, last_run, next_run)));
  return ok_status();
}

Result<std::optional<std::pair<Job, bool>>> SqlBackend::fire_periodic_slot(
    const std::string& name, std::int64_t slot, std::int64_t last_run,
    std::int64_t next_run, NewJob job) const {
  using Fired = std::optional<std::pair<Job, bool>>;
  if (!job.unique_key) {
    return CoreError::plain("the job of a periodic slot needs its unique key");
  }
  // Checked before the transaction opens, so a job that is refused leaves the schedule where it
  // was.
  TOVRIN_TRY(check_new_job(job));
  std::vector<NewJob> requests;
  requests.push_back(std::move(job));
  // Planned once, outside the retried lambda: the request has been moved from by now, and each try
  // must store the same planned job.
  const std::vector<PlannedJob> planned =
      jobs_from_requests(std::move(requests));
  return retry_unique_race("fire_periodic_slot", [&]() -> Result<Fired> {
    // Lease and transaction belong to one try. The lease ends with the lambda, so a further try
    // starts with a new checkout and a new transaction.
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    Session& conn = *lease;
    return with_transaction(conn, TxKind::kWrite, [&]() -> Result<Fired> {
      // The schedule moves first: on PostgreSQL its row lock holds a rival
      // worker's move until this commits, and that one then finds the
      // slot gone.
      TOVRIN_ASSIGN_OR_RETURN(
          std::int64_t moved,
          execute(conn, sql::periodic_tasks::move_schedule_from_slot(
                            dialect(), name, slot, last_run, next_run)));
      // Zero rows means the schedule no longer stands at this slot. If two workers fire slot 1000
      // with next run 1060, the first moves the row and the second matches nothing, so it returns
      // empty and stores no job.
      if (moved == 0) return Fired();
      // An error here leaves the transaction body before the commit, so the schedule move is
      // undone with it and the slot can fire again.
      TOVRIN_ASSIGN_OR_RETURN(UniqueAnswers answers,
                              store_unique_batch(conn, planned));
      // One request was planned, so there is one answer and front() is the one for this job.
      return Fired(std::move(answers.front()));
    });
  });
}

}  // namespace tovrin::storage::sqlops
