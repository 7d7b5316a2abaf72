// SPDX-License-Identifier: Apache-2.0
// What one worker frozen inside a PostgreSQL transaction may cost the others
// (needs TOVRIN_TEST_PG_URL): the orphan listing passes over a claim another
// transaction holds; under a lock patience a held row fails its statement as
// busy instead of waiting, and the session's own default comes back after
// the scope; and the server ends a session left idle in a transaction past
// the bound, so its locks go, and its owner's write fails as a lost
// connection and goes through when made again; a large payload's read that
// a slow reader takes past that bound is not cut. Each test works in a
// schema of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/storage/lock_patience.h"
#include "core/storage/postgres/session_bounds.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::sqlops::ForwardingSession;
using storage::sqlops::Session;
using testing_util::PgDirect;
using testing_util::PgSchema;

// Runs `pause` once, right after the first statement whose text holds
// `piece`, while the session's transaction is still open.
class PausingSession final : public ForwardingSession {
 public:
  PausingSession(std::unique_ptr<Session> inner, std::string piece,
                 std::shared_ptr<std::function<void()>> pause)
      : ForwardingSession(std::move(inner)),
        piece_(std::move(piece)),
        pause_(std::move(pause)) {}
  Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) override {
    auto rows = ForwardingSession::query(statement);
    if (*pause_ && statement.text().find(piece_) != std::string::npos) {
      std::exchange(*pause_, std::function<void()>())();
    }
    return rows;
  }

 private:
  std::string piece_;
  std::shared_ptr<std::function<void()>> pause_;
};

class PostgresFrozenSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRIN_REQUIRE_PG();
    schema_.emplace();
  }
  void TearDown() override {
    storage_.reset();
    storage::postgres::TEST_set_idle_transaction_bound_ms(0);
  }

  void open(std::uint32_t pool_size, std::string piece = {}) {
    storage::OpenOptions options;
    options.kind = storage::BackendKind::kPostgres;
    options.db_url = testing_util::pg_url();
    options.schema = schema_->name();
    options.pool_size = pool_size;
    if (!piece.empty()) {
      options.wrap_session = [piece, pause = pause_](
                                 std::unique_ptr<Session> s)
          -> std::unique_ptr<Session> {
        return std::make_unique<PausingSession>(std::move(s), piece, pause);
      };
    }
    auto opened = storage::Storage::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    storage_.emplace(std::move(opened).value());
  }
  const storage::Backend& db() const { return **storage_; }

  // One job of queue "q", Running under a claim of `owner`.
  Job claimed_job(const std::string& owner, std::int64_t* epoch) {
    NewJob request;
    request.queue = "q";
    request.task_name = "t";
    std::vector<NewJob> requests{request};
    EXPECT_TRUE(db().enqueue_batch(std::move(requests)).ok());
    auto batch = db().dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt,
                                              1, {}, owner);
    EXPECT_TRUE(batch.ok() && batch.value().jobs.size() == 1);
    *epoch = *batch.value().epochs[0];
    return batch.value().jobs[0];
  }

  std::string scalar(const std::string& sql) const {
    PgDirect direct(schema_->name());
    testing_util::Rows r = direct.rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "";
    return *r[0][0];
  }

  std::optional<PgSchema> schema_;
  std::shared_ptr<std::function<void()>> pause_ =
      std::make_shared<std::function<void()>>();
  std::optional<storage::Storage> storage_;
};

// Runs `call` on a thread of its own; false when it had not returned
// within `limit` (it is joined anyway, once `release` let it go).
template <class F>
bool returns_within(std::chrono::seconds limit, F call,
                    const std::function<void()>& release) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool in_time = done;
  release();
  t.join();
  return in_time;
}

