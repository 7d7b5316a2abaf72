// SPDX-License-Identifier: Apache-2.0
// The archive step: finished jobs move from `jobs` to `archived_jobs` in one
// writing transaction.
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/sql_common/archive_sql.h"

namespace tovrin::storage::sqlops {

Result<std::uint64_t> SqlBackend::archive_old_jobs(std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<std::uint64_t> {
    TOVRIN_ASSIGN_OR_RETURN(
        std::int64_t archived,
        conn.execute(migrations::archive_insert(conn.dialect(), cutoff)));
    TOVRIN_TRY(conn.execute(migrations::archive_delete(conn.dialect(), cutoff)));
    return static_cast<std::uint64_t>(archived);
  });
}

}  // namespace tovrin::storage::sqlops
