// SPDX-License-Identifier: Apache-2.0
// Which database paths an SQLite connection of the pool may open: paths of
// files in their plain, "sqlite://" and "file:" URI forms, never a database
// that each pooled connection would open privately, never a path that C
// would cut at an embedded NUL, and never a directory; and how an opened
// store tells that its file was deleted or replaced under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/storage/sqlite/connection.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

bool refused_as_private(const Status& s) {
  return !s.ok() && s.error().kind() == ErrorKind::kConfig &&
         s.error().message().find("in-memory or temporary SQLite database") !=
             std::string::npos &&
         s.error().message().find("temporary file") != std::string::npos;
}

TEST(SqliteDatabasePath, InMemoryAndTemporaryDatabasesAreRefused) {
  const char* refused[] = {
      ":memory:",
      "",
      "file::memory:",
      "file::memory:?cache=shared",
      "file:%3Amemory%3A",
      "file:q.db?mode=memory",
      "file:q.db?cache=shared&mode=memory",
      "file:q.db?mode=%6Demory",
      "file:/tmp/q.db?vfs=memdb",
      "file:",
      "file:?mode=rwc",
      "file://localhost",
      "sqlite://:memory:",
      "sqlite://",
      "sqlite://q.db?mode=memory",
  };
  for (const char* path : refused) {
    EXPECT_TRUE(refused_as_private(sqlite::check_database_path(path))) << path;
    auto conn = sqlite::SqliteConnection::open(path);
    ASSERT_FALSE(conn.ok()) << path;
    EXPECT_EQ(conn.error().kind(), ErrorKind::kConfig) << path;
  }
}

TEST(SqliteDatabasePath, FilePathsInEveryFormOpen) {
  testing_util::TempDir dir;
  const std::string file = dir.file("q.db");
  const std::string accepted[] = {
      file,
      dir.file(":memory:"),  // a file of that name, not the special name
      "sqlite://" + file,
      "file:" + file + "?mode=rwc",
      "file://localhost" + file,
      "file:" + file + "#mode=memory",
      "file:" + file + "?modes=memory&x=mode=memory",
  };
  for (const std::string& path : accepted) {
    EXPECT_TRUE(sqlite::check_database_path(path).ok()) << path;
    auto conn = sqlite::SqliteConnection::open(path);
    EXPECT_TRUE(conn.ok()) << path << ": " << conn.error().message();
  }
}

TEST(SqliteDatabasePath, AnEmbeddedNulIsRefusedAndNothingIsCreated) {
  using namespace std::string_literals;
  testing_util::TempDir dir;
  const std::string paths[] = {
      dir.file("q.db\0tail"s),
      dir.file("sub\0dir/q.db"s),
      "sqlite://"s + dir.file("q.db\0?mode=memory"s),
      ":memory:\0"s,
  };
  for (const std::string& path : paths) {
    Status s = sqlite::check_database_path(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "config error: embedded null byte in db_path");
    EXPECT_FALSE(sqlite::SqliteConnection::open(path).ok());
  }
  // Nothing named after the part before the NUL was opened or created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SqliteDatabasePath, OpeningTheQueueOnAMemoryDatabaseFails) {
  // Before, this opened eight separate databases, migrated only one of
  // them, and later calls on the others failed with "no such table".
  auto opened = Storage::open_sqlite(":memory:", true);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("in-memory"), std::string::npos)
      << opened.error().message();
}

TEST(SqliteDatabasePath, ADirectoryIsNamedAndRefused) {
  testing_util::TempDir dir;
  for (const std::string& path :
       {dir.path(), dir.path() + "/", "sqlite://" + dir.path()}) {
    Status s = sqlite::check_database_path(path);
    ASSERT_FALSE(s.ok()) << path;
    const std::string file = path.starts_with("sqlite://") ? dir.path() : path;
    EXPECT_EQ(s.error().message(),
              "config error: db_path '" + file +
                  "' is a directory, not a SQLite database file; name a file "
                  "in it, such as '" + dir.path() + "/tovrin.db'")
        << path;
  }
}

// The store's answer while its file is in place, gone, back, and replaced.
TEST(SqliteDatabaseFile, DeletedAndReplacedFilesAreNamedUntilTheFileIsBack) {
  testing_util::TempDir dir;
  const std::string path = dir.file("q.db");
  auto opened = Storage::open_sqlite(path, true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Storage store = std::move(opened).value();
  EXPECT_TRUE(store->check_database_file().ok());

  const std::string kept = dir.file("kept.db");
  ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Status gone = store->check_database_file();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            "the database file " + path +
                " was deleted while this process had it open: the process "
                "goes on with the deleted file, and jobs enqueued at that "
                "path from now on never reach it; restart the worker");

  ASSERT_EQ(::link(kept.c_str(), path.c_str()), 0);  // the same file again
  EXPECT_TRUE(store->check_database_file().ok());

  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "another file";
  Status replaced = store->check_database_file();
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().message().find(
                "the database file " + path + " was replaced by another file"),
            std::string::npos)
      << replaced.error().message();
}

TEST(SqliteDatabaseFile, ARelativePathIsCheckedWhereItWasOpened) {
  testing_util::TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto opened = Storage::open_sqlite("q.db", true);
  std::filesystem::current_path(before);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Storage store = std::move(opened).value();
  // Elsewhere, "q.db" names nothing; the store's file is still in place.
  EXPECT_TRUE(store->check_database_file().ok());
  ASSERT_EQ(::unlink(dir.file("q.db").c_str()), 0);
  Status gone = store->check_database_file();
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find(dir.file("q.db") + " was deleted"),
            std::string::npos)
      << gone.error().message();
}

}  // namespace
}  // namespace tovrin::storage
