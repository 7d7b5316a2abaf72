// SPDX-License-Identifier: Apache-2.0
// Topics on every backend: declarations, fan-out publishing (one job per
// active subscription), cursor reading under concurrent publishers, leases
// that expire, nack and ack, the figures and the purge.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/options/fanout.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

class StorageTopicsTest : public testing_util::StorageTest {
 protected:
  Status subscribe(const std::string& topic, const std::string& name,
                   const std::string& mode, bool active = true) const {
    SubEntry s;
    s.topic = topic;
    s.subscription_name = name;
    s.task_name = "task-" + name;
    s.queue = "q";
    s.active = active;
    s.mode = mode;
    s.created_at = now();
    return db().register_subscription(s);
  }
  Result<std::string> publish(const std::string& topic,
                              std::optional<std::int64_t> expires_at = {}) const {
    TOVRIN_ASSIGN_OR_RETURN(
        TopicMessage m, db().append_topic_message(topic, Bytes{7}, std::nullopt,
                                                  std::nullopt, expires_at));
    return m.id;
  }
  static std::vector<std::string> ids(const std::vector<TopicMessage>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  }
  // The messages of topic "t", read through a log subscription "log"
  // whose cursor never moves.
  Result<std::size_t> logged() const {
    TOVRIN_ASSIGN_OR_RETURN(auto m, db().read_topic_messages("t", "log", 1000));
    return m.size();
  }
};

TEST_P(StorageTopicsTest, DeclarationRefusalsAndRedeclaration) {
  EXPECT_EQ(MUST_FAIL(db().declare_topic("t", TopicMode::kFanout, std::nullopt))
                .message(),
            "config error: only \"log\" topics are declarable, got Fanout");
  EXPECT_EQ(MUST_FAIL(db().declare_topic("t", TopicMode::kLog, -1)).message(),
            "config error: topic retention_ms must be non-negative");
  MUST(db().declare_topic("t", TopicMode::kLog, 1000));
  const auto first = MUST(db().get_topic("t"));
  ASSERT_TRUE(first.has_value());
  MUST(db().declare_topic("t", TopicMode::kLog, std::nullopt));
  const auto second = MUST(db().get_topic("t"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->second.created_at, first->second.created_at);
  EXPECT_FALSE(second->second.retention_ms.has_value());
  EXPECT_EQ(MUST(db().list_declared_topics()).size(), 1u);
  EXPECT_FALSE(MUST(db().get_topic("none")).has_value());
}

TEST_P(StorageTopicsTest, FanoutPublishMakesOneJobPerActiveSubscription) {
  MUST(subscribe("orders", "billing", "fanout"));
  MUST(subscribe("orders", "mail", "fanout"));
  MUST(subscribe("orders", "paused", "fanout", /*active=*/false));
  MUST(subscribe("other", "x", "fanout"));
  PublishRequest req;
  req.topic = "orders";
  req.payload = Bytes{1};
  std::vector<NewJob> jobs;
  const std::vector<SubEntry> subs = MUST(db().list_topic_subscriptions("orders"));
  for (const SubEntry& sub : subs) {
    if (sub.is_log()) continue;
    jobs.push_back(MUST(subscription_job_request(req, sub)));
  }
  MUST(db().enqueue_batch(std::move(jobs)));
  std::vector<std::string> tasks;
  for (const Job& j : MUST(all_jobs())) tasks.push_back(j.task_name);
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"task-billing", "task-mail"}));
  // The backlog counts the jobs per subscription.
  const std::vector<TopicBacklogStat> backlog = MUST(db().topic_backlog_stats());
  ASSERT_EQ(backlog.size(), 4u);
  for (const TopicBacklogStat& s : backlog) {
    const bool fed = s.topic == "orders" && s.subscription != "paused";
    EXPECT_EQ(s.pending, fed ? 1 : 0) << s.subscription;
    EXPECT_EQ(s.oldest_pending_age_ms.has_value(), fed) << s.subscription;
  }
}

