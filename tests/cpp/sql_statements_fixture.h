// SPDX-License-Identifier: Apache-2.0
// Fixture of the statement-family tests (archived jobs, dead letters,
// history, steps): parameterised by dialect, a migrated SQLite file or a
// fresh schema on the PostgreSQL test server (TOVRIN_TEST_PG_URL; skipped
// when unset outside CI, a failure in CI), dropped afterwards. Also the
// neutral-notation renderer for pinning statement texts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/postgres/connection.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sql_common/pg_exec.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/sql_common/sqlite_exec.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::sql::stmt_test {

class OnBoth : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const std::string tag =
        std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
    namespace mig = storage::migrations;
    if (GetParam() == Dialect::kSqlite) {
      path_ = "/tmp/tovrin_stmt_" + tag + ".db";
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
    auto conn = storage::postgres::PgConnection::connect(url);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    pg_ = std::move(conn).value();
    schema_ = "tovrin_stmt_" + tag;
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

  Result<std::int64_t> try_exec(const Statement& st) {
    return lite_ ? execute_sqlite(lite_->handle(), st)
                 : execute_pg(pg_->handle(), st);
  }
  Result<std::vector<SqlRow>> try_query(const Statement& st) {
    return lite_ ? query_sqlite(lite_->handle(), st)
                 : query_pg(pg_->handle(), st);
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
  // Raw SQL for setup (identifiers unquoted, same text in both dialects).
  void raw(const std::string& sql) {
    auto s = lite_ ? lite_->exec(sql) : pg_->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << sql;
  }
  // Column `col` of every row as text.
  static std::vector<std::string> texts(const std::vector<SqlRow>& rows,
                                        std::size_t col = 0) {
    std::vector<std::string> out;
    for (const SqlRow& r : rows) {
      auto t = r.text(col);
      EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
      out.push_back(t.ok() ? *t : "");
    }
    return out;
  }

  std::string path_;
  std::string schema_;
  std::unique_ptr<storage::sqlite::SqliteConnection> lite_;
  std::unique_ptr<storage::postgres::PgConnection> pg_;
};

inline std::string dialect_name(const ::testing::TestParamInfo<Dialect>& i) {
  return i.param == Dialect::kSqlite ? "Sqlite" : "Postgres";
}

// Neutral notation to a dialect: lower-case words not followed by "("
// become quoted identifiers; "?" becomes "$n" on PostgreSQL. Upper-case
// words, digits and punctuation stay.
inline std::string dialect_text(const std::string& neutral, Dialect d) {
  const char q = d == Dialect::kPostgres ? '"' : '`';
  std::string out;
  int marker = 0;
  for (std::size_t i = 0; i < neutral.size();) {
    const char c = neutral[i];
    if (std::islower(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < neutral.size() &&
             (std::islower(static_cast<unsigned char>(neutral[j])) ||
              std::isdigit(static_cast<unsigned char>(neutral[j])) ||
              neutral[j] == '_')) {
        ++j;
      }
      const std::string word = neutral.substr(i, j - i);
      if (j < neutral.size() && neutral[j] == '(') {
        out += word;
      } else {
        out += q + word + q;
      }
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < neutral.size() &&
             std::isdigit(static_cast<unsigned char>(neutral[j]))) {
        ++j;
      }
      out += neutral.substr(i, j - i);
      i = j;
    } else if (c == '?' && d == Dialect::kPostgres) {
      out += "$" + std::to_string(++marker);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

inline constexpr Dialect kBothDialects[] = {Dialect::kSqlite,
                                            Dialect::kPostgres};

// The values that bracket every overflow of start + length and of the
// subtractions that replace it in the TTL windows.
inline constexpr std::int64_t kEdges[] = {
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::min() + 1,
    -1'000'000'000'000,
    -1,
    0,
    1,
    1'700'000'000'000,
    std::numeric_limits<std::int64_t>::max() - 1,
    std::numeric_limits<std::int64_t>::max()};

// start + length < bound in exact integer arithmetic.
inline bool exactly_before(std::int64_t start, std::int64_t length,
                           std::int64_t bound) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(start, length, &sum)) {
    return length < 0;  // below the 64-bit range: before any bound
  }
  return sum < bound;
}

}  // namespace tovrin::sql::stmt_test
