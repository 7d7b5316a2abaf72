// SPDX-License-Identifier: Apache-2.0
// Rendering of the SELECT, INSERT, UPDATE and DELETE frames, and the SQLite
// splitting of statements whose sets exceed the bound-variable limit.

#include "core/storage/sql_common/query.h"

#include <string>
#include <type_traits>
#include <utility>

namespace tovrin::sql {

// An empty list writes nothing, so code that puts a keyword such as RETURNING or GROUP BY in front
// tests for emptiness first.
void write_list(Statement& st, const std::vector<Expr>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) st.append(", ");
    items[i].write(st);
  }
}

namespace {

// Without a condition no text is written, and an UPDATE or DELETE then applies to the whole table.
void write_where(Statement& st, const std::optional<Expr>& where) {
  if (!where) return;
  st.append(" WHERE ");
  where->write(st);
}

void write_returning(Statement& st, const std::vector<Expr>& returning) {
  if (returning.empty()) return;
  st.append(" RETURNING ");
  write_list(st, returning);
}

// Writes the assignments that are not no-ops; returns how many it wrote.
std::size_t write_assignments(Statement& st,
                              const std::vector<Assignment>& set) {
  // Counts written entries, not positions, so that a skipped first entry leaves no leading comma:
  // an absent a followed by b and c gives "b = ..., c = ...". Both callers rule out an all-absent
  // list first, as SET needs at least one assignment.
  std::size_t written = 0;
  for (const Assignment& a : set) {
    if (!a.value) continue;
    if (written++ > 0) st.append(", ");
    st.identifier(a.column);
    st.append(" = ");
    a.value->write(st);
  }
  return written;
}

// Also true for an empty list.
bool all_noops(const std::vector<Assignment>& set) {
  for (const Assignment& a : set) {
    if (a.value) return false;
  }
  return true;
}

// Writes one row's values: copied from a const row, moved out of a row the
// caller gave up (Row = InsertRow), which saves copying every text and
// blob of a multi-row insert.
template <class Row>
void write_row(Statement& st, Row& row, bool absent_as_null) {
  bool first = true;
  for (auto& e : row) {
    // This must skip exactly the entries that write_insert leaves out of the column list, or
    // values would shift under the wrong columns.
    if (!e.value && !st.is_postgres() && !absent_as_null) continue;
    if (!first) st.append(", ");
    first = false;
    if (e.value) {
      if constexpr (std::is_const_v<Row>) {
        st.value(*e.value);
      } else {
        st.value(std::move(*e.value));
      }
    } else if (st.is_postgres()) {
      st.append("DEFAULT");
    } else {
      // A bound NULL keeps the marker in place, so the statement text is the same whichever values
      // are absent.
      st.value(SqlValue::null(SqlType::kText));
    }
  }
}

// Ins is `const Insert` (values copied) or `Insert` (values moved out).
template <class Ins>
void write_insert(Statement& st, Ins& ins, std::size_t first_row,
                  std::size_t row_count) {
  const bool pg = st.is_postgres();
  // An INSERT needs at least one row, so an empty batch becomes a valid query that returns no
  // rows; conflict and RETURNING clauses are dropped with it.
  if (pg && row_count == 0) {
    st.append("SELECT 1 FROM ");
    st.identifier(ins.table);
    st.append(" WHERE 1=0");
    return;
  }
  if (row_count > 1) {
    // Every row names the same columns: room for all their markers and
    // values at once ("$nnnn, " is the longest marker).
    const std::size_t values = row_count * ins.rows[first_row].size();
    st.reserve(values * (pg ? 7 : 3) + 64 * ins.rows[first_row].size(), values);
  }
  st.append(ins.replace && !pg ? "REPLACE INTO " : "INSERT INTO ");
  st.identifier(ins.table);
  st.append(" ");
  auto& head = ins.rows[first_row];
  std::size_t written = 0;
  // The counterpart of the skip test in write_row. With a absent and b set, plain SQLite names
  // only b, while the other modes name both and fill a with DEFAULT or NULL.
  const bool every_column = pg || ins.absent_as_null;
  for (const InsertEntry& e : head) {
    if (e.value || every_column) ++written;
  }
  // Reached when the first row leaves no column to name; "()" with an empty value list is not
  // valid SQL in either dialect.
  if (written == 0) {
    st.append("DEFAULT VALUES");
  } else {
    st.append("(");
    bool first = true;
    for (const InsertEntry& e : head) {
      if (!e.value && !every_column) continue;
      if (!first) st.append(", ");
      first = false;
      st.identifier(e.column);
    }
    st.append(") VALUES (");
    write_row(st, head, ins.absent_as_null);
    st.append(")");
    // The column list was taken from the first row alone, so later rows must hold the same columns
    // in the same order.
    for (std::size_t r = first_row + 1; r < first_row + row_count; ++r) {
      st.append(", (");
      write_row(st, ins.rows[r], ins.absent_as_null);
      st.append(")");
    }
  }
  if (ins.conflict) {
    st.append(" ON CONFLICT");
    // An empty target gives a bare ON CONFLICT, which PostgreSQL accepts only together with DO
    // NOTHING.
    if (!ins.conflict->target.empty()) {
      st.append(" (");
      for (std::size_t i = 0; i < ins.conflict->target.size(); ++i) {
        if (i > 0) st.append(", ");
        st.identifier(ins.conflict->target[i]);
      }
      st.append(")");
    }
    // An update list with nothing to write falls back to DO NOTHING, because DO UPDATE SET cannot
    // stand without an assignment.
    if (!ins.conflict->update || all_noops(*ins.conflict->update)) {
      st.append(" DO NOTHING");
    } else {
      st.append(" DO UPDATE SET ");
      write_assignments(st, *ins.conflict->update);
    }
  }
  write_returning(st, ins.returning);
}

CoreError split_error(std::string_view why) {
  return CoreError::storage("statement cannot be split for SQLite: " +
                            std::string(why));
}

// The SQLite pieces of a statement whose where clause holds the sets.
template <class Frame, class RenderFn>
Result<std::vector<Statement>> split(const Frame& frame, std::size_t max_binds,
                                     std::size_t total_binds,
                                     RenderFn render_one) {
  // A statement that fits is rendered whole, so callers may pass small ones too.
  if (total_binds <= max_binds) {
    auto st = render_one(frame);
    if (!st.ok()) return std::move(st).error();
    return std::vector<Statement>{std::move(st).value()};
  }
  if (!frame.where) return split_error("no set to split");
  const std::size_t largest = frame.where->largest_splittable_set();
  if (largest == 0) return split_error("no set to split");
  // Every bind outside the largest set is repeated in each piece. With a limit of 10, 25 binds and
  // a largest set of 22, the other 3 leave room for 7 set values per piece. If the others fill the
  // limit, not even one set value would fit.
  const std::size_t others = total_binds - largest;
  if (others >= max_binds) return split_error("too many other values");
  std::vector<Statement> out;
  for (Expr& part : frame.where->split_largest_set(max_binds - others)) {
    // Only the condition differs between pieces; table, assignments and RETURNING are copied
    // unchanged. A failure in one piece discards those already rendered.
    Frame piece = frame;
    piece.where = std::move(part);
    auto st = render_one(piece);
    if (!st.ok()) return std::move(st).error();
    out.push_back(std::move(st).value());
  }
  return out;
}

}  // namespace

