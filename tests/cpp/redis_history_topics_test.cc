// SPDX-License-Identifier: Apache-2.0
// What only the Redis backend shows of its histories, dead letters,
// periodic tasks and topics: the dead-letter move under racing writers and
// its fence, keyset paging past a removed cursor, scoped purges that step
// over held rows, the periodic slot taken by one of many schedulers,
// stream-id cursors (checked, compared as numbers, never past the end),
// delivery states, the sweep's trims, and names that would reach built-in
// keys. State is arranged with TEST_insert_job and raw commands.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/claim_check.h"
#include "core/storage/redis_backend/pubsub.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage::redis_backend {
namespace {

class RedisHistoryTopicsTest : public testing_util::StorageFixture {
 protected:
  void SetUp() override { open_backend(BackendKind::kRedis); }

  const RedisBackend& redis() const {
    return static_cast<const RedisBackend&>(db());
  }
  const KeySpace& keys() const { return redis().keys(); }

  Job arrange_job(JobStatus status, std::optional<std::string> notes = {}) {
    NewJob r = request("q");
    r.notes = std::move(notes);
    Job job = new_job(std::move(r));
    job.status = status;
    if (status == JobStatus::kRunning) job.started_at = now();
    auto inserted = redis().TEST_insert_job(job);
    EXPECT_TRUE(inserted.ok() && inserted.value());
    return job;
  }
  Reply raw(const Argv& argv) const {
    auto conn = redis().connection();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return Reply{};
    auto r = (*conn.value()).command(argv);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : Reply{};
  }
  Status subscribe(const std::string& topic, const std::string& name,
                   const std::string& mode) const {
    SubEntry s;
    s.topic = topic;
    s.subscription_name = name;
    s.task_name = "t";
    s.queue = "q";
    s.mode = mode;
    s.created_at = now();
    return db().register_subscription(s);
  }
};

TEST_F(RedisHistoryTopicsTest, DeadLetterMoveArchivesExactlyOnceUnderRacers) {
  const std::string tag = R"({"topic":"t","subscription":"s"})";
  const Job job = arrange_job(JobStatus::kRunning, tag);
  raw({"SADD", keys().sub_backlog("running", "t", "s"), job.id});
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Progress updates rewrite the document while the moves WATCH it.
      Status s = i % 2 == 0 ? db().move_to_dlq(job, "boom", std::nullopt, false)
                            : db().update_progress(job.id, 50, std::nullopt);
      if (!s.ok() && !s.error().is_not_found()) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto dead = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].original_job_id, job.id);
  const auto archived = MUST(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ(archived->status, JobStatus::kDead);
  EXPECT_EQ(archived->error, "boom");
  EXPECT_EQ(raw({"EXISTS", keys().job(job.id)}).integer, 0);
  // The delivery counts as dead for its subscription until the entry goes.
  EXPECT_EQ(
      raw({"SISMEMBER", keys().sub_backlog("dead", "t", "s"), job.id}).integer,
      1);
  EXPECT_EQ(raw({"SCARD", keys().sub_backlog("running", "t", "s")}).integer, 0);
  MUST(db().retry_dead(dead[0].id, std::nullopt));
  EXPECT_EQ(raw({"SCARD", keys().sub_backlog("dead", "t", "s")}).integer, 0);
  EXPECT_EQ(raw({"ZCARD", keys().sub_backlog("pending", "t", "s")}).integer, 1);
}

TEST_F(RedisHistoryTopicsTest, DeadLetterMoveHonoursItsFence) {
  const Job job = arrange_job(JobStatus::kRunning);
  raw({"SET", keys().exec_claim(job.id), claim_value("w1", 1, 7)});
  struct Case {
    const char* name;
    ClaimFence fence;
    bool holds;
  } cases[] = {
      {"other owner", {"w2", 0, 7}, false},
      {"other epoch", {"w1", 0, 8}, false},
      {"other attempt", {"w1", 1, 7}, false},
      {"the holder", {"w1", 0, 7}, true},
  };
  for (const Case& c : cases) {
    Status s = db().move_to_dlq(job, "boom", std::nullopt, false, c.fence);
    EXPECT_EQ(s.ok(), c.holds) << c.name;
    if (!s.ok()) {
      EXPECT_TRUE(s.error().is_claim_lost()) << c.name;
    }
    EXPECT_EQ(MUST(db().dead_letters(10, 0, std::nullopt)).size(),
              c.holds ? 1u : 0u)
        << c.name;
  }
  // Gone from the live key space: a fenced move has lost its claim, an
  // unfenced one does nothing.
  EXPECT_TRUE(MUST_FAIL(db().move_to_dlq(job, "again", std::nullopt, false,
                                         ClaimFence{"w1", 0, 7}))
                  .is_claim_lost());
  MUST(db().move_to_dlq(job, "again", std::nullopt, false));
  EXPECT_EQ(MUST(db().dead_letters(10, 0, std::nullopt)).size(), 1u);
}

