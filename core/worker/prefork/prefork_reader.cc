// SPDX-License-Identifier: Apache-2.0
// The prefork child reader thread.
#include "core/worker/prefork/prefork_reader.h"

#include <signal.h>

#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/log.h"
#include "core/protocol/frames.h"
#include "core/sync/thread_name.h"
#include "core/worker/prefork/job_handoff.h"

namespace tovrin::worker::prefork {

namespace {

using protocol::ExecutorMessage;
using scheduler::JobResult;

// The job id and lease of a job-related frame; none for hello/heartbeat.
struct JobRef {
  const std::string* job_id;
  const std::optional<std::string>* lease;
};
std::optional<JobRef> job_ref(const ExecutorMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<JobRef> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ExecutorMessage::Hello> ||
                      std::is_same_v<M, ExecutorMessage::Heartbeat>) {
          return std::nullopt;
        } else {
          return JobRef{&m.job_id, &m.lease};
        }
      },
      message.value());
}

bool is_outcome(const ExecutorMessage& message) {
  return message.get_if<ExecutorMessage::Success>() != nullptr ||
         message.get_if<ExecutorMessage::Failure>() != nullptr ||
         message.get_if<ExecutorMessage::Cancelled>() != nullptr ||
         message.get_if<ExecutorMessage::Slept>() != nullptr;
}

std::string describe_end(const ChildProcess& process) {
  if (auto code = process.exit_code()) {
    return "exited with code " + std::to_string(*code);
  }
  if (auto sig = process.term_signal()) {
    return "killed by signal " + std::to_string(*sig);
  }
  return "ended";
}

// "60 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s",
                static_cast<double>(d.count()) / 1000.0);
  return text;
}

class Reader {
 public:
  explicit Reader(ReaderContext ctx) : ctx_(std::move(ctx)) {}

  void run() {
    if (ctx_.input && !hello()) return;
    for (;;) {
      auto frame = protocol::read_executor_frame(ctx_.output->reader());
      if (!frame.ok()) {
        end(frame.error().message(), true,
            frame.error().is(protocol::ProtocolError::Kind::kClosed));
        return;
      }
      if (!handle(std::move(frame).value())) {
        end("the result channel is closed", false, false);
        return;
      }
    }
  }

 private:
  // False when the result channel is closed.
  bool handle(protocol::Framed<ExecutorMessage> frame) {
    const ExecutorMessage& message = frame.message;
    std::optional<JobRef> ref = job_ref(message);
    if (!ref) return true;  // hello, heartbeat: nothing to do
    const std::string& job_id = *ref->job_id;
    const std::optional<std::string>& lease = *ref->lease;

    if (message.get_if<ExecutorMessage::Started>() != nullptr) {
      started(job_id, lease);
      return true;
    }
    if (message.get_if<ExecutorMessage::Returned>() != nullptr) {
      returned(job_id, lease);
      return true;
    }
    if (const auto* commit = message.get_if<ExecutorMessage::StepCommit>()) {
      if (!lease_is_current(ctx_.leases.get(), job_id, lease)) {
        refuse_outdated(message, job_id);
      } else {
        refuse_step(*commit, std::move(frame.body));
      }
      return true;
    }
    if (!is_outcome(message)) {
      // A replaced attempt's progress and lines are dropped.
      if (lease_is_current(ctx_.leases.get(), job_id, lease)) {
        relay_side_frame(message, std::move(frame.body));
      }
      return true;
    }

    std::optional<ChildSlot> slot = ctx_.state->slots.clone_slot(ctx_.index);
    if (!slot || slot->generation != ctx_.generation ||
        slot->job_id != job_id) {
      TOVRIN_LOG_WARN(kPreforkTarget,
                      "[tovrin] " + child_name(ctx_.index) +
                          " answered for job " + job_id +
                          ", which it is not running; dropping the answer");
      return true;
    }
    if (ctx_.lease_capable && lease != slot->lease) {
      TOVRIN_LOG_WARN(
          kPreforkTarget,
          "[tovrin] " + child_name(ctx_.index) + " answered for job " + job_id +
              " under a lease it was not given; dropping the answer");
      return true;
    }
    // The answer of this dispatch, but the scheduler has replaced it since.
    if (!lease_is_current(ctx_.leases.get(), job_id, lease)) {
      refuse_outdated(message, job_id);
      return true;
    }
    // The watchdog or a restart may have taken the slot since: then it
    // reported the job, and this answer is dropped.
    std::optional<ChildSlot> taken =
        ctx_.state->slots.take_answered(ctx_.index, job_id, ctx_.generation);
    if (!taken) return true;
    // The child is free: its next job first, then this one's outcome.
    if (!hand_next()) return false;
    std::optional<JobResult> outcome = outcome_from_frame(
        std::move(frame.message), std::move(frame.body), *taken);
    if (!outcome) return true;
    return ctx_.results.send(std::move(*outcome)).ok();
  }

