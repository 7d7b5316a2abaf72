// SPDX-License-Identifier: Apache-2.0
// Enqueue on every backend: the job and its dependency rows, dependency
// checks, batches all or nothing, a chosen id, unique keys and debounced
// enqueue.
#include <gtest/gtest.h>

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using testing_util::Rows;

class StorageEnqueueTest : public testing_util::StorageTest {
 protected:
  // Every job of the queue, live and archived.
  Result<std::vector<Job>> in_queue(const std::string& queue) const {
    return db().list_jobs(std::nullopt, queue, std::nullopt, 1 << 30, 0,
                          std::nullopt);
  }
};

TEST_P(StorageEnqueueTest, WritesJobRowAndDependencyRows) {
  Job dep = MUST(put(request()));
  NewJob r = request();
  r.depends_on = {dep.id, dep.id};
  r.notes = R"({"topic":"t","subscription":"s"})";
  Job job = MUST(put(r));
  EXPECT_TRUE(job.has_deps);
  EXPECT_FALSE(dep.has_deps);
  // A dependency named twice is two rows in SQL, one member of a Redis set.
  const std::vector<std::string> named =
      is_redis() ? std::vector<std::string>{dep.id}
                 : std::vector<std::string>{dep.id, dep.id};
  EXPECT_EQ(MUST(db().get_dependencies(job.id, std::nullopt)), named);
  auto back = MUST(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, job);
  EXPECT_TRUE(back->has_deps);

  r.notes = R"({"topic":"t","subscription":5})";
  r.depends_on.clear();
  Job other = MUST(put(r));
  // The topic columns come from the notes; no operation reads them back.
  if (has_sql()) {
    EXPECT_EQ(peek("SELECT topic, subscription_name FROM jobs WHERE id='" +
                   job.id + "'"),
              (Rows{{"t", "s"}}));
    EXPECT_EQ(peek("SELECT topic, subscription_name FROM jobs WHERE id='" +
                   other.id + "'"),
              (Rows{{std::nullopt, std::nullopt}}));
  }
}

TEST_P(StorageEnqueueTest, DependencyRulesAcrossTablesAndNamespaces) {
  Job pending = MUST(put(request()));
  Job running_src = MUST(put(request("run")));
  Job running = *MUST(db().dequeue({"run"}, now(), std::nullopt, {}));
  ASSERT_EQ(running.id, running_src.id);
  Job done_src = MUST(put(request("done")));
  Job done = *MUST(db().dequeue({"done"}, now(), std::nullopt, {}));
  MUST(db().complete_job(done.id, std::nullopt, std::nullopt));
  Job cancelled = MUST(put(request()));
  ASSERT_TRUE(MUST(db().cancel_job(cancelled.id, std::nullopt)));
  NewJob ns_req = request();
  ns_req.namespace_ = "tenant";
  Job in_ns = MUST(put(ns_req));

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
      EXPECT_EQ(got.error().message(),
                "dependency not found: dependency not found or already "
                "dead/cancelled");
    }
  }
  EXPECT_EQ(MUST(in_queue("deps")).size(), 4u);
}

TEST_P(StorageEnqueueTest, BatchIsAllOrNothing) {
  std::vector<NewJob> bad(3, request());
  bad[2].depends_on = {"missing"};
  MUST_FAIL(db().enqueue_batch(bad));
  EXPECT_TRUE(MUST(all_jobs()).empty());

  std::vector<NewJob> many(120, request());
  auto jobs = MUST(db().enqueue_batch(many));
  ASSERT_EQ(jobs.size(), 120u);
  EXPECT_EQ(MUST(all_jobs()).size(), 120u);
  EXPECT_TRUE(MUST(db().enqueue_batch({})).empty());

  if (!has_sql()) return;
  // One unique key twice, rows in different inserts of the batch: the
  // engine refuses the later row, nothing of the batch stays and the
  // connection serves the next call.
  std::vector<NewJob> twice(70, request());
  twice[3].unique_key = "k";
  twice[66].unique_key = "k";
  EXPECT_TRUE(MUST_FAIL(db().enqueue_batch(twice)).is_unique_violation());
  EXPECT_EQ(MUST(all_jobs()).size(), 120u);
  MUST(db().enqueue(request()));
  EXPECT_EQ(MUST(all_jobs()).size(), 121u);
}

TEST_P(StorageEnqueueTest, AChosenIdIsTheJobsAndNeverTakenTwice) {
  NewJob first = request();
  first.id = "0190c0de-0000-7000-8000-000000000001";
  first.payload = {1};
  EXPECT_EQ(MUST(put(first)).id, *first.id);
  NewJob again = request("other");
  again.id = first.id;
  again.payload = {2};
  MUST_FAIL(put(again));
  // The live job is as it was, and the connection serves the next call.
  std::optional<Job> kept = MUST(db().get_job(*first.id, std::nullopt));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->queue, "default");
  EXPECT_EQ(kept->payload, Bytes{1});
  MUST(put(request()));
  EXPECT_EQ(MUST(all_jobs()).size(), 2u);
}

TEST_P(StorageEnqueueTest, BadOptionsAreRefusedBeforeStorage) {
  NewJob r = request();
  r.timeout_ms = -1;
  EXPECT_EQ(MUST_FAIL(db().enqueue(r)).message(),
            "config error: timeout must be non-negative, got -1");
  r = request();
  r.result_ttl_ms = -5;
  MUST_FAIL(db().enqueue_batch({request(), r}));
  EXPECT_TRUE(MUST(all_jobs()).empty());
}

