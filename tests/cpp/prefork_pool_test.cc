// SPDX-License-Identifier: Apache-2.0
// The prefork pool against the fake child: dispatch and child choice,
// answers matched to the slot's job and lease, one outcome per job when a
// child dies, times out or garbles its output, cancels routed to the running
// child, restarts, and a shutdown that joins everything and leaves no child
// behind, gives back what no child started, ends by the worker's stop
// deadline and takes idle children's closed output for no error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/protocol/frames.h"
#include "core/scheduler/in_flight.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/prefork_test_util.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::worker::prefork {
namespace {

using namespace testing;
using scheduler::JobCancelled;
using scheduler::JobFailure;
using scheduler::JobSuccess;

// Installs the log capture before the pool logs anything.
class PreforkPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { tovrin::testing_util::LogCapture::get(); }
};

bool logged(const std::string& target, const std::string& message) {
  for (const log::Record& r :
       tovrin::testing_util::LogCapture::get().with_target(target)) {
    if (r.message == message) return true;
  }
  return false;
}

// Waits until the line is logged: it follows an answer from the child.
bool eventually_logged(const std::string& target, const std::string& message) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logged(target, message)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(PreforkPoolTest, RunsJobsWithTheirLeaseAndCountersOnAFreeChild) {
  auto leases = std::make_shared<scheduler::LeaseTable>();
  leases->insert("j1", "LEASE-1");
  PoolRun run(fake_pool(2, "answer"), leases);
  run.send(job("j1", 0, 2, 4));
  JobSuccess s = run.next_as<JobSuccess>();
  EXPECT_EQ(s.job_id, "j1");
  EXPECT_EQ(s.task_name, "t.j1");
  const std::string result = text(s.result);
  EXPECT_NE(result.find("\"retry_count\":2,\"max_retries\":4"),
            std::string::npos)
      << result;
  EXPECT_NE(result.find("\"lease\":\"LEASE-1\""), std::string::npos) << result;
  // A job without a table entry goes without a lease and is answered too.
  run.send(job("j2"));
  s = run.next_as<JobSuccess>();
  EXPECT_EQ(s.job_id, "j2");
  EXPECT_EQ(text(s.result).find("lease"), std::string::npos);
}

TEST_F(PreforkPoolTest, ChoosesTheLowestFreeChildAndRoutesCancelsToIt) {
  PoolRun run(fake_pool(2, "hold"));
  const std::vector<pid_t> pids = run.pids(2);
  ASSERT_EQ(pids.size(), 2u);
  run.send(job("a"));
  run.send(job("b"));
  // Each child holds its job until the job's cancel arrives.
  run.wait_busy(2);
  run.pool().cancel("b");
  JobSuccess b = run.next_as<JobSuccess>();
  EXPECT_EQ(b.job_id, "b");
  EXPECT_EQ(pid_of(text(b.result)), pids[1]);
  run.pool().cancel("nobody-runs-this");  // dropped without effect
  run.send(job("c"));  // child 1 is free again, child 0 still holds a
  run.wait_busy(2);
  run.pool().cancel("c");
  JobSuccess c = run.next_as<JobSuccess>();
  EXPECT_EQ(c.job_id, "c");
  EXPECT_EQ(pid_of(text(c.result)), pids[1]);
  run.pool().cancel("a");
  JobSuccess a = run.next_as<JobSuccess>();
  EXPECT_EQ(pid_of(text(a.result)), pids[0]);
  run.send(job("d"));
  run.wait_busy(1);
  run.pool().cancel("d");
  EXPECT_EQ(pid_of(text(run.next_as<JobSuccess>().result)), pids[0]);
}

TEST_F(PreforkPoolTest, ACancelledAnswerBecomesCancelled) {
  PoolRun run(fake_pool(1, "hold,cancelled"));
  run.send(job("a"));
  run.wait_busy(1);
  run.pool().cancel("a");
  EXPECT_EQ(run.next_as<JobCancelled>().job_id, "a");
}

TEST_F(PreforkPoolTest, AJobBeyondTheFreeChildrenIsRefusedNotOverwritten) {
  PoolRun run(fake_pool(1, "hold"));
  run.send(job("a"));
  run.send(job("b", 0, 3, 5));
  JobFailure f = run.next_as<JobFailure>();
  EXPECT_EQ(f.job_id, "b");
  EXPECT_EQ(f.error,
            "no prefork child is free to run job b (1 of 1 children running, 1 "
            "busy)");
  EXPECT_TRUE(f.should_retry);
  EXPECT_EQ(f.retry_count, 3);
  EXPECT_EQ(f.max_retries, 5);
  // The running job was not disturbed.
  run.wait_busy(1);
  run.pool().cancel("a");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
}

