// SPDX-License-Identifier: Apache-2.0
// The unique-key holder check of an idempotent publish, composed from the
// SQLite backend's connection and its live unique-key lookup.
#include "core/storage/unique_holders.h"

#include <type_traits>

#include "core/storage/sql_common/job_statements.h"
#include "core/storage/sqlite/exec.h"
#include "core/storage/sqlite/transaction.h"

namespace tovrin::storage {

Result<bool> all_unique_keys_held(const Storage& storage,
                                  const std::vector<std::string>& keys,
                                  const std::optional<std::string>& ns) {
  if (keys.empty()) return false;
  return std::visit(
      [&](const auto& b) -> Result<bool> {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, sqlite::SqliteBackend>) {
          TOVRIN_ASSIGN_OR_RETURN(sqlite::SqliteLease lease, b.connection());
          sqlite::SqliteConnection& conn = *lease;
          // One read transaction: the answer is one snapshot of the keys.
          return sqlite::with_transaction(
              conn, sqlite::TxKind::kDeferred, [&]() -> Result<bool> {
                for (const std::string& key : keys) {
                  TOVRIN_ASSIGN_OR_RETURN(
                      std::optional<Job> holder,
                      sqlite::query_job(conn, sql::jobs::find_unique_job(
                                                  sql::Dialect::kSqlite, key, ns)));
                  if (!holder) return false;
                }
                return true;
              });
        } else {
          return false;
        }
      },
      storage.backend());
}

}  // namespace tovrin::storage
