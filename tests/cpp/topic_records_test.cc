// SPDX-License-Identifier: Apache-2.0
// Topic modes, TopicEntry, SubEntry and the StepDoc document with its
// base64 result, plus the strict base64 codec underneath it.
#include <gtest/gtest.h>

#include <string>

#include "core/records/step_doc.h"
#include "core/records/subscription.h"
#include "core/records/topic.h"
#include "core/util/base64.h"
#include "tests/cpp/records_test_util.h"

namespace tovrin {
namespace {

using testing_util::decode_fails;
using testing_util::decode_ok;

TEST(RecordsTopicMode, TextFormsAreExactAndDisplayIsNotOne) {
  EXPECT_EQ(topic_mode_text(TopicMode::kFanout), "fanout");
  EXPECT_EQ(topic_mode_text(TopicMode::kLog), "log");
  EXPECT_EQ(topic_mode_display(TopicMode::kFanout), "Fanout");
  EXPECT_EQ(topic_mode_display(TopicMode::kLog), "Log");
  EXPECT_EQ(topic_mode_from_text("fanout"), TopicMode::kFanout);
  EXPECT_EQ(topic_mode_from_text("log"), TopicMode::kLog);
  // Matching is byte for byte: another case, a blank at either end, a hyphen or no text at all
  // gives no mode, so the display forms cannot be read back.
  for (const char* bad : {"Fanout", "Log", "LOG", " log", "log ", "fan-out", ""}) {
    EXPECT_FALSE(topic_mode_from_text(bad)) << bad;
  }
}

TEST(RecordsTopicEntry, RetentionMayBeMissingCreatedAtMayNot) {
  TopicEntry t{"log", 3600000, 17};
  std::string text = json::encode(t);
  EXPECT_EQ(text, R"({"mode":"log","retention_ms":3600000,"created_at":17})");
  EXPECT_EQ(decode_ok<TopicEntry>(text), t);
  // Keys may come in either order, and decoding takes any string as the mode.
  auto unbounded = decode_ok<TopicEntry>(R"({"created_at":17,"mode":"anything"})");
  EXPECT_FALSE(unbounded.retention_ms);
  EXPECT_EQ(unbounded.mode, "anything");
  EXPECT_TRUE(decode_fails<TopicEntry>(R"({"mode":"log"})",
                                       "missing field `created_at`"));
  // An array is read by position, so it cannot leave out the middle field as an object can: 17
  // would stand where retention_ms belongs. The message gives the number of elements found.
  EXPECT_TRUE(decode_fails<TopicEntry>(
      R"(["log",17])", "invalid length 2, expected struct TopicEntry with 3 elements"));
  EXPECT_TRUE(decode_fails<TopicEntry>(
      "[]", "invalid length 0, expected struct TopicEntry with 3 elements"));
}

// The eight leading fields only; the other five of the 13 are left to their defaults. The closing
// brace must stay the last character, because the Refusals test pops it to append more fields.
constexpr const char* kSubCore =
    R"({"topic":"orders","subscription_name":"mail","task_name":"send",)"
    R"("queue":"q","active":true,"durable":false,"owner_worker_id":"w1",)"
    R"("created_at":5})";

TEST(RecordsSubEntry, MissingTailReadsAsFanoutAndIsWrittenInFull) {
  auto s = decode_ok<SubEntry>(kSubCore);
  EXPECT_EQ(s.mode, "fanout");
  EXPECT_FALSE(s.is_log());
  EXPECT_FALSE(s.priority || s.max_retries || s.timeout_ms || s.cursor);
  EXPECT_EQ(s.owner_worker_id, "w1");
  EXPECT_EQ(json::encode(s),
            R"({"topic":"orders","subscription_name":"mail","task_name":"send",)"
            R"("queue":"q","active":true,"durable":false,"owner_worker_id":"w1",)"
            R"("created_at":5,"priority":null,"max_retries":null,"timeout_ms":null,)"
            R"("mode":"fanout","cursor":null})");
  // An array may stop after created_at: eight elements take the same defaults as the object form.
  EXPECT_EQ(decode_ok<SubEntry>(R"(["orders","mail","send","q",true,false,"w1",5])"), s);

  SubEntry log = s;
  log.mode = "log";
  // The lowest i32 survives the round trip; the Refusals test goes one past the highest,
  // 2147483647.
  log.priority = -2147483648;
  log.max_retries = 2;
  log.timeout_ms = 9000;
  log.cursor = "1700000000000-0";
  EXPECT_TRUE(log.is_log());
  EXPECT_EQ(decode_ok<SubEntry>(json::encode(log)), log);
}

TEST(RecordsSubEntry, Refusals) {
  std::string core(kSubCore);
  core.pop_back();
  // Seven elements stop short of created_at, which has no default, while a fourteenth is reported
  // as trailing text, not as a wrong length. A missing mode reads as fanout, but an explicit null
  // is refused. For timeout_ms even a whole number such as 1.0 fails once it is written as
  // floating point.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"(["orders","mail","send","q",true,false,"w1"])",
       "invalid length 7, expected struct SubEntry with 13 elements"},
      {R"(["orders","mail","send","q",true,false,null,5,null,null,null,"fanout",null,1])",
       "trailing characters"},
      {core + R"(,"priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {core + R"(,"mode":null})", "invalid type: null, expected a string"},
      {core + R"(,"timeout_ms":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"topic":"t","subscription_name":"s","task_name":"x","queue":"q","durable":true,"created_at":1})",
       "missing field `active`"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decode_fails<SubEntry>(c.text, c.message)) << c.text;
  }
  // Anything other than exactly "log" is fan-out.
  EXPECT_FALSE(decode_ok<SubEntry>(core + R"(,"mode":"Log"})").is_log());
}

TEST(RecordsBase64, EncodesTheRfcVectorsAndRoundTripsEveryLength) {
  struct Vector {
    const char* plain;
    const char* coded;
  } vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                 {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    std::string plain(v.plain);
    Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), v.coded);
    Bytes back;
    std::string fault;
    ASSERT_TRUE(base64_decode(v.coded, back, fault)) << fault;
    EXPECT_EQ(back, bytes);
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths tried are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they
  // cycle through no padding, two padding signs and one.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    Bytes part(all.begin(), all.begin() + static_cast<long>(n));
    Bytes back;
    std::string fault;
    ASSERT_TRUE(base64_decode(base64_encode(part), back, fault)) << fault;
    EXPECT_EQ(back, part);
  }
}

