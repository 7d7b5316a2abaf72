// SPDX-License-Identifier: Apache-2.0
// The archive step of the SQLite backend: finished jobs move from `jobs` to
// `archived_jobs` in one immediate transaction.
#include "core/storage/sql_common/archive_sql.h"
#include "core/storage/sqlite/backend.h"
#include "core/storage/sqlite/transaction.h"

namespace tovrin::storage::sqlite {

Result<std::uint64_t> SqliteBackend::archive_old_jobs(
    std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(SqliteLease lease, connection());
  SqliteConnection& conn = *lease;
  return with_transaction(
      conn, TxKind::kImmediate, [&]() -> Result<std::uint64_t> {
        std::int64_t archived = 0;
        {
          TOVRIN_ASSIGN_OR_RETURN(
              Statement insert,
              conn.prepare(migrations::archive_insert_sql(false)));
          TOVRIN_TRY(insert.bind_int64(1, cutoff));
          TOVRIN_ASSIGN_OR_RETURN(archived, insert.run());
        }
        TOVRIN_ASSIGN_OR_RETURN(
            Statement remove, conn.prepare(migrations::archive_delete_sql(false)));
        TOVRIN_TRY(remove.bind_int64(1, cutoff));
        TOVRIN_TRY(remove.run());
        return static_cast<std::uint64_t>(archived);
      });
}

}  // namespace tovrin::storage::sqlite
