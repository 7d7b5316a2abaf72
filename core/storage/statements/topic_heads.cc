// SPDX-License-Identifier: Apache-2.0
// The statements over `topic_heads`.

#include "core/storage/statements/topic_heads.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::topic_heads {

namespace {

// Stores one `last_id` per topic that can only move upward, and reads it back. The write is a
// conditional upsert, so callers need not read the current value before raising it.
Expr column(std::string_view name) { return Expr::column(kTable, name); }
Expr text(std::string v) { return Expr::value(SqlValue::text(std::move(v))); }

}  // namespace

// Inserts the topic's first id, or replaces the stored one only if the new id is greater; an equal
// or lower id changes nothing.
Statement raise(Dialect dialect, std::string topic, std::string last_id) {
  Insert ins{.table = kTable,
             .rows = {{{"topic", SqlValue::text(std::move(topic))},
                       {"last_id", SqlValue::text(last_id)}}}};
  ins.conflict = OnConflict{
      {"topic"},
      std::vector<Assignment>{detail::assign("last_id", SqlValue::text(last_id))}};
  Statement st = detail::render_upsert(ins, dialect);
  // In the DO UPDATE branch the table name denotes the existing row.
  st.append(" WHERE ");
  // The operands are text, so ids must sort as text in the order they are meant to rise: "9" ranks
  // above "10".
  Expr::compare(column("last_id"), CompareOp::kLt, text(std::move(last_id)))
      .write(st);
  return st;
}

// Gives no row for a topic that was never raised.
Statement select_last_id(Dialect dialect, std::string topic) {
  Select s{.columns = {column("last_id")}, .table = kTable};
  s.where = eq(column("topic"), text(std::move(topic)));
  s.limit = 1;
  return render(s, dialect);
}

}  // namespace tovrin::sql::topic_heads
