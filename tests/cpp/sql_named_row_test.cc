// SPDX-License-Identifier: Apache-2.0
// By-name reading of binary PostgreSQL rows, on the test server.
#include "core/storage/sql_common/named_row.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tovrin::sql {
namespace {

// Reads one binary PostgreSQL row by column name, as a whole struct or as a single value, and
// checks the values and the error texts. The fixture holds one connection per test and owns the
// latest result. A PgRowRef carries that result's pointer, so a row must be read before the next
// call of row(), which clears it. The failure table goes through a helper that reduces each
// getter's outcome to its error text.
class NamedRow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TOVRIN_TEST_PG_URL");
    // After a skip in SetUp gtest leaves out the test body but still runs TearDown, which then
    // finds both pointers null.
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "no PostgreSQL";
    conn_ = PQconnectdb(url);
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  void TearDown() override {
    if (result_ != nullptr) PQclear(result_);
    if (conn_ != nullptr) PQfinish(conn_);
  }
  // Runs `sql` with a binary result and returns its first row.
  PgRowRef row(const std::string& sql) {
    if (result_ != nullptr) PQclear(result_);
    result_ = PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr,
                           nullptr, 1);
    // A non-fatal check, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(PQresultStatus(result_), PGRES_TUPLES_OK)
        << PQresultErrorMessage(result_);
    return PgRowRef{result_, 0};
  }

  PGconn* conn_ = nullptr;
  PGresult* result_ = nullptr;
};

TEST_F(NamedRow, LockRowReadsColumnsInAnyOrder) {
  auto lock = distributed_locks::lock_row_by_name_pg(
      row("SELECT 9::bigint AS expires_at, 'o'::text AS owner_id, "
          "-5::bigint AS acquired_at, 'l'::text AS lock_name"));
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(lock->lock_name, "l");
  EXPECT_EQ(lock->owner_id, "o");
  EXPECT_EQ(lock->acquired_at, -5);
  EXPECT_EQ(lock->expires_at, 9);
}

TEST_F(NamedRow, BucketRowAndTheFirstOfTwoSameNamedColumns) {
  auto bucket = rate_limits::bucket_row_by_name_pg(
      row("SELECT 'k'::text AS key, 2.5::float8 AS tokens, "
          "10::float8 AS max_tokens, 0.5::float8 AS refill_rate, "
          "7::bigint AS last_refill, 99::bigint AS last_refill"));
  ASSERT_TRUE(bucket.ok()) << bucket.error().message();
  // 2.5, 10 and 0.5 are exact in binary, so plain equality holds.
  EXPECT_EQ(bucket->tokens, 2.5);
  EXPECT_EQ(bucket->max_tokens, 10.0);
  EXPECT_EQ(bucket->refill_rate, 0.5);
  EXPECT_EQ(bucket->last_refill, 7);
}

// The error text of reading `column` with the getter named by `getter`
// ('t' text, 'i' integer, 'd' double), or "" when it reads.
std::string failure(PgRowRef r, const char* column, char getter) {
  auto text_of = [](const auto& result) {
    return result.ok() ? std::string() : result.error().message();
  };
  if (getter == 't') return text_of(named_row::get_text_pg(r, column));
  if (getter == 'i') return text_of(named_row::get_bigint_pg(r, column));
  return text_of(named_row::get_double_pg(r, column));
}

TEST_F(NamedRow, FailuresCarryTheirTexts) {
  struct Case {
    const char* sql;
    const char* column;
    char getter;  // t, i or d
    const char* text;
  };
  // The quoted name keeps its capital, so the lookup is case-sensitive. An int or float4 arrives
  // as 4 bytes; numeric 123456 takes 12, an 8-byte header plus the two base-10000 digits 12 and
  // 3456. The broken UTF-8 comes as bytea because the server would refuse it as text: 61 is a
  // valid 'a', so ff fails at index 1, while e2 82 is the start of a three-byte character, cut off
  // from index 0.
  const Case cases[] = {
      {"SELECT 1::bigint AS \"Expires_at\"", "expires_at", 'i',
       "Column `expires_at` was not present in query"},
      {"SELECT NULL::text AS owner_id", "owner_id", 't',
       "Unexpected null for non-null column"},
      {"SELECT 1::int AS acquired_at", "acquired_at", 'i',
       "Received less than 8 bytes while decoding an i64. Was an Integer "
       "expression accidentally marked as BigInt?"},
      {"SELECT 123456::numeric AS x", "x", 'i',
       "Received more than 8 bytes while decoding an i64. Was an expression "
       "of a different type expression accidentally marked as BigInt?"},
      {"SELECT 1::float4 AS tokens", "tokens", 'd',
       "Received less than 8 bytes while decoding an f64. Was a float "
       "accidentally marked as double?"},
      {"SELECT 123456::numeric AS tokens", "tokens", 'd',
       "Received more than 8 bytes while decoding an f64. Was a numeric "
       "accidentally marked as double?"},
      {"SELECT '\\x61ff'::bytea AS key", "key", 't',
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"SELECT '\\xe282'::bytea AS key", "key", 't',
       "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(row(c.sql), c.column, c.getter),
              std::string("storage error: ") + c.text)
        << c.sql;
  }
  // A NULL owner fails the whole lock row.
  auto lock = distributed_locks::lock_row_by_name_pg(
      row("SELECT 'l'::text AS lock_name, NULL::text AS owner_id, "
          "1::bigint AS acquired_at, 2::bigint AS expires_at"));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(),
            "storage error: Unexpected null for non-null column");
}

TEST_F(NamedRow, AnyEightByteValueReadsAsADouble) {
  // A bigint 0 is eight zero bytes, the same bits as the double 0.0, so the column's type does not
  // matter here, just its width.
  auto tokens = named_row::get_double_pg(row("SELECT 0::bigint AS tokens"), "tokens");
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(*tokens, 0.0);
}

}  // namespace
}  // namespace tovrin::sql
