// SPDX-License-Identifier: Apache-2.0
// Opening the SQLite engine, its sessions, and the SQLite services of the
// migration runner: tolerant execution of one statement, the
// applied-versions query and the transaction that applies one migration
// and records it.
#include "core/storage/sqlite/engine.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/clock.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/sql_common/schema.h"
#include "core/storage/sqlite/checkpointer.h"
#include "core/sync/per_process.h"
#include "core/sync/semaphore.h"

namespace tovrin::storage::sqlite {

namespace {

// The directory that will hold the database file, or empty when the name
// does not point at a file of its own (memory databases, other URIs).
std::filesystem::path parent_directory(const std::string& db_path) {
  const std::string file = database_file_path(db_path);
  if (file.empty()) return {};
  return std::filesystem::path(file).parent_path();
}

}  // namespace

Result<std::shared_ptr<SqliteEngine>> SqliteEngine::open(
    const std::string& db_path, const SessionWrapper& wrap) {
  TOVRIN_TRY(check_database_path(db_path));
  const std::filesystem::path dir = parent_directory(db_path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      // Nothing was waited for: say which directory and why, not "timed out".
      return CoreError::storage("cannot create directory " + dir.string() +
                                " for the database file " + db_path + ": " +
                                ec.message());
    }
  }
  PoolSettings settings;
  settings.max_size = kPoolSize;
  // SQLite's own locks (its allocator's, a file's, its shared memory's) are
  // process-wide: a fork waits until no thread is inside a connection, so a
  // forked child can close the connections it inherited and open its own.
  settings.fork_gated = true;
  // One write transaction at a time among this engine's connections in
  // one process: a forked child gets a gate of its own, as a thread of the
  // parent may have held the parent's at the fork.
  using WriteGate = std::shared_ptr<sync::Semaphore>;
  auto write_gate = std::make_shared<sync::PerProcess<WriteGate>>([] {
    return std::make_unique<WriteGate>(std::make_shared<sync::Semaphore>(1));
  });
  // One checkpoint thread for the connections of this engine.
  auto checkpointer = std::make_shared<Checkpointer>(db_path);
  auto factory = [db_path, wrap, write_gate,
                  checkpointer]() -> Result<std::unique_ptr<sqlops::Session>> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::unique_ptr<SqliteConnection> conn,
        SqliteConnection::open(db_path, write_gate->get(), checkpointer));
    std::unique_ptr<sqlops::Session> session(std::move(conn));
    return wrap ? wrap(std::move(session)) : std::move(session);
  };
  auto pool = sqlops::SessionPool::create(settings, factory);
  TOVRIN_TRY(pool->warm(kPoolSize));
  PoolSettings writer_settings = settings;
  writer_settings.max_size = 1;
  auto writer = sqlops::SessionPool::create(writer_settings, factory);
  return std::shared_ptr<SqliteEngine>(
      new SqliteEngine(std::move(pool), std::move(writer),
                       DatabaseFile::at(db_path), std::move(checkpointer)));
}

SqliteEngine::~SqliteEngine() { checkpointer_->stop(); }

void SqliteEngine::on_worker_stop() const { checkpointer_->cut(); }

Result<sqlops::SessionLease> SqliteEngine::session() const {
  writer_->renew_after_fork();
  return pool_->checkout();
}

Result<sqlops::SessionLease> SqliteEngine::write_session() const {
  pool_->renew_after_fork();
  return writer_->checkout();
}

Result<bool> SqliteEngine::is_migrated() const {
  TOVRIN_ASSIGN_OR_RETURN(sqlops::SessionLease lease, session());
  auto& conn = static_cast<SqliteConnection&>(sqlops::innermost(*lease));
  TOVRIN_ASSIGN_OR_RETURN(
      Statement stmt,
      conn.prepare("SELECT COUNT(*) AS count FROM sqlite_master WHERE type "
                   "= 'table' AND name = 'schema_migrations'"));
  TOVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.column_int64(0) > 0;
}

Result<std::vector<std::string>> SqliteEngine::apply_core_migrations() const {
  TOVRIN_ASSIGN_OR_RETURN(sqlops::SessionLease lease, session());
  // Every session of this pool is an SQLite connection, or wraps one.
  return migrations::run_sqlite(
      static_cast<SqliteConnection&>(sqlops::innermost(*lease)),
      migrations::kCoreBookkeepingTable, migrations::core_migrations());
}

using migrations::StatementTolerance;

Status SqliteEngine::execute_migration_sql(SqliteConnection& conn,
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

Result<std::vector<std::string>> SqliteEngine::execute_sql(
    SqliteConnection& conn, std::string_view sql) {
  TOVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(std::string(sql)));
  int column = -1;
  const int count = sqlite3_column_count(stmt.raw());
  for (int i = 0; i < count; ++i) {
    if (std::string_view(sqlite3_column_name(stmt.raw(), i)) == "version") {
      column = i;
    }
  }
  if (column < 0)
    return CoreError::storage("no column found for name: version");
  std::vector<std::string> rows;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    rows.push_back(stmt.column_text(column));
  }
  return rows;
}

Result<bool> SqliteEngine::apply_migration(
    SqliteConnection& conn, const migrations::Migration& migration,
    std::string_view table) {
  // BEGIN IMMEDIATE takes the write lock first, so the version check below
  // and the statements after it cannot interleave with another process
  // migrating the same file.
  return sqlops::with_transaction(
      conn, sqlops::TxKind::kWrite, [&]() -> Result<bool> {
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
