// SPDX-License-Identifier: Apache-2.0
// One libpq connection as the pool holds it: simple statements for DDL and
// transaction control, parameterised statements with explicit type OIDs for
// data, and a sticky "broken" flag for a connection whose state is unknown.
// Used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/postgres/statement_driver.h"
#include "core/storage/sql/session.h"

namespace tovrin::storage::postgres {

// Type OIDs of bound parameters.
inline constexpr Oid kOidInt8 = 20;
inline constexpr Oid kOidInt4 = 23;
inline constexpr Oid kOidText = 25;

struct PgParam {
  Oid type = kOidText;
  std::optional<std::string> text;  // NULL when absent

  static PgParam of_text(std::string_view v) {
    return PgParam{kOidText, std::string(v)};
  }
  static PgParam of_int8(std::int64_t v) {
    return PgParam{kOidInt8, std::to_string(v)};
  }
};

// A finished statement's result. Owns the PGresult.
class PgResult {
 public:
  explicit PgResult(PGresult* res) : res_(res, &PQclear) {}
  int rows() const { return PQntuples(res_.get()); }
  int column(std::string_view name) const {
    return PQfnumber(res_.get(), std::string(name).c_str());
  }
  bool is_null(int row, int col) const {
    return PQgetisnull(res_.get(), row, col) != 0;
  }
  std::string text(int row, int col) const {
    return std::string(
        PQgetvalue(res_.get(), row, col),
        static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
  }
  // Rows changed by INSERT/UPDATE/DELETE.
  std::uint64_t affected() const;
  PGresult* raw() const { return res_.get(); }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> res_;
};

class PgConnection final : public sqlops::Session {
 public:
  // Connects with `conninfo` (a URL or keyword string; libpq's
  // connect_timeout defaults to 10 s unless the string sets it). The error
  // text never contains the password.
  static Result<std::unique_ptr<PgConnection>> connect(
      const std::string& conninfo);

  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // A simple (unprepared, parameterless) statement or several.
  Status exec(std::string_view sql) override;
  // A simple query whose rows are read.
  Result<PgResult> query(std::string_view sql);
  // One statement with bound parameters ($1, $2, ...), values as text.
  // A value containing a NUL byte is refused before anything is sent (see
  // sql::refuse_nul_in_text).
  Result<PgResult> exec_params(std::string_view sql,
                               const std::vector<PgParam>& params);

  // The session (session.cc): parameters travel in binary form with their
  // type OIDs; a read transaction is REPEATABLE READ, a writing one a plain
  // "BEGIN".
  sql::Dialect dialect() const override { return sql::Dialect::kPostgres; }
  Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) override;
  Result<std::int64_t> execute(const sql::Statement& statement) override;
  Status begin(sqlops::TxKind kind) override;
  // pg_advisory_xact_lock: released by the COMMIT or ROLLBACK.
  Status lock_until_commit(std::int64_t key) override;

  PGTransactionStatusType transaction_status() const {
    return PQtransactionStatus(conn_);
  }
  bool in_transaction() const override {
    return !pending_begin_.empty() || transaction_status() != PQTRANS_IDLE;
  }
  // Several statements in one pipeline: one round trip for all of them
  // (and for a BEGIN not sent yet).
  Result<std::vector<std::vector<sql::SqlRow>>> query_all(
      std::span<const sql::Statement* const> statements) override;
  Status execute_all(
      std::span<const sql::Statement* const> statements) override;
  Status execute_each(
      const std::function<Result<const sql::Statement*>()>& next) override;
  // COPY ... FROM STDIN in the binary format (copy_rows.cc), with a BEGIN
  // not sent yet in front. A COPY that failed is ended and its answers
  // read, so the connection stays usable; one whose link failed is never
  // reused.
  bool can_copy_rows() const override { return true; }
  Status copy_rows(std::string_view table,
                   std::span<const std::string_view> columns,
                   const sqlops::RowSource& next) override;
  // False when the server sent anything to this idle connection (it does
  // so when it ends the connection) or the link is known broken: such a
  // connection is not to be used. Costs one poll, no round trip.
  bool idle_link_sound() const;
  bool alive() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Makes the session's lock_timeout `patience` (none: the session's own
  // default), with a statement only when it changes. An idle connection
  // only (a pooled one at checkout). A failure leaves the connection not
  // to be used again.
  Status keep_lock_patience(std::optional<std::chrono::milliseconds> patience);

  void mark_broken() override { broken_ = true; }
  bool broken() const { return broken_; }
  // Pool contract: reused only when alive, idle and not broken.
  bool reusable() const override {
    return !broken_ && alive() && pending_begin_.empty() &&
           transaction_status() == PQTRANS_IDLE &&
           PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
  }
  PGconn* handle() const { return conn_; }
  // The socket is the parent's too: this process's descriptor is pointed
  // at /dev/null, so that PQfinish's Terminate message (and a TLS close)
  // go nowhere and the parent's session goes on. When /dev/null cannot be
  // opened, the descriptor is closed and the PGconn is leaked on purpose:
  // PQfinish would write to whatever reuses the number.
  void detach_after_fork() override;

 private:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  Result<PgResult> finish(PGresult* res);
  // PQexec of one simple query, its waits kept to the thread's bound.
  PGresult* exec_text(const std::string& sql);
  // A connection whose link failed in the middle of a pipeline stays in
  // pipeline mode; libpq then refuses every plain call with a message
  // about pipeline mode. This says what happened instead: the connection
  // was lost (retryable).
  Status link_usable() const;

  // The test stop's look at a statement that ran (test_stop.h).
  void after_statement(const sql::Statement& statement) const;
  // The statements with the BEGIN not sent yet in front.
  Result<std::vector<PipelineAnswer>> pipeline(
      std::span<const sql::Statement* const> statements);

  PGconn* conn_;  // null once leaked by detach_after_fork
  bool broken_ = false;
  // A BEGIN asked for and not sent yet: it travels with the transaction's
  // first statement, which saves a round trip per transaction.
  std::string pending_begin_;
  // The data statements this connection has prepared (session.cc).
  PreparedStatements prepared_;
  // The lock_timeout this connection set, in ms (0: the session's default).
  std::int64_t lock_timeout_ms_ = 0;
};

// `text` with every occurrence of the password of `conninfo` replaced by
// "***"; libpq sometimes quotes parts of the connection string. Covers the
// keyword form (password=..., quoted or not) and URLs, where the user
// information runs to the last '@' before the query: a raw '@' or '/' in a
// URL's password makes libpq quote its pieces as a host, port or database
// name, so each piece (raw and percent-decoded) is replaced too. When the
// string cannot be parsed, everything after "password=" counts as secret.
// Replacing more than the password is preferred to showing any part of it.
// Cannot fail.
std::string redact_password(std::string text, const std::string& conninfo);

}  // namespace tovrin::storage::postgres
