// SPDX-License-Identifier: Apache-2.0
// RedisBackend as the storage value sees it: the key prefix and the client's
// connection settings; every operation will open its own connection. Until
// the Redis operations are built, each answers a clear redis error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/storage/migration_report.h"

namespace tovrin::storage::redis_backend {

struct RedisSettings {
  std::string url;
};

class RedisBackend {
 public:
  RedisBackend(std::string prefix, RedisSettings settings)
      : prefix_(std::move(prefix)), settings_(std::move(settings)) {}

  // Redis has no schema: nothing runs, the report says so.
  Result<MigrationReport> run_migrations() const;
  Result<bool> is_migrated() const;
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) const;
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Status set_setting(std::string_view key, std::string_view value) const;

  const std::string& prefix() const { return prefix_; }
  const RedisSettings& settings() const { return settings_; }

 private:
  std::string prefix_;
  RedisSettings settings_;
};

}  // namespace tovrin::storage::redis_backend
