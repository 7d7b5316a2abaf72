// SPDX-License-Identifier: Apache-2.0
// The worker protocol's messages in both directions: every variant
// round-trips in the object and the array form, headers hold their keys in
// declared order, and malformed headers fail with their exact texts (with a
// position only where the JSON text itself is at fault).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/protocol/executor_message.h"
#include "core/protocol/scheduler_message.h"

namespace tovrin::protocol {
namespace {

using E = ExecutorMessage;
using S = SchedulerMessage;

// The integers sit at the ends of their ranges: 2147483647 is the largest i32 and -2147483648 the
// smallest, while 9223372036854775807 is the largest i64. Optional fields appear both filled and
// empty, because an empty one must survive whether the encoder writes null or drops the key. A new
// variant needs a sample here to be covered by the round-trip test.
std::vector<ExecutorMessage> executor_samples() {
  // The smallest i64 is spelled -9223372036854775807 - 1 because C++ reads the minus sign as an
  // operator, and 9223372036854775808 alone does not fit a signed 64-bit literal.
  return {
      E::Hello{"ex-1", "python", "2.0.0", {"a", "b"}, 4, 1, {"steps", "lease"},
               "tok"},
      E::Hello{"ex-2", "go", "0.1", {}, 0, 7, {}, std::nullopt},
      E::Heartbeat{3},
      E::Progress{"j1", -5, "l1"},
      E::Progress{"j1", 2147483647, std::nullopt},
      E::TaskLog{"j1", "t", "INFO", "line\nwith \"quotes\"", 12, "l"},
      E::TaskLog{"j1", "t", "DEBUG", "", std::nullopt, std::nullopt},
      E::Success{"j1", 0, "t", -1, std::nullopt},
      E::Success{"j1", std::nullopt, "t", 9223372036854775807, "l"},
      E::Failure{"j1", "boom\u00e9", -2147483648, 3, "t", 5, true, false, "l"},
      E::Cancelled{"j1", "t", 0, std::nullopt},
      E::StepCommit{"j1", 0, "k", StepKind::kRun, std::nullopt, 5, "l"},
      E::StepCommit{"j1", 9, "k", StepKind::kSleep, -9223372036854775807 - 1, 0,
                    std::nullopt},
      E::Slept{"j1", "t", 1700000000000, 42, "l"},
  };
}

// Here 4294967295 is the largest u32 and 18446744073709551615 the largest u64, so a codec that
// went through a signed or floating type would lose them. The two step acks show an accepted step
// with a wake time and a refused one with an error and a failure kind.
std::vector<SchedulerMessage> scheduler_samples() {
  return {
      S::HelloAck{"prefork", 1, {"lease", "steps"}},
      S::HelloAck{"s", 4294967295u, {}},
      S::Job{"id", "t", 18446744073709551615u, 1, 3, "q", 300000, "ns", {"m"},
             "{\"k\":1}", "lease-1"},
      S::Job{"id", "t", 0, 0, 0, "q", -1, std::nullopt, {}, std::nullopt,
             std::nullopt},
      S::JobSteps{"id", 17},
      S::StepAck{"id", 2, true, true, 1234, std::nullopt, std::nullopt},
      S::StepAck{"id", 2, false, false, std::nullopt, "refused",
                 FailureKind::kSuperseded},
      S::Cancel{"id"},
      S::Shutdown{},
  };
}

// The declared field order of every message, written out independently of
// the codec's tables.
const std::map<std::string, std::vector<std::string>>& declared_orders() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order inside each list matters, since to_array_form places values by position; the
  // order of the map entries does not.
  static const std::map<std::string, std::vector<std::string>> orders = {
      {"hello",
       {"executor_id", "sdk", "version", "tasks", "slots", "protocol_version",
        "capabilities", "token"}},
      {"heartbeat", {"free_slots"}},
      {"progress", {"job_id", "progress", "lease"}},
      {"task_log",
       {"job_id", "task_name", "level", "message", "extra_len", "lease"}},
      {"success",
       {"job_id", "result_len", "task_name", "wall_time_ns", "lease"}},
      {"failure",
       {"job_id", "error", "retry_count", "max_retries", "task_name",
        "wall_time_ns", "should_retry", "timed_out", "lease"}},
      {"cancelled", {"job_id", "task_name", "wall_time_ns", "lease"}},
      {"step_commit",
       {"job_id", "seq", "step_key", "kind", "wake_at", "payload_len",
        "lease"}},
      {"slept", {"job_id", "task_name", "wake_at", "wall_time_ns", "lease"}},
      {"hello_ack", {"scheduler_id", "protocol_version", "capabilities"}},
      {"job",
       {"id", "task_name", "payload_len", "retry_count", "max_retries",
        "queue", "timeout_ms", "namespace", "disabled_middleware", "metadata",
        "lease"}},
      {"job_steps", {"job_id", "payload_len"}},
      {"step_ack",
       {"job_id", "seq", "ok", "already", "wake_at", "error", "failure"}},
      {"cancel", {"job_id"}},
      {"shutdown", {}},
  };
  return orders;
}

// The array form of an encoded header: the wire name, then every field in
// declared order, null where the object form left a key out.
std::string to_array_form(const std::string& object_form) {
  // The header is read with nlohmann's parser rather than the codec under test. Its default object
  // type sorts keys, so the order of the text is lost here and has to come from declared_orders().
  const auto object = nlohmann::json::parse(object_form);
  const std::string type = object.at("type");
  auto array = nlohmann::json::array({type});
  // A type missing from the table makes at() throw, so a new message cannot go through this helper
  // until its field order is listed.
  const auto& keys = declared_orders().at(type);
  for (const auto& key : keys) {
    // Keeping a null for a missing key holds later fields in their positions. For example,
    // {"type":"progress","job_id":"j1","progress":2147483647} becomes
    // ["progress","j1",2147483647,null], the last slot being the lease.
    array.push_back(object.contains(key) ? object.at(key) : nullptr);
  }
  // Every key of the object is a declared field.
  EXPECT_EQ(object.size(), 1 + std::count_if(keys.begin(), keys.end(),
                                             [&](const std::string& k) {
                                               // The 1 added to this count is the type key. A
                                               // heartbeat has two keys, type and free_slots, which
                                               // gives 2 = 1 + 1; a key the encoder wrote but the
                                               // table lacks would make the object larger than the
                                               // sum.
                                               return object.contains(k);
                                             }));
  return array.dump();
}

// Both decoded values are compared with the original sample, not with each other, so a loss shared
// by the two forms still shows up.
TEST(ProtocolMessages, ExecutorMessagesRoundTripInBothForms) {
  for (const auto& m : executor_samples()) {
    const std::string header = m.to_json();
    // The trace adds the encoded header to any failure in this iteration, which tells the samples
    // apart.
    SCOPED_TRACE(header);
    // A header must stay on one line, so line breaks inside strings have to be escaped. The first
    // TaskLog sample holds a real newline in its message and puts this to the test.
    EXPECT_EQ(header.find('\n'), std::string::npos);
    // The line ending is left on the text on purpose: whitespace after the JSON value must not
    // count as trailing characters.
    auto back = E::from_json(header + "\n");
    // The fatal form of the check ends the test before value() is called on a failed result.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), m);
    // The array form spells out a null for an absent lease or token, so decoding it also checks
    // that null and a missing key give the same empty optional.
    const std::string array = to_array_form(header);
    auto from_array = E::from_json(array);
    ASSERT_TRUE(from_array.ok()) << array << ": " << from_array.error().message();
    EXPECT_EQ(from_array.value(), m);
  }
}

TEST(ProtocolMessages, SchedulerMessagesRoundTripInBothForms) {
  for (const auto& m : scheduler_samples()) {
    const std::string header = m.to_json();
    SCOPED_TRACE(header);
    // This direction is tried with a carriage return and newline, which must be skipped just as a
    // bare newline is.
    auto back = parse_scheduler_message(header + "\r\n");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), m);
    const std::string array = to_array_form(header);
    auto from_array = parse_scheduler_message(array);
    ASSERT_TRUE(from_array.ok())
        << array << ": " << from_array.error().message();
    EXPECT_EQ(from_array.value(), m);
  }
}

