// SPDX-License-Identifier: Apache-2.0
// The archive step of the PostgreSQL backend: finished jobs move from `jobs`
// to `archived_jobs` in one transaction.
#include "core/storage/postgres/backend.h"
#include "core/storage/postgres/transaction.h"
#include "core/storage/sql_common/archive_sql.h"

namespace tovrin::storage::postgres {

Result<std::uint64_t> PostgresBackend::archive_old_jobs(
    std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(PgLease lease, connection());
  PgConnection& conn = *lease;
  const std::vector<PgParam> params{PgParam::of_int8(cutoff)};
  return with_transaction(conn, [&]() -> Result<std::uint64_t> {
    TOVRIN_ASSIGN_OR_RETURN(
        PgResult inserted,
        conn.exec_params(migrations::archive_insert_sql(true), params));
    TOVRIN_TRY(conn.exec_params(migrations::archive_delete_sql(true), params));
    return inserted.affected();
  });
}

}  // namespace tovrin::storage::postgres
