// SPDX-License-Identifier: Apache-2.0
// Small building blocks shared by the per-table statement catalogues
// (core/storage/statements/): bound values and comparisons, column lists,
// plain SELECTs with their id windows and counts, single-row INSERTs and
// whole-row writes, bound assignments, optional row entries, UPDATE rendering
// for lists that always write at least one assignment, DELETEs by value or by
// id set, and the width check and loop of the row readers. Header-only; nothing
// here holds state.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/sql_row.h"

namespace tovrin::sql {

// An ordered list of text values tested as a set: one array bind on
// PostgreSQL, one bind per element on SQLite ("1=0" for an empty set, "1=1"
// for an empty negated set).
using IdSet = std::vector<std::string>;

// The lower bound of a listing window: now - since_seconds * 1000, each
// step saturating at the limits of a signed 64-bit value. Cannot fail.
inline std::int64_t window_start(std::int64_t now_ms,
                                 std::int64_t since_seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t span = 0;
  if (__builtin_mul_overflow(since_seconds, std::int64_t{1000}, &span)) {
    span = since_seconds < 0 ? kMin : kMax;
  }
  std::int64_t start = 0;
  if (__builtin_sub_overflow(now_ms, span, &start)) {
    start = span < 0 ? kMax : kMin;
  }
  return start;
}

}  // namespace tovrin::sql

namespace tovrin::sql::detail {

inline SqlValue txt(std::string s) { return SqlValue::text(std::move(s)); }
inline SqlValue i32(std::int32_t v) { return SqlValue::integer(v); }
inline SqlValue i64(std::int64_t v) { return SqlValue::bigint(v); }

// `column op ?` with `v` bound.
inline Expr cmp(Expr column, CompareOp op, SqlValue v) {
  return Expr::compare(std::move(column), op, Expr::value(std::move(v)));
}

// SELECT `columns` FROM `table` [WHERE `where`].
inline Select select_from(std::string_view table, std::vector<Expr> columns,
                          std::optional<Expr> where) {
  Select s;
  s.columns = std::move(columns);
  s.table = table;
  s.where = std::move(where);
  return s;
}

// The ids of at most `limit` rows of `table` matching `where`, unordered:
// one batch of a purge window.
inline Statement id_window(Dialect dialect, std::string_view table, Expr where,
                           std::int64_t limit) {
  Select s = select_from(table, {Expr::column(table, "id")}, std::move(where));
  s.limit = limit;
  return render(s, dialect);
}

// SELECT COUNT(*) FROM `table` WHERE `where`.
inline Statement count_of(Dialect dialect, std::string_view table, Expr where) {
  return render(select_from(table, {Expr::count_star()}, std::move(where)),
                dialect);
}

inline Assignment assign(std::string_view column, SqlValue v) {
  return Assignment{column, Expr::value(std::move(v))};
}

// An assignment written only when the value is present.
inline Assignment assign_opt(std::string_view column,
                             std::optional<SqlValue> v) {
  if (!v) return Assignment{column, std::nullopt};
  return assign(column, std::move(*v));
}

inline std::optional<SqlValue> opt_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return SqlValue::text(*v);
}
inline std::optional<SqlValue> opt_bigint(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return SqlValue::bigint(*v);
}
inline std::optional<SqlValue> opt_integer(std::optional<std::int32_t> v) {
  if (!v) return std::nullopt;
  return SqlValue::integer(*v);
}
inline std::optional<SqlValue> opt_bytes(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  return SqlValue::bytes(*v);
}

inline Expr col(std::string_view table, std::string_view name) {
  return Expr::column(table, name);
}

// table.name for each name, in order. The names must be constants.
inline std::vector<Expr> columns_of(std::string_view table,
                                    std::span<const std::string_view> names) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.push_back(Expr::column(table, n));
  return out;
}
inline std::vector<Expr> columns_of(
    std::string_view table, std::initializer_list<std::string_view> names) {
  return columns_of(table, std::span(names.begin(), names.size()));
}
inline Expr text_eq(std::string_view table, std::string_view name,
                    std::string v) {
  return eq(col(table, name), Expr::value(SqlValue::text(std::move(v))));
}

// INSERT INTO `table` one row.
inline Statement insert_one(Dialect dialect, std::string_view table,
                            InsertRow row) {
  Insert ins{.table = table};
  ins.rows.push_back(std::move(row));
  return render(ins, dialect);
}

