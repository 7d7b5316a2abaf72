// SPDX-License-Identifier: Apache-2.0
// SqlValue: one bound parameter (or one cell read back) with its SQL type.
// A value is never written into statement text; it travels beside it, and
// PostgreSQL receives it with the explicit type OID returned by
// pg_type_oid(). A null value keeps its type so the parameter stays typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace tovrin::sql {

enum class SqlType : std::uint8_t {
  kText = 0,
  kBigInt,     // int8
  kInt,        // int4
  kBool,       // bool; SQLite binds 1 or 0
  kBytes,      // bytea / blob
  kDouble,     // float8 / real
  kTextArray,  // text[], PostgreSQL only
  kIntArray,   // int4[], PostgreSQL only
};

// int8 20, int4 23, text 25, bytea 17, bool 16, float8 701, text[] 1009,
// int4[] 1007.
std::uint32_t pg_type_oid(SqlType type);
// "text", "bigint", ... for debug output.
std::string_view sql_type_name(SqlType type);

class SqlValue {
 public:
  static SqlValue text(std::string v);
  static SqlValue bigint(std::int64_t v);
  static SqlValue integer(std::int32_t v);
  static SqlValue boolean(bool v);
  static SqlValue bytes(Bytes v);
  static SqlValue real(double v);
  static SqlValue text_array(std::vector<std::string> v);
  static SqlValue int_array(std::vector<std::int32_t> v);
  static SqlValue null(SqlType type);

  // Nullable forms: the value, or a typed NULL.
  static SqlValue nullable_text(const std::optional<std::string>& v);
  static SqlValue nullable_bigint(std::optional<std::int64_t> v);
  static SqlValue nullable_integer(std::optional<std::int32_t> v);
  static SqlValue nullable_bytes(const std::optional<Bytes>& v);

  SqlType type() const { return type_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

  // REQUIRES: the matching type and !is_null(). Bool reads as an integer.
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  // The bytes moved out (a large value is not copied).
  Bytes take_bytes() && { return std::get<Bytes>(std::move(v_)); }
  const std::vector<std::string>& as_text_array() const {
    return std::get<std::vector<std::string>>(v_);
  }
  const std::vector<std::int32_t>& as_int_array() const {
    return std::get<std::vector<std::int32_t>>(v_);
  }

  // Number of elements of an array value (0 for NULL).
  std::size_t array_size() const;
  // Element i of an array value as a scalar value (text or integer).
  SqlValue array_element(std::size_t i) const;

  bool operator==(const SqlValue&) const = default;

 private:
  using Storage =
      std::variant<std::monostate, std::int64_t, double, std::string, Bytes,
                   std::vector<std::string>, std::vector<std::int32_t>>;
  SqlValue(SqlType type, Storage v) : type_(type), v_(std::move(v)) {}

  SqlType type_;
  Storage v_;
};

}  // namespace tovrin::sql
