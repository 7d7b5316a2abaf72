// SPDX-License-Identifier: Apache-2.0
// The fixture of the storage tests: a fresh backend per test, of the kind
// the test is instantiated for (SQLite on a throwaway file, PostgreSQL on a
// throwaway schema of the server in TOVRIN_TEST_PG_URL, Redis under a
// throwaway key prefix of the server in TOVRIN_TEST_REDIS_URL). A missing
// server URL skips the test, and fails it in CI. Tests assert through the
// storage interface, which every backend builds whole.
//
// The backend reads a TestClock (the system time until a test sets it) and,
// when a fixture asks for it, runs every SQL session and every Redis command
// under a FaultPlan.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/job.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/storage.h"
#include "tests/cpp/fault_injection.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::testing_util {

using storage::BackendKind;

namespace internal {
template <class T>
T take(Result<T>&& r) {
  return std::move(r).value();
}
inline void take(Status&& r) { r.ignore_error(); }
}  // namespace internal

}  // namespace tovrin::testing_util

// The value of a Result a test expects to be OK (nothing for a Status). An
// error fails the test, and the enclosing void function returns at once.
#define TOVRIN_MUST(expr)                                                  \
  __extension__({                                                          \
    auto tovrin_must_r_ = (expr);                                          \
    if (!tovrin_must_r_.ok()) {                                            \
      GTEST_FAIL() << #expr << ": " << tovrin_must_r_.error().message();   \
    }                                                                      \
    ::tovrin::testing_util::internal::take(std::move(tovrin_must_r_));     \
  })

// The error of a Result a test expects to fail; success fails the test.
#define TOVRIN_MUST_FAIL(expr)                                             \
  __extension__({                                                          \
    auto tovrin_fail_r_ = (expr);                                          \
    if (tovrin_fail_r_.ok()) GTEST_FAIL() << #expr << " succeeded";        \
    CoreError(std::move(tovrin_fail_r_).error());                          \
  })

#define MUST(expr) TOVRIN_MUST(expr)
#define MUST_FAIL(expr) TOVRIN_MUST_FAIL(expr)

// Instantiates a StorageTest suite for every backend kind.
#define TOVRIN_ALL_BACKENDS(Suite)                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                         \
                           ::tovrin::testing_util::all_backends(),  \
                           ::tovrin::testing_util::backend_name)

// Instantiates a StorageTest suite for the two SQL kinds: the suites whose
// tests arrange rows with raw SQL (arrange()).
#define TOVRIN_SQL_BACKENDS(Suite)                                  \
  INSTANTIATE_TEST_SUITE_P(SqlBackends, Suite,                      \
                           ::tovrin::testing_util::sql_backends(),  \
                           ::tovrin::testing_util::backend_name)

namespace tovrin::testing_util {

inline auto all_backends() {
  return ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres,
                           BackendKind::kRedis);
}
inline auto sql_backends() {
  return ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres);
}
// "Sqlite", "Postgres", "Redis".
std::string backend_name(const ::testing::TestParamInfo<BackendKind>& info);

// The system time until set(); from then on what it is told. Readings may
// be taken from any thread.
class TestClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return manual_.load(std::memory_order_acquire)
               ? at_.load(std::memory_order_relaxed)
               : ::tovrin::now_ms();
  }
  void set(std::int64_t ms) {
    at_.store(ms, std::memory_order_relaxed);
    manual_.store(true, std::memory_order_release);
  }
  void advance(std::int64_t ms) { set(sat_add(now_ms(), ms)); }

 private:
  std::atomic<bool> manual_{false};
  std::atomic<std::int64_t> at_{0};
};

// A backend of one kind, opened fresh by open_backend().
class StorageFixture : public ::testing::Test {
 protected:
  StorageFixture();
  ~StorageFixture() override;

  // Opens a fresh backend of `kind`: skips without its server (fails in
  // CI); fails the test when it cannot be opened.
  void open_backend(BackendKind kind);
  // Closes the backend and removes what it stored (file, schema, keys).
  void close_backend();
  // Closes the backend's pool, keeping what it stored; reopen() opens a
  // new pool on the same database.
  void close_pool() { storage_.reset(); }
  void reopen();
  // Deletes every row (every key on Redis) the backend stored, keeping its
  // schema and its pool: a fresh state, much faster than a fresh backend.
  Status clear_data() const;

  BackendKind kind() const { return kind_; }
  bool is_sqlite() const { return kind_ == BackendKind::kSqlite; }
  bool is_postgres() const { return kind_ == BackendKind::kPostgres; }
  bool is_redis() const { return kind_ == BackendKind::kRedis; }

