// SPDX-License-Identifier: Apache-2.0
// The run entry and the tick loop on real threads with a fake pool: a stop
// during a busy pass ends run promptly, closes the dispatch channel and
// joins both threads; a job that ends after a pass found no room wakes the
// loop. Also the in-flight and lease tables.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "tests/cpp/scheduler_fixture.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::testing_util {
namespace {

using namespace std::chrono_literals;

// The store and the scheduler read one manual clock that nobody advances
// here, so every enqueued job stays due while the threads run.
class SchedulerRunTest : public SchedulerTest {};

TEST_F(SchedulerRunTest, StopDuringABusyPassEndsRunAndClosesTheChannel) {
  put_many(3000, request());
  scheduler::SchedulerConfig config;
  config.batch_size = 16;
  config.poll_interval = 0ms;  // the minimum, never a zero division
  auto s = make(config);
  auto ch = ok_or_die(sync::bounded_channel<Job>(64));
  std::atomic<int> seen{0};
  FakePool pool(std::move(ch.receiver), [&](Job& job) {
    ++seen;
    (void)s->track_result(job.id);
  });
  std::thread runner([&] {
    ok_or_die(s->run(std::move(ch.sender), [&] { pool.drive(); }));
  });
  ASSERT_TRUE(eventually([&] { return seen.load() > 100; }));
  s->stop();
  runner.join();  // a loop that missed the stop would hang the test here
  EXPECT_TRUE(pool.ended());  // the channel closed and was drained
  EXPECT_TRUE(pool.receiver().is_closed());
  // Everything sent was received; nothing sent is Running unreceived.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"),
            static_cast<std::int64_t>(pool.count()));
}

TEST_F(SchedulerRunTest, StopBeforeRunIsKeptAndRunReturns) {
  auto s = make();
  auto ch = ok_or_die(sync::bounded_channel<Job>(4));
  FakePool pool(std::move(ch.receiver));
  s->stop();
  ok_or_die(s->run(std::move(ch.sender), [&] { pool.drive(); }));
  EXPECT_TRUE(pool.ended());
  EXPECT_EQ(pool.count(), 0u);
}

