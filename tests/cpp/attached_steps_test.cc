// SPDX-License-Identifier: Apache-2.0
// Attached steps: building from a dispatch frame, the session guard
// (no step store, another job or attempt), replay from the shipped
// snapshot, what each commit relays, and how every kind of acknowledgement
// and relay failure is read.
#include <gtest/gtest.h>

#include <optional>

#include "core/protocol/scheduler_message.h"
#include "core/steps/attached_steps.h"
#include "core/steps/step_snapshot.h"

namespace tovrin::steps {
namespace {

// Exercises AttachedSteps against a scripted relay, so no scheduler is needed. A test builds a
// dispatch frame and usually an encoded snapshot, opens a session for job j at attempt 2, then
// runs, commits or sleeps through it. Steps found in the snapshot are answered from it; new ones
// reach ScriptedRelay::commit, which records them as a Call and hands back the next scripted
// answer. Answers therefore have to be queued before the session call that uses them.
struct Call {
  std::string job_id;
  std::int32_t seq;
  std::string step_key;
  StepKind kind;
  std::optional<std::int64_t> wake_at;
  Bytes result;
};

// Answers each commit with the next scripted answer, recording the call.
class ScriptedRelay : public StepRelay {
 public:
  std::vector<RelayAck> answers;
  // When set, the relay itself fails with this text.
  std::optional<std::string> fail;
  std::vector<Call> calls;

  // The call is recorded before `fail` is looked at, so a failing relay still leaves its trace in
  // `calls`. With `fail` unset an answer must be queued, because front() on an empty vector is
  // undefined.
  Result<RelayAck> commit(const std::string& job_id, std::int32_t seq,
                          const std::string& step_key, StepKind kind,
                          std::optional<std::int64_t> wake_at,
                          const Bytes& result) override {
    calls.push_back({job_id, seq, step_key, kind, wake_at, result});
    if (fail) return CoreError::unavailable(*fail);
    RelayAck next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
};

// The attempt travels in the job's retry_count, which is the number the session guard later
// compares with the caller's attempt.
std::string job_frame(const std::string& id, std::int32_t attempt) {
  Job job;
  job.id = id;
  job.task_name = "t";
  job.queue = "default";
  job.retry_count = attempt;
  return protocol::SchedulerMessage::job_from_record(job, {}, std::string("L"))
      .to_json();
}

std::shared_ptr<const Bytes> snapshot_of(std::vector<RecordedStep> steps) {
  return std::make_shared<const Bytes>(step_snapshot::encode(steps));
}

// Fixed to job j, attempt 2, so tests vary only the snapshot and whether a step store is offered.
// Creation is expected to succeed even with `supported` false or unreadable snapshot bytes; those
// refusals come from open_step_session.
AttachedSteps make(std::shared_ptr<ScriptedRelay> relay,
                   std::shared_ptr<const Bytes> snapshot, bool supported = true) {
  auto made = AttachedSteps::create(relay, job_frame("j", 2), std::move(snapshot),
                                    supported);
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

TEST(AttachedStepsTest, OnlyTheJobsOwnDispatchFrameBuildsIt) {
  auto relay = std::make_shared<ScriptedRelay>();
  auto bad = AttachedSteps::create(relay, "{not json", nullptr, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with(
      "the dispatch frame could not be read back: "));
  auto control = AttachedSteps::create(
      relay, protocol::SchedulerMessage(protocol::SchedulerMessage::Shutdown{}).to_json(),
      nullptr, true);
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().message(),
            "durable steps need the job's own dispatch frame, not a control frame");
}

TEST(AttachedStepsTest, SessionsOpenOnlyForTheDispatchAndAStepStore) {
  auto relay = std::make_shared<ScriptedRelay>();
  auto one_step = snapshot_of({{"j", "fetch#0", 0, StepKind::kRun, Bytes{'r'}, {}, 0}});
  // Job and attempt both match here, so the missing step store is the only ground for refusal.
  auto refused = make(relay, one_step, false).open_step_session("j", 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(refused.error().message(),
            "job j uses durable steps, but the scheduler this executor is "
            "attached to offers no step store");

  AttachedSteps steps = make(relay, one_step);
  // Each pair gets one half wrong: the first has another id with the right attempt, the second the
  // right id with attempt 1. A guard that compared only one of the two would let one pair through.
  for (auto [id, attempt] : {std::pair<std::string, int>{"other", 2}, {"j", 1}}) {
    auto wrong = steps.open_step_session(id, attempt);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::kClaimLost);
    // "job" appears twice because the claim-lost text already ends in "for job " and the detail
    // put after it starts with its own "job".
    EXPECT_EQ(wrong.error().message(),
              "execution claim lost for job job " + id + " attempt " +
                  std::to_string(attempt) +
                  " is not the dispatch this executor is running (job j "
                  "attempt 2)");
  }

  // The only recorded step has sequence 1, so position 0 is missing. Recorded sequences have to
  // run from 0 without a gap.
  auto holey = make(relay, snapshot_of({{"j", "b#0", 1, StepKind::kRun, Bytes{}, {}, 0}}));
  EXPECT_FALSE(holey.open_step_session("j", 2).ok());
  auto garbled = make(relay, std::make_shared<const Bytes>(Bytes{'x'}));
  auto g = garbled.open_step_session("j", 2);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind(), ErrorKind::kUnavailable);
}

TEST(AttachedStepsTest, RecordedStepsReplayAndNewOnesAreRelayed) {
  auto relay = std::make_shared<ScriptedRelay>();
  // The recorded steps take sequences 0 and 1, and the recorded sleep is due at 1000.
  auto snapshot = snapshot_of({{"j", "fetch#0", 0, StepKind::kRun, Bytes{'r'}, {}, 0},
                               {"j", "nap#0", 1, StepKind::kSleep, {}, 1000, 0}});
  auto session = make(relay, snapshot).open_step_session("j", 2);
  ASSERT_TRUE(session.ok()) << session.error().message();
  // The name "fetch" finds the recorded key "fetch#0", so the stored bytes come back as the
  // memoized result and nothing needs running.
  auto replayed = session->begin_run("fetch", std::nullopt);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed->decision.memoized, Bytes{'r'});
  // The recorded deadline of 1000 wins over the 5000 asked for now. At time 2000 it has passed, so
  // the sleep counts as elapsed; had 5000 been used, it would still be pending.
  auto slept = session->sleep(std::string("nap"), std::nullopt, 5000, 2000);
  ASSERT_TRUE(slept.ok()) << slept.error().message();
  EXPECT_TRUE(slept->elapsed);
  EXPECT_TRUE(relay->calls.empty());

