// SPDX-License-Identifier: Apache-2.0
// The strict JSON reader: syntax errors with their exact texts and
// positions, the record forms (object and array), presence rules, value
// kinds and their range checks, unit enums, generic values, and the depth
// limit on every path that nests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/cpp/json_test_records.h"

namespace tovrin::json_test {
namespace {

using json::decode;

// The reader's text of a failed decode ("json error: " stripped).
template <class T>
std::string failure(const std::string& doc) {
  // A document that decodes when it should not yields "<decoded>", which matches none of the
  // expected texts, so the comparison fails with a readable value instead of reaching for an error
  // that is not there.
  auto r = decode<T>(doc);
  if (r.ok()) return "<decoded>";
  EXPECT_TRUE(r.error().is_json());
  return r.error().detail();
}

// A generic value read through to the end of the document.
Result<std::string> raw(std::string_view doc) {
  // Reads in two steps, the value and then the end of the document. Without finish() the input
  // "[1] x" would pass, because reading the value stops after the bracket.
  json::Reader r(doc);
  std::string out;
  Status s = r.read_raw_value(out);
  if (!s.ok()) return std::move(s).error();
  Status end = r.finish();
  if (!end.ok()) return std::move(end).error();
  return out;
}

// When the document is accepted, the result shows what was read, so a failed comparison tells how
// the reader understood the input.
std::string raw_failure(std::string_view doc) {
  auto r = raw(doc);
  if (r.ok()) return "<read " + r.value() + ">";
  return r.error().detail();
}

// In the tables of refusals `expected` is the error text. The tables of accepted input use it for
// the text written back or for the decoded name.
struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonReaderSyntax, ErrorTextsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fase", "expected ident at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\ud800")",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\n")",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01z\"",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1\n2", "trailing characters at line 2 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1]\r\n\t{", "trailing characters at line 2 column 2"},
      {"\v1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The input is printed with a failure, because all rows share this one line and could not be
    // told apart otherwise.
    EXPECT_EQ(raw_failure(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonReaderSyntax, GenericValuesReencodeCompactly) {
  const Case cases[] = {
      {" { \"a\" : [1, -0, 1.5E3, 18446744073709551616, -9223372036854775809 ] "
       ","
       " \"a\": null, \"b\":{}, \"c\" : [ ] } ",
       R"({"a":[1,-0,1.5E3,18446744073709551616,-9223372036854775809],)"
       R"("a":null,"b":{},"c":[]})"},
      {R"("x\u0041\/\n\ud83d\ude00\u00e9")",
       "\"xA/\\n\xF0\x9F\x98\x80\xC3\xA9\""},
      {R"(["\uD83D\uDE00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"true", "true"},
      {"\t\nfalse\r\n", "false"},
      {"-12.5e-3", "-12.5e-3"},
      {"\"\x7f/\"", "\"\x7f/\""},
  };
  for (const auto& c : cases) {
    auto r = raw(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.expected);
  }
}

// Checks message(), which carries the prefix; the tables compare detail(), which does not. The
// column is that of the closing brace, since a field is known to be missing only once the object
// has ended.
TEST(JsonReaderSyntax, ErrorsCarryTheJsonPrefix) {
  auto r = decode<Inner>("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "json error: missing field `name` at line 1 column 2");
}

// A scalar of the wrong type is read whole first, so its error is at its last byte. An array or
// object is refused before its bracket is consumed, so the error is one byte earlier: in
// {"name":["x"]} the bracket is at column 9 and the error at 8. A duplicate key is reported after
// the whitespace behind it, which moves the column from 18 to 19 in the row with a space.
TEST(JsonReaderRecord, ObjectAndArrayFormRefusals) {
  // A number is judged by its form before its size: 1.0 and 1e2 are the wrong type for an i32
  // although they are whole, while 2147483648 is the right type with a value one too large. Errors
  // quote the value read, not its spelling, so 2.50 appears as 2.5. Skimmed values also give other
  // texts than values that are read: a comma before the closing bracket is "expected value" under
  // an unknown key, but "trailing comma" in an array that is read.
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a"})", "missing field `n` at line 1 column 12"},
      {R"( { "n" : 1 } )", "missing field `name` at line 1 column 12"},
      {R"({"name":"a","name":"b"})",
       "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name" :"b"})",
       "duplicate field `name` at line 1 column 19"},
      {"[]",
       "invalid length 0, expected struct Inner with 2 elements at line 1 "
       "column 2"},
      {R"(["a"])",
       "invalid length 1, expected struct Inner with 2 elements at line 1 "
       "column 5"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {"7",
       "invalid type: integer `7`, expected struct Inner at line 1 column 1"},
      {"-7",
       "invalid type: integer `-7`, expected struct Inner at line 1 column 2"},
      {"2.50",
       "invalid type: floating point `2.5`, expected struct Inner at line 1 "
       "column 4"},
      {R"("x")",
       "invalid type: string \"x\", expected struct Inner at line 1 column 3"},
      {"null", "invalid type: null, expected struct Inner at line 1 column 4"},
      {"true",
       "invalid type: boolean `true`, expected struct Inner at line 1 column "
       "4"},
      {"false",
       "invalid type: boolean `false`, expected struct Inner at line 1 column "
       "5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"nulL", "expected ident at line 1 column 4"},
      {R"({"n":1.0,"name":"a"})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 8"},
      {R"({"n":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {R"({"n":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column "
       "16"},
      {R"({"n":1e2})",
       "invalid type: floating point `100.0`, expected i32 at line 1 column 8"},
      {R"({"n":null})", "invalid type: null, expected i32 at line 1 column 9"},
      {R"({"n":"7"})",
       "invalid type: string \"7\", expected i32 at line 1 column 8"},
      {R"({"n":"a\tb\u001b\"\\\r\n\u0000"})",
       R"(invalid type: string "a\tb\u{1b}\"\\\r\n\0", expected i32 at line 1 column 31)"},
      {R"({"name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":["x"]})",
       "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})",
       "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":x})", "expected value at line 1 column 9"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a","n":1,})", "trailing comma at line 1 column 19"},
      {R"({"name":"a","n":1 "x":1})",
       "expected `,` or `}` at line 1 column 19"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"name":"a","n":1}})", "trailing characters at line 1 column 19"},
      // Unknown keys are skimmed, yet must be well-formed.
      {R"({"zzz":[1,],"name":"a","n":1})",
       "expected value at line 1 column 11"},
      {R"({"zzz":tru,"name":"a"})", "expected ident at line 1 column 11"},
      {R"({"zzz":{"a" 1}})", "expected `:` at line 1 column 13"},
      {R"({"zzz":{"a":1,}})", "key must be a string at line 1 column 15"},
      {R"({"zzz":{1:1}})", "key must be a string at line 1 column 9"},
      {R"({"zzz":[1 2]})", "expected `,` or `]` at line 1 column 11"},
      {R"({"zzz":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 15"},
      {R"({"zzz":"\q"})", "invalid escape at line 1 column 10"},
      {R"({"zzz":01})", "invalid number at line 1 column 9"},
      {R"({"zzz":-})", "invalid number at line 1 column 9"},
      {R"({"zzz":[)", "EOF while parsing a list at line 1 column 8"},
      {R"({"zzz":{)", "EOF while parsing an object at line 1 column 8"},
      {R"({"zzz":"ab)", "EOF while parsing a string at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure<Inner>(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonReaderRecord, AcceptedForms) {
  const Case cases[] = {
      {R"({"name":"a","n":-2147483648})", "a"},
      {" \n\t{\"n\":1,\"name\":\"a\"}\r\n ", "a"},
      {R"({"n\u0061me":"esc","n":1})", "esc"},
      {R"({"zzz":{"a":[1,{"b":null}],"c":"\ud800"},"name":"a","n":1,"y":[]})",
       "a"},
      {R"(["b",2])", "b"},
      {R"( [ "b" , 2 ] )", "b"},
  };
  for (const auto& c : cases) {
    auto r = decode<Inner>(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->name, c.expected);
  }
}

