// SPDX-License-Identifier: Apache-2.0
// CoDel shedding: the state machine on its own (arming, the first drop, the
// square-root step, the reset below target, re-entry within 8 intervals),
// then through the poller with the dead-letter text and metadata.
#include <gtest/gtest.h>

#include "core/scheduler/codel.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::testing_util {
namespace {

using scheduler::codel_should_shed;
using scheduler::CodelSettings;
using scheduler::CodelState;

TEST(SchedulerCodelTest, StartsSheddingAfterAnIntervalAboveTargetAndStopsBelow) {
  const CodelSettings settings{500, 1000};
  CodelState st;
  struct Step {
    std::int64_t now, sojourn;
    bool shed;
    std::uint32_t count;
  };
  const Step steps[] = {
      {10'000, 600, false, 0},  // arms first_above_time = 11000
      {10'500, 600, false, 0},
      {11'000, 600, true, 1},   // drop_next = 12000
      {11'500, 600, false, 1},
      {12'000, 600, true, 2},   // drop_next = 12707
      {12'706, 600, false, 2},
      {12'707, 600, true, 3},
      {12'800, 100, false, 3},  // below target: reset
      {12'900, 600, false, 3},  // re-armed: a whole interval of grace
  };
  for (const Step& s : steps) {
    EXPECT_EQ(codel_should_shed(st, settings, s.sojourn, s.now), s.shed)
        << "at " << s.now;
    EXPECT_EQ(st.count, s.count) << "at " << s.now;
  }
  EXPECT_FALSE(st.dropping);
  EXPECT_EQ(st.first_above_time, 13'900);
}

TEST(SchedulerCodelTest, ReentryWithinEightIntervalsResumesTheCount) {
  const CodelSettings settings{500, 1000};
  for (auto [gap, expected] : {std::pair<std::int64_t, std::uint32_t>{7'000, 3},
                               {9'000, 1}}) {
    CodelState st{1, 20'000, 5, false};
    EXPECT_TRUE(codel_should_shed(st, settings, 600, 20'000 + gap));
    EXPECT_EQ(st.count, expected) << gap;
  }
  EXPECT_EQ(scheduler::codel_step(1000, 2), 707);
  EXPECT_EQ(scheduler::codel_step(1, 4'000'000'000u), 1);
}

class SchedulerCodelShedTest : public SchedulerTest {};

TEST_F(SchedulerCodelShedTest, ShedsWithTheDeadLetterTextAndMetadata) {
  // Every job has waited 5400 ms against a 500 ms target.
  const std::vector<Job> jobs = put_many(4, request("q", "t", 0, kStart - 5400));
  scheduler::SchedulerConfig config;
  config.batch_size = 1;
  auto s = make(config, {"q"});
  LogCapture::get();  // installed before the records it must keep
  ok_or_die(s->set_codel_settings("q", CodelSettings{500, 1000}));
  EXPECT_FALSE(s->set_codel_settings("q", CodelSettings{0, 1000}).ok());
  auto ch = ok_or_die(sync::bounded_channel<Job>(8));
  EXPECT_TRUE(s->poll_once(ch.sender));  // arms the interval
  clock_->advance(1000);
  EXPECT_FALSE(s->poll_once(ch.sender));  // shed: the pass reports no work
  ASSERT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  EXPECT_EQ(scalar("SELECT error FROM dead_letter"),
            "codel: sojourn 6400ms exceeded target 500ms under sustained "
            "overload");
  EXPECT_NE(scalar("SELECT metadata FROM dead_letter").find("\"codel\":true"),
            std::string::npos);
  const std::string shed_id =
      scalar("SELECT original_job_id FROM dead_letter");
  bool logged = false;
  for (const log::Record& r :
       LogCapture::get().with_target("tovrin_core::scheduler::poller")) {
    logged |= r.level == log::Level::kWarn &&
              r.message == "codel shed " + shed_id + " on queue 'q' (sojourn 6400ms)";
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(s->poll_once(ch.sender));  // before drop_next: kept
  EXPECT_EQ(s->TEST_codel_state("q")->count, 1u);
}

TEST_F(SchedulerCodelShedTest, ABatchShedsClaimedJobsWithTheirClaims) {
  put_many(3, request("q", "t", 0, kStart - 5400));
  scheduler::SchedulerConfig config;
  config.batch_size = 3;
  auto s = make(config, {"q"});
  ok_or_die(s->set_codel_settings("q", CodelSettings{500, 1000}));
  auto ch = ok_or_die(sync::bounded_channel<Job>(8));
  // Arms CoDel on the first job of the batch; all three go out.
  EXPECT_TRUE(s->poll_once(ch.sender));
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 3);
  put_many(3, request("q", "t", 0, kStart - 5400));
  clock_->advance(1000);
  // The first of the next batch is shed; the other two are kept, claimed.
  EXPECT_TRUE(s->poll_once(ch.sender));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id IN "
                  "(SELECT original_job_id FROM dead_letter)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 5);
}

}  // namespace
}  // namespace tovrin::testing_util
