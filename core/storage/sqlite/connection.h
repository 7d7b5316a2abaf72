// SPDX-License-Identifier: Apache-2.0
// One SQLite connection as the pool holds it: opened with the four pragmas
// of the queue, a cache of prepared statements keyed by their text, and a
// sticky "broken" flag for a connection that must not be reused (a COMMIT or
// ROLLBACK whose outcome is unknown). Used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/storage/sql/session.h"
#include "core/sync/semaphore.h"

namespace tovrin::storage::sqlite {

class Checkpointer;
class SqliteConnection;

// A cached prepared statement in use. Resets it and clears its bindings when
// destroyed, so the cache entry is ready for the next caller.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) {
    o.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. The text is copied by SQLite.
  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_null(int index);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs to completion; returns the number of rows it changed.
  Result<std::int64_t> run();

  bool column_is_null(int index) const;
  std::string column_text(int index) const;
  std::int64_t column_int64(int index) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

// Refuses a database name the queue cannot use, with a config error,
// before anything is opened or created:
// - one with an embedded NUL byte ("embedded null byte in db_path", as
//   Python's open() words it), which SQLite would open cut at the NUL;
// - one the pool cannot share. Every pooled connection opens the path on
//   its own, so an in-memory database (":memory:", a "file:" URI whose path
//   is ":memory:", or with mode=memory or vfs=memdb) or an empty path (a
//   private temporary database) would give each connection a separate,
//   empty database; the error suggests a temporary file;
// - a server URL ("postgresql://...", "redis://..."): any "scheme://" but
//   "sqlite://" and "file:" URIs, white space around it ignored. Used as a
//   file name it would create a local file whose name holds the URL's
//   password; the error shows only the scheme and names backend= and
//   db_url=.
// Takes the path as the queue is given it ("sqlite://" prefix included).
// Reads nothing from the file system: these are mistakes in the name.
Status check_database_name(std::string_view path);

// check_database_name, then refuses an existing directory (of the paths
// database_file_path names), which SQLite would refuse as "unable to open
// database file": the config error names it and suggests a file in it.
// Paths of files pass.
Status check_database_path(std::string_view path);

// The file-system path of the database file a queue's `path` names: the
// path itself, or a "sqlite://" URI's path without its query. Empty for
// ":memory:" and "file:" URIs, whose file this does not resolve. Cannot
// fail.
std::string database_file_path(std::string_view path);

class SqliteConnection final : public sqlops::Session {
 public:
  // Opens `path` read-write, creating the file (not its directory); a path
  // beginning "sqlite://" is opened as the URI "file:" + rest. Refuses what
  // check_database_path refuses. Sets a busy handler of 5 s before anything
  // else, then runs the four pragmas in order (the first failure closes the
  // connection and is returned), then installs wait_for_lock, which waits
  // up to kWriteLockPatience for any lock.
  //
  // `write_gate`, shared by the connections of one engine, queues this
  // process's write transactions before SQLite's lock (see begin()).
  // `checkpointer`, shared the same way, takes the log's checkpoints off
  // the committing connection; without one, SQLite checkpoints in the
  // commit that takes the log past kCheckpointPages.
  static Result<std::unique_ptr<SqliteConnection>> open(
      const std::string& path,
      std::shared_ptr<sync::Semaphore> write_gate = nullptr,
      std::shared_ptr<Checkpointer> checkpointer = nullptr);

  ~SqliteConnection() override;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs `sql` (one or more statements, no results) as a batch; a single
  // transaction-control statement runs from the cache of prepared ones.
  Status exec(std::string_view sql) override;
  // The statement for `sql` from the cache, prepared on first use. At most
  // one Statement per text may be alive at a time on one connection.
  Result<Statement> prepare(const std::string& sql);

