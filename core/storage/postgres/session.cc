// SPDX-License-Identifier: Apache-2.0
// The libpq connection as a session.
#include "core/storage/postgres/connection.h"
#include "core/storage/postgres/statement_driver.h"
#include "core/storage/postgres/test_stop.h"

namespace tovrin::storage::postgres {

Result<std::vector<PipelineAnswer>> PgConnection::pipeline(
    std::span<const sql::Statement* const> statements) {
  TOVRIN_TRY(link_usable());
  // Sent now whatever happens next: the transaction is the server's to
  // report from here on.
  const std::string begin = std::move(pending_begin_);
  pending_begin_.clear();
  Result<std::vector<PipelineAnswer>> answers =
      run_pipeline(conn_, begin, statements, &prepared_);
  if (answers.ok()) {
    for (const sql::Statement* st : statements) after_statement(*st);
  }
  return answers;
}

void PgConnection::after_statement(const sql::Statement& statement) const {
  stop_if_armed(statement.text(), transaction_status() == PQTRANS_INTRANS);
}

Result<std::vector<sql::SqlRow>> PgConnection::query(
    const sql::Statement& statement) {
  TOVRIN_TRY(link_usable());
  if (pending_begin_.empty()) {
    Result<std::vector<sql::SqlRow>> rows =
        query_pg(conn_, statement, &prepared_);
    if (rows.ok()) after_statement(statement);
    return rows;
  }
  const sql::Statement* one[] = {&statement};
  TOVRIN_ASSIGN_OR_RETURN(std::vector<PipelineAnswer> answers, pipeline(one));
  return std::move(answers.front().rows);
}

Result<std::int64_t> PgConnection::execute(const sql::Statement& statement) {
  TOVRIN_TRY(link_usable());
  if (pending_begin_.empty()) {
    Result<std::int64_t> changed = execute_pg(conn_, statement, &prepared_);
    if (changed.ok()) after_statement(statement);
    return changed;
  }
  const sql::Statement* one[] = {&statement};
  TOVRIN_ASSIGN_OR_RETURN(std::vector<PipelineAnswer> answers, pipeline(one));
  return answers.front().changed;
}

Result<std::vector<std::vector<sql::SqlRow>>> PgConnection::query_all(
    std::span<const sql::Statement* const> statements) {
  std::vector<std::vector<sql::SqlRow>> out;
  if (statements.empty()) return out;
  TOVRIN_ASSIGN_OR_RETURN(std::vector<PipelineAnswer> answers,
                          pipeline(statements));
  out.reserve(answers.size());
  for (PipelineAnswer& a : answers) out.push_back(std::move(a.rows));
  return out;
}

Status PgConnection::execute_all(
    std::span<const sql::Statement* const> statements) {
  if (statements.empty()) return ok_status();
  TOVRIN_TRY(pipeline(statements));
  return ok_status();
}

Status PgConnection::execute_each(
    const std::function<Result<const sql::Statement*>()>& next) {
  TOVRIN_TRY(link_usable());
  const std::string begin = std::move(pending_begin_);
  pending_begin_.clear();
  TOVRIN_TRY(run_pipeline(conn_, begin, next, &prepared_, false));
  return ok_status();
}

// Reads see one snapshot across their statements (READ COMMITTED would give
// each statement its own); writers begin plainly and rely on row locks and
// conditional statements. The snapshot is taken at the first statement
// either way, so the BEGIN waits to travel with it.
Status PgConnection::begin(sqlops::TxKind kind) {
  const char* text = kind == sqlops::TxKind::kRead
                         ? "BEGIN ISOLATION LEVEL REPEATABLE READ"
                         : "BEGIN";
  if (in_transaction()) return exec(text);
  pending_begin_ = text;
  return ok_status();
}

Status PgConnection::lock_until_commit(std::int64_t key) {
  sql::Statement lock(sql::Dialect::kPostgres);
  // The function returns void, which has no binary form to read: select a
  // constant from it instead.
  lock.append("SELECT 1 FROM pg_advisory_xact_lock(");
  lock.value(sql::SqlValue::bigint(key));
  lock.append(")");
  TOVRIN_TRY(query(lock));
  return ok_status();
}

}  // namespace tovrin::storage::postgres
