// SPDX-License-Identifier: Apache-2.0
// Picking the workflow store for the queue's backend.
#include "workflows/store/store.h"

#include <memory>
#include <utility>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/sql/sql_backend.h"
#include "workflows/store/redis_store.h"
#include "workflows/store/sql_store.h"

namespace tovrin::workflows {

Result<WorkflowStorePtr> open_workflow_store(const storage::Storage& storage,
                                             std::optional<std::string> ns,
                                             bool migrate) {
  if (storage->kind() == storage::BackendKind::kRedis) {
    // The kind names the implementation: only RedisBackend answers kRedis.
    auto backend =
        std::static_pointer_cast<const storage::redis_backend::RedisBackend>(
            storage.shared());
    return WorkflowStorePtr(std::make_shared<RedisWorkflowStore>(
        std::move(backend), std::move(ns)));
  }
  // Both SQL kinds are served by SqlBackend.
  const auto& sql = static_cast<const storage::sqlops::SqlBackend&>(*storage);
  auto store =
      std::make_shared<SqlWorkflowStore>(storage, sql.engine(), std::move(ns));
  if (migrate) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> applied, store->migrate());
    (void)applied;
  }
  return WorkflowStorePtr(std::move(store));
}

}  // namespace tovrin::workflows
