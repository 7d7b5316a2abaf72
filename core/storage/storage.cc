// SPDX-License-Identifier: Apache-2.0
// Dispatch of the storage value: each operation matches on the backend and
// forwards to the backend's operation of the same name.
#include "core/storage/storage.h"

namespace tovrin::storage {

Result<Storage> Storage::open_sqlite(const std::string& db_path,
                                     bool auto_migrate) {
  TOVRIN_ASSIGN_OR_RETURN(
      sqlite::SqliteBackend b,
      sqlite::SqliteBackend::open(db_path, sqlite::SqliteBackend::kPoolSize,
                                  auto_migrate));
  return Storage(std::move(b));
}

Result<Storage> Storage::open_postgres(const std::string& db_url,
                                       std::uint32_t pool_size,
                                       const std::string& schema,
                                       bool auto_migrate) {
  TOVRIN_ASSIGN_OR_RETURN(
      postgres::PostgresBackend b,
      postgres::PostgresBackend::open(db_url, pool_size, schema, auto_migrate));
  return Storage(std::move(b));
}

Result<MigrationReport> Storage::run_migrations() const {
  TOVRIN_ASSIGN_OR_RETURN(
      MigrationReport report,
      std::visit([](const auto& b) { return b.run_migrations(); }, backend_));
  TOVRIN_TRY(check_contract_floor());
  return report;
}

Result<bool> Storage::is_migrated() const {
  return std::visit([](const auto& b) { return b.is_migrated(); }, backend_);
}

Result<std::uint64_t> Storage::archive_old_jobs(std::int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.archive_old_jobs(cutoff); },
                    backend_);
}

Result<std::optional<std::string>> Storage::get_setting(
    std::string_view key) const {
  return std::visit([&](const auto& b) { return b.get_setting(key); },
                    backend_);
}

Status Storage::set_setting(std::string_view key,
                            std::string_view value) const {
  return std::visit([&](const auto& b) { return b.set_setting(key, value); },
                    backend_);
}

Status Storage::check_contract_floor() const {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                          get_setting(kContractFloorKey));
  return storage::check_contract_floor(stored);
}

}  // namespace tovrin::storage