TEST_F(PreforkPoolTest,
       WaitingJobsRunNextCancelInPlaceOrAreGivenBackUnreported) {
  auto given = sync::bounded_channel<std::string>(16);
  PreforkOptions options = fake_pool(1, "hold");
  options.buffered_jobs = 4;
  PoolRun run(
      std::move(options), nullptr,
      GiveBack::Many([tx = given->sender](std::span<const std::string> ids) {
        for (const std::string& id : ids) tx.try_send(id).ignore_error();
      }));
  run.pids(1);  // a job that finds no child up goes back after a second
  auto given_back = [&] {
    auto r = given->receiver.recv_for(kOutcomeBound);
    return r.ok() ? std::move(r).value() : std::string("(nothing)");
  };
  run.send(job("a"));
  run.send(job("c"));
  run.wait_busy(1);
  run.wait_buffered(1);    // c waits
  run.pool().cancel("c");  // never started: cancelled where it waits
  EXPECT_EQ(run.next_as<JobCancelled>().job_id, "c");
  // Sent after c has been seen waiting: its quarter of the timeout may
  // pass before any look at the buffer on a loaded machine.
  run.send(job("b", 400));  // given back after a quarter of its timeout
  EXPECT_EQ(given_back(), "b");
  run.send(job("d"));
  run.pool().cancel("a");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  // d waited for the child's answer, then ran on it.
  run.wait_busy(1);
  run.pool().cancel("d");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "d");
  run.send(job("e"));
  run.wait_busy(1);
  run.send(job("f"));
  run.wait_buffered(1);
  run.stop();  // f goes back at once; e is ended by the shutdown
  EXPECT_EQ(given_back(), "f");
  for (const scheduler::JobResult& r : run.drain()) {
    EXPECT_NE(scheduler::job_id_of(r), "b");
    EXPECT_NE(scheduler::job_id_of(r), "f");
  }
}

// A worker's pool with its buffer full gives a job no child can start back
// to the scheduler rather than charging it a failed attempt.
TEST_F(PreforkPoolTest, AJobBeyondAFullBufferIsGivenBackUncharged) {
  GivenBack given;
  PreforkOptions options = fake_pool(1, "hold");
  options.buffered_jobs = 1;
  PoolRun run(std::move(options), nullptr, given.hook());
  run.pids(1);
  run.send(job("a"));
  run.wait_busy(1);
  run.send(job("b"));
  run.wait_buffered(1);
  run.send(job("c"));
  ASSERT_TRUE(tovrin::testing_util::eventually(
      [&] { return given.ids() == std::vector<std::string>{"c"}; }));
  run.pool().cancel("a");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  run.wait_busy(1);  // b, from the buffer
  run.pool().cancel("b");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "b");
  run.stop();
  for (const scheduler::JobResult& r : run.drain()) {
    EXPECT_NE(scheduler::job_id_of(r), "c");
  }
}

// A cancel that comes while its job is on its way (from the scheduler, or
// from the buffer to a child) finds it in neither place; it still reaches
// the job once it is placed.
TEST_F(PreforkPoolTest, ACancelForAJobOnItsWayReachesItWhenPlaced) {
  PreforkOptions options = fake_pool(1, "hold");
  options.buffered_jobs = 4;
  PoolRun run(std::move(options));
  // A first job: the child is up and free again before the cancels below.
  run.send(job("warm-up"));
  run.wait_busy(1);
  run.pool().cancel("warm-up");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "warm-up");
  // Placed on the free child: the cancel follows the job there.
  run.pool().cancel("a");
  run.wait_pending_cancels(1);
  run.send(job("a"));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  EXPECT_EQ(run.pool().TEST_pending_cancels(), 0u);
  // Bound for the buffer behind a running job: cancelled, never started.
  run.send(job("b"));
  run.wait_busy(1);
  run.pool().cancel("c");
  run.wait_pending_cancels(1);
  run.send(job("c"));
  EXPECT_EQ(run.next_as<JobCancelled>().job_id, "c");
  EXPECT_EQ(run.pool().TEST_buffered_jobs(), 0u);
  run.pool().cancel("b");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "b");
  // A cancel for a job that never comes expires with no effect.
  run.pool().cancel("gone");
  run.wait_pending_cancels(1);
  std::this_thread::sleep_for(kPendingCancelTtl + 100ms);
  run.send(job("gone"));
  run.wait_busy(1);
  run.pool().cancel("gone");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "gone");
}

TEST_F(PreforkPoolTest, ACancelMadeWhileTheChildrenStartIsKept) {
  // The child never says hello: the pool is still starting its children
  // for as long as the hello may take. A cancel made meanwhile is held for
  // its job rather than dropped.
  PreforkOptions options = fake_pool(1, "silent");
  const std::vector<pid_t> before = children_of_this_process();
  PoolRun run(std::move(options));
  // (A slow machine may queue the cancel more than once before the first
  // is held.)
  EXPECT_TRUE(tovrin::testing_util::eventually([&] {
    run.pool().cancel("early");
    return run.pool().TEST_pending_cancels() >= 1;
  }));
  // Ends the start now rather than at the end of the hello's bound: the
  // silent child, the one child this process has started since, is killed.
  std::vector<pid_t> started;
  ASSERT_TRUE(tovrin::testing_util::eventually([&] {
    started.clear();
    for (pid_t pid : children_of_this_process()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) {
        started.push_back(pid);
      }
    }
    return !started.empty();
  }));
  ASSERT_EQ(started.size(), 1u);
  kill(started[0], SIGKILL);
}