  const storage::Backend& db() const { return **storage_; }
  const storage::Storage& storage() const { return *storage_; }
  // The SQL backend behind db(). REQUIRES: an SQL kind.
  const storage::sqlops::SqlBackend& sql() const {
    return static_cast<const storage::sqlops::SqlBackend&>(**storage_);
  }
  // How the backend was opened: another process opens the same database
  // with these (the clock and session wrapper aside).
  const storage::OpenOptions& open_options() const { return options_; }
  // The clock the backend reads.
  TestClock& clock() { return *clock_; }
  std::int64_t now() const { return clock_->now_ms(); }
  // The plan every SQL session (every Redis command) of the backend
  // consults; disarmed until a test arms it. Consulted only when
  // with_faults_ was set before the backend was opened.
  FaultPlan& faults() { return *faults_; }

  // Requests and arrangements ----------------------------------------------
  static NewJob request(std::string queue = "default",
                        std::string task = "task");
  Result<Job> put(NewJob r) const { return db().enqueue(std::move(r)); }
  // Claims the next due job of the queue and records its execution claim.
  Result<std::pair<Job, std::int64_t>> claim_next(
      const std::string& queue, const std::string& owner = "w1") const;
  // Where a job is: "live:<status>", "archived:<status>" or "none", read
  // through get_job and list_archived.
  Result<std::string> status_of(const std::string& id) const;
  // Every job, live and archived, newest first.
  Result<std::vector<Job>> all_jobs() const;
  // True when the job has an execution claim (an SQL claim row, a Redis
  // claim key), whatever its state.
  Result<bool> has_claim(const std::string& job_id) const;
  // True while the Running job's attempt holds its claim (owner and epoch).
  Result<bool> holds_claim(const Job& job, const std::string& owner,
                           std::optional<std::int64_t> epoch) const;

  // Rows whose every field a test must choose, written with the SQL
  // catalogue's insert statements in one transaction (SQL kinds), or as
  // the Redis backend's documents and indexes.
  Status insert_dead_letters(const std::vector<DeadJobEntry>& entries) const;
  Status insert_archived(const std::vector<Job>& jobs) const;
  Status insert_history(const std::vector<LogEntry>& logs,
                        const std::vector<MetricEntry>& metrics,
                        const std::vector<JobError>& errors) const;

  // Raw SQL on the database of an SQL kind, on a connection of its own.
  // arrange() makes the states no operation can make; on Redis it fails
  // (a test that needs it runs on the SQL kinds only).
  Status arrange(const std::string& sql) const;
  // peek() reads what no operation shows (an SQL kind's own tables), for
  // checks written `if (has_sql()) EXPECT_...(peek(...))`: Redis keeps its
  // data otherwise, and the interface assertions of the test still run
  // there. Plain SQL that both engines read the same way.
  bool has_sql() const { return !is_redis(); }
  Rows peek(const std::string& sql) const;
  // The single value of a one-row, one-column query ("" for NULL or none).
  std::string peek_scalar(const std::string& sql) const;

  // Set before open_backend() to run every SQL session and every Redis
  // command under faults().
  bool with_faults_ = false;

  // The SQLite file (SQLite kind).
  std::string path_;

 private:
  BackendKind kind_ = BackendKind::kSqlite;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<FaultPlan> faults_;
  std::optional<TempDir> dir_;
  std::optional<PgSchema> schema_;
  mutable std::unique_ptr<PgDirect> pg_direct_;
  std::string redis_prefix_;
  storage::OpenOptions options_;
  // Last: closed before the schema is dropped.
  std::optional<storage::Storage> storage_;
};

// The fixture of the tests every backend runs.
class StorageTest : public StorageFixture,
                    public ::testing::WithParamInterface<BackendKind> {
 protected:
  void SetUp() override { open_backend(GetParam()); }
};

// The fixture of the tests that are about SQLite itself (its file, its
// query plans, several processes on one file).
class SqliteStorageTest : public StorageFixture {
 protected:
  void SetUp() override { open_backend(BackendKind::kSqlite); }
};

// Skips the rest of the test on PostgreSQL, where a shared SQL body is
// known to misbehave: `defect` names it. Everything before runs there too;
// remove the line with the defect.
#define TOVRIN_POSTGRES_DEFECT(defect)                              \
  do {                                                              \
    if (is_postgres()) GTEST_SKIP() << "PostgreSQL defect: " defect; \
  } while (0)

// Stops the enclosing void function when the fixture's SetUp skipped or
// failed (for fixtures that extend SetUp).
#define TOVRIN_RETURN_IF_NOT_OPEN()                                \
  do {                                                             \
    if (IsSkipped() || HasFatalFailure()) return;                  \
  } while (0)

}  // namespace tovrin::testing_util
