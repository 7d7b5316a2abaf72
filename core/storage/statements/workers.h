// SPDX-License-Identifier: Apache-2.0
// The statements over `workers`, one row per running worker with its
// heartbeat: registration (REPLACE INTO on SQLite, an upsert on PostgreSQL
// whose change set leaves an absent optional value's column as it was),
// the reads, the heartbeat and status updates and the deletes; and the
// reader of a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::workers {

inline constexpr std::string_view kTable = "workers";

// One `workers` row in column order: the storage interface's WorkerRow
// (side_records.h).
using WorkerRow = storage::WorkerRow;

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
Statement delete_by_worker_id(Dialect dialect, std::string worker_id);
// The stale workers of the set that are still stale at the cutoff, with
// RETURNING workers.worker_id: the caller reports exactly the rows removed,
// not a worker that sent a heartbeat after it was selected.
Statement delete_ids_in_with_heartbeat_before(Dialect dialect, IdSet worker_ids,
                                              std::int64_t cutoff);

}  // namespace tovrin::sql::workers
