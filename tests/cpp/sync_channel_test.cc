// SPDX-License-Identifier: Apache-2.0
// The MPSC channel: FIFO order, sender counting and both kinds of closing,
// failed sends handing the value back (Full against Closed), timeouts told
// apart from closing, batch receives, and many producers losing or
// duplicating nothing through bounded and unbounded channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/sync/channel.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::sync {
namespace {

using namespace std::chrono_literals;
using Item = std::unique_ptr<int>;

// Unwraps the result for tests that need a working channel. The capacity must be at least 1,
// because zero yields an error and there would be no value to take.
template <class T>
Channel<T> bounded(std::size_t capacity) {
  auto r = bounded_channel<T>(capacity);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The value is move-only, so tests built on it compile only if the channel moves items instead of
// copying them.
Item item(int v) { return std::make_unique<int>(v); }

TEST(SyncChannel, DeliversInOrderAndReportsEmpty) {
  auto [tx, rx] = unbounded_channel<int>();
  // An unbounded channel reports its capacity as 0.
  EXPECT_EQ(rx.capacity(), 0u);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kEmpty);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i).ok());
  EXPECT_EQ(rx.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kEmpty);
  EXPECT_FALSE(rx.is_closed());
}

TEST(SyncChannel, SendManyFillsTheRoomInOrderAndLeavesTheRest) {
  auto ch = bounded_channel<int>(3).value();
  ASSERT_TRUE(ch.sender.try_send(0).ok());
  EXPECT_EQ(ch.sender.free_slots(), 2u);
  std::vector<int> values{1, 2, 3, 4};
  SendStatus why = SendStatus::kSent;
  // Two slots are free, so 1 and 2 go in, the call returns 2, and the status tells why it stopped
  // there.
  EXPECT_EQ(ch.sender.try_send_many(values, &why), 2u);
  EXPECT_EQ(why, SendStatus::kFull);
  EXPECT_EQ(values[2], 3);  // the unsent tail stays in place
  EXPECT_EQ(ch.sender.free_slots(), 0u);
  std::vector<int> got;
  // Asking for ten when three are queued succeeds with those three; the maximum is a limit, not an
  // amount to wait for.
  ASSERT_EQ(ch.receiver.try_recv_many(got, 10), RecvStatus::kReceived);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  ch.receiver.close();
  std::vector<int> more{5};
  EXPECT_EQ(ch.sender.try_send_many(more, &why), 0u);
  EXPECT_EQ(why, SendStatus::kClosed);
  // With no limit, the free room is reported as the largest size_t rather than 0, which would read
  // as full.
  EXPECT_EQ(unbounded_channel<int>().sender.free_slots(), SIZE_MAX);
}

