// SPDX-License-Identifier: Apache-2.0
// Reading PostgreSQL result rows by column name. The lock and token-bucket
// operations run fixed statements that take row locks and read their one
// row by name from a binary-format result; every other statement is read by
// position (sql_row.h). A failure carries its exact text as a storage error
// and nothing of the row survives it.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/storage/statements/rate_limits.h"

namespace tovrin::sql {

// One row of a result fetched in binary format. Borrowed: the result must
// outlive it.
struct PgRowRef {
  const PGresult* result;
  int row;
};

namespace named_row {

// The named column (the first one whose name is byte-for-byte equal) as
// owned text; fails when absent, NULL or not valid UTF-8.
Result<std::string> get_text_pg(PgRowRef row, std::string_view name);
// The named column as a big-endian 8-byte integer.
Result<std::int64_t> get_bigint_pg(PgRowRef row, std::string_view name);
// The named column as a big-endian 8-byte IEEE double.
Result<double> get_double_pg(PgRowRef row, std::string_view name);

}  // namespace named_row

namespace distributed_locks {

inline constexpr std::string_view kLockRowByNamePg =
    "SELECT lock_name, owner_id, acquired_at, expires_at FROM "
    "distributed_locks WHERE lock_name = $1 FOR UPDATE SKIP LOCKED";

// The lock row is the storage interface's LockInfo (side_records.h).
using LockRow = storage::LockInfo;

Result<LockRow> lock_row_by_name_pg(PgRowRef row);

}  // namespace distributed_locks

namespace rate_limits {

inline constexpr std::string_view kBucketRowByNamePg =
    "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM "
    "rate_limits WHERE key = $1 FOR UPDATE";

// BucketRow: the row the bucket statements write back (rate_limits.h).

Result<BucketRow> bucket_row_by_name_pg(PgRowRef row);

}  // namespace rate_limits

}  // namespace tovrin::sql
