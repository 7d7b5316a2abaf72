// SPDX-License-Identifier: Apache-2.0
// The dead-letter store on every backend: the retried job and its
// metadata, a full die-retry-die round trip, racing and namespaced retries,
// the listings with their keyset cursor, the purge by task and the
// automatic-retry candidates.
#include <atomic>
#include <limits>
#include <thread>

#include "core/storage/dlq_metadata.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

// Entries are planted straight into the dead-letter store, so a test picks their ids, times and
// counts itself. Only the round-trip and saturation tests reach the store by letting a claimed job
// die.
class StorageDeadLettersTest : public testing_util::StorageTest {
 protected:
  // The values are chosen to differ from each other, so a field copied from the wrong place shows:
  // retry_count 3, max_retries 4, priority 7. Namespace, both metadata fields, origin_job_id, shed
  // and dlq_retry_count keep their defaults, and a test sets those it is about.
  DeadJobEntry entry(const std::string& id, std::int64_t failed_at) const {
    DeadJobEntry e;
    e.id = id;
    e.original_job_id = "orig-" + id;
    e.queue = "q";
    e.task_name = "t";
    e.payload = Bytes{1, 2, 3};
    e.error = "boom";
    e.retry_count = 3;
    e.failed_at = failed_at;
    e.priority = 7;
    e.max_retries = 4;
    e.timeout_ms = 9000;
    return e;
  }
  // Writes the entry alone: no job "orig-..." exists behind it, which is why the tests can count
  // all_jobs() as the jobs made by retries.
  Status put_dead(const DeadJobEntry& e) const { return insert_dead_letters({e}); }
  Result<std::optional<std::string>> metadata_of(const std::string& job_id) const {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            db().get_job(job_id, std::nullopt));
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. A missing job is recorded as a failure and then answered as no metadata.
    EXPECT_TRUE(job.has_value());
    return job ? job->metadata : std::nullopt;
  }
  // Keeps the order of the listing, so comparing the result with a vector checks the order as well
  // as the members.
  static std::vector<std::string> ids(const std::vector<DeadJobEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  }
};

TEST_P(StorageDeadLettersTest, RetriedJobCarriesTheEntryAndTheReservedMetadata) {
  DeadJobEntry e = entry("d1", 100);
  e.job_metadata = R"({"a":1})";
  e.metadata = R"({"codel":true})";
  e.namespace_ = "ns";
  e.result_ttl_ms = 5000;
  MUST(put_dead(e));
  const std::string id = MUST(db().retry_dead("d1", std::nullopt));
  auto job = MUST(db().get_job(id, std::nullopt));
  ASSERT_TRUE(job.has_value());
  // Compared as text, so the key order and the lack of spaces matter. The entry's count of 0
  // becomes 1, the origin falls back to original_job_id as origin_job_id is unset, and "codel" is
  // absent because job_metadata, when present, is used instead of metadata.
  EXPECT_EQ(job->metadata,
            R"({"__dlq_retry_count":1,"__origin_job_id":"orig-d1","a":1})");
  EXPECT_EQ(job->status, JobStatus::kPending);
  // The entry died with retry_count 3; the new job starts with its full allowance of attempts.
  EXPECT_EQ(job->retry_count, 0);
  EXPECT_EQ(job->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(job->priority, 7);
  EXPECT_EQ(job->max_retries, 4);
  EXPECT_EQ(job->timeout_ms, 9000);
  EXPECT_EQ(job->result_ttl_ms, 5000);
  EXPECT_EQ(job->namespace_, "ns");
  EXPECT_FALSE(job->error.has_value());
  EXPECT_TRUE(MUST(db().dead_letters(100, 0, std::nullopt)).empty());
  // Once gone, a second retry creates nothing.
  EXPECT_EQ(MUST_FAIL(db().retry_dead("d1", std::nullopt)).message(),
            "job not found: d1");
  EXPECT_EQ(MUST(all_jobs()).size(), 1u);
}

TEST_P(StorageDeadLettersTest, MetadataSourceAndOriginFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> job_metadata, metadata, origin;
    std::string expected;
  } cases[] = {
      {"metadata used without job_metadata", std::nullopt,
       R"({"codel":true})", std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig-x","codel":true})"},
      {"unparsable job_metadata starts empty", "not json", R"({"codel":true})",
       std::nullopt, R"({"__dlq_retry_count":1,"__origin_job_id":"orig-x"})"},
      {"empty origin falls back to the metadata's", R"({"__origin_job_id":"j0"})",
       std::nullopt, "", R"({"__dlq_retry_count":1,"__origin_job_id":"j0"})"},
      {"column origin wins", R"({"__origin_job_id":"j0"})", std::nullopt, "o1",
       R"({"__dlq_retry_count":1,"__origin_job_id":"o1"})"},
  };
  // Every case reuses the id "x". That works because a successful retry removes the entry, leaving
  // the id free for the next insert.
  for (const Case& c : cases) {
    DeadJobEntry e = entry("x", 1);
    e.job_metadata = c.job_metadata;
    e.metadata = c.metadata;
    e.origin_job_id = c.origin;
    MUST(put_dead(e));
    const std::string id = MUST(db().retry_dead("x", std::nullopt));
    EXPECT_EQ(MUST(metadata_of(id)), c.expected) << c.name;
  }
}

