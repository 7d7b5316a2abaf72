// SPDX-License-Identifier: Apache-2.0
// Many workers on one PostgreSQL schema (needs TOVRIN_TEST_PG_URL): claimers
// in threads and in processes each take a job once; a row locked by another
// transaction is skipped, not waited for, and fails only its own job's
// outcome; a completion racing a requeue never archives the requeued job;
// racing debounced enqueues of one key leave one job; an enqueue racing a
// cancel of its dependency is cascaded; a connection lost inside a
// transaction is retired with a clear error; a worker killed while the job
// of a periodic slot is being inserted leaves the slot due; a registration
// held in its upsert while the slot it computed fires keeps it fired. Each
// test works in a schema of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/scheduler/periodic.h"
#include "core/storage/postgres/connection.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/storage.h"
#include "core/util/thread_annotations.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::CompletedJob;
using storage::sqlops::ForwardingSession;
using storage::sqlops::Session;
using testing_util::PgDirect;
using testing_util::PgSchema;

// Runs a hook once, on the session's own thread, right after the first
// statement whose text contains the armed piece has run, while that
// session's transaction is still open: the place to start a rival.
class StatementHook {
 public:
  using Hook = std::function<void(Session&)>;
  void arm(std::string piece, Hook hook) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    piece_ = std::move(piece);
    hook_ = std::move(hook);
  }
  // The hook when `text` is its statement (disarmed from then on).
  Hook take_if(const std::string& text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!hook_ || text.find(piece_) == std::string::npos) return {};
    return std::exchange(hook_, Hook());
  }

 private:
  Mutex mu_;
  std::string piece_ GUARDED_BY(mu_);
  Hook hook_ GUARDED_BY(mu_);
};

class HookedSession final : public ForwardingSession {
 public:
  HookedSession(std::unique_ptr<Session> inner,
                std::shared_ptr<StatementHook> hook)
      : ForwardingSession(std::move(inner)), hook_(std::move(hook)) {}
  Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) override {
    auto rows = ForwardingSession::query(statement);
    if (auto h = hook_->take_if(statement.text())) h(*this);
    return rows;
  }
  Result<std::int64_t> execute(const sql::Statement& statement) override {
    auto changed = ForwardingSession::execute(statement);
    if (auto h = hook_->take_if(statement.text())) h(*this);
    return changed;
  }

 private:
  std::shared_ptr<StatementHook> hook_;
};

// Schedule "p" of task "t" on queue "q", next due at `slot`.
PeriodicEntry periodic_entry(std::string cron_expr, std::int64_t slot) {
  PeriodicEntry e;
  e.name = "p";
  e.task_name = "t";
  e.cron_expr = std::move(cron_expr);
  e.queue = "q";
  e.next_run = slot;
  return e;
}

