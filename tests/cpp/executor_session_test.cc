// SPDX-License-Identifier: Apache-2.0
// An attached executor end to end over a socket pair, with the prefork
// pool's fake child running the jobs: progress, task logs and step commits
// reach the scheduler under the job's lease and ahead of its outcome, a
// shipped snapshot reaches the child, an unreadable snapshot refuses the
// job, and cancels reach the running child.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/executor/attach_handshake.h"
#include "core/executor/executor_handle.h"
#include "core/protocol/frames.h"
#include "core/steps/step_snapshot.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/prefork_test_util.h"

namespace tovrin::executor {
namespace {

using protocol::ExecutorMessage;
using protocol::SchedulerMessage;
using worker::prefork::PreforkPool;

class Attached {
 public:
  // With `other`, that pool runs the jobs instead of a prefork pool.
  Attached(const std::string& behaviour, std::vector<std::string> caps,
           std::shared_ptr<worker::WorkerPool> other = nullptr,
           std::chrono::milliseconds frame_stall_timeout =
               std::chrono::milliseconds(30000)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sched_ = fds[1];
    in_ = std::make_unique<protocol::FdReader>(sched_);
    out_ = std::make_unique<protocol::FdWriter>(sched_);
    std::thread answer([&] {
      auto hello = protocol::read_executor_frame(in_->reader());
      ASSERT_TRUE(hello.ok());
      send(SchedulerMessage::HelloAck{"sched-1", 1, caps});
    });
    ExecutorConfig config = ExecutorConfig::make("python", "2.0.0");
    config.capabilities = {"steps"};
    config.tasks = {"t.j"};
    config.frame_stall_timeout = frame_stall_timeout;
    auto session = attach_handshake(
        Transport(Transport::Kind::kUnix, UniqueFd(fds[0])), std::move(config));
    answer.join();
    EXPECT_TRUE(std::holds_alternative<ExecutorSession>(session));
    if (other) {
      handle_ = ExecutorHandle::start(
          std::move(std::get<ExecutorSession>(session)), std::move(other));
      return;
    }
    auto options = worker::prefork::testing::fake_pool(1, behaviour);
    options.relay_steps =
        std::find(caps.begin(), caps.end(), "steps") != caps.end();
    auto pool = std::make_shared<PreforkPool>(std::move(options));
    pool_ = pool;
    handle_ = ExecutorHandle::start(
        std::move(std::get<ExecutorSession>(session)), pool,
        [&](const std::shared_ptr<ExecutorShared>& shared) {
          pool->install_relay(shared);
          pool->set_scheduler_handle(shared->leases());
        });
  }
  ~Attached() {
    handle_->shutdown();
    ::close(sched_);
  }

  void send(SchedulerMessage m, const std::string& body = "") {
    ASSERT_TRUE(protocol::write_scheduler_frame(
                    out_->writer(), m,
                    std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(body.data()),
                        body.size()))
                    .ok());
  }
  void send_job(const std::string& id, const std::string& lease) {
    Job j = worker::prefork::testing::job(id);
    send(SchedulerMessage::job_from_record(j, {}, lease), "p");
  }
  // The next frame that is not a heartbeat.
  protocol::Framed<ExecutorMessage> next() {
    for (;;) {
      auto f = protocol::read_executor_frame(in_->reader());
      EXPECT_TRUE(f.ok());
      if (!f.ok()) return {ExecutorMessage::Heartbeat{}, {}};
      if (f->message.get_if<ExecutorMessage::Heartbeat>() == nullptr) {
        return std::move(f).value();
      }
    }
  }
  ExecutorHandle& handle() { return *handle_; }
  // Bytes as they are, frame or not.
  void send_raw(const std::string& bytes) {
    ASSERT_TRUE(out_->writer().write(bytes).ok());
    ASSERT_TRUE(out_->writer().flush().ok());
  }