TEST_P(StorageDeadLettersTest, DieRetryDieKeepsTheOriginAndCountsTheRoundTrips) {
  NewJob req;
  req.queue = "q";
  req.task_name = "t";
  req.metadata = R"({"k":"v"})";
  const Job first = MUST(db().enqueue(req));
  // Claiming one millisecond ahead of the clock makes a job scheduled for the present moment due.
  auto running = MUST(db().dequeue({"q"}, now() + 1, std::nullopt, {}));
  ASSERT_TRUE(running.has_value());
  MUST(db().move_to_dlq(*running, "boom", std::nullopt, false));
  auto dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);

  const std::string retried = MUST(db().retry_dead(dead[0].id, std::nullopt));
  // The retried job runs again, with the metadata it was given.
  auto again = MUST(db().dequeue({"q"}, now() + 1, std::nullopt, {}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, retried);
  EXPECT_EQ(again->metadata,
            R"({"__dlq_retry_count":1,"__origin_job_id":")" + first.id +
                R"(","k":"v"})");
  // The origin is read from the metadata, not from the job's own id, which is new after each
  // retry. This is how the next death still finds the first job.
  EXPECT_EQ(origin_job_id(*again), first.id);
  MUST(db().move_to_dlq(*again, "boom again", std::nullopt, false));
  dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  // The count travels in the job's metadata while no entry exists: the retry wrote 1 there, and
  // the second death copies it to the new entry. original_job_id names the job that just died,
  // origin_job_id the first of the chain.
  EXPECT_EQ(dead[0].dlq_retry_count, 1);
  EXPECT_EQ(dead[0].origin_job_id, first.id);
  EXPECT_EQ(dead[0].original_job_id, retried);
}