// Whole strings are compared because a round trip cannot notice reordered keys, or a null where a
// key should be left out.
TEST(ProtocolMessages, HeadersHoldKeysInDeclaredOrder) {
  const std::pair<ExecutorMessage, std::string> executor[] = {
      {E::Heartbeat{3}, R"({"type":"heartbeat","free_slots":3})"},
      {E::Success{"j", std::nullopt, "t", 7, std::nullopt},
       R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":7})"},
      {E::TaskLog{"j", "t", "INFO", "a\tb\x01", std::nullopt, "l"},
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"a\tb\u0001","extra_len":null,"lease":"l"})"},
      {E::StepCommit{"j", 1, "k", StepKind::kSleep, std::nullopt, 0,
                     std::nullopt},
       R"({"type":"step_commit","job_id":"j","seq":1,"step_key":"k","kind":"sleep","payload_len":0})"},
      {E::Hello{"e", "python", "2.0.0", {"t"}, 2, 1, {}, std::nullopt},
       R"({"type":"hello","executor_id":"e","sdk":"python","version":"2.0.0","tasks":["t"],"slots":2,"protocol_version":1,"capabilities":[]})"},
  };
  for (const auto& [m, text] : executor) EXPECT_EQ(m.to_json(), text);

  // In a job, an absent namespace or metadata is written as null but an absent lease is dropped. A
  // step ack drops wake_at, error and failure when they are empty, yet writes already even when it
  // is false.
  const std::pair<SchedulerMessage, std::string> scheduler[] = {
      {S::Job{"i", "t", 3, 0, 2, "q", 1000, std::nullopt, {}, std::nullopt,
              std::nullopt},
       R"({"type":"job","id":"i","task_name":"t","payload_len":3,"retry_count":0,"max_retries":2,"queue":"q","timeout_ms":1000,"namespace":null,"disabled_middleware":[],"metadata":null})"},
      {S::StepAck{"i", 0, true, false, std::nullopt, std::nullopt,
                  std::nullopt},
       R"({"type":"step_ack","job_id":"i","seq":0,"ok":true,"already":false})"},
      {S::StepAck{"i", 0, false, false, std::nullopt, "no",
                  FailureKind::kPermanent},
       R"({"type":"step_ack","job_id":"i","seq":0,"ok":false,"already":false,"error":"no","failure":"permanent"})"},
      {S::Shutdown{}, R"({"type":"shutdown"})"},
  };
  for (const auto& [m, text] : scheduler) EXPECT_EQ(m.to_json(), text);
}