// Polls `done` up to `limit`; true when it came true.
bool wait_for(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class PostgresConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRIN_REQUIRE_PG();
    schema_.emplace();
    hook_ = std::make_shared<StatementHook>();
    storage_ = open_storage(false);
    hooked_ = open_storage(true);
  }

  // A pool of its own on the test's schema, its sessions hooked or not.
  std::optional<storage::Storage> open_storage(bool hooked) const {
    storage::OpenOptions options;
    options.kind = storage::BackendKind::kPostgres;
    options.db_url = testing_util::pg_url();
    options.schema = schema_->name();
    options.pool_size = 8;
    if (hooked) {
      options.wrap_session = [hook = hook_](std::unique_ptr<Session> s)
          -> std::unique_ptr<Session> {
        return std::make_unique<HookedSession>(std::move(s), hook);
      };
    }
    auto opened = storage::Storage::open(options);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return std::nullopt;
    return std::move(opened).value();
  }

  const storage::Backend& db() const { return **storage_; }
  const storage::Backend& hooked() const { return **hooked_; }

  std::vector<std::string> enqueue(int n, const std::string& queue = "q") const {
    std::vector<NewJob> requests(n);
    for (NewJob& r : requests) {
      r.queue = queue;
      r.task_name = "t";
    }
    auto jobs = db().enqueue_batch(std::move(requests));
    EXPECT_TRUE(jobs.ok()) << jobs.error().message();
    std::vector<std::string> ids;
    if (jobs.ok()) {
      for (const Job& j : jobs.value()) ids.push_back(j.id);
    }
    return ids;
  }

  std::string scalar(const std::string& sql) const {
    PgDirect direct(schema_->name());
    testing_util::Rows r = direct.rows(sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "";
    return *r[0][0];
  }

  // Polls (up to 30 s) until one statement whose text is LIKE `pattern`
  // waits for a lock `holder` holds; false when none came to.
  bool waits_for(PgDirect& holder, const std::string& pattern) const {
    PgDirect watcher(schema_->name());
    const std::string blocked =
        "SELECT COUNT(*) FROM pg_stat_activity WHERE " +
        std::to_string(PQbackendPID(holder.raw())) +
        " = ANY(pg_blocking_pids(pid)) AND query LIKE '" + pattern + "'";
    for (int tries = 0; tries < 3000; ++tries) {
      const testing_util::Rows r = watcher.rows(blocked);
      if (!r.empty() && r[0][0] && *r[0][0] == "1") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Every id claimed once, all archived as complete, nothing left behind.
  void expect_each_done_once(const std::vector<std::string>& enqueued,
                             const std::vector<std::string>& done) const {
    const std::set<std::string> unique(done.begin(), done.end());
    EXPECT_EQ(unique.size(), done.size()) << "a job was claimed twice";
    EXPECT_EQ(unique, std::set<std::string>(enqueued.begin(), enqueued.end()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"),
              std::to_string(enqueued.size()));
  }

  std::optional<PgSchema> schema_;
  std::shared_ptr<StatementHook> hook_;
  // After the schema: closed before it is dropped.
  std::optional<storage::Storage> storage_;
  std::optional<storage::Storage> hooked_;
};

constexpr int kJobs = 2'000;

// Claims and completes in batches until the queue is empty; returns the ids
// it completed, or the first error.
Result<std::vector<std::string>> drain(const storage::Backend& db,
                                       const std::string& owner) {
  std::vector<std::string> done;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        storage::ClaimedBatch batch,
        db.dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt, 16, {},
                                   owner));
    if (batch.jobs.empty()) return done;
    std::vector<CompletedJob> outcomes;
    for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
      const Job& job = batch.jobs[i];
      if (!batch.epochs[i]) return CoreError::storage("claimed twice: " + job.id);
      outcomes.push_back({job.id, "t", Bytes{1}, 1,
                          ClaimFence{owner, job.retry_count, batch.epochs[i]}});
      done.push_back(job.id);
    }
    TOVRIN_TRY(db.complete_batch(outcomes, std::nullopt));
  }
}

TEST_F(PostgresConcurrencyTest, FourThreadsClaimEachJobOnce) {
  const std::vector<std::string> ids = enqueue(kJobs);
  std::vector<std::vector<std::string>> done(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto got = drain(db(), "scheduler-" + std::to_string(t));
      if (got.ok()) {
        done[t] = std::move(got).value();
      } else {
        errors[t] = got.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    EXPECT_FALSE(done[t].empty()) << "thread " << t << " claimed nothing";
    all.insert(all.end(), done[t].begin(), done[t].end());
  }
  expect_each_done_once(ids, all);
}

TEST_F(PostgresConcurrencyTest, TwoProcessesClaimEachJobOnce) {
  const std::vector<std::string> ids = enqueue(kJobs);
  // Each child opens a pool of its own (nothing of the parent's is touched
  // after fork), drains, and writes its ids, one a line, to its pipe.
  struct Child {
    pid_t pid;
    int fd;
  };
  std::vector<Child> children;
  for (int c = 0; c < 2; ++c) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      storage::OpenOptions options;
      options.kind = storage::BackendKind::kPostgres;
      options.db_url = testing_util::pg_url();
      options.schema = schema_->name();
      options.pool_size = 2;
      options.auto_migrate = false;
      auto opened = storage::Storage::open(options);
      if (!opened.ok()) _exit(2);
      auto got = drain(**opened, "scheduler-p" + std::to_string(c));
      if (!got.ok()) _exit(3);
      std::string out;
      for (const std::string& id : got.value()) out += id + "\n";
      for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
        if (n <= 0) _exit(4);
        at += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(fds[1]);
    children.push_back({pid, fds[0]});
  }
  std::vector<std::string> all;
  for (const Child& child : children) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(child.fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(child.fd);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::size_t lines = 0;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos;
         at = nl + 1, ++lines) {
      all.push_back(text.substr(at, nl - at));
    }
    EXPECT_GT(lines, 0u) << "a process claimed nothing";
  }
  expect_each_done_once(ids, all);
}