  // This incarnation's slot when it holds `job_id` under `lease` (the
  // lease the job was sent with, for a child that claimed "lease").
  std::optional<ChildSlot> answering(const std::string& job_id,
                                     const std::optional<std::string>& lease) {
    std::optional<ChildSlot> slot = running(job_id);
    if (!slot || (ctx_.lease_capable && lease != slot->lease)) {
      return std::nullopt;
    }
    return slot;
  }

  // The child's body of `job_id` begins: its attempt counts from now, here
  // and in the scheduler (for the dispatch still current).
  void started(const std::string& job_id,
               const std::optional<std::string>& lease) {
    told(job_id, lease, ctx_.state->hooks.began, [&](MonoTime now) {
      return ctx_.state->slots.begin(ctx_.index, job_id, ctx_.generation, now)
          .has_value();
    });
  }

  // The child's body of `job_id` returned: its answer follows.
  void returned(const std::string& job_id,
                const std::optional<std::string>& lease) {
    told(job_id, lease, ctx_.state->hooks.returned, [&](MonoTime now) {
      return ctx_.state->slots.returned(ctx_.index, job_id, ctx_.generation,
                                        now);
    });
  }

  // What the child said of its running job: `mark` notes it in the slot at
  // now (false: not this slot's, or said already), and `hook` tells the
  // scheduler, for the dispatch still current.
  template <class Mark>
  void told(const std::string& job_id, const std::optional<std::string>& lease,
            const std::function<void(const std::string&)>& hook, Mark mark) {
    if (!answering(job_id, lease)) return;
    if (!mark(std::chrono::steady_clock::now())) return;
    if (hook && lease_is_current(ctx_.leases.get(), job_id, lease)) {
      hook(job_id);
    }
  }

  bool abandoned() const {
    return (ctx_.abandon && ctx_.abandon()) || ctx_.state->children.closing();
  }

  void wake_pool() const {
    if (ctx_.pool_wake != nullptr) ctx_.pool_wake->notify_one();
  }