// The body length comes from whichever length field the message has: result_len, extra_len or
// payload_len. The outer E(...) or S(...) wraps the variant in the message type that offers
// body_len().
TEST(ProtocolMessages, BodyLengthsFollowTheLengthKeys) {
  EXPECT_EQ(E(E::Success{"j", std::nullopt, "t", 0, {}}).body_len(), 0u);
  EXPECT_EQ(E(E::Success{"j", 9, "t", 0, {}}).body_len(), 9u);
  // The message text "m" travels in the header and adds nothing here; an absent extra_len means a
  // body of zero bytes.
  EXPECT_EQ(E(E::TaskLog{"j", "t", "l", "m", std::nullopt, {}}).body_len(),
            0u);
  EXPECT_EQ(E(E::StepCommit{"j", 0, "k", StepKind::kRun, {}, 4, {}}).body_len(),
            4u);
  // A heartbeat carries a number but no length key, so its 5 free slots must not be taken for a
  // body size.
  EXPECT_EQ(E(E::Heartbeat{5}).body_len(), 0u);
  EXPECT_EQ(S(S::JobSteps{"j", 8}).body_len(), 8u);
  EXPECT_EQ(S(S::Cancel{"j"}).body_len(), 0u);
}

// An absent result_len also gives a body length of 0, so the optional itself has to carry the
// difference between no result and an empty one.
TEST(ProtocolMessages, AbsentAndEmptyResultsStayDistinct) {
  auto none = E::from_json(
      R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":1})");
  auto empty = E::from_json(
      R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":1})");
  // Both results are checked before the -> accesses below, which need a decoded value.
  ASSERT_TRUE(none.ok() && empty.ok());
  EXPECT_EQ(none->get_if<E::Success>()->result_len, std::nullopt);
  EXPECT_EQ(empty->get_if<E::Success>()->result_len, 0u);
}