  // The second flag says the step was already recorded, and it comes back as the value of a
  // successful commit.
  relay->answers.push_back(RelayAck{true, true, {}, {}, {}});
  auto fresh = session->begin_run("store", std::nullopt);
  ASSERT_TRUE(fresh.ok());
  auto already = session->commit(*fresh->decision.open, Bytes{'v'});
  ASSERT_TRUE(already.ok()) << already.error().message();
  EXPECT_TRUE(*already);
  ASSERT_EQ(relay->calls.size(), 1u);
  // Replayed steps keep their places in the count: 0 and 1 came from the snapshot, so the first
  // new step is relayed as 2.
  EXPECT_EQ(relay->calls[0].seq, 2);
  EXPECT_EQ(relay->calls[0].kind, StepKind::kRun);
  EXPECT_FALSE(relay->calls[0].wake_at.has_value());
  EXPECT_EQ(relay->calls[0].result, Bytes{'v'});

  // The acknowledged deadline differs from the requested one on purpose: 8000 is sent, 9000 comes
  // back, and the session must report 9000.
  relay->answers.push_back(RelayAck{true, false, 9000, {}, {}});
  auto nap = session->sleep(std::string("later"), std::nullopt, 8000, 2000);
  ASSERT_TRUE(nap.ok()) << nap.error().message();
  EXPECT_EQ(nap->wake_at, 9000);
  EXPECT_EQ(relay->calls[1].kind, StepKind::kSleep);
  EXPECT_EQ(relay->calls[1].wake_at, 8000);
  EXPECT_TRUE(relay->calls[1].result.empty());
}

TEST(AttachedStepsTest, RefusalsAndRelayFailuresAreReadByKind) {
  struct Case {
    RelayAck answer;
    std::optional<std::string> fail;
    bool sleep;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({RelayAck{false, false, {}, std::string("busy"), {}}, {}, false,
                   ErrorKind::kUnavailable, "busy"});
  // No refusal text is given, so the message is built from the job's id; the kind "superseded"
  // alone turns the refusal into a lost claim.
  cases.push_back({RelayAck{false, false, {}, {}, std::string("superseded")}, {}, false,
                   ErrorKind::kClaimLost, "execution claim lost for job j"});
  cases.push_back({RelayAck{false, false, {}, std::string("no"), std::string("permanent")},
                   {}, false, ErrorKind::kPermanent, "no"});
  // A kind that is not recognised falls back to unavailable, and the absent text is replaced by a
  // fixed sentence.
  cases.push_back({RelayAck{false, false, {}, {}, std::string("odd")}, {}, false,
                   ErrorKind::kUnavailable,
                   "a step commit for job j was refused without saying why"});
  cases.push_back({RelayAck{}, std::string("relay broke"), false,
                   ErrorKind::kUnavailable, "relay broke"});
  // Accepted, yet without a wake time. A sleep needs the acknowledged deadline, so this is an
  // error rather than a fallback to the requested 5000.
  cases.push_back({RelayAck{true, false, {}, {}, {}}, {}, true, ErrorKind::kUnavailable,
                   "the sleep of job j was acknowledged without a deadline"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto relay = std::make_shared<ScriptedRelay>();
    // Queued even when `fail` is set; commit then returns before taking it, and it stays unused.
    relay->answers.push_back(c.answer);
    relay->fail = c.fail;
    // A null snapshot acts as one with no recorded steps: the session opens, and the first step is
    // new and has to be relayed.
    auto session = make(relay, nullptr).open_step_session("j", 2);
    ASSERT_TRUE(session.ok());
    // sleep and commit succeed with different types, so only the error is carried out of the
    // branches.
    std::optional<CoreError> failure;
    if (c.sleep) {
      auto r = session->sleep(std::string("nap"), std::nullopt, 5000, 1000);
      if (!r.ok()) failure = r.error();
    } else {
      auto begun = session->begin_run("a", std::nullopt);
      ASSERT_TRUE(begun.ok());
      auto r = session->commit(*begun->decision.open, Bytes{});
      if (!r.ok()) failure = r.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_EQ(failure->message(), c.message);
  }
}

}  // namespace
}  // namespace tovrin::steps
