// SPDX-License-Identifier: Apache-2.0
// Small building blocks shared by the statement catalogues: bound values and
// comparisons, plain SELECTs with their id windows and counts, bound
// assignments, optional row entries and UPDATE rendering for lists that
// always write at least one assignment. Header-only; nothing here holds
// state.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/sql_common/query.h"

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
inline Expr text_eq(std::string_view table, std::string_view name,
                    std::string v) {
  return eq(col(table, name), Expr::value(SqlValue::text(std::move(v))));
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

}  // namespace tovrin::sql::detail
