// SPDX-License-Identifier: Apache-2.0
// The statements over `periodic_tasks`, one row per cron-scheduled task:
// registration (an upsert that keeps the stored next run of an unchanged
// schedule or past a recorded firing), the reads, the updates of a run and
// of the enabled flag and the delete; and the reader of a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/periodic.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::periodic_tasks {

inline constexpr std::string_view kTable = "periodic_tasks";

// The insert of all ten columns (absent ones and last_run as NULL), or over
// a stored row one upsert that replaces every column but last_run (kept:
// it records the slots already fired) and next_run, which follows
// registered_next_run: the stored one stands for an unchanged schedule
// (expression and zone) or when a firing recorded in last_run already
// reached the entry's next_run. On PostgreSQL an entry without a zone
// keeps the stored zone, and its schedule is then unchanged when its
// expression is.
Statement register_periodic(Dialect dialect, const PeriodicEntry& entry);
// The 10 columns in PeriodicEntry order.
Statement select_all(Dialect dialect);
// The stored zone of the task `name`: one row, or none for no task.
Statement select_timezone_by_name(Dialect dialect, std::string name);
// Enabled tasks whose next_run is at or before `now`.
Statement select_due(Dialect dialect, std::int64_t now);
Result<PeriodicEntry> periodic_from_row(const SqlRow& row);
Statement update_last_run_next_run_by_name(Dialect dialect, std::string name,
                                           std::int64_t last_run,
                                           std::int64_t next_run);
// Sets last_run and next_run only on the enabled row whose next_run is
// still `slot`: one row changed, or none.
Statement move_schedule_from_slot(Dialect dialect, std::string name,
                                  std::int64_t slot, std::int64_t last_run,
                                  std::int64_t next_run);
Statement update_enabled_by_name(Dialect dialect, std::string name,
                                 bool enabled);
Statement delete_by_name(Dialect dialect, std::string name);

}  // namespace tovrin::sql::periodic_tasks
