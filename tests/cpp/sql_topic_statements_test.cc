// SPDX-License-Identifier: Apache-2.0
// The topic statements on a migrated SQLite file and on the PostgreSQL test
// server: declared topics, message appends, the lease selection and its
// delivery upserts, ack and release, the purge selections, subscriptions and
// their cursors, reaping, and two concurrent PostgreSQL leases.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/storage/statements/topic_deliveries.h"
#include "core/storage/statements/topic_messages.h"
#include "core/storage/statements/topic_subscriptions.h"
#include "core/storage/statements/topics.h"
#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql {
namespace {

namespace msg = topic_messages;
namespace td = topic_deliveries;
namespace ts = topic_subscriptions;

// Each helper checks its own row count, so a test that calls publish or lease also asserts that
// exactly one row was written. lease, delivery and the default of leasable work on topic "t";
// tests use other topics to show that rows there stay out of the results.
class Topics : public DialectTest {
 protected:
  // The payload is fixed and metadata and notes stay unset, so a test can spell out the whole
  // expected row. Publishing an id twice would fail the row count here.
  void publish(const std::string& id, const std::string& topic,
               std::int64_t created_at = 1,
               std::optional<std::int64_t> expires_at = std::nullopt) {
    msg::MessageRow m{.id = id,
                      .topic = topic,
                      .payload = Bytes{1, 2},
                      .created_at = created_at,
                      .expires_at = expires_at};
    EXPECT_EQ(exec(msg::insert(d(), m)), 1);
  }

  // Returns the ids in the order the query gave them, unsorted, so the comparisons in the tests
  // check the ordering as well as the content.
  std::vector<std::string> leasable(const std::string& sub, std::int64_t now,
                                    std::int64_t limit = 100,
                                    const std::string& topic = "t") {
    return texts(query(
        msg::select_undelivered_for_subscription(d(), topic, sub, now, limit)));
  }

  // This upsert is unconditional: it takes the lease even while another one is running, counts one
  // more attempt and sets the end to now + visibility. lease_if_leasable is the variant that
  // checks first.
  void lease(const std::string& sub, const std::string& id, std::int64_t now,
             std::int64_t visibility) {
    EXPECT_EQ(exec(td::upsert_on_topic_subscription_name_message_id(
                  d(), "t", sub, id, now, visibility)),
              1);
  }

  // attempts, lease_expires_at, acked of one delivery.
  std::tuple<std::int32_t, std::int64_t, bool> delivery(const std::string& sub,
                                                        const std::string& id) {
    // The column order here fixes the positions read below: 0 is attempts, 1 the lease end, 2 the
    // acked flag.
    Select s{.columns = {td::column_attempts(), td::column_lease_expires_at(),
                         td::column_acked()},
             .table = td::kTable};
    s.where = td::filter_delivery_key("t", sub, id);
    auto rows = query(render(s, d()));
    EXPECT_EQ(rows.size(), 1u);
    // An ASSERT needs a void function, so a missing row is reported above and answered with values
    // no real delivery has, instead of indexing into an empty result.
    if (rows.size() != 1) return {-1, -1, false};
    return {rows[0].integer(0).value(), rows[0].bigint(1).value(),
            rows[0].boolean(2).value()};
  }

  // The optional fields stay unset unless the test fills them in. The mode defaults to "log"
  // because the cursor statements match only that mode.
  SubEntry sub(std::string topic, std::string name, std::int64_t created_at,
               std::string mode = "log") {
    SubEntry e;
    e.topic = std::move(topic);
    e.subscription_name = std::move(name);
    e.task_name = "handler";
    e.queue = "q";
    e.created_at = created_at;
    e.mode = std::move(mode);
    return e;
  }

