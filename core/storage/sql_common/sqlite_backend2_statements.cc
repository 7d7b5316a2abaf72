// SPDX-License-Identifier: Apache-2.0
// Rendering of the extra statements of the SQLite backend's coordination,
// history and topic operations.
#include "core/storage/sql_common/sqlite_backend2_statements.h"

#include "core/storage/sql_common/history_statements.h"
#include "core/storage/sql_common/query.h"
#include "core/storage/sql_common/topic_conditions.h"

namespace tovrin::sql {

namespace replay_history {
Statement select_by_original_job_id_oldest_first(Dialect dialect,
                                                 std::string job_id) {
  Select s;
  s.columns = select_columns();
  s.table = kTable;
  s.where = original_job_id_eq(std::move(job_id));
  s.order_by = {{column("replayed_at"), false}};
  return render(s, dialect);
}
}  // namespace replay_history

namespace topic_messages {
Statement select_max_id(Dialect dialect, std::string topic) {
  Select s;
  s.columns = {Expr::aggregate("max", column_id())};
  s.table = kTable;
  s.where = topic_eq(std::move(topic));
  return render(s, dialect);
}
}  // namespace topic_messages

}  // namespace tovrin::sql
