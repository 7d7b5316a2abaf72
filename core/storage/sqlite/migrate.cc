// SPDX-License-Identifier: Apache-2.0
// The SQLite services of the migration runner: tolerant execution of one
// statement, the applied-versions query and the transaction that applies
// one migration and records it.
#include <string>

#include "core/clock.h"
#include "core/storage/sql_common/schema.h"
#include "core/storage/sqlite/backend.h"
#include "core/storage/sqlite/transaction.h"

namespace tovrin::storage::sqlite {

using migrations::StatementTolerance;

Status SqliteBackend::execute_migration_sql(SqliteConnection& conn,
                                            std::string_view sql,
                                            StatementTolerance tolerance) {
  Status done = conn.exec(sql);
  if (done.ok()) return done;
  const std::string& text = done.error().detail();
  // An older database may already have the column added (or lack the one
  // dropped); SQLite has no IF [NOT] EXISTS for these, so its message decides.
  if (tolerance == StatementTolerance::kDuplicateColumn &&
      text.find("duplicate column") != std::string::npos) {
    return ok_status();
  }
  if (tolerance == StatementTolerance::kNoSuchColumn &&
      text.find("no such column") != std::string::npos) {
    return ok_status();
  }
  return done;
}

Result<std::vector<std::string>> SqliteBackend::execute_sql(
    SqliteConnection& conn, std::string_view sql) {
  TOVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(std::string(sql)));
  int column = -1;
  const int count = sqlite3_column_count(stmt.raw());
  for (int i = 0; i < count; ++i) {
    if (std::string_view(sqlite3_column_name(stmt.raw(), i)) == "version") {
      column = i;
    }
  }
  if (column < 0) return CoreError::storage("no column found for name: version");
  std::vector<std::string> rows;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    rows.push_back(stmt.column_text(column));
  }
  return rows;
}

Result<bool> SqliteBackend::apply_migration(
    SqliteConnection& conn, const migrations::Migration& migration,
    std::string_view table) {
  // BEGIN IMMEDIATE takes the write lock first, so the version check below
  // and the statements after it cannot interleave with another process
  // migrating the same file.
  return with_transaction(conn, TxKind::kImmediate, [&]() -> Result<bool> {
    {
      // Scoped: the statement is reset before any DDL runs.
      TOVRIN_ASSIGN_OR_RETURN(
          Statement check,
          conn.prepare("SELECT \"version\" FROM " +
                       migrations::quote_identifier(table) +
                       " WHERE \"version\" = ?"));
      TOVRIN_TRY(check.bind_text(1, migration.version()));
      TOVRIN_ASSIGN_OR_RETURN(bool recorded, check.step());
      if (recorded) return false;
    }
    for (const migrations::MigrationStatement& s : migration.up(false)) {
      TOVRIN_TRY(execute_migration_sql(conn, s.sql, s.tolerance));
    }
    TOVRIN_TRY(execute_migration_sql(
        conn,
        migrations::insert_applied_version_sql(table, migration.version(),
                                               now_ms(), false),
        StatementTolerance::kStrict));
    return true;
  });
}

}  // namespace tovrin::storage::sqlite