// A pass finds no room and the loop waits out its interval; a job that ends
// then wakes it, and the next jobs follow well within that interval. The
// job's end frees a full table, or it also raised the limit (the first
// quick attempt lets the worker claim ahead), so the table was not full by
// the new limit and only the mark of the pass that found no room wakes it;
// or it frees the task thread of a pool whose async slot stays free (and
// found no coroutine job), so only the threads' lane had no room.
TEST_F(SchedulerRunTest, AJobEndingAfterAPassFoundNoRoomWakesTheLoop) {
  // Long enough that a loop left to wait it out shows on any machine.
  constexpr auto kInterval = std::chrono::milliseconds(20s);
  struct Case {
    const char* what;
    const char* queue;  // of the case's own: earlier jobs stay Running
    std::uint64_t claim_ahead;
    std::uint64_t batch_size;
    int jobs;
    bool end_raises_the_limit;
    bool async_slot;
  } cases[] = {
      {"the end frees a full table", "full", 0, 1, 2, false, false},
      {"the end also raises the limit", "raised", 4, 16, 3, true, false},
      {"the end frees the only thread", "lanes", 0, 16, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string queue = c.queue;
    put_many(c.jobs, request(queue));
    scheduler::SchedulerConfig config;
    config.max_in_flight = c.async_slot ? 2 : 1;
    if (c.async_slot)
      config.pool_slots = scheduler::SchedulerConfig::PoolSlots{1, 1};
    config.claim_ahead = c.claim_ahead;
    config.batch_size = c.batch_size;
    config.poll_interval = kInterval;
    auto s = make(config, {queue});
    if (c.async_slot) {
      s->note_coroutine_task("coro");
      s->note_thread_task();
    }
    auto ch = ok_or_die(sync::bounded_channel<Job>(8));
    FakePool pool(std::move(ch.receiver));
    std::thread runner([&] {
      ok_or_die(s->run(std::move(ch.sender), [&] { pool.drive(); }));
    });
    [&] {
      ASSERT_TRUE(eventually([&] { return pool.count() == 1; }));
      // The pass after the first job's found no room: the loop waits now,
      // or is about to (a wake before its wait is kept for it).
      ASSERT_TRUE(eventually([&] { return s->TEST_found_no_room(); }));
      if (c.end_raises_the_limit) s->claim_ahead().note(1'000'000);
      ASSERT_TRUE(s->track_result(pool.received()[0]).has_value());
      EXPECT_TRUE(eventually(
          [&] { return pool.count() == static_cast<std::size_t>(c.jobs); },
          kInterval / 2));
    }();
    s->stop();
    runner.join();
  }
}

TEST_F(SchedulerRunTest, AnIdleLoopBacksOffInsteadOfSpinning) {
  // From a 1 ms base the idle waits double to the 200 ms ceiling: the
  // twelfth turn (each one dequeue) comes after waits of 2 + 4 + ... + 128
  // + 3 x 200 ms, some 850 ms, where a loop that did not back off makes it
  // in about 12 ms. A busy machine only makes the turns later, so the time
  // to reach them is a bound from below; that the loop gets there at all
  // shows it keeps polling.
  auto faulty = std::make_shared<FaultyStores>(*store_);
  scheduler::SchedulerConfig config;
  config.poll_interval = 1ms;
  auto s = make(config, {"default"}, {faulty, faulty, faulty});
  auto ch = ok_or_die(sync::bounded_channel<Job>(4));
  FakePool pool(std::move(ch.receiver));
  const auto started = std::chrono::steady_clock::now();
  std::thread runner([&] {
    ok_or_die(s->run(std::move(ch.sender), [&] { pool.drive(); }));
  });
  EXPECT_TRUE(eventually([&] { return faulty->calls.load() >= 12; }));
  const auto took = std::chrono::steady_clock::now() - started;
  s->stop();
  runner.join();
  // Room for a few calls more than turns (a turn may also look for work
  // it holds) without letting a spinning loop through.
  EXPECT_GE(took, 400ms);
}

TEST(SchedulerInFlightTest, LeasesDecodeOnlyWhatWasEncoded) {
  for (std::int64_t epoch : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1},
                             std::int64_t{0x0102030405060708},
                             std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(scheduler::decode_lease(scheduler::encode_lease(epoch)), epoch);
  }
  // Wrong length, a character outside the alphabet, and the one
  // 11-character text per epoch whose dropped low bits are not zero.
  for (std::string_view bad : {"", "AAAAAAAAAA", "AAAAAAAAAAAA", "AAAAAAAAAA+",
                               "AAAAAAAAAA=", "AAAAAAAAAAB"}) {
    EXPECT_EQ(scheduler::decode_lease(bad), std::nullopt) << bad;
  }
}

TEST(SchedulerInFlightTest, RedispatchRecentAndLeases) {
  EXPECT_EQ(scheduler::encode_lease(0), "AAAAAAAAAAA");
  EXPECT_EQ(scheduler::encode_lease(-1), "__________8");
  EXPECT_EQ(scheduler::encode_lease(0x0102030405060708), "AQIDBAUGBwg");

  scheduler::InFlightTable table;
  table.track("j", {1, "t", "o", 0});
  auto removed = table.finish("j", 1);
  EXPECT_TRUE(removed.was_full);
  EXPECT_EQ(removed.record->epoch, 1);
  table.track("j", {2, "t", "o", 1});
  EXPECT_FALSE(table.in_recent("j"));
  EXPECT_EQ(table.find("j")->epoch, 2);
  EXPECT_EQ(table.per_task("t"), 1u);
  table.track("j", {3, "t", "o", 1});  // replacing does not count twice
  EXPECT_EQ(table.per_task("t"), 1u);
  table.forget("j");
  EXPECT_EQ(table.per_task("t"), 0u);
  EXPECT_FALSE(table.finish("j", std::nullopt).record);

  for (int i = 0; i <= 1024; ++i) {
    table.track(std::to_string(i), {i, "t", "o", 0});
    (void)table.finish(std::to_string(i), std::nullopt);
  }
  EXPECT_EQ(table.recent_size(), 1024u);
  EXPECT_FALSE(table.in_recent("0"));
  EXPECT_TRUE(table.in_recent("1024"));

  scheduler::LeaseTable leases;
  leases.insert("j", "new");
  leases.remove_if_equal("j", "old");
  EXPECT_EQ(leases.get("j"), "new");
  leases.remove_if_equal("j", "new");
  EXPECT_FALSE(leases.get("j"));
}

