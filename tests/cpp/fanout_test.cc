// SPDX-License-Identifier: Apache-2.0
// The publish fan-out: the job one subscription receives (option
// precedence, unique key, notes naming the origin), the refusal of notes
// that are not an object, and reading the origin back from notes.
#include "core/options/fanout.h"

#include <gtest/gtest.h>

#include <string>

#include "core/options/notes.h"

namespace tovrin {
namespace {

// Builds one publish request and one subscription with fixed values, lets a test change the few
// fields it is about, and compares the job that subscription_job_request() makes of the pair with
// literal values. The tables of cases hold an input next to its expected answer, so covering
// another input is mostly a matter of adding a row. The notes written into a job are also fed back
// to notes_topic_origin(), which ties the writing side to the reading side. The defaults set on
// the request are what a job falls back on when neither side names a priority, retry count or
// timeout.
PublishRequest publish() {
  PublishRequest r;
  r.topic = "orders";
  r.payload = {7, 8};
  r.metadata = R"({"m":1})";
  r.namespace_ = "acme";
  r.scheduled_at = 1000;
  r.expires_at = 9000;
  r.result_ttl_ms = 60000;
  r.default_priority = 1;
  r.default_max_retries = 3;
  r.default_timeout_ms = 300000;
  return r;
}

// Priority, retry count and timeout are not set here, so the request's values apply unless a test
// fills them in. The topic matches the one publish() sets.
SubEntry subscription(std::string name = "mail") {
  SubEntry s;
  s.topic = "orders";
  s.subscription_name = std::move(name);
  s.task_name = "send_mail";
  s.queue = "mailers";
  return s;
}

// A refusal is recorded as a test failure and answered with an empty job, so the caller's
// expectations run on against default values instead of reading the value of a failed result.
NewJob build(const PublishRequest& r, const SubEntry& s) {
  auto job = subscription_job_request(r, s);
  if (!job.ok()) {
    ADD_FAILURE() << job.error().message();
    return NewJob{};
  }
  return std::move(job).value();
}

TEST(OptionsFanout, CopiesTheRequestAndTheSubscription) {
  NewJob job = build(publish(), subscription());
  EXPECT_EQ(job.queue, "mailers");
  EXPECT_EQ(job.task_name, "send_mail");
  EXPECT_EQ(job.payload, (Bytes{7, 8}));
  EXPECT_EQ(job.scheduled_at, 1000);
  EXPECT_EQ(job.expires_at, 9000);
  EXPECT_EQ(job.result_ttl_ms, 60000);
  EXPECT_EQ(job.metadata, R"({"m":1})");
  EXPECT_EQ(job.namespace_, "acme");
  EXPECT_FALSE(job.unique_key);
  EXPECT_FALSE(job.debounce_key);
  EXPECT_TRUE(job.depends_on.empty());
  EXPECT_EQ(job.notes, R"({"subscription":"mail","topic":"orders"})");
}

// Each row runs through priority, retry count and timeout at once, with the queue default moved to
// -1 so that it stands apart from the given values. Row {9, 5, 9} sets both sides and the publish
// wins; the row with 0 shows that zero counts as given and does not fall through to -1.
TEST(OptionsFanout, PublishBeatsSubscriptionBeatsQueueDefault) {
  struct Case {
    std::optional<std::int32_t> req;
    std::optional<std::int32_t> sub;
    std::int32_t want;
  } cases[] = {{9, 5, 9}, {std::nullopt, 5, 5}, {std::nullopt, std::nullopt, -1},
               {0, std::nullopt, 0}};
  for (const auto& c : cases) {
    PublishRequest r = publish();
    r.default_priority = -1;
    r.default_max_retries = -1;
    r.default_timeout_ms = -1;
    r.priority = c.req;
    r.max_retries = c.req;
    // An absent value leaves the timeout untouched, and so unset, which is what lets the next
    // source in line supply it.
    if (c.req) r.timeout_ms = *c.req;
    SubEntry s = subscription();
    s.priority = c.sub;
    s.max_retries = c.sub;
    if (c.sub) s.timeout_ms = *c.sub;
    NewJob job = build(r, s);
    EXPECT_EQ(job.priority, c.want);
    EXPECT_EQ(job.max_retries, c.want);
    EXPECT_EQ(job.timeout_ms, c.want);
  }
}

TEST(OptionsFanout, UniqueKeyCarriesLengthPrefixes) {
  PublishRequest r = publish();
  r.idempotency_key = "k1";
  // The two numbers are the byte lengths of topic and subscription: "orders" is 6 and "mail" is 4,
  // then both names follow with nothing between them.
  EXPECT_EQ(build(r, subscription("mail")).unique_key, "k1::6:4:ordersmail");
  EXPECT_EQ(build(r, subscription("sms")).unique_key, "k1::6:3:orderssms");
  // Same concatenation, different split: the keys stay apart.
  EXPECT_NE(publish_unique_key("k", "ab", "c"), publish_unique_key("k", "a", "bc"));
  // Lengths count UTF-8 bytes.
  EXPECT_EQ(publish_unique_key("k", "caf\xC3\xA9", "s"), "k::5:1:caf\xC3\xA9s");
}

TEST(OptionsFanout, NotesAreMergedSortedAndNameTheOrigin) {
  struct Case {
    std::optional<std::string> notes;
    const char* want;
  } cases[] = {
      {std::nullopt, R"({"subscription":"mail","topic":"orders"})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1,"subscription":"mail","topic":"orders"})"},
      {R"({"topic":"spoofed","z":null})", R"({"subscription":"mail","topic":"orders","z":null})"},
      {R"( { "n" : { "y" : [ true , { "d":1, "c":2 } ], "x" : "\u0001\/é" } } )",
       "{\"n\":{\"x\":\"\\u0001/\xC3\xA9\",\"y\":[true,{\"c\":2,\"d\":1}]},"
       "\"subscription\":\"mail\",\"topic\":\"orders\"}"},
      // Number literals survive unchanged, beyond 64 bits too.
      {R"({"big":123456789012345678901234567890,"f":1.50,"e":-2E+3,"i":-9223372036854775808,"u":18446744073709551615})",
       R"({"big":123456789012345678901234567890,"e":-2E+3,"f":1.50,"i":-9223372036854775808,)"
       R"("subscription":"mail","topic":"orders","u":18446744073709551615})"},
      // A repeated member counts by its last value.
      {R"({"a":1,"a":2})", R"({"a":2,"subscription":"mail","topic":"orders"})"},
      // Byte order: upper case before lower case, "_" between them.
      {R"({"b":0,"_":0,"B":0})", R"({"B":0,"_":0,"b":0,"subscription":"mail","topic":"orders"})"},
  };
  for (const auto& c : cases) {
    PublishRequest r = publish();
    r.notes = c.notes;
    EXPECT_EQ(build(r, subscription()).notes, c.want) << c.notes.value_or("<none>");
  }
}

TEST(OptionsFanout, NotesThatAreNotAnObjectAreRefused) {
  struct Case {
    std::string notes;
    const char* why;
  } cases[] = {
      {"urgent", "got invalid JSON"},
      {"", "got invalid JSON"},
      {"{} {}", "got invalid JSON"},
      {R"({"a":1,})", "got invalid JSON"},
      {"{\"a\":\"\xFF\"}", "got invalid JSON"},
      {"[1]", "got an array"},
      {R"("text")", "got a string"},
      {"null", "got null"},
      {"3", "got a number"},
      {"false", "got a boolean"},
  };
  for (const auto& c : cases) {
    PublishRequest r = publish();
    r.notes = c.notes;
    // Called directly rather than through build(), which would report the expected refusal as a
    // failure.
    auto job = subscription_job_request(r, subscription());
    ASSERT_FALSE(job.ok()) << c.notes;
    EXPECT_EQ(job.error().kind(), ErrorKind::kConfig);
    EXPECT_EQ(job.error().message(),
              std::string("config error: publish notes must be a JSON object, ") + c.why);
    // The check that takes the notes alone must refuse the same texts, with no subscription at
    // hand.
    EXPECT_FALSE(check_publish_notes(r.notes).ok()) << c.notes;
  }
  // Absent notes and an empty object both pass, while the empty string in the table above is
  // invalid JSON.
  EXPECT_TRUE(check_publish_notes(std::nullopt).ok());
  EXPECT_TRUE(check_publish_notes(std::string("{}")).ok());
}

TEST(OptionsFanout, NestingIsBoundedLikeTheRecordReader) {
  auto nested = [](int levels) {
    // levels counts the outer object too.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // With 127 levels the text is one object around 126 arrays, the deepest that passes; one array
  // more is refused.
  EXPECT_TRUE(check_publish_notes(nested(127)).ok());
  Status deep = check_publish_notes(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "config error: publish notes must be a JSON object nested at most 127 "
            "levels deep");
  EXPECT_FALSE(check_publish_notes(nested(100000)).ok());
}

TEST(OptionsTopicOrigin, ReadsTopLevelStringMembersOnly) {
  using Origin = std::optional<std::pair<std::string, std::string>>;
  // At 5000 levels these arrays are far past the 127 that a publish accepts, yet the last case
  // still expects the origin after them to be found, so reading must not borrow that limit.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::optional<std::string> notes;
    Origin want;
  } cases[] = {
      {R"({"x":[1],"topic":"t","subscription":"s","y":{"topic":"no"}})",
       std::make_pair("t", "s")},
      {R"({"topic":"t"})", std::nullopt},
      {R"({"topic":1,"subscription":"s"})", std::nullopt},
      {R"({"topic":{"a":"t"},"subscription":"s"})", std::nullopt},
      {R"({"a":{"topic":"t","subscription":"s"}})", std::nullopt},
      {R"({"topic":"a","subscription":"s","topic":"b"})", std::make_pair("b", "s")},
      {R"({"topic":"a","subscription":"s","topic":null})", std::nullopt},
      {R"({"topic":"t","subscription":"s"} trailing)", std::nullopt},
      {R"(["topic","t","subscription","s"])", std::nullopt},
      {R"("topic")", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
      {R"({"deep":)" + deep + R"(,"topic":"t","subscription":"s"})",
       std::make_pair("t", "s")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notes_topic_origin(c.notes), c.want) << c.notes.value_or("<none>");
  }
}

TEST(OptionsTopicOrigin, ReadsBackWhatTheFanoutWrote) {
  PublishRequest r = publish();
  // The caller's own topic must lose to the real one, and the quotes in the subscription name have
  // to survive escaping on the way in and unescaping on the way out.
  r.notes = R"({"topic":"other","k":"v"})";
  NewJob job = build(r, subscription("mail \"quoted\""));
  EXPECT_EQ(notes_topic_origin(job.notes),
            std::make_pair(std::string("orders"), std::string("mail \"quoted\"")));
}

}  // namespace
}  // namespace tovrin