TEST(SyncChannel, BlockingSendManyDeliversEverythingInOrderOrStopsAtClose) {
  // More values than the channel holds: the sender waits for room and the
  // receiver sees every value once, in order.
  auto ch = bounded_channel<int>(2).value();
  std::vector<int> values{0, 1, 2, 3, 4, 5, 6};
  std::size_t sent = 0;
  // The thread writes the result through a reference, so it may be read only after the join.
  std::thread producer([&] { sent = ch.sender.send_many(values); });
  std::vector<int> got;
  // recv_many appends to the vector, so its size is the running total over all rounds. One round
  // may bring fewer than seven, since the channel holds two.
  while (got.size() < 7) {
    ASSERT_EQ(ch.receiver.recv_many(got, 7), RecvStatus::kReceived);
  }
  producer.join();
  EXPECT_EQ(sent, 7u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

  // Closed while the sender waits for room: it returns how many went, and
  // the rest stay in place.
  auto full = bounded_channel<int>(2).value();
  // Four values meet two slots: 10 and 11 go in, then the sender waits with 12 and 13 still
  // unsent.
  std::vector<int> more{10, 11, 12, 13};
  // Four values can never give a result of 99, so the later check proves that the call returned
  // its own count.
  std::size_t went = 99;
  std::thread blocked([&] { went = full.sender.send_many(more); });
  while (full.receiver.TEST_blocked_senders() == 0) std::this_thread::yield();
  // Closing comes only after the sender is seen waiting, so this exercises waking a blocked send
  // and not merely refusing a new one.
  full.receiver.close();
  blocked.join();
  EXPECT_EQ(went, 2u);
  EXPECT_EQ(more[2], 12);
  EXPECT_EQ(more[3], 13);
  std::vector<int> empty;
  EXPECT_EQ(Sender<int>().send_many(empty), 0u);
}

TEST(SyncChannel, RoomWatcherWakesOnceTheQueueDrainsToHalf) {
  auto ch = bounded_channel<int>(4).value();
  // The channel keeps a pointer to this object, which is destroyed before the channel because it
  // is declared later. Clearing the watcher further down ends that link in time.
  Notify room;
  ch.sender.watch_room(&room);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.sender.try_send(i).ok());
  ASSERT_TRUE(ch.receiver.try_recv().ok());  // 3 left: above half
  EXPECT_FALSE(room.try_wait());
  ASSERT_TRUE(ch.receiver.try_recv().ok());  // 2 left: half
  // try_wait consumes the wake it reports, which is why the check after the next receive can
  // expect false.
  EXPECT_TRUE(room.try_wait());
  ASSERT_TRUE(ch.receiver.try_recv().ok());  // already below: no new wake
  EXPECT_FALSE(room.try_wait());
  // Many taken at once across the mark wake it once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.sender.try_send(i).ok());
  std::vector<int> got;
  // One value was left and three were added, so the queue falls from 4 to 0 in a single call. It
  // passes the mark of 2 once and leaves one wake.
  ASSERT_EQ(ch.receiver.try_recv_many(got, 4), RecvStatus::kReceived);
  EXPECT_TRUE(room.try_wait());
  // Once cleared, the watcher is never touched again.
  ch.sender.watch_room(nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.sender.try_send(i).ok());
  got.clear();
  ASSERT_EQ(ch.receiver.try_recv_many(got, 4), RecvStatus::kReceived);
  EXPECT_FALSE(room.try_wait());
}

TEST(SyncChannel, ItemWatcherWakesOnEachSendNotMadeQuietlyAndOnTheEnd) {
  auto ch = bounded_channel<int>(4).value();
  Notify items;
  ch.receiver.watch_items(&items);
  // Registering a watcher on an empty channel does not wake it.
  EXPECT_FALSE(items.try_wait());
  ASSERT_TRUE(ch.sender.try_send(1).ok());
  EXPECT_TRUE(items.try_wait());
  std::vector<int> two{2, 3};
  SendStatus why;
  ASSERT_EQ(ch.sender.try_send_many(two, &why), 2u);
  EXPECT_TRUE(items.try_wait());
  // A quiet send wakes nobody: its value waits for the consumer's next look.
  std::vector<int> quiet{4};
  ASSERT_EQ(ch.sender.try_send_many_quietly(quiet, &why), 1u);
  EXPECT_FALSE(items.try_wait());
  std::vector<int> got;
  ASSERT_EQ(ch.receiver.try_recv_many(got, 8), RecvStatus::kReceived);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  // Moving the sender into an optional lets the test destroy it at a chosen moment. The moved-from
  // original is detached, so this is the only sender left.
  std::optional<Sender<int>> last(std::move(ch.sender));
  last.reset();  // the last sender gone: the consumer must look
  EXPECT_TRUE(items.try_wait());

  auto other = bounded_channel<int>(4).value();
  other.receiver.watch_items(&items);
  // Closing from the receiving side also wakes the watcher, although no sender has gone.
  other.receiver.close();
  EXPECT_TRUE(items.try_wait());
  other.receiver.watch_items(nullptr);
  auto third = bounded_channel<int>(4).value();
  // The wake from the previous channel was consumed above, so any wake seen after this point would
  // come from a watcher that was not properly cleared.
  third.receiver.watch_items(&items);
  third.receiver.watch_items(nullptr);
  ASSERT_TRUE(third.sender.try_send(1).ok());
  EXPECT_FALSE(items.try_wait());
}

TEST(SyncChannel, ZeroCapacityIsAConfigError) {
  // Zero is refused here, although capacity() uses 0 to describe an unbounded channel. Callers who
  // want no limit must ask for it by the other function.
  auto r = bounded_channel<int>(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "config error: channel capacity must be at least 1");
}