TEST_P(StorageTopicsTest, CursorReadingMovesForwardOnly) {
  MUST(subscribe("t", "log", "log"));
  MUST(subscribe("t", "fan", "fanout"));
  std::vector<std::string> m;
  for (int i = 0; i < 5; ++i) m.push_back(MUST(publish("t")));
  EXPECT_TRUE(MUST(db().read_topic_messages("t", "log", 0)).empty());
  EXPECT_TRUE(MUST(db().read_topic_messages("t", "fan", 10)).empty());
  EXPECT_EQ(ids(MUST(db().read_topic_messages("t", "log", 2))),
            (std::vector<std::string>{m[0], m[1]}));
  EXPECT_TRUE(MUST(db().ack_topic_cursor("t", "log", m[2])));
  EXPECT_FALSE(MUST(db().ack_topic_cursor("t", "log", m[1])));
  EXPECT_EQ(ids(MUST(db().read_topic_messages("t", "log", 10))),
            (std::vector<std::string>{m[3], m[4]}));
  auto stats = MUST(db().topic_log_stats());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].lag, 2);
  ASSERT_TRUE(MUST(db().ack_topic_cursor("t", "log", m[4])));
  stats = MUST(db().topic_log_stats());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].lag, 0);
  EXPECT_FALSE(stats[0].oldest_unacked_age_ms.has_value());
}

// These tests arrange with raw SQL a message whose id comes from a clock far
// ahead; they run on the SQL kinds.
class StorageTopicsSqlTest : public StorageTopicsTest {};

TEST_P(StorageTopicsSqlTest, IdsFollowCommitOrderEvenBehindAFastClock) {
  // A message from a process whose clock ran far ahead, and the id that
  // follows it: its random bits counted up, or, all set, its time.
  const struct {
    const char* topic;
    std::string ahead;
    std::string next;
  } cases[] = {
      {"t", "ffffffff-ffff-7fff-bfff-fffffffffff0",
       "ffffffff-ffff-7fff-bfff-fffffffffff1"},
      {"u", "ffffffff-fffe-7fff-bfff-ffffffffffff",
       "ffffffff-ffff-7000-b000-000000000000"},
  };
  for (const auto& c : cases) {
    MUST(subscribe(c.topic, "log", "log"));
    MUST(arrange("INSERT INTO topic_messages (id, topic, payload, created_at) "
                 "VALUES ('" + c.ahead + "', '" + c.topic + "', " +
                 (is_postgres() ? "'\\x00'::bytea" : "x'00'") + ", 0)"));
    const std::string next = MUST(publish(c.topic));
    EXPECT_EQ(next, c.next);
    ASSERT_TRUE(MUST(db().ack_topic_cursor(c.topic, "log", c.ahead)));
    EXPECT_EQ(ids(MUST(db().read_topic_messages(c.topic, "log", 10))),
              std::vector<std::string>{next});
  }
}

// A store of the release before the topic heads (no heads, no lease
// tokens): topic "gone" lost all its messages to the purge, its reader "r"
// stands on the last one and "far" past every id, as that release took
// cursors; "void" has only such a reader. Opened by this release, each
// cursor answers as on a store this release made, and publishing goes on.
TEST_P(StorageTopicsSqlTest, CursorsOfAStoreFromBeforeTheHeadsAnswerAsFresh) {
  MUST(subscribe("gone", "r", "log"));
  MUST(subscribe("gone", "far", "log"));
  MUST(subscribe("void", "far", "log"));
  const std::string last = MUST(publish("gone"));
  const std::string far = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  close_pool();
  MUST(arrange(
      "DROP TABLE topic_heads; ALTER TABLE topic_deliveries DROP COLUMN "
      "lease_token; DELETE FROM schema_migrations WHERE version >= '0019'; "
      "DELETE FROM topic_messages; UPDATE topic_subscriptions SET cursor = "
      "CASE subscription_name WHEN 'r' THEN '" + last + "' ELSE '" + far +
      "' END"));
  reopen();
  EXPECT_FALSE(MUST(db().ack_topic_cursor("gone", "r", last)));
  for (const char* topic : {"gone", "void"}) {
    EXPECT_EQ(MUST_FAIL(db().ack_topic_cursor(topic, "far", far)).message(),
              "config error: invalid cursor: " + far +
                  " is past the last message of topic '" + topic + "'");
    const std::string next = MUST(publish(topic));
    EXPECT_GT(next, last);
    for (const char* reader : {"r", "far"}) {
      if (std::string(topic) == "void" && std::string(reader) == "r") continue;
      EXPECT_EQ(ids(MUST(db().read_topic_messages(topic, reader, 10))),
                std::vector<std::string>{next})
          << topic << "/" << reader;
    }
  }
  // A process of that release, still running beside this one, takes such
  // a cursor again: publishing goes on.
  MUST(arrange("UPDATE topic_subscriptions SET cursor = '" + far +
               "' WHERE subscription_name = 'far'"));
  MUST(publish("gone"));
}

