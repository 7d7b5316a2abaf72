// SPDX-License-Identifier: Apache-2.0
// Placeholder operations of the Redis arm: the schemaless migration report
// and a clear error from every operation that needs a server.
#include "core/storage/redis_backend/backend.h"

namespace tovrin::storage::redis_backend {

namespace {
CoreError not_built() { return CoreError::redis("redis backend not built yet"); }
}  // namespace

Result<MigrationReport> RedisBackend::run_migrations() const {
  MigrationReport report;
  report.schemaless = true;
  return report;
}

Result<bool> RedisBackend::is_migrated() const { return not_built(); }

Result<std::uint64_t> RedisBackend::archive_old_jobs(std::int64_t) const {
  return not_built();
}

Result<std::optional<std::string>> RedisBackend::get_setting(
    std::string_view) const {
  return not_built();
}

Status RedisBackend::set_setting(std::string_view, std::string_view) const {
  return not_built();
}

}  // namespace tovrin::storage::redis_backend
