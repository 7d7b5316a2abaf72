// SPDX-License-Identifier: Apache-2.0
// Topics on a real SQLite file: declarations, fan-out publishing (one job
// per active subscription), cursor reading under concurrent publishers,
// leases that expire, nack and ack, the figures and the purge.
#include <atomic>
#include <set>
#include <thread>

#include "core/options/fanout.h"
#include "tests/cpp/sqlite_side_fixture.h"

namespace tovrin::storage {
namespace {

// Each test gets a newly opened database from the base fixture, so counts over whole tables start
// at zero. The helpers are const and keep no state, which lets publisher threads call them in
// parallel.
class Topics : public testing_util::SqliteSideTest {
 protected:
  // The task name is built from the subscription name, so a job's task_name tells which
  // subscription it came from. A failed ASSERT_TRUE leaves only this helper; the calling test runs
  // on.
  void subscribe(const std::string& topic, const std::string& name,
                 const std::string& mode, bool active = true) const {
    SubEntry s;
    s.topic = topic;
    s.subscription_name = name;
    s.task_name = "task-" + name;
    s.queue = "q";
    s.active = active;
    s.mode = mode;
    s.created_at = now_ms();
    ASSERT_TRUE(db().register_subscription(s).ok());
  }
  std::string publish(const std::string& topic,
                      std::optional<std::int64_t> expires_at = {}) const {
    auto m = db().append_topic_message(topic, Bytes{7}, std::nullopt,
                                       std::nullopt, expires_at);
    // EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void. On
    // failure the caller gets an empty id.
    EXPECT_TRUE(m.ok());
    return m.ok() ? m->id : "";
  }
  // Keeps the order of the messages, so comparing its result checks delivery order as well as
  // content.
  static std::vector<std::string> ids(const std::vector<TopicMessage>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  }
};

TEST_F(Topics, DeclarationRefusalsAndRedeclaration) {
  auto fanout = db().declare_topic("t", TopicMode::kFanout, std::nullopt);
  EXPECT_EQ(fanout.error().message(),
            "config error: only \"log\" topics are declarable, got fanout");
  auto negative = db().declare_topic("t", TopicMode::kLog, -1);
  EXPECT_EQ(negative.error().message(),
            "config error: topic retention_ms must be non-negative");
  ASSERT_TRUE(db().declare_topic("t", TopicMode::kLog, 1000).ok());
  const auto first = db().get_topic("t").value();
  ASSERT_TRUE(first.has_value());
  // Declaring an existing topic again keeps its row and created_at but overwrites the retention:
  // 1000 becomes none, rather than the old value surviving an absent one.
  ASSERT_TRUE(db().declare_topic("t", TopicMode::kLog, std::nullopt).ok());
  const auto second = db().get_topic("t").value();
  EXPECT_EQ(second->second.created_at, first->second.created_at);
  EXPECT_FALSE(second->second.retention_ms.has_value());
  EXPECT_EQ(db().list_declared_topics()->size(), 1u);
  EXPECT_FALSE(db().get_topic("none").value().has_value());
}

TEST_F(Topics, FanoutPublishMakesOneJobPerActiveSubscription) {
  subscribe("orders", "billing", "fanout");
  subscribe("orders", "mail", "fanout");
  subscribe("orders", "paused", "fanout", /*active=*/false);
  subscribe("other", "x", "fanout");
  PublishRequest req;
  req.topic = "orders";
  req.payload = Bytes{1};
  std::vector<NewJob> jobs;
  // The list for "orders" leaves out the paused subscription, so two jobs are built. The one on
  // "other" never enters this loop.
  const std::vector<SubEntry> subs = db().list_topic_subscriptions("orders").value();
  for (const SubEntry& sub : subs) {
    if (sub.is_log()) continue;
    jobs.push_back(subscription_job_request(req, sub).value());
  }
  ASSERT_TRUE(db().enqueue_batch(std::move(jobs)).ok());
  // The inner query sorts first because group_concat promises no order of its own.
  EXPECT_EQ(scalar("SELECT group_concat(task_name) FROM (SELECT task_name "
                   "FROM jobs ORDER BY task_name)"),
            "task-billing,task-mail");
  // The backlog counts the jobs per subscription.
  const std::vector<TopicBacklogStat> backlog = db().topic_backlog_stats().value();
  // Backlog figures cover all four subscriptions, the paused one and the one on "other" included.
  // Those two show zero pending and no age, while "billing" and "mail" show one job each.
  ASSERT_EQ(backlog.size(), 4u);
  for (const TopicBacklogStat& s : backlog) {
    const bool fed = s.topic == "orders" && s.subscription != "paused";
    EXPECT_EQ(s.pending, fed ? 1 : 0) << s.subscription;
    EXPECT_EQ(s.oldest_pending_age_ms.has_value(), fed) << s.subscription;
  }
}

TEST_F(Topics, CursorReadingMovesForwardOnly) {
  subscribe("t", "log", "log");
  subscribe("t", "fan", "fanout");
  std::vector<std::string> m;
  for (int i = 0; i < 5; ++i) m.push_back(publish("t"));
  // A limit of zero yields an empty page, not an error. A fanout subscription reads nothing by
  // cursor either, although five messages are stored.
  EXPECT_TRUE(db().read_topic_messages("t", "log", 0)->empty());
  EXPECT_TRUE(db().read_topic_messages("t", "fan", 10)->empty());
  EXPECT_EQ(ids(db().read_topic_messages("t", "log", 2).value()),
            (std::vector<std::string>{m[0], m[1]}));
  // The cursor may jump past messages never handed out: only m[0] and m[1] were read, yet
  // acknowledging m[2] succeeds. Going back to m[1] returns false and leaves the cursor, so the
  // next page starts at m[3].
  EXPECT_TRUE(db().ack_topic_cursor("t", "log", m[2]).value());
  EXPECT_FALSE(db().ack_topic_cursor("t", "log", m[1]).value());
  EXPECT_EQ(ids(db().read_topic_messages("t", "log", 10).value()),
            (std::vector<std::string>{m[3], m[4]}));
  auto stats = db().topic_log_stats().value();
  // Only the log subscription has a row here. Its lag is the messages behind the cursor: five
  // published, acknowledged through m[2], leaves 2.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].lag, 2);
  ASSERT_TRUE(db().ack_topic_cursor("t", "log", m[4]).value());
  stats = db().topic_log_stats().value();
  EXPECT_EQ(stats[0].lag, 0);
  EXPECT_FALSE(stats[0].oldest_unacked_age_ms.has_value());
}

TEST_F(Topics, IdsFollowCommitOrderEvenBehindAFastClock) {
  subscribe("t", "log", "log");
  // A message from a process whose clock ran far ahead.
  const std::string ahead = "ffffffff-ffff-7fff-bfff-fffffffffff0";
  // Planted by direct SQL, because an id this high has to be in the table before the next publish
  // picks its own.
  exec("INSERT INTO topic_messages (id, topic, payload, created_at) VALUES ('" +
       ahead + "', 't', x'00', 0)");
  // The new id must sort after the highest stored one, whatever the local clock says, so it is
  // that id plus one: ...fff0 gives ...fff1. With a smaller id, a cursor already standing at the
  // planted message would skip this one for good.
  const std::string next = publish("t");
  EXPECT_GT(next, ahead);
  EXPECT_EQ(next, "ffffffff-ffff-7fff-bfff-fffffffffff1");
  ASSERT_TRUE(db().ack_topic_cursor("t", "log", ahead).value());
  EXPECT_EQ(ids(db().read_topic_messages("t", "log", 10).value()),
            std::vector<std::string>{next});
}

TEST_F(Topics, CursorReaderLosesNothingUnderConcurrentPublishers) {
  subscribe("t", "log", "log");
  constexpr int kPublishers = 4;
  constexpr int kEach = 40;
  // Counts publishers still at work. Each lowers it after its last publish, so the reader below
  // polls while messages may still be arriving.
  std::atomic<int> running{kPublishers};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) publish("t");
      --running;
    });
  }
  std::set<std::string> seen;
  bool duplicate = false;
  // Reads a page of up to 7 and moves the cursor to its last id. A message committed later with an
  // id below that would never be seen, and the final count would fall short of 160.
  auto drain_once = [&] {
    auto page = db().read_topic_messages("t", "log", 7).value();
    for (const auto& m : page) duplicate |= !seen.insert(m.id).second;
    if (!page.empty()) {
      EXPECT_TRUE(db().ack_topic_cursor("t", "log", page.back().id).value());
    }
    return page.size();
  };
  while (running.load() > 0) drain_once();
  for (auto& t : publishers) t.join();
  // A publisher may commit after the last polling pass, so once all are joined the rest is drained
  // until a page comes back empty.
  while (drain_once() > 0) {
  }
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPublishers * kEach));
}

