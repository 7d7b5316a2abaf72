// SPDX-License-Identifier: Apache-2.0
// Retention records: the published report's exact text, the settings key,
// and the reading rules of the report and of its nested windows.
#include "core/records/retention.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpp/records_test_util.h"

namespace tovrin {
namespace {

using testing_util::decode_fails;
using testing_util::decode_ok;

// Serves both as the encoder's expected output and as decoder input, so it pins key order, the
// lack of whitespace, and unset windows written as null rather than left out.
constexpr const char* kReport =
    R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":1000,)"
    R"("windows":{"archived_jobs_ttl_ms":86400000,"dead_letter_ttl_ms":null,)"
    R"("task_logs_ttl_ms":3600000,"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})";

TEST(RecordsRetention, WritesTheReportExactlyAndReadsItBack) {
  EffectiveRetention r;
  r.enabled = true;
  // An absent namespace must resolve to the literal "default" here, since the expected text
  // carries it; the settings key below falls back to the same word.
  r.namespace_ = retention_namespace(std::nullopt);
  r.reported_at = 1000;
  r.windows.archived_jobs_ttl_ms = 86400000;
  r.windows.task_logs_ttl_ms = 3600000;
  EXPECT_EQ(json::encode(r), kReport);
  EXPECT_EQ(decode_ok<EffectiveRetention>(kReport), r);
  EXPECT_EQ(effective_retention_key(std::nullopt), "retention:effective:default");
  EXPECT_EQ(effective_retention_key(std::string("acme")), "retention:effective:acme");

  // Zero and negative windows are kept as they are, distinct from absent.
  r.windows.dead_letter_ttl_ms = 0;
  // task_metrics_ttl_ms stays unset, so this one record mixes positive, zero, negative and absent
  // windows.
  r.windows.job_errors_ttl_ms = -5;
  EXPECT_EQ(decode_ok<EffectiveRetention>(json::encode(r)), r);
  // The same record in positional form: array elements follow field order, so the inner list gives
  // archived jobs 86400000, dead letter 0, task logs 3600000, task metrics null and job errors -5.
  EXPECT_EQ(decode_ok<EffectiveRetention>(
                R"([true,false,"default",1000,[86400000,0,3600000,null,-5]])"),
            r);
}

TEST(RecordsRetention, EmptyWindowsAreFiveNulls) {
  RetentionConfig none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(json::encode(none),
            R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,)"
            R"("task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null})");
  // Windows missing from an object or from the end of an array read as absent, so both empty forms
  // equal a default config.
  EXPECT_EQ(decode_ok<RetentionConfig>("{}"), none);
  EXPECT_EQ(decode_ok<RetentionConfig>("[]"), none);
  // A short array fills the leading fields: the first window is 1, the second is an explicit null
  // and the other three are absent. One set window is enough to make the config non-empty.
  auto partial = decode_ok<RetentionConfig>(R"([1,null])");
  EXPECT_EQ(partial.archived_jobs_ttl_ms, 1);
  EXPECT_FALSE(partial.dead_letter_ttl_ms);
  EXPECT_FALSE(partial.empty());
  // An unknown key is skipped, and the known key after it is still read.
  EXPECT_EQ(decode_ok<RetentionConfig>(R"({"future_table_ttl_ms":5,"task_logs_ttl_ms":2})")
                .task_logs_ttl_ms,
            2);
}

TEST(RecordsRetention, Refusals) {
  // Ends just before the windows value, so each case using it appends that value and the closing
  // brace of the report.
  std::string head = R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":)";
  // Each case pairs an input with its expected error. The report's array needs all five elements,
  // unlike the nested windows array, which may be short but not hold a sixth. 18446744073709551615
  // is an integer beyond the i64 maximum of 9223372036854775807, so it is an invalid value, not an
  // invalid type. Keys are case-sensitive: "Enabled" leaves `enabled` missing.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"enabled":true,"defaulted":false,"namespace":"n","windows":{}})",
       "missing field `reported_at`"},
      {R"({"enabled":true,"defaulted":false,"reported_at":1})",
       "missing field `namespace`"},
      {R"([true,false,"n",1])",
       "invalid length 4, expected struct EffectiveRetention with 5 elements"},
      {R"([true,false,"n",1,{},0])", "trailing characters"},
      {head + "null}", "invalid type: null, expected struct RetentionConfig"},
      {head + "3}", "invalid type: integer `3`, expected struct RetentionConfig"},
      {head + R"([1,2,3,4,5,6]})", "trailing characters"},
      {head + R"({"task_logs_ttl_ms":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {head + R"({"task_logs_ttl_ms":"1"}})",
       "invalid type: string \"1\", expected i64"},
      {head + R"({"task_logs_ttl_ms":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {head + R"({"job_errors_ttl_ms":1,"job_errors_ttl_ms":2}})",
       "duplicate field `job_errors_ttl_ms`"},
      {R"({"enabled":null,"defaulted":false,"namespace":"n","reported_at":1,"windows":{}})",
       "invalid type: null, expected a boolean"},
      {R"({"Enabled":true,"defaulted":false,"namespace":"n","reported_at":1,"windows":{}})",
       "missing field `enabled`"},
  };
  for (const auto& c : cases) {
    // The input text is streamed so that a failure shows which case broke.
    EXPECT_TRUE(decode_fails<EffectiveRetention>(c.text, c.message)) << c.text;
  }
}

}  // namespace
}  // namespace tovrin