// A worker process takes a due periodic slot while another transaction
// holds the jobs table, so the insert of the slot's job waits; the worker
// is killed there. Then the next worker's pass must still fire the slot,
// once: the schedule may not have moved without its job.
TEST_F(PostgresConcurrencyTest, AWorkerKilledInsideThePeriodicInsertLeavesTheSlotDue) {
  const std::int64_t slot = now_ms() - 1000;
  const PeriodicEntry e = periodic_entry("0 0 0 1 1 *", slot);
  ASSERT_TRUE(db().register_periodic(e).ok());
  PgDirect locker(schema_->name());
  ASSERT_EQ(locker.exec("BEGIN"), "");
  ASSERT_EQ(locker.exec("LOCK TABLE jobs IN SHARE MODE"), "");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    storage::OpenOptions options;
    options.kind = storage::BackendKind::kPostgres;
    options.db_url = testing_util::pg_url();
    options.schema = schema_->name();
    options.pool_size = 2;
    options.auto_migrate = false;
    auto opened = storage::Storage::open(options);
    if (!opened.ok()) _exit(2);
    scheduler::PeriodicDuty(opened->shared(), std::nullopt).run(now_ms());
    _exit(0);
  }
  // Killed once its insert waits for the lock.
  const bool waiting = waits_for(locker, "%INSERT INTO%jobs%");
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(waiting) << "the worker's insert never waited for the lock";
  ASSERT_EQ(locker.exec("ROLLBACK"), "");

  scheduler::PeriodicDuty(storage_->shared(), std::nullopt).run(now_ms());
  const std::string key = scheduler::periodic_unique_key("p", slot);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE unique_key = '" + key + "'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "1");
  EXPECT_NE(scalar("SELECT next_run FROM periodic_tasks"), std::to_string(slot));
}

