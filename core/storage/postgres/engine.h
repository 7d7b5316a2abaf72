// SPDX-License-Identifier: Apache-2.0
// PgEngine: the PostgreSQL engine of the SQL operation layer. It holds the
// queue's schema name and a shared pool of libpq connections; every session
// it hands out has its search path pointed at the schema.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/storage/postgres/connection.h"
#include "core/storage/sql/engine.h"
#include "core/storage/sql_common/migration.h"

namespace tovrin::storage::postgres {

class PgEngine final : public sqlops::Engine {
 public:
  // Checks the schema name (before connecting), builds a pool of at most
  // `pool_size` connections, each passed through `wrap` when one is given,
  // and waits up to 10 s for the first one. The URL is handed to libpq
  // unchanged and appears in no error text. `reach`, when given, hears of
  // every connection found lost or that cannot be opened, and of every one
  // opened.
  static Result<std::shared_ptr<PgEngine>> open(
      const std::string& db_url, std::uint32_t pool_size,
      const std::string& schema, const SessionWrapper& wrap = {},
      std::shared_ptr<StoreReach> reach = nullptr);

  BackendKind kind() const override { return BackendKind::kPostgres; }
  sql::Dialect dialect() const override { return sql::Dialect::kPostgres; }
  // A pooled connection whose search path names the schema. A connection
  // found dead at checkout is closed with every other idle one (a server
  // that restarted ended them all) and another taken.
  Result<sqlops::SessionLease> session() const override;
  // True when the schema holds the bookkeeping table. Creates nothing.
  Result<bool> is_migrated() const override;
  // Creates the schema and applies the pending core migrations under the
  // migration lock.
  Result<std::vector<std::string>> apply_core_migrations() const override;

  // Applies one migration in one transaction on the runner's connection;
  // tolerances are not consulted.
  static Status apply_migration(PgConnection& conn,
                                const migrations::Migration& migration,
                                std::string_view table);

  const std::string& schema() const { return schema_; }
  const std::shared_ptr<sqlops::SessionPool>& pool() const { return pool_; }

 private:
  PgEngine(std::string schema, std::shared_ptr<sqlops::SessionPool> pool,
           std::shared_ptr<StoreReach> reach)
      : schema_(std::move(schema)),
        pool_(std::move(pool)),
        reach_(std::move(reach)) {}

  std::string schema_;
  std::shared_ptr<sqlops::SessionPool> pool_;
  std::shared_ptr<StoreReach> reach_;  // may be null
};

}  // namespace tovrin::storage::postgres
