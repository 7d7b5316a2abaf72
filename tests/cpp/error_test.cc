// SPDX-License-Identifier: Apache-2.0
// The error texts are what Python users read; they are fixed word for word.
#include "core/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/result.h"
#include "core/storage/postgres/error.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/sqlite/error.h"

namespace tovrin {
namespace {

// The comparison is exact, down to the run of spaces in the contract text, so a change of wording
// has to be made here as well. The numeric rows also pin signedness: a pending count of -3 and a
// position of -4 keep their sign, and the largest 64-bit limit prints as 18446744073709551615
// rather than as -1.
TEST(CoreErrorText, EveryVariantFormatsItsMessage) {
  struct Case {
    CoreError error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {CoreError::storage("disk I/O error"), ErrorKind::kStorage,
       "storage error: disk I/O error"},
      {CoreError::connection_pool("timed out waiting for connection"),
       ErrorKind::kConnectionPool,
       "connection pool error: timed out waiting for connection"},
      {CoreError::redis("Connection refused"), ErrorKind::kRedis,
       "redis error: Connection refused"},
      {CoreError::json("trailing characters at line 1 column 3"),
       ErrorKind::kJson, "json error: trailing characters at line 1 column 3"},
      {CoreError::job_not_found("j1"), ErrorKind::kJobNotFound,
       "job not found: j1"},
      {CoreError::task_not_registered("t"), ErrorKind::kTaskNotRegistered,
       "task not registered: t"},
      {CoreError::serialization("x"), ErrorKind::kSerialization,
       "serialization error: x"},
      {CoreError::worker("x"), ErrorKind::kWorker, "worker error: x"},
      {CoreError::scheduler("x"), ErrorKind::kScheduler, "scheduler error: x"},
      {CoreError::rate_limited("emails"), ErrorKind::kRateLimited,
       "rate limit exceeded for: emails"},
      {CoreError::queue_full("default", -3, 10), ErrorKind::kQueueFull,
       "queue 'default' is full: -3 pending >= max_pending 10"},
      {CoreError::timed_out("j1"), ErrorKind::kTimedOut, "job timed out: j1"},
      {CoreError::config("bad"), ErrorKind::kConfig, "config error: bad"},
      {CoreError::dependency_not_found("d"), ErrorKind::kDependencyNotFound,
       "dependency not found: d"},
      {CoreError::lock_not_acquired("l"), ErrorKind::kLockNotAcquired,
       "lock not acquired: l"},
      {CoreError::setting_contended("k"), ErrorKind::kSettingContended,
       "setting 'k' was changed by another writer on every attempt"},
      {CoreError::contract_too_old(3, 2), ErrorKind::kContractTooOld,
       "storage requires contract 3, but this build speaks contract 2:"
       "          upgrade this process, or lower the floor from one that is "
       "already current"},
      {CoreError::claim_lost("j1"), ErrorKind::kClaimLost,
       "execution claim lost for job j1"},
      {CoreError::step_divergence("j1", -4, "a", "b"),
       ErrorKind::kStepDivergence,
       "step divergence on job j1 at position -4: expected a, found b"},
      {CoreError::step_limit("fetch", "result size", 20,
                             std::numeric_limits<std::uint64_t>::max()),
       ErrorKind::kStepLimit,
       "step 'fetch' exceeds the result size limit: 20 > 18446744073709551615"},
      {CoreError::plain("progress must be between 0 and 100"),
       ErrorKind::kPlain, "progress must be between 0 and 100"},
      {CoreError::unique_contended("enqueue_unique"),
       ErrorKind::kUniqueContended,
       "enqueue_unique: unique key contended across retries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // The kind is checked apart from the text because a plain error has no prefix that would
    // reveal it.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

TEST(CoreErrorText, StepSequenceChangedHasNoPrefixAndRepeatsThePosition) {
  // The lists and step labels are passed in as finished text, and the message places them without
  // quoting or reformatting. Position 2 appears in the first line and again in the line that
  // compares the two steps.
  StepSequenceChange change{"j9", 2, "a, b, c", "a, x, c", "'b' (run)",
                            "'x' (run)"};
  CoreError e = CoreError::step_sequence_changed(change);
  EXPECT_EQ(e.message(),
            "step sequence changed for job j9 at position 2\n"
            "  recorded: a, b, c\n"
            "  running:  a, x, c\n"
            "  step 2 was 'b' (run), now 'x' (run)\n"
            "A memoized result would answer a different question than the "
            "step asking for it. Drain or dead-letter this task's in-flight "
            "jobs before deploying a change to its step sequence.");
}

TEST(CoreErrorText, LowerLayerErrorsKeepTheirDetailAndRetryability) {
  // The second argument sets the retryable flag. The detail is the bare text, without the "storage
  // error: " prefix that message() puts in front.
  CoreError busy = CoreError::storage("database is locked", true);
  EXPECT_TRUE(busy.retryable());
  EXPECT_EQ(busy.detail(), "database is locked");
  EXPECT_FALSE(CoreError::job_not_found("x").retryable());
}

// Only a store that refuses for now is transient: a result handler holds
// such an outcome and writes it again later, which would never end for a
// refusal of the value itself.
TEST(CoreErrorText, TransientErrorsAreTheStoreRefusingForNow) {
  // The rows reach the answer by different routes: a SQLite result code, a storage cause, a flag,
  // or the kind alone. The pool row is transient although its flag is false, while a plain error
  // follows its flag.
  struct Case {
    const char* name;
    CoreError error;
    bool transient;
  };
  // SQLite's extended codes keep the primary code in their low byte: SQLITE_IOERR_WRITE is 778,
  // and 778 & 255 is 10, SQLITE_IOERR. The Redis rows that call is_transient_reply classify the
  // full reply text, and the result becomes the error's flag.
  const Case cases[] = {
      {"sqlite full", storage::sqlite::from_sqlite(SQLITE_FULL, nullptr), true},
      {"sqlite io", storage::sqlite::from_sqlite(SQLITE_IOERR_WRITE, nullptr),
       true},
      {"sqlite busy", storage::sqlite::from_sqlite(SQLITE_BUSY, nullptr), true},
      {"sqlite trigger",
       storage::sqlite::from_sqlite(SQLITE_CONSTRAINT_TRIGGER, nullptr), false},
      {"lost connection",
       CoreError::storage("server closed", StorageCause::kConnection), true},
      {"text with NUL", CoreError::storage("contains a NUL byte", false),
       false},
      {"unique", CoreError::storage("dup", StorageCause::kUniqueViolation),
       false},
      {"pool", CoreError::connection_pool("timed out", false), true},
      {"redis loading",
       CoreError::redis("LOADING", storage::redis_backend::is_transient_reply(
                                       "LOADING Redis is loading the dataset")),
       true},
      {"redis misconf",
       CoreError::redis("MISCONF", storage::redis_backend::is_transient_reply(
                                       "MISCONF cannot persist on disk")),
       true},
      {"redis busykey",
       CoreError::redis("BUSYKEY", storage::redis_backend::is_transient_reply(
                                       "BUSYKEY Target key name exists")),
       false},
      {"redis script", CoreError::redis("ERR user_script:1: bad"), false},
      {"redis unreachable", CoreError::plain("Redis connection error", true),
       true},
      {"plain", CoreError::plain("progress must be between 0 and 100"), false},
      {"claim lost", CoreError::claim_lost("j"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.is_transient(), c.transient) << c.name;
  }
  // The first two characters of an SQLSTATE are its class: 53 is insufficient resources and 57 is
  // operator intervention, conditions that can pass without any change to the statement.
  EXPECT_TRUE(storage::postgres::is_unavailable_sqlstate("53100"));  // disk full
  EXPECT_TRUE(storage::postgres::is_unavailable_sqlstate("57P01"));  // shutdown
  EXPECT_FALSE(storage::postgres::is_unavailable_sqlstate("22021"));  // bad text
  // This is a unique violation, refused for the same reason as the "unique" row above: the value
  // conflicts, and the server is not unavailable.
  EXPECT_FALSE(storage::postgres::is_unavailable_sqlstate("23505"));
}

// These are the same spellings that the JSON form and failure_kind_from_name use, so they must
// change together.
TEST(FailureKindName, NamesAreLowerCase) {
  EXPECT_EQ(failure_kind_name(FailureKind::kRetryable), "retryable");
  EXPECT_EQ(failure_kind_name(FailureKind::kPermanent), "permanent");
  EXPECT_EQ(failure_kind_name(FailureKind::kSuperseded), "superseded");
}

// Both a value and a CoreError convert to the Result on return. Comparing the remainder with zero
// also refuses negative odd numbers, whose remainder is -1.
Result<int> half(int v) {
  if (v % 2 != 0) return CoreError::config("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // On success the macro declares h with the unwrapped value; on failure it returns the error from
  // quarter at once, so the next line runs with a valid h.
  TOVRIN_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(ResultValue, PropagatesTheFirstError) {
  Result<int> ok = quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  // half(6) gives 3, and the second call refuses 3 as odd. Its error must arrive with the text
  // unchanged. For 8 the steps are 4 and then 2.
  Result<int> bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "config error: odd");
}

}  // namespace
}  // namespace tovrin

#include "core/failure_kind.h"

namespace tovrin {
namespace {

// A kind is read from a bare string or from an object with the name as its key and a unit value,
// for which both null and an empty object pass. Encoding gives the bare string.
TEST(FailureKindJson, AcceptedAndRefusedForms) {
  EXPECT_EQ(*json::decode<FailureKind>(R"("permanent")"),
            FailureKind::kPermanent);
  EXPECT_EQ(*json::decode<FailureKind>(R"({"permanent":null})"),
            FailureKind::kPermanent);
  EXPECT_EQ(*json::decode<FailureKind>(R"({"superseded":{}})"),
            FailureKind::kSuperseded);
  EXPECT_EQ(json::encode(FailureKind::kRetryable), R"("retryable")");

  // Names are case-sensitive. Column 11 is the closing quote: nine letters and two quotes.
  auto capital = json::decode<FailureKind>(R"("Permanent")");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().message(),
            "json error: unknown variant `Permanent`, expected one of "
            "`retryable`, `permanent`, `superseded` at line 1 column 11");
  auto bad_unit = json::decode<FailureKind>(R"({"permanent":1})");
  ASSERT_FALSE(bad_unit.ok());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test
  // that leaves the rest of the message open.
  EXPECT_EQ(bad_unit.error().message().rfind(
                "json error: invalid type: integer `1`, expected unit", 0),
            0u);

  // This takes the bare name without JSON quotes, and it is case-sensitive as well.
  EXPECT_EQ(*failure_kind_from_name("superseded"), FailureKind::kSuperseded);
  EXPECT_FALSE(failure_kind_from_name("Retryable").ok());
}

}  // namespace
}  // namespace tovrin