// A registration is held inside its upsert (a trigger on the insert waits
// for a lock the test holds) while a worker fires the slot the
// registration computed and that slot's job ends. Let go, the registration
// must leave the moved schedule and its last run: the slot fires once.
TEST_F(PostgresConcurrencyTest,
       ARegistrationHeldInItsUpsertKeepsAFiredSlotFired) {
  const std::int64_t slot = now_ms() - 1000;
  const PeriodicEntry e = periodic_entry("* * * * * *", slot);
  ASSERT_TRUE(db().register_periodic(e).ok());
  PgDirect locker(schema_->name());
  ASSERT_EQ(locker.exec("CREATE FUNCTION hold_registration() RETURNS trigger "
                        "LANGUAGE plpgsql AS $$ BEGIN "
                        "PERFORM pg_advisory_xact_lock(6401); RETURN NEW; "
                        "END $$"),
            "");
  ASSERT_EQ(locker.exec("CREATE TRIGGER hold BEFORE INSERT ON periodic_tasks "
                        "FOR EACH ROW EXECUTE FUNCTION hold_registration()"),
            "");
  ASSERT_EQ(locker.exec("BEGIN"), "");
  ASSERT_EQ(locker.exec("SELECT pg_advisory_xact_lock(6401)"), "");
  // Its next run was computed before the slot came due: the slot itself.
  std::thread registration(
      [&] { EXPECT_TRUE(db().register_periodic(e).ok()); });
  EXPECT_TRUE(waits_for(locker, "%periodic_tasks%"))
      << "the registration never waited for the lock";

  // Both passes run at one instant: the every-second schedule has no
  // other slot due then, however slowly the test runs.
  const std::int64_t at = now_ms();
  scheduler::PeriodicDuty(storage_->shared(), std::nullopt).run(at);
  const std::string fired = scalar("SELECT id FROM jobs");
  ASSERT_FALSE(fired.empty());
  // The slot's job ends: its unique key no longer guards the slot.
  auto cancelled = db().cancel_job(fired, std::nullopt);
  ASSERT_TRUE(cancelled.ok() && *cancelled);
  ASSERT_EQ(locker.exec("ROLLBACK"), "");
  registration.join();

  scheduler::PeriodicDuty(storage_->shared(), std::nullopt).run(at);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "1");
  EXPECT_GT(std::stoll(scalar("SELECT next_run FROM periodic_tasks")), slot);
  // The registration kept the record of the firing.
  EXPECT_EQ(scalar("SELECT last_run FROM periodic_tasks"), std::to_string(at));
}

TEST_F(PostgresConcurrencyTest, LockedRowIsSkippedNotWaitedFor) {
  const std::vector<std::string> ids = enqueue(2);
  // Another transaction holds the first job in dispatch order.
  PgDirect holder(schema_->name());
  ASSERT_EQ(holder.exec("BEGIN"), "");
  ASSERT_EQ(holder.exec("SELECT id FROM jobs WHERE id = '" + ids[0] +
                        "' FOR UPDATE"),
            "");
  std::atomic<bool> done{false};
  std::optional<Result<std::optional<Job>>> got;
  std::thread claimer([&] {
    got.emplace(db().dequeue({"q"}, now_ms(), std::nullopt, {}));
    done = true;
  });
  const bool in_time = wait_for(done, std::chrono::seconds(60));
  // A claimer that waits is freed by the rollback; the test fails anyway.
  ASSERT_EQ(holder.exec("ROLLBACK"), "");
  claimer.join();
  ASSERT_TRUE(in_time) << "the claim waited for the locked row";
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message();
  ASSERT_TRUE(got->value().has_value());
  EXPECT_EQ(got->value()->id, ids[1]);
  // Released, the row is claimable again.
  auto next = db().dequeue({"q"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(next.ok() && next.value().has_value());
  EXPECT_EQ(next.value()->id, ids[0]);
}

// Another session holds one job's row for longer than any outcome waits:
// the outcomes of that job fail (retryable, busy), every other job
// completes, and the held job completes once its row is free.
TEST_F(PostgresConcurrencyTest, ARowHeldElsewhereFailsOnlyItsOwnOutcome) {
  enqueue(3);
  auto claimed =
      db().dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt, 3, {}, "w1");
  ASSERT_TRUE(claimed.ok() && claimed.value().jobs.size() == 3);
  std::vector<CompletedJob> outcomes;
  for (std::size_t i = 0; i < 3; ++i) {
    const Job& job = claimed.value().jobs[i];
    outcomes.push_back({job.id, "t", Bytes{1}, 1,
                        ClaimFence{"w1", 0, claimed.value().epochs[i]}});
  }
  const std::string held = outcomes[0].job_id;
  PgDirect holder(schema_->name());
  ASSERT_EQ(holder.exec("BEGIN"), "");
  ASSERT_EQ(holder.exec("SELECT id FROM jobs WHERE id = '" + held +
                        "' FOR UPDATE"),
            "");

  std::atomic<bool> done{false};
  std::vector<Status> answers;
  std::thread completer([&] {
    answers.push_back(db().complete_batch(outcomes, std::nullopt));
    for (const CompletedJob& c : outcomes) {
      answers.push_back(
          db().complete_job(c.job_id, c.result, std::nullopt, c.fence));
    }
    answers.push_back(db().retry_job(held, now_ms(), std::nullopt,
                                     outcomes[0].fence));
    done = true;
  });
  const bool in_time = wait_for(done, std::chrono::seconds(60));
  // A completer that waits is freed by the rollback; the test fails anyway.
  ASSERT_EQ(holder.exec("ROLLBACK"), "");
  completer.join();
  ASSERT_TRUE(in_time) << "an outcome waited for the held row";
  ASSERT_EQ(answers.size(), 5u);
  // The batch, the held job's completion and its retry: refused, busy.
  for (std::size_t i : {0u, 1u, 4u}) {
    ASSERT_FALSE(answers[i].ok()) << i;
    EXPECT_EQ(answers[i].error().cause(), StorageCause::kBusy) << i;
    EXPECT_TRUE(answers[i].error().retryable()) << i;
  }
  EXPECT_TRUE(answers[2].ok()) << answers[2].error().message();
  EXPECT_TRUE(answers[3].ok()) << answers[3].error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "2");
  // Free again, the held job completes under its fence.
  Status late = db().complete_job(held, Bytes{1}, std::nullopt,
                                  outcomes[0].fence);
  EXPECT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "3");
}