// These inputs differ from what the encoder writes, so the round-trip tests do not reach them.
TEST(ProtocolMessages, LenientShapesDecode) {
  // Tag last, keys of other variants and unknown keys with any value, lease
  // null, capabilities missing, kind and failure in their object forms.
  auto beat = E::from_json(R"({"free_slots":3,"type":"heartbeat"})");
  ASSERT_TRUE(beat.ok());
  EXPECT_EQ(beat.value(), E(E::Heartbeat{3}));

  // The task_name key is a string in other variants but holds an array here and is still accepted:
  // a key is checked against a type only if the chosen variant declares it.
  auto progress = E::from_json(
      R"({"type":"progress","task_name":[1,{"x":null}],"zz":{"a":[[]]},"job_id":"j","progress":7,"lease":null})");
  ASSERT_TRUE(progress.ok()) << progress.error().message();
  EXPECT_EQ(progress.value(), E(E::Progress{"j", 7, std::nullopt}));

  // A missing capabilities key gives an empty list, whereas an explicit null is refused, as the
  // malformed cases below show.
  auto hello = E::from_json(
      R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1})");
  ASSERT_TRUE(hello.ok());
  EXPECT_TRUE(hello->get_if<E::Hello>()->capabilities.empty());

  // A kind may be an object with one key whose value is null or an empty object. Both spellings
  // mean the same as the plain string "sleep".
  for (const char* kind : {R"({"sleep":null})", R"({"sleep":{}})"}) {
    auto step = E::from_json(
        std::string(
            R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":)") +
        kind + "}");
    ASSERT_TRUE(step.ok()) << kind;
    EXPECT_EQ(step->get_if<E::StepCommit>()->kind, StepKind::kSleep);
  }

  // The header also leaves out already, which then defaults to false. Like capabilities, it may be
  // missing but not null.
  auto ack = parse_scheduler_message(
      R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":{"retryable":{}}})");
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->get_if<S::StepAck>()->failure, FailureKind::kRetryable);
  EXPECT_FALSE(ack->get_if<S::StepAck>()->already);

  auto job = parse_scheduler_message(
      R"({"priority":5,"id":"i","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":1,"lease":null,"type":"job"})");
  ASSERT_TRUE(job.ok());
  // This pointer looks into the message held by job, so job must outlive its uses.
  const auto* j = job->get_if<S::Job>();
  EXPECT_EQ(j->lease, std::nullopt);
  EXPECT_EQ(j->namespace_, std::nullopt);
  EXPECT_TRUE(j->disabled_middleware.empty());

  // Shutdown has no fields, so even job_id with a number in it is an unknown key and is skipped.
  auto shutdown =
      parse_scheduler_message(R"({"type":"shutdown","job_id":7,"x":[]})");
  ASSERT_TRUE(shutdown.ok());
  EXPECT_EQ(shutdown.value(), S(S::Shutdown{}));

  // The array form may end before a lease or a hello's capabilities.
  auto short_progress = E::from_json(R"(["progress","j",1])");
  ASSERT_TRUE(short_progress.ok());
  EXPECT_EQ(short_progress.value(), E(E::Progress{"j", 1, std::nullopt}));
  // Seven values follow the tag and end with timeout_ms, leaving out namespace,
  // disabled_middleware, metadata and lease. They take the same empty values as missing keys do in
  // the object form.
  auto short_job =
      parse_scheduler_message(R"(["job","i","t",0,0,0,"q",1])");
  ASSERT_TRUE(short_job.ok());
  EXPECT_EQ(short_job.value(),
            S(S::Job{"i", "t", 0, 0, 0, "q", 1, {}, {}, {}, {}}));

  // Version 2 decodes like version 1: parsing limits the number to the u32 range and does not
  // judge whether the version is supported.
  auto ack_v2 = parse_scheduler_message(
      R"({"type":"hello_ack","scheduler_id":"s","protocol_version":2})");
  ASSERT_TRUE(ack_v2.ok());
  EXPECT_EQ(ack_v2.value(), S(S::HelloAck{"s", 2, {}}));
}

// The cases below fill this by position, header first and expected text second.
struct BadHeader {
  std::string header;
  std::string error;  // the json error's detail
};