  // Takes the child's hello: true once the child is live. Otherwise the
  // child has been ended (or abandoned to the reaper at a stop) and its
  // index is left to the pool to launch again.
  bool hello() {
    PoolState& state = *ctx_.state;
    const std::size_t i = ctx_.index;
    Result<HelloClaims> claims =
        await_hello(*ctx_.output, *ctx_.input, ctx_.hello_deadline,
                    ctx_.hello_bound, ctx_.relay_steps, ctx_.abandon);
    if (!claims.ok() || abandoned() ||
        !state.children.go_live(i, ctx_.generation, std::move(ctx_.input),
                                *claims, state.slots)) {
      start_failed(claims.ok() ? std::nullopt
                               : std::optional<std::string>(
                                     claims.error().message()));
      return false;
    }
    ctx_.lease_capable = claims->lease_capable;
    if (!ctx_.lease_capable) ctx_.leases.reset();
    TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] " + child_name(i) + " ready");
    if (ctx_.restarts > 0) {
      TOVRIN_LOG_INFO(kPreforkTarget,
                      "[tovrin] " + child_name(i) +
                          " restarted (total restarts: " +
                          std::to_string(ctx_.restarts) + ")");
    }
    wake_pool();
    // A job may be waiting for a free child already.
    if (!hand_next()) {
      end("the result channel is closed", false, false);
      return false;
    }
    return true;
  }

  // The child did not become live: `error` says why its hello failed (none:
  // it came, but the pool no longer wants the child).
  void start_failed(const std::optional<std::string>& error) {
    PoolState& state = *ctx_.state;
    const std::size_t i = ctx_.index;
    // Not wanted any more (the pool stops), rather than failed by itself.
    const bool unwanted =
        !error || ctx_.output->abandoned() ||
        state.children.killed_at_shutdown(i, ctx_.generation);
    if (unwanted) {
      state.children.abandon(i, ctx_.generation);
      TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] " + child_name(i) +
                                          " not started: the worker is "
                                          "stopping");
    } else if (ctx_.output->overdue()) {
      // Named once, with its pid: the scheduler claimed nothing for it,
      // and the others served meanwhile.
      TOVRIN_LOG_WARN(kPreforkTarget,
                      "[tovrin] " + child_name(i) + " (pid " +
                          std::to_string(ctx_.pid) +
                          ") did not say hello within " +
                          seconds_text(ctx_.hello_bound) +
                          " of its start (is its import of the application "
                          "stuck?); killing it and starting another");
      state.children.count_overdue_start();
      state.children.kill(i, ctx_.generation).reset();
    } else {
      TOVRIN_LOG_ERROR(kPreforkTarget, "[tovrin] failed to spawn " +
                                           child_name(i) + ": " + *error);
      state.children.kill(i, ctx_.generation).reset();
    }
    state.children.fail_start(i, ctx_.generation,
                              std::chrono::steady_clock::now() + kRestartRetry);
    wake_pool();
  }

  // Writes the next buffered job, if any, to this child. False when the
  // result channel is closed.
  bool hand_next() {
    return hand_next_buffered(*ctx_.state, ctx_.index, ctx_.results);
  }

  void refuse_outdated(const ExecutorMessage& message,
                       const std::string& job_id) {
    TOVRIN_LOG_ERROR(
        kPreforkTarget,
        "[tovrin] " + child_name(ctx_.index) + " answered for job " + job_id +
            " under a lease that is no longer current; refusing it "
            "\xe2\x80\x94 "
            "the job was re-dispatched while that attempt was still running");
    if (const auto* commit = message.get_if<ExecutorMessage::StepCommit>()) {
      answer(step_ack_refusal(commit->job_id, commit->seq,
                              CoreError::claim_lost(commit->job_id).message(),
                              FailureKind::kSuperseded));
      return;
    }
    // The attempt was replaced: its slot is released without an outcome.
    if (is_outcome(message) && ctx_.state->slots.release_answered(
                                   ctx_.index, job_id, ctx_.generation)) {
      (void)hand_next();
    }
  }

  std::shared_ptr<ExecutorRelay> relay() const {
    return ctx_.relay ? ctx_.relay->get() : nullptr;
  }

  // This incarnation's slot when it holds `job_id`.
  std::optional<ChildSlot> running(const std::string& job_id) const {
    std::optional<ChildSlot> slot = ctx_.state->slots.clone_slot(ctx_.index);
    if (slot && slot->generation == ctx_.generation && slot->job_id == job_id) {
      return slot;
    }
    return std::nullopt;
  }

  // Progress and task-log lines of the running job go to the relay under
  // its dispatch's lease, or without one to the pool's own sink.
  void relay_side_frame(const ExecutorMessage& message, Bytes body) {
    std::shared_ptr<ReportSink> to = relay();
    if (!to) to = ctx_.reports;
    if (!to) return;
    if (const auto* p = message.get_if<ExecutorMessage::Progress>()) {
      if (auto slot = running(p->job_id)) {
        to->push_progress(p->job_id, slot->lease, p->progress);
      }
    } else if (const auto* l = message.get_if<ExecutorMessage::TaskLog>()) {
      std::optional<ChildSlot> slot = running(l->job_id);
      if (!slot) return;
      std::optional<Bytes> extra;
      if (l->extra_len) extra = std::move(body);
      to->push_task_log(l->job_id, slot->lease, l->task_name, l->level,
                        l->message, std::move(extra));
    }
  }

  void refuse_step(const ExecutorMessage::StepCommit& commit, Bytes payload) {
    std::optional<ChildSlot> slot = running(commit.job_id);
    if (!slot) {
      TOVRIN_LOG_WARN(kPreforkTarget,
                      "[tovrin] " + child_name(ctx_.index) +
                          " committed step '" + commit.step_key + "' of job " +
                          commit.job_id +
                          ", which it is not running; refusing it");
      answer(step_ack_refusal(commit.job_id, commit.seq,
                              CoreError::claim_lost(commit.job_id).message(),
                              FailureKind::kSuperseded));
      return;
    }
    if (std::shared_ptr<ExecutorRelay> to = relay()) {
      StepCommitRequest request;
      request.wake_at = commit.wake_at;
      request.job_id = commit.job_id;
      request.step_key = commit.step_key;
      request.lease = slot->lease;
      request.payload = std::move(payload);
      request.seq = commit.seq;
      request.kind = commit.kind;
      // The child waits on this answer; the relay bounds the wait.
      answer(protocol::SchedulerMessage(to->commit_step(std::move(request))));
      return;
    }
    TOVRIN_LOG_WARN(kPreforkTarget,
                    "[tovrin] " + child_name(ctx_.index) + " committed step '" +
                        commit.step_key + "' of job " + commit.job_id +
                        ", but this pool relays no steps; refusing it");
    answer(step_ack_refusal(
        commit.job_id, commit.seq,
        "step '" + commit.step_key + "' of job " + commit.job_id +
            " cannot be committed: this worker relays no durable steps",
        FailureKind::kRetryable));
  }

  void answer(const protocol::SchedulerMessage& ack) {
    std::optional<protocol::ProtocolError> failed;
    const bool live = ctx_.state->children.with_writer(
        ctx_.index, ctx_.generation, [&](protocol::BufferedWriter& out) {
          auto written = protocol::write_scheduler_frame(out, ack, {});
          if (!written.ok()) failed = written.error();
        });
    if (!live) {
      TOVRIN_LOG_WARN(kPreforkTarget, "[tovrin] no live writer to answer " +
                                          child_name(ctx_.index) + "'s step");
    } else if (failed) {
      TOVRIN_LOG_WARN(kPreforkTarget,
                      "[tovrin] could not answer a step commit from " +
                          child_name(ctx_.index) + ": " + failed->message());
    }
  }

  // The child's end: retire this incarnation (its job, if any, is ours to
  // report), kill and reap it. `closed`: its output ended between frames.
  void end(const std::string& reason, bool report, bool closed) {
    // After a shutdown frame the child's way out tells whether it left a
    // job unstarted: its exit status is awaited, not forced by a kill (the
    // pool's stop kills it at the end of the grace period).
    const bool stopping =
        report && ctx_.state->children.shutdown_sent(ctx_.index,
                                                     ctx_.generation);
    // Killed at the end of the shutdown (maybe while this waited): its job
    // is reported at once, while the process dies (the reaper reaps it),
    // not once it is gone.
    auto killed_at_shutdown = [&] {
      return stopping && ctx_.state->children.killed_at_shutdown(
                             ctx_.index, ctx_.generation);
    };
    if (stopping && !killed_at_shutdown()) ctx_.output->wait_for_exit();
    std::optional<ChildSlot> slot = ctx_.state->children.retire(
        ctx_.index, ctx_.generation, ctx_.state->slots);
    std::optional<ChildProcess> ended =
        ctx_.state->children.kill(ctx_.index, ctx_.generation);
    wake_pool();
    const bool killed = !ended && killed_at_shutdown();
    // A job its child never began: the hand-off failed, no attempt did.
    const bool unbegun = slot && slot->says_start && !slot->begun;
    if (stopping && closed && !slot) {
      // An idle child leaving as asked: the orderly end of its output.
      TOVRIN_LOG_DEBUG(kPreforkTarget, "[tovrin] " + child_name(ctx_.index) +
                                           " closed its output at shutdown");
    } else if (killed || unbegun ||
               ctx_.state->children.ended_by_pool(ctx_.index,
                                                  ctx_.generation)) {
      // The pool logs the kill (or the hand-off's end); the job's outcome
      // says why.
      TOVRIN_LOG_DEBUG(kPreforkTarget, "[tovrin] " + child_name(ctx_.index) +
                                           " reader error: " + reason);
    } else {
      TOVRIN_LOG_WARN(kPreforkTarget, "[tovrin] " + child_name(ctx_.index) +
                                          " reader error: " + reason);
    }
    if (!slot || !report) return;
    std::string how = reason;
    if (killed) how += "; killed at the end of the shutdown";
    if (ended) how += "; " + describe_end(*ended);
    if (unbegun && ctx_.give_back) {
      hand_off_failed(*slot, how, stopping || killed);
      return;
    }
    if (stopping && ctx_.give_back && ended && ended->exit_code() == 0) {
      TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] " + child_name(ctx_.index) +
                                          " stopped without starting job " +
                                          slot->job_id + "; giving it back");
      ctx_.give_back(slot->job_id);
      return;
    }
    ctx_.results
        .send(failure_for_slot(*slot,
                               child_name(ctx_.index) +
                                   " died while running job " + slot->job_id +
                                   " (" + how + ")",
                               false))
        .ignore_error();  // a closed channel: the run is over
  }

  // The child ended before the body of its slot's job began (`how`): the
  // job goes back uncharged. At a stop that says nothing of the job;
  // otherwise the scheduler counts it, and ends a job whose hand-offs keep
  // ending so (its payload may kill the child that decodes it).
  void hand_off_failed(const ChildSlot& slot, const std::string& how,
                       bool at_stop) {
    if (at_stop || ctx_.state->children.closing()) {
      TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] " + child_name(ctx_.index) +
                                          " stopped before job " +
                                          slot.job_id +
                                          " began; giving it back");
      ctx_.give_back(slot.job_id);
      return;
    }
    const std::string why =
        slot.handoff_overdue
            ? child_name(ctx_.index) + " did not begin it within " +
                  seconds_text(handoff_bound(slot.payload_bytes)) +
                  " of its hand-off and was killed"
            : child_name(ctx_.index) + " ended before its body began (" +
                  how + ")";
    if (ctx_.state->hooks.unbegun) {
      ctx_.state->hooks.unbegun(slot.job_id, why);
      return;
    }
    TOVRIN_LOG_WARN(kPreforkTarget, "[tovrin] giving job " + slot.job_id +
                                        " back uncharged: " + why);
    ctx_.give_back(slot.job_id);
  }

  ReaderContext ctx_;
};

}  // namespace