// The last argument of each lease call is the current time, so expiry is tested with plain numbers
// and no waiting.
TEST_F(Topics, LeasesExpireNackAndAck) {
  subscribe("t", "w", "log");
  const std::string a = publish("t");
  const std::string b = publish("t");
  EXPECT_TRUE(db().lease_topic_messages("t", "w", 0, 1000, 100)->empty());
  EXPECT_TRUE(db().lease_topic_messages("t", "nobody", 5, 1000, 100)->empty());
  // Leased at 100 for 1000 ms, so a is held until 1100. The limit of 1 leaves b for the next call,
  // which holds it from 500 until 1500.
  EXPECT_EQ(ids(db().lease_topic_messages("t", "w", 1, 1000, 100).value()),
            std::vector<std::string>{a});
  // Within the visibility window a is not handed out again.
  EXPECT_EQ(ids(db().lease_topic_messages("t", "w", 5, 1000, 500).value()),
            std::vector<std::string>{b});
  EXPECT_TRUE(db().lease_topic_messages("t", "w", 5, 1000, 1099)->empty());
  // a's lease ran out at 1100: it is leased again.
  EXPECT_EQ(ids(db().lease_topic_messages("t", "w", 5, 1000, 1100).value()),
            std::vector<std::string>{a});
  // A nack sets the expiry to 0, so b can be leased at 1200 instead of 1500. Message a, leased
  // again at 1100, is held until 2100 and stays out of that page.
  EXPECT_TRUE(db().nack_message("t", "w", b).value());
  EXPECT_EQ(scalar("SELECT lease_expires_at FROM topic_deliveries WHERE "
                   "message_id = '" + b + "'"),
            "0");
  EXPECT_EQ(ids(db().lease_topic_messages("t", "w", 5, 1000, 1200).value()),
            std::vector<std::string>{b});
  // Attempts count leases: one at 500 and one at 1200. The nack in between adds none.
  EXPECT_EQ(scalar("SELECT attempts FROM topic_deliveries WHERE message_id = '" +
                   b + "'"),
            "2");
  // Acknowledging succeeds once. A repeat, an id that was never leased and a nack after the ack
  // all return false.
  EXPECT_TRUE(db().ack_message("t", "w", a).value());
  EXPECT_FALSE(db().ack_message("t", "w", a).value());
  EXPECT_FALSE(db().ack_message("t", "w", "never-leased").value());
  EXPECT_FALSE(db().nack_message("t", "w", a).value());
  // Acknowledged: never leased again, however late.
  EXPECT_EQ(ids(db().lease_topic_messages("t", "w", 5, 1000, 99999).value()),
            std::vector<std::string>{b});
}

