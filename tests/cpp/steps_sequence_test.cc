// SPDX-License-Identifier: Apache-2.0
// The step sequence: replay or fresh, keyed and in-order matching, the
// divergence report, misuse refusals, sleeps, and the summary window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/steps/step_sequence.h"

namespace tovrin::steps {
namespace {

RecordedStep run(const std::string& key, std::int32_t seq, Bytes result = {}) {
  return {"j1", key, seq, StepKind::kRun, std::move(result), std::nullopt, 0};
}
RecordedStep nap(const std::string& key, std::int32_t seq,
                 std::optional<std::int64_t> wake) {
  return {"j1", key, seq, StepKind::kSleep, std::nullopt, wake, 0};
}

// One begin_run outcome as text: "memo <key>", "run <key>@<seq>" or the
// error message.
std::string begin(StepSequence& s, const std::string& name,
                  std::optional<std::string> key = std::nullopt) {
  auto d = s.begin_run(name, key);
  if (!d.ok()) return d.error().message();
  if (d->is_memoized()) return "memo " + d->step_key;
  return "run " + d->open->step_key + "@" + std::to_string(d->open->seq);
}
// Begins a fresh run step and commits it as the session would.
void run_fresh(StepSequence& s, const std::string& name,
               std::optional<std::string> key = std::nullopt) {
  auto d = s.begin_run(name, key);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->open);
  ASSERT_TRUE(s.check_commit(*d->open).ok());
  s.count_commit(0);
}

TEST(StepSequenceTest, FreshStepsTakeSeqsInCommitOrder) {
  StepSequence s("j1", {});
  for (int i = 0; i < 3; ++i) {
    auto d = s.begin_run("fetch", std::nullopt);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->open->step_key, "fetch#" + std::to_string(i));
    EXPECT_EQ(d->open->seq, i);
    ASSERT_TRUE(s.check_commit(*d->open).ok());
    s.count_commit(2);
  }
  // A keyed step is appended after everything counted so far.
  EXPECT_EQ(begin(s, "charge", "o1"), "run charge:o1@3");
  EXPECT_EQ(s.total_bytes(), 6u);
}

TEST(StepSequenceTest, ReplaysKeyedByKeyAndUnkeyedInOrder) {
  const std::vector<RecordedStep> rec = {run("fetch#0", 0, Bytes{1}),
                                         run("charge:order-1", 1, Bytes{2}),
                                         run("fetch#1", 2)};
  {
    StepSequence s("j1", rec);
    EXPECT_EQ(begin(s, "fetch"), "memo fetch#0");
    EXPECT_EQ(begin(s, "charge", "order-1"), "memo charge:order-1");
    EXPECT_EQ(begin(s, "fetch"), "memo fetch#1");
    EXPECT_TRUE(s.unreplayed().empty());
    EXPECT_EQ(begin(s, "fetch"), "run fetch#2@3");
  }
  {
    // The keyed step first: found by key; the cursor then skips it.
    StepSequence s("j1", rec);
    EXPECT_EQ(begin(s, "charge", "order-1"), "memo charge:order-1");
    auto d = s.begin_run("fetch", std::nullopt);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->memoized, Bytes{1});
    EXPECT_EQ(begin(s, "fetch"), "memo fetch#1");
  }
  {
    // A keyed step never recorded is fresh while unkeyed ones wait.
    StepSequence s("j1", rec);
    EXPECT_EQ(begin(s, "refund", "r1"), "run refund:r1@3");
    EXPECT_EQ(s.unreplayed(),
              (std::vector<std::string>{"fetch#0", "charge:order-1", "fetch#1"}));
  }
}

TEST(StepSequenceTest, DivergenceNamesBothSequences) {
  const std::string tail =
      "\nA memoized result would answer a different question than the step "
      "asking for it. Drain or dead-letter this task's in-flight jobs before "
      "deploying a change to its step sequence.";
  {
    StepSequence s("j1", {run("fetch#0", 0), run("save#0", 1)});
    auto d = s.begin_run("load", std::nullopt);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is(ErrorKind::kStepSequenceChanged));
    EXPECT_EQ(d.error().message(),
              "step sequence changed for job j1 at position 0\n"
              "  recorded: fetch#0, save#0\n"
              "  running:  load#0\n"
              "  step 0 was 'fetch#0', now 'load#0'" + tail);
    // The refused key stays used and counted as run; the occurrence not.
    EXPECT_EQ(s.ran(), std::vector<std::string>{"load#0"});
    EXPECT_FALSE(s.open_step());
  }
  {
    StepSequence s("j1", {run("fetch#0", 0)});
    auto d = s.sleep(std::string("fetch"), std::nullopt, 0);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(),
              "step sequence changed for job j1 at position 0\n"
              "  recorded: fetch#0\n"
              "  running:  fetch#0\n"
              "  step 0 was 'fetch#0' as a run step, now 'fetch#0' as a "
              "sleep step" + tail);
  }
  {
    // A keyed step recorded with another kind diverges at its position.
    StepSequence s("j1", {run("a#0", 0), run("pay:k", 1)});
    auto d = s.sleep(std::string("pay"), std::string("k"), 0);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message().find("step 1 was 'pay:k' as a run step, now "
                                       "'pay:k' as a sleep step"),
              std::string::npos);
  }
}