  std::vector<SubEntry> subscriptions(const Statement& st) {
    std::vector<SubEntry> out;
    for (const SqlRow& r : query(st)) {
      // A row that fails to decode is reported and skipped, so a comparison of the returned list
      // fails too.
      auto e = ts::subscription_from_row(r);
      EXPECT_TRUE(e.ok());
      if (e.ok()) out.push_back(std::move(e).value());
    }
    return out;
  }
};

// These checks build statements without running them. They pin the exact text together with the
// bind order, since a marker and its value are matched by position alone.
TEST(TopicStatementText, MatchesTheWrittenForms) {
  const Statement lease = msg::select_undelivered_for_subscription(
      Dialect::kSqlite, "t", "s", 5, 10);
  EXPECT_EQ(lease.text(),
            "SELECT `topic_messages`.`id`, `topic_messages`.`topic`, "
            "`topic_messages`.`payload`, `topic_messages`.`metadata`, "
            "`topic_messages`.`notes`, `topic_messages`.`created_at`, "
            "`topic_messages`.`expires_at` FROM (`topic_messages` LEFT OUTER "
            "JOIN `topic_deliveries` ON (((`topic_deliveries`.`topic` = "
            "`topic_messages`.`topic`) AND "
            "(`topic_deliveries`.`subscription_name` = ?)) AND "
            "(`topic_deliveries`.`message_id` = `topic_messages`.`id`))) "
            "WHERE ((`topic_messages`.`topic` = ?) AND "
            "((`topic_deliveries`.`message_id` IS NULL) OR "
            "((`topic_deliveries`.`acked` = ?) AND "
            "(`topic_deliveries`.`lease_expires_at` <= ?)))) ORDER BY "
            "`topic_messages`.`id` ASC LIMIT ?");
  // Binds follow the order of the markers in the text. The join condition comes before WHERE, so
  // the subscription "s" is bound ahead of the topic "t", then the acked flag, now = 5 and the
  // limit 10.
  EXPECT_EQ(lease.binds(),
            (std::vector<SqlValue>{SqlValue::text("s"), SqlValue::text("t"),
                                   SqlValue::boolean(false),
                                   SqlValue::bigint(5), SqlValue::bigint(10)}));

  // Absent optional values: DEFAULT on PostgreSQL (no bind number), left out
  // on SQLite.
  const msg::MessageRow bare{.id = "m", .topic = "t", .created_at = 1};
  // The payload is not optional, so it is bound as $3 even when empty. The two DEFAULTs after it
  // use no number, which makes created_at $4.
  EXPECT_EQ(msg::insert(Dialect::kPostgres, bare).text(),
            "INSERT INTO \"topic_messages\" (\"id\", \"topic\", \"payload\", "
            "\"metadata\", \"notes\", \"created_at\", \"expires_at\") VALUES "
            "($1, $2, $3, DEFAULT, DEFAULT, $4, DEFAULT)");
  EXPECT_EQ(msg::insert(Dialect::kSqlite, bare).text(),
            "INSERT INTO `topic_messages` (`id`, `topic`, `payload`, "
            "`created_at`) VALUES (?, ?, ?, ?)");

  // The insert uses $1 to $7 and the update binds its own values as $8 to $11. Attempts are added
  // to the stored column, so the database does the counting and no earlier read is needed.
  EXPECT_EQ(td::upsert_on_topic_subscription_name_message_id(
                Dialect::kPostgres, "t", "s", "m", 10, 5)
                .text(),
            "INSERT INTO \"topic_deliveries\" (\"topic\", "
            "\"subscription_name\", \"message_id\", \"acked\", \"attempts\", "
            "\"lease_expires_at\", \"delivered_at\") VALUES ($1, $2, $3, $4, "
            "$5, $6, $7) ON CONFLICT (\"topic\", \"subscription_name\", "
            "\"message_id\") DO UPDATE SET \"acked\" = $8, \"attempts\" = "
            "(\"topic_deliveries\".\"attempts\" + $9), \"lease_expires_at\" = "
            "$10, \"delivered_at\" = $11");

  // The set test: one array on PostgreSQL, one marker per id on SQLite and
  // 1=0 for none (the IN list makes the text uncacheable).
  const Statement pg_count =
      td::count_acked_per_message(Dialect::kPostgres, "t", {"a", "b"});
  EXPECT_NE(pg_count.text().find("(\"topic_deliveries\".\"message_id\" = "
                                 "ANY($2))"),
            std::string::npos);
  // The whole id list counts as one bind: topic, array, acked flag. The text is therefore the same
  // for two ids or two hundred.
  EXPECT_EQ(pg_count.binds().size(), 3u);
  // With no ids the 1=0 term matches no row and takes no bind. That text is fixed, so it may be
  // cached, unlike the IN list below.
  const Statement none = td::count_acked_per_message(Dialect::kSqlite, "t", {});
  EXPECT_EQ(none.text(),
            "SELECT `topic_deliveries`.`message_id`, COUNT(*) FROM "
            "`topic_deliveries` WHERE (((`topic_deliveries`.`topic` = ?) AND "
            "(1=0)) AND (`topic_deliveries`.`acked` = ?)) GROUP BY "
            "`topic_deliveries`.`message_id`");
  EXPECT_TRUE(none.cacheable());
  const Statement three =
      td::count_acked_per_message(Dialect::kSqlite, "t", {"a", "b", "c"});
  EXPECT_NE(three.text().find("`topic_deliveries`.`message_id` IN (?, ?, ?)"),
            std::string::npos);
  EXPECT_FALSE(three.cacheable());

  // The new cursor is bound twice, as $1 to store it and as $5 to compare it. The IS NULL branch
  // is needed because a comparison with NULL is not true in SQL, so a first move would otherwise
  // match nothing.
  EXPECT_EQ(ts::update_cursor_by_topic_subscription_name_mode_cursor(
                Dialect::kPostgres, "t", "s", "c")
                .text(),
            "UPDATE \"topic_subscriptions\" SET \"cursor\" = $1 WHERE "
            "((((\"topic_subscriptions\".\"topic\" = $2) AND "
            "(\"topic_subscriptions\".\"subscription_name\" = $3)) AND "
            "(\"topic_subscriptions\".\"mode\" = $4)) AND "
            "((\"topic_subscriptions\".\"cursor\" IS NULL) OR "
            "(\"topic_subscriptions\".\"cursor\" < $5)))");
}

// The cutoff lies 60000 ms before now: 100000 gives 40000. A negative now counts as 0, so -5 gives
// -60000 and not -60005, and the largest time gives exactly 60000 less than itself.
TEST(TopicStatementText, ReapCutoffSaturates) {
  EXPECT_EQ(ts::reap_cutoff(100000), 40000);
  EXPECT_EQ(ts::reap_cutoff(-5), -60000);
  EXPECT_EQ(ts::reap_cutoff(kMaxMillis), 9223372036854715807);
}

TEST_P(Topics, LeaseSelectionOffersUnleasedAndExpiredMessagesOldestFirst) {
  // The ids go in out of order, so the sorted answer below has to come from the query and not from
  // insertion order.
  for (const char* id : {"m3", "m1", "m4", "m2"}) publish(id, "t");
  publish("x1", "other");

  EXPECT_EQ(leasable("a", 1000),
            (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(leasable("a", 1000, 2), (std::vector<std::string>{"m1", "m2"}));

  lease("a", "m1", 1000, 100);  // runs until 1100
  lease("a", "m2", 1000, 100);
  // The ack settles m2 for subscription "a" while its lease is still running; from here on the
  // flag hides it, not the lease end.
  EXPECT_EQ(exec(td::update_acked_by_topic_subscription_name_message_id_acked(
                d(), "t", "a", "m2")),
            1);
  lease("b", "m3", 1000, 100);  // another subscription's lease hides nothing

  // One millisecond before m1's lease ends it is still hidden, and m2 is hidden by its ack.
  EXPECT_EQ(leasable("a", 1099), (std::vector<std::string>{"m3", "m4"}));
  // The comparison is lease_expires_at <= now, so a lease ending at 1100 is free again at 1100
  // itself.
  EXPECT_EQ(leasable("a", 1100), (std::vector<std::string>{"m1", "m3", "m4"}));
  // Long after both leases have ended m1 is offered and m2 is not, which separates an expired
  // lease from an acknowledged delivery.
  EXPECT_EQ(leasable("a", 1000000),
            (std::vector<std::string>{"m1", "m3", "m4"}));
  // Subscription "b" still gets m1 and m2, since the lease and the ack of "a" belong to other
  // delivery rows. It misses only m3, which it holds itself.
  EXPECT_EQ(leasable("b", 1099), (std::vector<std::string>{"m1", "m2", "m4"}));

  // A full row reads back by position.
  auto rows =
      query(msg::select_undelivered_for_subscription(d(), "other", "a", 0, 1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(msg::message_from_row(rows[0]).value(),
            (msg::MessageRow{.id = "x1",
                             .topic = "other",
                             .payload = Bytes{1, 2},
                             .created_at = 1}));
}

TEST_P(Topics, DeliveryUpsertCountsAttemptsAndAckReleaseAreConditional) {
  publish("m1", "t");
  lease("a", "m1", 1000, 100);
  lease("a", "m1", 2000, 50);
  lease("a", "m1", 3000, 10);
  // Each lease adds one attempt and replaces the end instead of extending it: after three leases
  // the end is 3000 + 10 = 3010.
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(3, 3010, false));

  // Release: the lease ends at 0 (never NULL) and the attempts stay.
  const auto nack = [&](const char* sub) {
    // The returned row count is the outcome: 1 when an unacknowledged delivery was released, 0
    // when nothing matched. The ack below reports in the same way.
    return exec(
        td::update_lease_expires_at_by_topic_subscription_name_message_id_acked(
            d(), "t", sub, "m1"));
  };
  const auto ack = [&](const char* sub) {
    return exec(td::update_acked_by_topic_subscription_name_message_id_acked(
        d(), "t", sub, "m1"));
  };
  EXPECT_EQ(nack("a"), 1);
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(3, 0, false));
  // The end of 0 satisfies the <= test at time 1, so a released message is offered again at once
  // instead of at 3010.
  EXPECT_EQ(leasable("a", 1), (std::vector<std::string>{"m1"}));
  lease("a", "m1", 4000, 10);
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(4, 4010, false));

  EXPECT_EQ(ack("a"), 1);
  // The update matches only rows with acked still false, so a repeated ack changes nothing and
  // reports 0.
  EXPECT_EQ(ack("a"), 0);
  // A release that arrives after the ack must not bring the message back, so it matches no row
  // either.
  EXPECT_EQ(nack("a"), 0);
  // The ack sets just the flag; the attempts and the lease end keep their last values.
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(4, 4010, true));
  // At the largest time every lease end has passed, so only the acked flag can be what hides the
  // message.
  EXPECT_TRUE(leasable("a", kMaxMillis).empty());
  // No delivery row at all.
  EXPECT_EQ(ack("never"), 0);
  EXPECT_EQ(nack("never"), 0);
  // A huge visibility saturates instead of overflowing.
  lease("b", "m1", 10, kMaxMillis);
  // 10 + kMaxMillis does not fit a signed 64-bit integer, so the stored end stops at kMaxMillis.
  EXPECT_EQ(std::get<1>(delivery("b", "m1")), kMaxMillis);
}

TEST_P(Topics, ConditionalLeaseTakesOnlyLeasableDeliveries) {
  publish("m1", "t");
  // The statement returns the message id when it took the lease and no row when it did not, so an
  // empty list means the attempt lost. Visibility is 100 throughout.
  const auto take = [&](std::int64_t now, const char* token) {
    return texts(
        query(td::lease_if_leasable(d(), "t", "a", "m1", now, 100, token)));
  };
  // An answer naming a lease token settles only the lease that token holds.
  const auto nack = [&](const char* token) {
    return exec(
        td::update_lease_expires_at_by_topic_subscription_name_message_id_acked(
            d(), "t", "a", "m1", token));
  };
  const auto ack = [&](const char* token) {
    return exec(td::update_acked_by_topic_subscription_name_message_id_acked(
        d(), "t", "a", "m1", token));
  };
  const std::vector<std::string> got{"m1"};
  EXPECT_EQ(take(1000, "L1"), got);       // first lease inserts
  EXPECT_TRUE(take(1099, "L2").empty());  // still leased: untouched
  // The refused attempt of L2 left the row alone: one attempt, and the end still at 1000 + 100.
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(1, 1100, false));
  // The boundary matches the selection: both treat a lease ending at 1100 as free at 1100. If they
  // differed, a message could be offered and then refused.
  EXPECT_EQ(take(1100, "L2"), got);  // expired exactly now
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(2, 1200, false));
  EXPECT_EQ(nack("L1"), 0);  // L1's lease ran out and L2 took the message
  EXPECT_EQ(ack("L1"), 0);
  EXPECT_EQ(nack("L2"), 1);
  EXPECT_EQ(nack("L2"), 0);  // released: L2 holds it no more
  // The release set the end to 0, so L3 gets the message at 1101 although L2's lease would have
  // run until 1200.
  EXPECT_EQ(take(1101, "L3"), got);
  EXPECT_EQ(ack("L2"), 0);
  EXPECT_EQ(ack("L3"), 1);
  EXPECT_TRUE(take(kMaxMillis, "L4").empty());  // acknowledged for good
  // Three attempts for L1, L2 and L3; the refused ones are not counted. The end is 1101 + 100 =
  // 1201.
  EXPECT_EQ(delivery("a", "m1"), std::make_tuple(3, 1201, true));
}

