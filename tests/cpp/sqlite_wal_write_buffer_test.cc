// SPDX-License-Identifier: Apache-2.0
// Log writes gathered until the commit: what a transaction committed is in
// the -wal file when COMMIT returns (another connection sees it, and a
// process that dies without closing anything keeps it), what it did not
// commit never is, and the file stays sound through large transactions,
// overwrites, rollbacks and log restarts. Files whose descriptor cannot be
// found are synced whole, and the log says so once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/storage/sqlite/sync_in_pieces.h"
#include "core/storage/sqlite/wal_write_buffer.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage::sqlite {
namespace {

using testing_util::TempDir;

class WalWriteBuffer : public ::testing::Test {
 protected:
  // A connection through the gathering VFS, in WAL mode as the engine's.
  sqlite3* open() {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
        wal_write_buffer_vfs());
    EXPECT_EQ(rc, SQLITE_OK);
    attach_wal_write_buffer(db);
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "PRAGMA synchronous = NORMAL");
    sqlite3_wal_autocheckpoint(db, 0);  // the tests checkpoint themselves
    return db;
  }
  static void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  static long long scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr),
              SQLITE_OK);
    long long v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  static std::string text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr),
              SQLITE_OK);
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }
  // `rows` rows of about a page each, in one transaction.
  static void insert(sqlite3* db, int rows, int tag) {
    exec(db, "BEGIN IMMEDIATE");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
             "n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO t (tag, v) SELECT " + std::to_string(tag) +
                 ", randomblob(3000) FROM n");
    exec(db, "COMMIT");
  }

  // 100 rows tagged `tag` written on `writer`, then a full checkpoint on
  // `checkpointer`: the log and the database file are synced.
  static void insert_and_checkpoint(sqlite3* writer, sqlite3* checkpointer,
                                    int tag) {
    insert(writer, 100, tag);
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(checkpointer, nullptr,
                                        SQLITE_CHECKPOINT_FULL, nullptr,
                                        nullptr),
              SQLITE_OK);
  }

  void SetUp() override {
    ASSERT_NE(wal_write_buffer_vfs(), nullptr);
    path_ = dir_.file("log.db");
    sqlite3* db = open();
    exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, tag INTEGER, v BLOB)");
    sqlite3_close(db);
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(WalWriteBuffer, CommitsAreReadableAtOnceAndTheFileStaysSound) {
  sqlite3* writer = open();
  sqlite3* reader = open();
  // Small, medium and large transactions: a few frames, past the unix
  // VFS's largest single write, and past the buffer's bound.
  int total = 0;
  for (int rows : {1, 3, 60, 700}) {
    insert(writer, rows, rows);
    total += rows;
    EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t"), total) << rows;
  }
  // A transaction that rewrites pages it already logged, then one that is
  // rolled back.
  exec(writer, "BEGIN IMMEDIATE");
  exec(writer, "UPDATE t SET tag = -1 WHERE tag = 60");
  exec(writer, "UPDATE t SET tag = -2 WHERE tag = -1");
  exec(writer, "COMMIT");
  exec(writer, "BEGIN IMMEDIATE");
  exec(writer, "DELETE FROM t");
  exec(writer, "ROLLBACK");
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t WHERE tag = -2"), 60);
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t"), total);
  // A full checkpoint, then writes that restart the log from its start.
  int log = -1;
  int done = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(reader, nullptr,
                                      SQLITE_CHECKPOINT_TRUNCATE, &log, &done),
            SQLITE_OK);
  insert(writer, 5, 5);
  insert(writer, 40, 40);
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t"), total + 45);
  sqlite3_close(reader);
  sqlite3_close(writer);

  // A connection through the default VFS reads the same database.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &plain), SQLITE_OK);
  EXPECT_EQ(text(plain, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(plain, "SELECT COUNT(*) FROM t"), total + 45);
  sqlite3_close(plain);
}

TEST_F(WalWriteBuffer, ARolledBackTransactionLeavesNothingToWriteLater) {
  // A transaction larger than its cache writes frames before its commit;
  // rolled back, they must never reach the file, where another
  // connection's commit now owns those offsets.
  sqlite3* a = open();
  sqlite3* b = open();
  exec(a, "PRAGMA cache_size = 10");
  exec(a, "BEGIN IMMEDIATE");
  exec(a, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
          "WHERE i < 100) INSERT INTO t (tag, v) SELECT 9, randomblob(3000) "
          "FROM n");
  exec(a, "ROLLBACK");
  insert(b, 50, 2);
  // `a` reads the log again (and closes): nothing of the rolled-back
  // transaction may be written over `b`'s frames.
  EXPECT_EQ(scalar(a, "SELECT COUNT(*) FROM t WHERE tag = 2"), 50);
  sqlite3_close(a);
  EXPECT_EQ(text(b, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(b, "SELECT COUNT(*) FROM t WHERE tag = 2"), 50);
  EXPECT_EQ(scalar(b, "SELECT COUNT(*) FROM t WHERE tag = 9"), 0);
  sqlite3_close(b);
  sqlite3* c = open();
  EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM t WHERE tag = 2"), 50);
  sqlite3_close(c);
}

TEST_F(WalWriteBuffer, AProcessThatDiesKeepsItsCommitsAndNothingElse) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Commit, then start a transaction that never commits, and die without
    // closing the connection or the log.
    sqlite3* db = open();
    insert(db, 30, 1);
    exec(db, "BEGIN IMMEDIATE");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 500) INSERT INTO t (tag, v) SELECT 2, "
             "randomblob(3000) FROM n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  sqlite3* db = open();
  EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t WHERE tag = 1"), 30);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t WHERE tag = 2"), 0);
  sqlite3_close(db);
}

// The warnings that say files are synced whole.
std::size_t whole_sync_warnings() {
  std::size_t n = 0;
  for (const log::Record& r :
       testing_util::LogCapture::get().with_target("tovrin_core::storage")) {
    if (r.level == log::Level::kWarn &&
        r.message.find("synced whole") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST_F(WalWriteBuffer, FilesWhoseLayoutIsNotFoundAreSyncedWholeAndToldOnce) {
  const std::size_t before = whole_sync_warnings();
  int pieces = 0;
  TEST_set_before_sync_piece([&](int) { ++pieces; });
  TEST_force_whole_syncs(true);
  struct Restore {
    ~Restore() {
      TEST_force_whole_syncs(false);
      TEST_set_before_sync_piece(nullptr);
    }
  } restore;
  // Two connections open the file and its log: four files synced whole,
  // one line.
  sqlite3* a = open();
  sqlite3* b = open();
  insert_and_checkpoint(a, b, 1);
  EXPECT_EQ(pieces, 0);
  EXPECT_EQ(scalar(b, "SELECT COUNT(*) FROM t WHERE tag = 1"), 100);
  sqlite3_close(b);
  sqlite3_close(a);
  EXPECT_EQ(whole_sync_warnings(), before + 1);
  // Where the layout is found the same checkpoint syncs in pieces, and
  // says nothing.
  TEST_force_whole_syncs(false);
  sqlite3* c = open();
  insert_and_checkpoint(c, c, 2);
  EXPECT_GT(pieces, 0);
  sqlite3_close(c);
  EXPECT_EQ(whole_sync_warnings(), before + 1);
}

}  // namespace
}  // namespace tovrin::storage::sqlite
