// SPDX-License-Identifier: Apache-2.0
// The libpq connection as a session.
#include "core/storage/postgres/connection.h"
#include "core/storage/sql_common/pg_exec.h"

namespace tovrin::storage::postgres {

Result<std::vector<sql::SqlRow>> PgConnection::query(
    const sql::Statement& statement) {
  return sql::query_pg(conn_, statement);
}

Result<std::int64_t> PgConnection::execute(const sql::Statement& statement) {
  return sql::execute_pg(conn_, statement);
}

Status PgConnection::begin(sqlops::TxKind /*kind*/) { return exec("BEGIN"); }

}  // namespace tovrin::storage::postgres
