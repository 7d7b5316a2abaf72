// SPDX-License-Identifier: Apache-2.0
// BEGIN/COMMIT/ROLLBACK and savepoint handling behind with_transaction(),
// including the rule that an unknown outcome retires the connection.
#include "core/storage/sqlite/transaction.h"

#include <chrono>
#include <thread>

#include "core/storage/sql_common/transaction_commit.h"

namespace tovrin::storage::sqlite::internal {

namespace {

constexpr const char* kSavepoint = storage::internal::kSavepointName;
// How long a writer keeps asking for the write lock in all. SQLite's busy
// handler gives up after 5 s and is not fair: under many writers (threads or
// processes) one of them can lose every race for longer than that.
constexpr std::chrono::seconds kWriteLockPatience{30};

}  // namespace

Status tx_begin(SqliteConnection& conn, TxKind kind, bool& savepoint) {
  savepoint = kind == TxKind::kDeferred && conn.in_transaction();
  if (savepoint) return conn.exec(std::string("SAVEPOINT ") + kSavepoint);
  if (kind == TxKind::kDeferred) return conn.exec("BEGIN");
  // A refused BEGIN IMMEDIATE/EXCLUSIVE has done nothing yet, so asking
  // again is safe; each attempt still waits out the busy timeout first.
  const char* begin =
      kind == TxKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";
  const auto deadline = std::chrono::steady_clock::now() + kWriteLockPatience;
  for (std::uint32_t attempt = 0;; ++attempt) {
    Status begun = conn.exec(begin);
    if (begun.ok() || !begun.error().retryable() || conn.in_transaction() ||
        std::chrono::steady_clock::now() >= deadline) {
      return begun;
    }
    begun.ignore_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
  }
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
