// SPDX-License-Identifier: Apache-2.0
// A PostgreSQL call kept to its thread's storage wait bound, on a real
// server (skipped without TOVRIN_TEST_PG_URL): a statement the bound cancels
// fails as busy, and one that PostgreSQL cancels for another reason (the
// URL's statement_timeout) fails once, as the permanent error it is.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/storage/lock_wait_bound.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

using sqlops::ForwardingSession;
using testing_util::pg_url;
using testing_util::PgDirect;
using testing_util::PgSchema;

// Counts the transactions begun through it: one per try of an operation.
class CountingSession final : public ForwardingSession {
 public:
  CountingSession(std::unique_ptr<sqlops::Session> inner,
                  std::shared_ptr<std::atomic<int>> begun)
      : ForwardingSession(std::move(inner)), begun_(std::move(begun)) {}
  Status begin(sqlops::TxKind kind) override {
    begun_->fetch_add(1);
    return ForwardingSession::begin(kind);
  }

 private:
  std::shared_ptr<std::atomic<int>> begun_;
};

// Polls (up to 30 s) until a statement waits for a lock `holder` holds.
bool someone_waits_for(PgDirect& holder) {
  PgDirect watcher("public");
  const std::string blocked =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE " +
      std::to_string(PQbackendPID(holder.raw())) +
      " = ANY(pg_blocking_pids(pid))";
  for (int tries = 0; tries < 3000; ++tries) {
    const testing_util::Rows r = watcher.rows(blocked);
    if (!r.empty() && r[0][0] && *r[0][0] != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `call` on a thread of its own under a bound that is moved to now
// once the call waits for the lock `holder` holds; returns its result.
Status cancelled_by_bound(PgDirect& holder,
                          const std::function<Status()>& call) {
  LockWaitInstant bound{kNoLockWaitBound};
  std::optional<Status> got;
  std::thread caller([&] {
    const LockWaitBound scope(bound);
    got.emplace(call());
  });
  EXPECT_TRUE(someone_waits_for(holder));
  bound.store(steady_ns(std::chrono::steady_clock::now()));
  caller.join();
  return std::move(*got);
}

std::string with_query_option(std::string url, const std::string& option) {
  url.append(url.find('?') == std::string::npos ? "?" : "&");
  return url.append(option);
}

TEST(PostgresBoundedReply, OnlyTheBoundsOwnCancelCountsAsBusy) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  ASSERT_TRUE(Storage::open_postgres(pg_url(), 1, schema.name(), true).ok());
  PgDirect holder(schema.name());
  ASSERT_EQ(holder.exec("BEGIN; LOCK TABLE jobs IN ACCESS EXCLUSIVE MODE"), "");

  struct Case {
    const char* name;
    std::string url;
    bool bounded;  // the bound ends the wait (else the statement_timeout)
    StorageCause cause;
    bool retryable;
    const char* text;
  } cases[] = {
      {"statement_timeout",
       with_query_option(pg_url(), "options=-c%20statement_timeout%3D100"),
       false, StorageCause::kOther, false, "statement timeout"},
      {"the bound", pg_url(), true, StorageCause::kBusy, true,
       "canceling statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto begun = std::make_shared<std::atomic<int>>(0);
    OpenOptions options;
    options.kind = BackendKind::kPostgres;
    options.db_url = c.url;
    options.schema = schema.name();
    options.pool_size = 1;
    options.auto_migrate = false;
    options.wrap_session = [begun](std::unique_ptr<sqlops::Session> s)
        -> std::unique_ptr<sqlops::Session> {
      return std::make_unique<CountingSession>(std::move(s), begun);
    };
    auto opened = Storage::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Backend& db = *opened.value();
    // Its first statement waits for the jobs table; an outcome is tried
    // again while the store is busy.
    auto complete = [&] { return db.complete_job("j", Bytes{1}, std::nullopt); };
    const Status s =
        c.bounded ? cancelled_by_bound(holder, complete) : complete();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().cause(), c.cause) << s.error().message();
    EXPECT_EQ(s.error().retryable(), c.retryable) << s.error().message();
    EXPECT_NE(s.error().message().find(c.text), std::string::npos)
        << s.error().message();
    EXPECT_EQ(begun->load(), 1) << "the operation was tried again";
  }
}

}  // namespace
}  // namespace tovrin::storage