TEST_F(PreforkPoolTest, AStopDoesNotWaitForAChildStillStarting) {
  // The child never says hello, and the pool would wait for it longer than
  // the test waits for anything: the stop ends that wait, the job taken
  // meanwhile goes back unstarted, and the pool reports no failure.
  PreforkOptions options = fake_pool(1, "silent");
  options.hello_timeout = 2 * kOutcomeBound;
  GivenBack back;
  PoolRun run(options, nullptr, back.hook());
  run.send(job("early"));
  run.pool().stop_by(std::chrono::steady_clock::now() + 10min);
  const auto stopped = std::chrono::steady_clock::now();
  run.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kOutcomeBound);
  EXPECT_EQ(back.ids(), std::vector<std::string>{"early"});
  EXPECT_TRUE(run.drain().empty());
  EXPECT_EQ(run.pool().failure(), std::nullopt);
  EXPECT_TRUE(logged(kPreforkTarget,
                     "[tovrin] prefork child 0 not started: the worker is "
                     "stopping"));
  EXPECT_TRUE(no_children_left());
}

TEST_F(PreforkPoolTest, TheWatchdogKillsAnOverrunningChildAndItIsRestarted) {
  PoolRun run(fake_pool(1, "never"));
  const pid_t first = run.pids(1).at(0);
  const auto sent = std::chrono::steady_clock::now();
  run.send(job("slow", 1000, 1, 3));
  JobFailure f = run.next_as<JobFailure>();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1000ms);
  EXPECT_EQ(f.job_id, "slow");
  EXPECT_EQ(f.error, "job timed out after 1000ms");
  EXPECT_TRUE(f.should_retry);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.retry_count, 1);
  EXPECT_EQ(f.max_retries, 3);
  EXPECT_GE(f.wall_time_ns, 1'000'000'000);
  EXPECT_TRUE(logged(kWatchdogTarget,
                     "[tovrin] prefork child 0 exceeded 1000ms timeout on job "
                     "slow, killing"));
  // The child is restarted; a job without a deadline is left alone for as
  // long as it runs.
  run.send(job("untimed", 0));
  EXPECT_FALSE(run.next(400ms).has_value());
  EXPECT_EQ(run.pool().restarts(), 1u);
  EXPECT_NE(run.pids(1).at(0), first);
}

TEST_F(PreforkPoolTest, AChildThatDiesOrGarblesReportsItsJobOnceAndIsReplaced) {
  struct Case {
    std::string behaviour;
    std::string detail;  // how the text begins
  } cases[] = {
      {"die", "(peer closed the connection; exited with code 7)"},
      // Killed, or ended by itself on its closed input first.
      {"garbage",
       "(malformed frame header: expected ident at line 1 column 2; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    PoolRun run(fake_pool(1, c.behaviour));
    run.send(job("x", 0, 2, 3));
    JobFailure f = run.next_as<JobFailure>();
    EXPECT_EQ(f.job_id, "x");
    const std::string expected =
        "prefork child 0 died while running job x " + c.detail;
    EXPECT_EQ(f.error.substr(0, expected.size()), expected);
    EXPECT_TRUE(f.should_retry);
    EXPECT_FALSE(f.timed_out);
    EXPECT_EQ(f.retry_count, 2);
    EXPECT_FALSE(run.next(200ms).has_value());  // exactly one outcome
    run.send(job("y"));
    EXPECT_EQ(run.next_as<JobFailure>().job_id, "y");
    // Each death is followed by a restart, without waiting for a job.
    EXPECT_TRUE(tovrin::testing_util::eventually(
        [&] { return run.pool().restarts() == 2u; }));
    run.stop();
    EXPECT_TRUE(no_children_left());
  }
}

// The scheduler claims only for children that can start a job: a child's
// slot counts down from the pool's start until its hello, and again from
// its death until its restart has said hello. A dead child is restarted
// without waiting for a job (none would come for it).
TEST_F(PreforkPoolTest, AChildCountsUpOnlyWhileItCanStartAJob) {
  const std::string gate = ::testing::TempDir() + "prefork-hello-gate-" +
                           std::to_string(getpid());
  std::filesystem::remove(gate);
  PreforkOptions options = fake_pool(2, "answer");
  options.environment.push_back("FAKE_CHILD_HELLO_GATE=" + gate);
  auto ahead = std::make_shared<scheduler::ClaimAhead>(0, 2);
  const std::vector<pid_t> before = children_of_this_process();
  PoolRun run(std::move(options), nullptr, {}, ahead);
  // Started, still short of their hello.
  ASSERT_TRUE(tovrin::testing_util::eventually(
      [&] { return started_since(before) == 2; }));
  EXPECT_EQ(ahead->down_count(), 2u);
  std::ofstream(gate).close();
  EXPECT_TRUE(tovrin::testing_util::eventually(
      [&] { return ahead->down_count() == 0; }));
  const std::vector<pid_t> first = run.pids(2);

  std::filesystem::remove(gate);
  const std::vector<pid_t> running = children_of_this_process();
  kill(first.at(0), SIGKILL);
  // Its restart is under way, and cannot say hello yet.
  ASSERT_TRUE(tovrin::testing_util::eventually(
      [&] { return started_since(running) == 1; }));
  EXPECT_EQ(ahead->down_count(), 1u);
  std::ofstream(gate).close();
  EXPECT_TRUE(tovrin::testing_util::eventually(
      [&] { return ahead->down_count() == 0; }));
  EXPECT_EQ(run.pool().restarts(), 1u);
  run.send(job("after"));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "after");
  run.stop();
  std::filesystem::remove(gate);
  EXPECT_TRUE(no_children_left());
}

