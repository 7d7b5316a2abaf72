// SPDX-License-Identifier: Apache-2.0
// Bulk load of new rows with COPY ... FROM STDIN in the binary format: the
// server stores the rows without executing a statement for each, which
// costs it less than multi-row inserts of the same rows. Values travel in
// the binary form the parameters of an insert use, so the server sees the
// same values and refuses the same ones.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/postgres/connection.h"
#include "core/storage/postgres/bounded_reply.h"
#include "core/storage/postgres/error.h"
#include "core/storage/postgres/statement_driver.h"

namespace tovrin::storage::postgres {

namespace {

// Bytes collected before they are handed to libpq.
constexpr std::size_t kFlushAt = std::size_t{1} << 18;
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

void put_be32(std::string& out, std::uint32_t v) {
  const char bytes[] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                        static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_be16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void patch_be32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}

// The signature, no flags, no header extension.
void put_header(std::string& out) {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // and its NUL
  out.append(kSignature, sizeof kSignature);
  put_be32(out, 0);
  put_be32(out, 0);
}

}  // namespace

Status PgConnection::copy_rows(std::string_view table,
                               std::span<const std::string_view> columns,
                               const sqlops::RowSource& next) {
  sql::Statement copy(sql::Dialect::kPostgres);
  copy.append("COPY ");
  copy.identifier(table);
  copy.append(" (");
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) copy.append(", ");
    copy.identifier(columns[c]);
  }
  copy.append(") FROM STDIN (FORMAT binary)");
  // A BEGIN not sent yet goes first in the same message.
  std::string text = std::move(pending_begin_);
  pending_begin_.clear();
  if (!text.empty()) text.append("; ");
  text.append(copy.text());

  // Every failure of libpq itself leaves the connection in a state not
  // worth finding out: it is never reused.
  auto link_failure = [&]() -> CoreError {
    broken_ = true;
    return from_pg(nullptr, conn_);
  };
  forget_own_cancel();
  if (PQsendQuery(conn_, text.c_str()) == 0) return link_failure();
  // Up to the server's invitation to send; a BEGIN answers before it.
  std::optional<CoreError> server_failure;
  bool copying = false;
  while (!copying) {
    await_result(conn_);
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COPY_IN) {
      copying = true;
    } else if (st != PGRES_COMMAND_OK && !server_failure) {
      server_failure.emplace(from_pg(res, conn_));
    }
    PQclear(res);
  }
  if (!copying) {
    if (server_failure) return std::move(*server_failure);
    return link_failure();
  }

  // Rows go out whole groups at a time, so a row refused here stops the
  // load where the group's insert would have stopped it: the earlier
  // groups reach the server, the rest of this one does not.
  std::string buf;
  buf.reserve(kFlushAt + (kFlushAt >> 2));
  put_header(buf);
  std::size_t group_start = buf.size();  // in `buf`: where this group began
  std::size_t group_row = 0;             // the row's index in its group
  std::optional<CoreError> refused;
  std::vector<sql::SqlValue> row;
  row.reserve(columns.size());
  bool sent = true;
  auto flush = [&](std::size_t upto) {
    // libpq takes an int's worth at a time; a group of large rows can
    // hold more. Each is sent before the next, within the bound.
    for (std::size_t from = 0; from < upto; from += kMostPerCall) {
      const std::size_t n = std::min(kMostPerCall, upto - from);
      if (PQputCopyData(conn_, buf.data() + from, static_cast<int>(n)) != 1 ||
          !flush_bounded(conn_)) {
        return false;
      }
    }
    buf.erase(0, upto);
    return true;
  };
  auto encode_row = [&]() -> Status {
    if (row.size() != columns.size()) {
      return CoreError::storage("a row of " + std::to_string(row.size()) +
                                " values for " +
                                std::to_string(columns.size()) + " columns");
    }
    put_be16(buf, static_cast<std::uint16_t>(columns.size()));
    const std::size_t first_number = group_row * columns.size() + 1;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const sql::SqlValue& v = row[c];
      if (v.is_null()) {
        put_be32(buf, 0xffffffffu);  // -1: NULL
        continue;
      }
      if (v.type() == sql::SqlType::kText) {
        TOVRIN_TRY(refuse_nul_in_text(v.as_text(), first_number + c));
      }
      const std::size_t at = buf.size();
      put_be32(buf, 0);
      append_binary(buf, v);
      patch_be32(buf, at, static_cast<std::uint32_t>(buf.size() - at - 4));
    }
    return ok_status();
  };
  while (true) {
    Result<sqlops::RowMark> mark = next(row);
    if (!mark.ok()) {
      refused.emplace(std::move(mark).error());
      break;
    }
    if (*mark == sqlops::RowMark::kEnd) break;
    if (*mark == sqlops::RowMark::kFirstOfGroup) {
      if (buf.size() >= kFlushAt) {
        sent = flush(buf.size());
        if (!sent) break;
      }
      group_start = buf.size();
      group_row = 0;
    }
    if (Status ok = encode_row(); !ok.ok()) {
      refused.emplace(std::move(ok).error());
      break;
    }
    ++group_row;
  }
  if (sent && !refused) {
    put_be16(buf, 0xffff);  // -1: the end of the rows
    sent = flush(buf.size()) && PQputCopyEnd(conn_, nullptr) == 1;
  } else if (sent) {
    // The groups before the refused row's are loaded all the same: the
    // server checks a row only when it stores it, and a failure of theirs
    // goes first, as it would have. The caller rolls them back.
    buf.resize(group_start);
    put_be16(buf, 0xffff);
    sent = flush(buf.size()) && PQputCopyEnd(conn_, nullptr) == 1;
  }
  if (!sent) return link_failure();

  // The COPY's own answer, then the end of the message.
  bool unexpected = false;
  for (;;) {
    await_result(conn_);
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Nothing more can be sent on this message: never reused.
      PQclear(res);
      unexpected = true;
      break;
    }
    if (st != PGRES_COMMAND_OK && !server_failure) {
      server_failure.emplace(from_pg(res, conn_));
    }
    PQclear(res);
  }
  if (server_failure) {
    if (unexpected) broken_ = true;
    return std::move(*server_failure);
  }
  if (unexpected) return link_failure();
  if (refused) return std::move(*refused);
  return ok_status();
}

}  // namespace tovrin::storage::postgres
