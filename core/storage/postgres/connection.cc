// SPDX-License-Identifier: Apache-2.0
// Connecting with libpq, simple and parameterised execution, and the
// redaction of passwords from libpq's connection messages.
#include "core/storage/postgres/connection.h"

#include <cstdlib>

#include "core/storage/postgres/error.h"
#include "core/storage/sql_common/pg_exec.h"

namespace tovrin::storage::postgres {

namespace {

void replace_all(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

// The password as written in a URL's user information, still encoded.
std::string raw_url_password(const std::string& conninfo) {
  const std::size_t scheme = conninfo.find("://");
  if (scheme == std::string::npos) return {};
  const std::size_t start = scheme + 3;
  const std::size_t at = conninfo.find('@', start);
  if (at == std::string::npos) return {};
  const std::size_t colon = conninfo.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return conninfo.substr(colon + 1, at - colon - 1);
}

void ignore_notice(void*, const char*) {}

}  // namespace

std::string redact_password(std::string text, const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts != nullptr) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr) {
        replace_all(text, o->val);
      }
    }
    PQconninfoFree(opts);
  }
  replace_all(text, raw_url_password(conninfo));
  return text;
}

std::uint64_t PgResult::affected() const {
  const char* n = PQcmdTuples(res_.get());
  return (n == nullptr || *n == '\0') ? 0 : std::strtoull(n, nullptr, 10);
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(
    const std::string& conninfo) {
  // connect_timeout first: a value in the connection string overrides it.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", conninfo.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (raw == nullptr) return CoreError::storage("out of memory", true);
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string text = PQerrorMessage(raw);
    PQfinish(raw);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return CoreError::storage(redact_password(std::move(text), conninfo),
                              true);
  }
  // "already exists, skipping" and the like would go to stderr otherwise.
  PQsetNoticeProcessor(raw, &ignore_notice, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(raw));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

Result<PgResult> PgConnection::finish(PGresult* res) {
  const ExecStatusType st =
      res == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ||
      st == PGRES_EMPTY_QUERY) {
    return PgResult(res);
  }
  CoreError err = from_pg(res, conn_);
  PQclear(res);
  return err;
}

Status PgConnection::exec(std::string_view sql) {
  auto r = query(sql);
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

Result<PgResult> PgConnection::query(std::string_view sql) {
  return finish(PQexec(conn_, std::string(sql).c_str()));
}

Result<PgResult> PgConnection::exec_params(std::string_view sql,
                                           const std::vector<PgParam>& params) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (const PgParam& p : params) {
    // Text parameters travel NUL-terminated: anything after a NUL would be
    // dropped without a word.
    if (p.text) {
      TOVRIN_TRY(sql::refuse_nul_in_text(*p.text, types.size() + 1));
    }
    types.push_back(p.type);
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  return finish(PQexecParams(conn_, std::string(sql).c_str(),
                             static_cast<int>(params.size()), types.data(),
                             values.data(), nullptr, nullptr, 0));
}

}  // namespace tovrin::storage::postgres