  // Waits until the child holds a job: a cancel reaches only a job that a
  // child holds, and a slow (sanitized) child may not have it yet.
  void wait_busy() {
    for (int tries = 0; tries < 6000; ++tries) {
      if (pool_->TEST_busy_children() == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the child never held the job";
  }

 private:
  std::shared_ptr<PreforkPool> pool_;
  int sched_ = -1;
  std::unique_ptr<protocol::FdReader> in_;
  std::unique_ptr<protocol::FdWriter> out_;
  std::unique_ptr<ExecutorHandle> handle_;
};

const std::vector<std::string> kAll = {"steps", "lease", "side_channel"};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ExecutorSessionTest,
     SideFramesAndStepsTravelUnderTheLeaseBeforeTheOutcome) {
  Attached a("chatty,step,snapshot", kAll);
  steps::RecordedStep recorded;
  recorded.job_id = "j";
  recorded.step_key = "fetch";
  recorded.seq = 0;
  recorded.result = Bytes{'r'};
  const Bytes snapshot = steps::step_snapshot::encode({recorded});
  a.send(SchedulerMessage::JobSteps{"j", snapshot.size()}, text(snapshot));
  a.send_job("j", "L");

  std::vector<std::int32_t> progress;
  bool logged = false;
  for (;;) {
    auto f = a.next();
    if (const auto* p = f.message.get_if<ExecutorMessage::Progress>()) {
      EXPECT_EQ(p->lease, "L");
      progress.push_back(p->progress);
    } else if (const auto* l = f.message.get_if<ExecutorMessage::TaskLog>()) {
      EXPECT_EQ(l->lease, "L");
      EXPECT_EQ(l->message, "working");
      EXPECT_EQ(text(f.body), "x");
      logged = true;
    } else if (const auto* c =
                   f.message.get_if<ExecutorMessage::StepCommit>()) {
      EXPECT_EQ(c->lease, "L");
      EXPECT_EQ((std::pair(c->seq, c->step_key)),
                (std::pair(4, std::string("fetch"))));
      EXPECT_EQ(text(f.body), "ok");
      SchedulerMessage::StepAck ack;
      ack.job_id = "j";
      ack.seq = 4;
      ack.ok = true;
      a.send(ack);
    } else {
      const auto* s = f.message.get_if<ExecutorMessage::Success>();
      ASSERT_NE(s, nullptr) << f.message.to_json();
      EXPECT_EQ(s->lease, "L");
      // The child got the scheduler's own ack and the shipped snapshot.
      const std::string result = text(f.body);
      EXPECT_NE(
          result.find(
              "\"type\":\"step_ack\",\"job_id\":\"j\",\"seq\":4,\"ok\":true"),
          std::string::npos)
          << result;
      EXPECT_NE(result.find(" steps=" + text(snapshot)), std::string::npos)
          << result;
      break;
    }
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 30);
  EXPECT_TRUE(logged);
}

TEST(ExecutorSessionTest, AnUnreadableSnapshotRefusesTheJobWithItsText) {
  Attached a("snapshot", kAll);
  a.send(SchedulerMessage::JobSteps{"j", 5}, "junk!");
  a.send_job("j", "L");
  auto f = a.next();
  const auto* fail = f.message.get_if<ExecutorMessage::Failure>();
  ASSERT_NE(fail, nullptr) << f.message.to_json();
  EXPECT_TRUE(fail->error.starts_with(
      "the steps job j already committed could not be read, so it was not "
      "dispatched: "))
      << fail->error;
  EXPECT_TRUE(fail->should_retry);
  EXPECT_EQ(fail->lease, "L");
}

TEST(ExecutorSessionTest, WithoutSideChannelOrStepsNothingExtraIsSent) {
  Attached a("chatty,step", {"lease"});
  a.send_job("j", "L");
  auto f = a.next();
  // No progress or task log frames; the step was refused locally.
  const auto* s = f.message.get_if<ExecutorMessage::Success>();
  ASSERT_NE(s, nullptr) << f.message.to_json();
  EXPECT_NE(text(f.body).find("offers no step store"), std::string::npos);
}

TEST(ExecutorSessionTest, CancelReachesTheRunningChild) {
  Attached a("hold,cancelled", kAll);
  a.send_job("j", "L");
  a.wait_busy();
  a.send(SchedulerMessage::Cancel{"j"});
  auto f = a.next();
  const auto* c = f.message.get_if<ExecutorMessage::Cancelled>();
  ASSERT_NE(c, nullptr) << f.message.to_json();
  EXPECT_EQ(c->lease, "L");
  EXPECT_FALSE(a.handle().wait(std::chrono::milliseconds(0)));
}

// A scheduler that declares a 64 MB body, sends a little of it and then
// nothing: the executor waits no longer than its stall limit for the rest,
// reports a read error and ends the session. Whole frames may be as far
// apart as they like.
TEST(ExecutorSessionTest, AFrameThatStallsMidwayEndsTheSession) {
  testing_util::LogCapture& logs = testing_util::LogCapture::get();
  Attached a("", kAll, nullptr, std::chrono::milliseconds(300));
  const std::string id = a.handle().shared()->executor_id();
  // Idle past twice the limit between frames: nothing ends.
  EXPECT_FALSE(a.handle().wait(std::chrono::milliseconds(600)));
  a.send_raw("{\"type\":\"job_steps\",\"job_id\":\"j\",\"payload_len\":67108864}\nabc");
  ASSERT_TRUE(a.handle().wait(std::chrono::milliseconds(20000)));
  std::vector<std::string> errors;
  for (const log::Record& r : logs.with_target(std::string(kExecutorTarget))) {
    if (r.message.starts_with("[tovrin] executor " + id + " read error")) {
      EXPECT_EQ(r.level, log::Level::kWarn);
      errors.push_back(r.message);
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{
                        "[tovrin] executor " + id +
                        " read error: protocol I/O error: peer sent part of a "
                        "frame, then nothing for 300ms"});
}

class BrokenPool final : public worker::WorkerPool {
 public:
  void run(sync::Receiver<Job>, sync::Sender<scheduler::JobResult>) override {
    throw std::runtime_error("the pool broke");
  }
};

TEST(ExecutorSessionTest, AThreadThatFailedIsReportedOnceWhenJoined) {
  testing_util::LogCapture& logs = testing_util::LogCapture::get();
  Attached a("", kAll, std::make_shared<BrokenPool>());
  const std::string id = a.handle().shared()->executor_id();
  a.handle().shutdown();
  a.handle().shutdown();
  int lines = 0;
  for (const log::Record& r : logs.with_target(std::string(kExecutorTarget))) {
    if (r.message ==
        "[tovrin] an executor thread panicked during shutdown of " + id) {
      EXPECT_EQ(r.level, log::Level::kError);
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace tovrin::executor
