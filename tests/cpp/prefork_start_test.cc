// SPDX-License-Identifier: Apache-2.0
// The prefork pool's children as they start and start again: each child's
// hello is taken as it comes, so one that never says hello holds no other
// back and is named once when its bound passes, and a start whose children
// all outrun the bound starts them again; dead children are started
// again side by side; a job whose write breaks goes to another child; and
// a start-gate refusal leaves its child as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cpp/log_capture.h"
#include "tests/cpp/prefork_test_util.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::worker::prefork {
namespace {

using namespace testing;
using scheduler::JobFailure;
using scheduler::JobSuccess;
using tovrin::testing_util::eventually;

// Each test gets a folder of its own for the fake children's files.
class PreforkStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tovrin::testing_util::LogCapture::get();
    static std::atomic<int> count{0};
    dir_ = ::testing::TempDir() + "prefork-start-" + std::to_string(getpid()) +
           "-" + std::to_string(count++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // One child of the pool (the first to start) takes `word` as well; its
  // pid is written to odd_one().
  void one_child(PreforkOptions& options, const std::string& word) const {
    options.environment.push_back("FAKE_CHILD_ODD_ONE=" + odd_one());
    options.environment.push_back("FAKE_CHILD_ODD=" + word);
  }
  std::string odd_one() const { return path("odd-one"); }
  pid_t odd_pid() const {
    std::string text;
    EXPECT_TRUE(eventually([&] {
      std::ifstream(odd_one()) >> text;
      return !text.empty();
    }));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  std::string dir_;
};

std::size_t live_children(PreforkPool& pool) {
  std::size_t n = 0;
  for (const std::optional<pid_t>& pid : pool.TEST_child_pids()) n += pid ? 1 : 0;
  return n;
}

// The pool's warnings that name process `pid`.
int warnings_naming(pid_t pid) {
  int n = 0;
  const std::string name = "(pid " + std::to_string(pid) + ")";
  for (const log::Record& r :
       tovrin::testing_util::LogCapture::get().with_target(kPreforkTarget)) {
    if (r.level == log::Level::kWarn && r.message.find(name) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// One child never says hello (within the tests' long bound): the others
// serve as soon as they have said theirs, the scheduler is told of them
// only, and the pool's end does not wait for the one still starting.
TEST_F(PreforkStartTest, AChildThatNeverSaysHelloHoldsNoOtherBack) {
  PreforkOptions options = fake_pool(3, "answer");
  one_child(options, "silent");
  auto ahead = std::make_shared<scheduler::ClaimAhead>(0, 3);
  PoolRun run(std::move(options), nullptr, {}, ahead);
  const pid_t silent = odd_pid();
  // A hello reaches the child table a moment before the scheduler's count.
  ASSERT_TRUE(eventually([&] {
    return live_children(run.pool()) == 2 && ahead->down_count() == 1;
  }));
  std::vector<pid_t> served;
  for (const char* id : {"a", "b", "c", "d"}) {
    run.send(job(id));
    JobSuccess s = run.next_as<JobSuccess>();
    EXPECT_EQ(s.job_id, id);
    served.push_back(pid_of(text(s.result)));
  }
  EXPECT_EQ(std::count(served.begin(), served.end(), silent), 0);
  // All that while the silent one was still starting, not given up on.
  EXPECT_EQ(kill(silent, 0), 0);
  EXPECT_EQ(ahead->down_count(), 1u);
  const auto stopped = std::chrono::steady_clock::now();
  run.stop();
  // Well within the hello bound (a minute): the start was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kHelloBound / 2);
  EXPECT_EQ(warnings_naming(silent), 0);
  EXPECT_TRUE(no_children_left());
}

// Past its bound, the child that never said hello is named once, with its
// pid, killed and started again; the one started in its place serves.
TEST_F(PreforkStartTest, AChildPastItsHelloBoundIsNamedOnceAndReplaced) {
  PreforkOptions options = fake_pool(2, "answer");
  one_child(options, "silent");
  // Long enough for the healthy fake child's hello on a loaded sanitizer
  // build, so that only the silent one is replaced.
  options.hello_timeout = 5000ms;
  PoolRun run(std::move(options));
  const pid_t silent = odd_pid();
  ASSERT_TRUE(eventually([&] { return run.pool().restarts() >= 1; }));
  ASSERT_TRUE(eventually([&] { return live_children(run.pool()) == 2; }));
  EXPECT_EQ(warnings_naming(silent), 1);
  EXPECT_NE(kill(silent, 0), 0);  // killed and reaped
  for (const char* id : {"a", "b"}) {
    run.send(job(id));
    EXPECT_EQ(run.next_as<JobSuccess>().job_id, id);
  }
  run.stop();
  EXPECT_EQ(warnings_naming(silent), 1);
  EXPECT_TRUE(no_children_left());
}

// A start in which every child outruns the hello bound (a machine too
// loaded for the application's import, or an import that waits on
// something) starts them all again instead of ending the pool; once they
// can say hello, they serve.
TEST_F(PreforkStartTest, AStartWhoseChildrenAllOutrunTheBoundStartsThemAgain) {
  const std::string gate = path("hello-gate");
  PreforkOptions options = fake_pool(2, "answer");
  options.environment.push_back("FAKE_CHILD_HELLO_GATE=" + gate);
  options.hello_timeout = 1000ms;
  PoolRun run(std::move(options));
  ASSERT_TRUE(eventually([&] { return run.pool().restarts() >= 2; }));
  std::ofstream(gate).close();
  ASSERT_TRUE(eventually([&] { return live_children(run.pool()) == 2; }));
  run.send(job("after"));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "after");
  run.stop();
  EXPECT_TRUE(no_children_left());
}

// Children that die together are started again together: each restart
// imports beside the others instead of after the previous one's hello.
TEST_F(PreforkStartTest, DeadChildrenAreStartedAgainSideBySide) {
  const std::string gate = path("hello-gate");
  PreforkOptions options = fake_pool(3, "answer");
  options.environment.push_back("FAKE_CHILD_HELLO_GATE=" + gate);
  auto ahead = std::make_shared<scheduler::ClaimAhead>(0, 3);
  std::ofstream(gate).close();
  PoolRun run(std::move(options), nullptr, {}, ahead);
  const std::vector<pid_t> first = run.pids(3);
  ASSERT_EQ(first.size(), 3u);
  std::filesystem::remove(gate);
  const std::vector<pid_t> before = children_of_this_process();
  for (pid_t pid : first) kill(pid, SIGKILL);
  // All three are under way while none can say hello yet.
  EXPECT_TRUE(eventually([&] { return started_since(before) == 3; }));
  EXPECT_EQ(ahead->down_count(), 3u);
  std::ofstream(gate).close();
  EXPECT_TRUE(eventually([&] { return ahead->down_count() == 0; }));
  EXPECT_EQ(run.pool().restarts(), 3u);
  run.send(job("after"));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "after");
  run.stop();
  EXPECT_TRUE(no_children_left());
}

// A child whose input is closed (it died, or closed it) takes no job: the
// job, which never reached it, goes to another child (here the other one,
// or the same index once started again) instead of failing.
TEST_F(PreforkStartTest, AJobWhoseWriteBreaksGoesToAnotherChild) {
  PreforkOptions options = fake_pool(2, "hold");
  one_child(options, "deaf");
  options.stop_grace = 300ms;
  PoolRun run(std::move(options));
  run.pids(2);
  const pid_t deaf = odd_pid();
  // Its input is closed by now: a job cannot slip into its pipe first.
  ASSERT_TRUE(eventually([&] {
    std::string pid, word;
    std::ifstream(odd_one()) >> pid >> word;
    return word == "deaf";
  }));
  std::vector<std::string> held;
  for (const char* id : {"a", "b"}) {
    run.send(job(id));
    held.push_back(id);
  }
  run.wait_busy(2);
  for (const std::string& id : held) {
    run.pool().cancel(id);
    JobSuccess s = run.next_as<JobSuccess>();
    EXPECT_EQ(s.job_id, id);
    EXPECT_NE(pid_of(text(s.result)), deaf);
  }
  EXPECT_EQ(run.pool().restarts(), 1u);
  run.stop();
  for (const scheduler::JobResult& r : run.drain()) {
    EXPECT_FALSE(std::holds_alternative<JobFailure>(r))
        << std::get<JobFailure>(r).error;
  }
  EXPECT_TRUE(no_children_left());
}

// The start gate refusing a job is no broken pipe: the job goes back, and
// the child that would have run it stays as it was and runs the next one.
TEST_F(PreforkStartTest, AStartGateRefusalLeavesTheChildLive) {
  GivenBack back;
  PoolRun run(fake_pool(1, "answer"), nullptr, back.hook(), nullptr,
              [](PreforkPool& pool) {
                pool.set_may_start(
                    [](const std::string& id) { return id != "refused"; });
              });
  const pid_t child = run.pids(1).at(0);
  run.send(job("refused"));
  ASSERT_TRUE(eventually(
      [&] { return back.ids() == std::vector<std::string>{"refused"}; }));
  run.send(job("next"));
  JobSuccess s = run.next_as<JobSuccess>();
  EXPECT_EQ(s.job_id, "next");
  EXPECT_EQ(pid_of(text(s.result)), child);
  EXPECT_EQ(run.pool().restarts(), 0u);
  EXPECT_EQ(run.pool().TEST_child_pids(),
            std::vector<std::optional<pid_t>>{child});
  run.stop();
  EXPECT_TRUE(run.drain().empty());
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tovrin::worker::prefork
