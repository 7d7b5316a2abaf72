// SPDX-License-Identifier: Apache-2.0
// The worker's run configuration: task options to scheduler settings (the
// defaults, the breaker, the seconds rule, the refusals and their texts),
// the lenient reading of the queue options, and the order in which the
// result reaches a scheduler.
#include "core/worker/run_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::worker {
namespace {

// Checks each stage of the worker's settings on its own: seconds_to_ms for single values,
// task_config_from_options for one task, build_run_config for a list of tasks, read_queue_options
// for the queue JSON. The task cases start from named(), change a few fields, and go through
// built() when the options should be accepted or refusal() when they should not. Rules live in
// tables, so a new case is normally a new row. Only the last test applies a built configuration to
// a scheduler and reads the database; the rest are plain function calls.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TaskOptions named(const char* name = "t") {
  TaskOptions o;
  o.name = name;
  return o;
}

// The check is a non-fatal EXPECT because a function returning a value cannot use ASSERT. On a
// refusal the caller gets a default TaskConfig, so failures that follow in the same case may be
// mere after-effects of the message printed here.
scheduler::TaskConfig built(const TaskOptions& o) {
  Result<scheduler::TaskConfig> r = task_config_from_options(o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : scheduler::TaskConfig{};
}

// Accepted options give an empty string here, so error() is not asked of a successful result and
// the caller's text comparison fails as well.
std::string refusal(const TaskOptions& o) {
  Result<scheduler::TaskConfig> r = task_config_from_options(o);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().message();
}

// Negative and non-finite input gives 0, while a finite value that is too large saturates. So
// positive infinity ends at 0 but 1e300 at kMax; infinity is not treated as a very large number.
TEST(WorkerSecondsRule, Table) {
  struct Case {
    double seconds;
    // Expected values are exact. Doubles just below 2^63 lie 1024 apart, so 9223372036854774 s
    // times 1000, which is 9223372036854774000, lands on 9223372036854773760, that is 2^63 - 2048.
    std::int64_t ms;
  } cases[] = {
      {1.5, 1500},
      {0.0015, 1},  // 1.5 ms rounds toward zero
      {0.0, 0},
      {-0.0, 0},
      {-2, 0},
      {-kInf, 0},
      {kNan, 0},
      {kInf, 0},
      // Below the clamp the product rounds to a double, then toward zero.
      {9223372036854774.0, 9223372036854773760},
      {9223372036854776.0, kMax},  // the clamp itself, times 1000, is 2^63
      {1e300, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
  }
}

// Unset options must leave the optional settings empty, not filled with a zero, since an empty
// setting and a zero one are different states.
TEST(WorkerTaskConfig, DefaultsFromANameAlone) {
  scheduler::TaskConfig c = built(named());
  EXPECT_FALSE(c.rate_limit);
  EXPECT_FALSE(c.circuit_breaker);
  EXPECT_FALSE(c.retry_budget);
  EXPECT_FALSE(c.max_in_flight_per_task);
  EXPECT_FALSE(c.retry_delays);
  // Settings are in milliseconds although the options are in seconds: one second here, five
  // minutes on the next line.
  EXPECT_EQ(c.retry_base_delay_ms, 1000);
  EXPECT_EQ(c.max_retry_delay_ms, 300'000);
  EXPECT_EQ(c.max_retries, 3);
  EXPECT_FALSE(c.max_concurrent);
  EXPECT_FALSE(c.on_excess_drop);
}

// Two rules for times sit side by side. The retry_backoff and retry_delays rows follow the seconds
// rule, where a negative becomes 0. The max_retry_delay rows saturate at both ends instead, so
// kMin / 10 seconds overflows downwards and gives kMin, not 0.
TEST(WorkerTaskConfig, OptionsTable) {
  struct Case {
    const char* what;
    std::function<void(TaskOptions&)> set;
    // std::function lets rows with different lambdas share one array type; the generic `const
    // auto&` parameters in the rows bind to TaskConfig here.
    std::function<void(const scheduler::TaskConfig&)> check;
  } cases[] = {
      {"retry delays by the seconds rule",
       [](TaskOptions& o) { o.retry_delays = {{1.5, -2, kNan}}; },
       [](const auto& c) {
         // Bad entries become 0 but keep their place, so the list stays three long and later
         // delays do not move up to an earlier retry.
         EXPECT_EQ(c.retry_delays, (std::vector<std::int64_t>{1500, 0, 0}));
       }},
      {"an empty retry delay list stays a list",
       [](TaskOptions& o) { o.retry_delays = std::vector<double>{}; },
       [](const auto& c) {
         // Asserted first because the next line dereferences the optional. An empty list must stay
         // distinct from no list, which is what the defaults test expects when the option is
         // unset.
         ASSERT_TRUE(c.retry_delays);
         EXPECT_TRUE(c.retry_delays->empty());
       }},
      {"retry backoff by the seconds rule",
       [](TaskOptions& o) { o.retry_backoff = 2.25; },
       [](const auto& c) { EXPECT_EQ(c.retry_base_delay_ms, 2250); }},
      {"negative backoff",
       [](TaskOptions& o) { o.retry_backoff = -1; },
       [](const auto& c) { EXPECT_EQ(c.retry_base_delay_ms, 0); }},
      {"max retry delay in seconds",
       [](TaskOptions& o) { o.max_retry_delay = 7; },
       [](const auto& c) { EXPECT_EQ(c.max_retry_delay_ms, 7000); }},
      {"max retry delay saturates high",
       [](TaskOptions& o) { o.max_retry_delay = kMax / 10; },
       [](const auto& c) { EXPECT_EQ(c.max_retry_delay_ms, kMax); }},
      {"max retry delay saturates low",
       [](TaskOptions& o) { o.max_retry_delay = kMin / 10; },
       [](const auto& c) { EXPECT_EQ(c.max_retry_delay_ms, kMin); }},
      {"max retries unchanged",
       [](TaskOptions& o) { o.max_retries = -4; },
       [](const auto& c) { EXPECT_EQ(c.max_retries, -4); }},
      {"rates: count and refill, blanks around the slash",
       [](TaskOptions& o) {
         o.rate_limit = "100/m";
         // The blanks and the long unit name are both accepted here, whereas "100/mins" is refused
         // in RefusalTexts.
         o.retry_budget = " 2 / hour ";
       },
       [](const auto& c) {
         ASSERT_TRUE(c.rate_limit && c.retry_budget);
         EXPECT_EQ(c.rate_limit->count, 100);
         // The rate is the count divided by the unit's length in seconds: 100 / 60 here, 2 / 3600
         // for the hourly one. The comparison is exact, so a refill computed by another route,
         // such as multiplying by a rounded 1/60, could fail.
         EXPECT_EQ(c.rate_limit->per_second, 100.0 / 60);
         EXPECT_EQ(c.retry_budget->count, 2);
         EXPECT_EQ(c.retry_budget->per_second, 2.0 / 3600);
       }},
      {"breaker defaults",
       [](TaskOptions& o) { o.circuit_breaker_threshold = 4; },
       [](const auto& c) {
         // A threshold alone must be enough to create the breaker; the four other fields then take
         // the defaults fixed below.
         ASSERT_TRUE(c.circuit_breaker);
         EXPECT_EQ(c.circuit_breaker->threshold, 4);
         EXPECT_EQ(c.circuit_breaker->window_ms, 60'000);
         EXPECT_EQ(c.circuit_breaker->cooldown_ms, 300'000);
         EXPECT_EQ(c.circuit_breaker->half_open_max_probes, 5);
         EXPECT_EQ(c.circuit_breaker->half_open_success_rate, 0.8);
       }},
      {"breaker options given",
       [](TaskOptions& o) {
         o.circuit_breaker_threshold = 2;
         o.circuit_breaker_window = 10;
         // Multiplying this by 1000 would overflow, so the check below expects saturation at kMax,
         // while the window of 10 s converts plainly to 10'000 ms.
         o.circuit_breaker_cooldown = kMax;
         o.circuit_breaker_half_open_probes = 1;
         // The upper end of the allowed range is itself valid; RefusalTexts shows 1.5 being
         // refused.
         o.circuit_breaker_half_open_success_rate = 1.0;
       },
       [](const auto& c) {
         ASSERT_TRUE(c.circuit_breaker);
         EXPECT_EQ(c.circuit_breaker->window_ms, 10'000);
         EXPECT_EQ(c.circuit_breaker->cooldown_ms, kMax);
         EXPECT_EQ(c.circuit_breaker->half_open_max_probes, 1);
         EXPECT_EQ(c.circuit_breaker->half_open_success_rate, 1.0);
       }},
      {"breaker options without a threshold are ignored, even bad ones",
       [](TaskOptions& o) {
         o.circuit_breaker_window = 10;
         // RefusalTexts refuses this same NaN once a threshold is set, so the range check must
         // depend on there being a threshold.
         o.circuit_breaker_half_open_success_rate = kNan;
       },
       [](const auto& c) { EXPECT_FALSE(c.circuit_breaker); }},
      {"on_excess drop",
       [](TaskOptions& o) { o.on_excess = "drop"; },
       [](const auto& c) { EXPECT_TRUE(c.on_excess_drop); }},
      {"on_excess defer",
       [](TaskOptions& o) { o.on_excess = "defer"; },
       [](const auto& c) { EXPECT_FALSE(c.on_excess_drop); }},
      {"max in flight per task raised to 1",
       [](TaskOptions& o) { o.max_in_flight_per_task = -3; },
       [](const auto& c) { EXPECT_EQ(c.max_in_flight_per_task, 1u); }},
      {"max in flight per task zero",
       [](TaskOptions& o) { o.max_in_flight_per_task = 0; },
       [](const auto& c) { EXPECT_EQ(c.max_in_flight_per_task, 1u); }},
      {"max in flight per task kept",
       [](TaskOptions& o) { o.max_in_flight_per_task = 9; },
       [](const auto& c) { EXPECT_EQ(c.max_in_flight_per_task, 9u); }},
      {"max concurrent kept",
       [](TaskOptions& o) { o.max_concurrent = 1; },
       [](const auto& c) { EXPECT_EQ(c.max_concurrent, 1); }},
  };
  for (const auto& c : cases) {
    // A failure inside built() or a check lambda does not say which row was running; the trace
    // adds the row's description.
    SCOPED_TRACE(c.what);
    TaskOptions o = named();
    c.set(o);
    // An ASSERT inside a check returns only from that lambda, so the remaining rows still run.
    c.check(built(o));
  }
}

// Messages are compared whole, so a change of wording, quoting or number format fails here. Low
// limits are treated in two ways: max_concurrent below 1 is refused, while max_in_flight_per_task
// below 1 is raised to 1 in the table above.
TEST(WorkerTaskConfig, RefusalTexts) {
  struct Case {
    std::function<void(TaskOptions&)> set;
    // Text values are shown quoted and escaped. In the "say" row the inner quotes and the
    // backslash each gain a backslash and the newline becomes \n, which keeps the message on one
    // line.
    const char* message;
  } cases[] = {
      {[](TaskOptions& o) { o.rate_limit = "fast"; },
       "invalid rate_limit \"fast\" for task t: expected a rate like \"100/m\""},
      {[](TaskOptions& o) { o.rate_limit = "100/d"; },
       "invalid rate_limit \"100/d\" for task t: expected a rate like \"100/m\""},
      {[](TaskOptions& o) { o.rate_limit = "100/mins"; },
       "invalid rate_limit \"100/mins\" for task t: expected a rate like "
       "\"100/m\""},
      {[](TaskOptions& o) { o.retry_budget = "100"; },
       "invalid retry_budget \"100\" for task t: expected a rate like "
       "\"100/m\""},
      {[](TaskOptions& o) { o.retry_budget = "say \"hi\"\\\n"; },
       "invalid retry_budget \"say \\\"hi\\\"\\\\\\n\" for task t: expected a "
       "rate like \"100/m\""},
      // Parsable, but no bucket can run them.
      {[](TaskOptions& o) { o.rate_limit = "0/s"; },
       "invalid rate_limit \"0/s\" for task t: expected a rate like \"100/m\""},
      {[](TaskOptions& o) { o.rate_limit = "-5/m"; },
       "invalid rate_limit \"-5/m\" for task t: expected a rate like \"100/m\""},
      {[](TaskOptions& o) { o.retry_budget = "nan/h"; },
       "invalid retry_budget \"nan/h\" for task t: expected a rate like "
       "\"100/m\""},
      {[](TaskOptions& o) { o.rate_limit = "inf/s"; },
       "invalid rate_limit \"inf/s\" for task t: expected a rate like \"100/m\""},
      {[](TaskOptions& o) { o.on_excess = "Drop"; },
       "invalid on_excess \"Drop\" for task t: expected \"defer\" or \"drop\""},
      {[](TaskOptions& o) { o.on_excess = ""; },
       "invalid on_excess \"\" for task t: expected \"defer\" or \"drop\""},
      {[](TaskOptions& o) { o.max_concurrent = 0; },
       "invalid max_concurrent 0 for task t: expected at least 1"},
      {[](TaskOptions& o) { o.max_concurrent = -1; },
       "invalid max_concurrent -1 for task t: expected at least 1"},
      {[](TaskOptions& o) {
         // Without a threshold the success rate is not examined and these options would be
         // accepted.
         o.circuit_breaker_threshold = 1;
         o.circuit_breaker_half_open_success_rate = 1.5;
       },
       "invalid circuit_breaker_half_open_success_rate 1.5 for task t: "
       "expected a number between 0 and 1"},
      {[](TaskOptions& o) {
         o.circuit_breaker_threshold = 1;
         // NaN compares false with both bounds, so a check written as "below 0 or above 1" would
         // let it through. The text also fixes the spelling as NaN.
         o.circuit_breaker_half_open_success_rate = kNan;
       },
       "invalid circuit_breaker_half_open_success_rate NaN for task t: "
       "expected a number between 0 and 1"},
  };
  for (const auto& c : cases) {
    TaskOptions o = named();
    c.set(o);
    EXPECT_EQ(refusal(o), c.message);
  }
}

TEST(WorkerRunConfig, TasksKeepTheirOrderAndTheFirstErrorStopsTheBuild) {
  TaskOptions a = named("a");
  TaskOptions b = named("b");
  b.max_retries = 9;
  TaskOptions a_again = named("a");
  a_again.max_retries = 1;
  // No queue text at all is valid input and leaves the queues empty.
  Result<RunConfig> r = build_run_config({a, b, a_again}, std::nullopt);
  ASSERT_TRUE(r.ok());
  // Three entries for two names: the repeated "a" is kept with its own settings, max_retries 1 at
  // index 2, and is not merged into the first. A map keyed by name would lose both the order and
  // the repeat.
  ASSERT_EQ(r.value().tasks.size(), 3u);
  EXPECT_EQ(r.value().tasks[0].first, "a");
  EXPECT_EQ(r.value().tasks[1].second.max_retries, 9);
  EXPECT_EQ(r.value().tasks[2].second.max_retries, 1);
  EXPECT_TRUE(r.value().queues.empty());

  TaskOptions bad = named("second");
  bad.on_excess = "never";
  // This task is wrong as well, so the message naming "second" shows that the build reports the
  // earliest bad task and does not gather errors.
  TaskOptions also_bad = named("third");
  also_bad.rate_limit = "x";
  // The queue text is well formed, so only the tasks can cause the failure.
  Result<RunConfig> failed =
      build_run_config({a, bad, also_bad}, R"({"q": {}})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "invalid on_excess \"never\" for task second: expected \"defer\" "
            "or \"drop\"");
}

TEST(WorkerQueueOptions, WholeTextsThatGiveNoQueues) {
  // Unusable text gives an empty map, not an error, and nothing is salvaged: in the last two texts
  // the entry for "q" is complete, yet the missing brace or the trailing word discards it.
  for (const char* text : {"", "not json", "[1, 2]", "5", "null", "\"q\"",
                           "{\"q\": {}", "{\"q\": {}} trailing"}) {
    EXPECT_TRUE(read_queue_options(std::string(text)).empty()) << text;
  }
  EXPECT_TRUE(read_queue_options(std::nullopt).empty());
  // Nested past the free-form bound: refused before nlohmann recurses.
  std::string deep = "{\"q\": " + std::string(200, '[') + std::string(200, ']') + "}";
  // The text is well-formed JSON, and a queue whose value is not an object would still get an
  // entry, as "scalar" does below. An empty map therefore shows that the nesting itself was
  // refused.
  EXPECT_TRUE(read_queue_options(deep).empty());
}

TEST(WorkerQueueOptions, EachKeyReadLeniently) {
  auto queues = read_queue_options(R"({
    "full": {"rate_limit": "10/s", "max_concurrent": 4,
             "codel_target_ms": 5, "codel_interval_ms": 100,
             "dispatch_order": "lifo"},
    "scalar": 5,
    "empty": {},
    "bad_rate": {"rate_limit": "10 per s"},
    "zero_rate": {"rate_limit": "0/s"},
    "rate_not_text": {"rate_limit": 10},
    "float_limit": {"max_concurrent": 4.0},
    "text_limit": {"max_concurrent": "4"},
    "wide_limit": {"max_concurrent": 4294967297},
    "negative_limit": {"max_concurrent": -2},
    "huge_limit": {"max_concurrent": 9223372036854775808},
    "codel_zero": {"codel_target_ms": 0, "codel_interval_ms": 100},
    "codel_half": {"codel_target_ms": 5},
    "codel_float": {"codel_target_ms": 5.0, "codel_interval_ms": 100},
    "codel_max": {"codel_target_ms": 9223372036854775807,
                  "codel_interval_ms": 1},
    "lifo_caps": {"dispatch_order": "LIFO"},
    "fifo": {"dispatch_order": "fifo"},
    "dup": {"max_concurrent": 1}, "dup": {"max_concurrent": 2}
  })");
  // The text holds 19 keys and the two "dup" ones share an entry, which leaves 18. A queue with
  // unusable settings still appears, with defaults.
  ASSERT_EQ(queues.size(), 18u);
  const QueueRunSettings& full = queues.at("full");
  ASSERT_TRUE(full.config.rate_limit);
  EXPECT_EQ(full.config.rate_limit->count, 10);
  EXPECT_EQ(full.config.rate_limit->per_second, 10);
  EXPECT_EQ(full.config.max_concurrent, 4);
  ASSERT_TRUE(full.codel);
  EXPECT_EQ(full.codel->target_ms, 5);
  EXPECT_EQ(full.codel->interval_ms, 100);
  EXPECT_TRUE(full.lifo);

  // These fall back to defaults for different reasons. 4.0 and 5.0 are JSON floats, not integers;
  // 9223372036854775808 is one more than a signed 64-bit integer holds; a codel target of 0, or
  // one without an interval, gives no codel at all; and dispatch_order is case-sensitive.
  for (const char* name :
       {"scalar", "empty", "bad_rate", "zero_rate", "rate_not_text",
        "float_limit", "text_limit", "huge_limit", "codel_zero", "codel_half",
        "codel_float", "lifo_caps", "fifo"}) {
    SCOPED_TRACE(name);
    const QueueRunSettings& q = queues.at(name);
    EXPECT_FALSE(q.config.rate_limit);
    EXPECT_FALSE(q.config.max_concurrent);
    EXPECT_FALSE(q.codel);
    EXPECT_FALSE(q.lifo);
  }
  // The low 32 bits of an integer that fits 64.
  EXPECT_EQ(queues.at("wide_limit").config.max_concurrent, 1);
  // Negative values pass through here, unlike the task option of the same name, which is refused
  // below 1.
  EXPECT_EQ(queues.at("negative_limit").config.max_concurrent, -2);
  ASSERT_TRUE(queues.at("codel_max").codel);
  // The largest 64-bit value is kept whole, and a target far above its interval of 1 is accepted;
  // the two are not checked against each other.
  EXPECT_EQ(queues.at("codel_max").codel->target_ms, kMax);
  // A repeated key: the later value.
  EXPECT_EQ(queues.at("dup").config.max_concurrent, 2);
}

class WorkerApplyRunConfigTest : public testing_util::SchedulerTest {};

// Both tasks are called "t" and differ only in threshold. Registering them in reverse, or letting
// the second overwrite the stored row, would leave 7 instead of 3.
TEST_F(WorkerApplyRunConfigTest, TasksRegisterInOrderSoTheFirstBreakerRowStays) {
  TaskOptions first = named("t");
  first.circuit_breaker_threshold = 3;
  TaskOptions second = named("t");
  second.circuit_breaker_threshold = 7;
  RunConfig config = testing_util::ok_or_die(build_run_config(
      {first, second},
      R"({"q": {"codel_target_ms": 5, "codel_interval_ms": 50}})"));
  auto scheduler = make();
  testing_util::ok_or_die(apply_run_config(config, *scheduler));
  // Read from the database and not from the configuration, because the stored row is what the
  // order of registration decides.
  auto row = testing_util::ok_or_die(db().get_circuit_breaker("t"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->threshold, 3);
}

}  // namespace
}  // namespace tovrin::worker
