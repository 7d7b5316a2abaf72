// SPDX-License-Identifier: Apache-2.0
// The statements over `queue_state`, the paused queues: a row per paused
// queue, written by a pause and deleted by a resume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::queue_state {

inline constexpr std::string_view kTable = "queue_state";

// Pauses a queue (paused true, paused_at now). SQLite writes the whole row
// with REPLACE INTO; PostgreSQL upserts on queue_name. A second pause moves
// paused_at.
Statement pause(Dialect dialect, std::string queue_name, std::int64_t now);
// queue_name of every paused queue, in no set order.
Statement select_paused_names(Dialect dialect);
// Resumes a queue.
Statement delete_by_queue_name(Dialect dialect, std::string queue_name);

}  // namespace tovrin::sql::queue_state