TEST_P(Topics, PurgeSelections) {
  // The expiry times sit around the purge time 500 used below: one exactly on it, one before, one
  // after and one message without an expiry.
  publish("m1", "t", 1, 500);
  publish("m2", "t", 1, 499);
  publish("m3", "t", 1, std::nullopt);
  publish("m4", "t", 1, 501);
  publish("o1", "other", 1, 10);

  // An expiry equal to now counts as expired, so m1 is selected with m2, while m3 without an
  // expiry is not. The selection spans topics, hence o1. The ids are sorted here so that the check
  // does not depend on the query's order.
  EXPECT_EQ(sorted(texts(query(msg::select_ids_expired(d(), 500, 100)))),
            (std::vector<std::string>{"m1", "m2", "o1"}));
  // Only the number of ids is checked, because which two of the three come back is not part of
  // this test.
  EXPECT_EQ(texts(query(msg::select_ids_expired(d(), 500, 2))).size(), 2u);
  EXPECT_EQ(
      sorted(texts(query(msg::select_ids_by_topic_up_to(d(), "t", "m2", 100)))),
      (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(texts(query(msg::select_ids_by_topic_oldest_first(d(), "t", 3))),
            (std::vector<std::string>{"m1", "m2", "m3"}));

  // Both subscriptions lease m1 and m2 but acknowledge just m1, so m2 has delivery rows without an
  // ack.
  for (const char* s : {"a", "b"}) {
    lease(s, "m1", 1, 1);
    lease(s, "m2", 1, 1);
    EXPECT_EQ(exec(td::update_acked_by_topic_subscription_name_message_id_acked(
                  d(), "t", s, "m1")),
              1);
  }
  lease("c", "m3", 1, 1);
  EXPECT_EQ(exec(td::update_acked_by_topic_subscription_name_message_id_acked(
                d(), "t", "c", "m3")),
            1);
  std::map<std::string, std::int64_t> counts;
  for (const SqlRow& r :
       query(td::count_acked_per_message(d(), "t", {"m1", "m2", "m3", "m4"}))) {
    counts[r.text(0).value()] = r.bigint(1).value();
  }
  // Messages without an ack are absent instead of counted as 0: m2 was leased but not
  // acknowledged, m4 was never leased. A caller has to read a missing id as zero.
  EXPECT_EQ(counts,
            (std::map<std::string, std::int64_t>{{"m1", 2}, {"m3", 1}}));
  EXPECT_TRUE(query(td::count_acked_per_message(d(), "t", {})).empty());
  EXPECT_TRUE(query(td::count_acked_per_message(d(), "other", {"m1"})).empty());

  std::set<std::pair<std::string, std::string>> pairs;
  const auto rows = query(td::select_topic_subscription_pairs(d()));
  for (const SqlRow& r : rows)
    pairs.emplace(r.text(0).value(), r.text(1).value());
  // The set would swallow duplicates, so the raw row count is checked too: five delivery rows must
  // come back as three distinct pairs.
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{
                       {"t", "a"}, {"t", "b"}, {"t", "c"}}));

  // The purge batch removes exactly the ids given.
  EXPECT_EQ(exec(td::delete_message_id_in(d(), {"m1", "m3"})), 3);
  // Two messages go, but the delete before this removed three deliveries: m1 had one each for "a"
  // and "b", and m3 had one for "c".
  EXPECT_EQ(exec(msg::delete_id_in(d(), {"m1", "m3"})), 2);
  // An empty list must delete nothing; losing the condition instead would empty the table.
  EXPECT_EQ(exec(msg::delete_id_in(d(), {})), 0);
  EXPECT_EQ(texts(query(msg::select_ids_by_topic_oldest_first(d(), "t", 10))),
            (std::vector<std::string>{"m2", "m4"}));
}