// INSERT INTO `table` one row whose payload column is copied inside the
// engine from the `jobs` row with id `job_id`, the other columns bound from
// `row` (its payload entry's value is not used): a large payload is neither read
// nor sent. Inserts nothing when that job is gone.
inline Statement insert_with_job_payload(Dialect dialect,
                                         std::string_view table,
                                         InsertRow row, std::string job_id) {
  Statement st(dialect);
  st.append("INSERT INTO ");
  st.append(table);
  st.append(" (");
  // Absent values are left out, as insert_one leaves them: the column's
  // default applies.
  std::erase_if(row, [](const InsertEntry& e) {
    return !e.value && e.column != "payload";
  });
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c > 0) st.append(", ");
    st.append(row[c].column);
  }
  st.append(") SELECT ");
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c > 0) st.append(", ");
    if (row[c].column == "payload") {
      st.append("jobs.payload");
    } else {
      st.value(std::move(*row[c].value));
    }
  }
  st.append(" FROM jobs WHERE jobs.id = ");
  st.value(SqlValue::text(std::move(job_id)));
  return st;
}

// Rows for the next multi-row statement with `left` rows to go: `most`,
// else the largest power of two that fits, so that whatever the batch
// sizes a connection keeps at most a handful of statement texts prepared.
inline std::size_t multi_row_run(std::size_t left, std::size_t most) {
  if (left >= most) return most;
  std::size_t rows = 1;
  while (rows * 2 <= left) rows *= 2;
  return rows;
}

// INSERT INTO `table` rows[first, first + count) in one statement, every
// column named (Insert::absent_as_null). REQUIRES: count > 0; the rows
// name the same columns in the same order.
inline Statement insert_rows(Dialect dialect, std::string_view table,
                             std::span<InsertRow> rows) {
  Insert ins{.table = table, .absent_as_null = true};
  ins.rows.assign(std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
  return render(std::move(ins), dialect);
}

// Renders an UPDATE whose list always writes an assignment; the empty-SET
// refusal therefore cannot happen and is treated as a programming error.
inline Statement render_update(const Update& u, Dialect dialect) {
  auto st = render(u, dialect);
  if (!st.ok()) std::abort();
  return std::move(st).value();
}

// An upsert's text depends on its change set, so it is not kept prepared.
inline Statement render_upsert(const Insert& ins, Dialect dialect) {
  Statement st = render(ins, dialect);
  st.mark_uncacheable();
  return st;
}

// The whole row written over any row with its key: REPLACE INTO on SQLite;
// on PostgreSQL an upsert on `key` whose change set repeats the row, an
// absent optional value writing no assignment (its column keeps its value).
inline Statement write_whole_row(Dialect dialect, std::string_view table,
                                 std::string_view key, InsertRow row) {
  Insert ins{.table = table};
  if (dialect == Dialect::kSqlite) {
    ins.replace = true;
    ins.rows.push_back(std::move(row));
    return render(ins, dialect);
  }
  std::vector<Assignment> set;
  set.reserve(row.size());
  for (const InsertEntry& e : row) set.push_back(assign_opt(e.column, e.value));
  ins.rows.push_back(std::move(row));
  ins.conflict = OnConflict{{key}, std::move(set)};
  return render_upsert(ins, dialect);
}

// DELETE FROM `table` WHERE `where`.
inline Statement delete_where(Dialect dialect, std::string_view table,
                              Expr where) {
  return render(Delete{.table = table, .where = std::move(where)}, dialect);
}

// `column` IN the text values.
inline Expr set_of(Expr column, std::vector<std::string> values) {
  return Expr::in_set(std::move(column),
                      SqlValue::text_array(std::move(values)));
}

// `table.column` IN / NOT IN the set.
inline Expr in_set(std::string_view table, std::string_view column, IdSet ids,
                   bool negated = false) {
  return Expr::in_set(col(table, column), SqlValue::text_array(std::move(ids)),
                      negated);
}

// `table.column op ?` with a bigint bound.
inline Expr bigint_cmp(std::string_view table, std::string_view column,
                       CompareOp op, std::int64_t v) {
  return Expr::compare(col(table, column), op,
                       Expr::value(SqlValue::bigint(v)));
}

// DELETE of the rows whose text column equals `v` / is in `ids`.
inline Statement delete_by_text(Dialect dialect, std::string_view table,
                                std::string_view column, std::string v) {
  return delete_where(dialect, table, text_eq(table, column, std::move(v)));
}
inline Statement delete_by_set(Dialect dialect, std::string_view table,
                               std::string_view column, IdSet ids) {
  return delete_where(dialect, table, in_set(table, column, std::move(ids)));
}

// ok, or the storage error "<what> has <want> columns, got <n>" for a row
// of another width.
inline Status check_width(const SqlRow& row, std::size_t want,
                          std::string_view what) {
  if (row.size() == want) return ok_status();
  return CoreError::storage(std::string(what) + " has " + std::to_string(want) +
                            " columns, got " + std::to_string(row.size()));
}

// Every row read with `one`; fails with the first row's error.
template <class T, class F>
Result<std::vector<T>> read_rows(const std::vector<SqlRow>& rows, F one) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const SqlRow& r : rows) {
    TOVRIN_ASSIGN_OR_RETURN(T v, one(r));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tovrin::sql::detail