// A header that decodes by mistake yields "<decoded>", which matches none of the expected texts,
// so the comparison in the caller fails with a readable message.
std::string executor_error(const std::string& header) {
  auto r = E::from_json(header);
  if (r.ok()) return "<decoded>";
  // This has to be the non-fatal check, since gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns a string.
  EXPECT_TRUE(r.error().is_json());
  return r.error().detail();
}

std::string scheduler_error(const std::string& header) {
  auto r = parse_scheduler_message(header);
  if (r.ok()) return "<decoded>";
  return r.error().detail();
}

// Errors found while the tag is being read carry a position. Once the variant is known its fields
// are checked from the values already read, so those errors have none. Syntax errors keep their
// position wherever they occur in the text.
TEST(ProtocolMessages, MalformedExecutorHeadersFailWithExactTexts) {
  const std::string kProgress = R"("type":"progress")";
  // The names are listed in a fixed order as part of the exact error text, so adding or moving a
  // variant changes this string too.
  const std::string kNames =
      "expected one of `hello`, `heartbeat`, `progress`, `task_log`, "
      "`success`, `failure`, `cancelled`, `step_commit`, `slept`, "
      "`started`, `returned`";
  // Columns count from 1 and point at the last character read: in the duplicate type case the
  // second key's closing quote is character 26. Array lengths leave out the tag, so
  // ["heartbeat",2,3] reports length 2. Range cases go one past the limit, such as 2147483648 for
  // i32 and 4294967296 for u32.
  const BadHeader cases[] = {
      // Reading the JSON text: positioned.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"7", "invalid type: integer `7`, expected internally tagged enum "
            "ExecutorMessage at line 1 column 1"},
      {R"("hello")", "invalid type: string \"hello\", expected internally "
                     "tagged enum ExecutorMessage at line 1 column 7"},
      {"{}", "missing field `type` at line 1 column 1"},
      {"[]", "missing field `type` at line 1 column 1"},
      {R"({"type":"heartbeat","type":"heartbeat","free_slots":1})",
       "duplicate field `type` at line 1 column 26"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 "
       "column 9"},
      {R"({"type":"Heartbeat"})",
       "unknown variant `Heartbeat`, " + kNames + " at line 1 column 19"},
      {R"({"type":"heartbeat","free_slots":1} x)",
       "trailing characters at line 1 column 37"},
      {R"({"type":"heartbeat","free_slots":1)",
       "EOF while parsing an object at line 1 column 34"},
      {R"({"type":"heartbeat" "free_slots":1})",
       "expected `,` or `}` at line 1 column 21"},
      {R"({"type":"progress","job_id":"a\qb"})",
       "invalid escape at line 1 column 32"},
      // Building the variant: no position.
      {"{" + kProgress + R"(,"job_id":"j"})", "missing field `progress`"},
      {"{" + kProgress + "}", "missing field `job_id`"},
      {"{" + kProgress + R"(,"job_id":"j","job_id":"j","progress":1})",
       "duplicate field `job_id`"},
      {"{" + kProgress + R"(,"job_id":null,"progress":1})",
       "invalid type: null, expected a string"},
      {"{" + kProgress + R"(,"job_id":"j","progress":1.5})",
       "invalid type: floating point `1.5`, expected i32"},
      {"{" + kProgress + R"(,"job_id":"j","progress":"1"})",
       "invalid type: string \"1\", expected i32"},
      {"{" + kProgress + R"(,"job_id":"j","progress":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"{" + kProgress + R"(,"job_id":"j","progress":1,"lease":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"heartbeat","free_slots":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"success","job_id":"j","result_len":-1,"task_name":"t","wall_time_ns":1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t","wall_time_ns":0,"should_retry":1,"timed_out":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[1],"slots":1,"protocol_version":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":4294967296,"protocol_version":1})",
       "invalid value: integer `4294967296`, expected u32"},
      // Step kinds.
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":"walk"})",
       "unknown variant `walk`, expected `run` or `sleep`"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":{"run":null,"sleep":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":{"run":1}})",
       "invalid type: integer `1`, expected unit"},
      // Array form.
      {R"(["heartbeat"])",
       "invalid length 0, expected struct variant "
       "ExecutorMessage::Heartbeat with 1 element"},
      {R"(["heartbeat",2,3])",
       "invalid length 2, expected 1 element in sequence"},
      {R"(["progress","j"])",
       "invalid length 1, expected struct variant ExecutorMessage::Progress "
       "with 3 elements"},
      {R"(["progress","j",1,null,4])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(["step_commit","j",1,"k","run"])",
       "invalid length 4, expected struct variant "
       "ExecutorMessage::StepCommit with 7 elements"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier at "
                 "line 1 column 2"},
  };
  for (const auto& c : cases) {
    // The header is printed on failure because several cases share the same expected text.
    EXPECT_EQ(executor_error(c.header), c.error) << c.header;
  }
}