TEST_P(StorageTopicsTest, CursorReaderLosesNothingUnderConcurrentPublishers) {
  MUST(subscribe("t", "log", "log"));
  MUST(publish("t"));
  constexpr int kPublishers = 4;
  constexpr int kEach = 40;
  std::atomic<int> running{kPublishers};
  std::atomic<int> failed{0};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!publish("t").ok()) ++failed;
      }
      --running;
    });
  }
  std::set<std::string> seen;
  bool duplicate = false;
  std::optional<CoreError> error;
  auto drain_once = [&]() -> std::size_t {
    auto page = db().read_topic_messages("t", "log", 7);
    if (!page.ok()) {
      error = std::move(page).error();
      return 0;
    }
    for (const auto& m : *page) duplicate |= !seen.insert(m.id).second;
    if (!page->empty()) {
      auto acked = db().ack_topic_cursor("t", "log", page->back().id);
      EXPECT_TRUE(acked.ok() && *acked);
    }
    return page->size();
  };
  while (running.load() > 0 && !error) drain_once();
  for (auto& t : publishers) t.join();
  while (!error && drain_once() > 0) {
  }
  ASSERT_FALSE(error) << error->message();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPublishers * kEach + 1));
}

TEST_P(StorageTopicsTest, LeasesExpireNackAndAck) {
  MUST(subscribe("t", "w", "log"));
  const std::string a = MUST(publish("t"));
  const std::string b = MUST(publish("t"));
  EXPECT_TRUE(MUST(db().lease_topic_messages("t", "w", 0, 1000, 100)).empty());
  EXPECT_TRUE(MUST(db().lease_topic_messages("t", "nobody", 5, 1000, 100)).empty());
  EXPECT_EQ(ids(MUST(db().lease_topic_messages("t", "w", 1, 1000, 100))),
            std::vector<std::string>{a});
  // Within the visibility window a is not handed out again.
  EXPECT_EQ(ids(MUST(db().lease_topic_messages("t", "w", 5, 1000, 500))),
            std::vector<std::string>{b});
  EXPECT_TRUE(MUST(db().lease_topic_messages("t", "w", 5, 1000, 1099)).empty());
  // a's lease ran out at 1100: it is leased again.
  EXPECT_EQ(ids(MUST(db().lease_topic_messages("t", "w", 5, 1000, 1100))),
            std::vector<std::string>{a});
  EXPECT_TRUE(MUST(db().nack_message("t", "w", b, std::nullopt)));
  // The release writes 0, never NULL, into the delivery's lease.
  if (has_sql()) {
    EXPECT_EQ(peek_scalar("SELECT lease_expires_at FROM topic_deliveries WHERE "
                          "message_id = '" + b + "'"),
              "0");
  }
  EXPECT_EQ(ids(MUST(db().lease_topic_messages("t", "w", 5, 1000, 1200))),
            std::vector<std::string>{b});
  if (has_sql()) {
    EXPECT_EQ(peek_scalar("SELECT attempts FROM topic_deliveries WHERE "
                          "message_id = '" + b + "'"),
              "2");
  }
  EXPECT_TRUE(MUST(db().ack_message("t", "w", a, std::nullopt)));
  EXPECT_FALSE(MUST(db().ack_message("t", "w", a, std::nullopt)));
  EXPECT_FALSE(MUST(db().ack_message("t", "w", "never-leased", std::nullopt)));
  EXPECT_FALSE(MUST(db().nack_message("t", "w", a, std::nullopt)));
  // Acknowledged: never leased again, however late.
  EXPECT_EQ(ids(MUST(db().lease_topic_messages("t", "w", 5, 1000, 99999))),
            std::vector<std::string>{b});
}

