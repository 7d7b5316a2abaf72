// SPDX-License-Identifier: Apache-2.0
// An SQL engine opened without migrating, with the SQL backend over it: for
// the tests that are about the file or the schema and reach the engine's
// connections and pool directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/storage/postgres/engine.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sqlite/engine.h"

namespace tovrin::testing_util {

namespace sqlops = storage::sqlops;
namespace sqlite = storage::sqlite;
namespace postgres = storage::postgres;

template <class EngineT>
struct OpenedEngine {
  std::shared_ptr<EngineT> engine;
  std::shared_ptr<sqlops::SqlBackend> backend;

  const std::shared_ptr<sqlops::SessionPool>& pool() const {
    return engine->pool();
  }
  Result<sqlops::SessionLease> connection() const { return engine->session(); }
  Result<bool> is_migrated() const { return engine->is_migrated(); }
  // The migrations alone, without the contract floor check.
  Result<storage::MigrationReport> run_migrations() const {
    return backend->apply_migrations();
  }
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const {
    return backend->archive_old_jobs(cutoff);
  }
};
using OpenedSqlite = OpenedEngine<sqlite::SqliteEngine>;
using OpenedPg = OpenedEngine<postgres::PgEngine>;

inline Result<OpenedSqlite> open_sqlite_engine(const std::string& path) {
  TOVRIN_ASSIGN_OR_RETURN(std::shared_ptr<sqlite::SqliteEngine> engine,
                          sqlite::SqliteEngine::open(path));
  auto backend = std::make_shared<sqlops::SqlBackend>(engine, nullptr);
  return OpenedSqlite{std::move(engine), std::move(backend)};
}

inline Result<OpenedPg> open_pg_engine(const std::string& url,
                                       std::uint32_t pool_size,
                                       const std::string& schema) {
  TOVRIN_ASSIGN_OR_RETURN(std::shared_ptr<postgres::PgEngine> engine,
                          postgres::PgEngine::open(url, pool_size, schema));
  auto backend = std::make_shared<sqlops::SqlBackend>(engine, nullptr);
  return OpenedPg{std::move(engine), std::move(backend)};
}

// The engine connection behind a lease of that engine's pool.
inline sqlite::SqliteConnection& sqlite_conn(sqlops::SessionLease& lease) {
  return static_cast<sqlite::SqliteConnection&>(*lease);
}
inline postgres::PgConnection& pg_conn(sqlops::SessionLease& lease) {
  return static_cast<postgres::PgConnection&>(*lease);
}

}  // namespace tovrin::testing_util
