// SPDX-License-Identifier: Apache-2.0
// The step-metadata JSON: the writer's member order and omissions, the
// reader's acceptance rules and refusals (with the submission wrapper's
// text), and map equality that ignores member order but not absent versus
// empty.
#include <gtest/gtest.h>

#include <string>

#include "workflows/step_metadata.h"

namespace tovrin::workflows {
namespace {

// Pins down the JSON form of step metadata in both directions: what the writer emits byte for
// byte, and what the reader accepts or refuses. Documents go through parse_step_metadata_json and,
// where accepted, are compared as maps or written out again; refused ones are reduced to their
// message by the helper here. One fully populated step is shared by the writer, round-trip and
// equality tests, so a field added to the struct needs a value there too. The exact texts matter
// because the expected strings include member order and error columns.
std::string failure(const std::string& doc) {
  auto r = parse_step_metadata_json(doc);
  // A marker no real message equals, so a document that is wrongly accepted shows up as a text
  // mismatch instead of an error being read from a successful result.
  if (r.ok()) return "<read>";
  EXPECT_EQ(r.error().kind(), ErrorKind::kPlain);
  return r.error().message();
}

// Gives a value to each of the 14 fields, chosen to stress the writer: a quote and a newline that
// need escaping, and numbers at or beyond 32-bit limits.
StepMetadata full() {
  StepMetadata s;
  s.task_name = "t\"1";
  s.queue = "q";
  s.args_template = "[1]";
  s.kwargs_template = "{}";
  s.max_retries = -1;
  // Larger than 32 bits can hold, so the timeout has to stay 64-bit all the way through writing
  // and reading.
  s.timeout_ms = 9000000000;
  // The smallest 32-bit integer. It is written as a subtraction because 2147483648 does not fit an
  // int literal.
  s.priority = -2147483647 - 1;
  s.fan_out = "fo";
  s.fan_in = "fi";
  s.condition = "c\n";
  s.gate = "g";
  s.sub_workflow = "sw";
  s.compensate = "cp";
  s.cache = "\xc3\xa9";
  return s;
}

TEST(StepMetadataJson, WriterOrderAndOmission) {
  // Fields left out of the initializer stay unset, and the writer omits them entirely instead of
  // writing null.
  StepMetadataMap one{{"load", StepMetadata{.task_name = "t2", .max_retries = 3}}};
  EXPECT_EQ(serialize_step_metadata(one),
            "{\"load\":{\"task_name\":\"t2\",\"max_retries\":3}}");
  EXPECT_EQ(serialize_step_metadata({}), "{}");
  // The key is the letter s and one backslash. Keys are escaped like values, so the JSON holds two
  // backslashes, which the C++ literal below spells as four.
  StepMetadataMap all{{"s\\", full()}};
  EXPECT_EQ(serialize_step_metadata(all),
            "{\"s\\\\\":{\"task_name\":\"t\\\"1\",\"queue\":\"q\","
            "\"args_template\":\"[1]\",\"kwargs_template\":\"{}\","
            "\"max_retries\":-1,\"timeout_ms\":9000000000,"
            "\"priority\":-2147483648,\"fan_out\":\"fo\",\"fan_in\":\"fi\","
            "\"condition\":\"c\\n\",\"gate\":\"g\",\"sub_workflow\":\"sw\","
            "\"compensate\":\"cp\",\"cache\":\"\xc3\xa9\"}}");
}

TEST(StepMetadataJson, RoundTripsAndReadsTheLooserForms) {
  // The last entry has an empty key, an empty task_name and a queue that is present but empty. The
  // round trip must keep that queue as present, since an empty one does not equal an absent one.
  StepMetadataMap all{{"a", full()},
                      {"b", StepMetadata{.task_name = "only"}},
                      {"", StepMetadata{.task_name = "", .queue = ""}}};
  auto back = parse_step_metadata_json(serialize_step_metadata(all));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(step_metadata_map_eq(back.value(), all));

  auto only = parse_step_metadata_json("{\"b\":{\"task_name\":\"only\"}}");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(serialize_step_metadata(only.value()),
            "{\"b\":{\"task_name\":\"only\"}}");

  // Collects input the writer never produces: outer whitespace, null for an absent option, an
  // unknown member with nested arrays, a repeated step name, and a step given as an array. In the
  // array, values fill fields in declaration order, so the fifth, 7, lands in max_retries after
  // two nulls for the templates.
  auto loose = parse_step_metadata_json(
      " {\"x\":{\"queue\":null,\"task_name\":\"t\",\"extra\":[1,[2]],"
      "\"timeout_ms\":3000000000},"
      "\"dup\":{\"task_name\":\"first\"},\"dup\":{\"task_name\":\"second\"},"
      "\"pos\":[\"p\",\"q\",null,null,7]}\n");
  ASSERT_TRUE(loose.ok()) << loose.error().message();
  const StepMetadataMap& m = loose.value();
  // Five entries would be wrong here: "dup" counts once, giving x, dup and pos.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("x"), (StepMetadata{.task_name = "t", .timeout_ms = 3000000000}));
  // A repeated step name is allowed and the last one wins, whereas a field repeated inside one
  // step is refused.
  EXPECT_EQ(m.at("dup").task_name, "second");
  EXPECT_EQ(m.at("pos"),
            (StepMetadata{.task_name = "p", .queue = "q", .max_retries = 7}));
}

TEST(StepMetadataJson, Refusals) {
  // Shared by all the refusals below, so each case lists only the parser's own text and position.
  const std::string p = "invalid step_metadata: invalid JSON: ";
  // Columns count from 1 and point at where the problem becomes certain. For the repeated
  // task_name that is 33, the closing quote of the second key; for max_retries it is 46, the last
  // digit of the number. A wrong outermost type is seen before anything is consumed, hence column
  // 0 for "[]".
  struct Case {
    const char* doc;
    std::string want;
  } cases[] = {
      {"{\"a\":{\"queue\":\"q\"}}", "missing field `task_name` at line 1 column 18"},
      {"{\"a\":{\"task_name\":\"t\",\"task_name\":\"u\"}}",
       "duplicate field `task_name` at line 1 column 33"},
      {"{\"a\":{\"task_name\":\"t\",\"max_retries\":3000000000}}",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 46"},
      {"{\"a\":{\"task_name\":\"t\",\"priority\":1.5}}",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 36"},
      {"{\"a\":{\"task_name\":\"t\",\"priority\":\"1\"}}",
       "invalid type: string \"1\", expected i32 at line 1 column 36"},
      {"{\"a\":{\"task_name\":\"t\",\"timeout_ms\":9223372036854775808}}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 54"},
      {"{\"a\":{\"task_name\":7}}",
       "invalid type: integer `7`, expected a string at line 1 column 19"},
      {"{\"a\":[]}",
       "invalid length 0, expected struct StepMetadata with 14 elements at "
       "line 1 column 7"},
      {"{\"a\":\"t\"}",
       "invalid type: string \"t\", expected struct StepMetadata at line 1 "
       "column 8"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":{\"task_name\":\"t\"}", "EOF while parsing an object at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.doc), p + c.want) << c.doc;
}

TEST(StepMetadataJson, MapEquality) {
  StepMetadataMap a{{"x", StepMetadata{.task_name = "t"}},
                    {"y", full()}};
  // The same entries listed in the opposite order must still compare equal.
  StepMetadataMap b{{"y", full()}, {"x", StepMetadata{.task_name = "t"}}};
  EXPECT_TRUE(step_metadata_map_eq(a, b));

  StepMetadataMap empty_queue = a;
  // Present but empty against absent. Both argument orders are tried because a comparison that
  // looked only at the fields set on one side would pass in one direction.
  empty_queue["x"].queue = "";
  EXPECT_FALSE(step_metadata_map_eq(a, empty_queue));
  EXPECT_FALSE(step_metadata_map_eq(empty_queue, a));

  // Equal size with one different key, so comparing counts is not enough: each key has to be found
  // in the other map.
  StepMetadataMap renamed{{"x", StepMetadata{.task_name = "t"}},
                          {"z", full()}};
  EXPECT_FALSE(step_metadata_map_eq(a, renamed));
  // A loop over only the smaller map would find every key it looks for, so the extra step in the
  // larger one has to be noticed from either side.
  StepMetadataMap fewer{{"x", StepMetadata{.task_name = "t"}}};
  EXPECT_FALSE(step_metadata_map_eq(a, fewer));
  EXPECT_FALSE(step_metadata_map_eq(fewer, a));

  // Every field takes part.
  StepMetadata changed = full();
  // The last field the writer emits, which a comparison that stopped early would miss.
  changed.cache = "other";
  EXPECT_FALSE(step_metadata_map_eq(a, {{"x", StepMetadata{.task_name = "t"}},
                                        {"y", changed}}));
}

}  // namespace
}  // namespace tovrin::workflows