// The sweep judges a body by its start and, once it returned, by that
// return alone; a job handed to a runner that has not begun it is neither
// swept, nor taken back at a stop, nor moved to the unstarted owner.
TEST(SchedulerInFlightTest, TheSweepJudgesABodyFromItsStartToItsReturn) {
  using V = scheduler::InFlightTable::SweepVerdict;
  struct Case {
    std::string name;
    std::optional<std::int64_t> began, returned;
    V verdict;  // timeout 1000, swept at 5000
  } cases[] = {
      {"handed off, never begun", std::nullopt, std::nullopt, V::kUnstarted},
      {"running within its timeout", 4500, std::nullopt, V::kRunning},
      {"running past its timeout", 1000, std::nullopt, V::kTimedOut},
      {"returned in time, its outcome on its way", 1000, 1900, V::kRunning},
      {"returned past its timeout", 1000, 2100, V::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler::InFlightTable table;
    table.track("j", {1, "t", "o", 0});
    ASSERT_TRUE(table.hand_off("j"));
    if (c.began) {
      ASSERT_TRUE(table.begin("j", *c.began));
    }
    if (c.returned) table.returned("j", *c.returned);
    EXPECT_EQ(table.sweep_timeout("j", 1000, 5000), c.verdict);
  }
  scheduler::InFlightTable table;
  table.track("handed", {1, "t", "o", 0});
  table.track("waiting", {2, "t", "o", 0});
  table.track("given back", {3, "t", "o", 0});
  ASSERT_TRUE(table.hand_off("handed"));
  EXPECT_FALSE(table.move_claim("handed", 1, "unstarted-o", 3));
  // One the pool gives back never began, whatever its gate let through.
  ASSERT_TRUE(table.hand_off("given back"));
  const std::string given[] = {"given back"};
  table.unstart(given);
  std::vector<std::string> unstarted;
  for (const auto& [id, record] : table.close_starts()) unstarted.push_back(id);
  std::sort(unstarted.begin(), unstarted.end());
  EXPECT_EQ(unstarted, (std::vector<std::string>{"given back", "waiting"}));
  // Once the gate is closed nothing more is handed off, but a body that
  // began (its runner saw no stop in time) counts from its start.
  EXPECT_FALSE(table.hand_off("waiting"));
  EXPECT_TRUE(table.begin("handed", 4000));
  EXPECT_EQ(table.sweep_timeout("handed", 1000, 4500), V::kRunning);
  EXPECT_FALSE(table.begin("gone", 4000));
}

class SchedulerTrackTest : public SchedulerTest {};

TEST_F(SchedulerTrackTest, LateResultOfAnOlderDispatchKeepsTheNewerLease) {
  scheduler::SchedulerConfig config;
  config.max_in_flight = 1;
  auto s = make(config);
  s->track_dispatch("j", "t", 0, 7);
  s->track_dispatch("k", "t", 0, 8);  // orphan recovery may exceed the limit
  EXPECT_EQ(s->claimable(), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(s->track_result("j"));
  s->track_dispatch("j", "t", 1, 9);
  EXPECT_EQ(s->lease_of("j"), scheduler::encode_lease(9));
  EXPECT_FALSE(s->track_result("x"));
  s->untrack_dispatch("j");
  EXPECT_FALSE(s->lease_of("j"));
}

}  // namespace
}  // namespace tovrin::testing_util