TEST_F(PreforkPoolTest, AnswersForAnotherJobOrLeaseAreDropped) {
  for (const std::string behaviour : {"wrong-job", "stale-lease"}) {
    SCOPED_TRACE(behaviour);
    auto leases = std::make_shared<scheduler::LeaseTable>();
    leases->insert("j", "L1");
    PoolRun run(fake_pool(1, behaviour), leases);
    run.send(job("j"));
    JobSuccess s = run.next_as<JobSuccess>();
    EXPECT_EQ(s.job_id, "j");
    EXPECT_EQ(text(s.result).rfind("pid=", 0), 0u);  // the true answer
    EXPECT_FALSE(run.next(200ms).has_value());
  }
}

TEST_F(PreforkPoolTest, RetryCountersComeFromTheDispatchedJob) {
  PoolRun run(fake_pool(1, "bad-counts"));
  run.send(job("j", 0, 1, 2));
  JobFailure f = run.next_as<JobFailure>();
  EXPECT_EQ(f.error, "boom");
  EXPECT_EQ(f.retry_count, 1);
  EXPECT_EQ(f.max_retries, 2);
}

TEST_F(PreforkPoolTest, AnAnswerUnderAReplacedLeaseIsRefusedAndFreesTheChild) {
  auto leases = std::make_shared<scheduler::LeaseTable>();
  leases->insert("j", "L1");
  PoolRun run(fake_pool(1, "hold"), leases);
  run.send(job("j"));
  // Once the child holds it under L1, the scheduler moves the job on.
  run.wait_busy(1);
  leases->insert("j", "L2");
  run.pool().cancel("j");
  EXPECT_TRUE(eventually_logged(
      kPreforkTarget,
      "[tovrin] prefork child 0 answered for job j under a lease "
      "that is no longer current; refusing it \xe2\x80\x94 the job "
      "was re-dispatched while that attempt was still running"));
  EXPECT_FALSE(run.next(300ms).has_value());
  run.wait_busy(0);  // the slot was released
  run.send(job("k"));
  run.wait_busy(1);
  run.pool().cancel("k");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "k");
}

TEST_F(PreforkPoolTest, AChildWithoutTheLeaseClaimGetsNoLeaseAndIsBelieved) {
  auto leases = std::make_shared<scheduler::LeaseTable>();
  leases->insert("j", "L1");
  PoolRun run(fake_pool(1, "caps=steps"), leases);
  run.send(job("j"));
  JobSuccess s = run.next_as<JobSuccess>();
  EXPECT_EQ(text(s.result).find("lease"), std::string::npos);
}

TEST_F(PreforkPoolTest, StepCommitsAreRefusedInAWorker) {
  PoolRun run(fake_pool(1, "step"));
  run.send(job("j"));
  EXPECT_EQ(text(run.next_as<JobSuccess>().result),
            "{\"type\":\"step_ack\",\"job_id\":\"j\",\"seq\":4,\"ok\":false,"
            "\"already\":false,\"error\":\"step 'fetch' of job j cannot be "
            "committed: this worker relays no durable steps\",\"failure\":"
            "\"retryable\"}");
}

TEST_F(PreforkPoolTest, ChildrenInheritNoDescriptorOfTheParent) {
  // Descriptors opened without close-on-exec, as a library might.
  const int file = open("/dev/null", O_RDONLY);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  {
    PoolRun run(fake_pool(3, "fds"));
    for (const char* id : {"a", "b", "c"}) {
      run.send(job(id));
      EXPECT_EQ(text(run.next_as<JobSuccess>().result), "fds=0,1,2");
    }
  }
  close(file);
  close(sock);
}

TEST_F(PreforkPoolTest, ChildrenGetTheClaimOwner) {
  PreforkOptions options = fake_pool(1, "owner");
  options.claim_owner = "worker-7";
  PoolRun run(options);
  run.send(job("j"));
  EXPECT_EQ(text(run.next_as<JobSuccess>().result), "owner=worker-7");
}

TEST_F(PreforkPoolTest, ShutdownEndsStubbornChildrenAndLeavesNoneBehind) {
  PreforkOptions options = fake_pool(2, "stubborn");
  options.stop_grace = 300ms;
  PoolRun run(options);
  const std::vector<pid_t> pids = run.pids(2);
  run.send(job("a"));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  run.stop();
  EXPECT_TRUE(no_children_left());
  for (pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0);
  EXPECT_TRUE(run.drain().empty());
  run.pool().cancel("a");  // after shutdown: nothing happens
}

