// SPDX-License-Identifier: Apache-2.0
// Cancellation, bulk cancellation and the dead-letter move on every
// backend, with the cascade to pending dependents in the same transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using testing_util::Rows;

class StorageCancelTest : public testing_util::StorageTest {
 protected:
  // a <- b <- c (c depends on b, b on a), all pending.
  Result<std::vector<Job>> chain(const std::string& queue = "default") const {
    TOVRIN_ASSIGN_OR_RETURN(Job a, put(request(queue)));
    NewJob rb = request(queue);
    rb.depends_on = {a.id};
    TOVRIN_ASSIGN_OR_RETURN(Job b, put(rb));
    NewJob rc = request(queue);
    rc.depends_on = {b.id};
    TOVRIN_ASSIGN_OR_RETURN(Job c, put(rc));
    return std::vector<Job>{a, b, c};
  }
  Result<std::optional<std::string>> error_of(const std::string& id) const {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, db().get_job(id, std::nullopt));
    if (!job) return CoreError::job_not_found(id);
    return job->error;
  }
};

// These tests arrange with raw SQL dependency edges no operation writes: a
// cycle; they run on the SQL kinds.
class StorageCancelSqlTest : public StorageCancelTest {};

TEST_P(StorageCancelSqlTest, CancelCascadesToPendingDependentsOnly) {
  auto jobs = MUST(chain());
  EXPECT_FALSE(MUST(db().cancel_job(jobs[0].id, "tenant")));
  EXPECT_TRUE(MUST(db().cancel_job(jobs[0].id, std::nullopt)));
  EXPECT_EQ(MUST(status_of(jobs[0].id)), "archived:5");
  for (int i : {1, 2}) {
    EXPECT_EQ(MUST(status_of(jobs[i].id)), "archived:5");
    EXPECT_EQ(MUST(error_of(jobs[i].id)), "dependency cancelled: " + jobs[0].id);
  }
  EXPECT_FALSE(MUST(db().cancel_job(jobs[0].id, std::nullopt)));  // archived
  EXPECT_FALSE(MUST(db().cancel_job("missing", std::nullopt)));

  // A running job in the middle is left alone; the walk goes past it.
  Job a = MUST(put(request("m")));
  Job b_src = MUST(put(request("m")));
  Job running = *MUST(db().dequeue({"m"}, now(), std::nullopt, {}));
  ASSERT_EQ(running.id, a.id);
  EXPECT_FALSE(MUST(db().cancel_job(a.id, std::nullopt)));  // running
  // Dependency edges no enqueue can write: onto a job enqueued later, and
  // so a cycle between a and b_src, with c below a.
  const std::string edge =
      "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ";
  MUST(arrange(edge + "('x1', '" + a.id + "', '" + b_src.id + "')"));
  NewJob rc = request("m");
  rc.depends_on = {a.id};
  Job c = MUST(put(rc));
  MUST(arrange(edge + "('x2', '" + b_src.id + "', '" + a.id + "')"));
  EXPECT_TRUE(MUST(db().cancel_job(b_src.id, std::nullopt)));
  EXPECT_EQ(MUST(status_of(a.id)), "live:1");
  EXPECT_EQ(MUST(status_of(c.id)), "archived:5");
  EXPECT_EQ(MUST(error_of(c.id)), "dependency cancelled: " + b_src.id);
}

TEST_P(StorageCancelTest, DeadLetterMoveWritesEntryAndCancelsDependents) {
  auto jobs = MUST(chain("q"));
  NewJob meta = request("solo");
  meta.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"origin-1"})";
  meta.notes = R"({"topic":"t","subscription":"s"})";
  Job solo = MUST(put(meta));

  Job running = *MUST(db().dequeue({"q"}, now(), std::nullopt, {}));
  ASSERT_EQ(running.id, jobs[0].id);
  MUST(db().move_to_dlq(running, "boom", std::nullopt, false));
  EXPECT_EQ(MUST(status_of(running.id)), "archived:4");
  EXPECT_EQ(MUST(error_of(running.id)), "boom");
  for (int i : {1, 2}) {
    EXPECT_EQ(MUST(error_of(jobs[i].id)), "dependency failed: " + running.id);
  }
  auto dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].original_job_id, running.id);
  EXPECT_EQ(dead[0].dlq_retry_count, 0);
  EXPECT_EQ(dead[0].origin_job_id, running.id);
  // The listings leave out shed and the job's metadata.
  const std::string columns =
      "SELECT CAST(shed AS INTEGER), job_metadata, topic, subscription_name "
      "FROM dead_letter WHERE original_job_id = ";
  if (has_sql()) {
    EXPECT_EQ(peek(columns + "'" + running.id + "'"),
              (Rows{{"0", std::nullopt, std::nullopt, std::nullopt}}));
  }

  MUST(db().move_to_dlq(solo, "shed", R"({"shed":true})", true));
  dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 2u);
  const DeadJobEntry& entry =
      dead[0].original_job_id == solo.id ? dead[0] : dead[1];
  EXPECT_EQ(entry.original_job_id, solo.id);
  EXPECT_EQ(entry.dlq_retry_count, 2);
  EXPECT_EQ(entry.origin_job_id, "origin-1");
  EXPECT_EQ(entry.metadata, R"({"shed":true})");
  if (has_sql()) {
    EXPECT_EQ(peek(columns + "'" + solo.id + "'"),
              (Rows{{"1", *meta.metadata, "t", "s"}}));
  }

  // A job that is no longer live gets no second dead letter.
  MUST(db().move_to_dlq(solo, "again", std::nullopt, false));
  EXPECT_EQ(MUST(db().dead_letters(10, 0, std::nullopt)).size(), 2u);
}

