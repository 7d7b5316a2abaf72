// SPDX-License-Identifier: Apache-2.0
// The statements over `rate_limits` and the reader of its rows.

#include "core/storage/statements/rate_limits.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::rate_limits {

using detail::col;

// Builds the statements that store one token bucket per key, and reads a bucket back from a row.
// On PostgreSQL a taker creates the bucket if absent, reads it under a lock and writes the new
// state back in one transaction; SQLite has a plain read of its own. The refill arithmetic is left
// to the caller. Both selects list their columns in the order bucket_from_row expects.
Statement write_bucket(Dialect dialect, const BucketRow& b) {
  return detail::write_whole_row(
      dialect, kTable, "key",
      {{"key", SqlValue::text(b.key)},
       {"tokens", SqlValue::real(b.tokens)},
       {"max_tokens", SqlValue::real(b.max_tokens)},
       {"refill_rate", SqlValue::real(b.refill_rate)},
       {"last_refill", SqlValue::bigint(b.last_refill)}});
}

Statement select_by_key_sqlite(std::string key) {
  Select s{.columns = {col(kTable, "key"), col(kTable, "tokens"),
                       col(kTable, "max_tokens"), col(kTable, "refill_rate"),
                       col(kTable, "last_refill")},
           .table = kTable};
  s.where = detail::text_eq(kTable, "key", std::move(key));
  s.limit = 1;
  return render(s, Dialect::kSqlite);
}

Statement insert_full_if_absent(Dialect dialect, std::string key,
                                double max_tokens, double refill_rate,
                                std::int64_t now) {
  Insert ins{.table = kTable,
             .rows = {{{"key", SqlValue::text(std::move(key))},
                       {"tokens", SqlValue::real(max_tokens)},
                       {"max_tokens", SqlValue::real(max_tokens)},
                       {"refill_rate", SqlValue::real(refill_rate)},
                       {"last_refill", SqlValue::bigint(now)}}}};
  // No assignments means an existing bucket is left untouched: a key with 3 of 10 tokens left
  // stays at 3 and is not refilled.
  ins.conflict = OnConflict{{"key"}, std::nullopt};
  return render(ins, dialect);
}

Statement select_by_key_for_update(Dialect dialect, std::string key) {
  Select s{.columns = {col(kTable, "key"), col(kTable, "tokens"),
                       col(kTable, "max_tokens"), col(kTable, "refill_rate"),
                       col(kTable, "last_refill")},
           .table = kTable};
  s.where = detail::text_eq(kTable, "key", std::move(key));
  s.limit = 1;
  // The lock lasts until the transaction ends, so write_bucket must run in the same one; otherwise
  // two takers could both read the last token and spend it. A missing row locks nothing, which is
  // why insert_full_if_absent has to come first.
  s.lock = RowLock::kForUpdate;
  return render(s, dialect);
}

// Reads by position. The three middle columns are all reals, so swapping them in a select would go
// unnoticed here.
Result<BucketRow> bucket_from_row(const SqlRow& row) {
  BucketRow b;
  TOVRIN_ASSIGN_OR_RETURN(b.key, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(b.tokens, row.real(1));
  TOVRIN_ASSIGN_OR_RETURN(b.max_tokens, row.real(2));
  TOVRIN_ASSIGN_OR_RETURN(b.refill_rate, row.real(3));
  TOVRIN_ASSIGN_OR_RETURN(b.last_refill, row.bigint(4));
  return b;
}

}  // namespace tovrin::sql::rate_limits
