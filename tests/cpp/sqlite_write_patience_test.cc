// SPDX-License-Identifier: Apache-2.0
// Every kind of write waits for SQLite's write lock with one patience:
// single-statement writes outlast a writer that holds the lock longer than
// SQLite's own 5 s busy timeout, as transactions always did.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace tovrin