// Idle children that leave as asked end their output in order: that is no
// reader error, and is said at debug level only. A child that dies while
// running still is one.
TEST_F(PreforkPoolTest, IdleChildrenLeavingAtShutdownAreNoReaderError) {
  auto reader_errors = [] {
    int n = 0;
    for (const log::Record& r :
         tovrin::testing_util::LogCapture::get().with_target(kPreforkTarget)) {
      if (r.level == log::Level::kWarn &&
          r.message.find(" reader error: ") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  const int before = reader_errors();
  PoolRun run(fake_pool(2, "answer"));
  run.pids(2);
  run.send(job("a"));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  run.stop();
  EXPECT_EQ(reader_errors(), before);
  for (const char* child : {"0", "1"}) {
    EXPECT_TRUE(logged(kPreforkTarget, std::string("[tovrin] prefork child ") +
                                           child +
                                           " closed its output at shutdown"))
        << child;
  }

  PoolRun dying(fake_pool(1, "die"));
  dying.send(job("x"));
  EXPECT_EQ(dying.next_as<JobFailure>().job_id, "x");
  EXPECT_TRUE(eventually_logged(
      kPreforkTarget,
      "[tovrin] prefork child 0 reader error: peer closed the connection"));
  dying.stop();
}

TEST_F(PreforkPoolTest, AJobRunningAtShutdownStillGetsOneOutcome) {
  PreforkOptions options = fake_pool(1, "never");
  options.stop_grace = 200ms;
  PoolRun run(options);
  run.send(job("a"));
  run.wait_busy(1);
  run.stop();
  std::vector<scheduler::JobResult> left = run.drain();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(scheduler::job_id_of(left[0]), "a");
  EXPECT_TRUE(std::get<JobFailure>(left[0]).should_retry);
  EXPECT_TRUE(no_children_left());
}

// The jobs waiting for a child at a stop go back together: one call, so
// one storage write.
TEST_F(PreforkPoolTest, AtAStopTheWaitingJobsGoBackInOneCall) {
  GivenBack given;
  PreforkOptions options = fake_pool(1, "hold");
  options.buffered_jobs = 4;
  PoolRun run(std::move(options), nullptr, given.hook());
  run.pids(1);
  run.send(job("a"));
  run.wait_busy(1);
  for (const char* id : {"b", "c", "d"}) run.send(job(id));
  run.wait_buffered(3);
  run.stop();
  run.drain();
  // (a's child leaves at the shutdown without answering: a goes back too,
  // on its own.)
  const std::vector<std::vector<std::string>> calls = given.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(PreforkPoolTest, AtAStopAJobTheChildNeverStartedGoesBackUncharged) {
  // "never" keeps its job unanswered and exits 0 at the shutdown frame, as
  // tovrin.prefork does with a job it had not started yet; a child that has
  // to be killed at the end of the grace period had started its job.
  // The child that exits by itself gets a grace no loaded machine outruns;
  // the stubborn one is killed when its short grace ends.
  struct Case {
    std::string behaviour;
    bool given_back;
    std::chrono::milliseconds grace;
  } cases[] = {{"never", true, 60s}, {"never,stubborn", false, 300ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    PreforkOptions options = fake_pool(1, c.behaviour);
    options.stop_grace = c.grace;
    GivenBack back;
    PoolRun run(options, nullptr, back.hook());
    run.pids(1);
    run.send(job("a"));
    run.wait_busy(1);
    run.stop();
    std::vector<scheduler::JobResult> left = run.drain();
    if (c.given_back) {
      EXPECT_EQ(back.ids(), std::vector<std::string>{"a"});
      EXPECT_TRUE(left.empty());
    } else {
      EXPECT_TRUE(back.ids().empty());
      ASSERT_EQ(left.size(), 1u);
      EXPECT_NE(std::get<JobFailure>(left[0]).error.find(
                    "prefork child 0 died while running job a"),
                std::string::npos);
    }
    EXPECT_TRUE(no_children_left());
  }
}

TEST_F(PreforkPoolTest, AfterStopByNothingStartsAndTheDeadlineEndsTheGrace) {
  PreforkOptions options = fake_pool(2, "never,stubborn");
  options.stop_grace = std::chrono::hours(1);
  GivenBack back;
  PoolRun run(options, nullptr, back.hook());
  run.pids(2);
  run.send(job("a"));
  run.wait_busy(1);
  // A deadline no loaded machine reaches before the job below is seen
  // given back; the earlier one set then ends the stop.
  run.pool().stop_by(std::chrono::steady_clock::now() + 10min);
  // A free child is there, but a stopping pool gives the job back.
  run.send(job("late"));
  ASSERT_TRUE(tovrin::testing_util::eventually(
      [&] { return back.ids() == std::vector<std::string>{"late"}; }));
  EXPECT_EQ(run.pool().TEST_busy_children(), 1u);
  run.pool().stop_by(std::chrono::steady_clock::now() + 200ms);
  run.stop();  // returns at the deadline, not after the hour of grace
  std::vector<scheduler::JobResult> left = run.drain();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(scheduler::job_id_of(left[0]), "a");
  EXPECT_TRUE(no_children_left());
}

// The worker's stop reaches the children at once, even while the scheduler
// still holds the dispatch channel (a storage call of its own may keep it
// until the stop's deadline): idle children leave then, not at the deadline.
TEST_F(PreforkPoolTest, AStopTellsTheChildrenWhileTheChannelIsStillOpen) {
  GivenBack back;
  PoolRun run(fake_pool(2, "answer"), nullptr, back.hook());
  run.pids(2);
  run.pool().stop_by(std::chrono::steady_clock::now() + 10min);
  EXPECT_TRUE(tovrin::testing_util::eventually([&] {
    for (const std::optional<pid_t>& pid : run.pool().TEST_child_pids()) {
      if (pid) return false;
    }
    return true;
  }));
  // What the scheduler still sends goes back unstarted.
  run.send(job("late"));
  EXPECT_TRUE(tovrin::testing_util::eventually(
      [&] { return back.ids() == std::vector<std::string>{"late"}; }));
  run.stop();
  EXPECT_TRUE(run.drain().empty());
  EXPECT_TRUE(no_children_left());
}

// At the stop's deadline (here brought forward, as a second interrupt
// does) the children still running are all killed, and each one's job is
// reported once, without waiting for the processes to die.
TEST_F(PreforkPoolTest, AtTheDeadlineTheChildrenStillRunningAreKilledTogether) {
  PreforkOptions options = fake_pool(4, "never,stubborn");
  options.stop_grace = std::chrono::hours(1);
  GivenBack back;
  PoolRun run(options, nullptr, back.hook());
  run.pids(4);
  for (const char* id : {"a", "b", "c", "d"}) run.send(job(id));
  run.wait_busy(4);
  run.pool().stop_by(std::chrono::steady_clock::now() + 10min);
  run.pool().stop_by(std::chrono::steady_clock::now());
  std::vector<std::string> reported;
  for (int k = 0; k < 4; ++k) {
    JobFailure f = run.next_as<JobFailure>();
    reported.push_back(f.job_id);
    EXPECT_NE(f.error.find("killed at the end of the shutdown"),
              std::string::npos)
        << f.error;
    EXPECT_TRUE(f.should_retry);
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"a", "b", "c", "d"}));
  run.stop();
  EXPECT_TRUE(run.drain().empty());
  EXPECT_TRUE(back.ids().empty());
  for (const char* child : {"0", "1", "2", "3"}) {
    EXPECT_TRUE(logged(kPreforkTarget,
                       std::string("[tovrin] prefork child ") + child +
                           " killed: still running at the end of the shutdown"))
        << child;
  }
  EXPECT_TRUE(no_children_left());
}

// The worker's stop waits for its children until its own deadline, even
// past the grace: a running job may end (and a cancel reach it) as long as
// the drain lasts.
TEST_F(PreforkPoolTest, AStopKillsNoChildBeforeItsDeadlineWhateverTheGrace) {
  PreforkOptions options = fake_pool(1, "hold,stubborn");
  options.stop_grace = 100ms;
  PoolRun run(options);
  run.send(job("a"));
  run.wait_busy(1);
  const auto grace_end = std::chrono::steady_clock::now() + 300ms;
  run.pool().stop_by(std::chrono::steady_clock::now() + 10min);
  run.close();  // the scheduler has stopped
  ASSERT_TRUE(tovrin::testing_util::eventually(
      [&] { return std::chrono::steady_clock::now() > grace_end; }));
  // The held job answers its cancel: the child still runs it.
  run.pool().cancel("a");
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  run.pool().stop_by(std::chrono::steady_clock::now());
  run.stop();
  EXPECT_TRUE(run.drain().empty());
  EXPECT_TRUE(no_children_left());
}

// What a pool told the scheduler of its attempts, by hook. Any thread.
class AttemptLog {
 public:
  WorkerPool::AttemptHooks hooks(bool hand_off_open = true) {
    WorkerPool::AttemptHooks h;
    h.hand_off = [this, hand_off_open](const std::string& id) {
      note("hand_off " + id);
      return hand_off_open;
    };
    h.began = [this](const std::string& id) { note("began " + id); };
    h.returned = [this](const std::string& id) { note("returned " + id); };
    h.unbegun = [this](const std::string& id, const std::string& why) {
      {
        // Before the note a test waits for.
        MutexLock lock(mu_);
        why_ = why;
      }
      note("unbegun " + id);
    };
    h.unrunnable = [this](const std::string& id, const std::string& why) {
      {
        // Before the note a test waits for.
        MutexLock lock(mu_);
        why_ = why;
      }
      note("unrunnable " + id);
    };
    return h;
  }
  // The gate a child that begins at once is asked.
  WorkerPool::MayStart may_start() {
    return [this](const std::string& id) {
      note("may_start " + id);
      return true;
    };
  }
  std::vector<std::string> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  bool saw(const std::string& call) const {
    const std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  std::string why() const {
    MutexLock lock(mu_);
    return why_;
  }

 private:
  void note(std::string call) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::string why_ GUARDED_BY(mu_);
};

// A pool whose children run `behaviour`, with a give-back (a worker's) and
// the attempt hooks of `log`, once its children have said hello (a job
// sent before goes back: the pool buffers none).
struct AttemptRun {
  explicit AttemptRun(const std::string& behaviour, std::size_t children = 1)
      : run(fake_pool(children, behaviour), nullptr, back.hook(), nullptr,
            [this](PreforkPool& pool) {
              pool.set_may_start(log.may_start());
              pool.set_attempt_hooks(log.hooks());
            }) {
    run.pids(children);
  }
  GivenBack back;
  AttemptLog log;
  PoolRun run;
};

// A child that says when its bodies begin is handed the job through the
// hand-off gate (nothing charged), and the attempt begins when it says so;
// a child that does not keeps the start gate at the write.
TEST_F(PreforkPoolTest, AnAttemptBeginsWhenTheChildSaysItsBodyBegins) {
  for (const std::string behaviour : {"starts", "answer"}) {
    SCOPED_TRACE(behaviour);
    AttemptRun a(behaviour);
    PoolRun& run = a.run;
    AttemptLog& log = a.log;
    run.send(job("a", 60000));
    EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
    run.stop();
    const std::vector<std::string> expected =
        behaviour == "starts"
            ? std::vector<std::string>{"hand_off a", "began a"}
            : std::vector<std::string>{"may_start a"};
    EXPECT_EQ(log.calls(), expected);
  }
}

// A child that ends after its job reached it and before the body began
// (killed while it decodes, say) charges nothing: the job goes to the
// scheduler's count of failed hand-offs, never as a failed attempt. One
// that ends after the start charges the attempt, as before.
TEST_F(PreforkPoolTest, AChildEndedBeforeTheStartChargesNothing) {
  {
    AttemptRun a("starts,die");
    PoolRun& run = a.run;
    AttemptLog& log = a.log;
    run.send(job("a", 60000));
    ASSERT_TRUE(tovrin::testing_util::eventually(
        [&] { return log.saw("unbegun a"); }));
    EXPECT_NE(log.why().find("prefork child 0 ended before its body began"),
              std::string::npos)
        << log.why();
    EXPECT_FALSE(run.next(200ms).has_value());  // no outcome: no attempt
    EXPECT_FALSE(log.saw("began a"));
    run.stop();
    EXPECT_TRUE(no_children_left());
  }
  {
    AttemptRun a("starts,die-running");
    PoolRun& run = a.run;
    AttemptLog& log = a.log;
    run.send(job("b", 60000));
    JobFailure f = run.next_as<JobFailure>();
    EXPECT_NE(f.error.find("prefork child 0 died while running job b"),
              std::string::npos)
        << f.error;
    EXPECT_FALSE(log.saw("unbegun b"));
    run.stop();
  }
}

// A child that never begins the job handed to it (frozen, or its decode
// stuck) is killed once the hand-off's bound has passed, whatever the
// job's timeout (which has not begun), and the job goes back uncharged.
TEST_F(PreforkPoolTest, AHandOffPastItsBoundEndsTheChildNotTheAttempt) {
  TEST_set_handoff_bound_ms(300);
  AttemptRun a("starts,never");
  PoolRun& run = a.run;
  AttemptLog& log = a.log;
  const pid_t first = run.pids(1).at(0);
  run.send(job("a", 100));
  ASSERT_TRUE(
      tovrin::testing_util::eventually([&] { return log.saw("unbegun a"); }));
  TEST_set_handoff_bound_ms(0);
  EXPECT_NE(log.why().find("did not begin it within 0.3 s of its hand-off"),
            std::string::npos)
      << log.why();
  EXPECT_FALSE(run.next(200ms).has_value());  // never timed out
  bool warned = false;
  for (const log::Record& r :
       tovrin::testing_util::LogCapture::get().with_target(kWatchdogTarget)) {
    warned = warned || r.message.find("did not begin job a within 0.3 s") !=
                           std::string::npos;
  }
  EXPECT_TRUE(warned);
  // Replaced, as a dead child is.
  ASSERT_TRUE(tovrin::testing_util::eventually(
      [&] { return run.pool().restarts() == 1u; }));
  EXPECT_NE(run.pids(1).at(0), first);
  run.stop();
  EXPECT_TRUE(no_children_left());
}

// The timeout of a child that says when its bodies begin counts from that
// start, and its end still reads as a timeout, said once.
TEST_F(PreforkPoolTest, ATimeoutCountsFromTheBodysStart) {
  const std::size_t before =
      tovrin::testing_util::LogCapture::get().with_target(kPreforkTarget).size();
  AttemptRun a("starts,hold");
  PoolRun& run = a.run;
  AttemptLog& log = a.log;
  run.send(job("slow", 500, 1, 3));
  ASSERT_TRUE(
      tovrin::testing_util::eventually([&] { return log.saw("began slow"); }));
  JobFailure f = run.next_as<JobFailure>();
  EXPECT_EQ(f.error, "job timed out after 500ms");
  EXPECT_TRUE(f.timed_out);
  EXPECT_GE(f.wall_time_ns, 500'000'000);
  EXPECT_TRUE(logged(kWatchdogTarget,
                     "[tovrin] prefork child 0 exceeded 500ms timeout on job "
                     "slow, killing"));
  run.stop();
  // The kill was the pool's own: its reader's end and the restart say
  // nothing at warning level.
  const std::vector<log::Record> records =
      tovrin::testing_util::LogCapture::get().with_target(kPreforkTarget);
  for (std::size_t k = before; k < records.size(); ++k) {
    const log::Record& r = records[k];
    if (r.level == log::Level::kWarn || r.level == log::Level::kError) {
      ADD_FAILURE() << r.message;
    }
  }
}

// A body that returned within its timeout is not timed out while its
// answer is on its way (a large result's encoding), and the scheduler
// hears of the return.
TEST_F(PreforkPoolTest, ABodyThatReturnedInTimeIsNotTimedOutWhileItsAnswerComes) {
  AttemptRun a("starts,returns");
  PoolRun& run = a.run;
  AttemptLog& log = a.log;
  run.send(job("a", 300));
  EXPECT_EQ(run.next_as<JobSuccess>().job_id, "a");
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"hand_off a", "began a",
                                                   "returned a"}));
}

// A slot's attempt is over at its deadline when its body runs on, and once
// its body has returned in time, only when its answer has not come within
// kAnswerBound; a hand-off is overdue at its bound, once.
TEST(SlotTableTest, AnAttemptIsOverAtItsDeadlineOrAnAnswerPastItsBound) {
  const MonoTime t0{std::chrono::seconds(1000)};
  SlotTable slots(1);
  ChildSlot slot;
  slot.job_id = "j";
  slot.timeout_ms = 1000;
  slot.says_start = true;
  slot.handoff_deadline = t0 + 5s;
  ASSERT_TRUE(slots.place(0, slot));
  EXPECT_FALSE(slots.expired(0, t0 + 1h));  // never begun: no timeout runs
  EXPECT_FALSE(slots.mark_handoff_overdue(0, t0 + 4s));
  ASSERT_TRUE(slots.mark_handoff_overdue(0, t0 + 5s));
  EXPECT_FALSE(slots.mark_handoff_overdue(0, t0 + 6s));  // said once
  ASSERT_TRUE(slots.begin(0, "j", 0, t0 + 10s));
  EXPECT_FALSE(slots.begin(0, "j", 0, t0 + 10s));  // begun once
  EXPECT_FALSE(slots.expired(0, t0 + 10s + 999ms));
  EXPECT_TRUE(slots.expired(0, t0 + 11s));
  ASSERT_TRUE(slots.returned(0, "j", 0, t0 + 10s + 900ms));
  EXPECT_FALSE(slots.expired(0, t0 + 11s));
  EXPECT_FALSE(slots.expired(0, t0 + 10s + 900ms + kAnswerBound - 1ms));
  EXPECT_TRUE(slots.take_if_expired(0, t0 + 10s + 900ms + kAnswerBound));
  // A body that returned past its deadline is a timeout.
  slot.job_id = "k";
  ASSERT_TRUE(slots.place(0, slot));
  ASSERT_TRUE(slots.begin(0, "k", 0, t0));
  ASSERT_TRUE(slots.returned(0, "k", 0, t0 + 1500ms));
  EXPECT_TRUE(slots.expired(0, t0 + 1500ms));
  EXPECT_FALSE(slots.returned(0, "other", 0, t0));
}

// A payload over the frame limit reaches no child: the job ends once,
// uncharged, through the scheduler (a pool without one reports it as a
// failure that is not retried), and no child is restarted for it.
TEST_F(PreforkPoolTest, AJobOverTheFrameLimitEndsOnceWithoutAChild) {
  Job big = job("big");
  big.payload.assign(protocol::kMaxPayloadBytes + 1, 'x');
  {
    AttemptRun a("starts");
    PoolRun& run = a.run;
    AttemptLog& log = a.log;
    run.send(big);
    ASSERT_TRUE(tovrin::testing_util::eventually(
        [&] { return log.saw("unrunnable big"); }));
    EXPECT_NE(log.why().find("67108865 bytes, over the 67108864-byte limit"),
              std::string::npos)
        << log.why();
    EXPECT_NE(log.why().find("pass large data by reference"),
              std::string::npos);
    run.send(job("small"));
    EXPECT_EQ(run.next_as<JobSuccess>().job_id, "small");
    EXPECT_EQ(run.pool().restarts(), 0u);
    EXPECT_EQ(log.calls(), (std::vector<std::string>{
                               "unrunnable big", "hand_off small",
                               "began small"}));
  }
  PoolRun run(fake_pool(1, "starts"));
  run.send(big);
  JobFailure f = run.next_as<JobFailure>();
  EXPECT_FALSE(f.should_retry);
  EXPECT_NE(f.error.find("over the 67108864-byte limit"), std::string::npos);
  EXPECT_EQ(run.pool().restarts(), 0u);
}

// At a stop a job handed off and not begun goes back uncharged, even when
// its child must be killed at the deadline (its decode still going on):
// no count of failed hand-offs, no outcome.
TEST_F(PreforkPoolTest, AtAStopAJobHandedOffAndNotBegunGoesBack) {
  PreforkOptions options = fake_pool(1, "starts,never,stubborn");
  options.stop_grace = 300ms;
  GivenBack back;
  AttemptLog log;
  PoolRun run(options, nullptr, back.hook(), nullptr, [&](PreforkPool& pool) {
    pool.set_attempt_hooks(log.hooks());
  });
  run.pids(1);
  run.send(job("a", 100));
  run.wait_busy(1);
  run.pool().stop_by(std::chrono::steady_clock::now() + 200ms);
  run.stop();
  EXPECT_EQ(back.ids(), std::vector<std::string>{"a"});
  EXPECT_FALSE(log.saw("unbegun a"));
  EXPECT_TRUE(run.drain().empty());
  EXPECT_TRUE(no_children_left());
}

TEST_F(PreforkPoolTest, AJobAfterAStopRequestEndsThePoolUnreported) {
  PoolRun run(fake_pool(1, "answer"));
  run.pids(1);
  EXPECT_FALSE(run.pool().request_stop());
  run.send(job("late"));
  run.stop();  // returns: the pool ended on the job
  EXPECT_TRUE(run.drain().empty());
  EXPECT_TRUE(no_children_left());
}

TEST_F(PreforkPoolTest, WithoutAnyChildThePoolEndsAtOnce) {
  for (std::size_t n : {std::size_t{0}, std::size_t{2}}) {
    PoolRun run(fake_pool(n, "exit"));
    // It ends by itself, with the reason, while its channel is still open.
    EXPECT_TRUE(tovrin::testing_util::eventually(
        [&] { return run.pool().failure().has_value(); }));
    run.stop();
    EXPECT_TRUE(no_children_left());
  }
  EXPECT_TRUE(logged(kPreforkTarget,
                     "[tovrin] failed to spawn prefork child 1: "
                     "child handshake failed: peer closed the "
                     "connection"));
  EXPECT_TRUE(
      logged(kPreforkTarget, "[tovrin] no prefork children started, aborting"));
}

}  // namespace
}  // namespace tovrin::worker::prefork
