// SPDX-License-Identifier: Apache-2.0
// Step keys: the name and key rules in their order of precedence, the
// byte (not character) limits, and the shortened form quoted in messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/steps/step_key.h"

namespace tovrin::steps {
namespace {

using step_key::truncate;

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The message of a refusal, or "ok:<key>" for a derived key.
std::string outcome(const std::string& name, std::optional<std::string> key,
                    std::uint32_t occurrence = 0) {
  Result<std::string> r = step_key::derive(name, key, occurrence);
  if (!r.ok()) return r.error().message();
  return "ok:" + *r;
}

TEST(StepKeyTest, DerivesAndRefusesByTheRulesInOrder) {
  const std::string c = "config error: ";
  const std::string n128 = repeat("n", 128);
  const std::string n129 = repeat("n", 129);
  const std::string wide = repeat("\xE2\x82\xAC", 43);  // 43 × "€": 129 bytes
  const std::string wide42 = repeat("\xE2\x82\xAC", 42) + "xx";  // 128 bytes
  const std::string k256 = repeat("k", 256);
  const std::string k257 = repeat("k", 257);
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::uint32_t occurrence;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fetch", std::nullopt, 0, "ok:fetch#0"},
      {"fetch", std::nullopt, 4294967295u, "ok:fetch#4294967295"},
      {"charge", "order-17", 9, "ok:charge:order-17"},
      {"pay", "a:b#c", 0, "ok:pay:a:b#c"},  // a key may hold separators
      {n128, std::nullopt, 0, "ok:" + n128 + "#0"},
      {wide42, std::nullopt, 0, "ok:" + wide42 + "#0"},
      {"a", k256, 0, "ok:a:" + k256},
      {"", std::nullopt, 0, c + "a step name must not be empty"},
      // A name error comes before a key error.
      {"", "", 0, c + "a step name must not be empty"},
      {n129, std::nullopt, 0,
       c + "step name '" + repeat("n", 48) +
           "\xE2\x80\xA6' is 129 bytes, over the 128 byte limit"},
      {wide, std::nullopt, 0,
       c + "step name '" + wide + "' is 129 bytes, over the 128 byte limit"},
      // '#' is reported first, wherever each stands.
      {"a:b#c", std::nullopt, 0,
       c + "step name 'a:b#c' contains '#', which separates a name from its key"},
      {"a:b", "k", 0,
       c + "step name 'a:b' contains ':', which separates a name from its key"},
      {"a", "", 0,
       c + "step 'a' was given an empty key; omit the key to number it by "
           "occurrence"},
      {"a", k257, 0,
       c + "key '" + repeat("k", 48) +
           "\xE2\x80\xA6' of step 'a' is 257 bytes, over the 256 byte limit"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name.substr(0, 20));
    EXPECT_EQ(outcome(t.name, t.key, t.occurrence), t.want);
  }
}

TEST(StepKeyTest, TruncateCutsAfter48Characters) {
  EXPECT_EQ(truncate(""), "");
  EXPECT_EQ(truncate(repeat("x", 48)), repeat("x", 48));
  EXPECT_EQ(truncate(repeat("x", 49)), repeat("x", 48) + "\xE2\x80\xA6");
  // Characters, not bytes: 48 three-byte characters stay whole, and a cut
  // after them falls on the boundary.
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(truncate(repeat(euro, 48)), repeat(euro, 48));
  EXPECT_EQ(truncate(repeat(euro, 50)), repeat(euro, 48) + "\xE2\x80\xA6");
  // Invalid UTF-8 is counted per lead byte and never crashes.
  const std::string junk = repeat("\x80", 100);
  EXPECT_EQ(truncate(junk), junk);
  EXPECT_EQ(truncate(repeat("\xFF", 60)), repeat("\xFF", 48) + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace tovrin::steps
