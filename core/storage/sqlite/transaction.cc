// SPDX-License-Identifier: Apache-2.0
// BEGIN/COMMIT/ROLLBACK and savepoint handling behind with_transaction(),
// including the rule that an unknown outcome retires the connection.
#include "core/storage/sqlite/transaction.h"

#include "core/storage/sql_common/transaction_commit.h"

namespace tovrin::storage::sqlite::internal {

namespace {
constexpr const char* kSavepoint = storage::internal::kSavepointName;
}  // namespace

Status tx_begin(SqliteConnection& conn, TxKind kind, bool& savepoint) {
  savepoint = kind == TxKind::kDeferred && conn.in_transaction();
  if (savepoint) return conn.exec(std::string("SAVEPOINT ") + kSavepoint);
  switch (kind) {
    case TxKind::kDeferred:
      return conn.exec("BEGIN");
    case TxKind::kImmediate:
      return conn.exec("BEGIN IMMEDIATE");
    case TxKind::kExclusive:
      return conn.exec("BEGIN EXCLUSIVE");
  }
  return conn.exec("BEGIN");
}

Status tx_commit(SqliteConnection& conn, bool savepoint) {
  return storage::internal::commit_or_break(conn, savepoint);
}

CoreError tx_rollback(SqliteConnection& conn, bool savepoint,
                      CoreError body_error) {
  if (savepoint) {
    Status back = conn.exec(std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint +
                            "; RELEASE SAVEPOINT " + kSavepoint);
    if (back.ok()) return body_error;
    conn.mark_broken();
    return std::move(back).error();
  }
  Status back = conn.exec("ROLLBACK");
  if (back.ok()) return body_error;
  // SQLite may already have rolled the transaction back itself (a full disk,
  // an I/O error): then the body's error is the one that explains it.
  if (!conn.in_transaction()) return body_error;
  conn.mark_broken();
  return std::move(back).error();
}

}  // namespace tovrin::storage::sqlite::internal
