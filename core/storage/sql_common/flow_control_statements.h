// SPDX-License-Identifier: Apache-2.0
// The catalogue of statements over the flow-control tables that decide
// whether work may be dispatched: `queue_state` (paused queues),
// `rate_limits` (token buckets) and `circuit_breakers`. SQLite writes whole
// rows with REPLACE INTO; PostgreSQL upserts on the table's key.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/circuit_breaker_state.h"
#include "core/result.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

namespace queue_state {

inline constexpr std::string_view kTable = "queue_state";

// Pauses a queue (paused true, paused_at now). A second pause moves
// paused_at; resuming deletes the row (delete_statements.h).
Statement pause(Dialect dialect, std::string queue_name, std::int64_t now);
// queue_name of every paused queue, in no set order.
Statement select_paused_names(Dialect dialect);

}  // namespace queue_state

namespace rate_limits {

inline constexpr std::string_view kTable = "rate_limits";

struct BucketRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  std::int64_t last_refill = 0;
  bool operator==(const BucketRow&) const = default;
};

// Writes the bucket back. SQLite: REPLACE INTO, inside the transaction that
// read it. PostgreSQL: ON CONFLICT (key) DO UPDATE of all five columns,
// inside the transaction that locked the row.
Statement write_bucket(Dialect dialect, const BucketRow& bucket);
// The SQLite read of a bucket (at most one row). PostgreSQL reads buckets
// with its own locking statement.
Statement select_by_key_sqlite(std::string key);
Result<BucketRow> bucket_from_row(const SqlRow& row);

}  // namespace rate_limits

namespace circuit_breakers {

inline constexpr std::string_view kTable = "circuit_breakers";

// Saves the whole state. All 14 columns are always written, an absent
// instant as NULL, so that what is read back is what was saved on both
// dialects (a left-out column would keep its old value on PostgreSQL).
Statement save(Dialect dialect, const CircuitBreakerState& state);
// The 14 columns in record order.
Statement select_all(Dialect dialect);
Statement select_by_task_name(Dialect dialect, std::string task_name);
Result<CircuitBreakerState> breaker_from_row(const SqlRow& row);

}  // namespace circuit_breakers

}  // namespace tovrin::sql
