// SPDX-License-Identifier: Apache-2.0
// Two processes claiming from one SQLite file: each opens its own pool on
// the file; every job must be claimed exactly once and end archived as
// complete, and no "database is locked" may surface.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/cpp/storage_concurrency.h"

namespace tovrin {
namespace {

using SqliteConcurrencyTest =
    testing_util::SharedQueueTest<testing_util::SqliteStorageTest>;

TEST_F(SqliteConcurrencyTest, TwoProcessesClaimEachJobOnce) {
  const std::vector<std::string> ids =
      MUST(testing_util::enqueue_shared_queue(db()));
  close_pool();  // children open their own pools on the file
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = storage::Storage::open_sqlite(path_, false);
      if (!db.ok()) _exit(2);
      auto got = testing_util::drain_shared_queue(
          *db.value(), "scheduler-p" + std::to_string(p));
      std::ofstream out(path_ + ".done-" + std::to_string(p));
      if (!got.ok()) {
        out << "ERROR " << got.error().message() << "\n";
        out.close();
        _exit(1);
      }
      for (const auto& id : got.value()) out << id << "\n";
      out.close();
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::string> all;
  for (int p = 0; p < 2; ++p) {
    int status = 0;
    ASSERT_EQ(waitpid(children[p], &status, 0), children[p]);
    std::ifstream in(path_ + ".done-" + std::to_string(p));
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_FALSE(line.starts_with("ERROR")) << line;
      all.push_back(line);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  reopen();
  MUST(expect_all_complete(ids, all));
}

}  // namespace
}  // namespace tovrin
