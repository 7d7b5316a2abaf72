// SPDX-License-Identifier: Apache-2.0
// A large job whose payload read fails, on every backend: it goes back to
// Pending for longer each time; once its reads have failed a few times in a
// row outside an outage of the store, the worker says once why it cannot
// run and moves it to the dead letters uncharged, whence retry_dead brings
// it back. Reads that fail while the store is out do not count, a read that
// lost its connection among them; a PostgreSQL read whose reply is held
// back ends at its bound and counts. A stop that moves the claim during the
// read gives the job back itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/payload_read_failures.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/storage.h"
#include "core/sync/channel.h"
#include "tests/cpp/forwarding_backend.h"
#include "tests/cpp/holding_proxy.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/scheduler_fixture.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::scheduler {
namespace {

// The claim role over a real backend whose payload reads fail with
// `error` while it is set; with `outage`, each failure is first told to
// `reach` as another duty of the worker would tell it.
class UnreadablePayloads final
    : public storage::test_support::ForwardingBackend {
 public:
  explicit UnreadablePayloads(storage::Storage inner)
      : ForwardingBackend(std::move(inner)) {}

  std::optional<CoreError> error;  // set by the test's thread between calls
  bool outage = false;
  std::shared_ptr<storage::StoreReach> reach;
  mutable std::atomic<int> reads{0};
  // Run before a read reaches the store, and after it came back; after each
  // claim moved in the store. Set before the calls they watch.
  std::function<void()> before_read, after_read, after_move;

  Result<std::optional<Bytes>> read_payload(
      const std::string& job_id, const std::optional<std::string>& ns,
      const storage::ClaimFence& fence) const override {
    ++reads;
    if (error) {
      if (outage) reach->lost(*error);
      return *error;
    }
    if (before_read) before_read();
    Result<std::optional<Bytes>> read = inner()->read_payload(job_id, ns, fence);
    if (after_read) after_read();
    return read;
  }

  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const override {
    Result<std::optional<std::int64_t>> moved =
        inner()->reclaim_execution(job_id, from_owner, to_owner);
    if (after_move) after_move();
    return moved;
  }
};

class PayloadReadTest : public testing_util::StorageTest {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  void SetUp() override {
    StorageTest::SetUp();
    clock().set(kStart);
    testing_util::LogCapture::get();  // installed before the records it keeps
  }

  // A scheduler of its own over `over` (the test's backend when null) and
  // a large job due now: each test, and each case of a table, starts so.
  void afresh(const storage::Storage* over = nullptr) {
    const storage::Storage& store = over != nullptr ? *over : storage();
    claims_ = std::make_shared<UnreadablePayloads>(store);
    SchedulerStorage stores = SchedulerStorage::of(store);
    stores.claims = claims_;
    claims_->reach = stores.reach;
    SchedulerConfig config;
    config.batch_size = 4;
    sched_ = std::make_unique<Scheduler>(
        std::move(stores), std::vector<std::string>{"default"},
        std::move(config), std::nullopt, "w1",
        SchedulerEnv{open_options().clock, nullptr, nullptr});
    NewJob r;
    r.queue = "default";
    r.task_name = "big";
    r.scheduled_at = now() - 1;
    r.max_retries = 3;
    r.payload = Bytes(storage::kPayloadClaimBytes + 1, 3);
    large_ = MUST(put(std::move(r)));
  }