TEST(ProtocolMessages, MalformedSchedulerHeadersFailToDecode) {
  // The fragment has no braces and lacks payload_len, retry_count and timeout_ms. Each case adds
  // its own, so that one field at a time is wrong or missing.
  const std::string kJob =
      R"("type":"job","id":"i","task_name":"t","queue":"q","max_retries":0)";
  // The job cases fail on fields after the tag is known and so carry no position, while the
  // unknown tag "Job" is reported at column 13, its closing quote.
  const BadHeader cases[] = {
      {"{" + kJob + R"(,"payload_len":0,"retry_count":2147483648,"timeout_ms":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {"{" + kJob + R"(,"payload_len":-1,"retry_count":0,"timeout_ms":1})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + kJob + R"(,"payload_len":0,"retry_count":0})",
       "missing field `timeout_ms`"},
      {"{" + kJob + R"(,"payload_len":0,"retry_count":0,"timeout_ms":1,"disabled_middleware":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"failure":"fatal"})",
       "unknown variant `fatal`, expected one of `retryable`, `permanent`, "
       "`superseded`"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"failure":2})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"already":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"Job"})",
       "unknown variant `Job`, expected one of `hello_ack`, `job`, "
       "`job_steps`, `step_ack`, `cancel`, `shutdown` at line 1 column 13"},
      {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["cancel"])",
       "invalid length 0, expected struct variant SchedulerMessage::Cancel "
       "with 1 element"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduler_error(c.header), c.error) << c.header;
  }
}

TEST(ProtocolMessages, NestingPastTheLimitFails) {
  // The header's own object counts as one level: 127 more still decode.
  auto nested = [](int levels) {
    // The brackets sit under a key that heartbeat does not declare, so this shows that skipped
    // values count towards the depth as well. With levels at 2 the text ends in "x":[[]]}.
    return R"({"type":"heartbeat","free_slots":1,"x":)" +
           std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // With 126 arrays inside the header object the depth is 127, which decodes; one more array makes
  // it 128, which fails.
  EXPECT_TRUE(E::from_json(nested(126)).ok());
  const std::string error = executor_error(nested(127));
  // Calling rfind with position 0 matches at the start only, so this is a prefix test that leaves
  // the exact column open.
  EXPECT_EQ(error.rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << error;
  // The 200 brackets are never closed. The limit must therefore be reported as soon as it is
  // passed, before the parser reaches the end of the text and fails for that reason instead.
  EXPECT_EQ(scheduler_error(R"({"type":"shutdown","x":)" +
                            std::string(200, '[') + "}")
                .rfind("recursion limit exceeded", 0),
            0u);
}

TEST(ProtocolMessages, JobFromRecordCarriesTheDispatchFields) {
  Job job;
  job.id = "0190-id";
  job.queue = "emails";
  job.task_name = "send";
  // The message takes just the size of these bytes, 4, as payload_len; the bytes themselves are
  // not part of the header.
  job.payload = {1, 2, 3, 4};
  job.retry_count = 2;
  job.max_retries = 5;
  job.timeout_ms = 30000;
  job.namespace_ = "tenant";
  job.metadata = R"({"a":1})";
  job.priority = 9;  // not part of the message
  // The disabled middleware and the lease are not read from the record but passed in by the
  // caller.
  const S m = S::job_from_record(job, {"audit"}, "lease-7");
  EXPECT_EQ(m, S(S::Job{"0190-id", "send", 4, 2, 5, "emails", 30000, "tenant",
                        {"audit"}, R"({"a":1})", "lease-7"}));
  EXPECT_EQ(m.body_len(), 4u);
}

}  // namespace
}  // namespace tovrin::protocol