TEST_P(Topics, ReadAfterCursorAndLag) {
  publish("m1", "t", 10);
  publish("m2", "t", 20);
  publish("m3", "t", 30);
  publish("o1", "other", 5);

  // A missing cursor reads from the start. A given one is exclusive: the message it names is taken
  // as already read.
  const auto read = [&](std::optional<std::string> cursor, std::int64_t limit) {
    return texts(query(msg::select_after_cursor(d(), "t", cursor, limit)));
  };
  EXPECT_EQ(read(std::nullopt, 10),
            (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(read(std::nullopt, 1), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(read("m1", 10), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(read("m3", 10).empty());

  // The row holds how many messages follow the cursor and the created_at of the oldest of them.
  // After m1 that is 2 and 20.
  const auto lag = [&](std::optional<std::string> cursor) {
    auto rows = query(msg::count_after_cursor(d(), "t", cursor));
    EXPECT_EQ(rows.size(), 1u);
    return std::make_pair(rows[0].bigint(0).value(),
                          rows[0].opt_bigint(1).value());
  };
  EXPECT_EQ(lag(std::nullopt),
            std::make_pair(std::int64_t{3}, std::optional<std::int64_t>{10}));
  EXPECT_EQ(lag("m1"),
            std::make_pair(std::int64_t{2}, std::optional<std::int64_t>{20}));
  // The cursor is compared as a value and need not name an existing message. With nothing after it
  // the count is 0 and the time is NULL, which is why the second column is read as optional.
  EXPECT_EQ(lag("m9"),
            std::make_pair(std::int64_t{0}, std::optional<std::int64_t>{}));
}

TEST_P(Topics, RegistrationKeepsSwitchCreationAndCursor) {
  SubEntry full = sub("t", "s", 100);
  full.active = true;
  full.durable = false;
  full.owner_worker_id = "w1";
  full.priority = 5;
  full.max_retries = 3;
  full.timeout_ms = 9000;
  EXPECT_EQ(exec(ts::upsert_on_topic_subscription_name(d(), full)), 1);
  // Every optional field except the cursor is filled in, so this round trip would show a column
  // that is swapped or dropped.
  EXPECT_EQ(subscriptions(ts::select_all(d())), std::vector<SubEntry>{full});

  // Pausing and moving the cursor set up the state that the second registration has to treat
  // differently: the pause is undone, the cursor survives.
  EXPECT_EQ(
      exec(ts::update_active_by_topic_subscription_name(d(), "t", "s", false)),
      1);
  EXPECT_EQ(exec(ts::update_cursor_by_topic_subscription_name_mode_cursor(
                d(), "t", "s", "m5")),
            1);

  // Registering again without the optional values clears them, resumes the
  // paused subscription and keeps created_at and cursor.
  SubEntry again = sub("t", "s", 999);
  again.task_name = "handler2";
  again.queue = "q2";
  // The cursor is not among the columns the upsert writes, so this value must not reach the table.
  again.cursor = "ignored";
  const Statement up = ts::upsert_on_topic_subscription_name(d(), again);
  // Both forms bind eight values. PostgreSQL names the four absent columns with DEFAULT, while
  // SQLite leaves them out of the column list.
  if (pg()) {
    EXPECT_NE(up.text().find("\"created_at\", \"priority\", \"max_retries\", "
                             "\"timeout_ms\", \"mode\") VALUES ($1, $2, $3, "
                             "$4, $5, $6, DEFAULT, $7, DEFAULT, DEFAULT, "
                             "DEFAULT, $8)"),
              std::string::npos);
  } else {
    EXPECT_NE(up.text().find("(`topic`, `subscription_name`, `task_name`, "
                             "`queue`, `active`, `durable`, `created_at`, "
                             "`mode`) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
              std::string::npos);
  }
  EXPECT_EQ(exec(up), 1);
  // The expected row mixes both registrations: task, queue and cleared options come from the
  // second, created_at 100 from the first and the cursor from the update in between.
  SubEntry want = again;
  want.active = true;
  want.created_at = 100;
  want.cursor = "m5";
  EXPECT_EQ(subscriptions(ts::select_all(d())), std::vector<SubEntry>{want});
  // Switching a subscription that does not exist reports 0 rows and creates nothing.
  EXPECT_EQ(exec(ts::update_active_by_topic_subscription_name(d(), "t", "nope",
                                                              true)),
            0);
}

TEST_P(Topics, LogLookupsAndCursorMovesForwardOnly) {
  EXPECT_EQ(
      exec(ts::upsert_on_topic_subscription_name(d(), sub("t", "log", 1))), 1);
  EXPECT_EQ(exec(ts::upsert_on_topic_subscription_name(
                d(), sub("t", "fan", 1, "fanout"))),
            1);
  EXPECT_EQ(
      exec(ts::upsert_on_topic_subscription_name(d(), sub("u", "log2", 1))), 1);

  EXPECT_EQ(texts(query(ts::select_name_by_key_and_mode(d(), "t", "log"))),
            (std::vector<std::string>{"log"}));
  // "fan" exists but has another mode, so the lookup gives the same answer as for an unknown name.
  EXPECT_TRUE(query(ts::select_name_by_key_and_mode(d(), "t", "fan")).empty());
  // No row here means there is no log subscription of that name. A log subscription that has not
  // read yet gives one row holding NULL, as checked next, and the two must stay distinguishable.
  EXPECT_TRUE(query(ts::select_cursor(d(), "t", "fan")).empty());
  auto cursor = query(ts::select_cursor(d(), "t", "log"));
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0].opt_text(0).value(), std::nullopt);

  // Cursors are compared as text, so "m5" to "m7" is a forward move. The count is 1 only if the
  // stored value changed.
  const auto move = [&](const char* name, const char* to) {
    return exec(ts::update_cursor_by_topic_subscription_name_mode_cursor(
        d(), "t", name, to));
  };
  EXPECT_EQ(move("log", "m5"), 1);  // from NULL
  EXPECT_EQ(move("log", "m5"), 0);  // equal
  EXPECT_EQ(move("log", "m3"), 0);  // backwards
  EXPECT_EQ(move("log", "m7"), 1);
  EXPECT_EQ(move("fan", "m1"), 0);  // not a log subscription
  EXPECT_EQ(query(ts::select_cursor(d(), "t", "log"))[0].opt_text(0).value(),
            std::optional<std::string>{"m7"});

  std::set<std::string> pairs;
  for (const SqlRow& r : query(ts::select_pairs_by_mode(d()))) {
    pairs.insert(r.text(0).value() + "/" + r.text(1).value());
  }
  EXPECT_EQ(pairs, (std::set<std::string>{"t/log", "u/log2"}));
  std::set<std::string> cursors;
  for (const SqlRow& r : query(ts::select_cursors_by_mode(d()))) {
    // A NULL cursor is written as "-", so a subscription that never moved still shows up in the
    // set.
    cursors.insert(r.text(0).value() + "/" + r.text(1).value() + "/" +
                   r.opt_text(2).value().value_or("-"));
  }
  EXPECT_EQ(cursors, (std::set<std::string>{"t/log/m7", "u/log2/-"}));
  std::set<std::string> topic_cursors;
  for (const SqlRow& r : query(ts::select_topic_cursor_by_mode(d()))) {
    topic_cursors.insert(r.text(0).value() + "/" +
                         r.opt_text(1).value().value_or("-"));
  }
  EXPECT_EQ(topic_cursors, (std::set<std::string>{"t/m7", "u/-"}));
}

TEST_P(Topics, ActiveSubscriptionsInRegistrationOrder) {
  // "zeta" is registered before "alpha" with the same created_at, so the name has to break the
  // tie. "paused" and "elsewhere" have the earliest time and would come first if the active flag
  // or the topic were not checked.
  for (const SubEntry& e :
       {sub("t", "zeta", 5), sub("t", "alpha", 5), sub("t", "early", 1),
        sub("t", "paused", 0), sub("u", "elsewhere", 0)}) {
    EXPECT_EQ(exec(ts::upsert_on_topic_subscription_name(d(), e)), 1);
  }
  EXPECT_EQ(exec(ts::update_active_by_topic_subscription_name(d(), "t",
                                                              "paused", false)),
            1);
  std::vector<std::string> names;
  for (const SubEntry& e :
       subscriptions(ts::select_active_by_topic(d(), "t"))) {
    names.push_back(e.subscription_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"early", "alpha", "zeta"}));
}

TEST_P(Topics, ReapingRemovesOnlyOldEphemeralSubscriptionsOfAbsentOwners) {
  const std::int64_t now = 1000000;
  // With now at 1000000 the cutoff is 940000, and a subscription must be strictly older than that
  // to go.
  const std::int64_t cutoff = ts::reap_cutoff(now);
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    std::int64_t created_at;
    bool durable;
    bool reaped;
  };
  // Each kept row misses at least one condition for removal: an owner that is set but not live,
  // not durable, and created before the cutoff. "gone_at_cutoff" differs from the reaped row by a
  // single millisecond.
  const std::vector<Case> cases = {
      {"gone_old", "dead", cutoff - 1, false, true},
      {"gone_durable", "dead", cutoff - 1, true, false},
      {"gone_at_cutoff", "dead", cutoff, false, false},
      {"gone_young", "dead", now, false, false},
      {"live_owner", "w1", 0, false, false},
      {"unowned", std::nullopt, 0, true, false},
  };
  for (const Case& c : cases) {
    SubEntry e = sub("t", c.name, c.created_at, "fanout");
    e.owner_worker_id = c.owner;
    e.durable = c.durable;
    EXPECT_EQ(exec(ts::upsert_on_topic_subscription_name(d(), e)), 1);
  }
  // No live worker known: nothing to run.
  EXPECT_FALSE(ts::reap_orphaned(d(), {}, now).has_value());
  // The list names the live workers. "w1" protects its subscription even though that one was
  // created at 0; "dead" is not listed.
  auto reap = ts::reap_orphaned(d(), {"w1", "w2"}, now);
  ASSERT_TRUE(reap.has_value());
  EXPECT_EQ(exec(*reap), 1);
  std::vector<std::string> left;
  for (const SubEntry& e : subscriptions(ts::select_all(d()))) {
    left.push_back(e.subscription_name);
  }
  // The expected names come from the table's own reaped flags, so a new case needs no second edit
  // here.
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (!c.reaped) want.push_back(c.name);
  }
  EXPECT_EQ(sorted(left), sorted(want));

  // A direct delete ignores durability and owner; the repeat finds nothing and reports 0.
  EXPECT_EQ(
      exec(ts::delete_by_topic_and_subscription_name(d(), "t", "unowned")), 1);
  EXPECT_EQ(
      exec(ts::delete_by_topic_and_subscription_name(d(), "t", "unowned")), 0);
}

