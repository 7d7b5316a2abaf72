// SPDX-License-Identifier: Apache-2.0
// JSON forms of the metric, replay and periodic records: written keys,
// what may be missing in each form, and the numeric and byte refusals.
#include <gtest/gtest.h>

#include <string>

#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay.h"
#include "tests/cpp/records_test_util.h"

namespace tovrin {
namespace {

using testing_util::decode_fails;
using testing_util::decode_ok;

TEST(RecordsMetric, NamespaceIsWrittenAsNullAndMayBeMissing) {
  // The initializer is positional and follows the same order as the array form decoded below. The
  // negative recorded_at shows that instants before zero are accepted.
  MetricEntry m{"m1", "t", "j1", 1500000, 0, true, -3, std::nullopt};
  std::string text = json::encode(m);
  EXPECT_EQ(text,
            R"({"id":"m1","task_name":"t","job_id":"j1","wall_time_ns":1500000,)"
            R"("memory_bytes":0,"succeeded":true,"recorded_at":-3,"namespace":null})");
  EXPECT_EQ(decode_ok<MetricEntry>(text), m);
  // The namespace key is left out and an unknown key x is present: the first decodes as unset, the
  // second is ignored.
  EXPECT_EQ(decode_ok<MetricEntry>(
                R"({"id":"m1","task_name":"t","job_id":"j1","wall_time_ns":1500000,)"
                R"("memory_bytes":0,"succeeded":true,"recorded_at":-3,"x":{}})"),
            m);
  // The array form may also stop before the trailing namespace, so seven elements are enough.
  EXPECT_EQ(decode_ok<MetricEntry>(R"(["m1","t","j1",1500000,0,true,-3])"), m);

  m.namespace_ = "acme";
  EXPECT_EQ(decode_ok<MetricEntry>(json::encode(m)), m);
  // Six elements lack recorded_at, which is required. The message still speaks of 8 elements, the
  // full count, although seven decode.
  EXPECT_TRUE(decode_fails<MetricEntry>(
      R"(["m1","t","j1",1500000,0,true])",
      "invalid length 6, expected struct MetricEntry with 8 elements"));
  // A ninth element is refused, not ignored as an unknown object key is.
  EXPECT_TRUE(decode_fails<MetricEntry>(
      R"(["m1","t","j1",1500000,0,true,-3,null,1])", "trailing characters"));
  EXPECT_TRUE(decode_fails<MetricEntry>(
      R"({"id":"m1","task_name":"t","job_id":"j1","wall_time_ns":1,"memory_bytes":0,"recorded_at":1})",
      "missing field `succeeded`"));
}

TEST(RecordsMetric, InstantsCoverTheWholeSignedRange) {
  // The text stops right after the recorded_at colon, so each check appends a number and the
  // closing brace.
  const char* tmpl =
      R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":0,"memory_bytes":0,"succeeded":false,"recorded_at":)";
  EXPECT_EQ(decode_ok<MetricEntry>(std::string(tmpl) + "-9223372036854775808}")
                .recorded_at,
            INT64_MIN);
  EXPECT_EQ(decode_ok<MetricEntry>(std::string(tmpl) + "9223372036854775807}")
                .recorded_at,
            INT64_MAX);
  // One past the largest signed 64-bit value is an error; it neither wraps nor clamps.
  EXPECT_TRUE(decode_fails<MetricEntry>(
      std::string(tmpl) + "9223372036854775808}",
      "invalid value: integer `9223372036854775808`, expected i64"));
  // An exponent makes the number floating point even when its value is whole, so 1e3 is refused
  // and reported as 1000.0.
  EXPECT_TRUE(decode_fails<MetricEntry>(std::string(tmpl) + "1e3}",
                                        "invalid type: floating point `1000.0`, expected i64"));
}

TEST(RecordsReplay, EmptyResultStaysDistinctFromNone) {
  // original_result is present but empty, while replay_result is unset. They are written as [] and
  // null, and must decode back to those two different states.
  ReplayHistoryEntry r{"r1", "j1", "j2", 5, Bytes{}, std::nullopt, "boom",
                       std::nullopt};
  std::string text = json::encode(r);
  EXPECT_EQ(text,
            R"({"id":"r1","original_job_id":"j1","replay_job_id":"j2","replayed_at":5,)"
            R"("original_result":[],"replay_result":null,"original_error":"boom",)"
            R"("replay_error":null})");
  auto back = decode_ok<ReplayHistoryEntry>(text);
  EXPECT_EQ(back, r);
  // Guards the dereference on the next line, and checks presence separately from the record
  // comparison above.
  ASSERT_TRUE(back.original_result);
  EXPECT_TRUE(back.original_result->empty());

  // The values 0, 128 and 255 span the unsigned byte range; 128 and 255 would turn negative if
  // handled as signed chars.
  r.original_result = Bytes{0, 128, 255};
  r.replay_result = Bytes{1};
  r.replay_error = "again";
  EXPECT_EQ(decode_ok<ReplayHistoryEntry>(json::encode(r)), r);
}

TEST(RecordsReplay, OptionalsMayBeMissingOnlyFromTheObjectForm) {
  // Only the four required keys are given, and the four optional ones decode as unset.
  auto r = decode_ok<ReplayHistoryEntry>(
      R"({"id":"r1","original_job_id":"j1","replay_job_id":"j2","replayed_at":5})");
  EXPECT_FALSE(r.original_result || r.replay_result || r.original_error ||
               r.replay_error);
  // The array form needs all eight positions here, with null standing for an unset value. This
  // differs from MetricEntry, whose array may omit its last element.
  EXPECT_TRUE(decode_fails<ReplayHistoryEntry>(
      R"(["r1","j1","j2",5])",
      "invalid length 4, expected struct ReplayHistoryEntry with 8 elements"));
  EXPECT_EQ(decode_ok<ReplayHistoryEntry>(
                R"(["r1","j1","j2",5,null,null,null,null])"),
            r);
  EXPECT_TRUE(decode_fails<ReplayHistoryEntry>(
      R"({"id":"r1","original_job_id":"j1","replay_job_id":"j2"})",
      "missing field `replayed_at`"));
  // A bare null is a type error, not a record with nothing set.
  EXPECT_TRUE(decode_fails<ReplayHistoryEntry>(
      "null", "invalid type: null, expected struct ReplayHistoryEntry"));
}

TEST(RecordsPeriodic, RoundTripAndMissingKeys) {
  // args holds bytes and kwargs is present but empty, so the text must show [1,2] and [] rather
  // than null.
  PeriodicEntry p{"nightly", "report", "0 0 * * *", Bytes{1, 2}, Bytes{},
                  "default", false, 100, 200, "Europe/Oslo"};
  std::string text = json::encode(p);
  EXPECT_EQ(text,
            R"({"name":"nightly","task_name":"report","cron_expr":"0 0 * * *",)"
            R"("args":[1,2],"kwargs":[],"queue":"default","enabled":false,)"
            R"("last_run":100,"next_run":200,"timezone":"Europe/Oslo"})");
  EXPECT_EQ(decode_ok<PeriodicEntry>(text), p);

  // last_run, timezone, args and kwargs may be missing from the object form and stay unset. A
  // negative next_run is accepted.
  auto fresh = decode_ok<PeriodicEntry>(
      R"({"name":"n","task_name":"t","cron_expr":"* * * * *","queue":"q","enabled":true,"next_run":-1})");
  EXPECT_FALSE(fresh.last_run || fresh.timezone || fresh.args || fresh.kwargs);
  EXPECT_EQ(fresh.next_run, -1);
  // Unset optionals must also survive being encoded and decoded again.
  EXPECT_EQ(decode_ok<PeriodicEntry>(json::encode(fresh)), fresh);

  // Each case breaks one rule and pins the exact message. The nine-element array lacks only its
  // timezone, and is still refused. Bytes must be a sequence of integers from 0 to 255, so a
  // string and -1 both fail. The integer 1 does not count as true, and last_run has the same
  // 64-bit limit as other instants.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","next_run":1})",
       "missing field `enabled`"},
      {R"(["n","t","c",null,null,"q",true,null,1])",
       "invalid length 9, expected struct PeriodicEntry with 10 elements"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":1,"args":"AQ=="})",
       "invalid type: string \"AQ==\", expected a sequence"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":1,"kwargs":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":1,"next_run":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":1,"last_run":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decode_fails<PeriodicEntry>(c.text, c.message)) << c.text;
  }
}

}  // namespace
}  // namespace tovrin
