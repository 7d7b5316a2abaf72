// SPDX-License-Identifier: Apache-2.0
// Binding, stepping and reading catalogue statements on a pooled connection.
#include "core/storage/sqlite/exec.h"

#include <string>

#include "core/storage/sql_common/job_rows.h"
#include "core/storage/sql_common/job_statements.h"
#include "core/storage/sql_common/sqlite_exec.h"
#include "core/storage/sqlite/error.h"

namespace tovrin::storage::sqlite {

namespace {

// Turns a catalogue statement into rows, a count or a job on one SQLite connection. The public
// functions go through run, which gets a prepared statement, binds the values and hands it to
// step_all; that steps to the end and copies cells out through read_cell when rows are wanted. The
// results own their data, so they outlive the statement. Nothing here begins or ends a
// transaction, so after an error the caller decides what happens to earlier writes.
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
      return sql::SqlValue::bytes(p != nullptr ? Bytes(p, p + len) : Bytes{});
    }
    default:
      return sql::SqlValue::null(sql::SqlType::kText);
  }
}

// Steps a bound statement to the end, collecting rows when asked.
Status step_all(sqlite3* db, sqlite3_stmt* stmt,
                std::vector<sql::SqlRow>* rows) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ok_status();
    if (rc != SQLITE_ROW) return from_sqlite(rc, db);
    // With no row vector the loop still steps on, so a write that also yields rows runs to its
    // end.
    if (rows == nullptr) continue;
    const int n = sqlite3_column_count(stmt);
    std::vector<sql::SqlValue> cells;
    cells.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(read_cell(stmt, i));
    rows->emplace_back(std::move(cells));
  }
}

// Both branches bind before stepping. On an error midway `rows` may hold the rows read so far, so
// callers must drop it.
Status run(SqliteConnection& conn, const sql::Statement& statement,
           std::vector<sql::SqlRow>* rows) {
  sqlite3* db = conn.handle();
  if (statement.cacheable()) {
    TOVRIN_ASSIGN_OR_RETURN(Statement cached, conn.prepare(statement.text()));
    TOVRIN_TRY(sql::bind_sqlite(db, cached.raw(), statement));
    return step_all(db, cached.raw(), rows);
  }
  sqlite3_stmt* stmt = nullptr;
  const std::string& text = statement.text();
  const int rc = sqlite3_prepare_v2(db, text.data(),
                                    static_cast<int>(text.size()), &stmt,
                                    nullptr);
  // No statement exists after a failed prepare, so the finalize does nothing and SQLite's message
  // is still there for from_sqlite.
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return from_sqlite(rc, db);
  }
  Status done = sql::bind_sqlite(db, stmt, statement);
  // A failed bind skips the stepping but still reaches the finalize below; `done` already holds
  // its own copy of the message.
  if (done.ok()) done = step_all(db, stmt, rows);
  sqlite3_finalize(stmt);
  return done;
}

}  // namespace

Result<std::vector<sql::SqlRow>> query(SqliteConnection& conn,
                                       const sql::Statement& statement) {
  std::vector<sql::SqlRow> rows;
  TOVRIN_TRY(run(conn, statement, &rows));
  return rows;
}

// Rows keep the order of the statements, with no sorting or removal of duplicates across chunks.
// The first failure discards what earlier chunks returned.
Result<std::vector<sql::SqlRow>> query_chunks(
    SqliteConnection& conn, const std::vector<sql::Statement>& statements) {
  std::vector<sql::SqlRow> rows;
  for (const sql::Statement& st : statements) TOVRIN_TRY(run(conn, st, &rows));
  return rows;
}

Result<std::int64_t> count_chunks(
    SqliteConnection& conn, const std::vector<sql::Statement>& statements) {
  std::int64_t total = 0;
  for (const sql::Statement& st : statements) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(conn, st));
    if (rows.empty()) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, rows.front().bigint(0));
    // Chunks must not overlap, or a row is counted twice: counts of 500, 500 and 20 give 1020.
    total += n;
  }
  return total;
}

Result<std::int64_t> execute(SqliteConnection& conn,
                             const sql::Statement& statement) {
  TOVRIN_TRY(run(conn, statement, nullptr));
  // The count belongs to the connection, so it is read before another write can run on it.
  return static_cast<std::int64_t>(conn.changes());
}

Result<std::optional<Job>> query_job(SqliteConnection& conn,
                                     const sql::Statement& statement) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows,
                          query(conn, statement));
  // No row is a normal answer here, not an error; rows after the first are ignored.
  if (rows.empty()) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, sql::jobs::job_from_row(rows.front()));
  return std::optional<Job>(std::move(job));
}

Result<Job> reload_job(SqliteConnection& conn, const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<Job> job,
      query_job(conn, sql::jobs::select_by_id(sql::Dialect::kSqlite, id)));
  if (!job) return CoreError::storage("no rows returned by a query that expected to return at least one row");
  return std::move(*job);
}

bool is_unique_violation(const CoreError& error) {
  // The match is on the start of SQLite's own text, such as "UNIQUE constraint failed: t.id", so
  // putting words before that message would break it.
  return error.is_storage() &&
         error.detail().starts_with("UNIQUE constraint failed");
}

}  // namespace tovrin::storage::sqlite
