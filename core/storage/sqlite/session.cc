// SPDX-License-Identifier: Apache-2.0
// The SQLite connection as a session: running catalogue statements through
// the prepared-statement cache and opening transactions in SQLite's forms.
#include <chrono>
#include <thread>

#include "core/storage/sql_common/bytes_read_probe.h"
#include "core/storage/storage_wait_bound.h"
#include "core/storage/sqlite/bind.h"
#include "core/storage/sqlite/connection.h"
#include "core/storage/sqlite/error.h"
#include "core/storage/sqlite/test_full_disk.h"

namespace tovrin::storage::sqlite {

namespace {

using sqlops::RowSink;

sql::SqlValue read_cell(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sql::SqlValue::bigint(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sql::SqlValue::real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int len = sqlite3_column_bytes(stmt, i);
      return sql::SqlValue::text(p != nullptr ? std::string(p, len)
                                              : std::string());
    }
    case SQLITE_BLOB: {
      const auto* p =
          static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const int len = sqlite3_column_bytes(stmt, i);
      sql::note_bytes_read(static_cast<std::size_t>(len));
      return sql::SqlValue::bytes(p != nullptr ? Bytes(p, p + len) : Bytes{});
    }
    default:
      return sql::SqlValue::null(sql::SqlType::kText);
  }
}

// Steps a bound statement to the end; each row is appended to `rows` or
// handed to `on_row` (one buffer of cells then serves every row), or
// dropped when neither is given.
Status step_all(sqlite3* db, sqlite3_stmt* stmt, std::vector<sql::SqlRow>* rows,
                const RowSink* on_row) {
  std::vector<sql::SqlValue> cells;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ok_status();
    if (rc != SQLITE_ROW) return from_sqlite(rc, db);
    if (rows == nullptr && on_row == nullptr) continue;
    const int n = sqlite3_column_count(stmt);
    cells.clear();
    cells.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(read_cell(stmt, i));
    sql::SqlRow row(std::move(cells));
    if (rows != nullptr) {
      rows->push_back(std::move(row));
      continue;
    }
    TOVRIN_TRY((*on_row)(row));
    cells = std::move(row).release();
  }
}

// The full-disk test hook's answer to a write statement about to run
// outside a transaction (its own write transaction): SQLite's SQLITE_FULL.
bool refused_as_full_disk(sqlite3* db, sqlite3_stmt* stmt) {
  return sqlite3_get_autocommit(db) != 0 && sqlite3_stmt_readonly(stmt) == 0 &&
         TEST_full_disk_refuses();
}

}  // namespace

Status SqliteConnection::run(const sql::Statement& statement,
                             std::vector<sql::SqlRow>* rows,
                             const RowSink* on_row) {
  // The values are bound in place: `cached` clears its bindings when it
  // goes out of scope below (the other form is finalized), while
  // `statement` still lives.
  if (statement.cacheable()) {
    TOVRIN_ASSIGN_OR_RETURN(Statement cached, prepare(statement.text()));
    if (TEST_full_disk_may_refuse() && refused_as_full_disk(db_, cached.raw()))
        [[unlikely]] {
      return from_sqlite(SQLITE_FULL, nullptr);
    }
    TOVRIN_TRY(bind_statement(db_, cached.raw(), statement));
    return step_all(db_, cached.raw(), rows, on_row);
  }
  sqlite3_stmt* stmt = nullptr;
  const std::string& text = statement.text();
  const int rc = sqlite3_prepare_v2(db_, text.data(),
                                    static_cast<int>(text.size()), &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return from_sqlite(rc, db_);
  }
  Status done = TEST_full_disk_may_refuse() && refused_as_full_disk(db_, stmt)
                    ? Status(from_sqlite(SQLITE_FULL, nullptr))
                    : bind_statement(db_, stmt, statement);
  if (done.ok()) done = step_all(db_, stmt, rows, on_row);
  sqlite3_finalize(stmt);
  return done;
}

Result<std::vector<sql::SqlRow>> SqliteConnection::query(
    const sql::Statement& statement) {
  std::vector<sql::SqlRow> rows;
  TOVRIN_TRY(run(statement, &rows, nullptr));
  return rows;
}

Status SqliteConnection::query_each(
    const sql::Statement& statement,
    const RowSink& on_row) {
  return run(statement, nullptr, &on_row);
}

Result<std::int64_t> SqliteConnection::execute(
    const sql::Statement& statement) {
  TOVRIN_TRY(run(statement, nullptr, nullptr));
  return static_cast<std::int64_t>(changes());
}

Status SqliteConnection::begin(sqlops::TxKind kind) {
  if (kind == sqlops::TxKind::kRead) return exec("BEGIN");
  if (TEST_full_disk_may_refuse() && TEST_full_disk_refuses()) [[unlikely]] {
    return from_sqlite(SQLITE_FULL, nullptr);
  }
  // A refused BEGIN IMMEDIATE/EXCLUSIVE has done nothing yet, so asking
  // again is safe; each attempt waits in wait_for_lock first. SQLite may
  // refuse without calling it (to avoid a deadlock), hence the loop.
  const char* begin = kind == sqlops::TxKind::kWrite ? "BEGIN IMMEDIATE"
                                                     : "BEGIN EXCLUSIVE";
  // A stopping worker's calls wait no longer than its drain budget.
  const auto deadline = storage_wait_deadline(kWriteLockPatience);
  if (write_gate_ && !in_transaction()) {
    // In looks, as the bound may come forward meanwhile.
    for (;;) {
      write_turn_ = write_gate_->acquire_until(next_bound_look(deadline));
      if (write_turn_) break;
      if (storage_wait_over(deadline) || write_gate_->is_closed()) {
        return from_sqlite(SQLITE_BUSY, nullptr);
      }
    }
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    Status begun = exec(begin);
    if (begun.ok() || !begun.error().retryable() || in_transaction() ||
        storage_wait_over(deadline)) {
      end_write_turn_if_done();
      return begun;
    }
    begun.ignore_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
  }
}

}  // namespace tovrin::storage::sqlite