TEST_F(PostgresFrozenSessionTest, RecoveryPassesOverAClaimAnotherSessionHolds) {
  ASSERT_NO_FATAL_FAILURE(open(2));
  std::int64_t epoch = 0;
  const Job job = claimed_job("scheduler-frozen", &epoch);
  // The claim's owner froze inside its outcome's fence.
  PgDirect owner(schema_->name());
  ASSERT_EQ(owner.exec("BEGIN"), "");
  ASSERT_EQ(owner.exec("SELECT job_id FROM execution_claims WHERE job_id = '" +
                       job.id + "' FOR UPDATE"),
            "");
  std::optional<Result<std::vector<std::pair<Job, std::string>>>> listed;
  ASSERT_TRUE(returns_within(
      std::chrono::seconds(30),
      [&] {
        listed.emplace(db().recover_orphaned_jobs({"scheduler-live"},
                                                  now_ms(), std::nullopt));
      },
      [&] { owner.exec("ROLLBACK"); }))
      << "the listing waited for the held claim";
  ASSERT_TRUE(listed->ok()) << listed->error().message();
  EXPECT_TRUE(listed->value().empty());
  // Its session gone, the next pass takes it up.
  auto again = db().recover_orphaned_jobs({"scheduler-live"}, now_ms(),
                                          std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again.value().size(), 1u);
  EXPECT_EQ(again.value()[0].first.id, job.id);
  EXPECT_EQ(again.value()[0].second, "scheduler-frozen");
}

TEST_F(PostgresFrozenSessionTest, UnderALockPatienceAHeldRowFailsBusy) {
  // One connection: the one the patience was set on serves the call after.
  ASSERT_NO_FATAL_FAILURE(open(1));
  std::int64_t epoch = 0;
  const Job job = claimed_job("scheduler-frozen", &epoch);
  PgDirect owner(schema_->name());
  ASSERT_EQ(owner.exec("BEGIN"), "");
  ASSERT_EQ(owner.exec("SELECT job_id FROM execution_claims WHERE job_id = '" +
                       job.id + "' FOR UPDATE"),
            "");
  std::optional<Result<std::optional<std::int64_t>>> taken;
  ASSERT_TRUE(returns_within(
      std::chrono::seconds(30),
      [&] {
        const storage::LockPatience patience(std::chrono::milliseconds(100));
        taken.emplace(db().reclaim_execution(job.id, "scheduler-frozen",
                                             "scheduler-live"));
      },
      [&] { owner.exec("ROLLBACK"); }))
      << "the reclaim waited for the held claim";
  ASSERT_FALSE(taken->ok());
  EXPECT_EQ(taken->error().cause(), StorageCause::kBusy)
      << taken->error().message();
  EXPECT_TRUE(taken->error().retryable());
  EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims"),
            "scheduler-frozen");

  // Outside the scope the same connection waits for the row as long as
  // its holder keeps it.
  ASSERT_EQ(owner.exec("BEGIN"), "");
  ASSERT_EQ(owner.exec("SELECT job_id FROM execution_claims WHERE job_id = '" +
                       job.id + "' FOR UPDATE"),
            "");
  std::atomic<bool> waited{false};
  std::optional<Result<std::optional<std::int64_t>>> later;
  std::thread reclaim([&] {
    later.emplace(
        db().reclaim_execution(job.id, "scheduler-frozen", "scheduler-live"));
  });
  for (int i = 0; i < 300 && !waited; ++i) {
    waited = scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE "
                    "wait_event_type = 'Lock' AND query LIKE "
                    "'UPDATE \"execution_claims\"%'") == "1";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(owner.exec("ROLLBACK"), "");
  reclaim.join();
  EXPECT_TRUE(waited) << "the statement did not wait for the lock";
  ASSERT_TRUE(later->ok()) << later->error().message();
  EXPECT_TRUE(later->value().has_value());
  EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims"),
            "scheduler-live");
}