TEST(SyncChannel, ClosesForTheReceiverOnlyWhenTheLastSenderDrops) {
  auto ch = unbounded_channel<int>();
  Receiver<int> rx = std::move(ch.receiver);
  std::optional<Sender<int>> a(std::move(ch.sender));
  std::optional<Sender<int>> b(*a);  // a copy counts as a producer
  Sender<int> c;
  c = *b;  // so does a copy-assigned one
  ASSERT_TRUE(a->send(1).ok());
  a.reset();
  b.reset();
  // Two of the three senders are gone, but the copy-assigned one still holds the channel open.
  EXPECT_FALSE(rx.is_closed());
  EXPECT_EQ(rx.recv_for(1ms).value(), 1);
  // An empty channel with a living sender times out; the same call further down reports kClosed
  // once no sender remains.
  EXPECT_EQ(rx.recv_for(1ms).status(), RecvStatus::kTimedOut);

  ASSERT_TRUE(c.send(2).ok());
  ASSERT_TRUE(c.send(3).ok());
  c = Sender<int>();  // the last one: queued items still drain
  // is_closed is already true with 2 and 3 still queued. It says that no more can arrive, not that
  // the queue is empty; the receive calls report kClosed only after both are taken.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.recv_for(10s).value(), 3);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kClosed);
  ASSERT_EQ(rx.recv_for(10s).status(), RecvStatus::kClosed);  // not a timeout
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(SyncChannel, ReceiverCloseRefusesSendsButKeepsQueuedItems) {
  auto [tx, rx] = unbounded_channel<Item>();
  ASSERT_TRUE(tx.send(item(1)).ok());
  rx.close();
  rx.close();  // idempotent
  EXPECT_TRUE(tx.is_closed());
  Item refused = item(2);
  // The address is noted before the move so that the returned value can be recognised as the same
  // object, not an equal one.
  int* const raw = refused.get();
  auto r = tx.send(std::move(refused));
  ASSERT_TRUE(r.is_closed());
  EXPECT_EQ(r.unsent().get(), raw);  // the very value comes back
  EXPECT_EQ(*rx.recv().value(), 1);
  ASSERT_EQ(rx.recv_for(10s).status(), RecvStatus::kClosed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// Counts its own destruction, and on destruction tries to send on the
// channel it was queued in: that must not deadlock.
struct Tracked {
  // Both pointers may be null. A null counter makes the destructor do nothing, which the probe
  // values rely on.
  Tracked(std::atomic<int>* gone, Sender<Tracked>* back)
      : gone(gone), back(back) {}
  // Clearing the source's counter passes the duty to count on to the new object. However often an
  // item is moved through the queue, it is counted once.
  Tracked(Tracked&& o) noexcept : gone(o.gone), back(o.back) {
    o.gone = nullptr;
  }
  ~Tracked() {
    // This covers moved-from objects and also ends the recursion: the probe sent below has a null
    // counter, so destroying it when it is refused sends nothing further.
    if (gone == nullptr) return;
    ++*gone;
    if (back != nullptr)
      back->try_send(Tracked(nullptr, nullptr)).ignore_error();
  }
  std::atomic<int>* gone;
  Sender<Tracked>* back;
};

TEST(SyncChannel, DroppingTheReceiverFailsSendsAndDestroysQueuedItems) {
  std::atomic<int> gone{0};
  auto ch = unbounded_channel<Tracked>();
  Sender<Tracked> tx = std::move(ch.sender);
  {
    // The inner scope drops the receiver while the sender is still alive, which is needed because
    // the queued items point back to that sender.
    Receiver<Tracked> rx = std::move(ch.receiver);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(tx.send(Tracked(&gone, &tx)).ok());
    }
  }
  // All three destructors have run by the time the receiver is gone, without waiting for the
  // sender to go too.
  EXPECT_EQ(gone.load(), 3);
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.try_send(Tracked(nullptr, nullptr));
  EXPECT_TRUE(r.is_closed());
}

TEST(SyncChannel, TrySendTellsFullFromClosedAndHandsTheValueBack) {
  auto [tx, rx] = bounded<Item>(2);
  EXPECT_EQ(rx.capacity(), 2u);
  ASSERT_TRUE(tx.try_send(item(1)).ok());
  ASSERT_TRUE(tx.try_send(item(2)).ok());

  Item third = item(3);
  int* const raw = third.get();
  auto full = tx.try_send(std::move(third));
  ASSERT_EQ(full.status(), SendStatus::kFull);
  // The refused item is taken out of the result, so the same object can be offered again later
  // without a new allocation.
  Item back = std::move(full).unsent();
  EXPECT_EQ(back.get(), raw);

  EXPECT_EQ(*rx.recv().value(), 1);
  ASSERT_TRUE(
      tx.try_send(std::move(back)).ok());  // put back once there is room

  rx.close();
  // The queue holds 2 and 3 here and is full again, yet the answer is kClosed: closing takes
  // precedence over fullness.
  auto closed = tx.try_send(item(4));
  ASSERT_EQ(closed.status(), SendStatus::kClosed);
  EXPECT_EQ(*closed.unsent(), 4);
  EXPECT_EQ(*rx.recv().value(), 2);
  EXPECT_EQ(*rx.recv().value(), 3);
  EXPECT_EQ(rx.recv_for(10s).status(), RecvStatus::kClosed);
}

TEST(SyncChannel, DetachedEndsFailWithoutCrashing) {
  // A default-built sender belongs to no channel. It acts like one whose receiver has gone and
  // still gives the value back.
  Sender<Item> tx;
  auto r = tx.send(item(7));
  ASSERT_TRUE(r.is_closed());
  EXPECT_EQ(*r.unsent(), 7);
  EXPECT_TRUE(tx.is_closed());

  auto ch = unbounded_channel<int>();
  Receiver<int> rx = std::move(ch.receiver);
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from end is detached
  EXPECT_EQ(ch.receiver.recv(), std::nullopt);
  EXPECT_EQ(ch.receiver.try_recv().status(), RecvStatus::kClosed);
  std::vector<int> out;
  EXPECT_EQ(ch.receiver.recv_many(out, 4), RecvStatus::kClosed);
}

TEST(SyncChannel, RecvForTimesOutThenReceivesWhatArrives) {
  auto [tx, rx] = unbounded_channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(20ms).status(), RecvStatus::kTimedOut);
  // Guards against a receive that reports a timeout without having waited the full time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // The init-capture names the structured binding explicitly, since plain lambda capture of one is
  // not allowed before C++20. It is a reference, so the thread must be joined while the sender
  // lives.
  std::thread producer([&tx = tx] { tx.send(42).ignore_error(); });
  auto got = rx.recv_for(10s);
  producer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42);
}

