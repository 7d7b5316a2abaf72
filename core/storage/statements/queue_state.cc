// SPDX-License-Identifier: Apache-2.0
// The statements over `queue_state`.

#include "core/storage/statements/queue_state.h"

#include <utility>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::queue_state {

using detail::assign;
using detail::col;

// Builds the statements that pause, list and resume queues. A pause writes a row with paused set
// to true, the listing filters on that flag, and a resume deletes the row, so a queue without a
// row is not listed as paused.
Statement pause(Dialect dialect, std::string queue_name, std::int64_t now) {
  Insert ins{.table = kTable,
             .rows = {{{"queue_name", SqlValue::text(std::move(queue_name))},
                       {"paused", SqlValue::boolean(true)},
                       {"paused_at", SqlValue::bigint(now)}}}};
  // REPLACE removes the old row and inserts a new one, while the upsert below changes only the
  // columns it names. A column added to the table but not listed here would fall back to its
  // default on SQLite and keep its value on PostgreSQL.
  if (dialect == Dialect::kSqlite) {
    ins.replace = true;
    return render(ins, dialect);
  }
  ins.conflict = OnConflict{
      {"queue_name"},
      std::vector<Assignment>{assign("paused", SqlValue::boolean(true)),
                              assign("paused_at", SqlValue::bigint(now))}};
  return detail::render_upsert(ins, dialect);
}

Statement select_paused_names(Dialect dialect) {
  Select s{.columns = {col(kTable, "queue_name")}, .table = kTable};
  s.where = eq(col(kTable, "paused"), Expr::value(SqlValue::boolean(true)));
  return render(s, dialect);
}

Statement delete_by_queue_name(Dialect dialect, std::string queue_name) {
  return detail::delete_by_text(dialect, kTable, "queue_name",
                                std::move(queue_name));
}

}  // namespace tovrin::sql::queue_state
