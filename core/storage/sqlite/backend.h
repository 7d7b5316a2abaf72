// SPDX-License-Identifier: Apache-2.0
// SqliteBackend: the SQLite implementation of the storage operation set. It
// holds one shared pool of 8 connections to one database file; copies share
// the pool, and the last copy closes it. Every operation checks out one
// connection, holds it for the whole operation and never takes a second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/connection_pool.h"
#include "core/storage/migration_report.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::storage::sqlite {

using SqlitePool = ConnectionPool<SqliteConnection>;
using SqliteLease = SqlitePool::Lease;

class SqliteBackend {
 public:
  // The pool size the opener always passes.
  static constexpr std::uint32_t kPoolSize = 8;

  // Creates the directory that holds the file when missing, opens `max_size`
  // connections (each set up with the four pragmas) and, with
  // `auto_migrate`, runs the migrations (report discarded). Failure: the
  // connection pool error carrying the last connection error, or the
  // migration error.
  static Result<SqliteBackend> open(const std::string& db_path,
                                    std::uint32_t max_size, bool auto_migrate);

  // One pooled connection; the lease returns it on every path.
  Result<SqliteLease> connection() const;

  // True when the file has the bookkeeping table. Creates nothing.
  Result<bool> is_migrated() const;
  // Applies the pending core migrations, then archives finished jobs.
  Result<MigrationReport> run_migrations() const;
  // Moves finished jobs (status 2, 4, 5 with completed_at < cutoff) from
  // `jobs` to `archived_jobs`; returns how many it archived. A live row is
  // deleted only when an identical copy is in `archived_jobs`.
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const;

  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Status set_setting(std::string_view key, std::string_view value) const;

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

  const std::shared_ptr<SqlitePool>& pool() const { return pool_; }

 private:
  explicit SqliteBackend(std::shared_ptr<SqlitePool> pool)
      : pool_(std::move(pool)) {}

  std::shared_ptr<SqlitePool> pool_;
};

}  // namespace tovrin::storage::sqlite
