// SPDX-License-Identifier: Apache-2.0
// Running rendered statements on libpq: binary encoding of parameters and
// decoding of binary results. Failures go through the one translator,
// from_pg.

#include "core/storage/postgres/statement_driver.h"

#include <cstring>
#include <memory>
#include <optional>

#include "core/storage/postgres/bounded_reply.h"
#include "core/storage/postgres/error.h"
#include "core/storage/sql_common/bytes_read_probe.h"

namespace tovrin::storage::postgres {

using sql::SqlRow;
using sql::SqlType;
using sql::SqlValue;
using sql::Statement;

namespace {

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

std::uint64_t get_be(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  }
  return v;
}

// One-dimensional array in the binary wire format: ndim, has-null flag,
// element OID, then (length, lower bound 1) and each element with its
// length. An empty array has ndim 0.
std::string encode_array(const SqlValue& v) {
  std::string out;
  const std::size_t n = v.array_size();
  const bool text = v.type() == SqlType::kTextArray;
  put_be(out, n == 0 ? 0 : 1, 4);
  put_be(out, 0, 4);
  put_be(out, text ? 25 : 23, 4);
  if (n == 0) return out;
  put_be(out, n, 4);
  put_be(out, 1, 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (text) {
      const std::string& s = v.as_text_array()[i];
      put_be(out, s.size(), 4);
      out.append(s);
    } else {
      put_be(out, 4, 4);
      put_be(out, static_cast<std::uint32_t>(v.as_int_array()[i]), 4);
    }
  }
  return out;
}

std::string encode(const SqlValue& v) {
  std::string out;
  append_binary(out, v);
  return out;
}

struct ResultGuard {
  PGresult* res = nullptr;
  ~ResultGuard() { PQclear(res); }
};

Result<SqlValue> decode(const PGresult* res, int row, int col) {
  const Oid type = PQftype(res, col);
  if (PQgetisnull(res, row, col)) {
    switch (type) {
      case 20:
      case 21:
      case 23:
        return SqlValue::null(SqlType::kBigInt);
      case 16:
        return SqlValue::null(SqlType::kBool);
      case 17:
        return SqlValue::null(SqlType::kBytes);
      case 700:
      case 701:
        return SqlValue::null(SqlType::kDouble);
      default:
        return SqlValue::null(SqlType::kText);
    }
  }
  const char* p = PQgetvalue(res, row, col);
  const int len = PQgetlength(res, row, col);
  auto sized = [&](int want) { return len == want; };
  switch (type) {
    case 20:
      if (!sized(8)) break;
      return SqlValue::bigint(static_cast<std::int64_t>(get_be(p, 8)));
    case 23:
      if (!sized(4)) break;
      return SqlValue::integer(static_cast<std::int32_t>(get_be(p, 4)));
    case 21:
      if (!sized(2)) break;
      return SqlValue::integer(static_cast<std::int16_t>(get_be(p, 2)));
    case 16:
      if (!sized(1)) break;
      return SqlValue::boolean(p[0] != 0);
    case 701: {
      if (!sized(8)) break;
      const std::uint64_t bits = get_be(p, 8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return SqlValue::real(d);
    }
    case 17:
      sql::note_bytes_read(static_cast<std::size_t>(len));
      return SqlValue::bytes(Bytes(p, p + len));
    case 25:
    case 1043:
    case 19:
    case 1042:
      return SqlValue::text(std::string(p, len));
    default:
      return CoreError::storage("unsupported result column type " +
                                std::to_string(type));
  }
  return CoreError::storage("bad binary length for column type " +
                            std::to_string(type));
}

std::string prepared_key(const Statement& statement, const PgParams& params);

// The name of the prepared form of `statement` on `conn`, preparing it
// first when it is new; null when it is not to be prepared (a text that
// depends on its values, or a full cache). A failed PREPARE is returned.
Result<const std::string*> prepared_name(PGconn* conn,
                                         const Statement& statement,
                                         const PgParams& params,
                                         PreparedStatements& prepared) {
  if (!statement.cacheable()) return static_cast<const std::string*>(nullptr);
  std::string key = prepared_key(statement, params);
  if (const std::string* name = prepared.find(key)) return name;
  if (prepared.full()) return static_cast<const std::string*>(nullptr);
  std::string name = prepared.next_name();
  ResultGuard guard;
  if (PQsendPrepare(conn, name.c_str(), statement.text().c_str(),
                    static_cast<int>(params.types.size()),
                    params.types.data()) != 0) {
    guard.res = last_result(conn);
  }
  if (guard.res == nullptr || PQresultStatus(guard.res) != PGRES_COMMAND_OK) {
    return from_pg(guard.res, conn);
  }
  return &prepared.add(std::move(key), std::move(name));
}

}  // namespace

Result<std::vector<SqlRow>> read_rows(const PGresult* res,
                                      std::int64_t* changed);

namespace {

Result<std::vector<SqlRow>> run(PGconn* conn, const Statement& statement,
                                std::int64_t* changed,
                                PreparedStatements* prepared) {
  TOVRIN_TRY(check_pg_text_binds(statement));
  PgParams params;
  pg_params(statement, params);
  const std::string* name = nullptr;
  if (prepared != nullptr) {
    TOVRIN_ASSIGN_OR_RETURN(name,
                            prepared_name(conn, statement, params, *prepared));
  }
  ResultGuard guard;
  const int sent =
      name != nullptr
          ? PQsendQueryPrepared(conn, name->c_str(),
                                static_cast<int>(params.values.size()),
                                params.values.data(), params.lengths.data(),
                                params.formats.data(), 1)
          : PQsendQueryParams(conn, statement.text().c_str(),
                              static_cast<int>(params.values.size()),
                              params.types.data(), params.values.data(),
                              params.lengths.data(), params.formats.data(), 1);
  if (sent != 0) guard.res = last_result(conn);
  const ExecStatusType status =
      guard.res ? PQresultStatus(guard.res) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return from_pg(guard.res, conn);
  }
  return read_rows(guard.res, changed);
}

// The key a statement is prepared under: one text may be bound with
// different types (a NULL of another type).
std::string prepared_key(const Statement& statement, const PgParams& params) {
  std::string key = statement.text();
  key.append(reinterpret_cast<const char*>(params.types.data()),
             params.types.size() * sizeof(Oid));
  return key;
}

// What one pipelined statement was sent as.
struct Sent {
  PgParams params;
  std::string prepare_key;  // not empty: a PREPARE of it went first
};

// Queues one statement on a connection in pipeline mode, preparing it in
// the same flight when it is cacheable and new. False when libpq refused.
bool send_one(PGconn* conn, const Statement& statement, Sent& sent,
              PreparedStatements* prepared) {
  pg_params(statement, sent.params);
  const PgParams& p = sent.params;
  const std::string* name = nullptr;
  if (prepared != nullptr && statement.cacheable()) {
    std::string key = prepared_key(statement, p);
    name = prepared->find(key);
    if (name == nullptr && !prepared->full()) {
      // Taken as prepared now; forgotten again when its answer says not.
      name = &prepared->add(key, prepared->next_name());
      if (PQsendPrepare(conn, name->c_str(), statement.text().c_str(),
                        static_cast<int>(p.types.size()),
                        p.types.data()) == 0) {
        prepared->erase(key);
        return false;
      }
      sent.prepare_key = std::move(key);
    }
  }
  if (name != nullptr) {
    return PQsendQueryPrepared(
               conn, name->c_str(), static_cast<int>(p.values.size()),
               p.values.data(), p.lengths.data(), p.formats.data(), 1) != 0;
  }
  return PQsendQueryParams(conn, statement.text().c_str(),
                           static_cast<int>(p.values.size()), p.types.data(),
                           p.values.data(), p.lengths.data(), p.formats.data(),
                           1) != 0;
}

// libpq's own threshold for sending a pipeline's statements before its end.
constexpr std::size_t kFlushEvery = std::size_t{1} << 16;

// Reads the results of one queued command up to its end (a null result);
// the last result is kept in `last`.
void drain_command(PGconn* conn, ResultGuard& last) {
  for (;;) {
    await_result(conn);
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    PQclear(last.res);
    last.res = res;
  }
}

bool succeeded(const PGresult* res) {
  const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

}  // namespace

Result<std::vector<SqlRow>> read_rows(const PGresult* res,
                                      std::int64_t* changed) {
  std::vector<SqlRow> rows;
  const int nrows = PQntuples(res);
  const int ncols = PQnfields(res);
  rows.reserve(nrows);
  for (int r = 0; r < nrows; ++r) {
    std::vector<SqlValue> cells;
    cells.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      auto cell = decode(res, r, c);
      if (!cell.ok()) return std::move(cell).error();
      cells.push_back(std::move(cell).value());
    }
    rows.emplace_back(std::move(cells));
  }
  if (changed != nullptr) {
    const char* n = PQcmdTuples(const_cast<PGresult*>(res));
    *changed = (n && *n) ? std::stoll(n) : 0;
  }
  return rows;
}