TEST_P(StorageTopicsTest, CursorStandsAtMostAtTheNewestMessageEver) {
  MUST(subscribe("t", "r", "log"));
  // The largest id text of the backend: no message can follow it.
  const std::string far = is_redis()
                              ? "18446744073709551615-18446744073709551615"
                              : "ffffffff-ffff-ffff-ffff-ffffffffffff";
  const std::string past = "config error: invalid cursor: " + far +
                           " is past the last message of topic 't'";
  EXPECT_EQ(MUST_FAIL(db().ack_topic_cursor("t", "r", far)).message(), past);
  const std::string a = MUST(publish("t", 50));
  const std::string b = MUST(publish("t", 50));
  EXPECT_EQ(MUST_FAIL(db().ack_topic_cursor("t", "r", far)).message(), past);
  // Both expire and are purged: the topic still knows how far it went, so
  // a reader that read b may stand there, and no further.
  EXPECT_EQ(MUST(db().purge_topic_messages(100, 1000)), 2u);
  EXPECT_TRUE(MUST(db().read_topic_messages("t", "r", 10)).empty());
  EXPECT_TRUE(MUST(db().ack_topic_cursor("t", "r", a)));
  EXPECT_TRUE(MUST(db().ack_topic_cursor("t", "r", b)));
  EXPECT_EQ(MUST_FAIL(db().ack_topic_cursor("t", "r", far)).message(), past);
  // A refusal blocks no publisher, and no new message falls behind b.
  const std::string c = MUST(publish("t"));
  EXPECT_EQ(ids(MUST(db().read_topic_messages("t", "r", 10))),
            std::vector<std::string>{c});
  // No such log subscription: nothing to move, whatever the cursor.
  EXPECT_FALSE(MUST(db().ack_topic_cursor("t", "nobody", far)));
}

TEST_P(StorageTopicsTest, AnAnswerNamingALeaseSettlesThatLeaseOnly) {
  MUST(subscribe("t", "w", "log"));
  const std::string m = MUST(publish("t"));
  const auto lease_at = [&](std::int64_t now) {
    return db().lease_topic_messages("t", "w", 5, 100, now);
  };
  const std::vector<TopicMessage> first = MUST(lease_at(1000));
  ASSERT_EQ(ids(first), std::vector<std::string>{m});
  ASSERT_TRUE(first[0].lease_token.has_value());
  const std::string a = *first[0].lease_token;
  // a ran out at 1100; the next lease holds m under its own token.
  const std::vector<TopicMessage> second = MUST(lease_at(1100));
  ASSERT_EQ(ids(second), std::vector<std::string>{m});
  const std::string b = second[0].lease_token.value_or("");
  EXPECT_NE(a, b);
  EXPECT_FALSE(MUST(db().nack_message("t", "w", m, a)));
  EXPECT_FALSE(MUST(db().ack_message("t", "w", m, a)));
  EXPECT_TRUE(MUST(lease_at(1150)).empty());  // still b's
  EXPECT_TRUE(MUST(db().nack_message("t", "w", m, b)));
  EXPECT_FALSE(MUST(db().ack_message("t", "w", m, b)));  // released
  const std::string c = MUST(lease_at(1160)).at(0).lease_token.value_or("");
  // An answer without a token settles whatever lease is current.
  EXPECT_TRUE(MUST(db().ack_message("t", "w", m, std::nullopt)));
  EXPECT_FALSE(MUST(db().ack_message("t", "w", m, c)));
  EXPECT_TRUE(MUST(lease_at(99999)).empty());
  // Reads carry no token.
  MUST(subscribe("t", "r", "log"));
  EXPECT_FALSE(MUST(db().read_topic_messages("t", "r", 1)).at(0).lease_token);
}

TEST_P(StorageTopicsTest, ConcurrentLeasesNeverShareAMessage) {
  MUST(subscribe("t", "w", "log"));
  for (int i = 0; i < 60; ++i) MUST(publish("t"));
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        auto r = db().lease_topic_messages("t", "w", 3, 60000, now_ms());
        if (!r.ok()) {
          ++errors;
          continue;
        }
        for (const auto& m : *r) got[c].push_back(m.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& v : got) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(total, all.size());
  EXPECT_EQ(total, 60u);
}

