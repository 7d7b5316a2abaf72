// SPDX-License-Identifier: Apache-2.0
// The statements over `rate_limits`, one token bucket per key: the write
// of a bucket, its SQLite read and the reader of a row. PostgreSQL reads
// buckets with its own locking statement beside its engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql::rate_limits {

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
// The SQLite read of a bucket (at most one row).
Statement select_by_key_sqlite(std::string key);
Result<BucketRow> bucket_from_row(const SqlRow& row);

}  // namespace tovrin::sql::rate_limits