std::optional<JobResult> outcome_from_frame(ExecutorMessage message, Bytes body,
                                            const ChildSlot& slot) {
  return std::visit(
      [&](auto& m) -> std::optional<JobResult> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ExecutorMessage::Success>) {
          scheduler::JobSuccess s;
          s.job_id = std::move(m.job_id);
          s.task_name = std::move(m.task_name);
          if (m.result_len) s.result = std::move(body);
          s.wall_time_ns = m.wall_time_ns;
          s.lease = slot.lease;
          return JobResult(std::move(s));
        } else if constexpr (std::is_same_v<M, ExecutorMessage::Failure>) {
          scheduler::JobFailure f;
          f.job_id = std::move(m.job_id);
          f.task_name = std::move(m.task_name);
          f.error = std::move(m.error);
          // As dispatched: a child cannot move its job's retry budget.
          f.retry_count = slot.retry_count;
          f.max_retries = slot.max_retries;
          f.wall_time_ns = m.wall_time_ns;
          f.should_retry = m.should_retry;
          f.timed_out = m.timed_out;
          f.lease = slot.lease;
          // The child logged the failure it answers with.
          f.logged = true;
          return JobResult(std::move(f));
        } else if constexpr (std::is_same_v<M, ExecutorMessage::Cancelled>) {
          return JobResult(scheduler::JobCancelled{std::move(m.job_id),
                                                   std::move(m.task_name),
                                                   m.wall_time_ns, slot.lease});
        } else if constexpr (std::is_same_v<M, ExecutorMessage::Slept>) {
          return JobResult(
              scheduler::JobSlept{std::move(m.job_id), std::move(m.task_name),
                                  m.wake_at, m.wall_time_ns, slot.lease});
        } else {
          return std::nullopt;
        }
      },
      message.value());
}

