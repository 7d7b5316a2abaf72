// SPDX-License-Identifier: Apache-2.0
// PostgresBackend: the PostgreSQL implementation of the storage operation
// set. It holds the queue's schema name and a shared pool of libpq
// connections; copies share the pool. Every operation takes one connection
// through connection(), which points its search path at the schema.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/connection_pool.h"
#include "core/storage/migration_report.h"
#include "core/storage/postgres/connection.h"
#include "core/storage/sql_common/migration.h"

namespace tovrin::storage::postgres {

using PgPool = ConnectionPool<PgConnection>;
using PgLease = PgPool::Lease;

class PostgresBackend {
 public:
  static constexpr std::uint32_t kDefaultPoolSize = 10;

  // Checks the schema name (before connecting), builds a pool of at most
  // `pool_size` connections and waits up to 10 s for the first one; with
  // `auto_migrate` runs the migrations (report discarded). The URL is handed
  // to libpq unchanged and appears in no error text.
  static Result<PostgresBackend> open(const std::string& db_url,
                                      std::uint32_t pool_size,
                                      const std::string& schema,
                                      bool auto_migrate);

  // A pooled connection whose search path names the schema. A connection
  // found dead at checkout is closed and another taken.
  Result<PgLease> connection() const;

  // True when the schema holds the bookkeeping table. Creates nothing.
  Result<bool> is_migrated() const;
  // Creates the schema, applies the pending core migrations under the
  // migration lock, then archives finished jobs.
  Result<MigrationReport> run_migrations() const;
  // See SqliteBackend::archive_old_jobs.
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const;

  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Status set_setting(std::string_view key, std::string_view value) const;

  // Applies one migration in one transaction on the runner's connection;
  // tolerances are not consulted.
  static Status apply_migration(PgConnection& conn,
                                const migrations::Migration& migration,
                                std::string_view table);

  const std::string& schema() const { return schema_; }
  const std::shared_ptr<PgPool>& pool() const { return pool_; }

 private:
  PostgresBackend(std::string schema, std::shared_ptr<PgPool> pool)
      : schema_(std::move(schema)), pool_(std::move(pool)) {}

  std::string schema_;
  std::shared_ptr<PgPool> pool_;
};

}  // namespace tovrin::storage::postgres
