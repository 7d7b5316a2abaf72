// SPDX-License-Identifier: Apache-2.0
// JSON forms of the failure-history records: JobError, DeadJobEntry and
// LogEntry (written keys, defaults, the array form and the refusals).
#include <gtest/gtest.h>

#include <string>

#include "core/records/dead_letter.h"
#include "core/records/job_error.h"
#include "core/records/log_entry.h"
#include "tests/cpp/records_test_util.h"

namespace tovrin {
namespace {

using testing_util::decode_fails;
using testing_util::decode_ok;

// Each record is checked by writing it to JSON, comparing the text, and reading it back to an
// equal value; separate tables pair bad input with the refusal it must give. Reading accepts an
// object with its keys in any order or an array in field order, and fields with a default may be
// left out. This entry gives every field a value of its own kind, so that a field lost on the way
// breaks the round trip.
DeadJobEntry full_dead_entry() {
  DeadJobEntry e;
  e.id = "d1";
  e.original_job_id = "j1";
  e.queue = "q";
  e.task_name = "t";
  // Includes both ends of the byte range, 0 and 255.
  e.payload = {0, 1, 255};
  e.error = "boom";
  e.retry_count = 3;
  e.failed_at = 1700000000000;
  // Metadata and notes are plain strings that happen to hold JSON. They are written as quoted,
  // escaped text and not as nested objects.
  e.metadata = R"({"m":1})";
  e.notes = R"({"topic":"x"})";
  e.priority = -2;
  e.max_retries = 3;
  e.timeout_ms = 300000;
  e.result_ttl_ms = 60000;
  e.namespace_ = "acme";
  // Differs from retry_count, which is 3, so swapping the two counters would be noticed.
  e.dlq_retry_count = 2;
  e.shed = true;
  e.origin_job_id = "j0";
  e.job_metadata = R"({"__dlq_retry_count":2})";
  return e;
}

TEST(RecordsJobError, WritesFiveKeysInOrderAndReadsBack) {
  // The quotes and the newline need escaping, and the negative time shows that failed_at is
  // signed.
  JobError e{"e1", "j1", 2, "bad \"quote\"\n", -5};
  std::string text = json::encode(e);
  EXPECT_EQ(text,
            R"({"id":"e1","job_id":"j1","attempt":2,"error":"bad \"quote\"\n","failed_at":-5})");
  EXPECT_EQ(decode_ok<JobError>(text), e);
  // The array form has no keys, so position alone decides the field: reordering the fields would
  // change what such documents mean.
  EXPECT_EQ(decode_ok<JobError>(R"(["e1","j1",2,"bad \"quote\"\n",-5])"), e);
  // Keys may come in any order, and an unknown key is skipped together with its whole nested
  // value.
  EXPECT_EQ(decode_ok<JobError>(
                R"({"failed_at":-5,"extra":[1,{"x":2}],"error":"bad \"quote\"\n","attempt":2,"job_id":"j1","id":"e1"})"),
            e);
}

TEST(RecordsJobError, Refusals) {
  // Each row breaks one rule. 2147483648 is one more than an i32 can hold. Where both job_id and
  // error are absent, the earlier field is the one named. A repeated id is refused as a duplicate
  // although other fields are missing too.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"(["e1","j1",2,"x"])",
       "invalid length 4, expected struct JobError with 5 elements"},
      {R"(["e1","j1",2,"x",1,2])", "trailing characters"},
      {R"({"id":"e1","job_id":"j1","attempt":1.5,"error":"x","failed_at":1})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"id":"e1","job_id":"j1","attempt":2147483648,"error":"x","failed_at":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"e1","attempt":1,"failed_at":1})", "missing field `job_id`"},
      {R"({"id":"e1","job_id":"j1","attempt":1,"failed_at":1})",
       "missing field `error`"},
      {R"({"id":"e1","id":"e2"})", "duplicate field `id`"},
      {R"("e1")", "invalid type: string \"e1\", expected struct JobError"},
  };
  // The input is printed on failure, since the rows share one assertion.
  for (const auto& c : cases) {
    EXPECT_TRUE(decode_fails<JobError>(c.text, c.message)) << c.text;
  }
}

TEST(RecordsDeadJobEntry, FullEntryRoundTripsWithBytesAsDecimalArray) {
  DeadJobEntry e = full_dead_entry();
  std::string text = json::encode(e);
  // Bytes are written as decimal numbers, not as base64 or text.
  EXPECT_NE(text.find(R"("payload":[0,1,255])"), std::string::npos) << text;
  EXPECT_EQ(decode_ok<DeadJobEntry>(text), e);
}

TEST(RecordsDeadJobEntry, AbsentOptionalsAreWrittenAsNull) {
  // Only the fields without a useful default are set; the rest show what an untouched entry
  // writes.
  DeadJobEntry e;
  e.id = "d1";
  e.original_job_id = "j1";
  e.queue = "q";
  e.task_name = "t";
  e.failed_at = 7;
  std::string text = json::encode(e);
  // Absent optionals keep their keys with null, and an empty payload is written as []. The text is
  // compared whole, so key order counts as well.
  EXPECT_EQ(text,
            R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[],)"
            R"("error":null,"retry_count":0,"failed_at":7,"metadata":null,"notes":null,)"
            R"("priority":0,"max_retries":0,"timeout_ms":0,"result_ttl_ms":null,)"
            R"("namespace":null,"dlq_retry_count":0,"shed":false,"origin_job_id":null,)"
            R"("job_metadata":null})");
  EXPECT_EQ(decode_ok<DeadJobEntry>(text), e);
}

