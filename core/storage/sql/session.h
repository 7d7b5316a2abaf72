// SPDX-License-Identifier: Apache-2.0
// Session: one pooled database connection as the SQL operation layer sees
// it. Every SQL operation body is written once over this interface; SQLite
// and PostgreSQL each implement it on their own connection, and what truly
// differs by engine (how a writing transaction begins, how a claim skips
// locked rows, the locking forms) is a named virtual beside its engine.
// A session is used by one thread at a time, for one operation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::storage::sqlops {

// The transaction forms an operation asks for.
enum class TxKind {
  // Reads that must see one snapshot ("BEGIN" on SQLite, REPEATABLE READ
  // on PostgreSQL). Nested, a savepoint.
  kRead,
  // Writes that must not interleave with another writer's checks: SQLite
  // takes the write lock at BEGIN ("BEGIN IMMEDIATE"); PostgreSQL begins
  // plainly and relies on row locks. Refused inside a transaction.
  kWrite,
  // Writes that exclude readers too (lock acquisition): "BEGIN EXCLUSIVE"
  // on SQLite, a plain BEGIN on PostgreSQL. Refused inside a transaction.
  kExclusive,
};

// Takes one row of a result as it is read; an error stops the read.
using RowSink = std::function<Status(const sql::SqlRow&)>;
// What a source of rows for a bulk load answers: no more rows, or a row
// (filled in) that continues its group or begins a new one. The groups are
// the rows each statement of the same rows' multi-row inserts would hold.
enum class RowMark { kEnd, kRow, kFirstOfGroup };
// Hands out the rows of a bulk load: fills `row` (the values in column
// order) and says which it is. An error stops the load.
using RowSource =
    std::function<Result<RowMark>(std::vector<sql::SqlValue>& row)>;

class Session {
 public:
  virtual ~Session() = default;

  virtual sql::Dialect dialect() const = 0;
  // Runs the statement inside whatever transaction the session holds and
  // returns its rows (none for a write without RETURNING).
  virtual Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) = 0;
  // Runs the statement and hands each row to `on_row` as it is read, so a
  // long result is never held as rows and as records at once; the row is
  // valid during the call only. An error from `on_row` stops the read and
  // is returned. This form reads all rows first.
  virtual Status query_each(const sql::Statement& statement,
                            const RowSink& on_row) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(statement));
    for (const sql::SqlRow& row : rows) TOVRIN_TRY(on_row(row));
    return ok_status();
  }
  // Runs a write; returns the number of rows it changed.
  virtual Result<std::int64_t> execute(const sql::Statement& statement) = 0;
  // Runs the statements in order and returns each one's rows; the first
  // failure is returned and nothing after it runs. An engine with a
  // network between it and the caller sends them together. This form runs
  // them one by one.
  virtual Result<std::vector<std::vector<sql::SqlRow>>> query_all(
      std::span<const sql::Statement* const> statements);
  // The same for writes whose counts are not wanted.
  virtual Status execute_all(std::span<const sql::Statement* const> statements);
  // Runs the writes `next` hands out, one after another, until it hands
  // out null; the first failure is returned and nothing after it runs. A
  // statement need live only until the next call of `next`, so one buffer
  // can serve them all. A networked engine sends each as soon as it is
  // built, so the server writes one while the next is being built. This
  // form runs them one by one.
  virtual Status execute_each(
      const std::function<Result<const sql::Statement*>()>& next);

  // True when the engine loads many new rows of one table faster than
  // multi-row inserts do (PostgreSQL's COPY); copy_rows is then used.
  virtual bool can_copy_rows() const { return false; }
  // Writes the rows `next` hands out into `table` (`columns` in order),
  // inside the transaction the session holds, as the multi-row inserts of
  // the same groups would: the same constraints, the same failures, the
  // first of them returned (the caller rolls the transaction back). A
  // value refused before sending is named by its position in its group's
  // insert, and the groups before it reach the server first. Only where
  // can_copy_rows().
  virtual Status copy_rows(std::string_view table,
                           std::span<const std::string_view> columns,
                           const RowSource& next);

  // Transaction control, used by with_transaction().
  // Runs parameterless SQL text (BEGIN, SAVEPOINT, COMMIT, ...).
  virtual Status exec(std::string_view sql) = 0;
  // Opens the outermost transaction of `kind` in the engine's form. A busy
  // engine is waited on with the engine's own patience.
  virtual Status begin(TxKind kind) = 0;
  virtual bool in_transaction() const = 0;
  // Holds the lock named `key` until the transaction ends, waiting while
  // another transaction holds it, so writers of one key (a debounce key)
  // take turns across threads and processes. Only inside a transaction.
  // The default does nothing: SQLite's writing transaction already
  // excludes every other writer.
  virtual Status lock_until_commit(std::int64_t /*key*/) { return ok_status(); }

  // A session whose state is unknown (a COMMIT or ROLLBACK that failed) is
  // never handed out again: the pool closes it.
  virtual void mark_broken() = 0;
  virtual bool reusable() const = 0;
  // Called in a forked child on a session its parent opened, before it is
  // destroyed: destroying it must then send nothing to the server and
  // change nothing the parent still uses. Cannot fail.
  virtual void detach_after_fork() = 0;
};

