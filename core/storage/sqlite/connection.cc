// SPDX-License-Identifier: Apache-2.0
// Opening an SQLite connection with the queue's pragmas, running batches,
// and the per-connection cache of prepared statements.
#include "core/storage/sqlite/connection.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/storage/sqlite/error.h"

namespace tovrin::storage::sqlite {

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Status Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return from_sqlite(rc, db_);
  return ok_status();
}

Status Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return from_sqlite(rc, db_);
  return ok_status();
}

Status Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return from_sqlite(rc, db_);
  return ok_status();
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return from_sqlite(rc, db_);
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more.ok()) return std::move(more).error();
    if (!more.value()) break;
  }
  return sqlite3_changes64(db_);
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string Statement::column_text(int index) const {
  const auto* text =
      reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(
                               sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

namespace {

// Switching a fresh file to WAL needs an exclusive lock, and SQLite answers a
// lock it cannot take without risking deadlock with SQLITE_BUSY at once,
// bypassing the busy handler. Processes opening one new file together meet
// exactly that, so a busy pragma is retried for up to the busy timeout.
Status exec_pragma(SqliteConnection& conn, std::string_view pragma) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(5000);
  for (std::uint32_t attempt = 0;; ++attempt) {
    Status done = conn.exec(pragma);
    if (done.ok() || !done.error().retryable() || Clock::now() >= deadline) {
      return done;
    }
    done.ignore_error();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<std::uint32_t>(1 + attempt, 20)));
  }
}

}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(
    const std::string& path) {
  constexpr std::string_view kScheme = "sqlite://";
  std::string name = path;
  if (name.starts_with(kScheme)) name = "file:" + name.substr(kScheme.size());
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                    SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CoreError err = from_sqlite(rc, db);
    sqlite3_close_v2(db);
    return err;
  }
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));
  sqlite3_extended_result_codes(db, 1);
  // The busy handler goes first: switching a fresh file to WAL takes a lock
  // that another process opening the same file may hold for a moment.
  sqlite3_busy_timeout(db, 5000);
  for (std::string_view pragma : kSqlitePragmas) {
    TOVRIN_TRY(exec_pragma(*conn, pragma));
  }
  return conn;
}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Status SqliteConnection::exec(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return from_sqlite(rc, db_);
  return ok_status();
}

Result<Statement> SqliteConnection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(it->second, db_);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(),
                                    static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return from_sqlite(rc, db_);
  }
  cache_.emplace(sql, stmt);
  return Statement(stmt, db_);
}

}  // namespace tovrin::storage::sqlite