TEST_P(StorageEnqueueTest, UniqueReturnsLiveHolderOfSameNamespaceOnly) {
  NewJob r = request();
  r.unique_key = "k";
  auto [first, existing1] = MUST(db().enqueue_unique(r));
  EXPECT_FALSE(existing1);
  NewJob again = r;
  again.depends_on = {"missing"};  // not checked when a holder exists
  auto [second, existing2] = MUST(db().enqueue_unique(again));
  EXPECT_TRUE(existing2);
  EXPECT_EQ(second.id, first.id);

  NewJob other_ns = r;
  other_ns.namespace_ = "tenant";
  EXPECT_FALSE(MUST(db().enqueue_unique(other_ns)).second);

  // Running still holds the key; a finished job does not.
  Job running = *MUST(db().dequeue({"default"}, now(), std::nullopt, {}));
  EXPECT_EQ(running.id, first.id);
  EXPECT_TRUE(MUST(db().enqueue_unique(r)).second);
  MUST(db().complete_job(first.id, std::nullopt, std::nullopt));
  auto [fresh, existing3] = MUST(db().enqueue_unique(r));
  EXPECT_FALSE(existing3);
  EXPECT_NE(fresh.id, first.id);

  // Plain enqueue of a held key is refused by the unique index.
  EXPECT_TRUE(MUST_FAIL(db().enqueue(r)).is_storage());

  NewJob no_key = request();
  EXPECT_FALSE(MUST(db().enqueue_unique(no_key)).second);
}

TEST_P(StorageEnqueueTest, UniqueBatchSeesEarlierItems) {
  NewJob r = request();
  r.unique_key = "same";
  auto answers = MUST(db().enqueue_unique_batch({r, r, request()}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].second);
  EXPECT_TRUE(answers[1].second);
  EXPECT_EQ(answers[1].first.id, answers[0].first.id);
  EXPECT_FALSE(answers[2].second);
  EXPECT_EQ(MUST(all_jobs()).size(), 2u);
}

TEST_P(StorageEnqueueTest, DebouncedSlidesOneJobWithinMaxWait) {
  constexpr std::int64_t kStart = 1'000'000;
  clock().set(kStart);
  NewJob r = request();
  r.debounce_key = "d";
  r.payload = Bytes{1};
  DebounceOptions opts{.window_ms = 10'000, .max_wait_ms = 30'000};
  Job first = MUST(db().enqueue_debounced(r, opts));
  EXPECT_EQ(first.created_at, kStart);
  EXPECT_EQ(first.scheduled_at, kStart + 10'000);

  r.payload = Bytes{2};
  clock().advance(1'000);
  Job second = MUST(db().enqueue_debounced(r, opts));
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.scheduled_at, kStart + 1'000 + 10'000);
  EXPECT_EQ(second.payload, Bytes{1});

  DebounceOptions capped{.window_ms = 10'000, .max_wait_ms = 10'000,
                         .replace_payload = true};
  Job third = MUST(db().enqueue_debounced(r, capped));
  EXPECT_EQ(third.id, first.id);
  EXPECT_EQ(third.scheduled_at, first.created_at + 10'000);
  EXPECT_EQ(third.payload, Bytes{2});
  EXPECT_EQ(MUST(all_jobs()).size(), 1u);

  // A claimed pending holder is not a target; max_pending 0 then refuses.
  ASSERT_TRUE(MUST(db().claim_execution(first.id, "w")).has_value());
  DebounceOptions full{.window_ms = 1, .max_wait_ms = 1, .max_pending = 0};
  EXPECT_EQ(MUST_FAIL(db().enqueue_debounced(r, full)).message(),
            "queue 'default' is full: 1 pending >= max_pending 0");
  Job separate = MUST(db().enqueue_debounced(r, opts));
  EXPECT_NE(separate.id, first.id);
  // With an unclaimed target, max_pending is not consulted.
  EXPECT_EQ(MUST(db().enqueue_debounced(r, full)).id, separate.id);

  DebounceOptions huge{.window_ms = kMaxMillis, .max_wait_ms = kMaxMillis};
  r.debounce_key = "other";
  EXPECT_EQ(MUST(db().enqueue_debounced(r, huge)).scheduled_at, kMaxMillis);

  r.debounce_key.reset();
  EXPECT_EQ(MUST_FAIL(db().enqueue_debounced(r, opts)).message(),
            "config error: enqueue_debounced requires a non-empty debounce_key");
}

TEST_P(StorageEnqueueTest, DebouncedMaxPendingCountsOnlyTheJobsNamespace) {
  NewJob plain = request();
  MUST(put(plain));
  plain.namespace_ = "a";
  MUST(put(plain));
  const DebounceOptions capped{
      .window_ms = 1'000, .max_wait_ms = 1'000, .max_pending = 1};
  NewJob r = request();
  r.namespace_ = "b";
  r.debounce_key = "k1";
  // Namespace b holds nothing yet; the jobs of a and of no namespace do
  // not count against it.
  MUST(db().enqueue_debounced(r, capped));
  r.debounce_key = "k2";
  EXPECT_EQ(MUST_FAIL(db().enqueue_debounced(r, capped)).message(),
            "queue 'default' is full: 1 pending >= max_pending 1");
  r.namespace_.reset();
  EXPECT_EQ(MUST_FAIL(db().enqueue_debounced(r, capped)).message(),
            "queue 'default' is full: 1 pending >= max_pending 1");
}

TOVRIN_ALL_BACKENDS(StorageEnqueueTest);

}  // namespace
}  // namespace tovrin
