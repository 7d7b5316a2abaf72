// SPDX-License-Identifier: Apache-2.0
// The connection pool with a stand-in connection: the lease returns on every
// path, untrustworthy connections are closed instead of reused, the pool
// never holds more than its size, a checkout that cannot be served ends
// with the pool error text, a forked child never gets its parent's
// connections, and a wait looks at its thread's bound only under a scope.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/storage/connection_pool.h"
#include "core/storage/storage_wait_bound.h"
#include "core/storage/sqlite/connection.h"
#include "tests/cpp/storage_test_util.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::storage {
namespace {

struct FakeConn {
  explicit FakeConn(int id, std::atomic<int>* live) : id(id), live(live) {
    ++*live;
  }
  ~FakeConn() { --*live; }
  bool reusable() const { return !broken; }
  void detach_after_fork() { ++detached; }
  int id;
  std::atomic<int>* live;
  bool broken = false;
  // Shared by every connection of a test: how many were detached.
  static inline std::atomic<int> detached{0};
};

class StoragePool : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionPool<FakeConn>> make(
      std::uint32_t size, bool fail = false,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(50)) {
    PoolSettings s;
    s.max_size = size;
    s.checkout_timeout = timeout;
    return ConnectionPool<FakeConn>::create(
        s, [this, fail]() -> Result<std::unique_ptr<FakeConn>> {
          if (fail) return CoreError::storage("unable to open database file");
          return std::make_unique<FakeConn>(++made_, &live_);
        });
  }
  int made_ = 0;
  std::atomic<int> live_{0};
};

TEST_F(StoragePool, LeasesReturnAndTheSizeIsABound) {
  auto pool = make(2);
  {
    auto a = pool->checkout();
    auto b = pool->checkout();
    ASSERT_TRUE(a.ok() && b.ok());
    auto c = pool->checkout();  // both taken
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "connection pool error: timed out waiting for connection");
    EXPECT_EQ(pool->TEST_open_count(), 2u);
  }
  EXPECT_EQ(pool->TEST_idle_count(), 2u);
  auto again = pool->checkout();
  ASSERT_TRUE(again.ok());
  EXPECT_LE(again.value()->id, 2);  // reused, not a third connection
  EXPECT_EQ(made_, 2);
}

TEST_F(StoragePool, UntrustworthyConnectionsAreClosedAndReplaced) {
  auto pool = make(1);
  {
    auto a = pool->checkout();
    ASSERT_TRUE(a.ok());
    a.value()->broken = true;  // e.g. a COMMIT whose outcome is unknown
  }
  EXPECT_EQ(live_.load(), 0);
  EXPECT_EQ(pool->TEST_open_count(), 0u);
  {
    auto b = pool->checkout();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value()->id, 2);
    b.value().discard();
    EXPECT_EQ(live_.load(), 0);
  }
  EXPECT_TRUE(pool->checkout().ok());
}

TEST_F(StoragePool, AWaitingCheckoutGetsTheReturnedConnection) {
  auto pool = make(1, false, std::chrono::seconds(30));
  std::optional<ConnectionPool<FakeConn>::Lease> held;
  {
    auto lease = pool->checkout();
    ASSERT_TRUE(lease.ok());
    held.emplace(std::move(lease).value());
  }
  int got = 0;
  std::thread waiter([&] {
    auto lease = pool->checkout();  // waits while the only one is held
    if (lease.ok()) got = lease.value()->id;
  });
  EXPECT_TRUE(testing_util::eventually(
      [&] { return pool->TEST_waiting_count() == 1; }));
  held.reset();
  waiter.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(made_, 1);
}

TEST_F(StoragePool, AWaitingCheckoutEndsWhenItsThreadsBoundComesForward) {
  // A stop's deadline set while a checkout already waits ends the wait,
  // not the checkout's own 5 minutes: a minute tells them apart on any
  // machine.
  auto pool = make(1, false, std::chrono::minutes(5));
  auto held = pool->checkout();
  ASSERT_TRUE(held.ok());
  StorageWaitInstant stop{kNoStorageWaitBound};
  std::optional<Result<ConnectionPool<FakeConn>::Lease>> got;
  std::thread waiter([&] {
    const StorageWaitBound bounded(stop);
    got.emplace(pool->checkout());
  });
  // Moved while the checkout waits, not before it looked at the bound.
  EXPECT_TRUE(testing_util::eventually(
      [&] { return pool->TEST_waiting_count() == 1; }));
  const auto moved = std::chrono::steady_clock::now();
  stop.store(steady_ns(moved));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - moved, std::chrono::minutes(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
}

// A wait under a scope looks at the bound again within kBoundLook (it may
// move meanwhile); with no scope no bound can come mid-wait, and a
// contended checkout sleeps until its deadline instead of waking for
// nothing.
TEST(StorageWaitBound, AWaitLooksAgainOnlyUnderAScope) {
  using Clock = std::chrono::steady_clock;
  const auto far = Clock::now() + std::chrono::hours(1);
  EXPECT_EQ(next_bound_look(far), far);
  {
    const StorageWaitInstant unset{kNoStorageWaitBound};
    const StorageWaitBound scope(unset);
    const auto look = next_bound_look(far);
    EXPECT_LE(look, Clock::now() + kBoundLook);
    const auto soon = Clock::now() + std::chrono::milliseconds(1);
    EXPECT_EQ(next_bound_look(soon), soon);
  }
  EXPECT_EQ(next_bound_look(far), far);
}

TEST_F(StoragePool, OpenFailureCarriesTheLastConnectionError) {
  auto pool = make(3, /*fail=*/true);
  auto lease = pool->checkout();
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().message(),
            "connection pool error: timed out waiting for connection: unable "
            "to open database file");
  EXPECT_EQ(pool->TEST_open_count(), 0u);
}

