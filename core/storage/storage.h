// SPDX-License-Identifier: Apache-2.0
// Storage: the one value through which the system reaches its data. It holds
// exactly one opened backend (SQLite, PostgreSQL or Redis) and forwards each
// operation to the backend's operation of the same name, returning its
// result or error unchanged; a few operations are composed here (migrations
// followed by the contract floor check). Copies are cheap and share the
// backend's pool; the value itself holds no lock and caches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "core/storage/contract_floor.h"
#include "core/storage/migration_report.h"
#include "core/storage/postgres/backend.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/sqlite/backend.h"

namespace tovrin::storage {

class Storage {
 public:
  using Backend = std::variant<sqlite::SqliteBackend, postgres::PostgresBackend,
                               redis_backend::RedisBackend>;

  explicit Storage(sqlite::SqliteBackend b) : backend_(std::move(b)) {}
  explicit Storage(postgres::PostgresBackend b) : backend_(std::move(b)) {}
  explicit Storage(redis_backend::RedisBackend b) : backend_(std::move(b)) {}

  // SQLite always gets a pool of 8, whatever pool size the caller asked for.
  static Result<Storage> open_sqlite(const std::string& db_path,
                                     bool auto_migrate);
  static Result<Storage> open_postgres(const std::string& db_url,
                                       std::uint32_t pool_size,
                                       const std::string& schema,
                                       bool auto_migrate);

  // The backend's migrations (SQL: apply pending, archive finished jobs;
  // Redis: nothing), then the contract floor check. A migration error skips
  // the check; a floor failure replaces the report (the migrations stay).
  Result<MigrationReport> run_migrations() const;
  Result<bool> is_migrated() const;
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const;
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Status set_setting(std::string_view key, std::string_view value) const;

  // Reads the floor through get_setting and judges it.
  Status check_contract_floor() const;

  const Backend& backend() const { return backend_; }

 private:
  Backend backend_;
};

}  // namespace tovrin::storage
