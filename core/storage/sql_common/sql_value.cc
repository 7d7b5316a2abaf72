// SPDX-License-Identifier: Apache-2.0
// Construction of bound values and the PostgreSQL type OIDs they carry.

#include "core/storage/sql_common/sql_value.h"

namespace tovrin::sql {

// Builds typed SQL values and maps their types to PostgreSQL OIDs and readable names. The
// factories pair each type tag with the matching variant alternative, which the accessors and the
// row getters depend on. NULL is a separate alternative beside the tag, so a missing value still
// knows its type. Arrays can be taken apart into scalar values element by element.
std::uint32_t pg_type_oid(SqlType type) {
  switch (type) {
    case SqlType::kText: return 25;
    case SqlType::kBigInt: return 20;
    case SqlType::kInt: return 23;
    case SqlType::kBool: return 16;
    case SqlType::kBytes: return 17;
    case SqlType::kDouble: return 701;
    case SqlType::kTextArray: return 1009;
    case SqlType::kIntArray: return 1007;
  }
  return 0;
}

std::string_view sql_type_name(SqlType type) {
  switch (type) {
    case SqlType::kText: return "text";
    case SqlType::kBigInt: return "bigint";
    case SqlType::kInt: return "integer";
    case SqlType::kBool: return "boolean";
    case SqlType::kBytes: return "binary";
    case SqlType::kDouble: return "double";
    case SqlType::kTextArray: return "text[]";
    case SqlType::kIntArray: return "integer[]";
  }
  return "?";
}

SqlValue SqlValue::text(std::string v) {
  return SqlValue(SqlType::kText, std::move(v));
}
// bigint, integer and boolean all store an int64 and differ only in the tag. Equality compares the
// tag too, so bigint(1) and integer(1) are not equal.
SqlValue SqlValue::bigint(std::int64_t v) {
  return SqlValue(SqlType::kBigInt, v);
}
SqlValue SqlValue::integer(std::int32_t v) {
  return SqlValue(SqlType::kInt, std::int64_t{v});
}
SqlValue SqlValue::boolean(bool v) {
  return SqlValue(SqlType::kBool, std::int64_t{v ? 1 : 0});
}
SqlValue SqlValue::bytes(Bytes v) {
  return SqlValue(SqlType::kBytes, std::move(v));
}
SqlValue SqlValue::real(double v) { return SqlValue(SqlType::kDouble, v); }
SqlValue SqlValue::text_array(std::vector<std::string> v) {
  return SqlValue(SqlType::kTextArray, std::move(v));
}
SqlValue SqlValue::int_array(std::vector<std::int32_t> v) {
  return SqlValue(SqlType::kIntArray, std::move(v));
}
// Holds monostate whatever the type, so is_null must be checked before an accessor: std::get
// throws on the wrong alternative.
SqlValue SqlValue::null(SqlType type) {
  return SqlValue(type, std::monostate{});
}

// An empty string is a value, not NULL; only an empty optional gives NULL.
SqlValue SqlValue::nullable_text(const std::optional<std::string>& v) {
  return v ? text(*v) : null(SqlType::kText);
}
SqlValue SqlValue::nullable_bigint(std::optional<std::int64_t> v) {
  return v ? bigint(*v) : null(SqlType::kBigInt);
}
SqlValue SqlValue::nullable_integer(std::optional<std::int32_t> v) {
  return v ? integer(*v) : null(SqlType::kInt);
}
SqlValue SqlValue::nullable_bytes(const std::optional<Bytes>& v) {
  return v ? bytes(*v) : null(SqlType::kBytes);
}

// Looks at the stored alternative rather than the tag, so a NULL array counts 0, and so does a
// scalar.
std::size_t SqlValue::array_size() const {
  if (auto* t = std::get_if<std::vector<std::string>>(&v_)) return t->size();
  if (auto* i = std::get_if<std::vector<std::int32_t>>(&v_)) return i->size();
  return 0;
}

// REQUIRES: i < array_size(), since the vector index is unchecked. A value that holds no array,
// NULL included, makes std::get throw. For an int array {4, 7}, element 1 is integer(7).
SqlValue SqlValue::array_element(std::size_t i) const {
  if (auto* t = std::get_if<std::vector<std::string>>(&v_)) {
    return text((*t)[i]);
  }
  return integer(std::get<std::vector<std::int32_t>>(v_)[i]);
}

}  // namespace tovrin::sql
