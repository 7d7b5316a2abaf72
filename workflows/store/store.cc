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

// Opens the workflow store that fits the queue's backend: the reported kind picks the branch, then
// a dynamic cast confirms the concrete type, and a mismatch returns a config error instead of a
// store. The Redis branch returns before migrate is looked at.
Result<WorkflowStorePtr> open_workflow_store(const storage::Storage& storage,
                                             std::optional<std::string> ns,
                                             bool migrate) {
  if (storage->kind() == storage::BackendKind::kRedis) {
    // The shared cast hands the new store its own share of the backend.
    auto backend =
        std::dynamic_pointer_cast<const storage::redis_backend::RedisBackend>(
            storage.shared());
    if (!backend) {
      return CoreError::config("workflow storage needs the Redis backend");
    }
    return WorkflowStorePtr(std::make_shared<RedisWorkflowStore>(
        std::move(backend), std::move(ns)));
  }
  // A borrowed pointer is enough here, since it only serves to reach engine().
  const auto* sql =
      dynamic_cast<const storage::sqlops::SqlBackend*>(storage.shared().get());
  if (sql == nullptr) {
    return CoreError::config("workflow storage needs an SQL backend");
  }
  auto store =
      std::make_shared<SqlWorkflowStore>(storage, sql->engine(), std::move(ns));
  if (migrate) {
    // A failed migration returns from here, so the caller gets no store.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> applied, store->migrate());
    (void)applied;
  }
  return WorkflowStorePtr(std::move(store));
}

}  // namespace tovrin::workflows
