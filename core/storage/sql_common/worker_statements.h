// SPDX-License-Identifier: Apache-2.0
// The catalogue of statements over the two small registries: `workers` (one
// row per running worker with its heartbeat) and `periodic_tasks` (one row
// per cron-scheduled task). Registration is REPLACE INTO on SQLite and an
// upsert on PostgreSQL whose change set leaves an absent optional value's
// column as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/periodic.h"
#include "core/result.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

namespace workers {

inline constexpr std::string_view kTable = "workers";

// One `workers` row in column order.
struct WorkerRow {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string queues;
  std::string status = "active";
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  bool operator==(const WorkerRow&) const = default;
};

Statement register_worker(Dialect dialect, const WorkerRow& row);
Statement select_all(Dialect dialect);
Result<WorkerRow> worker_from_row(const SqlRow& row);
// Workers whose heartbeat is older than the cutoff / at or after it: the
// two split the table without overlap.
Statement select_ids_heartbeat_before(Dialect dialect, std::int64_t cutoff);
Statement select_ids_heartbeat_since(Dialect dialect, std::int64_t cutoff);
// Always rewrites resource_health (NULL without a report).
Statement update_last_heartbeat_resource_health_by_worker_id(
    Dialect dialect, std::string worker_id, std::int64_t now,
    const std::optional<std::string>& resource_health);
// "active" or "draining".
Statement update_status_by_worker_id(Dialect dialect, std::string worker_id,
                                     std::string status);

}  // namespace workers

namespace periodic_tasks {

inline constexpr std::string_view kTable = "periodic_tasks";

// The nine inserted columns (last_run is never inserted).
Statement register_periodic(Dialect dialect, const PeriodicEntry& entry);
// The 10 columns in PeriodicEntry order.
Statement select_all(Dialect dialect);
// Enabled tasks whose next_run is at or before `now`.
Statement select_due(Dialect dialect, std::int64_t now);
Result<PeriodicEntry> periodic_from_row(const SqlRow& row);
Statement update_last_run_next_run_by_name(Dialect dialect, std::string name,
                                           std::int64_t last_run,
                                           std::int64_t next_run);
Statement update_enabled_by_name(Dialect dialect, std::string name,
                                 bool enabled);

}  // namespace periodic_tasks

}  // namespace tovrin::sql
