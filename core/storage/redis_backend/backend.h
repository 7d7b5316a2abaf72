// SPDX-License-Identifier: Apache-2.0
// RedisBackend: the storage interface on Redis. It holds the key prefix and
// the client's connection settings; every operation will open its own
// connection. Until an operation is built here it answers the one
// "redis backend not built yet" error (unbuilt()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/storage.h"

namespace tovrin::storage::redis_backend {

struct RedisSettings {
  std::string url;
};

class RedisBackend final : public Backend {
 public:
  RedisBackend(std::string prefix, RedisSettings settings)
      : prefix_(std::move(prefix)), settings_(std::move(settings)) {}

  BackendKind kind() const override { return BackendKind::kRedis; }
  Result<bool> is_migrated() const override { return unbuilt("is_migrated"); }
  // Redis has no schema: nothing runs, the report says so.
  Result<MigrationReport> apply_migrations() const override;

  // Redis takes one queue per call (dequeue_one) and ignores the dispatch
  // order: the first queue with a due job answers.
  Result<std::optional<Job>> dequeue(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns,
      const LifoQueues& lifo_queues) const override;
  // Redis has no batch publish: each request is an enqueue_unique.
  Result<std::vector<Job>> publish(std::vector<NewJob> requests) const override;

  const std::string& prefix() const { return prefix_; }
  const RedisSettings& settings() const { return settings_; }

 protected:
  CoreError unbuilt(const char* operation) const override;

 private:
  // The next due job of one queue.
  Result<std::optional<Job>> dequeue_one(
      const std::string& queue, std::int64_t now,
      const std::optional<std::string>& ns) const;

  std::string prefix_;
  RedisSettings settings_;
};

}  // namespace tovrin::storage::redis_backend
