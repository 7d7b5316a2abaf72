// SPDX-License-Identifier: Apache-2.0
// A migrated SQLite backend on a throwaway file, with small helpers to build
// enqueue requests and to read tables directly (outside the pool).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/job.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::testing_util {

// The value of a Result that a test expects to be OK.
template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}
inline void must(Status s) {
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
}

class SqliteBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("queue.db");
    storage_.emplace(must(storage::Storage::open_sqlite(path_, true)));
  }

  const storage::Backend& db() const { return **storage_; }
  // The SQL backend behind db(), for tests that take its sessions.
  const storage::sqlops::SqlBackend& sql() const {
    return static_cast<const storage::sqlops::SqlBackend&>(**storage_);
  }

  static NewJob request(std::string queue = "default",
                        std::string task = "task") {
    NewJob r;
    r.queue = std::move(queue);
    r.task_name = std::move(task);
    r.payload = Bytes{1, 2, 3};
    r.scheduled_at = 0;
    r.max_retries = 3;
    r.timeout_ms = 60'000;
    return r;
  }

  Job put(NewJob r) { return must(db().enqueue(std::move(r))); }

  Rows rows(const std::string& sql) const { return sqlite_rows(path_, sql); }
  std::string scalar(const std::string& sql) const {
    Rows r = rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "";
    return *r[0][0];
  }
  std::string status_of(const std::string& id) const {
    std::string live = scalar("SELECT status FROM jobs WHERE id = '" + id + "'");
    if (!live.empty()) return "live:" + live;
    std::string archived =
        scalar("SELECT status FROM archived_jobs WHERE id = '" + id + "'");
    return archived.empty() ? "none" : "archived:" + archived;
  }

  // Claims the next job of the queue and records its claim.
  std::pair<Job, std::int64_t> claim_next(const std::string& queue,
                                          const std::string& owner = "w1") {
    auto job = must(db().dequeue({queue}, now_ms(), std::nullopt, {}));
    EXPECT_TRUE(job.has_value());
    auto epoch = must(db().claim_execution(job->id, owner));
    EXPECT_TRUE(epoch.has_value());
    return {*job, *epoch};
  }

  TempDir dir_;
  std::string path_;
  std::optional<storage::Storage> storage_;
};

}  // namespace tovrin::testing_util