// The old attempt's completion reads the job (and, fenced, its claim); a
// rival then requeues the job and claims it afresh. Whichever commits
// first, the requeued job must not be archived by the old attempt.
TEST_F(PostgresConcurrencyTest, CompleteRacingARequeueNeverArchivesTheRequeuedJob) {
  struct Case {
    const char* name;
    bool fenced;
    const char* after;  // the completion's read after which the rival runs
  };
  for (const Case& c : {Case{"fenced", true, "execution_claims"},
                        Case{"unfenced", false, "SELECT"}}) {
    SCOPED_TRACE(c.name);
    const std::string id = enqueue(1).front();
    auto first = db().dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt, 1,
                                              {}, "w1");
    ASSERT_TRUE(first.ok() && first.value().jobs.size() == 1);
    const std::optional<std::int64_t> epoch = first.value().epochs[0];

    std::atomic<bool> rival_done{false};
    bool requeued = false;
    std::optional<std::thread> rival;
    hook_->arm(c.after, [&](Session&) {
      rival.emplace([&] {
        auto r = db().requeue_job(id, now_ms());
        requeued = r.ok() && r.value();
        if (requeued) {
          db().dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w2")
              .ignore_error();
        }
        rival_done = true;
      });
      // Long enough for a rival that is not held back to finish.
      wait_for(rival_done, std::chrono::milliseconds(500));
    });
    std::optional<ClaimFence> fence;
    if (c.fenced) fence = ClaimFence{"w1", 0, epoch};
    Status completed = hooked().complete_job(id, Bytes{1}, std::nullopt, fence);
    ASSERT_TRUE(rival.has_value()) << "the hook never ran";
    rival->join();

    const std::string archived =
        scalar("SELECT COUNT(*) FROM archived_jobs WHERE id = '" + id + "'");
    if (requeued) {
      EXPECT_FALSE(completed.ok());
      EXPECT_EQ(archived, "0") << "the requeued job was archived";
      EXPECT_EQ(scalar("SELECT status FROM jobs WHERE id = '" + id + "'"), "1");
    } else {
      EXPECT_TRUE(completed.ok()) << completed.error().message();
      EXPECT_EQ(archived, "1");
    }
    completed.ignore_error();
  }
}

