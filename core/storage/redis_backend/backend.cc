// SPDX-License-Identifier: Apache-2.0
// The Redis arm as far as it is built: the schemaless migration report, the
// operations composed from one-queue and one-job steps, and the one error
// of every operation that still needs its Redis body.
#include "core/storage/redis_backend/backend.h"

#include "core/storage/storage_composites.h"

namespace tovrin::storage::redis_backend {

CoreError RedisBackend::unbuilt(const char* /*operation*/) const {
  return CoreError::redis("redis backend not built yet");
}

Result<MigrationReport> RedisBackend::apply_migrations() const {
  MigrationReport report;
  report.schemaless = true;
  return report;
}

Result<std::optional<Job>> RedisBackend::dequeue(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns,
    const LifoQueues& /*lifo_queues*/) const {
  return dequeue_first_queue(queues, [&](const std::string& queue) {
    return dequeue_one(queue, now, ns);
  });
}

Result<std::optional<Job>> RedisBackend::dequeue_one(
    const std::string& /*queue*/, std::int64_t /*now*/,
    const std::optional<std::string>& /*ns*/) const {
  return unbuilt("dequeue");
}

Result<std::vector<Job>> RedisBackend::publish(
    std::vector<NewJob> requests) const {
  return publish_each(std::move(requests),
                      [&](NewJob request) -> Result<std::optional<Job>> {
                        TOVRIN_ASSIGN_OR_RETURN(
                            auto pair, enqueue_unique(std::move(request)));
                        return std::optional<Job>(std::move(pair.first));
                      });
}

}  // namespace tovrin::storage::redis_backend
