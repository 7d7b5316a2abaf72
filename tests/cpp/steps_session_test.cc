// SPDX-License-Identifier: Apache-2.0
// What the step session adds over its sequence and store, on the in-memory
// store: refusals at open, the run key and idempotency keys, the close-out
// warning, the in-memory fence, and the guarded session's sticky broken
// state when an operation ends abnormally.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "core/steps/guarded_step_session.h"
#include "core/steps/memory_step_store.h"
#include "core/steps/step_session.h"
#include "tests/cpp/log_capture.h"

namespace tovrin::steps {
namespace {

// Sets just id, status and metadata, leaving the other fields at their defaults. The metadata
// matters to the run key test alone.
Job running_job(const std::string& id, std::optional<std::string> metadata = {}) {
  Job job;
  job.id = id;
  job.status = JobStatus::kRunning;
  job.metadata = std::move(metadata);
  return job;
}

class StepSessionTest : public ::testing::Test {
 protected:
  // Registers j1 with no namespace, attempt 0, owner w1 and no epoch. The store built in open()
  // names the same owner and attempt, so its commits pass the fence.
  StepSessionTest() { book_->put_job("j1", std::nullopt, 0, "w1", std::nullopt); }

  // Each call builds a new store over the same book, so a later session on the same job finds
  // whatever steps the book holds by then. Passing false for supports makes the store report that
  // it has no steps.
  Result<StepSession> open(const Job& job, bool supports = true) {
    return StepSession::open(
        std::make_unique<MemoryStepStore>(book_, "w1", 0, std::nullopt, supports),
        job, kSessionLimits);
  }

  // Shared because the session takes ownership of its store: the fixture keeps its own handle to
  // seed steps beforehand and read them back afterwards. The initializer runs before the
  // constructor body, which already uses the book.
  std::shared_ptr<MemoryStepBook> book_ = std::make_shared<MemoryStepBook>();
};

TEST_F(StepSessionTest, OpenRefusesAStoreWithoutSteps) {
  auto s = open(running_job("j1"), false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "config error: job j1 uses durable steps, which this storage "
            "backend does not implement");
}

TEST_F(StepSessionTest, RunKeyFollowsTheOrigin) {
  struct Case {
    std::optional<std::string> metadata;
    std::string run_key;
  };
  // Only a non-empty string under the origin key of a JSON object replaces the job id. An empty
  // string, a number, an array, text that is not JSON and 10000 nested brackets all fall back to
  // j1, and none of them makes open fail.
  const std::vector<Case> cases = {
      {std::nullopt, "j1"},
      {R"({"__origin_job_id":"first"})", "first"},
      {R"({"__origin_job_id":""})", "j1"},
      {R"({"__origin_job_id":7})", "j1"},
      {R"(["__origin_job_id","first"])", "j1"},
      {"not json", "j1"},
      {std::string(10000, '[') , "j1"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the case of 10000 brackets does not flood a failure message.
    SCOPED_TRACE(c.metadata.value_or("none").substr(0, 40));
    auto s = open(running_job("j1", c.metadata));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->run_key(), c.run_key);
    // Any text, valid step key or not.
    EXPECT_EQ(s->idempotency_key("no#such:key"), c.run_key + ":no#such:key");
    // The step's own idempotency key is the run key, a colon and the derived step key: with origin
    // "first" it is first:fetch#0.
    auto begun = s->begin_run("fetch", std::nullopt);
    ASSERT_TRUE(begun.ok());
    EXPECT_EQ(begun->idempotency_key, c.run_key + ":fetch#0");
  }
}

TEST_F(StepSessionTest, CloseAttemptWarnsOfStepsNotReplayed) {
  auto& capture = testing_util::LogCapture::get();
  book_->set_steps("j1", {{"j1", "a#0", 0, StepKind::kRun, Bytes{}, {}, 0},
                          {"j1", "b:k", 1, StepKind::kRun, Bytes{}, {}, 0},
                          {"j1", "c#0", 2, StepKind::kRun, Bytes{}, {}, 0}});
  const std::string target(kSessionLogTarget);
  // The capture may already hold records for this target, so the test compares against this count
  // instead of expecting exactly one.
  const std::size_t before = capture.with_target(target).size();
  auto s = open(running_job("j1"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->begin_run("b", std::string("k")).ok());
  // This step is fresh and never committed. It still appears in the warning as z:new among the
  // steps that ran, but it adds nothing to the book, so the next session again loads three steps.
  ASSERT_TRUE(s->begin_run("z", std::string("new")).ok());
  s->close_attempt();
  auto records = capture.with_target(target);
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().level, log::Level::kWarn);
  EXPECT_EQ(records.back().message,
            "job j1 has 2, recorded step(s) its code no longer runs: [a#0, "
            "c#0]. Recorded: [a#0, b:k, c#0]; this attempt ran: [b:k, z:new].");
  // Everything replayed: silence, and the session stays usable.
  auto all = open(running_job("j1"));
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(all->begin_run("a", std::nullopt).ok());
  ASSERT_TRUE(all->begin_run("b", std::string("k")).ok());
  ASSERT_TRUE(all->begin_run("c", std::nullopt).ok());
  all->close_attempt();
  EXPECT_EQ(capture.with_target(target).size(), before + 1);
  EXPECT_TRUE(all->begin_run("d", std::nullopt).ok());
}

TEST_F(StepSessionTest, MemoryFenceFollowsOwnerAttemptEpochAndNamespace) {
  // The job's claim is namespace ns, attempt 2, owner w1 and epoch 77; the cases below are
  // measured against these values.
  book_->put_job("e", std::string("ns"), 2, "w1", 77);
  const StepCommit commit{"e", "a#0", Bytes{1}, 0, StepKind::kRun};
  struct Case {
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> ns;
    bool holds;
  };
  // A wrong owner, attempt, epoch or namespace loses the claim. A store that carries no epoch is
  // still accepted although the job has 77.
  const std::vector<Case> cases = {
      {"w2", 2, 77, std::nullopt, false},  {"w1", 1, 77, std::nullopt, false},
      {"w1", 2, 78, std::nullopt, false},  {"w1", 2, 77, "other", false},
      {"w1", 2, std::nullopt, "ns", true}, {"w1", 2, 77, "ns", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + std::to_string(c.attempt));
    MemoryStepStore store(book_, c.owner, c.attempt, c.epoch);
    // Both accepted cases commit the same a#0 into the one book, so the check is that no error
    // comes back; the returned bool is not looked at.
    auto r = store.commit_step(commit, {}, c.ns);
    if (c.holds) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "execution claim lost for job e");
    }
  }
  // A job the book does not know is answered as a lost claim too, not as a separate kind of error.
  MemoryStepStore missing(book_, "w1", 0);
  EXPECT_TRUE(missing.commit_step({"nope", "a#0", Bytes{}, 0, StepKind::kRun},
                                  {}, std::nullopt)
                  .error()
                  .is_claim_lost());
}

