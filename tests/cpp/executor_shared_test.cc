// SPDX-License-Identifier: Apache-2.0
// The executor's shared state against a socket pair standing in for the
// scheduler: progress coalescing, task-log drop-oldest, lease stamping and
// per-dispatch finishing, step commits (no store, answered, timed out,
// connection ended) and a drain that announces itself once.
#include "core/executor/executor_shared.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/protocol/frames.h"

namespace tovrin::executor {
namespace {

using protocol::ExecutorMessage;
using std::chrono::milliseconds;

// Runs one ExecutorShared against a real socket: the shared state writes to one end and the test
// reads frames from the other, acting as the scheduler. Most tests call a method, then take the
// resulting frame with next(); the step-commit tests answer from a second thread, because
// commit_step blocks its caller until an ack, a timeout or the end of the connection. Several
// tests also rely on call order: a step snapshot belongs to the next record_job, and note_dispatch
// queues what that call returned until take_dispatch collects it. Each fixture has its own
// sockets, channel and lease table, so nothing leaks between cases.
struct Fixture {
  explicit Fixture(std::vector<std::string> caps,
                   std::size_t log_capacity = 4096,
                   milliseconds ack_timeout = milliseconds(30000)) {
    int fds[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    peer_reader = std::make_unique<protocol::FdReader>(peer);
    ExecutorConfig config = ExecutorConfig::make("python", "2.0.0");
    config.executor_id = "exec-1";
    // Two slots make the drain test's numbers visible: one job in flight leaves one free.
    config.slots = 2;
    config.task_log_capacity = log_capacity;
    config.step_ack_timeout = ack_timeout;
    auto dispatch = sync::bounded_channel<Job>(4);
    // The receiver is kept for the fixture's life, so the channel stays open from this side and a
    // test can see it close when the last sender goes.
    receiver.emplace(std::move(dispatch->receiver));
    // The writer owns fds[0] and the controls own a duplicate of it, so each closes its own
    // descriptor. Passing fds[0] to both would close the same number twice.
    shared = std::make_shared<ExecutorShared>(
        config, caps, std::make_unique<SocketWriter>(UniqueFd(fds[0])),
        std::make_shared<SocketControls>(UniqueFd(::dup(fds[0]))),
        std::move(dispatch->sender));
  }
  ~Fixture() { ::close(peer); }

  // Blocks until a whole frame has arrived, so call it only when one has been sent or another
  // thread will send one. Frames come out in the order they were written.
  protocol::Framed<ExecutorMessage> next() {
    auto frame = protocol::read_executor_frame(peer_reader->reader());
    EXPECT_TRUE(frame.ok());
    return std::move(frame).value();
  }

  int peer = -1;
  std::unique_ptr<protocol::FdReader> peer_reader;
  std::optional<sync::Receiver<Job>> receiver;
  std::shared_ptr<ExecutorShared> shared;
};

// Tests remove entries to see a feature refused: without "side_channel" progress and logs are
// discarded, and without "steps" a commit fails at once.
const std::vector<std::string> kEveryCapability = {"steps", "lease", "side_channel"};

TEST(ExecutorSharedTest, ProgressCoalescesAndCarriesTheLease) {
  Fixture f(kEveryCapability);
  // Three updates for one job and lease leave a single pending value, the last one, so the flush
  // below sends 30 and neither 10 nor 20.
  for (int p : {10, 20, 30})
    f.shared->push_progress("j1", std::string("L1"), p);
  EXPECT_TRUE(f.shared->wake().try_wait());
  ASSERT_TRUE(f.shared->flush_progress());
  auto frame = f.next();
  EXPECT_EQ(frame.message, ExecutorMessage(ExecutorMessage::Progress{
                               "j1", 30, std::string("L1")}));
  // True here means that the flush did not fail, not that a frame was written.
  EXPECT_TRUE(f.shared->flush_progress());  // nothing left: no frame

  // No side channel: nothing is kept or sent.
  Fixture quiet({"steps"});
  quiet.shared->push_progress("j1", std::nullopt, 5);
  quiet.shared->push_task_log("j1", std::nullopt, "t", "info", "m",
                              std::nullopt);
  // A push that keeps nothing must not signal either, or the sender would be woken with no work.
  EXPECT_FALSE(quiet.shared->wake().try_wait());
  EXPECT_EQ(quiet.shared->task_logs().size(), 0u);
}

TEST(ExecutorSharedTest, TaskLogsKeepTheNewestLines) {
  Fixture f(kEveryCapability, 4096);
  // 4100 lines into room for 4096 push out the four oldest, "0" to "3". The drop counter reads 4
  // and the first line popped is "4".
  for (int i = 0; i < 4100; ++i) {
    f.shared->push_task_log("j", std::nullopt, "t", "info", std::to_string(i),
                            std::nullopt);
  }
  EXPECT_EQ(f.shared->task_logs().size(), 4096u);
  EXPECT_EQ(f.shared->task_logs().dropped(), 4u);
  EXPECT_EQ(f.shared->task_logs().pop()->message, "4");

  // This line is built without a lease, so the frame must carry none. The two extra bytes travel
  // as the frame's body, and the message holds only their length.
  TaskLogLine line{"j", "t", "warn", "hello", Bytes{'x', 'y'}};
  ASSERT_TRUE(f.shared->send_task_log(line));
  auto frame = f.next();
  // The pointer looks into frame.message, so the frame must outlive it.
  const auto* log = frame.message.get_if<ExecutorMessage::TaskLog>();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->extra_len, 2u);
  EXPECT_FALSE(log->lease.has_value());
  EXPECT_EQ(frame.body, (Bytes{'x', 'y'}));
}

TEST(ExecutorSharedTest, FinishingAReplacedDispatchKeepsTheNewOne) {
  Fixture f(kEveryCapability);
  f.shared->note_dispatch(
      "j", f.shared->record_job("j", {"audit"}, std::string("old")));
  // The snapshot arrives after "old" was recorded, so its error belongs to the next record_job,
  // the one for "new". The first dispatch taken below must therefore show no steps_error.
  f.shared->record_step_snapshot("j", CoreError::unavailable("bad snapshot"));
  f.shared->note_dispatch(
      "j", f.shared->record_job("j", {"audit", "trace"}, std::string("new")));
  auto old = f.shared->take_dispatch("j");
  EXPECT_EQ(old.lease, "old");
  EXPECT_EQ(old.disabled_middleware, std::vector<std::string>{"audit"});
  EXPECT_FALSE(old.steps_error.has_value());
  // The table already holds "new", so finishing with "old" does not match and must leave the entry
  // alone. Erasing by job id alone would lose the live attempt's lease.
  f.shared->finish_job("j", std::string("old"));
  EXPECT_EQ(f.shared->leases()->get("j"), "new");
  auto replaced_by = f.shared->take_dispatch("j");
  EXPECT_EQ(replaced_by.lease, "new");
  EXPECT_EQ(replaced_by.disabled_middleware.size(), 2u);
  EXPECT_EQ(replaced_by.steps_error, "bad snapshot");

  f.shared->finish_job("j", std::string("new"));
  EXPECT_FALSE(f.shared->leases()->get("j").has_value());
}

// A scheduler that sends the job again at once after the first outcome,
// under a new lease, the same lease again, or none: the second dispatch's
// snapshot and job frame arrive before the results thread has finished
// the first attempt. Finishing it late must not take the second
// dispatch's steps (it would run them again) nor, under the same lease,
// the lease the pool checks the second attempt's frames against.
TEST(ExecutorSharedTest,
     ARedispatchKeepsItsStepsWhenTheOldAttemptIsFinishedLate) {
  steps::RecordedStep a;
  a.job_id = "j";
  a.step_key = "a#0";
  a.result = Bytes{'1'};
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
  };
  for (const Case& c :
       {Case{"new lease", "L1", "L2"}, Case{"same lease", "L1", "L1"},
        Case{"no lease", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Fixture f(kEveryCapability);
    f.shared->note_dispatch("j", f.shared->record_job("j", {"audit"}, c.first));
    // The first attempt is now running: its dispatch has left the queue, but finish_job has not
    // been called for it.
    EXPECT_TRUE(f.shared->take_dispatch("j").steps.empty());
    // The retry comes in before the first attempt is finished.
    f.shared->record_step_snapshot("j", std::vector<steps::RecordedStep>{a});
    f.shared->note_dispatch(
        "j", f.shared->record_job("j", {"audit", "trace"}, c.second));
    // In the "same lease" case the finished lease equals the one in the table, so comparing leases
    // cannot tell the two attempts apart. The entry must survive because the second dispatch is
    // still waiting to be taken.
    f.shared->finish_job("j", c.first);
    // With no lease this compares two empty values and proves little; for that case the check on
    // retry.steps below is the one that counts.
    EXPECT_EQ(f.shared->leases()->get("j"), c.second);
    auto retry = f.shared->take_dispatch("j");
    EXPECT_EQ(retry.lease, c.second);
    EXPECT_EQ(retry.steps, std::vector<steps::RecordedStep>{a});
    EXPECT_EQ(retry.disabled_middleware.size(), 2u);
    f.shared->finish_job("j", c.second);
    EXPECT_FALSE(f.shared->leases()->get("j").has_value());
  }
}

// The scheduler re-dispatched the job under L2 while the L1 attempt still
// reports: what the L1 attempt sends must not pass for the new attempt's.
TEST(ExecutorSharedTest, AReplacedAttemptsFramesKeepItsOwnLease) {
  Fixture f(kEveryCapability);
  // The table says L2 while the calls below pass L1. A frame stamped from the table instead of
  // from the caller would show L2.
  f.shared->record_job("j", {}, std::string("L2"));
  f.shared->push_progress("j", std::string("L1"), 7);
  ASSERT_TRUE(f.shared->flush_progress());
  EXPECT_EQ(f.next().message, ExecutorMessage(ExecutorMessage::Progress{
                                  "j", 7, std::string("L1")}));
  f.shared->push_task_log("j", std::string("L1"), "t", "info", "m",
                          std::nullopt);
  ASSERT_TRUE(f.shared->send_task_log(*f.shared->task_logs().pop()));
  auto logged = f.next();
  const auto* line = logged.message.get_if<ExecutorMessage::TaskLog>();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->lease, "L1");

  // The answer has to come from another thread, since commit_step holds this one. If an ASSERT
  // fails in here only the lambda returns, no ack is sent, and the commit ends by its timeout.
  std::thread scheduler([&] {
    auto frame = f.next();
    const auto* c = frame.message.get_if<ExecutorMessage::StepCommit>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->lease, "L1");
    protocol::SchedulerMessage::StepAck ack;
    // The job id and seq are echoed from the frame, so that the ack is addressed to the commit
    // that is waiting.
    ack.job_id = c->job_id;
    ack.seq = c->seq;
    ack.ok = false;
    ack.failure = FailureKind::kSuperseded;
    EXPECT_TRUE(f.shared->deliver_step_ack(ack));
  });
  worker::prefork::StepCommitRequest request;
  request.job_id = "j";
  request.step_key = "fetch#0";
  request.lease = "L1";
  auto ack = f.shared->commit_step(std::move(request));
  // Join before the fixture goes out of scope: the thread uses f, and destroying a joinable
  // std::thread terminates the program.
  scheduler.join();
  EXPECT_EQ(ack.failure, FailureKind::kSuperseded);
}

// Dispatches of one job wait in the pool's channel: each is taken with what
// it came with, not the job's latest lease or steps.
TEST(ExecutorSharedTest, ThePoolTakesEachDispatchWholeInOrder) {
  Fixture f(kEveryCapability);
  steps::RecordedStep a;
  a.job_id = "j";
  a.step_key = "a#0";
  f.shared->note_dispatch("j",
                          f.shared->record_job("j", {}, std::string("L1")));
  // Placed between the L1 and L2 records, so L2 alone gets step a: L1 was recorded too early, and
  // L3 finds the snapshot already used.
  f.shared->record_step_snapshot("j", std::vector<steps::RecordedStep>{a});
  f.shared->note_dispatch("j",
                          f.shared->record_job("j", {"m"}, std::string("L2")));
  f.shared->note_dispatch("j",
                          f.shared->record_job("j", {}, std::string("L3")));
  // Takes back the newest note, not the oldest, so L1 and L2 stay queued in order. The lease table
  // is not rolled back, which is why the later take with an empty queue yields L3.
  f.shared->unnote_dispatch("j");  // the L3 send was declined
  auto first = f.shared->take_dispatch("j");
  EXPECT_EQ(first.lease, "L1");
  EXPECT_TRUE(first.steps.empty());
  auto second = f.shared->take_dispatch("j");
  EXPECT_EQ(second.lease, "L2");
  EXPECT_EQ(second.steps, std::vector<steps::RecordedStep>{a});
  EXPECT_EQ(second.disabled_middleware, std::vector<std::string>{"m"});
  // Nothing noted: the table's lease.
  EXPECT_EQ(f.shared->take_dispatch("j").lease, "L3");
  // A noted dispatch without a lease also comes back without one.
  f.shared->note_dispatch("k", f.shared->record_job("k", {}, std::nullopt));
  EXPECT_EQ(f.shared->take_dispatch("k").lease, std::nullopt);
}

TEST(ExecutorSharedTest, DeclineSendsOneRetryableFailureAndForgetsTheJob) {
  Fixture f(kEveryCapability);
  Job job;
  job.id = "d";
  job.task_name = "add";
  job.retry_count = 2;
  job.max_retries = 5;
  // Recorded first, so that the last check shows decline_job removing a lease that was really
  // there.
  f.shared->record_job("d", {"m"}, std::string("L"));
  f.shared->decline_job(job, std::string("L"),
                        "the executor pool is saturated");
  auto frame = f.next();
  const auto* fail = frame.message.get_if<ExecutorMessage::Failure>();
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->error,
            "executor did not run 'add': the executor pool is saturated");
  // The counters go out as they came in, 2 of 5: declining does not itself use up a retry.
  EXPECT_EQ(fail->retry_count, 2);
  EXPECT_EQ(fail->max_retries, 5);
  EXPECT_TRUE(fail->should_retry);
  // The job never ran, so there is no time to report.
  EXPECT_EQ(fail->wall_time_ns, 0);
  EXPECT_EQ(fail->lease, "L");
  EXPECT_FALSE(f.shared->leases()->get("d").has_value());
}