  // Claims the large job and tries to start it: whether it may start, or
  // none when it was not claimed (not due, or gone).
  std::optional<bool> claim_and_read() {
    auto ch = testing_util::ok_or_die(sync::bounded_channel<Job>(8));
    sched_->poll_once(ch.sender);
    std::vector<Job> got;
    (void)ch.receiver.try_recv_many(got, 8);
    if (got.empty()) return std::nullopt;
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].payload_in_store);
    const bool loaded = sched_->load_payload(got[0]);
    if (loaded) {
      EXPECT_EQ(got[0].payload, large_.payload);
    }
    return loaded;
  }

  // The large job as the store has it now.
  Job job() {
    return *testing_util::ok_or_die(db().get_job(large_.id, std::nullopt));
  }

  // Claims the large job; the pool's copy of it.
  Job claim() {
    auto ch = testing_util::ok_or_die(sync::bounded_channel<Job>(8));
    sched_->poll_once(ch.sender);
    std::vector<Job> got;
    (void)ch.receiver.try_recv_many(got, 8);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Job{} : std::move(got[0]);
  }

  // Moves the clock to the job's due time; how long after the read that
  // was.
  std::int64_t wait_until_due() {
    const std::int64_t waited = job().scheduled_at - now();
    clock().set(job().scheduled_at);
    return waited;
  }

  // The poller's lines of `level` about the large job that hold `piece`.
  int lines(log::Level level, const std::string& piece = {}) const {
    int n = 0;
    for (const log::Record& r : testing_util::LogCapture::get().with_target(
             kPollerTarget)) {
      n += r.level == level &&
           r.message.find(large_.id) != std::string::npos &&
           r.message.find(piece) != std::string::npos;
    }
    return n;
  }

  std::shared_ptr<UnreadablePayloads> claims_;
  std::unique_ptr<Scheduler> sched_;
  Job large_;
};

// Counted alike, while the worker watches the store: a payload the store
// cannot give, and a reply that did not come within the read's bound (the
// store answers every other call; something between holds large replies
// back), which tells no outage.
TEST_P(PayloadReadTest, AReadThatKeepsFailingEndsTheJobOnceUncharged) {
  const struct Case {
    const char* name;
    CoreError error;
  } cases[] = {
      {"unreadable", CoreError::storage("the payload is unreadable here")},
      {"no reply within the bound",
       CoreError::storage("no reply from the server within 30000 ms",
                          StorageCause::kNoReply)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    const storage::StoreReach::Watch watch = sched_->reach().watch();
    const std::string said = c.error.message();
    claims_->error = c.error;
    std::vector<std::int64_t> waits;
    for (std::uint32_t round = 0; round < 3 * kPayloadReadsBeforeGivingUp;
         ++round) {
      const std::optional<bool> started = claim_and_read();
      ASSERT_TRUE(started.has_value()) << "round " << round;
      EXPECT_FALSE(*started);
      EXPECT_FALSE(sched_->reach().is_lost()) << "round " << round;
      if (job().status != JobStatus::kPending) break;
      EXPECT_EQ(job().retry_count, 0);
      waits.push_back(wait_until_due());
    }
    // A few reads, each given back for longer, then no more.
    EXPECT_EQ(claims_->reads.load(),
              static_cast<int>(kPayloadReadsBeforeGivingUp));
    ASSERT_EQ(waits.size(), kPayloadReadsBeforeGivingUp - 1);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      const std::int64_t delay =
          PayloadReadFailures::delay_ms(static_cast<std::uint32_t>(i + 1));
      EXPECT_GE(waits[i], delay) << i;
      EXPECT_LE(waits[i], delay + delay / 2) << i;
      if (i > 0) {
        EXPECT_GT(waits[i], waits[i - 1]) << i;
      }
    }
    EXPECT_FALSE(claim_and_read().has_value());
    EXPECT_EQ(claims_->reads.load(),
              static_cast<int>(kPayloadReadsBeforeGivingUp));

    // Dead, uncharged, with the reason; nothing of it left in the worker.
    const Job dead = job();
    EXPECT_EQ(dead.status, JobStatus::kDead);
    EXPECT_EQ(dead.retry_count, 0);
    std::optional<DeadJobEntry> letter;
    for (DeadJobEntry& e : MUST(db().dead_letters(10, 0, std::nullopt))) {
      if (e.original_job_id == large_.id) letter = std::move(e);
    }
    ASSERT_TRUE(letter.has_value());
    EXPECT_EQ(letter->retry_count, 0);
    EXPECT_EQ(letter->error, "its payload could not be read: " + said);
    EXPECT_EQ(sched_->in_flight().in_flight(), 0u);
    EXPECT_EQ(sched_->held_count(), 0u);
    EXPECT_EQ(sched_->TEST_payload_read_failures(), 0u);
    // Said once, plainly; the give-backs before it were warnings.
    EXPECT_EQ(lines(log::Level::kError), 1);
    EXPECT_EQ(lines(log::Level::kError,
                    "job " + large_.id + " (task 'big') cannot run: its "
                    "payload could not be read (5 reads in a row failed)"),
              1);
    EXPECT_EQ(lines(log::Level::kError, "The last read failed with: " + said),
              1);
    EXPECT_EQ(lines(log::Level::kWarn,
                    "could not read the payload of job " + large_.id),
              static_cast<int>(kPayloadReadsBeforeGivingUp) - 1);

    // Once the cause is mended, retry_dead brings it back whole and it
    // runs.
    claims_->error.reset();
    const std::string again = MUST(db().retry_dead(letter->id, std::nullopt));
    large_ = *MUST(db().get_job(again, std::nullopt));
    clock().set(large_.scheduled_at + 1);
    EXPECT_EQ(claim_and_read(), std::optional<bool>(true));
  }
}