Statement render(const Select& s, Dialect dialect) {
  Statement st(dialect);
  st.append(s.distinct ? "SELECT DISTINCT " : "SELECT ");
  write_list(st, s.columns);
  st.append(" FROM ");
  if (s.join) {
    st.append("(");
    st.identifier(s.table);
    st.append(" LEFT OUTER JOIN ");
    st.identifier(s.join->right);
    st.append(" ON ");
    s.join->on.write(st);
    st.append(")");
  } else {
    st.identifier(s.table);
  }
  write_where(st, s.where);
  if (!s.group_by.empty()) {
    st.append(" GROUP BY ");
    write_list(st, s.group_by);
  }
  if (!s.order_by.empty()) {
    st.append(" ORDER BY ");
    for (std::size_t i = 0; i < s.order_by.size(); ++i) {
      if (i > 0) st.append(", ");
      s.order_by[i].column.write(st);
      st.append(s.order_by[i].descending ? " DESC" : " ASC");
    }
  }
  if (s.limit) {
    st.append(" LIMIT ");
    st.value(SqlValue::bigint(*s.limit));
  }
  if (s.offset) {
    // SQLite's grammar allows OFFSET only after LIMIT, and a negative limit means no limit. It is
    // written as a literal, so it adds no bind.
    if (!s.limit && dialect == Dialect::kSqlite) st.append(" LIMIT -1 ");
    st.append(" OFFSET ");
    st.value(SqlValue::bigint(*s.offset));
  }
  // Locking clauses come last in PostgreSQL, after LIMIT and OFFSET. SQLite has no such syntax, so
  // a requested lock leaves no trace there.
  if (dialect == Dialect::kPostgres) {
    if (s.lock == RowLock::kForUpdate) st.append(" FOR UPDATE");
    if (s.lock == RowLock::kForUpdateSkipLocked) {
      st.append(" FOR UPDATE SKIP LOCKED");
    }
    if (s.lock == RowLock::kForUpdateNoWait) st.append(" FOR UPDATE NOWAIT");
    if (s.lock == RowLock::kForShare) st.append(" FOR SHARE");
  }
  return st;
}