Result<std::vector<PipelineAnswer>> run_pipeline(
    PGconn* conn, std::string_view prefix,
    std::span<const Statement* const> statements,
    PreparedStatements* prepared) {
  for (const Statement* st : statements) TOVRIN_TRY(check_pg_text_binds(*st));
  std::size_t i = 0;
  return run_pipeline(
      conn, prefix,
      [&]() -> Result<const Statement*> {
        return i < statements.size() ? statements[i++] : nullptr;
      },
      prepared, true);
}

Result<std::vector<PipelineAnswer>> run_pipeline(PGconn* conn,
                                                 std::string_view prefix,
                                                 const StatementSource& next,
                                                 PreparedStatements* prepared,
                                                 bool keep_answers) {
  if (PQenterPipelineMode(conn) == 0) return from_pg(nullptr, conn);
  forget_own_cancel();
  // Per statement sent: the key it was prepared under in this flight.
  std::vector<std::string> prepare_keys;
  std::optional<CoreError> failure;
  bool sent_all = true;
  const std::string prefix_text(prefix);
  if (!prefix.empty()) {
    sent_all = PQsendQueryParams(conn, prefix_text.c_str(), 0, nullptr, nullptr,
                                 nullptr, nullptr, 1) != 0;
  }
  // libpq copies each statement into its buffer (sending as it fills), so
  // the source may reuse its statement for the next one. What the server
  // has not taken yet is sent, within the bound, every kFlushEvery bytes:
  // libpq would hold it all otherwise.
  Sent sent;
  std::size_t unflushed = 0;
  while (sent_all) {
    Result<const Statement*> st = next();
    if (!st.ok()) {
      failure.emplace(std::move(st).error());
      break;
    }
    if (*st == nullptr) break;
    if (Status ok = check_pg_text_binds(**st); !ok.ok()) {
      failure.emplace(std::move(ok).error());
      break;
    }
    sent.prepare_key.clear();
    sent_all = send_one(conn, **st, sent, prepared);
    prepare_keys.push_back(std::move(sent.prepare_key));
    if (!sent_all) {
      prepare_keys.pop_back();
      break;
    }
    unflushed += (*st)->text().size();
    for (const int n : sent.params.lengths) {
      unflushed += static_cast<std::size_t>(n);
    }
    if (unflushed >= kFlushEvery) {
      unflushed = 0;
      sent_all = flush_bounded(conn);
    }
  }
  const std::size_t queued = prepare_keys.size();
  std::optional<CoreError> link_failure;
  if (!sent_all) link_failure.emplace(from_pg(nullptr, conn));
  // The end of the pipeline: the server answers everything queued so far.
  if (PQpipelineSync(conn) == 0) {
    // Nothing more can be read; the connection is left in pipeline mode
    // and so is never reused.
    if (prepared != nullptr) {
      for (const std::string& key : prepare_keys) {
        if (!key.empty()) prepared->erase(key);
      }
    }
    if (link_failure) return std::move(*link_failure);
    return from_pg(nullptr, conn);
  }
  // A server failure came before whatever stopped the sending.
  std::optional<CoreError> server_failure;
  auto fail_with = [&](const PGresult* res) {
    if (!server_failure) server_failure.emplace(from_pg(res, conn));
  };
  if (!prefix.empty()) {
    ResultGuard r;
    drain_command(conn, r);
    if (!succeeded(r.res)) fail_with(r.res);
  }
  std::vector<PipelineAnswer> answers(keep_answers ? queued : 0);
  for (std::size_t i = 0; i < queued; ++i) {
    if (!prepare_keys[i].empty()) {
      ResultGuard r;
      drain_command(conn, r);
      if (!succeeded(r.res)) {
        if (prepared != nullptr) prepared->erase(prepare_keys[i]);
        fail_with(r.res);
      }
    }
    ResultGuard r;
    drain_command(conn, r);
    if (!succeeded(r.res)) {
      fail_with(r.res);
      continue;
    }
    if (server_failure || !keep_answers) continue;
    auto rows = read_rows(r.res, &answers[i].changed);
    if (!rows.ok()) {
      server_failure.emplace(std::move(rows).error());
      continue;
    }
    answers[i].rows = std::move(rows).value();
  }
  // The sync's own answer, then the connection leaves pipeline mode.
  ResultGuard sync;
  await_result(conn);
  sync.res = PQgetResult(conn);
  const bool synced =
      sync.res != nullptr && PQresultStatus(sync.res) == PGRES_PIPELINE_SYNC;
  if ((!synced || PQexitPipelineMode(conn) == 0) && !link_failure) {
    link_failure.emplace(from_pg(nullptr, conn));
  }
  if (server_failure) return std::move(*server_failure);
  if (link_failure) return std::move(*link_failure);
  if (failure) return std::move(*failure);
  return answers;
}

