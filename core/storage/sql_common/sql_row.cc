// SPDX-License-Identifier: Apache-2.0
// Positional getters of a result row.

#include "core/storage/sql_common/sql_row.h"

#include <limits>

namespace tovrin::sql {

namespace {

// Reads cells of a result row by position and turns type mismatches into storage errors that name
// the column. The optional getters do the bounds, NULL and type checks, and most required getters
// call them and then reject NULL. The integer getters form a chain in which the narrower forms
// build on opt_bigint. NULL is tested before the type, so a NULL cell of whatever declared type
// reads as nullopt.
CoreError cell_error(std::size_t i, std::string_view what) {
  return CoreError::storage("column " + std::to_string(i) + ": " +
                            std::string(what));
}

// These three types share the 64-bit storage that as_int reads, so a boolean column can also be
// read as a number.
bool is_integral(SqlType t) {
  return t == SqlType::kBigInt || t == SqlType::kInt || t == SqlType::kBool;
}

}  // namespace

Result<std::optional<std::string>> SqlRow::opt_text(std::size_t i) const {
  if (i >= cells_.size()) return cell_error(i, "not present in the row");
  const SqlValue& c = cells_[i];
  if (c.is_null()) return std::optional<std::string>();
  if (c.type() == SqlType::kText) return std::optional(c.as_text());
  return cell_error(i, "expected text");
}

// An error from opt_text is passed on unchanged, so only a NULL in a valid position gets the
// message added here. The string is moved out of the local result, sparing a second copy.
Result<std::string> SqlRow::text(std::size_t i) const {
  auto v = opt_text(i);
  if (!v.ok()) return std::move(v).error();
  if (!v->has_value()) return cell_error(i, "unexpected NULL");
  return std::move(**v);
}

Result<std::optional<std::int64_t>> SqlRow::opt_bigint(std::size_t i) const {
  if (i >= cells_.size()) return cell_error(i, "not present in the row");
  const SqlValue& c = cells_[i];
  if (c.is_null()) return std::optional<std::int64_t>();
  if (is_integral(c.type())) return std::optional(c.as_int());
  return cell_error(i, "expected an integer");
}

Result<std::int64_t> SqlRow::bigint(std::size_t i) const {
  auto v = opt_bigint(i);
  if (!v.ok()) return std::move(v).error();
  if (!v->has_value()) return cell_error(i, "unexpected NULL");
  return **v;
}

// Reads at 64 bits first and narrows only after the range check, because the cast alone would
// silently change the value: 2147483648 is refused, 2147483647 passes.
Result<std::optional<std::int32_t>> SqlRow::opt_integer(std::size_t i) const {
  auto v = opt_bigint(i);
  if (!v.ok()) return std::move(v).error();
  if (!v->has_value()) return std::optional<std::int32_t>();
  const std::int64_t x = **v;
  if (x < std::numeric_limits<std::int32_t>::min() ||
      x > std::numeric_limits<std::int32_t>::max()) {
    return cell_error(i, "integer out of 32-bit range");
  }
  return std::optional(static_cast<std::int32_t>(x));
}

Result<std::int32_t> SqlRow::integer(std::size_t i) const {
  auto v = opt_integer(i);
  if (!v.ok()) return std::move(v).error();
  if (!v->has_value()) return cell_error(i, "unexpected NULL");
  return **v;
}

// Goes through bigint, so integers are accepted as booleans: 0 is false and anything else, such as
// 2 or -1, is true.
Result<bool> SqlRow::boolean(std::size_t i) const {
  auto v = bigint(i);
  if (!v.ok()) return std::move(v).error();
  return *v != 0;
}

Result<std::optional<Bytes>> SqlRow::opt_bytes(std::size_t i) const {
  if (i >= cells_.size()) return cell_error(i, "not present in the row");
  const SqlValue& c = cells_[i];
  if (c.is_null()) return std::optional<Bytes>();
  if (c.type() == SqlType::kBytes) return std::optional(c.as_bytes());
  // Text stored in a blob column (SQLite types by value) reads as its bytes.
  if (c.type() == SqlType::kText) {
    // The bytes are copied as stored, with no decoding of hex or other notation.
    const std::string& s = c.as_text();
    return std::optional(Bytes(s.begin(), s.end()));
  }
  return cell_error(i, "expected bytes");
}

Result<Bytes> SqlRow::bytes(std::size_t i) const {
  auto v = opt_bytes(i);
  if (!v.ok()) return std::move(v).error();
  if (!v->has_value()) return cell_error(i, "unexpected NULL");
  return std::move(**v);
}

Result<double> SqlRow::real(std::size_t i) const {
  if (i >= cells_.size()) return cell_error(i, "not present in the row");
  const SqlValue& c = cells_[i];
  if (c.is_null()) return cell_error(i, "unexpected NULL");
  if (c.type() == SqlType::kDouble) return c.as_double();
  // An integer cell is accepted as well, for instance 3 becomes 3.0. Magnitudes above 2^53 may be
  // rounded, as a double cannot hold them all exactly.
  if (is_integral(c.type())) return static_cast<double>(c.as_int());
  return cell_error(i, "expected a double");
}

}  // namespace tovrin::sql