TEST_P(Topics, DeclaredTopics) {
  EXPECT_EQ(exec(topics::upsert_on_name(d(), "t", 5000, 100)), 1);
  EXPECT_EQ(exec(topics::upsert_on_name(d(), "u", std::nullopt, 200)), 1);
  auto rows = query(topics::select_by_name(d(), "t"));
  ASSERT_EQ(rows.size(), 1u);
  // The upsert takes no mode, yet the row reads back as "log".
  EXPECT_EQ(topics::topic_from_row(rows[0]).value(),
            (topics::TopicRow{"t", TopicEntry{"log", 5000, 100}}));
  EXPECT_TRUE(query(topics::select_by_name(d(), "none")).empty());

  // Declaring again without retention clears it and keeps created_at.
  EXPECT_EQ(exec(topics::upsert_on_name(d(), "t", std::nullopt, 999)), 1);
  std::map<std::string, TopicEntry> all;
  for (const SqlRow& r : query(topics::select_all(d()))) {
    auto t = topics::topic_from_row(r).value();
    all[t.name] = t.entry;
  }
  EXPECT_EQ(all, (std::map<std::string, TopicEntry>{
                     {"t", TopicEntry{"log", std::nullopt, 100}},
                     {"u", TopicEntry{"log", std::nullopt, 200}}}));
}

