// SPDX-License-Identifier: Apache-2.0
// Applying one migration on PostgreSQL: its statements and its bookkeeping
// row commit together or not at all.
#include "core/clock.h"
#include "core/storage/postgres/backend.h"
#include "core/storage/postgres/transaction.h"
#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::postgres {

Status PostgresBackend::apply_migration(PgConnection& conn,
                                        const migrations::Migration& migration,
                                        std::string_view table) {
  return with_transaction(conn, [&]() -> Status {
    for (const migrations::MigrationStatement& s : migration.up(true)) {
      TOVRIN_TRY(conn.exec(s.sql));
    }
    return conn.exec(migrations::insert_applied_version_sql(
        table, migration.version(), now_ms(), true));
  });
}

}  // namespace tovrin::storage::postgres
