// SPDX-License-Identifier: Apache-2.0
// SqliteEngine: the SQLite engine of the SQL operation layer. It holds one
// shared pool of 8 connections to one database file, each set up with the
// queue's pragmas; copies of the shared pointer share the pool, and the last
// one closes it. In a forked child, both pools let go of the parent's
// connections before either opens one of the child's (SQLite keeps its
// file locks per process: a connection opened beside an inherited one
// would count on locks the child does not hold).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/sql/engine.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sqlite/connection.h"
#include "core/storage/sqlite/database_file.h"

namespace tovrin::storage::sqlite {

class SqliteEngine final : public sqlops::Engine {
 public:
  // The pool size, whatever the caller asked for.
  static constexpr std::uint32_t kPoolSize = 8;

  // Creates the directory that holds the file when missing and opens the
  // pool's connections, each passed through `wrap` when one is given.
  // Failure: the connection pool error carrying the last connection error.
  static Result<std::shared_ptr<SqliteEngine>> open(
      const std::string& db_path, const SessionWrapper& wrap = {});

  BackendKind kind() const override { return BackendKind::kSqlite; }
  sql::Dialect dialect() const override { return sql::Dialect::kSqlite; }
  Result<sqlops::SessionLease> session() const override;
  // The one connection kept for claims and completions. In WAL mode a
  // connection drops its whole page cache when it finds the log changed by
  // another connection, so writes that alternate between pooled
  // connections re-read every page they touch; on one connection they
  // find them cached.
  Result<sqlops::SessionLease> write_session() const override;
  Result<bool> is_migrated() const override;
  Result<std::vector<std::string>> apply_core_migrations() const override;
  // Whether the path still names the file the pool opened (DatabaseFile).
  Status check_database_file() const override { return file_.check(); }
  void on_worker_stop() const override;

  // Services of the migration runner, on the runner's connection.
  static Status execute_migration_sql(SqliteConnection& conn,
                                      std::string_view sql,
                                      migrations::StatementTolerance tolerance);
  // Runs a query and returns its `version` column, in row order.
  static Result<std::vector<std::string>> execute_sql(SqliteConnection& conn,
                                                      std::string_view sql);
  // Applies one migration in one "BEGIN IMMEDIATE" transaction. Returns
  // false, changing nothing, when the version was recorded meanwhile by
  // another process.
  static Result<bool> apply_migration(SqliteConnection& conn,
                                      const migrations::Migration& migration,
                                      std::string_view table);

  const std::shared_ptr<sqlops::SessionPool>& pool() const { return pool_; }

  // Stops the checkpoint thread (cutting a checkpoint under way) before
  // the connections close, none of which then copies a large log: a
  // process's exit never waits for that copy (checkpointer.h).
  ~SqliteEngine() override;

 private:
  SqliteEngine(std::shared_ptr<sqlops::SessionPool> pool,
               std::shared_ptr<sqlops::SessionPool> writer, DatabaseFile file,
               std::shared_ptr<Checkpointer> checkpointer)
      : pool_(std::move(pool)),
        writer_(std::move(writer)),
        file_(std::move(file)),
        checkpointer_(std::move(checkpointer)) {}

  std::shared_ptr<sqlops::SessionPool> pool_;
  // One connection, opened on first use, sharing the pool's write gate.
  std::shared_ptr<sqlops::SessionPool> writer_;
  // Recorded once the pool's connections had opened (and so created) it.
  const DatabaseFile file_;
  const std::shared_ptr<Checkpointer> checkpointer_;
};

}  // namespace tovrin::storage::sqlite
