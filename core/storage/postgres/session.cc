// SPDX-License-Identifier: Apache-2.0
// The libpq connection as a session.
#include "core/storage/postgres/connection.h"
#include "core/storage/postgres/statement_driver.h"

namespace tovrin::storage::postgres {

Result<std::vector<sql::SqlRow>> PgConnection::query(
    const sql::Statement& statement) {
  return query_pg(conn_, statement);
}

Result<std::int64_t> PgConnection::execute(const sql::Statement& statement) {
  return execute_pg(conn_, statement);
}

Status PgConnection::begin(sqlops::TxKind /*kind*/) { return exec("BEGIN"); }

}  // namespace tovrin::storage::postgres
