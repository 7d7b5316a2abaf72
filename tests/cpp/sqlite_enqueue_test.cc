// SPDX-License-Identifier: Apache-2.0
// Enqueue on the SQLite backend: rows written, dependency checks, batches
// all or nothing, unique keys and debounced enqueue.
#include <gtest/gtest.h>

#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using testing_util::must;

// Exercises the enqueue calls of the SQLite backend and checks the outcome both in the returned
// jobs and with raw SQL on the tables. Tests start from request(), change the fields they are
// about, and store the result through put() or through a db() call whose refusal they inspect.
// Running, finished, cancelled and claimed jobs are reached through dequeue, complete_job,
// cancel_job and claim_execution, so the order of those calls is part of the setup. Jobs go to the
// queue 'default' unless request() is given a name.
class SqliteEnqueueTest : public testing_util::SqliteBackendTest {
 protected:
  // The count comes back as text, so callers compare it with "120" and not with 120.
  std::string count(const std::string& table) const {
    return scalar("SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(SqliteEnqueueTest, WritesJobRowAndDependencyRows) {
  Job dep = put(request());
  NewJob r = request();
  // The same id twice gives two dependency rows: duplicates are stored as given, not merged.
  r.depends_on = {dep.id, dep.id};
  r.notes = R"({"topic":"t","subscription":"s"})";
  Job job = put(r);
  EXPECT_TRUE(job.has_deps);
  EXPECT_FALSE(dep.has_deps);
  EXPECT_EQ(rows("SELECT topic, subscription_name, has_deps FROM jobs WHERE id='" +
                 job.id + "'"),
            (testing_util::Rows{{"t", "s", "1"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_dependencies WHERE job_id='" +
                   job.id + "'"),
            "2");
  auto back = must(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(back);
  // Compares the whole job, so a field that enqueue returns but does not store, or stores
  // differently, fails here.
  EXPECT_EQ(*back, job);

  // Both columns need string values: a numeric subscription leaves topic NULL as well, although
  // topic alone is a valid string.
  r.notes = R"({"topic":"t","subscription":5})";
  r.depends_on.clear();
  Job other = put(r);
  EXPECT_EQ(rows("SELECT topic, subscription_name FROM jobs WHERE id='" +
                 other.id + "'"),
            (testing_util::Rows{{std::nullopt, std::nullopt}}));
}

// A dependency may be pending, running or complete, but must lie in the same namespace as the new
// job. No namespace is a namespace of its own here, not a wildcard: a job without one cannot
// depend on a job in "tenant", nor the other way round.
TEST_F(SqliteEnqueueTest, DependencyRulesAcrossTablesAndNamespaces) {
  Job pending = put(request());
  Job running_src = put(request("run"));
  // Each state has its own queue name, so this dequeue can take only the job meant to run and
  // leaves the one in 'default' pending.
  Job running = *must(db().dequeue({"run"}, now_ms(), std::nullopt, {}));
  ASSERT_EQ(running.id, running_src.id);
  Job done_src = put(request("done"));
  Job done = *must(db().dequeue({"done"}, now_ms(), std::nullopt, {}));
  must(db().complete_job(done.id, std::nullopt, std::nullopt));
  Job cancelled = put(request());
  ASSERT_TRUE(must(db().cancel_job(cancelled.id, std::nullopt)));
  NewJob ns_req = request();
  ns_req.namespace_ = "tenant";
  Job in_ns = put(ns_req);

  struct Case {
    std::string dep;
    std::optional<std::string> ns;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {pending.id, std::nullopt, true},
      {running.id, std::nullopt, true},
      {done_src.id, std::nullopt, true},  // complete, archived
      {cancelled.id, std::nullopt, false},
      {"no-such-job", std::nullopt, false},
      {in_ns.id, std::nullopt, false},
      {pending.id, "tenant", false},
      {in_ns.id, "tenant", true},
  };
  for (const Case& c : cases) {
    NewJob r = request("deps");
    r.depends_on = {c.dep};
    r.namespace_ = c.ns;
    auto got = db().enqueue(r);
    EXPECT_EQ(got.ok(), c.accepted) << c.dep;
    if (!got.ok()) {
      // A missing id, a cancelled job and a job of another namespace give the same message, so a
      // caller cannot tell them apart by it.
      EXPECT_EQ(got.error().message(),
                "dependency not found: dependency not found or already "
                "dead/cancelled");
    }
  }
  // Four of the eight cases are accepted: pending, running, complete, and the one inside "tenant".
  // The refused ones must leave no row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue='deps'"), "4");
}

TEST_F(SqliteEnqueueTest, BatchIsAllOrNothing) {
  std::vector<NewJob> bad(3, request());
  // The bad item comes last, so the two valid ones before it would remain in the table if the
  // batch kept what it had already written.
  bad[2].depends_on = {"missing"};
  EXPECT_FALSE(db().enqueue_batch(bad).ok());
  EXPECT_EQ(count("jobs"), "0");

  std::vector<NewJob> many(120, request());
  auto jobs = must(db().enqueue_batch(many));
  ASSERT_EQ(jobs.size(), 120u);
  EXPECT_EQ(count("jobs"), "120");
  // An empty batch is a success with no jobs, not an error.
  EXPECT_TRUE(must(db().enqueue_batch({})).empty());
}

TEST_F(SqliteEnqueueTest, BadOptionsAreRefusedBeforeStorage) {
  NewJob r = request();
  r.timeout_ms = -1;
  auto got = db().enqueue(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "config error: timeout must be non-negative, got -1");
  r = request();
  r.result_ttl_ms = -5;
  // One bad item refuses the whole batch, even behind a valid one. The count below covers this
  // call and the single enqueue above.
  EXPECT_FALSE(db().enqueue_batch({request(), r}).ok());
  EXPECT_EQ(count("jobs"), "0");
}

TEST_F(SqliteEnqueueTest, UniqueReturnsLiveHolderOfSameNamespaceOnly) {
  NewJob r = request();
  r.unique_key = "k";
  // The answer is a pair: the job, and whether it already existed.
  auto [first, existing1] = must(db().enqueue_unique(r));
  EXPECT_FALSE(existing1);
  NewJob again = r;
  again.depends_on = {"missing"};  // not checked when a holder exists
  auto [second, existing2] = must(db().enqueue_unique(again));
  EXPECT_TRUE(existing2);
  EXPECT_EQ(second.id, first.id);

  // The key is held per namespace, so the same key in "tenant" creates a second job.
  NewJob other_ns = r;
  other_ns.namespace_ = "tenant";
  EXPECT_FALSE(must(db().enqueue_unique(other_ns)).second);

  // Running still holds the key; a finished job does not.
  Job running = *must(db().dequeue({"default"}, now_ms(), std::nullopt, {}));
  // The "tenant" job waits on the same queue, so make sure the holder was the one claimed before
  // the steps below rely on it.
  EXPECT_EQ(running.id, first.id);
  EXPECT_TRUE(must(db().enqueue_unique(r)).second);
  must(db().complete_job(first.id, std::nullopt, std::nullopt));
  auto [fresh, existing3] = must(db().enqueue_unique(r));
  EXPECT_FALSE(existing3);
  EXPECT_NE(fresh.id, first.id);

  // Plain enqueue of a held key is refused by the unique index.
  auto dup = db().enqueue(r);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().is_storage());

  // Without a key there is nothing to match, so the call inserts a new job.
  NewJob no_key = request();
  EXPECT_FALSE(must(db().enqueue_unique(no_key)).second);
}

TEST_F(SqliteEnqueueTest, UniqueBatchSeesEarlierItems) {
  NewJob r = request();
  r.unique_key = "same";
  // Answers follow the order of the requests. The second item finds the row the first one has just
  // added in the same call, so three items make two rows.
  auto answers = must(db().enqueue_unique_batch({r, r, request()}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].second);
  EXPECT_TRUE(answers[1].second);
  EXPECT_EQ(answers[1].first.id, answers[0].first.id);
  EXPECT_FALSE(answers[2].second);
  EXPECT_EQ(count("jobs"), "2");
}

TEST_F(SqliteEnqueueTest, DebouncedSlidesOneJobWithinMaxWait) {
  NewJob r = request();
  r.debounce_key = "d";
  r.payload = Bytes{1};
  DebounceOptions opts{.window_ms = 10'000, .max_wait_ms = 30'000};
  Job first = must(db().enqueue_debounced(r, opts));
  EXPECT_GE(first.scheduled_at, first.created_at + 10'000);

  r.payload = Bytes{2};
  const std::int64_t before = now_ms();
  Job second = must(db().enqueue_debounced(r, opts));
  EXPECT_EQ(second.id, first.id);
  EXPECT_GE(second.scheduled_at, before + 10'000);
  // The payload of the first call stays unless replace_payload is set, as it is below.
  EXPECT_EQ(second.payload, Bytes{1});

  // The due time is the earlier of now + window and created_at + max_wait. With created_at 1000
  // and a call at 1005, the window gives 11005 and the cap 11000, so 11000 is stored. That is why
  // an exact value can be expected here.
  DebounceOptions capped{.window_ms = 10'000, .max_wait_ms = 10'000,
                         .replace_payload = true};
  Job third = must(db().enqueue_debounced(r, capped));
  EXPECT_EQ(third.id, first.id);
  EXPECT_EQ(third.scheduled_at, first.created_at + 10'000);
  EXPECT_EQ(third.payload, Bytes{2});
  EXPECT_EQ(count("jobs"), "1");

  // A claimed pending holder is not a target; max_pending 0 then refuses.
  ASSERT_TRUE(must(db().claim_execution(first.id, "w")).has_value());
  // The claim did not change the job's status, so it still counts as pending. With no target left
  // to slide, a new job would be needed, and 1 >= 0 refuses it.
  DebounceOptions full{.window_ms = 1, .max_wait_ms = 1, .max_pending = 0};
  auto refused = db().enqueue_debounced(r, full);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "queue 'default' is full: 1 pending >= max_pending 0");
  Job separate = must(db().enqueue_debounced(r, opts));
  EXPECT_NE(separate.id, first.id);
  // With an unclaimed target, max_pending is not consulted.
  EXPECT_EQ(must(db().enqueue_debounced(r, full)).id, separate.id);

  // Adding the current time to such a window passes the largest allowed instant, so the due time
  // has to stop at kMaxMillis instead of wrapping round.
  DebounceOptions huge{.window_ms = kMaxMillis, .max_wait_ms = kMaxMillis};
  r.debounce_key = "other";
  EXPECT_EQ(must(db().enqueue_debounced(r, huge)).scheduled_at, kMaxMillis);

  r.debounce_key.reset();
  auto invalid = db().enqueue_debounced(r, opts);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(),
            "config error: enqueue_debounced requires a non-empty debounce_key");
}

}  // namespace
}  // namespace tovrin
