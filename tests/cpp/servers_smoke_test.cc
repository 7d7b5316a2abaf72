// SPDX-License-Identifier: Apache-2.0
// Proves the test servers started by the test script are reachable, so
// backend tests that skip without them are not silently skipping in CI.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

namespace {

// Treats a variable set to nothing like one that is not set, so callers need a single null test.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool in_ci() { return env("CI") != nullptr; }

TEST(ServersSmoke, PostgresAnswersAQuery) {
  const char* url = env("TOVRIN_TEST_PG_URL");
  if (url == nullptr) {
    // FAIL returns from the test, so under CI the skip below is not reached.
    if (in_ci()) FAIL() << "TOVRIN_TEST_PG_URL is not set in CI";
    GTEST_SKIP() << "TOVRIN_TEST_PG_URL not set";
  }
  PGconn* conn = PQconnectdb(url);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // The sum makes the server evaluate something; libpq hands the result back as text, hence the
  // string comparison.
  PGresult* res = PQexec(conn, "SELECT 40 + 2");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "42");
  PQclear(res);
  PQfinish(conn);
}

TEST(ServersSmoke, RedisAnswersPing) {
  const char* url = env("TOVRIN_TEST_REDIS_URL");
  if (url == nullptr) {
    if (in_ci()) FAIL() << "TOVRIN_TEST_REDIS_URL is not set in CI";
    GTEST_SKIP() << "TOVRIN_TEST_REDIS_URL not set";
  }
  // redis://HOST:PORT/DB
  std::string rest = std::string(url).substr(std::string("redis://").size());
  std::string host = rest.substr(0, rest.find(':'));
  // atoi stops at the slash: "localhost:6379/1" gives port 6379, and the database index is not
  // used.
  int port = std::atoi(rest.substr(rest.find(':') + 1).c_str());
  redisContext* ctx = redisConnect(host.c_str(), port);
  ASSERT_NE(ctx, nullptr);
  // hiredis reports a refused connection through err on a non-null context, so the null check
  // alone would miss it.
  ASSERT_EQ(ctx->err, 0) << ctx->errstr;
  auto* reply = static_cast<redisReply*>(redisCommand(ctx, "PING"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->str, reply->len), "PONG");
  freeReplyObject(reply);
  redisFree(ctx);
}

}  // namespace
