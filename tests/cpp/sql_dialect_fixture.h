// SPDX-License-Identifier: Apache-2.0
// A test fixture parameterised by SQL dialect: a migrated SQLite file, or a
// fresh schema on the PostgreSQL test server (TOVRIN_TEST_PG_URL; skipped
// when unset) that is dropped afterwards. Statements run on the raw
// connection through the writer's executors.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/postgres/connection.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/postgres/connection.h"
#include "core/storage/sqlite/connection.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::sql {

class DialectTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(getpid()) + "_" +
                            std::to_string(counter.fetch_add(1));
    namespace mig = storage::migrations;
    if (GetParam() == Dialect::kSqlite) {
      path_ = "/tmp/tovrin_sql3_" + tag + ".db";
      auto conn = storage::sqlite::SqliteConnection::open(path_);
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      lite_ = std::move(conn).value();
      auto run = mig::run_sqlite(*lite_, mig::kCoreBookkeepingTable,
                                 mig::core_migrations());
      ASSERT_TRUE(run.ok()) << run.error().message();
      return;
    }
    const char* url = std::getenv("TOVRIN_TEST_PG_URL");
    if (url == nullptr || *url == '\0') {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "TOVRIN_TEST_PG_URL is not set in CI";
      }
      GTEST_SKIP() << "no PostgreSQL";
    }
    url_ = url;
    auto conn = storage::postgres::PgConnection::connect(url);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    pg_ = std::move(conn).value();
    schema_ = "tovrin_sql3_" + tag;
    ASSERT_TRUE(pg_->exec("CREATE SCHEMA " + schema_).ok());
    ASSERT_TRUE(pg_->exec("SET search_path TO " + schema_).ok());
    auto run = mig::run_postgres(*pg_, mig::kCoreBookkeepingTable,
                                 mig::core_migrations());
    ASSERT_TRUE(run.ok()) << run.error().message();
  }

  void TearDown() override {
    if (pg_) pg_->exec("DROP SCHEMA " + schema_ + " CASCADE").ignore_error();
    lite_.reset();
    if (!path_.empty()) std::remove(path_.c_str());
  }

  Dialect d() const { return GetParam(); }
  bool pg() const { return GetParam() == Dialect::kPostgres; }

  // The connection under test as a session.
  storage::sqlops::Session& session() {
    if (lite_) return *lite_;
    return *pg_;
  }
  Result<std::int64_t> try_exec(const Statement& st) {
    return session().execute(st);
  }
  Result<std::vector<SqlRow>> try_query(const Statement& st) {
    return session().query(st);
  }

  std::int64_t exec(const Statement& st) {
    auto r = try_exec(st);
    EXPECT_TRUE(r.ok()) << r.error().message() << "\n" << st.text();
    return r.ok() ? *r : -1;
  }

  std::vector<SqlRow> query(const Statement& st) {
    auto r = try_query(st);
    EXPECT_TRUE(r.ok()) << r.error().message() << "\n" << st.text();
    return r.ok() ? std::move(r).value() : std::vector<SqlRow>{};
  }

  // The single bigint of a COUNT(*) (or -1 after a failure).
  std::int64_t count(const Statement& st) {
    auto rows = query(st);
    if (rows.size() != 1) {
      ADD_FAILURE() << "expected one row from " << st.text();
      return -1;
    }
    auto v = rows[0].bigint(0);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  }

  // Raw SQL for setup and checks (identifiers unquoted).
  void raw(const std::string& sql) {
    auto s = lite_ ? lite_->exec(sql) : pg_->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << sql;
  }

  // The first column of every row as text.
  static std::vector<std::string> texts(const std::vector<SqlRow>& rows,
                                        std::size_t col = 0) {
    std::vector<std::string> out;
    for (const SqlRow& r : rows) {
      auto t = r.text(col);
      EXPECT_TRUE(t.ok());
      out.push_back(t.ok() ? *t : "");
    }
    return out;
  }

  std::string path_;
  std::string url_;
  std::string schema_;
  std::unique_ptr<storage::sqlite::SqliteConnection> lite_;
  std::unique_ptr<storage::postgres::PgConnection> pg_;
};

inline std::string dialect_name(const ::testing::TestParamInfo<Dialect>& i) {
  return i.param == Dialect::kSqlite ? "Sqlite" : "Postgres";
}

// `v` in order, for results whose order the statement leaves open.
inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace tovrin::sql