TEST_F(RedisHistoryTopicsTest, KeysetPagingContinuesPastARemovedCursor) {
  // Ids a..e at one failed_at, f older; the cursor's own entry "c" is gone.
  std::vector<DeadJobEntry> entries;
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
    DeadJobEntry e;
    e.id = id;
    e.original_job_id = id;
    e.queue = "q";
    e.task_name = "t";
    e.failed_at = std::string(id) == "f" ? 100 : 200;
    entries.push_back(e);
  }
  MUST(insert_dead_letters(entries));
  EXPECT_TRUE(MUST(db().delete_dead("c", std::nullopt)));
  auto ids = [](const std::vector<DeadJobEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(MUST(db().dead_letters_after(2, DeadLetterCursor{200, "c"},
                                             std::nullopt))),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(MUST(db().dead_letters_after(5, DeadLetterCursor{200, "c"},
                                             std::nullopt))),
            (std::vector<std::string>{"b", "a", "f"}));
  // An index entry whose document is gone is skipped by the listings and
  // removed by the age purge, which counts it.
  raw({"DEL", keys().dlq("d")});
  EXPECT_EQ(ids(MUST(db().dead_letters(10, 0, std::nullopt))),
            (std::vector<std::string>{"e", "b", "a", "f"}));
  EXPECT_EQ(MUST(db().purge_dead(200)), 5u);
  EXPECT_EQ(raw({"ZCARD", keys().dlq_all()}).integer, 0);
}

TEST_F(RedisHistoryTopicsTest, ScopedPurgesStepOverHeldRowsInOneCall) {
  // More rows of another namespace than a batch reads, before the ones
  // the scope takes: the purge must not stall behind them.
  std::vector<LogEntry> logs;
  std::vector<MetricEntry> metrics;
  for (int i = 0; i < 620; ++i) {
    const std::string id = "x" + std::to_string(1000 + i);
    const std::optional<std::string> ns =
        i < 600 ? std::optional<std::string>("held")
                : std::optional<std::string>("b");
    logs.push_back(
        LogEntry{id, "j", "t", "info", "m", std::nullopt, 1000 + i, ns});
    metrics.push_back(MetricEntry{id, "t", "j", 1, 0, true, 1000 + i, ns});
  }
  MUST(insert_history(logs, metrics, {}));
  raw({"SET", keys().metric("broken"), "{not json"});
  raw({"ZADD", keys().metrics_all(), "1", "broken"});
  raw({"ZADD", keys().metrics_all(), "1", "dangling"});
  const PurgeScope b = PurgeScope::in_namespace("b");
  EXPECT_EQ(MUST(db().purge_task_logs(5000, b)), 20u);
  EXPECT_EQ(MUST(db().purge_metrics(5000, b)), 20u);
  // What no namespace can claim goes with the unowned scope only.
  EXPECT_EQ(
      MUST(db().purge_metrics(5000, PurgeScope::in_namespace(std::nullopt))),
      0u);
  EXPECT_EQ(MUST(db().purge_metrics(5000, PurgeScope::unowned())), 2u);
  EXPECT_EQ(MUST(redis().count_metrics(5000)), 600u);
  EXPECT_EQ(MUST(redis().count_task_logs(5000)), 600u);
  // The per-task and per-job indexes lose what was purged.
  EXPECT_EQ(raw({"ZCARD", keys().metrics_by_task("t")}).integer, 600);
  EXPECT_EQ(raw({"ZCARD", keys().logs_by_job("j")}).integer, 600);
  EXPECT_EQ(MUST(db().purge_metrics(5000, PurgeScope::everything())), 600u);
  EXPECT_EQ(raw({"EXISTS", keys().metrics_by_task("t")}).integer, 0);
}

