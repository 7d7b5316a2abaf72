// SPDX-License-Identifier: Apache-2.0
// Free-form JSON under the nesting bound: the bracket scan, the bounded
// nlohmann entry points, and the dead-letter metadata built from them, fed
// documents nested far past what a recursive dump survives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/free_form.h"
#include "core/storage/dlq_metadata.h"

namespace tovrin {
namespace {

// `levels` arrays inside one another around `inner`.
std::string arrays(std::size_t levels, const std::string& inner = "1") {
  // The depth is `levels` plus whatever `inner` nests: arrays(2) is [[1]], and zero levels gives
  // `inner` alone.
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// {"a":{"a":...{"a":1}...}} with `levels` objects.
std::string objects(std::size_t levels) {
  // Built in a loop without spaces, so the text is byte for byte what a compact dump prints and
  // tests can compare against it directly. A level costs six bytes, five to open and one to close.
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

constexpr std::size_t kHuge = 100000;  // ~600 KB of objects

TEST(FreeFormJson, NestingScanCountsBracketsOutsideStrings) {
  // The default limit is inclusive: 127 levels pass and 128 do not. Arrays and objects share one
  // count, so an object around arrays(126) is 127 deep. The scan does not validate, which is why
  // empty text and plain words pass. In the case with two backslashes the second is the escaped
  // one, so the next quote ends the string and the 200 brackets after it count.
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {"", true},
      {"not json at all", true},
      {arrays(127), true},
      {arrays(128), false},
      {objects(127), true},
      {objects(128), false},
      {"{\"a\":" + arrays(126) + "}", true},
      {"{\"a\":" + arrays(127) + "}", false},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"[\"" + std::string(500, '[') + "\"]", true},
      {"[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"[\"\\\\\"" + std::string(200, '[') + "]", false},
      // A stray closer does not hide the openers that follow it.
      {std::string(300, ']') + std::string(128, '['), false},
      // Unterminated or unbalanced text counts what is open.
      {std::string(kHuge, '['), false},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters go into a failure message, since a case can hold 100000
    // brackets.
    EXPECT_EQ(json::nesting_within(c.text), c.within) << c.text.substr(0, 40);
  }
  // An explicit second argument replaces the default limit and is inclusive too: 3 levels fit a
  // limit of 3, 4 do not.
  EXPECT_TRUE(json::nesting_within(arrays(3), 3));
  EXPECT_FALSE(json::nesting_within(arrays(4), 3));
}

TEST(FreeFormJson, ParseRefusesPastTheBoundAndKeepsWhatFits) {
  // Refusal comes back as nlohmann's discarded value, not as an exception, so callers must test
  // is_discarded() before using the result.
  EXPECT_TRUE(json::parse_free_form(arrays(kHuge)).is_discarded());
  EXPECT_TRUE(json::parse_free_form(objects(kHuge)).is_discarded());
  EXPECT_TRUE(json::parse_free_form(arrays(128)).is_discarded());
  // Text left over after a complete value refuses the whole document. Empty text passes the
  // nesting scan but is still no JSON value, so it is discarded as well.
  EXPECT_TRUE(json::parse_free_form("{\"a\":1} x").is_discarded());
  EXPECT_TRUE(json::parse_free_form("").is_discarded());
  const nlohmann::json fits = json::parse_free_form(objects(127));
  // Stops the test here if parsing failed, so that the dump below works on a real object.
  ASSERT_TRUE(fits.is_object());
  EXPECT_EQ(json::dump_free_form(fits), objects(127));
}

TEST(FreeFormJson, ObjectOrEmpty) {
  // Absent text, invalid text, valid JSON that is not an object, and objects past the limit all
  // give {}. In the last case the keys go in as b, a and come out as a, b, because nlohmann's
  // default object keeps its keys sorted; array order is untouched.
  struct Case {
    std::optional<std::string> text;
    std::string dumped;
  } cases[] = {
      {std::nullopt, "{}"},
      {"not json", "{}"},
      {"[1]", "{}"},
      {"\"s\"", "{}"},
      {objects(kHuge), "{}"},
      {objects(128), "{}"},
      {R"({"b":[1,{"c":null}],"a":"x"})", R"({"a":"x","b":[1,{"c":null}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::dump_free_form(json::object_or_empty(c.text)), c.dumped)
        << c.text.value_or("<none>").substr(0, 40);
  }
}

TEST(FreeFormJson, DumpReplacesBytesThatAreNotUtf8) {
  nlohmann::json doc = nlohmann::json::object();
  // The byte 0xff cannot occur in UTF-8, and nlohmann's default dump throws on it. Here it becomes
  // U+FFFD, the bytes ef bf bd. The literal is split because b is a hex digit and would otherwise
  // be read as part of the escape.
  doc["k"] = std::string("a\xff" "b");
  EXPECT_EQ(json::dump_free_form(doc), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(FreeFormJson, CheckNamesTheValueAndTheLimit) {
  // Only depth is checked, so an absent value and text that is not JSON are both accepted.
  EXPECT_TRUE(json::check_free_form_nesting("metadata", std::nullopt).ok());
  EXPECT_TRUE(json::check_free_form_nesting("metadata", "plain text").ok());
  EXPECT_TRUE(json::check_free_form_nesting("metadata", objects(127)).ok());
  for (const std::string& deep : {objects(128), arrays(kHuge),
                                  std::string(kHuge, '[')}) {
    // The first argument is copied into the message as given, so a caller can point at one element
    // of a list.
    Status s = json::check_free_form_nesting("metadata_list[2]", deep);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kConfig);
    EXPECT_EQ(s.error().message(),
              "config error: metadata_list[2] nests arrays or objects more "
              "than 127 levels deep");
  }
}

TEST(DlqRetryMetadata, DeepMetadataStartsEmptyInsteadOfOverflowing) {
  DeadJobEntry e;
  e.original_job_id = "orig";
  e.dlq_retry_count = 2;
  // Metadata past the limit is dropped whole, whether one level over or far over. What remains is
  // the count, raised from 2 to 3, and the origin, taken from original_job_id.
  for (const std::string& deep : {objects(kHuge), arrays(kHuge), objects(128)}) {
    e.job_metadata = deep;
    EXPECT_EQ(storage::dlq_retry_metadata(e),
              R"({"__dlq_retry_count":3,"__origin_job_id":"orig"})");
  }
  // Within the bound the caller's members survive beside the reserved ones.
  e.job_metadata = "{\"z\":" + objects(126) + "}";
  // The object around objects(126) makes 127 levels, the deepest that is kept. The reserved keys
  // print first because an underscore sorts before z.
  EXPECT_EQ(storage::dlq_retry_metadata(e),
            "{\"__dlq_retry_count\":3,\"__origin_job_id\":\"orig\",\"z\":" +
                objects(126) + "}");
}

TEST(DlqRetryMetadata, SourceColumnAndOriginRules) {
  // job_metadata is used whenever it is set, even if it holds no object: [1] yields no members and
  // `metadata` is not consulted. The origin comes from the origin_job_id column, then from the
  // __origin_job_id member, then from original_job_id. Adding one to 2147483647 must give
  // 2147483648, so the sum needs more than 32 bits.
  struct Case {
    const char* name;
    std::optional<std::string> job_metadata, metadata, origin;
    std::int32_t count;
    std::string expected;
  } cases[] = {
      {"job_metadata wins", R"({"a":1})", R"({"b":2})", std::nullopt, 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig","a":1})"},
      {"metadata without job_metadata", std::nullopt, R"({"b":2})",
       std::nullopt, 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig","b":2})"},
      {"bad job_metadata does not fall back", "[1]", R"({"b":2})",
       std::nullopt, 0, R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})"},
      {"column origin wins", R"({"__origin_job_id":"m"})", std::nullopt, "o",
       0, R"({"__dlq_retry_count":1,"__origin_job_id":"o"})"},
      {"metadata origin kept", R"({"__origin_job_id":"m"})", std::nullopt,
       std::nullopt, 0, R"({"__dlq_retry_count":1,"__origin_job_id":"m"})"},
      {"count past 32 bits", std::nullopt, std::nullopt, std::nullopt,
       2147483647,
       R"({"__dlq_retry_count":2147483648,"__origin_job_id":"orig"})"},
  };
  for (const Case& c : cases) {
    // A new entry per case keeps fields set by one case out of the next.
    DeadJobEntry e;
    e.original_job_id = "orig";
    e.job_metadata = c.job_metadata;
    e.metadata = c.metadata;
    e.origin_job_id = c.origin;
    e.dlq_retry_count = c.count;
    EXPECT_EQ(storage::dlq_retry_metadata(e), c.expected) << c.name;
  }
}

TEST(DlqRetryMetadata, OriginOfAJobWithDeepMetadataIsItsOwnId) {
  Job job;
  job.id = "j1";
  // The origin member is shallow and comes first, yet it is not used: the depth of its neighbour x
  // rules out the whole document, and the job's own id is returned.
  job.metadata = "{\"__origin_job_id\":\"o\",\"x\":" + arrays(kHuge) + "}";
  EXPECT_EQ(storage::origin_job_id(job), "j1");
  // With x only 10 deep the document has 11 levels, so the stored origin is read.
  job.metadata = "{\"__origin_job_id\":\"o\",\"x\":" + arrays(10) + "}";
  EXPECT_EQ(storage::origin_job_id(job), "o");
}

}  // namespace
}  // namespace tovrin
