// SPDX-License-Identifier: Apache-2.0
// SQLite binding and stepping of rendered statements.

#include "core/storage/sql_common/sqlite_exec.h"

#include <string>

namespace tovrin::sql {

namespace {

// Runs rendered statements on a SQLite connection: prepare, bind, step to the end, finalize.
// Queries and executions share one routine that either collects rows or drops them, and batches
// run the execution path inside a savepoint. Failures become storage errors carrying SQLite's
// message and extended code, with a flag set for busy or locked. The low byte of an extended code
// is its primary code, so 517 (busy snapshot) masks to 5 and counts as busy.
CoreError sqlite_failure(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const bool busy = (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
  std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  detail += " (code " + std::to_string(code) + ")";
  return CoreError::storage(std::move(detail), busy);
}

// Finalizes the statement on every way out of run, including failed binds and steps. After a
// failed prepare the pointer is null, which sqlite3_finalize accepts as a no-op.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

Result<std::vector<SqlRow>> run(sqlite3* db, const Statement& statement,
                                bool collect) {
  StmtGuard guard;
  const std::string& text = statement.text();
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()),
                              &guard.stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  // Binding has to precede the first step, as SQLite refuses to bind to a statement that is being
  // stepped.
  TOVRIN_TRY(bind_sqlite(db, guard.stmt, statement));
  std::vector<SqlRow> rows;
  while ((rc = sqlite3_step(guard.stmt)) == SQLITE_ROW) {
    // Rows are still stepped through when not collected, so a statement that returns rows runs to
    // completion.
    if (!collect) continue;
    const int n = sqlite3_column_count(guard.stmt);
    std::vector<SqlValue> cells;
    cells.reserve(n);
    for (int i = 0; i < n; ++i) {
      // The type is asked per cell, not per column, because SQLite stores a type with each value;
      // one column may give integers in one row and text in the next.
      switch (sqlite3_column_type(guard.stmt, i)) {
        case SQLITE_INTEGER:
          cells.push_back(SqlValue::bigint(sqlite3_column_int64(guard.stmt, i)));
          break;
        case SQLITE_FLOAT:
          cells.push_back(SqlValue::real(sqlite3_column_double(guard.stmt, i)));
          break;
        case SQLITE_TEXT: {
          const auto* p = sqlite3_column_text(guard.stmt, i);
          // Asked after sqlite3_column_text, which may convert the value and so change its length.
          // Passing the length keeps text with embedded zero bytes whole.
          const int len = sqlite3_column_bytes(guard.stmt, i);
          cells.push_back(SqlValue::text(
              std::string(reinterpret_cast<const char*>(p), len)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p =
              static_cast<const std::uint8_t*>(sqlite3_column_blob(guard.stmt, i));
          const int len = sqlite3_column_bytes(guard.stmt, i);
          // SQLite returns a null pointer for a zero-length blob, which becomes empty bytes here
          // and not NULL.
          cells.push_back(SqlValue::bytes(p ? Bytes(p, p + len) : Bytes{}));
          break;
        }
        default:
          // A NULL cell carries no type of its own, so kText is only a placeholder; the SqlRow
          // getters test for NULL before looking at the type.
          cells.push_back(SqlValue::null(SqlType::kText));
          break;
      }
    }
    rows.emplace_back(std::move(cells));
  }
  // The loop ends on anything but a row, so an error midway discards the rows gathered so far.
  if (rc != SQLITE_DONE) return sqlite_failure(db, rc);
  return rows;
}

}  // namespace

Status bind_sqlite(sqlite3* db, sqlite3_stmt* stmt, const Statement& statement) {
  const auto& binds = statement.binds();
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const SqlValue& v = binds[i];
    // SQLite numbers parameters from 1, so binds[0] goes to position 1.
    const int pos = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, pos);
    } else {
      switch (v.type()) {
        case SqlType::kText:
          // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text need not outlive
          // this call.
          rc = sqlite3_bind_text64(stmt, pos, v.as_text().data(),
                                   v.as_text().size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case SqlType::kBigInt:
        case SqlType::kInt:
        case SqlType::kBool:
          rc = sqlite3_bind_int64(stmt, pos, v.as_int());
          break;
        case SqlType::kBytes:
          // A null pointer would bind NULL: an empty payload is a zero blob.
          rc = v.as_bytes().empty()
                   ? sqlite3_bind_zeroblob(stmt, pos, 0)
                   : sqlite3_bind_blob64(stmt, pos, v.as_bytes().data(),
                                         v.as_bytes().size(), SQLITE_TRANSIENT);
          break;
        case SqlType::kDouble:
          rc = sqlite3_bind_double(stmt, pos, v.as_double());
          break;
        case SqlType::kTextArray:
        case SqlType::kIntArray:
          return CoreError::storage("array values cannot be bound on SQLite");
      }
    }
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  }
  return ok_status();
}

Result<std::vector<SqlRow>> query_sqlite(sqlite3* db,
                                         const Statement& statement) {
  return run(db, statement, true);
}

// Returns the number of rows changed, read after the statement has been stepped to its end and
// finalized.
Result<std::int64_t> execute_sqlite(sqlite3* db, const Statement& statement) {
  auto rows = run(db, statement, false);
  if (!rows.ok()) return std::move(rows).error();
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

// Applies all statements or none and returns the summed row counts: changes of 2 and 3 give 5. An
// empty list returns 0 without touching the database.
Result<std::int64_t> execute_batch_sqlite(
    sqlite3* db, const std::vector<Statement>& statements) {
  if (statements.empty()) return std::int64_t{0};
  // A savepoint opens a transaction when none is open, and nests otherwise.
  char* err = nullptr;
  int rc = sqlite3_exec(db, "SAVEPOINT tovrin_batch", nullptr, nullptr, &err);
  // The message copy is not needed, as sqlite_failure reads the text from the connection; freeing
  // a null pointer is harmless.
  sqlite3_free(err);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  std::int64_t total = 0;
  for (const Statement& st : statements) {
    auto changed = execute_sqlite(db, st);
    if (!changed.ok()) {
      // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow to
      // remove it. The error in changed was built before these calls, so they cannot overwrite its
      // message.
      sqlite3_exec(db, "ROLLBACK TO tovrin_batch", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "RELEASE tovrin_batch", nullptr, nullptr, nullptr);
      return std::move(changed).error();
    }
    total += *changed;
  }
  // When the savepoint opened the transaction, this release is the commit and can fail like one;
  // when nested, the changes still depend on the outer transaction.
  rc = sqlite3_exec(db, "RELEASE tovrin_batch", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db, rc);
  return total;
}

}  // namespace tovrin::sql