TEST_F(Topics, ConcurrentLeasesNeverShareAMessage) {
  subscribe("t", "w", "log");
  for (int i = 0; i < 60; ++i) publish("t");
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int c = 0; c < 4; ++c) {
    // The index c is captured by value because the loop changes it. Each thread appends only to
    // its own got[c], so no lock is needed.
    threads.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        // Four threads with ten rounds of three can take 120 messages, twice the 60 stored. The
        // 60000 ms lease keeps a message from expiring and being handed out again during the run.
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
  // The set drops repeats, so equal sizes mean no message went to two consumers. The total of 60
  // then shows that none was left over.
  EXPECT_EQ(total, all.size());
  EXPECT_EQ(total, 60u);
}

TEST_F(Topics, PurgeRemovesExpiredAndFullyConsumedMessages) {
  subscribe("c", "reader", "log");
  subscribe("l", "w1", "log");
  subscribe("l", "w2", "log");
  subscribe("mixed", "reader", "log");
  subscribe("mixed", "w", "log");
  const std::string expired = publish("other", 50);
  std::vector<std::string> c;
  for (int i = 0; i < 3; ++i) c.push_back(publish("c"));
  // Moves the cursor through c[1], so c[0] and c[1] are consumed and c[2] is not.
  ASSERT_TRUE(db().ack_topic_cursor("c", "reader", c[1]).value());
  const std::string l1 = publish("l");
  const std::string l2 = publish("l");
  for (const char* w : {"w1", "w2"}) {
    ASSERT_EQ(db().lease_topic_messages("l", w, 5, 1000, 100)->size(), 2u);
    ASSERT_TRUE(db().ack_message("l", w, l1).value());
  }
  ASSERT_TRUE(db().ack_message("l", "w1", l2).value());  // w2 has not
  // Consumed both ways, by the cursor of "reader" and by the ack of "w", and still kept by the
  // purge below.
  const std::string m1 = publish("mixed");
  ASSERT_TRUE(db().ack_topic_cursor("mixed", "reader", m1).value());
  ASSERT_EQ(db().lease_topic_messages("mixed", "w", 5, 1000, 100)->size(), 1u);
  ASSERT_TRUE(db().ack_message("mixed", "w", m1).value());

  // With a limit of 0 nothing goes, though four messages qualify: the one that expired at 50,
  // c[0], c[1] and l1, which both workers acknowledged.
  EXPECT_EQ(db().purge_topic_messages(100, 0).value(), 0u);
  EXPECT_EQ(db().purge_topic_messages(100, 10000).value(), 4u);
  std::set<std::string> left;
  const auto remaining = rows("SELECT id FROM topic_messages");
  for (const auto& row : remaining) left.insert(*row[0]);
  EXPECT_EQ(left, (std::set<std::string>{c[2], l2, m1}));
  // The purge also takes the delivery rows of a removed message.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_deliveries WHERE message_id = '" +
                   l1 + "'"),
            "0");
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
    // Without idempotency the keys only set how many jobs are made; their text is not used.
    if (idempotent) job.unique_key = key;
    p.jobs.push_back(std::move(job));
  }
  return p;
}