// With timeout_ms at 0 commit_step still waits for an answer from another thread; a positive value
// such as 150 takes the place of the configured 30 s.
worker::prefork::StepCommitRequest commit(std::int64_t timeout_ms = 0) {
  worker::prefork::StepCommitRequest r;
  r.job_id = "j";
  r.step_key = "fetch";
  r.seq = 0;
  r.payload = Bytes{'r'};
  r.timeout_ms = timeout_ms;
  return r;
}

TEST(ExecutorSharedTest, StepCommitsAreRelayedOrRefused) {
  {
    // No "steps" capability: the refusal must come without waiting, as no thread here would
    // answer. It is retryable, so the job may be tried again.
    Fixture f({"lease", "side_channel"});
    auto ack = f.shared->commit_step(commit());
    EXPECT_FALSE(ack.ok);
    EXPECT_EQ(ack.failure, FailureKind::kRetryable);
    EXPECT_EQ(ack.error,
              "step 'fetch' of job j cannot be committed: the scheduler this "
              "executor is attached to offers no step store");
  }
  {
    Fixture f(kEveryCapability);
    std::thread scheduler([&] {
      auto frame = f.next();
      const auto* c = frame.message.get_if<ExecutorMessage::StepCommit>();
      ASSERT_NE(c, nullptr);
      // The step's payload is carried as the frame's body.
      EXPECT_EQ(frame.body, Bytes{'r'});
      protocol::SchedulerMessage::StepAck ack;
      ack.job_id = c->job_id;
      ack.seq = c->seq;
      ack.ok = true;
      ack.already = true;
      EXPECT_TRUE(f.shared->deliver_step_ack(ack));
    });
    auto ack = f.shared->commit_step(commit());
    scheduler.join();
    EXPECT_TRUE(ack.ok);
    EXPECT_TRUE(ack.already);
    // Nobody waits any more.
    EXPECT_FALSE(f.shared->deliver_step_ack(ack));
  }
  {
    // The request's 150 ms wins over the configured 30 s, and the error text names the limit that
    // applied.
    Fixture f(kEveryCapability, 4096, milliseconds(30000));
    auto ack = f.shared->commit_step(commit(150));
    EXPECT_EQ(ack.error,
              "the scheduler did not acknowledge step 'fetch' of job j within "
              "150ms");
    // The timed-out commit has withdrawn its waiter, so an ack that arrives afterwards finds
    // nobody and is reported as undelivered.
    protocol::SchedulerMessage::StepAck late;
    late.job_id = "j";
    EXPECT_FALSE(f.shared->deliver_step_ack(late));
  }
  {
    Fixture f(kEveryCapability);
    // Waiting for the frame shows that the commit is under way. Clearing earlier could find no
    // waiter, and the commit would then sit out its full timeout.
    std::thread ender([&] {
      (void)f.next();
      f.shared->clear_step_waiters();
    });
    auto ack = f.shared->commit_step(commit());
    ender.join();
    EXPECT_EQ(ack.error,
              "the connection to the scheduler ended before step 'fetch' of "
              "job j was acknowledged");
  }
}

