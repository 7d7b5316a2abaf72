// SPDX-License-Identifier: Apache-2.0
// The migration runner of both dialects: bookkeeping table, applied set,
// plan (sort, duplicate check, filter) and one transaction per migration.
#include "core/storage/sql_common/runner.h"

#include <algorithm>

#include "core/storage/postgres/engine.h"
#include "core/storage/postgres/migration_lock.h"
#include "core/storage/sql_common/schema.h"
#include "core/storage/sqlite/engine.h"

namespace tovrin::storage::migrations {

// Brings a database up to date with a list of migrations, once for SQLite and once for PostgreSQL.
// Both runners create the bookkeeping table, read the versions it records, pass them to
// pending_migrations and apply the result one by one. The planner sorts pointers borrowed from the
// list, so the list must outlive the plan. It looks for duplicates before filtering, so two
// migrations sharing a version fail even if that version is already applied: 002, 001, 002 sorts
// to 001, 002, 002 and stops at the last pair.
Result<std::vector<const Migration*>> pending_migrations(
    const std::set<std::string, std::less<>>& applied,
    const MigrationList& migrations) {
  std::vector<const Migration*> sorted;
  sorted.reserve(migrations.size());
  for (const auto& m : migrations) sorted.push_back(m.get());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) {
                     return a->version() < b->version();
                   });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->version() == sorted[i]->version()) {
      return CoreError::config("duplicate migration version: " +
                               std::string(sorted[i]->version()));
    }
  }
  std::vector<const Migration*> pending;
  for (const Migration* m : sorted) {
    if (!applied.contains(m->version())) pending.push_back(m);
  }
  return pending;
}

Result<std::vector<std::string>> run_sqlite(sqlite::SqliteConnection& conn,
                                            std::string_view table,
                                            const MigrationList& migrations) {
  using sqlite::SqliteEngine;
  // Must come before the select below, which would fail on a new database without the table; IF
  // NOT EXISTS makes repeated runs harmless.
  TOVRIN_TRY(SqliteEngine::execute_migration_sql(
      conn, create_bookkeeping_table_sql(table, false),
      StatementTolerance::kStrict));
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> rows,
      SqliteEngine::execute_sql(conn, select_applied_versions_sql(table, false)));
  const std::set<std::string, std::less<>> applied(rows.begin(), rows.end());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<const Migration*> pending,
                          pending_migrations(applied, migrations));
  std::vector<std::string> done;
  // The first error leaves the loop, so later migrations, which may build on the failed one, are
  // not tried.
  for (const Migration* m : pending) {
    TOVRIN_ASSIGN_OR_RETURN(bool recorded_now,
                            SqliteEngine::apply_migration(conn, *m, table));
    // false: another process recorded it after our read of the applied set.
    if (recorded_now) done.emplace_back(m->version());
  }
  return done;
}

Result<std::vector<std::string>> run_postgres(postgres::PgConnection& conn,
                                              std::string_view table,
                                              const MigrationList& migrations) {
  // Taken before the table is created and read, so the applied set cannot go stale through another
  // runner holding the same lock. The local lives until the function returns, on error paths too.
  TOVRIN_ASSIGN_OR_RETURN(postgres::MigrationLock lock,
                          postgres::MigrationLock::acquire(conn));
  TOVRIN_TRY(conn.exec(create_bookkeeping_table_sql(table, true)));
  TOVRIN_ASSIGN_OR_RETURN(postgres::PgResult res,
                          conn.query(select_applied_versions_sql(table, true)));
  // The column is looked up by name once, and a negative index means that the result has no such
  // column.
  const int column = res.column("version");
  if (column < 0) return CoreError::storage("no column found for name: version");
  std::set<std::string, std::less<>> applied;
  for (int row = 0; row < res.rows(); ++row) {
    applied.insert(res.text(row, column));
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<const Migration*> pending,
                          pending_migrations(applied, migrations));
  std::vector<std::string> done;
  for (const Migration* m : pending) {
    TOVRIN_TRY(postgres::PgEngine::apply_migration(conn, *m, table));
    done.emplace_back(m->version());
  }
  return done;
}

}  // namespace tovrin::storage::migrations
