// SPDX-License-Identifier: Apache-2.0
// Taking and releasing the migration advisory lock. The key hashes the
// search path text, so runs on different schemas never wait for each other.
#include "core/storage/postgres/migration_lock.h"

namespace tovrin::storage::postgres {

namespace {
constexpr const char* kKey =
    "hashtextextended('tovrin:migrations:' || current_setting('search_path'), "
    "0)";
}  // namespace

Result<MigrationLock> MigrationLock::acquire(PgConnection& conn) {
  TOVRIN_TRY(conn.exec(std::string("SELECT pg_advisory_lock(") + kKey + ")"));
  return MigrationLock(&conn);
}

MigrationLock::~MigrationLock() {
  if (conn_ == nullptr) return;
  auto released =
      conn_->query(std::string("SELECT pg_advisory_unlock(") + kKey + ")");
  if (!released.ok() || released->rows() != 1 ||
      released->text(0, 0) != "t") {
    conn_->mark_broken();
  }
}

}  // namespace tovrin::storage::postgres
