// SPDX-License-Identifier: Apache-2.0
// The step snapshot codec: round trips that keep order, result presence
// and awkward keys, the exact byte layout, and a table of malformed
// snapshots that must each give their error and never crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/steps/step_snapshot.h"

namespace tovrin::steps {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

RecordedStep recorded_run(std::string key, std::int32_t seq, std::optional<Bytes> r) {
  return {"j1", std::move(key), seq, StepKind::kRun, std::move(r),
          std::nullopt, 1700000000000 + seq};
}

TEST(StepSnapshotTest, EncodesTheDocumentedLayout) {
  EXPECT_EQ(text(step_snapshot::encode({})), "[]\n");
  const Bytes snap = step_snapshot::encode(
      {recorded_run("a#0", 0, Bytes{'x', 'y', 'z'}),
       {"j1", "nap#0", 1, StepKind::kSleep, std::nullopt, -5, 7},
       recorded_run("b#0", 2, Bytes{})});
  EXPECT_EQ(text(snap),
            "[{\"seq\":0,\"step_key\":\"a#0\",\"kind\":\"run\",\"result_len\":3,"
            "\"wake_at\":null,\"created_at\":1700000000000},"
            "{\"seq\":1,\"step_key\":\"nap#0\",\"kind\":\"sleep\",\"result_len\":"
            "null,\"wake_at\":-5,\"created_at\":7},"
            "{\"seq\":2,\"step_key\":\"b#0\",\"kind\":\"run\",\"result_len\":0,"
            "\"wake_at\":null,\"created_at\":1700000000002}]\nxyz");
}

TEST(StepSnapshotTest, RoundTripsKeepOrderPresenceAndKeys) {
  const std::vector<std::vector<RecordedStep>> cases = {
      {},
      // Out of seq order stays out of order, in metadata and body alike.
      {recorded_run("second", 1, Bytes{2, 2}), recorded_run("first", 0, Bytes{1})},
      // An empty result stays present; a sleep has none.
      {recorded_run("empty", 0, Bytes{}),
       {"j1", "s#0", 1, StepKind::kSleep, std::nullopt, 99, 3}},
      // Keys with a newline, quotes and non-ASCII; results with newlines.
      {recorded_run("k:\n\"quoted\"\\ \xE2\x82\xAC", 0, Bytes{'\n', 0, '\n'}),
       recorded_run("x", 1, Bytes(70000, 0xAB))},
      {{"j1", "edge", 2147483647, StepKind::kSleep, std::nullopt,
        -9223372036854775807 - 1, 9223372036854775807}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes snap = step_snapshot::encode(cases[i]);
    auto back = step_snapshot::decode(
        "j1", std::string_view(reinterpret_cast<const char*>(snap.data()),
                               snap.size()));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, cases[i]);
  }
  // The job id of every decoded step is the one given to the decoder.
  auto other = step_snapshot::decode("j9", text(step_snapshot::encode(
                                               {recorded_run("a", 0, Bytes{1})})));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)[0].job_id, "j9");
}

TEST(StepSnapshotTest, MalformedSnapshotsAreRefusedWithTheirReason) {
  const std::string p = "the step snapshot for job j1 ";
  const std::string bad = p + "has an unreadable metadata line: ";
  const std::string e35 =
      "{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":3,"
      "\"created_at\":0},{\"seq\":1,\"step_key\":\"b\",\"kind\":\"run\","
      "\"result_len\":5,\"created_at\":0}";
  struct Case {
    std::string input;
    std::string want;  // the full message, or its start when ending in "*"
  };
  const std::vector<Case> cases = {
      {"", p + "has no metadata line"},
      {"[]", p + "has no metadata line"},
      {"[]\n", ""},  // fine: no steps
      {"\n", bad + "EOF while parsing a value at line 1 column 0"},
      {"{}\n", bad + "invalid type: map, expected a sequence at line 1 column 0"},
      {"[1]\n", bad + "invalid type: integer `1`, expected struct SnapshotEntry*"},
      {"[{\"seq\":0}]\n", bad + "missing field `step_key`*"},
      {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"walk\",\"created_at\":0}]\n",
       bad + "unknown variant `walk`, expected `run` or `sleep` at line 1 column 38"},
      {"[{\"seq\":2147483648,\"step_key\":\"a\",\"kind\":\"run\",\"created_at\":0}]\n",
       bad + "invalid value: integer `2147483648`, expected i32*"},
      {"[{\"seq\":0,\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"created_at\":0}]\n",
       bad + "duplicate field `seq`*"},
      {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":-1,"
       "\"created_at\":0}]\n",
       bad + "invalid value: integer `-1`, expected usize*"},
      {"[] x\n", bad + "trailing characters*"},
      // Deep nesting, read or skipped, ends in an error, never in a crash.
      {"[" + std::string(200, '[') + "\n",
       bad + "invalid type: sequence, expected i32 at line 1 column 2"},
      {"[{\"x\":" + std::string(100000, '[') + "\n", bad + "*"},
      {"[" + e35 + "]\nabcdefg", p + "is truncated at step b (4 of 5 bytes)"},
      {"[" + e35 + "]\nabcdefghi", p + "carries 1 byte(s) no step claims"},
      {"[" + e35 + "]\nabcdefgh", ""},
      {"[]\nZ", p + "carries 1 byte(s) no step claims"},
      // A huge claimed length is checked against the bytes at hand.
      {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":"
       "18446744073709551615,\"created_at\":0}]\nab",
       p + "is truncated at step a (2 of 18446744073709551615 bytes)"},
      // Unknown keys are ignored; null and missing optional fields alike.
      {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"sleep\",\"extra\":[1,{}],"
       "\"wake_at\":null,\"created_at\":0}]\n",
       ""},
      {std::string("[\xFF]\n"), bad + "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    auto r = step_snapshot::decode("j1", c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::kUnavailable));
    if (c.want.back() == '*') {
      const std::string head = c.want.substr(0, c.want.size() - 1);
      EXPECT_EQ(r.error().message().substr(0, head.size()), head)
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Every cut and every single-byte change of a valid snapshot decodes or is
// refused as unavailable; none crashes or reads past the input.
TEST(StepSnapshotTest, EveryCutAndByteChangeIsHandled) {
  const Bytes snap = step_snapshot::encode(
      {recorded_run("a#0", 0, Bytes{'x', '\n', 'z'}),
       {"j1", "n:\"k\"", 1, StepKind::kSleep, std::nullopt, 42, 7},
       recorded_run("b#0", 2, Bytes{})});
  const std::string whole = text(snap);
  auto check = [](const std::string& input) {
    auto r = step_snapshot::decode("j1", input);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(ErrorKind::kUnavailable));
    }
  };
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    check(whole.substr(0, cut));
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (const char c : {'\0', '\n', '"', '[', '}', '9', '-', '\xFF'}) {
      std::string changed = whole;
      changed[i] = c;
      check(changed);
    }
  }
}

}  // namespace
}  // namespace tovrin::steps