TEST_P(StorageTopicsTest, PurgeRemovesExpiredAndFullyConsumedMessages) {
  MUST(subscribe("c", "reader", "log"));
  MUST(subscribe("l", "w1", "log"));
  MUST(subscribe("l", "w2", "log"));
  MUST(subscribe("mixed", "reader", "log"));
  MUST(subscribe("mixed", "w", "log"));
  MUST(publish("other", 50));  // expired
  std::vector<std::string> c;
  for (int i = 0; i < 3; ++i) c.push_back(MUST(publish("c")));
  ASSERT_TRUE(MUST(db().ack_topic_cursor("c", "reader", c[1])));
  const std::string l1 = MUST(publish("l"));
  const std::string l2 = MUST(publish("l"));
  for (const char* w : {"w1", "w2"}) {
    ASSERT_EQ(MUST(db().lease_topic_messages("l", w, 5, 1000, 100)).size(), 2u);
    ASSERT_TRUE(MUST(db().ack_message("l", w, l1, std::nullopt)));
  }
  ASSERT_TRUE(MUST(db().ack_message("l", "w1", l2, std::nullopt)));  // w2 has not
  const std::string m1 = MUST(publish("mixed"));
  ASSERT_TRUE(MUST(db().ack_topic_cursor("mixed", "reader", m1)));
  ASSERT_EQ(MUST(db().lease_topic_messages("mixed", "w", 5, 1000, 100)).size(), 1u);
  ASSERT_TRUE(MUST(db().ack_message("mixed", "w", m1, std::nullopt)));

  EXPECT_EQ(MUST(db().purge_topic_messages(100, 0)), 0u);
  EXPECT_EQ(MUST(db().purge_topic_messages(100, 10000)), 4u);
  EXPECT_EQ(ids(MUST(db().read_topic_messages("c", "reader", 10))),
            std::vector<std::string>{c[2]});
  if (has_sql()) {
    std::set<std::string> left;
    for (const auto& row : peek("SELECT id FROM topic_messages")) left.insert(*row[0]);
    EXPECT_EQ(left, (std::set<std::string>{c[2], l2, m1}));
    EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM topic_deliveries WHERE "
                          "message_id = '" + l1 + "'"),
              "0");
  }
}

// A publish of message "m" to topic "t" with one job per key (or unkeyed
// jobs when no key is given).
TopicPublish topic_publish(const std::vector<std::string>& keys, bool idempotent) {
  TopicPublish p;
  p.message.emplace();
  p.message->topic = "t";
  p.message->payload = Bytes{'m'};
  p.idempotent = idempotent;
  for (const std::string& key : keys) {
    NewJob job;
    job.queue = "q";
    job.task_name = "task";
    if (idempotent) job.unique_key = key;
    p.jobs.push_back(std::move(job));
  }
  return p;
}

TEST_P(StorageTopicsTest, FailedPublishStoresNeitherMessageNorJobs) {
  MUST(subscribe("t", "log", "log"));
  struct Case {
    const char* name;
    void (*spoil)(NewJob&);
    const char* error;
  };
  const Case cases[] = {
      {"refused option", [](NewJob& j) { j.timeout_ms = -1; },
       "config error: timeout must be non-negative, got -1"},
      // Fails inside the transaction, after the append and the first job.
      {"missing dependency",
       [](NewJob& j) { j.depends_on = {"no-such-job"}; },
       "dependency not found: dependency not found or already dead/cancelled"},
  };
  for (const Case& c : cases) {
    for (bool idempotent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (idempotent ? ", idempotent" : ""));
      TopicPublish p = topic_publish({"a", "b"}, idempotent);
      c.spoil(p.jobs[1]);
      EXPECT_EQ(MUST_FAIL(db().publish_to_topic(std::move(p))).message(), c.error);
      EXPECT_EQ(MUST(logged()), 0u);
      EXPECT_TRUE(MUST(all_jobs()).empty());
    }
  }
  // The same publish, unspoiled, stores both.
  ASSERT_EQ(MUST(db().publish_to_topic(topic_publish({"a", "b"}, true))).size(), 2u);
  EXPECT_EQ(MUST(logged()), 1u);
}