TEST_P(StorageDeadLettersTest, RacingRetriesOfOneEntryMakeOneJob) {
  for (int i = 0; i < 10; ++i) MUST(put_dead(entry("r" + std::to_string(i), i)));
  // The threads only count, and the checks wait until after the join. Of the 40 calls, 10 must
  // win; with no other errors, the remaining 30 are not-found answers.
  std::atomic<int> made{0}, not_found{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = db().retry_dead("r" + std::to_string(i), std::nullopt);
        if (r.ok()) {
          ++made;
        } else if (r.error().is_not_found()) {
          ++not_found;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(made.load(), 10);
  EXPECT_EQ(MUST(all_jobs()).size(), 10u);
}

TEST_P(StorageDeadLettersTest, NamespaceRulesOfRetryAndDelete) {
  MUST(put_dead(entry("plain", 1)));
  DeadJobEntry in_ns = entry("inns", 2);
  in_ns.namespace_ = "a";
  MUST(put_dead(in_ns));
  EXPECT_TRUE(MUST_FAIL(db().retry_dead("plain", std::string("a"))).is_not_found());
  EXPECT_TRUE(MUST_FAIL(db().retry_dead("inns", std::string("b"))).is_not_found());
  // A refused call must leave the entry in place, which the delete under the right namespace then
  // confirms. A delete that matches nothing answers false, while a retry answers a not-found
  // error.
  EXPECT_FALSE(MUST(db().delete_dead("inns", std::string("b"))));
  EXPECT_TRUE(MUST(db().delete_dead("inns", std::string("a"))));
  MUST(db().retry_dead("plain", std::nullopt));
  EXPECT_FALSE(MUST(db().delete_dead("plain", std::nullopt)));
}

TEST_P(StorageDeadLettersTest, ListingsPageInFailedAtThenIdOrder) {
  // Two entries share failed_at 200: they page by descending id.
  for (auto [id, at] : {std::pair{"a", 100}, {"b", 200}, {"c", 200}, {"d", 300}}) {
    MUST(put_dead(entry(id, at)));
  }
  DeadJobEntry other_task = entry("e", 50);
  other_task.task_name = "u";
  MUST(put_dead(other_task));
  EXPECT_EQ(ids(MUST(db().dead_letters(10, 0, std::nullopt))).size(), 5u);
  EXPECT_TRUE(MUST(db().dead_letters_after(0, std::nullopt, std::nullopt)).empty());
  std::vector<std::string> seen;
  std::optional<DeadLetterCursor> cursor;
  // The pages are d c, then b a, then e, then an empty one that ends the loop. The first boundary
  // falls between c and b, which share failed_at 200: a cursor holding only the time would skip b
  // or repeat c.
  for (;;) {
    auto page = MUST(db().dead_letters_after(2, cursor, std::nullopt));
    if (page.empty()) break;
    for (const auto& e : page) seen.push_back(e.id);
    cursor = DeadLetterCursor{page.back().failed_at, page.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "c", "b", "a", "e"}));
  // A negative offset skips nothing, so all four entries of task "t" come back.
  auto by_task = MUST(db().dead_letters_by_task("t", 10, -5, std::nullopt));
  EXPECT_EQ(ids(by_task).size(), 4u);
  EXPECT_TRUE(MUST(db().dead_letters_by_task("t", 0, 0, std::nullopt)).empty());
  // Summary rows carry no payload.
  EXPECT_TRUE(by_task[0].payload.empty());
  EXPECT_EQ(MUST(db().purge_dead_by_task("t")), 4u);
  EXPECT_EQ(MUST(db().purge_dead_by_task("t")), 0u);
  EXPECT_EQ(ids(MUST(db().dead_letters(10, 0, std::nullopt))),
            std::vector<std::string>{"e"});
}

TEST_P(StorageDeadLettersTest, NegativeLimitListsEveryEntry) {
  for (const char* id : {"a", "b", "c"}) MUST(put_dead(entry(id, 1)));
  // A negative limit means no limit, whereas zero lists nothing.
  EXPECT_EQ(MUST(db().dead_letters(-1, 0, std::nullopt)).size(), 3u);
}

TEST_P(StorageDeadLettersTest, AutoRetryCandidatesFilterEveryRule) {
  auto add = [&](const std::string& id, std::int64_t at, std::int32_t count,
                 bool shed, const std::string& queue,
                 std::optional<std::string> ns) {
    DeadJobEntry e = entry(id, at);
    e.dlq_retry_count = count;
    e.shed = shed;
    e.queue = queue;
    e.namespace_ = std::move(ns);
    return put_dead(e);
  };
  // With cutoff 1000 and cap 2, each entry below the first two breaks a single rule: 1001 is past
  // the cutoff, a count of 2 has reached the cap, and the rest differ in shed, queue or namespace.
  // ok2 is inserted before ok1, so the expected result also shows that the oldest failure comes
  // first.
  MUST(add("ok2", 900, 0, false, "q", std::nullopt));
  MUST(add("ok1", 800, 1, false, "q", std::nullopt));
  MUST(add("too_late", 1001, 0, false, "q", std::nullopt));
  MUST(add("exhausted", 800, 2, false, "q", std::nullopt));
  MUST(add("shed", 800, 0, true, "q", std::nullopt));
  MUST(add("other_queue", 800, 0, false, "p", std::nullopt));
  MUST(add("namespaced", 800, 0, false, "q", "ns"));
  auto got = MUST(db().dlq_auto_retry_candidates(1000, 2, std::nullopt, {"q"}, 50));
  EXPECT_EQ(ids(got), (std::vector<std::string>{"ok1", "ok2"}));
  // An empty queue list selects no queue, not every queue.
  EXPECT_TRUE(
      MUST(db().dlq_auto_retry_candidates(1000, 2, std::nullopt, {}, 50)).empty());
  // The namespace must match exactly: entries without one are not offered to "ns", just as the
  // call without a namespace left "namespaced" out.
  EXPECT_EQ(ids(MUST(db().dlq_auto_retry_candidates(1000, 2, std::string("ns"),
                                                    {"q"}, 50))),
            std::vector<std::string>{"namespaced"});
  EXPECT_EQ(
      MUST(db().dlq_auto_retry_candidates(1000, 2, std::nullopt, {"q"}, 1)).size(),
      1u);
}

TEST_P(StorageDeadLettersTest, RetryCountSaturatesAtItsLargestValue) {
  // An entry at the largest count is retried once more: its job carries
  // the count plus one, and when that job dies its entry keeps the largest
  // count rather than wrapping to a negative one every cap would admit.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  DeadJobEntry e = entry("max", 1);
  e.dlq_retry_count = kMax;
  MUST(put_dead(e));
  MUST(db().retry_dead("max", std::nullopt));
  auto running = MUST(db().dequeue({"q"}, now() + 1, std::nullopt, {}));
  ASSERT_TRUE(running.has_value());
  // The job's metadata now holds 2147483648, one more than the entry's 32-bit count can store, so
  // this move has to clamp it.
  MUST(db().move_to_dlq(*running, "boom", std::nullopt, false));
  auto dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].dlq_retry_count, kMax);
  // The cutoff lies a second ahead, so the time rule is not what empties the list. The cap of
  // 4294967295 is above the stored 2147483647, yet the entry must still count as exhausted.
  EXPECT_TRUE(MUST(db().dlq_auto_retry_candidates(
                       now() + 1000, std::numeric_limits<std::uint32_t>::max(),
                       std::nullopt, {"q"}, 50))
                  .empty());
}

TOVRIN_ALL_BACKENDS(StorageDeadLettersTest);

// Needs no backend, as origin_job_id works on the job alone. Only a non-empty string under the key
// counts; a missing, empty or numeric value, a non-object or unparsable text all give the job's
// own id.
TEST(DlqMetadata, OriginOfAJob) {
  Job job;
  job.id = "self";
  struct Case {
    std::optional<std::string> metadata;
    std::string expected;
  } cases[] = {{std::nullopt, "self"},
               {R"({"__origin_job_id":""})", "self"},
               {R"({"__origin_job_id":"j0"})", "j0"},
               {R"({"__origin_job_id":7})", "self"},
               {"[1]", "self"},
               {"not json", "self"}};
  for (const Case& c : cases) {
    job.metadata = c.metadata;
    EXPECT_EQ(origin_job_id(job), c.expected) << c.metadata.value_or("none");
  }
}

}  // namespace
}  // namespace tovrin::storage