// The value of "big" is 2^53 + 1, which a double cannot hold, so a reader that went through
// floating point would return a number one lower. The tests below look up exact pieces of this
// text, so its spelling must match theirs.
const std::string kSampleDoc =
    R"({"text":"t","small":-1,"big":9007199254740993,"maybe":null,)"
    R"("data":[0,255],"ratio":0.5,"mood":"Sad","tags":["a","b"],)"
    R"("note":"n","flag":false,"level":3})";

// Swaps the first occurrence of `from`. The text must be present, as std::string::replace throws
// when given npos. Callers pass the key together with its value, which keeps a short value from
// matching in another field.
std::string replace(std::string doc, const std::string& from,
                    const std::string& to) {
  auto at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return doc.replace(at, from.size(), to);
}

TEST(JsonReaderRecord, FieldKinds) {
  auto full = decode<Sample>(kSampleDoc);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->text, "t");
  EXPECT_EQ(full->small, -1);
  EXPECT_EQ(full->big, 9007199254740993);
  EXPECT_FALSE(full->maybe.has_value());
  EXPECT_EQ(full->data, (Bytes{0, 255}));
  EXPECT_EQ(full->ratio, 0.5);
  EXPECT_EQ(full->mood, Mood::kSad);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->note, "n");
  EXPECT_FALSE(full->flag);
  EXPECT_EQ(full->level, 3u);

  // Each call changes a different key, so the nesting order does not matter. The values sit at the
  // edges: the lowest i64, an integer literal of 2^64 that a double holds exactly, and a negative
  // zero read as an integer.
  auto edges = decode<Sample>(
      replace(replace(replace(kSampleDoc, R"("big":9007199254740993)",
                              R"("big":-9223372036854775808)"),
                      R"("ratio":0.5)", R"("ratio":18446744073709551616)"),
              R"("maybe":null)", R"("maybe":-0)"));
  ASSERT_TRUE(edges.ok()) << edges.error().message();
  EXPECT_EQ(edges->big, INT64_MIN);
  EXPECT_EQ(edges->ratio, 18446744073709551616.0);
  EXPECT_EQ(edges->maybe, 0);

  // One row puts `to` in place of `from` in the sample document and names the error without its
  // position.
  struct Swap {
    std::string from, to, expected;
  };
  const std::string big = R"("big":9007199254740993)";
  const std::string data = R"("data":[0,255])";
  // An integer that fits 64 bits but not the field is an "invalid value". One outside the 64-bit
  // ranges is taken as floating point, which makes it an "invalid type": 9223372036854775808 is
  // the first kind for an i64, 18446744073709551616 the second. An enum given null answers with a
  // bare "expected value", unlike the other fields, which name the type they found.
  const Swap refusals[] = {
      {big, R"("big":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {big, R"("big":-9223372036854775809)",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {big, R"("big":18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {data, R"("data":[256])", "invalid value: integer `256`, expected u8"},
      {data, R"("data":[-1])", "invalid value: integer `-1`, expected u8"},
      {data, R"("data":[1.5])",
       "invalid type: floating point `1.5`, expected u8"},
      {data, R"("data":"abc")",
       "invalid type: string \"abc\", expected a sequence"},
      {data, R"("data":null)", "invalid type: null, expected a sequence"},
      {R"("tags":["a","b"])", R"("tags":["a",1])",
       "invalid type: integer `1`, expected a string"},
      {R"("tags":["a","b"])", R"("tags":{})",
       "invalid type: map, expected a sequence"},
      {R"("flag":false)", R"("flag":null)",
       "invalid type: null, expected a boolean"},
      {R"("flag":false)", R"("flag":0)",
       "invalid type: integer `0`, expected a boolean"},
      {R"("level":3)", R"("level":-1)",
       "invalid value: integer `-1`, expected u32"},
      {R"("level":3)", R"("level":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("ratio":0.5)", R"("ratio":"0.5")",
       "invalid type: string \"0.5\", expected f64"},
      {R"("ratio":0.5)", R"("ratio":null)", "invalid type: null, expected f64"},
      {R"("maybe":null)", R"("maybe":1.5)",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("mood":"Sad")", R"("mood":null)", "expected value"},
      {R"("text":"t")", R"("text":null)",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : refusals) {
    const std::string got = failure<Sample>(replace(kSampleDoc, c.from, c.to));
    // The column shifts with the field and the length of the replacement, so the comparison ends
    // just before it. A result of 0 from rfind means the text starts with the expected words.
    EXPECT_EQ(got.rfind(c.expected + " at line 1 column ", 0), 0u)
        << c.to << " -> " << got;
  }
}

TEST(JsonReaderRecord, PresenceRules) {
  // Optional and defaulted keys may be missing from the object form.
  auto minimal = decode<Sample>(
      R"({"text":"t","small":1,"big":2,"data":[],"ratio":1,"mood":"Calm","tags":[]})");
  // The values true and 7 can come only from the record's defaults, as the sample document uses
  // false and 3. The ratio is written as the integer 1, which a floating point field accepts.
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  EXPECT_FALSE(minimal->maybe.has_value());
  EXPECT_FALSE(minimal->note.has_value());
  EXPECT_TRUE(minimal->flag);
  EXPECT_EQ(minimal->level, 7u);
  EXPECT_EQ(minimal->ratio, 1.0);

  // The first missing required field in declared order is named.
  EXPECT_EQ(failure<Sample>(R"({"tags":[],"small":1})"),
            "missing field `text` at line 1 column 21");
  EXPECT_EQ(
      failure<Sample>(R"({"text":"t","small":1,"data":[],"mood":"Calm"})"),
      "missing field `big` at line 1 column 46");

  // A repeated optional key fails even when its first value was null.
  EXPECT_EQ(failure<Sample>(R"({"maybe":null,"maybe":1})"),
            "duplicate field `maybe` at line 1 column 21");

  // Array form: ending right after the last field without a default reads,
  // the defaulted fields keep their defaults; optional fields need a value.
  auto arr = decode<Sample>(R"(["t",1,2,null,[],0.5,"Sad",[],null])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_TRUE(arr->flag);
  EXPECT_EQ(arr->level, 7u);
  auto arr_one_default =
      decode<Sample>(R"(["t",1,2,3,[9],0.5,"Sad",["x"],"n",false])");
  // Ten values reach as far as `flag`, so the given false replaces its default while `level`, the
  // last field, keeps 7.
  ASSERT_TRUE(arr_one_default.ok()) << arr_one_default.error().message();
  EXPECT_FALSE(arr_one_default->flag);
  EXPECT_EQ(arr_one_default->level, 7u);
  // Eight values stop before `note`. It may be left out of an object, but it has no default, so
  // the array form refuses to end there and reports the number of values it got.
  EXPECT_EQ(failure<Sample>(R"(["t",1,2,null,[],0.5,"Sad",[]])"),
            "invalid length 8, expected struct Sample with 11 elements at line "
            "1 column 30");
  // Surplus values are not reported as a wrong length. All eleven fields are filled, and the error
  // points at the twelfth value, column 43.
  EXPECT_EQ(failure<Sample>(R"(["t",1,2,null,[],0.5,"Sad",[],null,true,1,2])"),
            "trailing characters at line 1 column 43");

  // Reading into a prepared record: a missing optional becomes absent, a
  // missing defaulted field keeps the value it was built with.
  Sample prepared;
  prepared.note = "stale";
  prepared.level = 99;
  // The reader is used directly because read_record fills a record the caller has prepared,
  // whereas decode returns one of its own.
  json::Reader r(
      R"({"text":"t","small":1,"big":2,"data":[],"ratio":1,"mood":"Calm","tags":[]})");
  ASSERT_TRUE(r.read_record(prepared, json::RecordTraits<Sample>::desc()).ok());
  EXPECT_FALSE(prepared.note.has_value());
  EXPECT_EQ(prepared.level, 99u);
}

TEST(JsonReaderRecord, NonFiniteFloatIsWrittenAsNullAndRefusedOnRead) {
  Sample s;
  // JSON has no spelling for NaN. The writer puts null, which a plain floating point field does
  // not accept, so a record with such a value can be written but not read back.
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  const std::string doc = json::encode(s);
  EXPECT_NE(doc.find(R"("ratio":null)"), std::string::npos) << doc;
  const std::string got = failure<Sample>(doc);
  EXPECT_EQ(got.rfind("invalid type: null, expected f64 at line 1 column ", 0),
            0u)
      << got;
}

// A variant may stand as a string or as an object with the variant as its single key. The value
// under it is null, and for the `permanent` variant of Outcome an empty object is accepted as
// well. Mood refuses that form in the table below, so the allowance does not hold for all enums.
TEST(JsonReaderEnum, UnitVariants) {
  EXPECT_EQ(decode<Mood>(R"("Angry")").value(), Mood::kAngry);
  EXPECT_EQ(decode<Mood>(R"({"Sad":null})").value(), Mood::kSad);
  EXPECT_EQ(decode<Mood>(" { \"Calm\" : null } ").value(), Mood::kCalm);
  EXPECT_EQ(decode<StepKind>(R"("sleep")").value(), StepKind::kSleep);
  EXPECT_EQ(decode<Outcome>(R"({"permanent":{}})").value(),
            Outcome::kPermanent);
  EXPECT_EQ(decode<Outcome>(R"({"permanent":{ }})").value(),
            Outcome::kPermanent);
  EXPECT_EQ(decode<Outcome>(R"({"retryable":null})").value(),
            Outcome::kRetryable);

  // Input that is neither a string nor an object gets a bare "expected value" with no mention of
  // its type. Once the variant's value is read, the object has to close: in
  // {"Calm":null,"Sad":null} the error is at column 12, the end of the first null, and the second
  // key is never considered.
  const Case mood_cases[] = {
      {R"("angry")",
       "unknown variant `angry`, expected one of `Calm`, `Angry`, `Sad` at "
       "line 1 column 7"},
      {R"({"nope":null})",
       "unknown variant `nope`, expected one of `Calm`, `Angry`, `Sad` at line "
       "1 column 7"},
      {"1", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"Calm":1})",
       "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"Calm":"x"})",
       "invalid type: string \"x\", expected unit at line 1 column 11"},
      {R"({"Calm":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"Calm":null,"Sad":null})", "expected value at line 1 column 12"},
      {R"({"Calm":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({"Calm"})", "expected `:` at line 1 column 8"},
      {R"({"Calm":})", "expected value at line 1 column 9"},
      {"{}", "expected value at line 1 column 2"},
      {R"({1:null})",
       "invalid type: integer `1`, expected variant identifier at line 1 "
       "column 2"},
  };
  for (const auto& c : mood_cases) {
    EXPECT_EQ(failure<Mood>(c.input), c.expected) << "input: " << c.input;
  }
  // The wording follows the number of variants: one is named alone, two are joined by "or", and
  // three or more are listed after "one of", as for Mood above. Names are compared with their
  // case, so "Permanent" is unknown to Outcome.
  EXPECT_EQ(
      failure<StepKind>(R"("walk")"),
      "unknown variant `walk`, expected `run` or `sleep` at line 1 column 6");
  EXPECT_EQ(failure<Solo>(R"("B")"),
            "unknown variant `B`, expected `A` at line 1 column 3");
  EXPECT_EQ(failure<Outcome>(R"("Permanent")"),
            "unknown variant `Permanent`, expected `retryable` or `permanent` "
            "at line 1 column 11");
  // Only the empty object passes for this variant. With a member inside, the error still calls it
  // a map and points before the brace, at the colon in column 13.
  EXPECT_EQ(failure<Outcome>(R"({"permanent":{"a":1}})"),
            "invalid type: map, expected unit at line 1 column 13");
  EXPECT_EQ(failure<Outcome>(R"({"permanent":[]})"),
            "invalid type: sequence, expected unit at line 1 column 13");
}

TEST(JsonReaderScalars, TopLevelDocuments) {
  EXPECT_EQ(decode<std::int32_t>("-0").value(), 0);
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(decode<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(decode<double>("1").value(), 1.0);
  // A number too small for a double becomes zero, while one too large, such as 1e400, is refused.
  EXPECT_EQ(decode<double>("1e-400").value(), 0.0);
  // The sign needs a check of its own, because -0.0 == 0.0 holds and an equality test would accept
  // either zero.
  EXPECT_TRUE(std::signbit(decode<double>("-1e-400").value()));
  // The smallest positive and the largest finite double are compared exactly, so a conversion that
  // is off in the last bit fails here.
  EXPECT_EQ(decode<double>("5e-324").value(), 5e-324);
  EXPECT_EQ(decode<double>("1.7976931348623157e308").value(),
            1.7976931348623157e308);
  EXPECT_EQ(decode<std::string>(R"("\ud83d\ude00")").value(),
            "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode<std::string>(R"("\"\\\/\b\f\n\r\t")").value(),
            "\"\\/\b\f\n\r\t");
  EXPECT_EQ(decode<std::string>("\"\x7f\xc3\xa9\"").value(), "\x7f\xc3\xa9");
  EXPECT_EQ(decode<bool>(" true ").value(), true);
  EXPECT_EQ(decode<std::optional<std::int32_t>>("null").value(), std::nullopt);
  EXPECT_EQ(decode<std::optional<std::int32_t>>("4").value(), 4);
  // The leading n commits the reader to null, so the error is about the word, at its second
  // letter, and not about a missing integer.
  EXPECT_EQ(failure<std::optional<std::int32_t>>("nil"),
            "expected ident at line 1 column 2");
  EXPECT_EQ(
      failure<std::int64_t>("1e2"),
      "invalid type: floating point `100.0`, expected i64 at line 1 column 3");
  // The wrong type is reported first. The stray x after it is not reached.
  EXPECT_EQ(
      failure<std::string>("true x"),
      "invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(failure<std::string>("\"a\" \"b\""),
            "trailing characters at line 1 column 5");
  EXPECT_EQ(failure<Bytes>("[1,2,]"), "trailing comma at line 1 column 6");
}

// Byte arrays take a short loop while they are in the writer's form and
// the general way from wherever they leave it: the values and the error
// texts are the same either way.
TEST(JsonReaderScalars, ByteArraysInAndOutOfTheWritersForm) {
  // Local to this test, where it hides the Case of the tables above: the expected result here is
  // bytes, not text.
  struct Case {
    const char* input;
    Bytes bytes;
  };
  // The second row has the smallest and largest numbers of one, two and three digits. The rows
  // after it place whitespace before the first value, after a comma, before the closing bracket
  // and before a comma, so the short loop is left at different points.
  for (const Case& c : std::vector<Case>{
           {"[]", {}},
           {"[0,9,10,99,100,255]", {0, 9, 10, 99, 100, 255}},
           {"[ 1,2]", {1, 2}},
           {"[1, 2,3 ]", {1, 2, 3}},
           {"[1,2\n,3]", {1, 2, 3}},
       }) {
    const std::string input = c.input;
    auto r = decode<Bytes>(input);
    ASSERT_TRUE(r.ok()) << input << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.bytes) << input;
  }
  Bytes every;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<std::uint8_t>(b));
  // Encoding first guarantees the writer's form, so this covers each possible byte value in the
  // short loop.
  EXPECT_EQ(decode<Bytes>(json::encode(every)).value(), every);
  struct Refused {
    const char* input;
    const char* expected;
  };
  // Several rows begin like a valid byte and go wrong later: 2.5 after the 2, 01 after the 0, 1000
  // at its fourth digit. The number must still be judged as a whole, which is why the error for
  // 1000 is at column 7, its last digit.
  for (const Refused& c : std::vector<Refused>{
           {"[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 6"},
           {"[1,01]", "invalid number at line 1 column 5"},
           {"[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
           {"[1,2.5]",
            "invalid type: floating point `2.5`, expected u8 at line 1 column 6"},
           {"[1,1e2]",
            "invalid type: floating point `100.0`, expected u8 at line 1 column 6"},
           {"[1,1000]",
            "invalid value: integer `1000`, expected u8 at line 1 column 7"},
           {"[1,2,]", "trailing comma at line 1 column 6"},
           {"[1,2", "EOF while parsing a list at line 1 column 4"},
           {"[1,2x]", "expected `,` or `]` at line 1 column 5"},
           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
       }) {
    EXPECT_EQ(failure<Bytes>(c.input), c.expected) << c.input;
  }
}

TEST(JsonReaderObjects, GenericIterationForHeaders) {
  // The reader is a cursor, and the calls must follow the document: begin_object, then next_key,
  // read_colon and one value for each member, then end_object and finish. The spaces around the
  // object show that whitespace at both ends is accepted.
  json::Reader r(R"( {"type":"job","skip":[{}],"id":-5} )");
  ASSERT_TRUE(r.begin_object("a map").ok());
  std::string type;
  std::int64_t id = 0;
  while (true) {
    std::string_view key;
    auto more = r.next_key(key);
    ASSERT_TRUE(more.ok()) << more.error().message();
    // A successful next_key that returns false marks the end of the members. An error is a
    // separate outcome, caught by the assertion before it.
    if (!more.value()) break;
    // The key arrives as a view, so it is copied before the reader moves on.
    const std::string name(key);
    ASSERT_TRUE(r.read_colon().ok());
    if (name == "type") {
      ASSERT_TRUE(r.read_string(type).ok());
    } else if (name == "id") {
      ASSERT_TRUE(r.read_i64(id).ok());
    } else {
      // A member of no interest still has to be consumed, or the next call to next_key would start
      // at its value.
      ASSERT_TRUE(r.skip_value().ok());
    }
  }
  ASSERT_TRUE(r.end_object().ok());
  ASSERT_TRUE(r.finish().ok());
  EXPECT_EQ(type, "job");
  EXPECT_EQ(id, -5);

  // The argument of begin_object is the wording used for what was expected. The bracket is not
  // consumed when it is refused, hence column 0.
  json::Reader not_map("[1]");
  EXPECT_EQ(not_map.begin_object("a map").error().detail(),
            "invalid type: sequence, expected a map at line 1 column 0");

  // A value re-read from stored text reports a bare message.
  json::Reader inner("5");
  inner.omit_positions();
  std::string s;
  EXPECT_EQ(inner.read_string(s).error().detail(),
            "invalid type: integer `5`, expected a string");
}

// ---- Depth ----

std::string nested(std::size_t depth, bool closed = true) {
  // Gives `depth` opening brackets and as many closing ones, or with `closed` false an input that
  // breaks off at its deepest point.
  std::string s(depth, '[');
  if (closed) s.append(depth, ']');
  return s;
}

TEST(JsonReaderDepth, LimitOf127Levels) {
  // Level 127 is the last one accepted. The error comes at the bracket that would open level 128,
  // so with one byte a level the column equals the level.
  EXPECT_TRUE(raw(nested(127)).ok());
  EXPECT_EQ(raw_failure(nested(128)),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds the five bytes {"a": and one level. The 128th brace follows 127 full rounds,
  // at column 127 * 5 + 1 = 636.
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  objects += "1";
  objects.append(128, '}');
  EXPECT_EQ(raw_failure(objects),
            "recursion limit exceeded at line 1 column 636");

  // A tree alternates record and list levels; both count.
  auto tree = decode<Tree>(nested(127));
  // In the array form the odd levels are records and the even ones their lists of kids. Level 127
  // is therefore a record written as [], which reads because kids may be left out.
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  EXPECT_EQ(failure<Tree>(nested(128)),
            "recursion limit exceeded at line 1 column 128");
  std::string deep_objects;
  // Each round is nine bytes and two levels, a record and its list. The bracket of the 64th round
  // opens level 128, at column 64 * 9 = 576.
  for (int i = 0; i < 64; ++i) deep_objects += R"({"kids":[)";
  EXPECT_EQ(failure<Tree>(deep_objects),
            "recursion limit exceeded at line 1 column 576");
}

TEST(JsonReaderDepth, AMillionBracketsEndInAnError) {
  // Without a limit, a reader that calls itself for each level could run out of stack on this
  // input. The error at column 128 shows that the rest is not descended into.
  const std::string open = nested(1000000, false);
  EXPECT_EQ(raw_failure(open), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure<Tree>(open),
            "recursion limit exceeded at line 1 column 128");
  // The first bracket opens the record in array form and the second stands where its first field,
  // a string, belongs. The type is refused there, long before the depth limit matters.
  EXPECT_EQ(failure<Sample>(open),
            "invalid type: sequence, expected a string at line 1 column 1");
  // Skipped values do not count levels but must still be complete.
  EXPECT_EQ(failure<Tree>(R"({"zzz":)" + open),
            "EOF while parsing a list at line 1 column 1000007");
  // A million closed levels under an unknown key are accepted, so skipping must not take a stack
  // frame for each level. The seven bytes of {"zzz": also explain the column in the unclosed case
  // above: 7 + 1000000.
  auto skipped = decode<Tree>(R"({"zzz":)" + nested(1000000) + "}");
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_TRUE(skipped->kids.empty());
}

}  // namespace
}  // namespace tovrin::json_test
