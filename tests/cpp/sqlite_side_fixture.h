// SPDX-License-Identifier: Apache-2.0
// The fixture of the SQLite side-operation tests: a migrated database in a
// throwaway directory, the backend over it, and direct SQL on the file for
// arranging rows the operations under test only read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage::testing_util {

class SqliteSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("side.db");
    OpenOptions options;
    options.db_path = path_;
    options.clock = clock_;
    auto b = Storage::open(options);
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_.emplace(std::move(b).value());
  }

  const Backend& db() const { return **backend_; }
  // The SQL backend behind db(), for tests that take its sessions.
  const sqlops::SqlBackend& sql() const {
    return static_cast<const sqlops::SqlBackend&>(**backend_);
  }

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
  // The clock the backend reads: the system clock unless a fixture sets a
  // manual one before SetUp.
  std::shared_ptr<const Clock> clock_;
  std::optional<Storage> backend_;
};

}  // namespace tovrin::storage::testing_util