Statement render(const Insert& ins, Dialect dialect) {
  Statement st(dialect);
  write_insert(st, ins, 0, ins.rows.size());
  return st;
}

// Inside the body `ins` is a non-const lvalue, so write_insert deduces `Insert` and write_row
// moves the row values out. The frame must not be rendered again afterwards; the conflict and
// RETURNING parts are only read.
Statement render(Insert&& ins, Dialect dialect) {
  Statement st(dialect);
  write_insert(st, ins, 0, ins.rows.size());
  return st;
}

// Each statement repeats the conflict and RETURNING clauses and picks its columns from its own
// row, so rows may differ in which values are absent. An empty batch gives an empty list.
std::vector<Statement> render_each_row(const Insert& ins, Dialect dialect) {
  std::vector<Statement> out;
  out.reserve(ins.rows.size());
  for (std::size_t r = 0; r < ins.rows.size(); ++r) {
    Statement st(dialect);
    write_insert(st, ins, r, 1);
    out.push_back(std::move(st));
  }
  return out;
}

Result<Statement> render(const Update& u, Dialect dialect) {
  // Checked before any text is written, so a refused update yields no half-built statement.
  if (all_noops(u.set)) return CoreError::storage(std::string(kNoChangesError));
  Statement st(dialect);
  st.append("UPDATE ");
  st.identifier(u.table);
  st.append(" SET ");
  write_assignments(st, u.set);
  write_where(st, u.where);
  write_returning(st, u.returning);
  return st;
}

Statement render(const Delete& d, Dialect dialect) {
  Statement st(dialect);
  st.append("DELETE FROM ");
  st.identifier(d.table);
  write_where(st, d.where);
  return st;
}

Result<std::vector<Statement>> render_chunks(const Select& s, Dialect dialect,
                                             std::size_t max_binds) {
  // The statement is rendered once in full because the number of binds is known only afterwards.
  Statement whole = render(s, dialect);
  const std::size_t total = whole.binds().size();
  if (dialect == Dialect::kPostgres || total <= max_binds) {
    return std::vector<Statement>{std::move(whole)};
  }
  // Each piece would sort, group, page or deduplicate only its own rows, so concatenating them
  // would not give the whole answer: with LIMIT 10, three pieces could return 30 rows.
  if (dialect == Dialect::kSqlite && total > max_binds &&
      (!s.group_by.empty() || !s.order_by.empty() || s.limit || s.offset ||
       s.distinct)) {
    return split_error("the select orders, groups or pages its rows");
  }
  return split(s, max_binds, total, [](const Select& f) -> Result<Statement> {
    return render(f, Dialect::kSqlite);
  });
}

Result<std::vector<Statement>> render_chunks(const Update& u, Dialect dialect,
                                             std::size_t max_binds) {
  // Rendering the whole first brings out the no-changes error in both dialects. The values in SET
  // count as binds too and reduce the room for set values in each piece.
  auto whole = render(u, dialect);
  if (!whole.ok()) return std::move(whole).error();
  if (dialect == Dialect::kPostgres) {
    return std::vector<Statement>{std::move(whole).value()};
  }
  return split(u, max_binds, whole->binds().size(),
               [](const Update& f) { return render(f, Dialect::kSqlite); });
}

Result<std::vector<Statement>> render_chunks(const Delete& d, Dialect dialect,
                                             std::size_t max_binds) {
  Statement whole = render(d, dialect);
  if (dialect == Dialect::kPostgres || whole.binds().size() <= max_binds) {
    return std::vector<Statement>{std::move(whole)};
  }
  // The pieces match disjoint rows, so no row is deleted twice and the affected counts can be
  // added up.
  return split(d, max_binds, whole.binds().size(),
               [](const Delete& f) -> Result<Statement> {
                 return render(f, Dialect::kSqlite);
               });
}

}  // namespace tovrin::sql