TEST(SyncChannel, BlockedSenderIsReleasedWhenTheReceiverGoes) {
  auto ch = bounded<Item>(1);
  Sender<Item> tx = std::move(ch.sender);
  // Holding the receiver in an optional lets the test destroy it while the other thread is
  // waiting.
  std::optional<Receiver<Item>> rx(std::move(ch.receiver));
  ASSERT_TRUE(tx.send(item(1)).ok());
  // Stays empty if the send is accepted, so the final comparison with 2 fails unless the value was
  // really handed back.
  std::optional<int> returned;
  std::thread blocked([&] {
    auto r = tx.send(item(2));  // full: waits
    if (r.is_closed()) returned = *r.unsent();
  });
  // Without this wait the receiver could vanish before the send began, and the test would pass
  // without a sender ever having blocked.
  ASSERT_TRUE(testing_util::eventually(
      [&] { return rx->TEST_blocked_senders() == 1; }));
  rx.reset();
  blocked.join();
  EXPECT_EQ(returned, 2);
}

TEST(SyncChannel, BatchReceiveDrainsUpToMax) {
  auto [tx, rx] = bounded<int>(8);
  std::vector<int> out;
  EXPECT_EQ(rx.try_recv_many(out, 4), RecvStatus::kEmpty);
  EXPECT_EQ(rx.recv_many_for(out, 4, 5ms), RecvStatus::kTimedOut);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx.send(i).ok());

  EXPECT_EQ(rx.recv_many(out, 0), RecvStatus::kEmpty);  // takes nothing
  EXPECT_EQ(rx.recv_many(out, 3), RecvStatus::kReceived);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  // Four items remain, and the call returns with them rather than waiting for a hundred. They are
  // appended after the three already in the vector.
  EXPECT_EQ(rx.recv_many_for(out, 100, 1s), RecvStatus::kReceived);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rx.size(), 0u);

  tx = Sender<int>();
  EXPECT_EQ(rx.recv_many(out, 4), RecvStatus::kClosed);
  // A maximum of 0 gave kEmpty while the channel was open. Once it is closed and drained, the
  // closing is reported even to a caller that asks for nothing.
  EXPECT_EQ(rx.recv_many(out, 0), RecvStatus::kClosed);
  EXPECT_EQ(out.size(), 7u);
}

