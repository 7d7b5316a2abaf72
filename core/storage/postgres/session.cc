// SPDX-License-Identifier: Apache-2.0
// The libpq connection as a session.
#include "core/storage/postgres/connection.h"
#include "core/storage/postgres/statement_driver.h"

namespace tovrin::storage::postgres {

Result<std::vector<sql::SqlRow>> PgConnection::query(
    const sql::Statement& statement) {
  return query_pg(conn_, statement, &prepared_);
}

Result<std::int64_t> PgConnection::execute(const sql::Statement& statement) {
  return execute_pg(conn_, statement, &prepared_);
}

// Reads see one snapshot across their statements (READ COMMITTED would give
// each statement its own); writers begin plainly and rely on row locks and
// conditional statements.
Status PgConnection::begin(sqlops::TxKind kind) {
  if (kind == sqlops::TxKind::kRead) {
    return exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
  }
  return exec("BEGIN");
}

Status PgConnection::lock_until_commit(std::int64_t key) {
  sql::Statement lock(sql::Dialect::kPostgres);
  // The function returns void, which has no binary form to read: select a
  // constant from it instead.
  lock.append("SELECT 1 FROM pg_advisory_xact_lock(");
  lock.value(sql::SqlValue::bigint(key));
  lock.append(")");
  TOVRIN_TRY(query(lock));
  return ok_status();
}

}  // namespace tovrin::storage::postgres
