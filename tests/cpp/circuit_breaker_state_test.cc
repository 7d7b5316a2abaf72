// SPDX-License-Identifier: Apache-2.0
// The circuit-breaker record: state-code mapping, defaults of the probe
// fields, the float form of the success rate, and the refusal of a success
// rate that is not a finite share.
#include "core/records/circuit_breaker_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/cpp/records_test_util.h"

namespace tovrin {
namespace {

using testing_util::decode_fails;
using testing_util::decode_ok;

// Checks how CircuitBreakerState is read from and written to JSON, and which success rates it
// accepts. Most tests start from this document, which has the nine leading keys but none of the
// five probe fields, and either edit its text or drop its closing brace to append a key. decode_ok
// and decode_fails then do the reading, and json::encode closes the round trip where one is
// checked.
constexpr const char* kNineKeys =
    R"({"task_name":"t","state":1,"failure_count":3,"last_failure_at":10,)"
    R"("opened_at":11,"half_open_at":null,"threshold":5,"window_ms":60000,)"
    R"("cooldown_ms":300000})";

TEST(RecordsCircuitBreaker, StateCodesMapWithUnknownAsClosed) {
  struct Case {
    std::int32_t code;
    const char* text;
  } cases[] = {{0, "closed"}, {1, "open"}, {2, "half_open"},
               {7, "closed"}, {-1, "closed"}};
  for (const auto& c : cases) {
    EXPECT_EQ(breaker_state_text(breaker_state_from_code(c.code)), c.text)
        << c.code;
  }
  // The record itself keeps an unknown code as it is.
  std::string doc = kNineKeys;
  // The 9 is the length of `"state":1`, so exactly the key and its old value are swapped out.
  doc.replace(doc.find(R"("state":1)"), 9, R"("state":7)");
  // Only the conversion to a named state treats 7 as closed. The record keeps the raw number, so
  // reading and rewriting does not lose it.
  EXPECT_EQ(decode_ok<CircuitBreakerState>(doc).state, 7);
}

TEST(RecordsCircuitBreaker, FirstNineKeysTakeProbeDefaults) {
  auto s = decode_ok<CircuitBreakerState>(kNineKeys);
  EXPECT_EQ(s.half_open_max_probes, 5);
  EXPECT_EQ(s.half_open_success_rate, 0.8);
  EXPECT_EQ(s.half_open_probe_count, 0);
  EXPECT_EQ(s.half_open_success_count, 0);
  EXPECT_EQ(s.half_open_failure_count, 0);
  EXPECT_EQ(s.last_failure_at, 10);
  EXPECT_FALSE(s.half_open_at);
  // In the array form elements are matched by position, so nine elements fill the leading fields
  // and the five probe fields take the same defaults as in the object form.
  EXPECT_EQ(decode_ok<CircuitBreakerState>(
                R"(["t",1,3,10,11,null,5,60000,300000])"),
            s);
  // With eight elements cooldown_ms has no value and no default. The error names the full 14
  // elements, although nine are enough.
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      R"(["t",1,3,10,11,null,5,60000])",
      "invalid length 8, expected struct CircuitBreakerState with 14 elements"));
  // The optional instants still need an element in the array form.
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      R"(["t",1,3,10,11])",
      "invalid length 5, expected struct CircuitBreakerState with 14 elements"));
}

