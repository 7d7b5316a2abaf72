// SPDX-License-Identifier: Apache-2.0
// A connection lost under a statement reads as one line: libpq's own text
// ("server closed the connection unexpectedly", its indented explanation,
// then what the next try met) would make a log record of four lines.
#include <gtest/gtest.h>
#include <sys/socket.h>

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
  // The server's side of the socket as a killed backend leaves it: no
  // farewell message, the stream just ends.
  ASSERT_EQ(::shutdown(PQsocket((*conn)->handle()), SHUT_RD), 0);
  auto got = (*conn)->query("SELECT 1");
  ASSERT_FALSE(got.ok());
  const std::string& text = got.error().message();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("storage error: server closed the connection "
                               "unexpectedly"))
      << text;
  EXPECT_EQ(got.error().cause(), StorageCause::kConnection);
  EXPECT_TRUE(got.error().is_transient());
}

}  // namespace
}  // namespace tovrin::storage