// Two connections lease the same subscription at once, many rounds. Both
// select before either writes (a barrier between selection and upserts), so
// every round offers the same messages to both; the conditional upsert must
// still give each message to one of them only.
TEST_P(Topics, ConcurrentPostgresLeasesNeverShareAMessage) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL row-level concurrency";
  constexpr int kRounds = 60;
  constexpr int kPerRound = 6;
  // Below kPerRound on purpose: each round leaves messages over, so a full batch of four is there
  // to be selected by both workers.
  constexpr std::int64_t kLimit = 4;

  // Each worker needs its own connection, since a transaction belongs to one connection and the
  // two must be open at the same time.
  std::unique_ptr<storage::postgres::PgConnection> conns[2];
  for (auto& c : conns) {
    auto conn = storage::postgres::PgConnection::connect(url_);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    c = std::move(conn).value();
    // New connections start on the default search path and would not find the tables in this
    // test's schema.
    ASSERT_TRUE(c->exec("SET search_path TO " + schema_).ok());
  }

  int next_id = 0;
  // One slot per worker: each thread writes only its own index, and the main thread reads after
  // the joins, so no lock is needed.
  std::vector<std::string> leased[2];
  std::atomic<int> overlaps{0};
  std::vector<std::string> errors[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      char id[16];
      // Zero padding makes text order equal to publishing order, which the selection by id relies
      // on to offer the oldest first.
      std::snprintf(id, sizeof id, "m%06d", next_id++);
      publish(id, "t");
    }
    std::vector<std::string> selected[2];
    // Built anew for each round, because arrive_and_drop lowers the expected count for the rest of
    // a barrier's life.
    std::barrier sync(2);
    auto worker = [&](int w) {
      storage::postgres::PgConnection& c = *conns[w];
      // Time moves only from 1000 to 1059 over the rounds while each lease lasts 60000, so no
      // lease expires during the test and a second lease of a message can only be an error.
      const std::int64_t now = 1000 + round;
      if (!conns[w]->exec("BEGIN").ok()) {
        errors[w].push_back("begin");
        // Leaving without this would make the other worker wait at the barrier forever.
        sync.arrive_and_drop();
        return;
      }
      auto rows = c.query(msg::select_undelivered_for_subscription(
                                  Dialect::kPostgres, "t", "s", now, kLimit));
      if (rows.ok()) {
        selected[w] = texts(*rows);
      } else {
        // A failed selection is recorded but still goes on to the barrier, again so that the other
        // worker is not left waiting.
        errors[w].push_back(rows.error().message());
      }
      sync.arrive_and_wait();
      for (const std::string& id : selected[w]) {
        // Both workers go through the same ids in the same order. The later one blocks on the
        // first id until the other commits, then finds the lease running and gets no row. The
        // shared order also keeps them from deadlocking on each other's rows.
        auto got = c.query(td::lease_if_leasable(
            Dialect::kPostgres, "t", "s", id, now, 60000, std::to_string(w)));
        if (!got.ok()) {
          errors[w].push_back(got.error().message());
          // After an error PostgreSQL rejects further statements in the transaction, so going on
          // would only add follow-up errors.
          break;
        }
        for (const std::string& g : texts(*got)) leased[w].push_back(g);
      }
      if (!conns[w]->exec("COMMIT").ok()) errors[w].push_back("commit");
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    // Counts the rounds in which both workers selected the same non-empty batch; without that
    // overlap the test would prove nothing.
    if (!selected[0].empty() && selected[0] == selected[1]) ++overlaps;
  }
  // The streamed message is evaluated only on failure, when at least one list has an entry, so the
  // [0] is in range.
  EXPECT_TRUE(errors[0].empty() && errors[1].empty())
      << (errors[0].empty() ? errors[1][0] : errors[0][0]);
  EXPECT_EQ(overlaps.load(), kRounds);  // the race really happened

  std::vector<std::string> all = leased[0];
  all.insert(all.end(), leased[1].begin(), leased[1].end());
  const std::set<std::string> unique(all.begin(), all.end());
  // The set drops duplicates, so the sizes differ as soon as one id appears twice, within one
  // worker or across both.
  EXPECT_EQ(unique.size(), all.size()) << "a message was leased twice";
  // The backlog grows by kPerRound - kLimit each round; one lease a round
  // wins all it selected.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRounds * kLimit));
  // Every delivery row was leased exactly once.
  for (const std::string& id : all) {
    // Checks the table itself: a second lease would have raised the attempts to 2 even if neither
    // worker had reported it.
    EXPECT_EQ(std::get<0>(delivery("s", id)), 1) << id;
  }
}

// Each TEST_P above runs once per dialect, while the plain TEST cases name their dialects
// themselves. A new statement test therefore has to hold on both servers or skip as the
// concurrency test does.
INSTANTIATE_TEST_SUITE_P(Dialects, Topics,
                         ::testing::Values(Dialect::kSqlite,
                                           Dialect::kPostgres),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