// A read that fails in an outage of the store: one the worker told before
// the read, or one that the read's own failure is the first sign of (the
// server restarted during it, a lost connection): the worker tells it
// then. None counts, however many there are.
TEST_P(PayloadReadTest, ReadsThatFailDuringAnOutageDoNotCount) {
  const struct Case {
    const char* name;
    CoreError error;
    bool told_before;
  } cases[] = {
      {"told before the read",
       CoreError::storage("could not connect to server",
                          StorageCause::kUnavailable),
       true},
      {"the server went away during the read",
       CoreError::storage("server closed the connection unexpectedly",
                          StorageCause::kConnection),
       false},
      {"the Redis server went away during the read",
       CoreError::redis("Server closed the connection", true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    const storage::StoreReach::Watch watch = sched_->reach().watch();
    claims_->error = c.error;
    claims_->outage = c.told_before;
    const int reads = 3 * static_cast<int>(kPayloadReadsBeforeGivingUp);
    for (int round = 1; round <= reads; ++round) {
      ASSERT_EQ(claim_and_read(), std::optional<bool>(false)) << round;
      ASSERT_EQ(job().status, JobStatus::kPending) << round;
      EXPECT_TRUE(sched_->reach().is_lost()) << round;
      // Back for longer each time, up to the bound.
      EXPECT_GE(wait_until_due(), PayloadReadFailures::delay_ms(
                                      static_cast<std::uint32_t>(round)))
          << round;
    }
    EXPECT_EQ(PayloadReadFailures::delay_ms(reads),
              PayloadReadFailures::delay_ms(1000));
    EXPECT_EQ(lines(log::Level::kError), 0);
    EXPECT_EQ(sched_->TEST_payload_read_failures(), 1u);

    // The store back, the read goes through and the failures are
    // forgotten.
    claims_->error.reset();
    EXPECT_EQ(claim_and_read(), std::optional<bool>(true));
    EXPECT_EQ(sched_->TEST_payload_read_failures(), 0u);
    EXPECT_EQ(claims_->reads.load(), reads + 1);
  }
}

TEST_P(PayloadReadTest, AStopThatMovesTheClaimDuringTheReadGivesTheJobBack) {
  // The stop moves the claim to its unstarted owner while the read is
  // under way; the read, fenced by the claim it began under, comes back
  // empty while the stop is still marking. The reader gave the job back
  // itself, or dropped it when the move had not yet reached the table
  // (leaving it Running under the unstarted claim until another worker's
  // recovery): either way the stop found nothing to give back and did not
  // say it gave the job back.
  afresh();
  Job job = claim();
  ASSERT_TRUE(job.payload_in_store);
  std::latch reading(1), moved(1), read_back(1);
  claims_->before_read = [&] {
    reading.count_down();
    moved.wait();
  };
  claims_->after_read = [&] { read_back.count_down(); };
  claims_->after_move = [&] {
    moved.count_down();
    read_back.wait();
  };
  // Kept records are the whole process's: counted from here.
  const auto told = [] {
    int n = 0;
    for (const log::Record& r :
         testing_util::LogCapture::get().with_target(kPollerTarget)) {
      n += r.message ==
           "[tovrin] the stop gives back 1 job it claimed and never started, "
           "uncharged";
    }
    return n;
  };
  const int told_before = told();
  bool loaded = true;
  std::thread reader([&] { loaded = sched_->load_payload(job); });
  reading.wait();
  sched_->leave_unstarted_at_stop();
  reader.join();

  EXPECT_FALSE(loaded);
  const Job back = this->job();
  EXPECT_EQ(back.status, JobStatus::kPending);
  EXPECT_EQ(back.retry_count, 0);
  EXPECT_EQ(sched_->in_flight().in_flight(), 0u);
  EXPECT_EQ(told() - told_before, 1);
  EXPECT_EQ(lines(log::Level::kInfo, "superseded"), 0);
}

// A job whose runner keeps ending before its body begins (a payload that
// kills the prefork child that decodes it) goes back uncharged each time,
// for longer, then ends once, uncharged, in the dead letters with its
// payload, whence retry_dead brings it back whole. A body that began breaks
// the row.
TEST_P(PayloadReadTest, AJobWhoseHandOffsKeepFailingEndsOnceUncharged) {
  afresh();
  const auto hand_off = [&] {
    Job claimed = claim();
    EXPECT_TRUE(sched_->load_payload(claimed));
    EXPECT_TRUE(sched_->may_hand_off(claimed.id));
  };
  hand_off();
  sched_->handoff_failed(large_.id, "the child died");
  ASSERT_EQ(job().status, JobStatus::kPending);
  EXPECT_GE(wait_until_due(), PayloadReadFailures::delay_ms(1));
  hand_off();
  sched_->began(large_.id);  // a body began: the row is broken
  sched_->handoff_failed(large_.id, "the child died");  // the first again
  ASSERT_EQ(job().status, JobStatus::kPending);
  wait_until_due();
  for (std::uint32_t n = 2; n < kHandoffFailuresBeforeGivingUp; ++n) {
    hand_off();
    sched_->handoff_failed(large_.id, "the child died");
    ASSERT_EQ(job().status, JobStatus::kPending) << n;
    EXPECT_EQ(job().retry_count, 0);
    wait_until_due();
  }
  EXPECT_EQ(lines(log::Level::kError), 0);
  hand_off();
  sched_->handoff_failed(large_.id, "the child was killed");
  const Job dead = job();
  EXPECT_EQ(dead.status, JobStatus::kDead);
  EXPECT_EQ(dead.retry_count, 0);
  auto letters = MUST(db().dead_letters(10, 0, std::nullopt));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].retry_count, 0);
  EXPECT_EQ(letters[0].error,
            "the prefork child it was handed to ended 3 times in a row "
            "before its body began (the last: the child was killed); its "
            "payload may end or hang the interpreter that decodes it");
  EXPECT_EQ(lines(log::Level::kError, "cannot run: the prefork child"), 1);
  EXPECT_EQ(sched_->in_flight().in_flight(), 0u);
  const std::string again = MUST(db().retry_dead(letters[0].id, std::nullopt));
  large_ = *MUST(db().get_job(again, std::nullopt));
  clock().set(large_.scheduled_at + 1);
  EXPECT_EQ(claim_and_read(), std::optional<bool>(true));
}

