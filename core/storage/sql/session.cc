// SPDX-License-Identifier: Apache-2.0
// Transaction control over a session, and the statement helpers every SQL
// operation shares.
#include "core/storage/sql/session.h"

#include "core/storage/statements/jobs.h"

namespace tovrin::storage::sqlops {

namespace internal {

// Begins and ends transactions for with_transaction(), and runs groups of statements and job
// lookups for the SQL operations. tx_begin reports through `savepoint` whether the work is nested;
// the same flag must reach tx_commit or tx_rollback, or they would end the outer transaction
// instead of the savepoint. The statement helpers open no transaction and stop at the first error,
// so undoing earlier writes is left to the caller's rollback.
Status tx_begin(Session& s, TxKind kind, bool& savepoint) {
  // Only a nested kRead takes a savepoint; a nested kWrite or kExclusive goes on to begin(), which
  // refuses it.
  savepoint = kind == TxKind::kRead && s.in_transaction();
  if (savepoint) return s.exec(std::string("SAVEPOINT ") + kSavepointName);
  return s.begin(kind);
}

Status tx_commit(Session& s, bool savepoint) {
  if (savepoint) {
    Status released =
        s.exec(std::string("RELEASE SAVEPOINT ") + kSavepointName);
    if (!released.ok()) s.mark_broken();
    return released;
  }
  Status committed = s.exec("COMMIT");
  if (!committed.ok()) {
    // A COMMIT can fail with the transaction still open, as on a busy SQLite database. The
    // rollback's own result is dropped because the session is marked broken either way and the
    // COMMIT's error is the one returned.
    if (s.in_transaction()) s.exec("ROLLBACK").ignore_error();
    s.mark_broken();
  }
  return committed;
}

CoreError tx_rollback(Session& s, bool savepoint, CoreError body_error) {
  // A lost connection took its transaction with it: there is nothing to
  // roll back, and the loss is what explains the failure.
  if (body_error.cause() == StorageCause::kConnection) {
    s.mark_broken();
    return body_error;
  }
  if (savepoint) {
    // ROLLBACK TO undoes the work but keeps the savepoint on the stack; the RELEASE removes it,
    // and the outer transaction stays open.
    Status back =
        s.exec(std::string("ROLLBACK TO SAVEPOINT ") + kSavepointName +
               "; RELEASE SAVEPOINT " + kSavepointName);
    if (back.ok()) return body_error;
    s.mark_broken();
    return std::move(back).error();
  }
  Status back = s.exec("ROLLBACK");
  if (back.ok()) return body_error;
  // The engine may already have ended the transaction itself (a full disk,
  // an I/O error, a dropped connection): then the body's error is the one
  // that explains it.
  if (!s.in_transaction()) return body_error;
  // The transaction is still open after a failed ROLLBACK, so the session must not be reused, and
  // the rollback's error replaces the body's.
  s.mark_broken();
  return std::move(back).error();
}

}  // namespace internal

Result<std::vector<std::vector<sql::SqlRow>>> Session::query_all(
    std::span<const sql::Statement* const> statements) {
  std::vector<std::vector<sql::SqlRow>> out;
  out.reserve(statements.size());
  for (const sql::Statement* st : statements) {
    // A statement without rows still adds an empty entry, so out[i] always answers statements[i].
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, query(*st));
    out.push_back(std::move(rows));
  }
  return out;
}

Status Session::execute_all(std::span<const sql::Statement* const> statements) {
  for (const sql::Statement* st : statements) TOVRIN_TRY(execute(*st));
  return ok_status();
}

Status Session::execute_each(
    const std::function<Result<const sql::Statement*>()>& next) {
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(const sql::Statement* st, next());
    // A source that hands out null at once is a success with nothing written.
    if (st == nullptr) return ok_status();
    TOVRIN_TRY(execute(*st));
  }
}

Status Session::copy_rows(std::string_view /*table*/,
                          std::span<const std::string_view> /*columns*/,
                          const RowSource& /*next*/) {
  return CoreError::storage("this engine has no bulk load of rows");
}

Result<std::vector<sql::SqlRow>> query_chunks(
    Session& s, const std::vector<sql::Statement>& statements) {
  std::vector<sql::SqlRow> rows;
  for (const sql::Statement& st : statements) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> part, s.query(st));
    // Moves the first non-empty part whole instead of row by row: parts of 0, 3 and 2 rows give
    // the 3 taken over, then 2 appended, in statement order.
    if (rows.empty()) {
      rows = std::move(part);
    } else {
      rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
    }
  }
  return rows;
}

Result<std::int64_t> count_chunks(
    Session& s, const std::vector<sql::Statement>& statements) {
  std::int64_t total = 0;
  for (const sql::Statement& st : statements) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, s.query(st));
    // A statement without a row adds nothing: counts of 500, no row and 20 total 520.
    if (rows.empty()) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, rows.front().bigint(0));
    total += n;
  }
  return total;
}

Result<std::optional<Job>> query_job(Session& s,
                                     const sql::Statement& statement) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, s.query(statement));
  if (rows.empty()) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, sql::jobs::job_from_row(rows.front()));
  return std::optional<Job>(std::move(job));
}

Result<std::optional<Job>> query_bounded_job(Session& s,
                                             const sql::Statement& statement) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> rows, s.query(statement));
  if (rows.empty()) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, sql::jobs::job_from_bounded_row(rows.front()));
  return std::optional<Job>(std::move(job));
}

Result<Job> reload_job(Session& s, const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<Job> job,
      query_job(s, sql::jobs::select_by_id(s.dialect(), id)));
  // query_job treats a missing row as success with an empty optional, so it must become an error
  // before `*job` is read.
  if (!job) {
    return CoreError::storage(
        "no rows returned by a query that expected to return at least one "
        "row");
  }
  return std::move(*job);
}

}  // namespace tovrin::storage::sqlops
