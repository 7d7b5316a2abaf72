// SPDX-License-Identifier: Apache-2.0
#include "core/storage/sql_common/named_row.h"

#include <bit>
#include <cstring>
#include <optional>

#include "core/util/utf8.h"

namespace tovrin::sql {

namespace {

// The column's bytes in the row, or the failure for a missing column or a
// NULL value.
Result<std::string_view> column_bytes(PgRowRef row, std::string_view name) {
  // The scan compares names byte for byte and stops at the first match, so a repeated column name
  // yields the leftmost one. It depends only on the result's own column names, not on the order in
  // the SELECT list.
  const int columns = PQnfields(row.result);
  for (int c = 0; c < columns; ++c) {
    const char* column_name = PQfname(row.result, c);
    if (column_name == nullptr || std::string_view(column_name) != name) {
      continue;
    }
    // This test has to precede the read: libpq returns an empty string for a NULL field, which
    // would otherwise pass as an empty text.
    if (PQgetisnull(row.result, row.row, c)) {
      return CoreError::storage("Unexpected null for non-null column");
    }
    // The view borrows memory owned by the PGresult and is valid only until that is cleared. The
    // length comes from libpq instead of a terminator search, because binary integers and doubles
    // contain zero bytes.
    return std::string_view(PQgetvalue(row.result, row.row, c),
                            static_cast<std::size_t>(
                                PQgetlength(row.result, row.row, c)));
  }
  return CoreError::storage("Column `" + std::string(name) +
                            "` was not present in query");
}

// Shifts the bytes in from the most significant end: 01 02 gives 1, then (1 << 8) | 2 = 258. The
// loop variable is unsigned because a sign-extended 0x80 would set every higher bit. More than
// eight bytes would push the first ones out, so callers check the length beforehand.
std::uint64_t big_endian_u64(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

namespace named_row {

// The bytes are validated before the copy, and the copy lets the text outlive the result it came
// from.
Result<std::string> get_text_pg(PgRowRef row, std::string_view name) {
  TOVRIN_ASSIGN_OR_RETURN(std::string_view bytes, column_bytes(row, name));
  if (auto fault = find_utf8_fault(bytes)) {
    return CoreError::storage(describe_utf8_fault(*fault));
  }
  return std::string(bytes);
}

// Exactly eight bytes are accepted, so a four-byte INTEGER column fails instead of being widened.
// Eight FF bytes decode to -1, since the bit pattern is kept as it stands.
Result<std::int64_t> get_bigint_pg(PgRowRef row, std::string_view name) {
  TOVRIN_ASSIGN_OR_RETURN(std::string_view bytes, column_bytes(row, name));
  if (bytes.size() < 8) {
    return CoreError::storage(
        "Received less than 8 bytes while decoding an i64. Was an Integer "
        "expression accidentally marked as BigInt?");
  }
  if (bytes.size() > 8) {
    return CoreError::storage(
        "Received more than 8 bytes while decoding an i64. Was an expression "
        "of a different type expression accidentally marked as BigInt?");
  }
  return std::bit_cast<std::int64_t>(big_endian_u64(bytes));
}

// Takes the same path as the integer reader but reinterprets the bits as a double: 3F F0 followed
// by six zero bytes is 1.0.
Result<double> get_double_pg(PgRowRef row, std::string_view name) {
  TOVRIN_ASSIGN_OR_RETURN(std::string_view bytes, column_bytes(row, name));
  if (bytes.size() < 8) {
    return CoreError::storage(
        "Received less than 8 bytes while decoding an f64. Was a float "
        "accidentally marked as double?");
  }
  if (bytes.size() > 8) {
    return CoreError::storage(
        "Received more than 8 bytes while decoding an f64. Was a numeric "
        "accidentally marked as double?");
  }
  return std::bit_cast<double>(big_endian_u64(bytes));
}

}  // namespace named_row

namespace distributed_locks {

// Each macro returns on the first failure, so a partly filled row never reaches the caller, and
// the field order here decides which error is reported.
Result<LockRow> lock_row_by_name_pg(PgRowRef row) {
  LockRow out;
  TOVRIN_ASSIGN_OR_RETURN(out.lock_name, named_row::get_text_pg(row, "lock_name"));
  TOVRIN_ASSIGN_OR_RETURN(out.owner_id, named_row::get_text_pg(row, "owner_id"));
  TOVRIN_ASSIGN_OR_RETURN(out.acquired_at,
                          named_row::get_bigint_pg(row, "acquired_at"));
  TOVRIN_ASSIGN_OR_RETURN(out.expires_at,
                          named_row::get_bigint_pg(row, "expires_at"));
  return out;
}

}  // namespace distributed_locks

namespace rate_limits {

// The three bucket quantities are read as doubles and `last_refill` as a 64-bit integer; a column
// of another width fails the length check in its reader.
Result<BucketRow> bucket_row_by_name_pg(PgRowRef row) {
  BucketRow out;
  TOVRIN_ASSIGN_OR_RETURN(out.key, named_row::get_text_pg(row, "key"));
  TOVRIN_ASSIGN_OR_RETURN(out.tokens, named_row::get_double_pg(row, "tokens"));
  TOVRIN_ASSIGN_OR_RETURN(out.max_tokens,
                          named_row::get_double_pg(row, "max_tokens"));
  TOVRIN_ASSIGN_OR_RETURN(out.refill_rate,
                          named_row::get_double_pg(row, "refill_rate"));
  TOVRIN_ASSIGN_OR_RETURN(out.last_refill,
                          named_row::get_bigint_pg(row, "last_refill"));
  return out;
}

}  // namespace rate_limits

}  // namespace tovrin::sql
