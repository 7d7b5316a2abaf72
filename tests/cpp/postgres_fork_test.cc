// SPDX-License-Identifier: Apache-2.0
// A PostgreSQL connection that a forked child inherited and lets go of
// (detach, then destroy) sends nothing on the socket it shares with the
// parent: no Terminate message, no DEALLOCATE. The parent's session, its
// prepared statements included, goes on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "core/storage/postgres/connection.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

sql::Statement select_number(std::int64_t n) {
  sql::Statement st(sql::Dialect::kPostgres);
  st.append("SELECT ");
  st.value(sql::SqlValue::bigint(n));
  st.append("::bigint");
  return st;
}

TEST(PostgresFork, AConnectionLetGoInAChildLeavesTheParentsSessionAlone) {
  TOVRIN_REQUIRE_PG();
  auto opened = postgres::PgConnection::connect(testing_util::pg_url());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<postgres::PgConnection> conn = std::move(opened).value();
  ASSERT_TRUE(conn->query(select_number(1)).ok());  // prepared now

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    conn->detach_after_fork();
    conn.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(conn->idle_link_sound());
  auto rows = conn->query(select_number(2));  // the same prepared statement
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().bigint(0).value(), 2);
}

}  // namespace
}  // namespace tovrin::storage