void append_binary(std::string& out, const SqlValue& v) {
  switch (v.type()) {
    case SqlType::kText:
      out.append(v.as_text());
      return;
    case SqlType::kBytes:
      out.append(v.as_bytes().begin(), v.as_bytes().end());
      return;
    case SqlType::kBigInt:
      put_be(out, static_cast<std::uint64_t>(v.as_int()), 8);
      return;
    case SqlType::kInt:
      put_be(out, static_cast<std::uint32_t>(v.as_int()), 4);
      return;
    case SqlType::kBool:
      out.push_back(v.as_int() != 0 ? 1 : 0);
      return;
    case SqlType::kDouble: {
      std::uint64_t bits;
      const double d = v.as_double();
      std::memcpy(&bits, &d, sizeof bits);
      put_be(out, bits, 8);
      return;
    }
    case SqlType::kTextArray:
    case SqlType::kIntArray:
      out.append(encode_array(v));
      return;
  }
}

Status refuse_nul_in_text(std::string_view text, std::size_t number) {
  if (text.find('\0') == std::string_view::npos) return ok_status();
  return CoreError::storage("text parameter $" + std::to_string(number) +
                                " contains a NUL byte, which PostgreSQL "
                                "cannot store in text",
                            false);
}

Status check_pg_text_binds(const Statement& statement) {
  const auto& binds = statement.binds();
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const SqlValue& v = binds[i];
    if (v.is_null()) continue;
    if (v.type() == SqlType::kText) {
      TOVRIN_TRY(refuse_nul_in_text(v.as_text(), i + 1));
    } else if (v.type() == SqlType::kTextArray) {
      for (const std::string& element : v.as_text_array()) {
        TOVRIN_TRY(refuse_nul_in_text(element, i + 1));
      }
    }
  }
  return ok_status();
}