TEST_P(StorageCancelTest, MarkCancelledAndBulkCancellation) {
  auto jobs = MUST(chain());
  Job running = *MUST(db().dequeue({"default"}, now(), std::nullopt, {}));
  MUST(db().mark_cancelled(running.id, "tenant"));  // other namespace
  EXPECT_EQ(MUST(status_of(running.id)), "live:1");
  MUST(db().mark_cancelled(running.id, std::nullopt));
  EXPECT_EQ(MUST(error_of(running.id)), "cancelled by request");
  EXPECT_EQ(MUST(status_of(jobs[2].id)), "archived:5");
  // No live job (archived now, or never stored): Redis answers "job not
  // found"; the SQL backends answer success and write nothing.
  for (const std::string& gone : {running.id, std::string("missing")}) {
    if (is_redis()) {
      CoreError e = MUST_FAIL(db().mark_cancelled(gone, std::nullopt));
      EXPECT_EQ(e.message(), "job not found: " + gone);
    } else {
      MUST(db().mark_cancelled(gone, std::nullopt));
    }
  }
  EXPECT_EQ(MUST(error_of(running.id)), "cancelled by request");

  std::vector<NewJob> expiring(1000, request("exp"));
  for (NewJob& r : expiring) r.expires_at = 10;
  MUST(db().enqueue_batch(expiring));
  NewJob dependent = request("exp");
  MUST(db().enqueue_batch({dependent}));
  EXPECT_EQ(MUST(db().expire_pending_jobs(11)), 1000u);
  std::size_t expired = 0;
  for (const Job& j : MUST(db().list_archived(2000, 0, std::nullopt))) {
    expired += j.error == "expired" ? 1 : 0;
  }
  EXPECT_EQ(expired, 1000u);

  for (int i = 0; i < 3; ++i) MUST(put(request("p", "task-x")));
  Job busy = *MUST(db().dequeue({"p"}, now(), std::nullopt, {}));
  EXPECT_EQ(MUST(db().revoke_task("task-x")), 2u);
  EXPECT_EQ(MUST(status_of(busy.id)), "live:1");
  EXPECT_EQ(MUST(db().purge_queue("exp")), 1u);
  EXPECT_EQ(MUST(db().purge_queue("exp")), 0u);
}

