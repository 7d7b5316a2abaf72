// SPDX-License-Identifier: Apache-2.0
// Every kind of write waits for SQLite's write lock with one patience:
// single-statement writes outlast a writer that holds the lock longer than
// SQLite's own 5 s busy timeout, as transactions always did. Write
// transactions of one process queue on their engine's write gate and each
// hands it on when it ends, however it ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/storage/sqlite/connection.h"
#include "core/sync/semaphore.h"

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

class SqliteWritePatience : public testing_util::SqliteStorageTest {};

TEST_F(SqliteWritePatience, ASingleStatementWriteOutlastsALongHeldWriteLock) {
  MUST(put(request()));
  // A running job: a cancel request is a flag on it.
  Job job = MUST(claim_next("default")).first;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto held_for = std::chrono::milliseconds(5500);
  std::thread release([&] {
    std::this_thread::sleep_for(held_for);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  // One UPDATE outside any transaction of ours: it waits for the holder.
  Result<bool> flagged = db().request_cancel(job.id, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  sqlite3_close(holder);
  ASSERT_TRUE(flagged.ok()) << flagged.error().message();
  EXPECT_TRUE(*flagged);
  EXPECT_GE(waited, held_for - std::chrono::milliseconds(100));
  EXPECT_TRUE(MUST(db().is_cancel_requested(job.id, std::nullopt)));
}

TEST_F(SqliteWritePatience, WriteTransactionsOfOneProcessTakeTheGateInTurn) {
  using storage::sqlite::SqliteConnection;
  using storage::sqlops::TxKind;
  auto gate = std::make_shared<sync::Semaphore>(1);
  auto a = MUST(SqliteConnection::open(path_, gate));
  auto b = MUST(SqliteConnection::open(path_, gate));
  MUST(a->begin(TxKind::kWrite));
  EXPECT_EQ(gate->available(), 0u);
  std::atomic<bool> b_began{false};
  std::thread second([&] {
    MUST(b->begin(TxKind::kExclusive));
    b_began = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(b_began.load());  // queued behind a's transaction
  MUST(a->exec("COMMIT"));
  second.join();
  EXPECT_TRUE(b_began.load());
  MUST(b->exec("ROLLBACK"));
  EXPECT_EQ(gate->available(), 1u);
  // A read transaction takes no turn; a failed COMMIT still hands it on.
  MUST(a->begin(TxKind::kRead));
  EXPECT_EQ(gate->available(), 1u);
  MUST(a->exec("COMMIT"));
  MUST(a->begin(TxKind::kWrite));
  MUST(a->exec("COMMIT"));
  MUST_FAIL(a->exec("COMMIT"));  // no transaction left to commit
  EXPECT_EQ(gate->available(), 1u);
}

}  // namespace
}  // namespace tovrin