TEST(RecordsDeadJobEntry, OlderDocumentsTakeDefaults) {
  // No notes, namespace, dlq_retry_count, shed, origin_job_id, job_metadata.
  auto e = decode_ok<DeadJobEntry>(
      R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[9],)"
      R"("error":null,"retry_count":1,"failed_at":2,"metadata":null,"priority":3,)"
      R"("max_retries":4,"timeout_ms":5,"result_ttl_ms":null})");
  EXPECT_EQ(e.payload, (Bytes{9}));
  // Missing keys leave the optionals empty, the same as an explicit null does.
  EXPECT_FALSE(e.error || e.notes || e.namespace_ || e.origin_job_id ||
               e.job_metadata);
  EXPECT_EQ(e.dlq_retry_count, 0);
  EXPECT_FALSE(e.shed);

  // The array form may stop after result_ttl_ms (index 13), not before.
  auto a = decode_ok<DeadJobEntry>(
      R"(["d1","j1","q","t",[9],null,1,2,null,null,3,4,5,null])");
  EXPECT_EQ(a, e);
  // The number in the message is the index of the first required element that is absent. Here 13
  // elements lack index 13. The next array holds only 9, yet reports 10: notes at index 9 falls
  // back to its default, and priority at index 10 is what stops it.
  EXPECT_TRUE(decode_fails<DeadJobEntry>(
      R"(["d1","j1","q","t",[9],null,1,2,null,null,3,4,5])",
      "invalid length 13, expected struct DeadJobEntry with 19 elements"));
  // notes (index 9) has a default, priority (index 10) does not.
  EXPECT_TRUE(decode_fails<DeadJobEntry>(
      R"(["d1","j1","q","t",[9],null,1,2,null])",
      "invalid length 10, expected struct DeadJobEntry with 19 elements"));
}

TEST(RecordsDeadJobEntry, Refusals) {
  // Lacks the braces and payload, so each row can append its own fields. It also leaves out error,
  // metadata and result_ttl_ms, which may be absent.
  std::string base =
      R"("id":"d1","original_job_id":"j1","queue":"q","task_name":"t",)"
      R"("retry_count":1,"failed_at":2,"priority":3,"max_retries":4,"timeout_ms":5)";
  // Absent and null differ for plain fields: shed and dlq_retry_count take a default when left
  // out, but an explicit null is refused. A payload must be an array of numbers from 0 to 255, so
  // both base64 text and 256 fail.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"{" + base + "}", "missing field `payload`"},
      {"{" + base + R"(,"payload":[1],"shed":null})",
       "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"payload":[1],"dlq_retry_count":null})",
       "invalid type: null, expected i32"},
      {"{" + base + R"(,"payload":"AQ=="})",
       "invalid type: string \"AQ==\", expected a sequence"},
      {"{" + base + R"(,"payload":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {"{" + base + R"(,"payload":[1],"notes":null,"notes":"x"})",
       "duplicate field `notes`"},
      {"true", "invalid type: boolean `true`, expected struct DeadJobEntry"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decode_fails<DeadJobEntry>(c.text, c.message)) << c.text;
  }
  // A null error is simply no error text.
  auto e = decode_ok<DeadJobEntry>("{" + base + R"(,"payload":[],"error":null})");
  EXPECT_FALSE(e.error);
}

TEST(RecordsLogEntry, RoundTripAndDefaults) {
  // The extra field is a string holding JSON, so its inner quotes come out escaped in the text
  // below.
  LogEntry e{"l1", "j1", "t", "INFO", "hello", R"({"k":1})", 42, "acme"};
  std::string text = json::encode(e);
  EXPECT_EQ(text,
            R"({"id":"l1","job_id":"j1","task_name":"t","level":"INFO","message":"hello",)"
            R"("extra":"{\"k\":1}","logged_at":42,"namespace":"acme"})");
  EXPECT_EQ(decode_ok<LogEntry>(text), e);

  auto bare = decode_ok<LogEntry>(
      R"({"id":"l1","job_id":"j1","task_name":"t","level":"x","message":"m","logged_at":1,"unknown":null})");
  // Extra and namespace may be left out, and the unknown key is ignored even though its value is
  // null.
  EXPECT_FALSE(bare.extra);
  EXPECT_FALSE(bare.namespace_);
  // Seven elements are enough, because namespace comes last and has a default. Extra still needs
  // its null, as it stands before logged_at and holds that position.
  EXPECT_EQ(decode_ok<LogEntry>(R"(["l1","j1","t","x","m",null,1])"), bare);

  EXPECT_TRUE(decode_fails<LogEntry>(
      R"({"id":"l1","job_id":"j1","task_name":"t","message":"m","logged_at":1})",
      "missing field `level`"));
  // Six elements end just before logged_at at index 6, which has no default.
  EXPECT_TRUE(decode_fails<LogEntry>(
      R"(["l1","j1","t","x","m",null])",
      "invalid length 6, expected struct LogEntry with 8 elements"));
  EXPECT_TRUE(decode_fails<LogEntry>(
      "7", "invalid type: integer `7`, expected struct LogEntry"));
}

}  // namespace
}  // namespace tovrin
