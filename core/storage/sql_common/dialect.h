// SPDX-License-Identifier: Apache-2.0
// The two SQL dialects that the relational backends speak. The statement
// writer renders every statement for one of them: SQLite quotes identifiers
// with backticks and marks parameters "?", PostgreSQL quotes with double
// quotes and numbers its parameters "$1", "$2", ... in text order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrin::sql {

enum class Dialect : std::uint8_t {
  kPostgres = 0,
  kSqlite = 1,
};

// SQLite's default limit of bound variables per statement (3.32 and later).
// Statements whose set-membership tests would exceed it are split into
// several statements (see query.h, render_sqlite_chunks).
inline constexpr std::size_t kSqliteMaxVariables = 32766;

}  // namespace tovrin::sql
