// SPDX-License-Identifier: Apache-2.0
// Opening an SQLite connection with the queue's pragmas, running batches,
// and the per-connection cache of prepared statements.
#include "core/storage/sqlite/connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "core/storage/storage_wait_bound.h"
#include "core/storage/sqlite/checkpointer.h"
#include "core/storage/sqlite/error.h"
#include "core/storage/sqlite/wal_write_buffer.h"
#include "core/util/percent_decode.h"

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
  return std::string(
      text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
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

constexpr std::string_view kScheme = "sqlite://";

// The name handed to sqlite3_open_v2 for a queue's path.
std::string sqlite_name(std::string_view path) {
  if (path.starts_with(kScheme)) {
    return "file:" + std::string(path.substr(kScheme.size()));
  }
  return std::string(path);
}

// Whether a "file:" URI (prefix removed) opens an in-memory or temporary
// database: the path (after an optional "//authority") is empty or
// ":memory:", or a parameter says mode=memory or vfs=memdb.
bool uri_is_private(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  const std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  if (path.starts_with("//")) {
    const std::size_t slash = path.find('/', 2);
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash);
  }
  const std::string decoded_path = percent_decoded(path);
  if (decoded_path.empty() || decoded_path == ":memory:") return true;
  if (question == std::string_view::npos) return false;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = percent_decoded(pair.substr(0, eq));
    const std::string value = percent_decoded(pair.substr(eq + 1));
    if ((key == "mode" && value == "memory") ||
        (key == "vfs" && value == "memdb")) {
      return true;
    }
  }
  return false;
}

// The scheme of a path that begins "scheme://" (RFC 3986 letters, digits,
// '+', '-', '.'; at least two characters, so a drive letter is no scheme);
// empty otherwise.
std::string_view url_scheme(std::string_view path) {
  const std::size_t end = path.find("://");
  if (end == std::string_view::npos || end < 2) return {};
  const std::string_view scheme = path.substr(0, end);
  if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return {};
  for (char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' &&
        c != '-' && c != '.') {
      return {};
    }
  }
  return scheme;
}

