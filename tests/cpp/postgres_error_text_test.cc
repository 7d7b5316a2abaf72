// SPDX-License-Identifier: Apache-2.0
// A connection lost under a statement reads as one line: libpq's own text
// (the server's farewell or "server closed the connection unexpectedly",
// its indented explanation, then what the next try met) would make a log
// record of four lines.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/postgres/connection.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

using postgres::PgConnection;
using testing_util::pg_url;

TEST(PostgresErrorText, ALostConnectionIsOneLineAndRetryable) {
  TOVRIN_REQUIRE_PG();
  auto conn = PgConnection::connect(pg_url());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The server ends the connection, as a restart or an administrator
  // would; the next statement meets either its farewell or the closed
  // socket, and libpq's text for each runs over several lines.
  auto side = PgConnection::connect(pg_url());
  ASSERT_TRUE(side.ok()) << side.error().message();
  const std::string pid = std::to_string(PQbackendPID((*conn)->handle()));
  ASSERT_TRUE((*side)->query("SELECT pg_terminate_backend(" + pid + ")").ok());
  auto got = (*conn)->query("SELECT 1");
  ASSERT_FALSE(got.ok());
  const std::string& text = got.error().message();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos) << text;
  EXPECT_EQ(got.error().cause(), StorageCause::kConnection);
  EXPECT_TRUE(got.error().is_transient());
}

}  // namespace
}  // namespace tovrin::storage
