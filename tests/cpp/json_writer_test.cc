// SPDX-License-Identifier: Apache-2.0
// The compact JSON writer: float layout and round trip, string escaping,
// separators of nested containers, and whole records in declared order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "core/json/json.h"
#include "tests/cpp/json_test_records.h"

namespace tovrin::json_test {
namespace {

// Compares the writer's output with exact expected text, then in most cases decodes that text
// again to show that nothing was lost. Scalars and records go through json::encode, while one test
// drives json::Writer by hand to pin down where commas and colons fall. The record cases rely on
// the descriptors of the shared test records for key names and order.
TEST(JsonWriterFloat, ShortestDigitsLaidOut) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows bracket the switch between layouts: 1e15 is still written out in full and 1e16 takes
  // an exponent, while 1e-5 stays positional and 1e-6 does not. Whole numbers in positional form
  // keep a trailing ".0".
  const Case cases[] = {
      {0.8, "0.8"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {12.34, "12.34"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e17, "1e17"},
      {1e300, "1e300"},
      {1.234e33, "1.234e33"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_float(c.value), c.text);
    EXPECT_EQ(json::encode(c.value), c.text);
    auto back = json::decode<double>(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back.value(), &c.value, sizeof(double)), 0)
        << c.text;
  }
  // JSON has no literal for NaN or the infinities, so these become null and cannot join the round
  // trip above.
  EXPECT_EQ(json::encode(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json::encode(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json::encode(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-character row passes an explicit length of 3, since its leading NUL would
  // otherwise end the string at once. The last row shows that the slash, DEL and UTF-8 bytes pass
  // through unescaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"/\x7f\xc3\xa9\xF0\x9F\x98\x80", "\"/\x7f\xc3\xa9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(c.in), c.out);
    auto back = json::decode<std::string>(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(back.value(), c.in);
  }
}

TEST(JsonWriter, SeparatorsOfNestedContainers) {
  // The caller announces each array item with element() and each object value with key(); no call
  // here asks for a comma, so the writer has to place them itself.
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.element();
  w.int64(INT64_MIN);
  w.element();
  w.begin_object();
  w.end_object();
  w.element();
  w.begin_array();
  w.end_array();
  w.element();
  w.uint64(UINT64_MAX);
  w.end_array();
  w.key("b\"");
  w.null();
  w.key("c");
  // Already encoded JSON goes in verbatim, without quotes or escaping.
  w.raw(R"({"x":1})");
  w.key("d");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"a":[-9223372036854775808,{},[],18446744073709551615],)"
            R"("b\"":null,"c":{"x":1},"d":false})");
}

TEST(JsonWriter, RecordsInDeclaredOrderWithNothingLeftOut) {
  // An untouched record shows that empty optionals are written as null and that flag and level
  // appear even at their default values.
  Sample s;
  EXPECT_EQ(
      json::encode(s),
      R"({"text":"","small":0,"big":0,"maybe":null,"data":[],"ratio":0.0,)"
      R"("mood":"Calm","tags":[],"note":null,"flag":true,"level":7})");
  s.text = "t\n\"";
  s.small = -5;
  s.big = INT64_MAX;
  s.maybe = -1;
  s.data = {0, 7, 255};
  s.ratio = 0.8;
  s.mood = Mood::kAngry;
  s.tags = {"a", ""};
  s.note = "\xc3\xa9";
  s.flag = false;
  s.level = 4294967295u;
  const std::string doc = json::encode(s);
  EXPECT_EQ(
      doc, R"({"text":"t\n\"","small":-5,"big":9223372036854775807,"maybe":-1,)"
           R"("data":[0,7,255],"ratio":0.8,"mood":"Angry","tags":["a",""],)"
           "\"note\":\"\xc3\xa9\",\"flag\":false,\"level\":4294967295}");
  auto back = json::decode<Sample>(doc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), s);

  // The root has two children and only the second has a child of its own, so the text holds four
  // records, each leaf with an explicit empty list.
  Tree t;
  t.kids.resize(2);
  t.kids[1].kids.resize(1);
  EXPECT_EQ(json::encode(t),
            R"({"kids":[{"kids":[]},{"kids":[{"kids":[]}]}]})");
  EXPECT_EQ(json::encode(std::vector<Inner>{{"a", 1}, {"b", 2}}),
            R"([{"name":"a","n":1},{"name":"b","n":2}])");
  EXPECT_EQ(json::encode(Bytes{}), "[]");
}

}  // namespace
}  // namespace tovrin::json_test
