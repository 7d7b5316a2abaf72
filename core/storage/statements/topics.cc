// SPDX-License-Identifier: Apache-2.0
// The statements over `topics`.

#include "core/storage/statements/topics.h"

#include <utility>

#include "core/storage/sql_common/statement_helpers.h"

namespace tovrin::sql::topics {

namespace {

// Builds the statements that declare and read log topics, and converts a result row into a
// TopicRow. Declaring is a single upsert, so the caller need not look first whether the topic
// exists. Reads share one column list, whose order topic_from_row() relies on.
Expr text(std::string v) { return Expr::value(SqlValue::text(std::move(v))); }

}  // namespace

using detail::assign;
using detail::render_upsert;

std::vector<Expr> select_columns() {
  return detail::columns_of(kTable,
                            {"name", "mode", "retention_ms", "created_at"});
}

Expr name_eq(std::string name) {
  return eq(Expr::column(kTable, "name"), text(std::move(name)));
}

Statement upsert_on_name(Dialect dialect, std::string name,
                         std::optional<std::int64_t> retention_ms,
                         std::int64_t now) {
  Insert ins{.table = kTable,
             .rows = {{{"name", SqlValue::text(std::move(name))},
                       {"mode", SqlValue::text(std::string(kLogMode))},
                       {"retention_ms", detail::opt_bigint(retention_ms)},
                       {"created_at", SqlValue::bigint(now)}}}};
  // Leaves created_at out, so now counts only for the first declaration. The retention is assigned
  // even when absent: a topic declared with 5000 and later without a value ends up with NULL.
  ins.conflict = OnConflict{
      {"name"},
      std::vector<Assignment>{
          assign("mode", SqlValue::text(std::string(kLogMode))),
          assign("retention_ms", SqlValue::nullable_bigint(retention_ms))}};
  return render_upsert(ins, dialect);
}

Statement select_all(Dialect dialect) {
  return render(Select{.columns = select_columns(), .table = kTable}, dialect);
}

Statement select_by_name(Dialect dialect, std::string name) {
  Select s{.columns = select_columns(), .table = kTable};
  s.where = name_eq(std::move(name));
  s.limit = 1;
  return render(s, dialect);
}

// Indexes follow select_columns(). Only retention_ms may be NULL; the name is kept beside the
// entry, not inside it.
Result<TopicRow> topic_from_row(const SqlRow& row) {
  TopicRow out;
  TOVRIN_ASSIGN_OR_RETURN(out.name, row.text(0));
  TOVRIN_ASSIGN_OR_RETURN(out.entry.mode, row.text(1));
  TOVRIN_ASSIGN_OR_RETURN(out.entry.retention_ms, row.opt_bigint(2));
  TOVRIN_ASSIGN_OR_RETURN(out.entry.created_at, row.bigint(3));
  return out;
}

}  // namespace tovrin::sql::topics
