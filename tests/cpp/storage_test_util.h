// SPDX-License-Identifier: Apache-2.0
// Helpers of the storage tests: a throwaway directory, direct SQL on a
// SQLite file or a PostgreSQL schema (outside the pools under test), and a
// unique PostgreSQL schema that is dropped when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/random.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::testing_util {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// Gives storage tests scratch files and direct database access, with cleanup tied to object
// lifetime. The SQLite helpers open and close a connection per call, while PgDirect holds one so
// that its search path lasts across statements. The PostgreSQL helpers take their address from
// pg_url, so a test passes TOVRIN_REQUIRE_PG before connecting or parsing. PgSchema only picks a
// name and drops it later; creating the schema is up to its user. Query results are text, with SQL
// NULL kept apart from an empty string.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tovrin-storage-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `sql` on its own connection to `db_path`; returns "" or the error.
inline std::string sqlite_exec(const std::string& db_path,
                               const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  // Waits up to five seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  std::string out;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The fallback text keeps a failure without a message distinct from "", which means success.
    out = err != nullptr ? err : "error";
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

inline Rows sqlite_rows(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = sqlite3_column_text(stmt, i);
        // SQLite's text pointer lasts only until the next step, so it is copied here. NULL arrives
        // as a null pointer and becomes an empty Cell; the integer 2 becomes "2".
        row.push_back(t ? Cell(reinterpret_cast<const char*>(t)) : Cell());
      }
      rows.push_back(std::move(row));
    }
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one. After
  // a failed prepare it is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

inline const char* pg_url() {
  const char* v = std::getenv("TOVRIN_TEST_PG_URL");
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

inline std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (getrandom(buf.data(), buf.size(), 0) != static_cast<ssize_t>(bytes)) {
    for (auto& b : buf) b = static_cast<unsigned char>(rand());
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    // High half first: 0xa7 gives index 10, then 7, so "a7". Eight bytes make 16 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The test URL's settings as keywords, with `host` and `port` in place
// of its own; empty when the URL names no host or a fixed address.
inline std::string keywords_with(const std::string& host,
                                 const std::string& port) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(pg_url(), &err);
  if (err != nullptr) PQfreemem(err);
  if (options == nullptr) return "";
  std::string out = "host=" + host + " port=" + port;
  bool usable = true;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // libpq lists every keyword it knows, including those the URL leaves unset.
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    // libpq connects to hostaddr in preference to host, so the replacement host would have no
    // effect.
    if (key == "hostaddr") usable = false;
    if (key == "host" || key == "port" || key == "hostaddr") continue;
    out += " " + key + "='" + o->val + "'";
  }
  PQconninfoFree(options);
  return usable ? out : "";
}

// One setting of the test URL ("" when it has none).
inline std::string url_part(const char* keyword) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(pg_url(), &err);
  if (err != nullptr) PQfreemem(err);
  std::string out;
  // A URL that does not parse leaves options null, and the result is "".
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr;
       ++o) {
    if (std::string(o->keyword) == keyword && o->val != nullptr) out = o->val;
  }
  PQconninfoFree(options);
  return out;
}

// A direct connection whose search path names `schema`.
class PgDirect {
 public:
  explicit PgDirect(const std::string& schema) {
    conn_ = PQconnectdb(pg_url());
    // Replaces libpq's default of printing notices to stderr.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // PostgreSQL accepts a schema that does not exist yet, so the connection may precede its
    // creation.
    exec("SET search_path TO \"" + schema + "\"");
  }
  ~PgDirect() { PQfinish(conn_); }
  // "" or the server's message.
  std::string exec(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(res);
    std::string out;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      out = PQresultErrorMessage(res);
      if (out.empty()) out = "error";
    }
    PQclear(res);
    return out;
  }
  Rows rows(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    Rows rows;
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    } else {
      for (int r = 0; r < PQntuples(res); ++r) {
        std::vector<Cell> row;
        for (int c = 0; c < PQnfields(res); ++c) {
          // PQgetvalue returns an empty string for NULL too; only PQgetisnull tells them apart.
          row.push_back(PQgetisnull(res, r, c) ? Cell()
                                               : Cell(PQgetvalue(res, r, c)));
        }
        rows.push_back(std::move(row));
      }
    }
    PQclear(res);
    return rows;
  }
  // The connection stays owned by this object; callers must not finish it.
  PGconn* raw() const { return conn_; }

 private:
  PGconn* conn_;
};

// A fresh schema name, dropped (with everything in it) on destruction.
class PgSchema {
 public:
  PgSchema() : name_("t_" + random_hex(8)) {}
  ~PgSchema() {
    if (pg_url() == nullptr) return;
    PgDirect db("public");
    // IF EXISTS covers a test that ended before creating the schema.
    db.exec("DROP SCHEMA IF EXISTS \"" + name_ + "\" CASCADE");
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A macro because FAIL and GTEST_SKIP return from the enclosing function, so it belongs directly
// in the test body. With CI set, a missing database fails rather than passing as a skip.
#define TOVRIN_REQUIRE_PG()                                         \
  do {                                                              \
    if (::tovrin::testing_util::pg_url() == nullptr) {              \
      if (std::getenv("CI") != nullptr)                             \
        FAIL() << "TOVRIN_TEST_PG_URL is not set in CI";            \
      GTEST_SKIP() << "TOVRIN_TEST_PG_URL not set";                 \
    }                                                               \
  } while (0)

}  // namespace tovrin::testing_util