// Producers block on a full bounded channel and the consumer alternates
// single and batch receives; every item must arrive exactly once, and each
// producer's items in the order it sent them.
class SyncChannelStress : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SyncChannelStress, ManyProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 8, kEach = 1000;
  const std::size_t capacity = GetParam();
  // The parameter 0 selects the unbounded channel, because a bounded one refuses that capacity.
  auto ch = capacity == 0 ? unbounded_channel<std::uint64_t>()
                          : bounded<std::uint64_t>(capacity);
  Receiver<std::uint64_t> rx = std::move(ch.receiver);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender and releases it on finishing, so the channel closes
    // after the last producer is done.
    producers.emplace_back([p, tx = ch.sender] {
      for (int i = 0; i < kEach; ++i) {
        // Each value encodes its producer and position: item 42 of producer 3 is 3042, and
        // dividing by 1000 gives back 3 with remainder 42. Together the values cover 0 to 7999
        // without gaps.
        const std::uint64_t v = std::uint64_t(p) * kEach + i;
        ASSERT_TRUE(tx.send(v).ok());
      }
    });
  }
  // If this sender stayed, the channel would never close and the consumer loop below would wait
  // forever.
  ch.sender = Sender<std::uint64_t>();  // only the producers' copies remain

  std::vector<int> seen(kProducers * kEach, 0);
  // Starting at -1 lets each producer's first item, index 0, pass the strictly-greater check.
  std::vector<int> last(kProducers, -1);
  std::uint64_t count = 0, sum = 0;
  auto take = [&](std::uint64_t v) {
    ++count;
    sum += v;
    ++seen[v];
    const int p = int(v / kEach), i = int(v % kEach);
    EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
    last[p] = i;
  };
  std::vector<std::uint64_t> batch;
  for (bool closed = false; !closed;) {
    // The running count picks the kind of receive. A single receive makes an even count odd, so a
    // batch follows; a batch of an even size leaves the count odd, and another batch comes next.
    if (count % 2 == 0) {
      auto v = rx.recv();
      if (v)
        take(*v);
      else
        closed = true;
    } else {
      // recv_many appends, so items left from the previous round would be counted twice without
      // this.
      batch.clear();
      if (rx.recv_many(batch, 5) == RecvStatus::kClosed) closed = true;
      for (auto v : batch) take(v);
    }
  }
  // Joining is left until the channel has been drained to its close. Joining earlier could hang,
  // with producers waiting for room that nobody makes.
  for (auto& t : producers) t.join();

  const std::uint64_t n = std::uint64_t(kProducers) * kEach;
  EXPECT_EQ(count, n);
  // The sum of 0 to 7999 is 8000 * 7999 / 2 = 31996000.
  EXPECT_EQ(sum, n * (n - 1) / 2);
  // Count and sum could still agree if a loss and a duplicate cancelled out, so each value is
  // checked by itself.
  for (std::size_t v = 0; v < seen.size(); ++v) {
    ASSERT_EQ(seen[v], 1) << "item " << v;
  }
}

// A capacity of 1 makes the producers compete for a single slot, 16 leaves some slack, and 0
// removes the waiting for room.
INSTANTIATE_TEST_SUITE_P(SyncChannel, SyncChannelStress,
                         ::testing::Values(0, 1, 16), [](const auto& info) {
                           return info.param == 0
                                      ? std::string("Unbounded")
                                      : "Bounded" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tovrin::sync