TEST(ExecutorSharedTest, DrainActsOnceAndHoldsSlotsAtZero) {
  Fixture f(kEveryCapability);
  f.shared->add_in_flight();
  EXPECT_EQ(f.shared->free_slots(), 1u);
  f.shared->drain();
  // The second call must change nothing and send nothing; the end of the test checks that through
  // the socket.
  f.shared->drain();
  EXPECT_TRUE(f.shared->ended());
  EXPECT_FALSE(f.shared->job_sender().has_value());
  // One add and two subs: the count stops at 0 instead of wrapping round to a huge unsigned value.
  f.shared->sub_in_flight();
  f.shared->sub_in_flight();
  EXPECT_EQ(f.shared->in_flight(), 0u);
  // With nothing in flight both slots would be free, but after a drain the answer stays 0, so no
  // new work is invited.
  EXPECT_EQ(f.shared->free_slots(), 0u);
  auto frame = f.next();
  EXPECT_EQ(frame.message, ExecutorMessage(ExecutorMessage::Heartbeat{0}));
  // The dispatch channel closed with the last sender.
  EXPECT_EQ(f.receiver->try_recv().status(), sync::RecvStatus::kClosed);
  // Exactly one heartbeat: the socket holds nothing more.
  ::shutdown(f.peer, SHUT_WR);
  // Ends the stream so that the read below returns. On an open, silent socket it would block; a
  // second heartbeat would show up in rest.
  f.shared->controls().shutdown();
  std::string rest;
  ASSERT_TRUE(f.peer_reader->reader().read_line(rest, 100).ok());
  EXPECT_EQ(rest, "");
}

// Whole seconds print without a fraction, 1500 ms becomes "1.5s", and a value under a second stays
// in milliseconds. The step timeout error above uses the same form, "150ms".
TEST(ExecutorSharedTest, DurationsPrintLikeErrorTexts) {
  EXPECT_EQ(format_duration(milliseconds(30000)), "30s");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(milliseconds(150)), "150ms");
}

}  // namespace
}  // namespace tovrin::executor