TEST_F(PostgresFrozenSessionTest, TheServerEndsASessionLeftIdleInATransaction) {
  // The schema is made first, under the usual bound: a loaded machine can
  // pause a migration's transaction longer than this test's bound.
  ASSERT_NO_FATAL_FAILURE(open(1));
  storage_.reset();
  storage::postgres::TEST_set_idle_transaction_bound_ms(300);
  // The completion's session sits in its transaction, the job's row and
  // claim locked, for longer than the bound (a worker frozen there); the
  // rows come free meanwhile.
  ASSERT_NO_FATAL_FAILURE(open(2, "FOR UPDATE NOWAIT"));
  std::int64_t epoch = 0;
  const Job job = claimed_job("scheduler-w", &epoch);
  bool freed = false;
  *pause_ = [&] {
    PgDirect other(schema_->name());
    for (int i = 0; i < 3000 && !freed; ++i) {
      freed = other.exec("SELECT id FROM jobs WHERE id = '" + job.id +
                         "' FOR UPDATE NOWAIT") == "";
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const ClaimFence fence{"scheduler-w", 0, epoch};
  Status lost = db().complete_job(job.id, Bytes{1}, std::nullopt, fence);
  EXPECT_TRUE(freed) << "the frozen transaction kept its locks";
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().cause(), StorageCause::kConnection)
      << lost.error().message();
  EXPECT_TRUE(lost.error().fenced_write_may_repeat());
  // Rolled back: still Running under its claim; made again, it applies.
  EXPECT_EQ(scalar("SELECT status FROM jobs WHERE id = '" + job.id + "'"),
            "1");
  Status again = db().complete_job(job.id, Bytes{1}, std::nullopt, fence);
  EXPECT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(scalar("SELECT status FROM archived_jobs WHERE id = '" + job.id +
                   "'"),
            "2");
}

// A large payload's read whose reader takes its reply slowly (a loaded
// worker, a pause) for longer than the idle-transaction bound is not cut:
// the read leaves no transaction open for the server to find idle.
TEST_F(PostgresFrozenSessionTest, ASlowPayloadReadOutlastsTheIdleBound) {
  constexpr int kBoundMs = 300;
  ASSERT_NO_FATAL_FAILURE(open(1));  // the schema, under the usual bound
  storage_.reset();
  storage::postgres::TEST_set_idle_transaction_bound_ms(kBoundMs);
  ASSERT_NO_FATAL_FAILURE(open(1, "\"jobs\".\"payload\" FROM"));
  NewJob request;
  request.queue = "q";
  request.task_name = "t";
  request.payload = Bytes(storage::kPayloadClaimBytes + 1, 9);
  const Bytes large = request.payload;
  std::vector<NewJob> requests{std::move(request)};
  ASSERT_TRUE(db().enqueue_batch(std::move(requests)).ok());
  auto batch = db().dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt, 1,
                                            {}, "scheduler-w");
  ASSERT_TRUE(batch.ok() && batch.value().jobs.size() == 1);
  const Job& job = batch.value().jobs[0];
  ASSERT_TRUE(job.payload_in_store);
  // The reader stalls with the reply taken for three bounds, and on until
  // no session sits idle in a transaction after that read (the server has
  // ended it, if there was one).
  *pause_ = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBoundMs));
    for (int i = 0; i < 3000; ++i) {
      if (scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE state LIKE "
                 "'idle in transaction%' AND query LIKE "
                 "'%\"jobs\".\"payload\" FROM%'") == "0") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto read = db().read_payload(
      job.id, std::nullopt,
      ClaimFence{"scheduler-w", 0, *batch.value().epochs[0]});
  EXPECT_FALSE(*pause_) << "the read did not stall";
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read.value().has_value());
  EXPECT_EQ(*read.value(), large);
}

// The bound a new session sets: its own, unless the session already has a
// shorter one (from the server, the database, the role or the URL).
TEST_F(PostgresFrozenSessionTest, ASessionKeepsAShorterBoundItHas) {
  storage::postgres::TEST_set_idle_transaction_bound_ms(60'000);
  const std::string set = storage::postgres::idle_transaction_bound_sql();
  for (const auto& [before, after] :
       std::vector<std::pair<std::string, std::string>>{
           {"0", "1min"}, {"5000", "5s"}, {"120000", "1min"}}) {
    PgDirect session(schema_->name());
    ASSERT_EQ(session.exec("SET idle_in_transaction_session_timeout = " +
                           before),
              "");
    ASSERT_EQ(session.exec(set), "");
    const testing_util::Rows shown =
        session.rows("SHOW idle_in_transaction_session_timeout");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][0].value_or(""), after) << before;
  }
}

}  // namespace
}  // namespace tovrin