TEST_F(StoragePool, WarmingReportsAFailedOpeningAtOnceCheckoutsRetryIt) {
  PoolSettings s;
  s.max_size = 2;
  s.checkout_timeout = std::chrono::seconds(60);
  s.retry_open = true;
  int attempts = 0;
  int failures_left = 2;
  auto pool = ConnectionPool<FakeConn>::create(
      s, [&]() -> Result<std::unique_ptr<FakeConn>> {
        ++attempts;
        if (failures_left > 0) {
          --failures_left;
          return CoreError::storage("password authentication failed");
        }
        return std::make_unique<FakeConn>(++made_, &live_);
      });
  // A first connection that cannot be opened is a fault to report, with
  // its reason, not one to wait out.
  Status warmed = pool->warm(1);
  ASSERT_FALSE(warmed.ok());
  EXPECT_EQ(warmed.error().message(),
            "connection pool error: password authentication failed");
  EXPECT_EQ(attempts, 1);
  // A running pool keeps trying (a server restarting under it).
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_EQ(attempts, 3);
}

TEST_F(StoragePool, AForkedChildOpensItsOwnAndLetsGoOfTheParents) {
  auto pool = make(2);
  std::optional<ConnectionPool<FakeConn>::Lease> held;
  {
    auto idle = pool->checkout();  // id 1, idle at the fork
    auto leased = pool->checkout();  // id 2, leased across the fork
    ASSERT_TRUE(idle.ok() && leased.ok());
    held.emplace(std::move(leased).value());
  }
  FakeConn* parents_idle = nullptr;
  {
    auto peek = pool->checkout();
    ASSERT_TRUE(peek.ok());
    parents_idle = &peek.value().get();
  }
  FakeConn::detached = 0;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each check has its exit code.
    int code = 0;
    {
      auto lease = pool->checkout();
      if (!lease.ok() || lease.value()->id != 3) code = 1;
      // The parent's idle connection was detached, then closed.
      if (FakeConn::detached != 1 || live_ != 2) code = 2;
      // The lease held across the fork is detached, not taken back.
      held.reset();
      if (FakeConn::detached != 2 || live_ != 1) code = 3;
    }
    if (pool->TEST_open_count() != 1 || pool->TEST_idle_count() != 1) code = 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is as it was: its idle connection comes back.
  auto again = pool->checkout();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(&again.value().get(), parents_idle);
  EXPECT_EQ(FakeConn::detached, 0);
  EXPECT_EQ(pool->TEST_open_count(), 2u);
}

TEST(StorageSqliteTransaction, BodyFailureRollsBackAndTheConnectionStaysUsable) {
  testing_util::TempDir dir;
  auto opened = sqlite::SqliteConnection::open(dir.file("t.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  sqlite::SqliteConnection& conn = *opened.value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x integer)").ok());
  Status failed = sqlops::with_transaction(
      conn, sqlops::TxKind::kWrite, [&]() -> Status {
        TOVRIN_TRY(conn.exec("INSERT INTO t VALUES (1)"));
        return CoreError::claim_lost("j");
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_claim_lost());
  EXPECT_TRUE(conn.reusable());
  // Nested deferred form: a savepoint whose failure keeps the outer work.
  Result<int> outer = sqlops::with_transaction(
      conn, sqlops::TxKind::kRead, [&]() -> Result<int> {
        TOVRIN_TRY(conn.exec("INSERT INTO t VALUES (2)"));
        Status inner = sqlops::with_transaction(
            conn, sqlops::TxKind::kRead, [&]() -> Status {
              TOVRIN_TRY(conn.exec("INSERT INTO t VALUES (3)"));
              return CoreError::storage("inner fails");
            });
        EXPECT_FALSE(inner.ok());
        // An immediate transaction cannot nest.
        Status nested = sqlops::with_transaction(
            conn, sqlops::TxKind::kWrite, [] { return ok_status(); });
        EXPECT_FALSE(nested.ok());
        return 7;
      });
  ASSERT_TRUE(outer.ok()) << outer.error().message();
  auto rows = testing_util::sqlite_rows(dir.file("t.db"),
                                        "SELECT group_concat(x) FROM t");
  EXPECT_EQ(*rows[0][0], "2");
}

}  // namespace
}  // namespace tovrin::storage
