// SPDX-License-Identifier: Apache-2.0
// The insert-only history on both SQL engines: execution metrics, task
// log lines and replay records, with their reads. Each record gets a fresh
// UUIDv7 id and the clock reading of the operation that writes it; each
// operation is one autocommit statement.
#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/replay_history.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"
#include "core/uuid7.h"

namespace tovrin::storage::sqlops {

namespace {
}  // namespace

// Writes history records and reads them back, in three insert-and-select pairs over metrics, log
// lines and replays. A writer copies its arguments into an entry struct, stamps it, and only then
// leases a session and runs one insert, so the lease is not held while the entry is built. A
// reader leases a session, runs one select and leaves the decoding to the from_rows of that
// table's statement module. The calls share no state beyond the backend's session source and
// clock, and need no order among themselves. An error from the lease or the statement goes
// straight back to the caller.
Status SqlBackend::record_metric(const std::string& task_name,
                                    const std::string& job_id,
                                    std::int64_t wall_time_ns,
                                    std::int64_t memory_bytes, bool succeeded,
                                    const std::optional<std::string>& ns) const {
  MetricEntry m;
  m.id = new_uuid_v7();
  m.task_name = task_name;
  m.job_id = job_id;
  m.wall_time_ns = wall_time_ns;
  m.memory_bytes = memory_bytes;
  m.succeeded = succeeded;
  // Read before session() is called, so time spent waiting for a lease does not push the recorded
  // time later.
  m.recorded_at = now();
  m.namespace_ = ns;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::task_metrics::insert(dialect(), m)));
  return ok_status();
}

// The optional task name and namespace go into the statement as they are, so the filtering is done
// in SQL. There is no limit here: the size of the result depends on `since` and the two filters
// alone.
Result<std::vector<MetricEntry>> SqlBackend::get_metrics(
    const std::optional<std::string>& task_name, std::int64_t since,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::task_metrics::select_recorded_since(dialect(), since,
                                                             task_name, ns)));
  return sql::task_metrics::from_rows(rows);
}

Status SqlBackend::write_task_log(const std::string& job_id,
                                     const std::string& task_name,
                                     const std::string& level,
                                     const std::string& message,
                                     const std::optional<std::string>& extra,
                                     const std::optional<std::string>& ns) const {
  // The level is stored as the text given, with no check against a set of levels, and the job id
  // is not looked up before the insert.
  LogEntry l;
  l.id = new_uuid_v7();
  l.job_id = job_id;
  l.task_name = task_name;
  l.level = level;
  l.message = message;
  l.extra = extra;
  l.logged_at = now();
  l.namespace_ = ns;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::task_logs::insert(dialect(), l)));
  return ok_status();
}

Result<std::vector<LogEntry>> SqlBackend::get_task_logs(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::task_logs::select_by_job_id(dialect(), job_id, ns)));
  return sql::task_logs::from_rows(rows);
}

// Unlike get_task_logs, this reads across jobs, so it passes on a lower time bound and a row
// limit. Both reach the statement unchanged; a zero or negative limit is not handled here.
Result<std::vector<LogEntry>> SqlBackend::query_task_logs(
    const std::optional<std::string>& task_name,
    const std::optional<std::string>& level, std::int64_t since,
    std::int64_t limit, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::task_logs::select_logged_since(
                        dialect(), since, task_name, level, ns, limit)));
  return sql::task_logs::from_rows(rows);
}

Status SqlBackend::record_replay(
    const std::string& original_job_id, const std::string& replay_job_id,
    const std::optional<Bytes>& original_result,
    const std::optional<Bytes>& replay_result,
    const std::optional<std::string>& original_error,
    const std::optional<std::string>& replay_error) const {
  // Both outcomes are stored side by side as given: the results and errors are optional and
  // independent, and nothing here compares them or requires one to be present. The entry carries
  // no namespace, unlike metrics and log lines.
  ReplayHistoryEntry r;
  r.id = new_uuid_v7();
  r.original_job_id = original_job_id;
  r.replay_job_id = replay_job_id;
  r.replayed_at = now();
  r.original_result = original_result;
  r.replay_result = replay_result;
  r.original_error = original_error;
  r.replay_error = replay_error;
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::replay_history::insert(dialect(), r)));
  return ok_status();
}

// Looks up by the original job only; passing the id of a replay finds just the replays made of
// that replay.
Result<std::vector<ReplayHistoryEntry>> SqlBackend::get_replay_history(
    const std::string& original_job_id) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::replay_history::select_by_original_job_id_oldest_first(
                        dialect(), original_job_id)));
  return sql::replay_history::from_rows(rows);
}

}  // namespace tovrin::storage::sqlops