TEST_P(StorageTopicsTest, IdempotentPublishAppendsOnlyWhileSomeKeyIsFree) {
  MUST(subscribe("t", "log", "log"));
  auto job_ids = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  };
  const std::vector<Job> first =
      MUST(db().publish_to_topic(topic_publish({"k-a", "k-b"}, true)));
  const std::vector<Job> again =
      MUST(db().publish_to_topic(topic_publish({"k-a", "k-b"}, true)));
  EXPECT_EQ(job_ids(again), job_ids(first));
  EXPECT_EQ(MUST(logged()), 1u);
  // One key no longer live (its job ran and completed; the other job is
  // running, which still holds its key): the publish is new for it, so it
  // is logged.
  auto claimed = MUST(db().dequeue_batch({"q"}, now(), std::nullopt, 2, {}));
  ASSERT_EQ(claimed.size(), 2u);
  MUST(db().complete_job(first[1].id, std::nullopt, std::nullopt));
  const std::vector<Job> partly =
      MUST(db().publish_to_topic(topic_publish({"k-a", "k-b"}, true)));
  ASSERT_EQ(partly.size(), 2u);
  EXPECT_EQ(partly[0].id, first[0].id);
  EXPECT_NE(partly[1].id, first[1].id);
  EXPECT_EQ(MUST(logged()), 2u);
  // Without an idempotency key every publish is logged and makes new jobs.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(MUST(db().publish_to_topic(topic_publish({"x"}, false))).size(), 1u);
  }
  EXPECT_EQ(MUST(logged()), 4u);
  EXPECT_EQ(MUST(all_jobs()).size(), 5u);
}

TEST_P(StorageTopicsTest, RacingIdempotentPublishesLogEachKeyOnce) {
  MUST(subscribe("t", "log", "log"));
  constexpr int kRacers = 6;
  constexpr int kKeys = 10;
  std::atomic<int> waiting{kRacers};
  std::atomic<int> failed{0};
  std::vector<std::thread> racers;
  for (int r = 0; r < kRacers; ++r) {
    racers.emplace_back([&] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "k" + std::to_string(k);
        if (!db().publish_to_topic(topic_publish({key + "a", key + "b"}, true))
                 .ok()) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(MUST(logged()), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(MUST(all_jobs()).size(), static_cast<std::size_t>(2 * kKeys));
}

TEST_P(StorageTopicsTest, SubscriptionLifecycleAndReaping) {
  MUST(subscribe("t", "s", "fanout"));
  EXPECT_TRUE(MUST(db().set_subscription_active("t", "s", false)));
  EXPECT_TRUE(MUST(db().list_topic_subscriptions("t")).empty());
  EXPECT_EQ(MUST(db().list_subscriptions()).size(), 1u);
  EXPECT_FALSE(MUST(db().set_subscription_active("t", "none", true)));
  // Registering the paused subscription again resumes it.
  MUST(subscribe("t", "s", "fanout"));
  EXPECT_EQ(MUST(db().list_topic_subscriptions("t")).size(), 1u);
  EXPECT_TRUE(MUST(db().unsubscribe("t", "s")));
  EXPECT_FALSE(MUST(db().unsubscribe("t", "s")));

  constexpr std::int64_t kNow = 10'000'000;
  auto ephemeral = [&](const std::string& name, std::optional<std::string> owner,
                       bool durable, std::int64_t created_at) {
    clock().set(created_at);
    SubEntry s;
    s.topic = "t";
    s.subscription_name = name;
    s.task_name = "x";
    s.queue = "q";
    s.durable = durable;
    s.owner_worker_id = std::move(owner);
    s.created_at = created_at;
    return db().register_subscription(s);
  };
  MUST(ephemeral("gone", "dead", false, 0));
  MUST(ephemeral("alive", "live", false, 0));
  MUST(ephemeral("young", "dead", false, kNow));
  MUST(ephemeral("durable", std::nullopt, true, 0));
  MUST(ephemeral("durable-owned", "dead", true, 0));
  clock().set(kNow);
  // With no live worker known nothing is reaped.
  EXPECT_EQ(MUST(db().reap_ephemeral_subscriptions({})), 0u);
  EXPECT_EQ(MUST(db().reap_ephemeral_subscriptions({"live"})), 1u);
  std::vector<std::string> names;
  for (const SubEntry& s : MUST(db().list_subscriptions())) {
    names.push_back(s.subscription_name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alive", "durable",
                                             "durable-owned", "young"}));
}

TOVRIN_ALL_BACKENDS(StorageTopicsTest);
TOVRIN_SQL_BACKENDS(StorageTopicsSqlTest);

}  // namespace
}  // namespace tovrin::storage
