// SPDX-License-Identifier: Apache-2.0
// The statements over `circuit_breakers`, one breaker state per task: the
// save of a whole state, the reads and the reader of a row.
#pragma once

#include <string>
#include <string_view>

#include "core/records/circuit_breaker_state.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::circuit_breakers {

inline constexpr std::string_view kTable = "circuit_breakers";

// Saves the whole state: REPLACE INTO on SQLite, an upsert on task_name on
// PostgreSQL. All 14 columns are always written, an absent instant as NULL,
// so that what is read back is what was saved on both dialects (a left-out
// column would keep its old value on PostgreSQL).
Statement save(Dialect dialect, const CircuitBreakerState& state);
// The 14 columns in record order.
Statement select_all(Dialect dialect);
Statement select_by_task_name(Dialect dialect, std::string task_name);
Result<CircuitBreakerState> breaker_from_row(const SqlRow& row);

}  // namespace tovrin::sql::circuit_breakers
