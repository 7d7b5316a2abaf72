// SPDX-License-Identifier: Apache-2.0
// The fixture of the SQLite side-operation tests: a migrated database in a
// throwaway directory, the backend over it, and direct SQL on the file for
// arranging rows the operations under test only read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/storage/sqlite/backend.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage::testing_util {

class SqliteSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("side.db");
    auto b = sqlite::SqliteBackend::open(path_, sqlite::SqliteBackend::kPoolSize,
                                         /*auto_migrate=*/true);
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_.emplace(std::move(b).value());
  }

  const sqlite::SqliteBackend& db() const { return *backend_; }

  // Runs SQL on a connection of its own; fails the test on an error.
  void exec(const std::string& sql) const {
    EXPECT_EQ(tovrin::testing_util::sqlite_exec(path_, sql), "") << sql;
  }
  tovrin::testing_util::Rows rows(const std::string& sql) const {
    return tovrin::testing_util::sqlite_rows(path_, sql);
  }
  // The single value of a one-row, one-column query ("" for NULL).
  std::string scalar(const std::string& sql) const {
    auto r = rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "";
    return *r[0][0];
  }

  tovrin::testing_util::TempDir dir_;
  std::string path_;
  std::optional<sqlite::SqliteBackend> backend_;
};

}  // namespace tovrin::storage::testing_util