bool lease_is_current(const scheduler::LeaseTable* leases,
                      const std::string& job_id,
                      const std::optional<std::string>& lease) {
  if (leases == nullptr) return true;
  std::optional<std::string> current = leases->get(job_id);
  if (!current) return true;
  return lease.has_value() && *lease == *current;
}

protocol::SchedulerMessage step_ack_refusal(const std::string& job_id,
                                            std::int32_t seq, std::string error,
                                            FailureKind failure) {
  protocol::SchedulerMessage::StepAck ack;
  ack.job_id = job_id;
  ack.seq = seq;
  ack.ok = false;
  ack.already = false;
  ack.error = std::move(error);
  ack.failure = failure;
  return protocol::SchedulerMessage(std::move(ack));
}

void child_reader_main(ReaderContext ctx) { Reader(std::move(ctx)).run(); }

std::thread start_reader(ReaderContext ctx,
                         std::shared_ptr<std::atomic<bool>> done) {
  const std::size_t index = ctx.index;
  return std::thread([ctx = std::move(ctx), index,
                      done = std::move(done)]() mutable {
    // "tovrin-prefork-reader-{i}", shortened for the OS's 15 bytes.
    sync::set_current_thread_name("pf-reader-" + std::to_string(index));
    {
      std::optional<storage::StorageWaitBound> bounded;
      if (ctx.stop_bound != nullptr) bounded.emplace(*ctx.stop_bound);
      child_reader_main(std::move(ctx));
    }
    if (done) done->store(true, std::memory_order_release);
  });
}

}  // namespace tovrin::worker::prefork
