// SPDX-License-Identifier: Apache-2.0
// Paused queues, token buckets (driven by the fixture's clock) and
// circuit-breaker rows on every backend.
#include <algorithm>

#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

class StorageFlowControlTest : public testing_util::StorageTest {
 protected:
  // try_acquire_token with the backend's clock showing `at`.
  Result<bool> take(const std::string& key, double max_tokens,
                    double refill_rate, std::int64_t at) {
    clock().set(at);
    return db().try_acquire_token(key, max_tokens, refill_rate);
  }

  // The bucket's stored columns, which no operation reads back.
  double stored(const std::string& column, const std::string& key) const {
    return std::stod(peek_scalar("SELECT " + column +
                                 " FROM rate_limits WHERE key = '" + key + "'"));
  }
};

TEST_P(StorageFlowControlTest, PausedQueueStaysPausedUntilResumed) {
  MUST(db().pause_queue("a"));
  MUST(db().pause_queue("a"));  // one row still
  MUST(db().pause_queue("b"));
  if (has_sql()) {
    EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM queue_state WHERE queue_name = 'a'"),
              "1");
  }
  auto paused = MUST(db().list_paused_queues());
  std::sort(paused.begin(), paused.end());
  EXPECT_EQ(paused, (std::vector<std::string>{"a", "b"}));
  MUST(db().resume_queue("a"));
  MUST(db().resume_queue("never-paused"));
  EXPECT_EQ(MUST(db().list_paused_queues()), std::vector<std::string>{"b"});
}

TEST_P(StorageFlowControlTest, NewBucketStartsFullAndEmptiesWithoutRefill) {
  EXPECT_TRUE(MUST(take("k", 2, 0, 1000)));
  EXPECT_TRUE(MUST(take("k", 2, 0, 1000)));
  EXPECT_FALSE(MUST(take("k", 2, 0, 1000)));
  if (has_sql()) { EXPECT_EQ(stored("tokens", "k"), 0.0); }
  // Capacity below one token never grants.
  EXPECT_FALSE(MUST(take("half", 0.5, 100, 1000)));
  EXPECT_FALSE(MUST(take("half", 0.5, 100, 9000)));
}

TEST_P(StorageFlowControlTest, BucketRefillsAtTheRateOfTheCall) {
  // Drain 5 tokens at t=0, then 250 ms at 10/s gives 2.5 tokens.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(MUST(take("r", 5, 10, 0)));
  }
  EXPECT_FALSE(MUST(take("r", 5, 10, 0)));
  EXPECT_TRUE(MUST(take("r", 5, 10, 250)));
  if (has_sql()) { EXPECT_DOUBLE_EQ(stored("tokens", "r"), 1.5); }
  EXPECT_TRUE(MUST(take("r", 5, 10, 250)));
  EXPECT_FALSE(MUST(take("r", 5, 10, 250)));
  // A long idle gap refills only up to the capacity.
  EXPECT_TRUE(MUST(take("r", 5, 10, 1'000'000)));
  if (has_sql()) { EXPECT_DOUBLE_EQ(stored("tokens", "r"), 4.0); }
}

TEST_P(StorageFlowControlTest,
       BucketClampsToTheCallersCapacityAndIgnoresAClockGoingBack) {
  ASSERT_TRUE(MUST(take("c", 100, 1, 5000)));
  EXPECT_TRUE(MUST(take("c", 5, 1, 5000)));
  if (has_sql()) {
    EXPECT_DOUBLE_EQ(stored("tokens", "c"), 4.0);
    EXPECT_DOUBLE_EQ(stored("max_tokens", "c"), 100.0);
  }
  // Earlier clock: no tokens added, the earlier time stored.
  EXPECT_TRUE(MUST(take("c", 5, 1000, 1000)));
  if (has_sql()) {
    EXPECT_DOUBLE_EQ(stored("tokens", "c"), 3.0);
    EXPECT_EQ(peek_scalar("SELECT last_refill FROM rate_limits WHERE key = 'c'"),
              "1000");
  }
}

TEST_P(StorageFlowControlTest, CircuitBreakerReadsBackAsSaved) {
  EXPECT_FALSE(MUST(db().get_circuit_breaker("t")).has_value());
  CircuitBreakerState s;
  s.task_name = "t";
  s.state = static_cast<std::int32_t>(BreakerState::kHalfOpen);
  s.failure_count = 3;
  s.last_failure_at = 10;
  s.opened_at = 20;
  s.half_open_at = 30;
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 1000;
  s.half_open_max_probes = 4;
  s.half_open_success_rate = 0.75;
  s.half_open_probe_count = 2;
  s.half_open_success_count = 1;
  s.half_open_failure_count = 1;
  MUST(db().save_circuit_breaker(s));
  EXPECT_EQ(MUST(db().get_circuit_breaker("t")),
            std::optional<CircuitBreakerState>(s));
  // Absent instants are written as NULL, replacing the old values.
  s.state = static_cast<std::int32_t>(BreakerState::kClosed);
  s.opened_at.reset();
  s.half_open_at.reset();
  MUST(db().save_circuit_breaker(s));
  EXPECT_EQ(MUST(db().list_circuit_breakers()),
            std::vector<CircuitBreakerState>{s});
}

TOVRIN_ALL_BACKENDS(StorageFlowControlTest);

}  // namespace
}  // namespace tovrin::storage