TEST(RecordsBase64, RefusesNonCanonicalText) {
  // Unused low bits of the last symbol must be zero, so that bytes have a single spelling: "Zg=="
  // is "f", while the "h" of "Zh==" has value 33, binary 100001, and its last four bits are not
  // all zero. A lone symbol after full groups carries six bits, too few for a byte, hence the
  // length fault for "Z" and "Zm9vY===". Symbol numbers are character codes: 45 is the "-" of the
  // URL-safe alphabet, which is not accepted.
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z", "Invalid input length."},
      {"Zm9vY===", "Invalid input length."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Z=g=", "Invalid symbol 61, offset 1."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string fault;
    EXPECT_FALSE(base64_decode(c.text, out, fault)) << c.text;
    EXPECT_EQ(fault, c.fault) << c.text;
  }
}

TEST(RecordsStepDoc, ResultTravelsAsBase64) {
  // The bytes 00 01 ff split into the six-bit values 0, 0, 7 and 63, giving "AAH/" with no
  // padding; the slash is written unescaped in the JSON.
  StepDoc run{"fetch:0", "run", Bytes{0, 1, 255}, std::nullopt};
  std::string text = json::encode(run);
  EXPECT_EQ(text, R"({"step_key":"fetch:0","kind":"run","result":"AAH/","wake_at":null})");
  EXPECT_EQ(decode_ok<StepDoc>(text), run);
  EXPECT_FALSE(run.is_sleep());

  StepDoc sleep{"nap:1", "sleep", std::nullopt, 1700000000000};
  EXPECT_EQ(json::encode(sleep),
            R"({"step_key":"nap:1","kind":"sleep","result":null,"wake_at":1700000000000})");
  EXPECT_EQ(decode_ok<StepDoc>(json::encode(sleep)), sleep);
  EXPECT_TRUE(sleep.is_sleep());

  // An empty string is a result that is present with zero bytes, distinct from null, and it must
  // stay so when encoded again. A missing wake_at reads as none.
  auto empty = decode_ok<StepDoc>(R"({"step_key":"k","kind":"run","result":""})");
  ASSERT_TRUE(empty.result);
  EXPECT_TRUE(empty.result->empty());
  EXPECT_FALSE(empty.wake_at);
  EXPECT_EQ(json::encode(empty), R"({"step_key":"k","kind":"run","result":"","wake_at":null})");
  EXPECT_EQ(decode_ok<StepDoc>(R"(["k","run","",null])"), empty);
  // Only the exact lower-case kind counts as a sleep; other text still decodes.
  EXPECT_FALSE(decode_ok<StepDoc>(R"({"step_key":"k","kind":"Sleep","result":null})")
                   .is_sleep());
}

TEST(RecordsStepDoc, Refusals) {
  // The result may be null but not absent, and a base64 fault becomes the decode error word for
  // word. Unlike SubEntry, an array needs its full length here, although an object may omit
  // wake_at. A repeated key is refused even when both values are null.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"step_key":"k","kind":"run"})", "missing field `result`"},
      {R"({"step_key":"k","kind":"run","result":[1,2]})",
       "invalid type: sequence, expected a string"},
      {R"({"step_key":"k","kind":"run","result":"AAE"})", "Invalid padding"},
      {R"({"step_key":"k","kind":"run","result":"AAF="})",
       "Invalid last symbol 70, offset 2."},
      {R"({"step_key":"k","kind":"run","result":"A*=="})",
       "Invalid symbol 42, offset 1."},
      {R"(["k","run",null])",
       "invalid length 3, expected struct StepDoc with 4 elements"},
      {R"(["k","run"])", "invalid length 2, expected struct StepDoc with 4 elements"},
      {R"({"step_key":"k","kind":"run","result":null,"result":null})",
       "duplicate field `result`"},
      {"1.5", "invalid type: floating point `1.5`, expected struct StepDoc"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decode_fails<StepDoc>(c.text, c.message)) << c.text;
  }
  // Key order is free, and an unknown key is skipped along with its value.
  EXPECT_FALSE(decode_ok<StepDoc>(R"({"result":null,"kind":"run","step_key":"k","x":[]})")
                   .result);
}

}  // namespace
}  // namespace tovrin