TEST_F(Topics, FailedPublishStoresNeitherMessageNorJobs) {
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
      // Only the second job is spoiled, so the valid first one must vanish with it. The cases
      // share one database, so anything left by one would also break the zero counts of the next.
      c.spoil(p.jobs[1]);
      auto stored = db().publish_to_topic(std::move(p));
      ASSERT_FALSE(stored.ok());
      EXPECT_EQ(stored.error().message(), c.error);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), "0");
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");
    }
  }
  // The same publish, unspoiled, stores both.
  ASSERT_EQ(db().publish_to_topic(topic_publish({"a", "b"}, true))->size(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), "1");
}

TEST_F(Topics, IdempotentPublishAppendsOnlyWhileSomeKeyIsFree) {
  auto job_ids = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  };
  const std::vector<Job> first =
      db().publish_to_topic(topic_publish({"k-a", "k-b"}, true)).value();
  const std::vector<Job> again =
      db().publish_to_topic(topic_publish({"k-a", "k-b"}, true)).value();
  // While both keys are held by live jobs, a repeat returns those jobs in the same order and
  // appends no message.
  EXPECT_EQ(job_ids(again), job_ids(first));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), "1");
  // One key no longer live: the publish is new for it, so it is logged.
  exec("UPDATE jobs SET status = 2 WHERE id = '" + first[1].id + "'");
  const std::vector<Job> partly =
      db().publish_to_topic(topic_publish({"k-a", "k-b"}, true)).value();
  // The result mixes old and new: k-a still returns its first job, while k-b gets a fresh one.
  ASSERT_EQ(partly.size(), 2u);
  EXPECT_EQ(partly[0].id, first[0].id);
  EXPECT_NE(partly[1].id, first[1].id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), "2");
  // Without an idempotency key every publish is logged and makes new jobs.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(db().publish_to_topic(topic_publish({"x"}, false))->size(), 1u);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), "4");
  // Two jobs from the first publish, one replacement for k-b and two without a key make five.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "5");
}

TEST_F(Topics, SubscriptionLifecycleAndReaping) {
  subscribe("t", "s", "fanout");
  EXPECT_TRUE(db().set_subscription_active("t", "s", false).value());
  // A paused subscription disappears from its topic's list but stays in the full list until it is
  // unsubscribed.
  EXPECT_TRUE(db().list_topic_subscriptions("t")->empty());
  EXPECT_EQ(db().list_subscriptions()->size(), 1u);
  EXPECT_FALSE(db().set_subscription_active("t", "none", true).value());
  EXPECT_TRUE(db().unsubscribe("t", "s").value());
  EXPECT_FALSE(db().unsubscribe("t", "s").value());

  // Each row but 'gone' has one reason to survive: 'alive' has a live owner, 'young' was created
  // just now, and 'durable' is marked durable and has no owner.
  exec("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
       "queue, active, durable, owner_worker_id, created_at, mode) VALUES "
       "('t', 'gone', 'x', 'q', 1, 0, 'dead', 0, 'fanout'), "
       "('t', 'alive', 'x', 'q', 1, 0, 'live', 0, 'fanout'), "
       "('t', 'young', 'x', 'q', 1, 0, 'dead', " +
       std::to_string(now_ms()) + ", 'fanout'), "
       "('t', 'durable', 'x', 'q', 1, 1, NULL, 0, 'fanout')");
  // With no live worker known nothing is reaped.
  EXPECT_EQ(db().reap_ephemeral_subscriptions({}).value(), 0u);
  // With "live" as the only live worker, just 'gone' is reaped. 'young' has the same dead owner,
  // so its recent created_at is what spares it.
  EXPECT_EQ(db().reap_ephemeral_subscriptions({"live"}).value(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_subscriptions"), "3");
}

}  // namespace
}  // namespace tovrin::storage