TEST(StepSequenceTest, RefusesMisuse) {
  const std::string c = "config error: ";
  StepSequence s("j1", {run("done#0", 0)});
  EXPECT_EQ(begin(s, "done"), "memo done#0");
  // After a memoized step the next begins at once.
  EXPECT_EQ(begin(s, "fetch"), "run fetch#0@1");
  EXPECT_EQ(begin(s, "fetch"),
            c + "step 'fetch#1' of job j1 started while step 'fetch#0' is "
                "still uncommitted");
  // A refused name changes nothing either.
  EXPECT_EQ(begin(s, "a#b"),
            c + "step name 'a#b' contains '#', which separates a name from "
                "its key");
  ASSERT_TRUE(s.check_commit({"fetch#0", 1, StepKind::kRun}).ok());
  s.count_commit(0);
  run_fresh(s, "pay", "k");
  EXPECT_EQ(begin(s, "pay", "k"),
            c + "step key 'pay:k' was used twice in one attempt of job j1; "
                "give each keyed step a key of its own");
  // The uncommitted refusal did not count an occurrence.
  EXPECT_EQ(begin(s, "fetch"), "run fetch#1@3");
}

TEST(StepSequenceTest, CommitMustMatchTheOpenStepExactly) {
  StepSequence s("j1", {});
  auto d = s.begin_run("a", std::nullopt);
  ASSERT_TRUE(d.ok());
  const OpenStep open = *d->open;
  const std::string out_of_turn = "config error: step '";
  for (const OpenStep& wrong :
       {OpenStep{"a#1", 0, StepKind::kRun}, OpenStep{"a#0", 1, StepKind::kRun},
        OpenStep{"a#0", 0, StepKind::kSleep}}) {
    Status st = s.check_commit(wrong);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), out_of_turn + wrong.step_key +
                                        "' of job j1 was committed out of turn");
    EXPECT_EQ(s.open_step(), open);  // put back unchanged
  }
  EXPECT_TRUE(s.check_turn(open).ok());
  EXPECT_TRUE(s.check_commit(open).ok());
  EXPECT_FALSE(s.open_step());
  // A second commit of the same step is out of turn.
  EXPECT_FALSE(s.check_commit(open).ok());
}

TEST(StepSequenceTest, SleepsReplayTheirRecordedDeadline) {
  StepSequence s("j1", {nap("sleep#0", 0, 1000), nap("sleep#1", 1, 2000),
                        nap("wait#0", 2, std::nullopt)});
  // Equal to the wake time has elapsed.
  auto first = s.sleep(std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->kind, SleepDecision::Kind::kElapsed);
  EXPECT_EQ(first->wake_at, 1000);
  EXPECT_FALSE(s.open_step());
  // Still ahead: the recorded step opens again at its own seq.
  auto second = s.sleep(std::nullopt, std::nullopt, 1999);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->kind, SleepDecision::Kind::kAsleep);
  EXPECT_EQ(second->open, (OpenStep{"sleep#1", 1, StepKind::kSleep}));
  ASSERT_TRUE(s.check_commit(*second->open).ok());
  // A recorded sleep without a wake time.
  auto broken = s.sleep(std::string("wait"), std::nullopt, 0);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(),
            "step divergence on job j1 at position 2: expected a sleep step "
            "with a deadline, found 'wait#0' with none");
  // Fresh sleeps are new.
  StepSequence fresh("j1", {});
  auto n = fresh.sleep(std::nullopt, std::string("k"), 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->kind, SleepDecision::Kind::kNew);
  EXPECT_EQ(n->open, (OpenStep{"sleep:k", 0, StepKind::kSleep}));
}

TEST(StepSequenceTest, SummaryWindow) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(i));
  EXPECT_EQ(StepSequence::summary(keys, 10),
            "\xE2\x80\xA6(5 earlier), k5, k6, k7, k8, k9, k10, k11, k12, k13, "
            "k14, k15, \xE2\x80\xA6(4 more)");
  EXPECT_EQ(StepSequence::summary(keys, 2),
            "k0, k1, k2, k3, k4, k5, k6, k7, \xE2\x80\xA6(12 more)");
  EXPECT_EQ(StepSequence::summary(keys, 19),
            "\xE2\x80\xA6(14 earlier), k14, k15, k16, k17, k18, k19");
  EXPECT_EQ(StepSequence::summary({}, 0), "(none)");
  // A focus past the end counts as the last key; the largest does not
  // overflow.
  EXPECT_EQ(StepSequence::summary({"a"}, SIZE_MAX), "a");
  EXPECT_EQ(StepSequence::summary({"a", "b"}, 40), "a, b");
  // Keys are shortened in the window.
  EXPECT_EQ(StepSequence::summary({std::string(60, 'x')}, 0),
            std::string(48, 'x') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace tovrin::steps