// The dependent's enqueue has checked its dependency when a rival cancels
// that dependency. The cancel must wait for the enqueue to commit, so its
// cascade sees the new dependent; otherwise the dependent would wait
// forever on a dependency that can never complete.
TEST_F(PostgresConcurrencyTest, EnqueueRacingACancelOfItsDependencyIsCascaded) {
  const std::string dependency = enqueue(1).front();
  std::atomic<bool> rival_done{false};
  bool rival_waited = false;
  std::optional<Result<bool>> cancelled;
  std::optional<std::thread> rival;
  hook_->arm("FROM \"jobs\" WHERE (\"jobs\".\"id\" = $1) LIMIT", [&](Session&) {
    rival.emplace([&] {
      cancelled.emplace(db().cancel_job(dependency, std::nullopt));
      rival_done = true;
    });
    rival_waited = !wait_for(rival_done, std::chrono::milliseconds(300));
  });
  NewJob dependent;
  dependent.queue = "q";
  dependent.task_name = "t";
  dependent.depends_on = {dependency};
  auto enqueued = hooked().enqueue(std::move(dependent));
  ASSERT_TRUE(rival.has_value()) << "the hook never ran";
  rival->join();
  ASSERT_TRUE(enqueued.ok()) << enqueued.error().message();
  ASSERT_TRUE(cancelled.has_value() && cancelled->ok());
  EXPECT_TRUE(cancelled->value());
  EXPECT_TRUE(rival_waited) << "the cancel did not wait for the enqueue";
  // The dependent was cancelled with its dependency: nothing is left pending.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 0"), "0");
}

TEST_F(PostgresConcurrencyTest, RacingDebouncedEnqueuesOfOneKeyLeaveOneJob) {
  // Every thread walks the same keys in the same order, so each key's first
  // enqueue, the one that finds no window and inserts, is raced.
  constexpr int kThreads = 6;
  constexpr int kKeys = 60;
  DebounceOptions opts{.window_ms = 60'000, .max_wait_ms = 600'000};
  std::atomic<int> ready{0};
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        NewJob r;
        r.queue = "q";
        r.task_name = "t";
        r.debounce_key = "key-" + std::to_string(k);
        auto job = db().enqueue_debounced(r, opts);
        if (!job.ok()) {
          errors[t] = job.error().message();
          return;
        }
        seen[t].push_back(job.value().id);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    // Every enqueue of a key answered with the key's one window job.
    ASSERT_EQ(seen[t].size(), seen[0].size());
    int differing = 0;
    for (std::size_t k = 0; k < seen[t].size(); ++k) {
      differing += seen[t][k] != seen[0][k] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0) << "thread " << t;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), std::to_string(kKeys));
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT debounce_key) FROM jobs"),
            std::to_string(kKeys));
}

TEST_F(PostgresConcurrencyTest, ConnectionLostInsideATransactionIsRetired) {
  const std::string id = enqueue(1).front();
  auto claimed =
      db().dequeue_and_claim_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w1");
  ASSERT_TRUE(claimed.ok() && claimed.value().jobs.size() == 1);
  // The server ends the completion's connection after its first read.
  hook_->arm("SELECT", [&](Session& s) {
    auto& conn = static_cast<storage::postgres::PgConnection&>(
        storage::sqlops::innermost(s));
    PgDirect killer(schema_->name());
    killer.exec("SELECT pg_terminate_backend(" +
                std::to_string(PQbackendPID(conn.handle())) + ")");
  });
  Status lost = hooked().complete_job(id, Bytes{1}, std::nullopt);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().is_storage());
  EXPECT_TRUE(lost.error().retryable()) << lost.error().message();
  EXPECT_NE(lost.error().message().find("connection"), std::string::npos)
      << lost.error().message();
  const std::string url = testing_util::pg_url();
  EXPECT_EQ(lost.error().message().find(url), std::string::npos);
  // Nothing was applied, and the next call gets a live connection.
  EXPECT_EQ(scalar("SELECT status FROM jobs WHERE id = '" + id + "'"), "1");
  Status again = hooked().complete_job(id, Bytes{1}, std::nullopt);
  EXPECT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "1");
}

}  // namespace
}  // namespace tovrin