TEST(RecordsCircuitBreaker, WritesAllKeysAndReadsBackEqual) {
  auto fresh = new_circuit_breaker_state("t", 5, 60000, 300000, 3, 1.0);
  ASSERT_TRUE(fresh.ok());
  std::string text = json::encode(*fresh);
  // Unset instants are written as null rather than left out, and the whole rate 1 is written as
  // 1.0, which keeps it a float in the text.
  EXPECT_EQ(text,
            R"({"task_name":"t","state":0,"failure_count":0,"last_failure_at":null,)"
            R"("opened_at":null,"half_open_at":null,"threshold":5,"window_ms":60000,)"
            R"("cooldown_ms":300000,"half_open_max_probes":3,)"
            R"("half_open_success_rate":1.0,"half_open_probe_count":0,)"
            R"("half_open_success_count":0,"half_open_failure_count":0})");
  EXPECT_EQ(decode_ok<CircuitBreakerState>(text), *fresh);

  CircuitBreakerState busy = *fresh;
  busy.state = 2;
  // A negative instant must survive as a value of its own and not be taken for an unset one.
  busy.half_open_at = -1;
  // 0.8 has no exact binary form, so the equality below holds only if enough digits are written to
  // read back the same double.
  busy.half_open_success_rate = 0.8;
  busy.half_open_probe_count = 2;
  EXPECT_EQ(decode_ok<CircuitBreakerState>(json::encode(busy)), busy);
}

TEST(RecordsCircuitBreaker, SuccessRateForms) {
  std::string doc(kNineKeys);
  // Removing the closing brace lets each case append one more key and close the object again.
  doc.pop_back();
  auto from_int = decode_ok<CircuitBreakerState>(doc + R"(,"half_open_success_rate":1})");
  EXPECT_EQ(from_int.half_open_success_rate, 1.0);
  EXPECT_NE(json::encode(from_int).find(R"("half_open_success_rate":1.0,)"),
            std::string::npos);

  CircuitBreakerState nan_rate = from_int;
  // JSON has no NaN, so the rate is written as null. The field is not optional, so that text is
  // refused on reading: such a record can be written but not read back.
  nan_rate.half_open_success_rate = std::nan("");
  std::string written = json::encode(nan_rate);
  EXPECT_NE(written.find(R"("half_open_success_rate":null,)"), std::string::npos);
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      written, "invalid type: null, expected f64"));
}

TEST(RecordsCircuitBreaker, MissingRequiredKeysNameTheFirst) {
  // The three instants are absent here too, yet the error names `threshold`: in the object form a
  // missing optional instant is accepted, unlike in the array form.
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      R"({"task_name":"t","state":0,"failure_count":0,"window_ms":1,"cooldown_ms":1})",
      "missing field `threshold`"));
  // Many required keys are missing; the one reported is the first in the record's order, not in
  // the document's.
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      R"({"window_ms":1})", "missing field `task_name`"));
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      R"("x")", "invalid type: string \"x\", expected struct CircuitBreakerState"));
  // A default covers an absent key only. An explicit null for a probe field is a type error.
  std::string doc(kNineKeys);
  doc.pop_back();
  EXPECT_TRUE(decode_fails<CircuitBreakerState>(
      doc + R"(,"half_open_max_probes":null})", "invalid type: null, expected i32"));
}

TEST(RecordsCircuitBreaker, SuccessRateMustBeAFiniteShare) {
  // Both ends of the range are allowed.
  for (double ok : {0.0, 0.5, 1.0}) {
    EXPECT_TRUE(check_half_open_success_rate(ok).ok()) << ok;
  }
  // NaN needs its own case because it compares false with everything, so a plain test for below 0
  // or above 1 would let it pass.
  struct Case {
    double rate;
    const char* shown;
  } refused[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-0.1, "-0.1"},
      {1.5, "1.5"},
  };
  for (const auto& c : refused) {
    Status s = check_half_open_success_rate(c.rate);
    ASSERT_FALSE(s.ok()) << c.shown;
    EXPECT_EQ(s.error().kind(), ErrorKind::kConfig);
    EXPECT_EQ(s.error().message(),
              std::string("config error: circuit breaker half_open_success_rate "
                          "must be a finite number between 0 and 1, got ") +
                  c.shown);
  }
  // The factory applies the same check, so a rate of 2.0 gives a config error instead of a record.
  auto made = new_circuit_breaker_state("t", 5, 1, 1, 5, 2.0);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), ErrorKind::kConfig);
}

}  // namespace
}  // namespace tovrin