void pg_params(const Statement& statement, PgParams& out) {
  const auto& binds = statement.binds();
  out.types.clear();
  out.buffers.clear();
  out.values.clear();
  out.lengths.clear();
  out.formats.clear();
  out.buffers.reserve(binds.size());
  for (const SqlValue& v : binds) {
    out.types.push_back(pg_type_oid(v.type()));
    out.formats.push_back(1);
    out.buffers.push_back(v.is_null() ? std::string() : encode(v));
  }
  // Pointers are taken only after `buffers` stopped growing.
  for (std::size_t i = 0; i < binds.size(); ++i) {
    if (binds[i].is_null()) {
      out.values.push_back(nullptr);
      out.lengths.push_back(0);
    } else {
      out.values.push_back(out.buffers[i].data());
      out.lengths.push_back(static_cast<int>(out.buffers[i].size()));
    }
  }
}

Result<std::vector<SqlRow>> query_pg(PGconn* conn, const Statement& statement,
                                     PreparedStatements* prepared) {
  return run(conn, statement, nullptr, prepared);
}

Result<std::int64_t> execute_pg(PGconn* conn, const Statement& statement,
                                PreparedStatements* prepared) {
  std::int64_t changed = 0;
  auto rows = run(conn, statement, &changed, prepared);
  if (!rows.ok()) return std::move(rows).error();
  return changed;
}

}  // namespace tovrin::storage::postgres
