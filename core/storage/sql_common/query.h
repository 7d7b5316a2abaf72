// SPDX-License-Identifier: Apache-2.0
// The frames of SELECT, INSERT, UPDATE and DELETE and their rendering into a
// Statement for one dialect. A frame is a plain description that a
// catalogue function fills in; rendering walks it once in text order.
//
// Design
//   Absent optional values: an insert entry without a value is a no-op on
//   SQLite (neither column nor marker) and "DEFAULT" on PostgreSQL; an
//   assignment without a value writes nothing in either dialect. An UPDATE
//   left with no assignment is refused with "There are no changes to save.
//   This query cannot be built" and nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/expr.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

enum class RowLock : std::uint8_t {
  kNone,
  kForUpdate,
  kForUpdateSkipLocked,
  // Fails at once (lock_not_available) instead of waiting for a row that
  // another transaction holds.
  kForUpdateNoWait,
  kForShare,  // holds off writers of the row, not other readers
};

struct OrderTerm {
  Expr column;
  bool descending = false;
};

// "(" left " LEFT OUTER JOIN " right " ON " condition ")".
struct LeftJoin {
  std::string_view right;
  Expr on;
};

struct Select {
  std::vector<Expr> columns;
  bool distinct = false;
  std::string_view table;
  std::optional<LeftJoin> join;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  std::vector<OrderTerm> order_by;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  RowLock lock = RowLock::kNone;  // PostgreSQL only; SQLite writes nothing
};

struct InsertEntry {
  std::string_view column;
  std::optional<SqlValue> value;  // nullopt: an absent optional value
};
using InsertRow = std::vector<InsertEntry>;

struct Assignment {
  std::string_view column;
  std::optional<Expr> value;  // nullopt: an absent optional value, a no-op
};

struct OnConflict {
  std::vector<std::string_view> target;  // may be empty
  // nullopt: DO NOTHING. A list whose entries are all no-ops too.
  std::optional<std::vector<Assignment>> update;
};

struct Insert {
  std::string_view table;
  bool replace = false;  // SQLite "REPLACE INTO"
  // SQLite: name every column and bind NULL for an absent value, so that
  // rows with any mix of absent values share one text (a multi-row insert
  // is then prepared once). Only for columns whose default is NULL.
  // PostgreSQL writes DEFAULT for an absent value either way.
  bool absent_as_null = false;
  std::vector<InsertRow> rows;
  std::optional<OnConflict> conflict;
  std::vector<Expr> returning;
};

struct Update {
  std::string_view table;
  std::vector<Assignment> set;
  std::optional<Expr> where;
  std::vector<Expr> returning;
};

struct Delete {
  std::string_view table;
  std::optional<Expr> where;
};

inline constexpr std::string_view kNoChangesError =
    "There are no changes to save. This query cannot be built";

Statement render(const Select& select, Dialect dialect);
// PostgreSQL: one statement for all rows (column list of the first row);
// an empty batch renders "SELECT 1 FROM t WHERE 1=0". SQLite: REQUIRES
// exactly one row; batches go through render_each_row().
Statement render(const Insert& insert, Dialect dialect);
// The same, moving the values out of `insert` instead of copying them.
Statement render(Insert&& insert, Dialect dialect);
// One single-row statement per row, in row order (the SQLite batch form).
std::vector<Statement> render_each_row(const Insert& insert, Dialect dialect);
// Fails with kNoChangesError when no assignment is written.
Result<Statement> render(const Update& update, Dialect dialect);
Statement render(const Delete& del, Dialect dialect);

// SQLite statements that would bind more than `max_binds` values are split
// on their largest set-membership test (one reached through AND only and
// not negated) into statements that match disjoint rows; the caller adds
// up counts and affected rows, or concatenates rows. A SELECT with GROUP BY,
// ORDER BY, LIMIT, OFFSET or DISTINCT cannot be split that way and is
// refused, as is a statement that has no such set. PostgreSQL and small
// statements give one statement.
Result<std::vector<Statement>> render_chunks(
    const Select& select, Dialect dialect,
    std::size_t max_binds = kSqliteMaxVariables);
Result<std::vector<Statement>> render_chunks(
    const Update& update, Dialect dialect,
    std::size_t max_binds = kSqliteMaxVariables);
Result<std::vector<Statement>> render_chunks(
    const Delete& del, Dialect dialect,
    std::size_t max_binds = kSqliteMaxVariables);

// Writes items separated by ", ".
void write_list(Statement& st, const std::vector<Expr>& items);

}  // namespace tovrin::sql