// A store whose commits throw, standing in for a fault inside an operation.
class ThrowingStore final : public StepStore {
 public:
  // Has to be true, or open would refuse the store before any commit could throw.
  bool supports_steps() const override { return true; }
  Result<std::vector<RecordedStep>> load_steps(
      const std::string&, const std::optional<std::string>&) override {
    // With nothing recorded, step "a" begins fresh and stays open, which is what lets the test
    // reach commit.
    return std::vector<RecordedStep>{};
  }
  Result<bool> commit_step(const StepCommit&, const StepLimits&,
                           const std::optional<std::string>&) override {
    throw std::runtime_error("disk on fire");
  }
  Result<SleepOutcome> commit_sleep(const StepCommit&, std::int64_t,
                                    const StepLimits&,
                                    const std::optional<std::string>&) override {
    return SleepOutcome{false, 0};
  }
};

TEST_F(StepSessionTest, AGuardedSessionBreaksForGoodOnAnAbnormalEnd) {
  auto opened = StepSession::open(std::make_unique<ThrowingStore>(),
                                  running_job("j1"), kSessionLimits);
  ASSERT_TRUE(opened.ok());
  GuardedStepSession g(std::move(opened).value());
  auto begun = g.begin_run("a", std::nullopt);
  ASSERT_TRUE(begun.ok());
  // A refusal is an answer, not a break.
  EXPECT_FALSE(g.begin_run("b", std::nullopt).ok());
  EXPECT_FALSE(g.is_broken());
  // The store's exception does not escape the guard: it becomes a kUnavailable error with a fixed
  // message, without the exception's own text. From here on each call that returns a result gives
  // that same message.
  auto thrown = g.commit(*begun->decision.open, Bytes{1});
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "step session is poisoned");
  EXPECT_TRUE(thrown.error().is(ErrorKind::kUnavailable));
  EXPECT_TRUE(g.is_broken());
  EXPECT_EQ(g.begin_run("c", std::nullopt).error().message(),
            "step session is poisoned");
  EXPECT_EQ(g.run_key().error().message(), "step session is poisoned");
  EXPECT_EQ(g.sleep(std::nullopt, std::nullopt, 1, 0).error().message(),
            "step session is poisoned");
  g.finish();  // does nothing, never fails
}

TEST_F(StepSessionTest, AGuardedSessionServesManyThreads) {
  auto opened = open(running_job("j1"));
  ASSERT_TRUE(opened.ok());
  GuardedStepSession g(std::move(opened).value());
  EXPECT_EQ(g.run_key().value(), "j1");
  EXPECT_EQ(g.idempotency_key("x").value(), "j1:x");
  // Threads race to begin and commit keyed steps; every step lands once and
  // the record stays contiguous whatever the interleaving.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Begin and commit are separate calls, so another thread can try to begin between them. A
    // refused key is not retried, hence the number of recorded steps varies from run to run, up to
    // 4 × 25 = 100.
    threads.emplace_back([&g, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread and index make each key unique, such as 2-17, so a refusal cannot come from a key
        // used twice.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        auto begun = g.begin_run("k", key);
        if (begun.ok()) {
          EXPECT_TRUE(g.commit(*begun->decision.open, Bytes{1}).ok());
        } else {
          // Another thread's step was open: refused, nothing recorded.
          EXPECT_NE(begun.error().message().find("still uncommitted"),
                    std::string::npos);
        }
      }
    });
  }
  // All threads must have ended before the book is read, or commits could still be missing from
  // it.
  for (std::thread& t : threads) t.join();
  const auto steps = book_->load("j1", std::nullopt);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A refused begin must not use up a position: the step at index i has seq i, with no gaps or
    // repeats.
    EXPECT_EQ(steps[i].seq, static_cast<std::int32_t>(i));
  }
  // Never empty: the first begin to get through finds no step open, so at least one commit lands.
  // Without this check the loop above would pass on an empty record.
  EXPECT_FALSE(steps.empty());
  g.finish();
}

}  // namespace
}  // namespace tovrin::steps
