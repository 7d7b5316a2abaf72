// SPDX-License-Identifier: Apache-2.0
// Paused queues, token buckets (driven by a manual clock) and
// circuit-breaker rows on a real SQLite file.
#include <algorithm>

#include "tests/cpp/sqlite_side_fixture.h"

namespace tovrin::storage {
namespace {

class FlowControl : public testing_util::SqliteSideTest {
 protected:
  FlowControl() { clock_ = manual_; }

  // try_acquire_token with the backend's clock showing `at`.
  Result<bool> take(const std::string& key, double max_tokens,
                    double refill_rate, std::int64_t at) const {
    manual_->set(at);
    return db().try_acquire_token(key, max_tokens, refill_rate);
  }

  double stored_tokens(const std::string& key) const {
    return std::stod(
        scalar("SELECT tokens FROM rate_limits WHERE key = '" + key + "'"));
  }

  std::shared_ptr<ManualClock> manual_ = std::make_shared<ManualClock>();
};

TEST_F(FlowControl, PausedQueueStaysPausedUntilResumed) {
  ASSERT_TRUE(db().pause_queue("a").ok());
  ASSERT_TRUE(db().pause_queue("a").ok());  // one row still
  ASSERT_TRUE(db().pause_queue("b").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queue_state WHERE queue_name = 'a'"),
            "1");
  auto paused = db().list_paused_queues().value();
  std::sort(paused.begin(), paused.end());
  EXPECT_EQ(paused, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(db().resume_queue("a").ok());
  ASSERT_TRUE(db().resume_queue("never-paused").ok());
  EXPECT_EQ(db().list_paused_queues().value(), std::vector<std::string>{"b"});
}

TEST_F(FlowControl, NewBucketStartsFullAndEmptiesWithoutRefill) {
  EXPECT_TRUE(take("k", 2, 0, 1000).value());
  EXPECT_TRUE(take("k", 2, 0, 1000).value());
  EXPECT_FALSE(take("k", 2, 0, 1000).value());
  EXPECT_EQ(stored_tokens("k"), 0.0);
  // Capacity below one token never grants.
  EXPECT_FALSE(take("half", 0.5, 100, 1000).value());
  EXPECT_FALSE(take("half", 0.5, 100, 9000).value());
}

TEST_F(FlowControl, BucketRefillsAtTheRateOfTheCall) {
  // Drain 5 tokens at t=0, then 250 ms at 10/s gives 2.5 tokens.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(take("r", 5, 10, 0).value());
  }
  EXPECT_FALSE(take("r", 5, 10, 0).value());
  EXPECT_TRUE(take("r", 5, 10, 250).value());
  EXPECT_DOUBLE_EQ(stored_tokens("r"), 1.5);
  EXPECT_TRUE(take("r", 5, 10, 250).value());
  EXPECT_FALSE(take("r", 5, 10, 250).value());
  // A long idle gap refills only up to the capacity.
  EXPECT_TRUE(take("r", 5, 10, 1'000'000).value());
  EXPECT_DOUBLE_EQ(stored_tokens("r"), 4.0);
}

TEST_F(FlowControl, BucketClampsToTheCallersCapacityAndIgnoresAClockGoingBack) {
  ASSERT_TRUE(take("c", 100, 1, 5000).value());
  EXPECT_TRUE(take("c", 5, 1, 5000).value());
  EXPECT_DOUBLE_EQ(stored_tokens("c"), 4.0);
  EXPECT_EQ(scalar("SELECT max_tokens FROM rate_limits WHERE key = 'c'"),
            "100.0");
  // Earlier clock: no tokens added, the earlier time stored.
  EXPECT_TRUE(take("c", 5, 1000, 1000).value());
  EXPECT_DOUBLE_EQ(stored_tokens("c"), 3.0);
  EXPECT_EQ(scalar("SELECT last_refill FROM rate_limits WHERE key = 'c'"),
            "1000");
}

TEST_F(FlowControl, CircuitBreakerReadsBackAsSaved) {
  EXPECT_FALSE(db().get_circuit_breaker("t").value().has_value());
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
  ASSERT_TRUE(db().save_circuit_breaker(s).ok());
  EXPECT_EQ(db().get_circuit_breaker("t").value(),
            std::optional<CircuitBreakerState>(s));
  // Absent instants are written as NULL, replacing the old values.
  s.state = static_cast<std::int32_t>(BreakerState::kClosed);
  s.opened_at.reset();
  s.half_open_at.reset();
  ASSERT_TRUE(db().save_circuit_breaker(s).ok());
  EXPECT_EQ(db().list_circuit_breakers().value(),
            std::vector<CircuitBreakerState>{s});
}

}  // namespace
}  // namespace tovrin::storage