// A PostgreSQL read whose reply never comes while the server answers every
// other call (a proxy in between holds large replies back): the read ends
// at its bound, not before, and its job goes back uncharged. Such reads
// count, and tell no outage: after five the job is in the dead letters,
// whence retry_dead brings it back, and it runs once the replies pass.
TEST_P(PayloadReadTest, APostgresReadHeldBackEndsAtItsBoundAndCounts) {
  if (!is_postgres()) GTEST_SKIP() << "the bound of a PostgreSQL read";
  const std::string host = testing_util::url_part("host");
  const std::string port = testing_util::url_part("port");
  testing_util::HoldingProxy proxy(host.empty() ? "localhost" : host,
                                   port.empty() ? "5432" : port, 256 << 10);
  ASSERT_NE(proxy.port(), 0);
  storage::OpenOptions options = open_options();
  options.db_url =
      testing_util::keywords_with("127.0.0.1", std::to_string(proxy.port()));
  if (options.db_url.empty()) GTEST_SKIP() << "the test URL names an address";
  auto proxied = storage::Storage::open(options);
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  afresh(&proxied.value());
  const storage::StoreReach::Watch watch = sched_->reach().watch();
  constexpr std::int64_t kBoundMs = 500;
  storage::TEST_set_payload_read_bound_ms(kBoundMs);
  const struct Unset {
    ~Unset() { storage::TEST_set_payload_read_bound_ms(0); }
  } unset;
  const std::string said =
      "storage error: no reply from the server within 500 ms";

  proxy.hold(true);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    Job claimed = claim();
    ASSERT_TRUE(claimed.payload_in_store);
    std::promise<bool> loaded;
    const auto began = std::chrono::steady_clock::now();
    std::thread reader(
        [&] { loaded.set_value(sched_->load_payload(claimed)); });
    std::future<bool> ended = loaded.get_future();
    // A minute is far past the bound: a read still waiting then would wait
    // for ever.
    if (ended.wait_for(std::chrono::seconds(60)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "the read did not end at its bound";
      proxy.hold(false);
      reader.join();
      return;
    }
    reader.join();
    EXPECT_GE(std::chrono::steady_clock::now() - began,
              std::chrono::milliseconds(kBoundMs));
    EXPECT_FALSE(ended.get());
    EXPECT_EQ(proxy.held(), round);
    EXPECT_FALSE(sched_->reach().is_lost());
    EXPECT_EQ(job().retry_count, 0);
    if (round < 5) {
      EXPECT_EQ(job().status, JobStatus::kPending);
      EXPECT_EQ(lines(log::Level::kWarn, "giving it back: " + said), round);
      wait_until_due();
    }
  }
  EXPECT_EQ(job().status, JobStatus::kDead);
  std::optional<DeadJobEntry> letter;
  for (DeadJobEntry& e : MUST(db().dead_letters(10, 0, std::nullopt))) {
    if (e.original_job_id == large_.id) letter = std::move(e);
  }
  ASSERT_TRUE(letter.has_value());
  EXPECT_EQ(letter->error, "its payload could not be read: " + said);

  proxy.hold(false);
  large_ = *MUST(db().get_job(MUST(db().retry_dead(letter->id, std::nullopt)),
                              std::nullopt));
  clock().set(large_.scheduled_at + 1);
  EXPECT_EQ(claim_and_read(), std::optional<bool>(true));
  EXPECT_EQ(claims_->reads.load(), 6);
}

// What the table keeps is bounded: the job whose last failure is oldest
// goes first.
TEST(PayloadReadFailuresTest, KeepsAtMostItsBoundForgettingTheOldestFirst) {
  PayloadReadFailures failures;
  const std::size_t n = PayloadReadFailures::kMaxTracked;
  for (std::size_t i = 0; i <= n; ++i) {
    failures.failed("job-" + std::to_string(i), true,
                    static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(failures.size(), n);
  // job-0 was forgotten: it starts afresh; job-1 kept its tally.
  EXPECT_EQ(failures.failed("job-1", true, 10'000).counted, 2u);
  EXPECT_EQ(failures.failed("job-0", false, 10'001).in_row, 1u);
  EXPECT_EQ(failures.size(), n);
}

TOVRIN_ALL_BACKENDS(PayloadReadTest);

}  // namespace
}  // namespace tovrin::scheduler
