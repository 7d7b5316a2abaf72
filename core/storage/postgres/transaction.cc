// SPDX-License-Identifier: Apache-2.0
// BEGIN/COMMIT/ROLLBACK and savepoint handling behind with_transaction(),
// including the rule that an unknown outcome retires the connection.
#include "core/storage/postgres/transaction.h"

#include "core/storage/sql_common/transaction_commit.h"

namespace tovrin::storage::postgres::internal {

namespace {
constexpr const char* kSavepoint = storage::internal::kSavepointName;
}  // namespace

Status tx_begin(PgConnection& conn, bool& savepoint) {
  savepoint = conn.in_transaction();
  if (savepoint) return conn.exec(std::string("SAVEPOINT ") + kSavepoint);
  return conn.exec("BEGIN");
}

Status tx_commit(PgConnection& conn, bool savepoint) {
  return storage::internal::commit_or_break(conn, savepoint);
}

CoreError tx_rollback(PgConnection& conn, bool savepoint,
                      CoreError body_error) {
  const bool was_broken = conn.transaction_status() == PQTRANS_UNKNOWN;
  Status back = conn.exec(
      savepoint ? std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint +
                      "; RELEASE SAVEPOINT " + kSavepoint
                : std::string("ROLLBACK"));
  if (back.ok()) return body_error;
  conn.mark_broken();
  // A connection whose transaction state was already lost explains nothing
  // new by its ROLLBACK error: the body's error is the cause.
  if (was_broken || !conn.alive()) return body_error;
  return std::move(back).error();
}

}  // namespace tovrin::storage::postgres::internal
