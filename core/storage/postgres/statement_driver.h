// SPDX-License-Identifier: Apache-2.0
// Running a Statement on a raw libpq connection. Every parameter travels in
// binary form with its explicit type OID, arrays included, so no value is
// ever parsed out of text; results are requested in binary form and decoded
// by column type into SqlRow. Runs on the caller's thread and connection.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::storage::postgres {

// The libpq parameter arrays of a statement; the pointers point into
// `buffers`, so keep the object alive (and unmoved) while it is in use.
struct PgParams {
  std::vector<Oid> types;
  std::vector<std::string> buffers;
  std::vector<const char*> values;  // nullptr for NULL
  std::vector<int> lengths;
  std::vector<int> formats;  // all 1 (binary)
};
// Encodes the binds of `statement`. Cannot fail.
void pg_params(const sql::Statement& statement, PgParams& out);
// Appends the binary wire form of the non-NULL value `v` (the form of its
// type's OID, pg_type_oid). Cannot fail.
void append_binary(std::string& out, const sql::SqlValue& v);

// PostgreSQL text cannot hold a NUL byte (bytea can). Refuses `text`, the
// value of parameter $`number`, when it contains one, with a storage error
// that is not retryable and shows no part of the value; libpq would
// otherwise cut text parameters at the NUL and write what is left.
Status refuse_nul_in_text(std::string_view text, std::size_t number);

// Fails as refuse_nul_in_text does when a text or text-array bind of
// `statement` contains a NUL byte; nothing is sent to the server then.
// query_pg and execute_pg check this first.
Status check_pg_text_binds(const sql::Statement& statement);

// The statements one connection has prepared on the server, by text and
// parameter types: a statement run again skips parsing and analysis. Owned
// by the connection (prepared statements live as long as it does); used by
// its one thread. At most kMax statements are kept; later texts run
// unprepared.
class PreparedStatements {
 public:
  static constexpr std::size_t kMax = 256;
  // The name `key` was prepared under, or null.
  const std::string* find(const std::string& key) const {
    auto it = names_.find(key);
    return it == names_.end() ? nullptr : &it->second;
  }
  bool full() const { return names_.size() >= kMax; }
  // A name never handed out before on this connection.
  std::string next_name() { return "tovrin_" + std::to_string(issued_++); }
  // Records that `key` is prepared as `name`; returns the stored name.
  const std::string& add(std::string key, std::string name) {
    return names_.emplace(std::move(key), std::move(name)).first->second;
  }
  // Forgets `key` (its PREPARE did not take effect).
  void erase(const std::string& key) { names_.erase(key); }

 private:
  std::unordered_map<std::string, std::string> names_;
  std::size_t issued_ = 0;
};

// Runs the statement; returns its rows (none for a write without RETURNING).
// With `prepared`, a cacheable statement is prepared on first use and run
// by name from then on.
Result<std::vector<sql::SqlRow>> query_pg(
    PGconn* conn, const sql::Statement& statement,
    PreparedStatements* prepared = nullptr);
// Runs a write; returns the number of rows it changed (PQcmdTuples).
Result<std::int64_t> execute_pg(PGconn* conn, const sql::Statement& statement,
                                PreparedStatements* prepared = nullptr);

// The rows of a successful result, decoded by column type; with `changed`,
// also the rows it changed (PQcmdTuples).
Result<std::vector<sql::SqlRow>> read_rows(const PGresult* res,
                                           std::int64_t* changed);

// One statement's answer in a pipeline: its rows and the rows it changed.
struct PipelineAnswer {
  std::vector<sql::SqlRow> rows;
  std::int64_t changed = 0;
};

// Sends `statements` in one pipeline, preceded by the parameterless
// `prefix` (such as "BEGIN") when it is not empty, and reads every answer:
// one round trip for all of them. The first failure is returned; the
// server skips everything after it up to the pipeline's end, as a
// transaction would after a failed statement. Cacheable statements are
// prepared in the same flight. The connection must be idle (no pipeline, no
// pending result); it is left so unless the link itself failed.
Result<std::vector<PipelineAnswer>> run_pipeline(
    PGconn* conn, std::string_view prefix,
    std::span<const sql::Statement* const> statements,
    PreparedStatements* prepared);

// The same with the statements handed out by `next` until it hands out
// null, each sent as soon as it is handed out (it may be overwritten once
// the next is asked for). An error from `next` stops the sending and is
// returned unless the server failed first. Answers are kept only with
// `keep_answers`.
using StatementSource = std::function<Result<const sql::Statement*>()>;
Result<std::vector<PipelineAnswer>> run_pipeline(PGconn* conn,
                                                 std::string_view prefix,
                                                 const StatementSource& next,
                                                 PreparedStatements* prepared,
                                                 bool keep_answers);

}  // namespace tovrin::storage::postgres
