// SPDX-License-Identifier: Apache-2.0
// The statements over `rate_limits`, one token bucket per key: the write
// of a bucket, its creation, its reads and the reader of a row.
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
// A new bucket, full (tokens = max_tokens), unless the key has one already
// (ON CONFLICT DO NOTHING); a conflicting insert of another transaction is
// waited for.
Statement insert_full_if_absent(Dialect dialect, std::string key,
                                double max_tokens, double refill_rate,
                                std::int64_t now);
// The read of a bucket by a taker: on PostgreSQL the row is locked FOR
// UPDATE, so the takers of one key wait for one another.
Statement select_by_key_for_update(Dialect dialect, std::string key);
Result<BucketRow> bucket_from_row(const SqlRow& row);

}  // namespace tovrin::sql::rate_limits
