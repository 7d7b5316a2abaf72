// SPDX-License-Identifier: Apache-2.0
// SqlRow: one result row read by position, each cell a typed SqlValue (or a
// typed NULL). The getters convert what either backend returns into the
// record's field types: SQLite gives integers for booleans and any integer
// width, PostgreSQL gives int2/int4/int8/bool by column type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/sql_value.h"

namespace tovrin::sql {

class SqlRow {
 public:
  SqlRow() = default;
  explicit SqlRow(std::vector<SqlValue> cells) : cells_(std::move(cells)) {}

  // The cells back, for a reader that refills one buffer row after row.
  std::vector<SqlValue> release() && { return std::move(cells_); }

  std::size_t size() const { return cells_.size(); }
  const SqlValue& at(std::size_t i) const { return cells_[i]; }

  // Each fails with a storage error naming the position when the column is
  // missing, NULL where a value is required, of another type, or (for the
  // 32-bit getters) out of range. The optional forms read NULL as nullopt.
  Result<std::string> text(std::size_t i) const;
  Result<std::optional<std::string>> opt_text(std::size_t i) const;
  Result<std::int64_t> bigint(std::size_t i) const;
  Result<std::optional<std::int64_t>> opt_bigint(std::size_t i) const;
  Result<std::int32_t> integer(std::size_t i) const;
  Result<std::optional<std::int32_t>> opt_integer(std::size_t i) const;
  Result<bool> boolean(std::size_t i) const;
  Result<Bytes> bytes(std::size_t i) const;
  Result<std::optional<Bytes>> opt_bytes(std::size_t i) const;
  Result<double> real(std::size_t i) const;

 private:
  std::vector<SqlValue> cells_;
};

}  // namespace tovrin::sql