// `text` without the white space around it.
std::string_view trimmed(std::string_view text) {
  auto space = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string database_file_path(std::string_view path) {
  std::string file(path);
  if (file.starts_with(kScheme)) {
    file = file.substr(kScheme.size());
    file = file.substr(0, file.find('?'));
  } else if (file.starts_with("file:")) {
    return {};
  }
  if (file == ":memory:") return {};
  return file;
}

Status check_database_name(std::string_view path) {
  // C strings end at the first NUL: SQLite would open another file.
  if (path.find('\0') != std::string_view::npos) {
    return CoreError::config("embedded null byte in db_path");
  }
  // Only the scheme is quoted: the rest may hold a password. A URL pasted
  // with a space or a line end around it is still a URL.
  const std::string_view scheme = url_scheme(trimmed(path));
  if (!scheme.empty() && scheme != "sqlite" && scheme != "file") {
    return CoreError::config(
        "db_path is a " + std::string(scheme) +
        ":// URL, not a SQLite database file; to use a server, pass "
        "backend=\"postgres\" or backend=\"redis\" and the URL as db_url=");
  }
  const std::string name = sqlite_name(path);
  bool shared = true;
  if (name.empty() || name == ":memory:") {
    shared = false;
  } else if (name.starts_with("file:")) {
    shared = !uri_is_private(std::string_view(name).substr(5));
  }
  if (shared) return ok_status();
  return CoreError::config(
      "db_path names an in-memory or temporary SQLite database, which every "
      "pooled connection would open as a separate, empty database; use a "
      "temporary file instead (e.g. one in tempfile.mkdtemp())");
}

Status check_database_path(std::string_view path) {
  TOVRIN_TRY(check_database_name(path));
  // SQLite would answer only "unable to open database file".
  const std::string file = database_file_path(path);
  std::error_code ec;
  if (!file.empty() && std::filesystem::is_directory(file, ec)) {
    return CoreError::config(
        "db_path '" + file +
        "' is a directory, not a SQLite database file; name a file in it, "
        "such as '" + (std::filesystem::path(file) / "tovrin.db").string() +
        "'");
  }
  return ok_status();
}

namespace {
// A failure to open `path` or to read it as a database, naming the file:
// SQLite's own texts ("unable to open database file", "file is not a
// database") do not say which.
CoreError naming_the_file(const CoreError& error, std::string_view path) {
  const std::string file = database_file_path(path);
  return CoreError::storage(
      error.detail() + " (db_path '" +
          (file.empty() ? std::string(path) : file) + "')",
      error.cause());
}
}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(
    const std::string& path, std::shared_ptr<sync::Semaphore> write_gate,
    std::shared_ptr<Checkpointer> checkpointer) {
  TOVRIN_TRY(check_database_path(path));
  const std::string name = sqlite_name(path);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                    SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc =
      sqlite3_open_v2(name.c_str(), &db, flags, wal_write_buffer_vfs());
  if (rc != SQLITE_OK) {
    CoreError err = from_sqlite(rc, db);
    sqlite3_close_v2(db);
    return naming_the_file(err, path);
  }
  std::unique_ptr<SqliteConnection> conn(
      new SqliteConnection(db, std::move(write_gate), checkpointer));
  sqlite3_extended_result_codes(db, 1);
  attach_wal_write_buffer(db);
  // The busy handler goes first: switching a fresh file to WAL takes a lock
  // that another process opening the same file may hold for a moment.
  sqlite3_busy_timeout(db, 5000);
  for (std::string_view pragma : kSqlitePragmas) {
    // The first statements read the file: one that is no database fails here.
    Status set = exec_pragma(*conn, pragma);
    if (!set.ok()) return naming_the_file(set.error(), path);
  }
  for (std::string_view pragma : kSqliteTuning) {
    TOVRIN_TRY(exec_pragma(*conn, pragma));
  }
  if (checkpointer) {
    checkpointer->attach(db);
  } else {
    sqlite3_wal_autocheckpoint(db, kCheckpointPages);
  }
  // From here on every wait for a lock is ours (this replaces the 5 s busy
  // timeout the pragma set): short jittered sleeps, so a writer gets the
  // lock soon after it is free, and one patience for every kind of write.
  sqlite3_busy_handler(db, &SqliteConnection::wait_for_lock, conn.get());
  return conn;
}

int SqliteConnection::wait_for_lock(void* self, int attempt) {
  auto* conn = static_cast<SqliteConnection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) conn->busy_since_ = now;
  // The store's patience, or a stopping worker's drain budget.
  if (storage_wait_over(conn->busy_since_ + kWriteLockPatience)) return 0;
  // 100 us growing by 50 us a try up to 2 ms, each scaled by a random
  // factor in [0.5, 1.5) so that waiting writers do not wake together.
  thread_local std::minstd_rand jitter(std::random_device{}());
  const int base_us = std::min(100 + 50 * attempt, 2000);
  const int wait_us = base_us / 2 + static_cast<int>(jitter() % base_us);
  std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
  return 1;
}

SqliteConnection::~SqliteConnection() {
  if (abandoned_) return;
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  // This may be the file's last connection, whose close copies the log.
  if (checkpointer_) checkpointer_->before_close(db_);
  sqlite3_close_v2(db_);
}

void SqliteConnection::detach_after_fork() {
  if (!in_transaction()) return;
  abandoned_ = true;
  // The permit belongs to the parent's gate, whose mutex a thread of the
  // parent may have held at the fork: it is never given back here.
  (void)new sync::Semaphore::Permit(std::move(write_turn_));
}

namespace {

// One transaction-control statement (BEGIN ..., COMMIT, ROLLBACK, SAVEPOINT
// ..., RELEASE ...), not a batch of several.
bool is_transaction_control(std::string_view sql) {
  if (sql.find(';') != std::string_view::npos) return false;
  for (std::string_view head :
       {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT ", "RELEASE "}) {
    if (sql.starts_with(head)) return true;
  }
  return false;
}

}  // namespace

Status SqliteConnection::exec(std::string_view sql) {
  // begin() keeps its write turn across a refused BEGIN that it asks again.
  const bool begins = sql.starts_with("BEGIN");
  // Every operation opens and ends a transaction: those few texts are kept
  // prepared like catalogue statements instead of being compiled each time.
  if (is_transaction_control(sql)) {
    Result<std::int64_t> done = [&]() -> Result<std::int64_t> {
      TOVRIN_ASSIGN_OR_RETURN(Statement st, prepare(std::string(sql)));
      return st.run();
    }();
    if (!begins) end_write_turn_if_done();
    if (!done.ok()) return std::move(done).error();
    return ok_status();
  }
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (!begins) end_write_turn_if_done();
  if (rc != SQLITE_OK) return from_sqlite(rc, db_);
  return ok_status();
}

Result<Statement> SqliteConnection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(it->second, db_);
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return from_sqlite(rc, db_);
  }
  cache_.emplace(sql, stmt);
  return Statement(stmt, db_);
}

}  // namespace tovrin::storage::sqlite