namespace internal {
inline constexpr const char* kSavepointName = "tovrin_sp";
// Opens the transaction, or a savepoint for a nested kRead.
Status tx_begin(Session& s, TxKind kind, bool& savepoint);
// Commits (or releases the savepoint). A failed COMMIT leaves the outcome
// unknown: the session is marked broken. Returns the COMMIT's status.
Status tx_commit(Session& s, bool savepoint);
// Rolls back and returns the error to report for a body that failed with
// `body_error`.
CoreError tx_rollback(Session& s, bool savepoint, CoreError body_error);
}  // namespace internal

// Runs `body()` (returning Status or Result<T>) in a transaction of `kind`
// on `s`: committed when the body succeeds, rolled back (and its error
// returned) when it fails.
template <class F>
auto with_transaction(Session& s, TxKind kind, F&& body)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  bool savepoint = false;
  if (Status begun = internal::tx_begin(s, kind, savepoint); !begun.ok()) {
    return R(std::move(begun).error());
  }
  R result = body();
  if (!result.ok()) {
    return R(internal::tx_rollback(s, savepoint, std::move(result).error()));
  }
  if (Status done = internal::tx_commit(s, savepoint); !done.ok()) {
    return R(std::move(done).error());
  }
  return result;
}

// Statement helpers over a session; each runs inside the caller's
// transaction, if any.

inline Result<std::vector<sql::SqlRow>> query(Session& s,
                                              const sql::Statement& statement) {
  return s.query(statement);
}
inline Result<std::int64_t> execute(Session& s,
                                    const sql::Statement& statement) {
  return s.execute(statement);
}
// The rows of several statements (chunks of one split query), concatenated.
Result<std::vector<sql::SqlRow>> query_chunks(
    Session& s, const std::vector<sql::Statement>& statements);
// The first column of the first row of each statement, added up (split
// COUNT queries).
Result<std::int64_t> count_chunks(
    Session& s, const std::vector<sql::Statement>& statements);
// A live job by a 25-column row query; none when there is no row.
Result<std::optional<Job>> query_job(Session& s,
                                     const sql::Statement& statement);
// The same by a select_list_row_bounded query: a payload over the bound
// is left in the engine (Job::payload_in_store).
Result<std::optional<Job>> query_bounded_job(Session& s,
                                             const sql::Statement& statement);
// The live row by id; a missing row is an error here (callers use it where
// the row cannot have vanished inside their transaction).
Result<Job> reload_job(Session& s, const std::string& id);

// True for an engine's refusal of a row by a unique index or primary key.
inline bool is_unique_violation(const CoreError& error) {
  return error.is_unique_violation();
}

}  // namespace tovrin::storage::sqlops
