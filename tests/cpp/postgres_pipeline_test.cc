// SPDX-License-Identifier: Apache-2.0
// Statements sent together on one PostgreSQL connection: the first failure
// is the answer, nothing after it takes effect, prepared statements stay
// consistent, and the connection serves the next caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/sql/session.h"
#include "tests/cpp/opened_engine.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

using testing_util::OpenedPg;
using testing_util::pg_conn;
using testing_util::pg_url;
using testing_util::PgSchema;

sql::Statement insert(std::int64_t id, std::string note = "n") {
  sql::Statement st(sql::Dialect::kPostgres);
  st.append("INSERT INTO t (id, note) VALUES (");
  st.value(sql::SqlValue::bigint(id));
  st.append(", ");
  st.value(sql::SqlValue::text(std::move(note)));
  st.append(")");
  return st;
}

sql::Statement count_rows() {
  sql::Statement st(sql::Dialect::kPostgres);
  st.append("SELECT COUNT(*) FROM t");
  return st;
}

std::int64_t rows_in_t(sqlops::Session& conn) {
  auto rows = conn.query(count_rows());
  EXPECT_TRUE(rows.ok());
  if (!rows.ok() || rows->empty()) return -1;
  auto n = rows->front().bigint(0);
  return n.ok() ? *n : -1;
}

class PostgresPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRIN_REQUIRE_PG();
    auto opened = testing_util::open_pg_engine(pg_url(), 1, schema_.name());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    backend_.emplace(std::move(opened).value());
    auto lease = backend_->connection();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE(
        pg_conn(*lease)
            .exec("CREATE SCHEMA IF NOT EXISTS \"" + schema_.name() +
                  "\"; CREATE TABLE t (id bigint PRIMARY KEY, note text)")
            .ok());
  }

  PgSchema schema_;
  std::optional<OpenedPg> backend_;
};

TEST_F(PostgresPipeline,
       FirstFailureIsTheAnswerAndNothingOfTheTransactionStays) {
  auto lease = backend_->connection();
  ASSERT_TRUE(lease.ok());
  postgres::PgConnection& conn = pg_conn(*lease);
  const sql::Statement a = insert(1), dup = insert(1), b = insert(2);
  const sql::Statement* batch[] = {&a, &dup, &b};
  Status failed = sqlops::with_transaction(
      conn, sqlops::TxKind::kWrite, [&] { return conn.execute_all(batch); });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_unique_violation()) << failed.error().message();
  EXPECT_TRUE(conn.reusable());
  EXPECT_EQ(rows_in_t(conn), 0);

  // The statements prepared in the failed flight run again, read back in
  // order with their rows.
  const sql::Statement count = count_rows();
  const sql::Statement* good[] = {&a, &b, &count};
  auto answers = sqlops::with_transaction(conn, sqlops::TxKind::kWrite,
                                          [&] { return conn.query_all(good); });
  ASSERT_TRUE(answers.ok()) << answers.error().message();
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_TRUE((*answers)[0].empty());
  ASSERT_EQ((*answers)[2].size(), 1u);
  EXPECT_EQ(*(*answers)[2][0].bigint(0), 2);
  EXPECT_EQ(rows_in_t(conn), 2);
}

TEST_F(PostgresPipeline, StreamedWritesStopAtARefusedValueAndRollBack) {
  auto lease = backend_->connection();
  ASSERT_TRUE(lease.ok());
  postgres::PgConnection& conn = pg_conn(*lease);
  // Three statements from one reused buffer; the third carries a NUL,
  // which is refused before it is sent.
  sql::Statement buffer(sql::Dialect::kPostgres);
  int i = 0;
  Status failed = sqlops::with_transaction(conn, sqlops::TxKind::kWrite, [&] {
    return conn.execute_each([&]() -> Result<const sql::Statement*> {
      if (i == 3) return static_cast<const sql::Statement*>(nullptr);
      ++i;
      buffer = insert(10 + i, i == 3 ? std::string("a\0b", 3) : "ok");
      return &buffer;
    });
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("NUL"), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(conn.reusable());
  EXPECT_EQ(rows_in_t(conn), 0);

  i = 0;
  Status ok = sqlops::with_transaction(conn, sqlops::TxKind::kWrite, [&] {
    return conn.execute_each([&]() -> Result<const sql::Statement*> {
      if (i == 3) return static_cast<const sql::Statement*>(nullptr);
      ++i;
      buffer = insert(10 + i);
      return &buffer;
    });
  });
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(rows_in_t(conn), 3);
}

TEST_F(PostgresPipeline, ATransactionThatSentNothingEndsCleanly) {
  auto lease = backend_->connection();
  ASSERT_TRUE(lease.ok());
  postgres::PgConnection& conn = pg_conn(*lease);
  for (auto kind : {sqlops::TxKind::kRead, sqlops::TxKind::kWrite}) {
    Status empty = sqlops::with_transaction(conn, kind, [&] {
      EXPECT_TRUE(conn.in_transaction());
      return ok_status();
    });
    EXPECT_TRUE(empty.ok());
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_TRUE(conn.reusable());
  }
  // A nested read (a savepoint) sends the waiting BEGIN with it.
  Status nested = sqlops::with_transaction(conn, sqlops::TxKind::kWrite, [&] {
    return sqlops::with_transaction(conn, sqlops::TxKind::kRead,
                                    [&]() -> Status {
                                      TOVRIN_TRY(conn.execute(insert(7)));
                                      return ok_status();
                                    });
  });
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_EQ(rows_in_t(conn), 1);
}

TEST_F(PostgresPipeline, AConnectionLostInTheMiddleIsReportedAsLost) {
  auto lease = backend_->connection();
  ASSERT_TRUE(lease.ok());
  postgres::PgConnection& conn = pg_conn(*lease);
  // The server ends this connection in the middle of the flight, as a
  // restart or an administrator would.
  sql::Statement end(sql::Dialect::kPostgres);
  end.append("SELECT pg_terminate_backend(pg_backend_pid())");
  const sql::Statement a = insert(1), b = insert(2);
  const sql::Statement* batch[] = {&a, &end, &b};
  Status failed = sqlops::with_transaction(
      conn, sqlops::TxKind::kWrite, [&] { return conn.execute_all(batch); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().cause(), StorageCause::kConnection)
      << failed.error().message();
  EXPECT_TRUE(failed.error().retryable());
  EXPECT_EQ(failed.error().message().find("pipeline mode"), std::string::npos)
      << failed.error().message();
  // The server's own words when they reach the client; a loaded client
  // still sending the rest of the flight after the server closed gets a
  // reset that can take them with it, and libpq then says only that the
  // socket closed (a third of the runs on a busy machine).
  const std::string& said = failed.error().message();
  EXPECT_TRUE(said.find("terminating connection") != std::string::npos ||
              said.find("server closed the connection unexpectedly") !=
                  std::string::npos)
      << said;
  EXPECT_FALSE(conn.reusable());
  // Whatever the caller tries next on it says the same, and nothing of the
  // transaction was written.
  Result<std::int64_t> again = conn.execute(insert(3));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().cause(), StorageCause::kConnection);
  lease->discard();
  auto fresh = backend_->connection();
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(rows_in_t(pg_conn(*fresh)), 0);
}

}  // namespace
}  // namespace tovrin::storage
