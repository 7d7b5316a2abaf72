// SPDX-License-Identifier: Apache-2.0
// The transaction-scoped writer lock of PostgreSQL (writer_locks.h).
#include "core/storage/statements/writer_locks.h"

namespace tovrin::sql::writer_locks {

std::optional<Statement> hold_until_commit(Dialect dialect,
                                           const std::string& key) {
  if (dialect != Dialect::kPostgres) return std::nullopt;
  Statement st(dialect);
  // The schema keeps queues of one database apart; COALESCE keeps the hash
  // (and so the lock) when the search path names no existing schema, where
  // a NULL argument would make the strict lock function take nothing.
  // "SELECT 1 FROM" gives a readable row instead of a void column.
  st.append(
      "SELECT 1 FROM pg_advisory_xact_lock(hashtextextended("
      "COALESCE(current_schema(), '') || ':tovrin:' || ");
  st.value(SqlValue::text(key));
  st.append(", 0))");
  return st;
}

}  // namespace tovrin::sql::writer_locks