// A bulk cancel racing dequeues: each job is started or cancelled, never
// both, and the count answered is what was cancelled. A job a worker
// started in the middle of the bulk cancel is not archived under it.
TEST_P(StorageCancelTest, BulkCancelRacingDequeueCancelsOnlyJobsThatNeverStarted) {
  constexpr int kJobs = 300;
  constexpr int kRounds = 3;
  // The jobs expire at `due`: a dequeue at `due` still starts them, the
  // expiry sweep at due + 1 cancels them.
  const std::int64_t due = now();
  struct Case {
    const char* name;
    std::function<Result<std::uint64_t>(const storage::Backend&)> cancel;
  };
  const Case cases[] = {
      {"purge_queue",
       [](const storage::Backend& b) { return b.purge_queue("mix"); }},
      {"revoke_task",
       [](const storage::Backend& b) { return b.revoke_task("mixed"); }},
      {"expire_pending_jobs",
       [due](const storage::Backend& b) {
         return b.expire_pending_jobs(due + 1);
       }},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      MUST(clear_data());
      std::vector<NewJob> requests(kJobs, request("mix", "mixed"));
      for (NewJob& r : requests) r.expires_at = due;
      MUST(db().enqueue_batch(std::move(requests)));
      std::atomic<int> started{0};
      std::atomic<int> ready{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
          ready.fetch_add(1);
          for (;;) {
            auto j = db().dequeue({"mix"}, due, std::nullopt, {});
            if (!j.ok()) ADD_FAILURE() << j.error().message();
            if (!j.ok() || !j->has_value()) return;
            started.fetch_add(1);
          }
        });
      }
      while (ready.load() < 4) std::this_thread::yield();
      auto cancelled = c.cancel(db());
      for (std::thread& t : workers) t.join();
      ASSERT_TRUE(cancelled.ok()) << cancelled.error().message();
      const storage::QueueStats s = MUST(db().stats_by_queue("mix", std::nullopt));
      EXPECT_EQ(s.pending, 0);
      EXPECT_EQ(s.running, started.load());
      EXPECT_EQ(s.cancelled, static_cast<std::int64_t>(*cancelled));
      EXPECT_EQ(s.running + s.cancelled, kJobs);
    }
  }
}

// An enqueue of a dependent racing the cancel of its dependency, in every
// enqueue form: the dependent is refused or cancelled by the cascade,
// never left Pending behind a cancelled dependency.
TEST_P(StorageCancelTest, EnqueueRacingACancelNeverLeavesAPendingDependent) {
  // The SQL engines order the two on the dependency's row (SQLite by its
  // write lock): a few rounds go through their paths. On Redis the insert
  // and the cancel meet only inside the scripts, and a round catches an
  // enqueue between its check and its write only now and then.
  const int rounds = is_redis() ? 40 : 4;
  constexpr int kEnqueuers = 4;
  constexpr int kMostPerRound = 200;
  using Enqueue = std::function<Result<Job>(const storage::Backend&, NewJob)>;
  const std::pair<const char*, Enqueue> forms[] = {
      {"plain",
       [](const storage::Backend& b, NewJob r) { return b.enqueue(std::move(r)); }},
      {"unique",
       [](const storage::Backend& b, NewJob r) -> Result<Job> {
         r.unique_key = testing_util::random_hex(8);
         TOVRIN_ASSIGN_OR_RETURN(auto got, b.enqueue_unique(std::move(r)));
         return got.first;
       }},
      {"debounced",
       [](const storage::Backend& b, NewJob r) {
         r.debounce_key = testing_util::random_hex(8);
         DebounceOptions options;
         options.window_ms = 1000;
         options.max_wait_ms = 1000;
         return b.enqueue_debounced(std::move(r), options);
       }},
  };
  for (const auto& form : forms) {
    const char* name = form.first;
    const Enqueue& enqueue = form.second;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      Job root = MUST(put(request("race")));
      // Enqueuers keep going until the cancel is over (a bounded number of
      // times), so some enqueue is caught between its check and its write.
      std::vector<std::vector<std::string>> enqueued(kEnqueuers);
      std::atomic<int> ready{0};
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kEnqueuers; ++t) {
        threads.emplace_back([&, t] {
          ready.fetch_add(1);
          int n = 0;
          do {
            NewJob r = request("race");
            r.depends_on = {root.id};
            auto j = enqueue(db(), std::move(r));
            if (j.ok()) {
              enqueued[t].push_back(j->id);
            } else {
              EXPECT_TRUE(j.error().is(ErrorKind::kDependencyNotFound))
                  << j.error().message();
            }
          } while (!stop.load() && ++n < kMostPerRound);
        });
      }
      while (ready.load() < kEnqueuers) std::this_thread::yield();
      auto cancelled = db().cancel_job(root.id, std::nullopt);
      stop.store(true);
      for (std::thread& t : threads) t.join();
      ASSERT_TRUE(cancelled.ok() && cancelled.value());
      // Cancelled (and so archived): the cascade reached it.
      for (const std::vector<std::string>& ids : enqueued) {
        for (const std::string& id : ids) {
          std::optional<Job> job = MUST(db().get_job(id, std::nullopt));
          ASSERT_TRUE(job) << id;
          ASSERT_EQ(job->status, JobStatus::kCancelled) << id;
        }
      }
    }
    EXPECT_EQ(MUST(db().stats_by_queue("race", std::nullopt)).pending, 0);
  }
}

TOVRIN_ALL_BACKENDS(StorageCancelTest);
TOVRIN_SQL_BACKENDS(StorageCancelSqlTest);

}  // namespace
}  // namespace tovrin