TEST_F(RedisHistoryTopicsTest, OnePeriodicSlotGoesToOneOfManySchedulers) {
  PeriodicEntry e;
  e.name = "p";
  e.task_name = "t";
  e.cron_expr = "* * * * *";
  e.queue = "q";
  e.next_run = 1000;
  MUST(db().register_periodic(e));
  // Five due slots, each raced by four schedulers.
  std::atomic<int> won{0}, failed{0};
  for (std::int64_t slot = 1000; slot < 6000; slot += 1000) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, slot] {
        NewJob job;
        job.queue = "q";
        job.task_name = "t";
        job.unique_key = "p:" + std::to_string(slot);
        auto r = db().fire_periodic_slot("p", slot, slot, slot + 1000, job);
        if (!r.ok()) {
          ++failed;
        } else if (*r) {
          ++won;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), 5);
  EXPECT_EQ(MUST(all_jobs()).size(), 5u);
  // A pause is not undone by a schedule update, and the due index follows.
  EXPECT_TRUE(MUST(db().set_periodic_enabled("p", false)));
  MUST(db().update_periodic_schedule("p", 6000, 7000));
  EXPECT_TRUE(MUST(db().due_periodic_tasks(kMaxMillis)).empty());
  EXPECT_EQ(raw({"ZCARD", keys().periodic_due()}).integer, 0);
  EXPECT_TRUE(MUST(db().set_periodic_enabled("p", true)));
  EXPECT_EQ(MUST(db().due_periodic_tasks(7000)).size(), 1u);

  // A task named "due" is a task like any other, not the due index.
  e.name = "due";
  MUST(db().register_periodic(e));
  EXPECT_EQ(MUST(db().list_periodic()).size(), 2u);
  EXPECT_EQ(MUST(db().due_periodic_tasks(7000)).size(), 2u);
}

