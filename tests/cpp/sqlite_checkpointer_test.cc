// SPDX-License-Identifier: Apache-2.0
// The log's checkpoints run on the engine's checkpoint thread, not in the
// commit that calls for them, however large the log; a commit checkpoints
// itself in a forked child, which has no such thread. Closing copies only
// a small log: a large one, or one whose copy a stop cut, is left to the
// next open, which sees every committed row. A worker's stop gives up a
// checkpoint's sync between two of its pieces.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/storage/sqlite/checkpointer.h"
#include "core/storage/sqlite/connection.h"
#include "core/storage/sqlite/sync_in_pieces.h"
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

// Runs its function as the scope ends, however it ends.
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> run) : run_(std::move(run)) {}
  ~AtScopeEnd() { run_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  std::function<void()> run_;
};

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

TEST_F(SqliteCheckpointer, AStoppingWorkersCommitLeavesTheLogAlone) {
  // Copying a log that a large job's write grew takes seconds that no
  // deadline cuts short, and the close waits for a copy's first sync: a
  // commit made under a stop's bound neither copies nor asks the thread.
  auto checkpointer = std::make_shared<Checkpointer>(path_, 20, 20);
  auto conn = open(checkpointer);
  const StorageWaitInstant stop_deadline{steady_ns(
      std::chrono::steady_clock::now() + std::chrono::minutes(1))};
  {
    const StorageWaitBound bounded(stop_deadline);
    write_rows(*conn, 25);
  }
  EXPECT_EQ(checkpointer->inline_runs(), 0u);
  EXPECT_FALSE(checkpointer->thread_started());
  // The next commit outside a stop asks for the copy.
  write_rows(*conn, 1);
  ASSERT_TRUE(eventually([&] { return checkpointer->background_runs() > 0; }));
}

// The rows in `t` and whether the file reads whole, through a connection
// of its own (which recovers a log left by the last close).
std::pair<std::string, std::string> reopened(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  EXPECT_TRUE(conn.ok());
  std::pair<std::string, std::string> seen;
  for (auto [sql, out] : {std::pair{"SELECT COUNT(*) FROM t", &seen.first},
                          std::pair{"PRAGMA integrity_check", &seen.second}}) {
    auto st = conn.value()->prepare(sql);
    EXPECT_TRUE(st.ok() && st.value().step().value_or(false));
    *out = st.value().column_text(0);
  }
  return seen;
}

std::uintmax_t wal_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

TEST_F(SqliteCheckpointer, TheLastCloseCopiesASmallLogAndLeavesALargeOne) {
  // Thresholds the test's writes never reach: only the close copies.
  auto checkpointer = std::make_shared<Checkpointer>(path_, 100'000, 100'000,
                                                     /*close_copy_pages=*/40);
  auto conn = open(checkpointer);
  write_rows(*conn, 10);
  EXPECT_TRUE(checkpointer->copies_at_close());
  conn.reset();
  // Copied into the database file, the log gone as SQLite leaves it.
  EXPECT_EQ(wal_size(path_), 0u);
  EXPECT_EQ(reopened(path_), std::make_pair(std::string("10"),
                                            std::string("ok")));

  conn = open(checkpointer);
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
  write_rows(*conn, 60);
  ASSERT_TRUE(conn->exec("COMMIT").ok());
  EXPECT_FALSE(checkpointer->copies_at_close());
  checkpointer->stop();
  conn.reset();
  // Left whole in the log; the next open takes it up and sees every row.
  EXPECT_GT(wal_size(path_), 60u * 3000u);
  EXPECT_EQ(reopened(path_), std::make_pair(std::string("70"),
                                            std::string("ok")));
}

TEST_F(SqliteCheckpointer, AStopCutsTheThreadsCopyAndLosesNothing) {
  // The thread copies a log of some megabytes and the stop comes as it
  // does, anywhere in the copy (the close leaves the rest in the log).
  auto checkpointer = std::make_shared<Checkpointer>(path_, 20, 100'000,
                                                     /*close_copy_pages=*/20);
  auto conn = open(checkpointer);
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
  write_rows(*conn, 3000);
  ASSERT_TRUE(conn->exec("COMMIT").ok());
  ASSERT_TRUE(eventually([&] {
    return checkpointer->TEST_checkpointing() ||
           checkpointer->background_runs() > 0;
  }));
  checkpointer->stop();
  conn.reset();
  EXPECT_EQ(reopened(path_), std::make_pair(std::string("3000"),
                                            std::string("ok")));
}

TEST_F(SqliteCheckpointer, AWorkersStopGivesUpTheSyncUnderWayAndNotTheThread) {
  // A checkpoint's first sync writes the log back in pieces; a worker's
  // stop comes during the second, and the sync goes no further (a process
  // ending after the stop would wait for it: seconds on a busy disk). The
  // thread takes the next request as before.
  auto checkpointer = std::make_shared<Checkpointer>(path_, 20, 100'000,
                                                     /*close_copy_pages=*/20);
  std::promise<void> in_second_piece;
  std::promise<void> stop_begun;
  bool released = false;
  auto release = [&] {
    if (!std::exchange(released, true)) stop_begun.set_value();
  };
  std::atomic<int> last_piece{-1};
  std::atomic<bool> held{false};
  TEST_set_before_sync_piece([&](int piece) {
    last_piece.store(piece);
    if (piece == 1 && !held.exchange(true)) {
      in_second_piece.set_value();
      stop_begun.get_future().wait();
    }
  });
  auto conn = open(checkpointer);
  // However the test ends (a failed ASSERT returns at once): the thread is
  // let go and joined, and only then is the hook removed, before `conn`
  // closes and before the locals it reads go.
  const AtScopeEnd finish([&] {
    release();
    checkpointer->stop();
    TEST_set_before_sync_piece(nullptr);
  });
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").ok());
  // About 12 MB of log: three pieces.
  write_rows(*conn, 3000);
  ASSERT_TRUE(conn->exec("COMMIT").ok());
  ASSERT_EQ(in_second_piece.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  checkpointer->cut();
  release();
  ASSERT_TRUE(eventually([&] { return checkpointer->background_runs() > 0; }));
  EXPECT_EQ(last_piece.load(), 1);
  EXPECT_FALSE(checkpointer->copies_at_close());

  // The next commit asks again, and this checkpoint copies the whole log.
  write_rows(*conn, 1);
  ASSERT_TRUE(eventually([&] { return checkpointer->copies_at_close(); }));
  EXPECT_EQ(checkpointer->background_runs(), 2u);
  checkpointer->stop();
  TEST_set_before_sync_piece(nullptr);
  conn.reset();
  EXPECT_EQ(reopened(path_), std::make_pair(std::string("3001"),
                                            std::string("ok")));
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