  // The session (session.cc): catalogue statements go through the cache of
  // prepared statements when cacheable, else are prepared for one use.
  sql::Dialect dialect() const override { return sql::Dialect::kSqlite; }
  Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) override;
  // Rows are read one at a time from SQLite's cursor.
  Status query_each(const sql::Statement& statement,
                    const sqlops::RowSink& on_row) override;
  Result<std::int64_t> execute(const sql::Statement& statement) override;
  // kRead is "BEGIN"; kWrite "BEGIN IMMEDIATE" and kExclusive "BEGIN
  // EXCLUSIVE", asked again while the database stays busy for up to the
  // write-lock patience. A write first takes the write gate's one permit,
  // held until the transaction ends: threads of one process then hand the
  // write lock on in turn, each woken the moment the last one commits,
  // instead of sleeping in the busy handler and racing for it. Only other
  // processes are waited for there.
  Status begin(sqlops::TxKind kind) override;

  bool in_transaction() const override {
    return sqlite3_get_autocommit(db_) == 0;
  }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  sqlite3* handle() const { return db_; }

  void mark_broken() override { broken_ = true; }
  bool broken() const { return broken_; }
  // Pool contract: a connection goes back to the pool only when it is not
  // broken and not inside a transaction.
  bool reusable() const override { return !broken_ && !in_transaction(); }
  // An idle connection closes as it would in the parent: SQLite's close
  // writes nothing another process is using (it checkpoints and removes
  // the log only when it can lock the whole file, that is when no other
  // process has it open). One inside a transaction (a lease held across
  // the fork) is left open for good: its rollback would rewrite the log's
  // index in the shared memory the parent is using, and its write turn is
  // the parent's.
  void detach_after_fork() override;

 private:
  SqliteConnection(sqlite3* db, std::shared_ptr<sync::Semaphore> write_gate,
                   std::shared_ptr<Checkpointer> checkpointer)
      : db_(db),
        write_gate_(std::move(write_gate)),
        checkpointer_(std::move(checkpointer)) {}
  // Gives the write gate back once no transaction is open any more (after
  // a COMMIT or ROLLBACK, or when SQLite ended the transaction itself).
  void end_write_turn_if_done() {
    if (write_turn_ && !in_transaction()) write_turn_.release();
  }
  // The busy handler: true (non-zero) to try the lock again.
  static int wait_for_lock(void* self, int attempt);
  // Binds and steps `statement`, appending its rows to `rows` or handing
  // them to `on_row` when either is given.
  Status run(const sql::Statement& statement, std::vector<sql::SqlRow>* rows,
             const sqlops::RowSink* on_row);

  sqlite3* db_;
  bool broken_ = false;
  // Left open on purpose in a forked child (see detach_after_fork).
  bool abandoned_ = false;
  std::shared_ptr<sync::Semaphore> write_gate_;
  // Kept alive while db_ is open: its commit hook points at it.
  std::shared_ptr<Checkpointer> checkpointer_;
  // Held from a write transaction's BEGIN to its end.
  sync::Semaphore::Permit write_turn_;
  // When the current wait for a lock began (the busy handler's first call).
  std::chrono::steady_clock::time_point busy_since_{};
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// How long any write waits for SQLite's write lock in all, whatever its
// kind (a transaction's BEGIN, a single statement, a COMMIT). SQLite's own
// busy timeout is not fair under many writers: one of them can lose every
// race for longer than its 5 s.
inline constexpr std::chrono::seconds kWriteLockPatience{30};

// The four pragmas every new connection runs, in order.
inline constexpr std::string_view kSqlitePragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

// Run after the four, on every new connection; it does not change
// durability. Statement journals and temporary tables stay in memory. A
// multi-row write inside a transaction (a batch completion's inserts and
// deletes) keeps a statement journal, which SQLite otherwise spills past
// 64 KiB to a temporary file that it creates, writes and deletes for each
// such statement. Nothing durable lives there.
//
// The log is checkpointed every kCheckpointPages pages (checkpointer.h)
// instead of 1,000: the index pages every claim and completion rewrites
// are then copied into the database file (and synced) once per ten times
// as many transactions.
inline constexpr std::string_view kSqliteTuning[] = {
    "PRAGMA temp_store = MEMORY",
};

}  // namespace tovrin::storage::sqlite