TEST_F(RedisHistoryTopicsTest, CursorsAreStreamIdsComparedAsNumbers) {
  MUST(subscribe("t", "log", "log"));
  for (const char* id : {"5-2", "9-99", "10-0"}) {
    raw({"XADD", keys().topic_stream("t"), id, "payload", "x", "created_at",
         "1"});
  }
  struct Case {
    const char* cursor;
    bool moved;    // when accepted
    bool refused;  // a config error
  } cases[] = {
      {"garbage", false, true}, {"5", false, true},    {"-1-0", false, true},
      {"11-0", false, true},    {"5-2", true, false},  {"5-2", false, false},
      {"9-99", true, false},    {"10-0", true, false}, {"9-99", false, false},
  };
  for (const Case& c : cases) {
    auto r = db().ack_topic_cursor("t", "log", c.cursor);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.cursor;
      EXPECT_TRUE(r.error().is(ErrorKind::kConfig)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.cursor << ": " << r.error().message();
    EXPECT_EQ(*r, c.moved) << c.cursor;
  }
  EXPECT_TRUE(MUST(db().read_topic_messages("t", "log", 10)).empty());
  // No log subscription: nothing to move, whatever the cursor.
  MUST(subscribe("t", "fan", "fanout"));
  EXPECT_FALSE(MUST(db().ack_topic_cursor("t", "fan", "99-0")));
  EXPECT_FALSE(MUST(db().ack_topic_cursor("t", "nobody", "5-2")));
  // A missing stream has no end: every cursor is past it.
  MUST(subscribe("empty", "log", "log"));
  EXPECT_TRUE(MUST_FAIL(db().ack_topic_cursor("empty", "log", "1-0"))
                  .is(ErrorKind::kConfig));
}

TEST_F(RedisHistoryTopicsTest, DeliveryStatesAndAMalformedOne) {
  MUST(subscribe("t", "w", "log"));
  const std::string a =
      MUST(db().append_topic_message("t", Bytes{1}, std::nullopt, std::nullopt,
                                     std::nullopt))
          .id;
  const std::string b =
      MUST(db().append_topic_message("t", Bytes{2}, "m", "n", 77)).id;
  // Only the fields given are written.
  const Reply first = raw({"XRANGE", keys().topic_stream("t"), a, a});
  ASSERT_EQ(first.elements.size(), 1u);
  ASSERT_EQ(first.elements[0].elements.size(), 2u);
  EXPECT_EQ(first.elements[0].elements[1].elements.size(), 4u);
  auto leased = MUST(db().lease_topic_messages("t", "w", 5, 1000, 100));
  ASSERT_EQ(leased.size(), 2u);
  EXPECT_EQ(leased[1].metadata, "m");
  EXPECT_EQ(leased[1].notes, "n");
  EXPECT_EQ(leased[1].expires_at, 77);
  EXPECT_EQ(raw({"HGET", keys().deliveries("t", "w"), a}).str, "1100");
  // A state no lease wrote counts as free; a release writes "0".
  raw({"HSET", keys().deliveries("t", "w"), a, "garbage"});
  EXPECT_TRUE(MUST(db().nack_message("t", "w", b, std::nullopt)));
  EXPECT_EQ(raw({"HGET", keys().deliveries("t", "w"), b}).str, "0");
  EXPECT_EQ(MUST(db().lease_topic_messages("t", "w", 5, 1000, 200)).size(), 2u);
  // A fan-out subscription has no stream to lease.
  MUST(subscribe("t", "fan", "fanout"));
  EXPECT_TRUE(
      MUST(db().lease_topic_messages("t", "fan", 5, 1000, 100)).empty());
}

TEST_F(RedisHistoryTopicsTest, SweepTrimsByTheLowestCursorAndDropsAckedStates) {
  MUST(subscribe("t", "r1", "log"));
  MUST(subscribe("t", "r2", "log"));
  for (const char* id : {"5-2", "5-3", "5-4", "7-0", "8-0"}) {
    raw({"XADD", keys().topic_stream("t"), id, "payload", "x", "created_at",
         "1"});
  }
  ASSERT_TRUE(MUST(db().ack_topic_cursor("t", "r1", "5-3")));
  ASSERT_TRUE(MUST(db().ack_topic_cursor("t", "r2", "7-0")));
  // A topic nobody reads still loses its expired messages.
  MUST(db().append_topic_message("unread", Bytes{}, std::nullopt, std::nullopt,
                                 50));
  MUST(db().append_topic_message("unread", Bytes{}, std::nullopt, std::nullopt,
                                 51));
  MUST(db().append_topic_message("unread", Bytes{}, std::nullopt, std::nullopt,
                                 500));
  EXPECT_EQ(MUST(db().purge_topic_messages(51, 10000)), 4u);
  EXPECT_EQ(raw({"XLEN", keys().topic_stream("t")}).integer, 3);
  EXPECT_EQ(raw({"XLEN", keys().topic_stream("unread")}).integer, 1);

  // Leased and acknowledged by both consumers: gone with its states.
  MUST(subscribe("l", "w1", "log"));
  MUST(subscribe("l", "w2", "log"));
  const std::string m1 =
      MUST(db().append_topic_message("l", Bytes{}, std::nullopt, std::nullopt,
                                     std::nullopt))
          .id;
  const std::string m2 =
      MUST(db().append_topic_message("l", Bytes{}, std::nullopt, std::nullopt,
                                     std::nullopt))
          .id;
  for (const char* w : {"w1", "w2"}) {
    ASSERT_EQ(MUST(db().lease_topic_messages("l", w, 5, 1000, 100)).size(), 2u);
    ASSERT_TRUE(MUST(db().ack_message("l", w, m1, std::nullopt)));
  }
  EXPECT_EQ(MUST(db().purge_topic_messages(100, 10000)), 1u);
  for (const char* w : {"w1", "w2"}) {
    EXPECT_EQ(raw({"HEXISTS", keys().deliveries("l", w), m1}).integer, 0) << w;
    EXPECT_EQ(raw({"HEXISTS", keys().deliveries("l", w), m2}).integer, 1) << w;
  }
}

TEST_F(RedisHistoryTopicsTest, NamesThatWouldReachBuiltInKeysAreRefused) {
  EXPECT_TRUE(MUST_FAIL(subscribe("a:b", "s", "log")).is(ErrorKind::kConfig));
  EXPECT_TRUE(
      MUST_FAIL(subscribe("t", "all", "fanout")).is(ErrorKind::kConfig));
  EXPECT_TRUE(
      MUST_FAIL(subscribe("t", "x|y", "fanout")).is(ErrorKind::kConfig));
  EXPECT_TRUE(
      MUST_FAIL(db().declare_topic("by_topic", TopicMode::kLog, std::nullopt))
          .is(ErrorKind::kConfig));
  EXPECT_TRUE(MUST(db().list_subscriptions()).empty());
  // A damaged declaration fails the read and is repaired by declaring.
  raw({"HSET", keys().topics(), "t", "{oops"});
  EXPECT_TRUE(MUST_FAIL(db().get_topic("t")).is(ErrorKind::kJson));
  MUST(db().declare_topic("t", TopicMode::kLog, 0));
  EXPECT_EQ(MUST(db().get_topic("t"))->second.retention_ms, 0);
}

TEST(RedisStreamIdTest, LenientAndStrictReadings) {
  EXPECT_EQ(parse_stream_id("12-5"), (StreamId{12, 5}));
  EXPECT_EQ(parse_stream_id("17"), (StreamId{17, 0}));
  EXPECT_EQ(parse_stream_id("abc"), (StreamId{0, 0}));
  EXPECT_EQ(parse_stream_id("+3-+4"), (StreamId{3, 4}));
  EXPECT_LT(parse_stream_id("9-99"), parse_stream_id("10-0"));
  EXPECT_EQ(parse_stream_id_strict("12-5"), (StreamId{12, 5}));
  for (const char* bad :
       {"12", "12-", "-5", "+1-2", "1-2-3", "99999999999999999999-0"}) {
    EXPECT_FALSE(parse_stream_id_strict(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
