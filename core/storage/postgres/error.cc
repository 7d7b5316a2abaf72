// SPDX-License-Identifier: Apache-2.0
// Mapping of libpq failures onto the storage error, classified by SQLSTATE.
// The text is the server's primary message, never the connection string.
#include "core/storage/postgres/error.h"

#include <string>

#include "core/storage/postgres/bounded_reply.h"

namespace tovrin::storage::postgres {

namespace {

std::string trimmed(const char* text) {
  std::string out = text == nullptr ? "" : text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// libpq's own text of a failure in one line: each message's first line,
// joined by "; ". Its indented lines only explain the message ("This
// probably means the server terminated abnormally ..."), and a log record
// of several lines reads as several faults.
std::string one_line(const char* text) {
  std::string out;
  std::string_view rest = text == nullptr ? "" : text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (line.empty() || line.front() == '\t' || line.front() == ' ') continue;
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

bool is_retryable_sqlstate(std::string_view sqlstate) {
  // 55P03: a row another transaction holds, met by a NOWAIT lock.
  return sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03" ||
         sqlstate.starts_with("08");
}

bool is_unavailable_sqlstate(std::string_view sqlstate) {
  // 53: insufficient resources (disk full, out of memory, too many
  // connections); 57P01-57P03: the server shutting down or starting up;
  // 58: an I/O or system error below the server.
  return sqlstate.starts_with("53") || sqlstate == "57P01" ||
         sqlstate == "57P02" || sqlstate == "57P03" ||
         sqlstate.starts_with("58");
}

CoreError from_pg(const PGresult* res, const PGconn* conn) {
  const char* state =
      res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary =
      res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)
                     : nullptr;
  std::string text;
  if (primary != nullptr) {
    text = trimmed(primary);
  } else if (res != nullptr && *PQresultErrorMessage(res) != '\0') {
    text = one_line(PQresultErrorMessage(res));
  } else if (conn != nullptr) {
    text = one_line(PQerrorMessage(conn));
  }
  if (text.empty()) text = "unknown PostgreSQL error";
  // No SQLSTATE means libpq itself failed: the connection is gone or broken.
  // Class 57P is the server ending the session (shutdown, restart,
  // pg_terminate_backend); 25P03 and 25P04 are the server ending a session
  // that sat in a transaction too long (session_bounds.h), whose
  // transaction rolled back.
  StorageCause cause = StorageCause::kOther;
  const std::string_view code = state == nullptr ? "" : state;
  // A statement cancelled (57014) by the calling thread's own wait at its
  // bound: a stopping worker's wait for a lock, which left nothing behind
  // and is busy as the lock was. Any other cancel (the URL's
  // statement_timeout, an administrator's pg_cancel_backend) is final.
  const bool own_cancel = take_own_cancel(conn);
  if (state == nullptr || code.starts_with("08") || code.starts_with("57P") ||
      code == "25P03" || code == "25P04" ||
      (conn != nullptr && PQstatus(conn) != CONNECTION_OK)) {
    cause = StorageCause::kConnection;
  } else if (is_retryable_sqlstate(code) || (own_cancel && code == "57014")) {
    cause = StorageCause::kBusy;
  } else if (is_unavailable_sqlstate(code)) {
    cause = StorageCause::kUnavailable;
  } else if (code == "23505") {
    cause = StorageCause::kUniqueViolation;
  }
  return CoreError::storage(std::move(text), cause);
}

}  // namespace tovrin::storage::postgres
