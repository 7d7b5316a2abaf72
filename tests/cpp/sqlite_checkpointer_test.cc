// SPDX-License-Identifier: Apache-2.0
// The log's checkpoints run on the engine's checkpoint thread, not in the
// commit that calls for them, however large the log; a commit checkpoints
// itself in a forked child, which has no such thread.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/storage/sqlite/checkpointer.h"
#include "core/storage/sqlite/connection.h"
#include "core/storage/storage_wait_bound.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage::sqlite {
namespace {

using testing_util::TempDir;

// Each row fills about one page of the log.
void write_rows(SqliteConnection& conn, int rows) {
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(conn.exec("INSERT INTO t (v) VALUES (randomblob(3000))").ok());
  }
}

// Frames in the log and frames of it already in the database file.
std::pair<int, int> log_state(sqlite3* db) {
  int log = -1;
  int done = -1;
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                            &done);
  return {log, done};
}

bool eventually(const std::function<bool()>& check) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return check();
}

class SqliteCheckpointer : public testing::Test {
 protected:
  std::unique_ptr<SqliteConnection> open(std::shared_ptr<Checkpointer> c) {
    auto conn = SqliteConnection::open(path_, nullptr, std::move(c));
    EXPECT_TRUE(conn.ok());
    return std::move(conn).value();
  }
  void SetUp() override {
    auto conn = open(nullptr);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (v BLOB)").ok());
  }
  TempDir dir_;
  std::string path_ = dir_.file("c.db");
};

TEST_F(SqliteCheckpointer, TheThreadCheckpointsOnceTheLogPassesItsThreshold) {
  auto checkpointer = std::make_shared<Checkpointer>(path_, 40, 10'000);
  auto conn = open(checkpointer);
  write_rows(*conn, 5);
  // Below the threshold nothing is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checkpointer->background_runs(), 0u);
  write_rows(*conn, 40);
  ASSERT_TRUE(eventually([&] { return checkpointer->background_runs() > 0; }));
  EXPECT_EQ(checkpointer->inline_runs(), 0u);
  // The log ends wholly copied into the database file (a check made while
  // the thread is still at work finds the checkpoint lock taken: -1). Its
  // size proves nothing: once a checkpoint caught up, the next commit
  // starts the log again from its beginning.
  EXPECT_TRUE(eventually([&] {
    auto [log, done] = log_state(conn->handle());
    return log >= 0 && done == log;
  }));
  // Closing the last connection stops and joins the thread.
  conn.reset();
  checkpointer.reset();
}

TEST_F(SqliteCheckpointer, ALogOneLargeWriteGrewIsLeftToTheThread) {
  // One commit takes the log far past both thresholds (a large job's row):
  // the thread copies it, the committing writer does not.
  auto checkpointer = std::make_shared<Checkpointer>(path_, 20, 20);
  auto conn = open(checkpointer);
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
  write_rows(*conn, 60);
  ASSERT_TRUE(conn->exec("COMMIT").ok());
  EXPECT_EQ(checkpointer->inline_runs(), 0u);
  ASSERT_TRUE(eventually([&] { return checkpointer->background_runs() > 0; }));
}

TEST_F(SqliteCheckpointer, AStoppingWorkersCommitLeavesTheLogToTheThread) {
  // Copying a log that a large job's write grew takes seconds that no
  // deadline cuts short: a commit made under a stop's bound never does it.
  auto checkpointer = std::make_shared<Checkpointer>(path_, 20, 20);
  auto conn = open(checkpointer);
  const StorageWaitInstant stop_deadline{steady_ns(
      std::chrono::steady_clock::now() + std::chrono::minutes(1))};
  {
    const StorageWaitBound bounded(stop_deadline);
    write_rows(*conn, 25);
  }
  EXPECT_EQ(checkpointer->inline_runs(), 0u);
  ASSERT_TRUE(eventually([&] { return checkpointer->background_runs() > 0; }));
}

TEST_F(SqliteCheckpointer, AForkedChildCheckpointsInItsCommits) {
  auto checkpointer = std::make_unique<Checkpointer>(path_, 20, 10'000);
  {
    auto conn = open(nullptr);
    checkpointer->attach(conn->handle());
    write_rows(*conn, 25);
    ASSERT_TRUE(
        eventually([&] { return checkpointer->background_runs() > 0; }));
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The thread is the parent's: the child's commits checkpoint
    // themselves, and dropping the checkpointer neither joins nor hangs.
    int code = 0;
    {
      auto conn = SqliteConnection::open(path_);
      if (!conn.ok()) _exit(2);
      checkpointer->attach(conn.value()->handle());
      const std::uint64_t before = checkpointer->background_runs();
      for (int i = 0; i < 25; ++i) {
        if (!conn.value()
                 ->exec("INSERT INTO t (v) VALUES (randomblob(3000))")
                 .ok()) {
          _exit(3);
        }
      }
      if (checkpointer->inline_runs() == 0) code = 4;
      if (checkpointer->background_runs() != before) code = 5;
    }
    checkpointer.reset();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovrin::storage::sqlite
