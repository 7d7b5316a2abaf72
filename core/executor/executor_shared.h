// SPDX-License-Identifier: Apache-2.0
// ExecutorShared: the one state an attached executor's threads, its
// prefork pool and the Python Executor share: the frame writer, per-job
// bookkeeping set up by the scheduler's frames (lease, disabled
// middleware, recorded steps), the progress and task-log side channel,
// step-commit waiters, slot accounting and the lifecycle flags. Every
// operation here that sends a frame goes through the one writer lock, so
// frames never interleave on the wire.
//
// Leases: the lease of a dispatch travels with that dispatch. The pool
// stamps it on what it relays (progress, task logs, step commits) and on
// each outcome, children echo it and the pool refuses answers under a
// replaced lease; every frame goes out under the lease of the dispatch it
// belongs to, never the job's latest one.
//
// Per-dispatch state (recorded steps, disabled middleware) belongs to its
// dispatch alone. A job_steps frame carries no lease: its snapshot waits
// for the job frame that follows it and joins that frame's dispatch, which
// waits here, in arrival order, until the pool takes it whole with its job.
// Nothing a dispatch owns is looked up by job id or lease afterwards, so
// finishing one attempt can never touch the state of another dispatch of
// the same job, whether that one came under a new lease, the same lease
// again or none, and whatever the order in which the results thread
// finishes the attempt and the reader takes in the next dispatch (a
// scheduler may send a retry the moment the failure arrives).
//
// The lease table the pool checks its children's frames against holds a
// job's current lease while any dispatch recorded under it is unfinished.
//
// THREAD SAFETY: each map has its own mutex and no operation holds two of
// them; the one nesting is leases_mu_ over the lease table's own lock, a
// leaf. Waits (step acks) happen with no lock held. Counters and flags are
// atomics. Nothing here takes the GIL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/executor/executor_config.h"
#include "core/job.h"
#include "core/protocol/executor_message.h"
#include "core/scheduler/in_flight.h"
#include "core/sync/channel.h"
#include "core/sync/notify.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/executor_relay.h"

namespace tovrin::executor {

struct TaskLogLine {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<Bytes> extra;
  std::optional<std::string> lease;  // the reporting dispatch's
};

// A bounded queue that keeps the newest lines and counts the dropped ones.
class TaskLogQueue {
 public:
  explicit TaskLogQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}
  void push(TaskLogLine line) EXCLUDES(mu_);
  std::optional<TaskLogLine> pop() EXCLUDES(mu_);
  std::uint64_t dropped() const { return dropped_.load(); }
  std::size_t size() const EXCLUDES(mu_);

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<TaskLogLine> lines_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> dropped_{0};
};

class ExecutorShared final : public worker::prefork::ExecutorRelay {
 public:
  using StepAck = protocol::SchedulerMessage::StepAck;

  ExecutorShared(const ExecutorConfig& config,
                 const std::vector<std::string>& scheduler_capabilities,
                 std::unique_ptr<SocketWriter> writer,
                 std::shared_ptr<SocketControls> controls,
                 sync::Sender<Job> job_sender);

  const std::string& executor_id() const { return executor_id_; }
  bool side_channel() const { return side_channel_; }
  bool steps() const { return steps_; }
  const std::shared_ptr<scheduler::LeaseTable>& leases() const {
    return leases_;
  }
  SocketControls& controls() { return *controls_; }

  // ---- frames ----
  // False when the frame could not be written (logged once here).
  bool send_frame(const protocol::ExecutorMessage& message,
                  std::span<const std::uint8_t> payload) EXCLUDES(writer_mu_);
  // A regular heartbeat with the free slots, unless draining: the drain's
  // own beat of 0 free slots is then always the last, and the only one a
  // drain causes. False when the frame could not be written.
  bool send_heartbeat() EXCLUDES(writer_mu_);
  // Stamps job-related messages with `lease`.
  bool send_with_lease(const std::optional<std::string>& lease,
                       protocol::ExecutorMessage message,
                       std::span<const std::uint8_t> payload)
      EXCLUDES(writer_mu_);

  // ---- side channel ----
  void push_progress(const std::string& job_id,
                     const std::optional<std::string>& lease,
                     std::int32_t progress) override EXCLUDES(progress_mu_);
  // False when a progress frame could not be written.
  bool flush_progress() EXCLUDES(progress_mu_);
  void push_task_log(const std::string& job_id,
                     const std::optional<std::string>& lease,
                     const std::string& task_name, const std::string& level,
                     const std::string& message,
                     std::optional<Bytes> extra) override;
  bool send_task_log(const TaskLogLine& line);
  TaskLogQueue& task_logs() { return task_logs_; }
  // Wakes the results thread (progress, task-log lines, results).
  sync::Notify& wake() { return wake_; }

  // ---- per-dispatch state ----
  // The dispatch a job frame makes: what it carries, with the snapshot
  // that came ahead of it; its lease becomes the job's current one. The
  // reader notes it for the pool, or declines the job.
  worker::prefork::RelayedDispatch record_job(
      const std::string& job_id,
      const std::vector<std::string>& disabled_middleware,
      const std::optional<std::string>& lease)
      EXCLUDES(snapshots_mu_, leases_mu_);
  // The snapshot of a job_steps frame, kept for the job's next job frame
  // (a later one of the same job before that replaces it).
  void record_step_snapshot(const std::string& job_id,
                            Result<std::vector<steps::RecordedStep>> steps)
      EXCLUDES(snapshots_mu_);
  // A dispatch of `job_id` goes into the pool's channel; unnote_dispatch
  // takes back the one just noted when the send failed.
  void note_dispatch(const std::string& job_id,
                     worker::prefork::RelayedDispatch dispatch)
      EXCLUDES(dispatch_mu_);
  void unnote_dispatch(const std::string& job_id) EXCLUDES(dispatch_mu_);
  // The oldest noted dispatch of the job, taken whole; one with only the
  // table's lease when none was noted (a pool fed directly).
  worker::prefork::RelayedDispatch take_dispatch(
      const std::string& job_id) override EXCLUDES(dispatch_mu_);
  // The dispatch of the job under `lease` (none: it had no lease) ended,
  // its outcome sent or the job declined. The job's lease is forgotten
  // once no other recorded dispatch carries it.
  void finish_job(const std::string& job_id,
                  const std::optional<std::string>& lease) EXCLUDES(leases_mu_);

  // ---- steps ----
  StepAck commit_step(worker::prefork::StepCommitRequest request) override
      EXCLUDES(acks_mu_);
  void forget_step_waiter(const std::string& job_id, std::int32_t seq)
      EXCLUDES(acks_mu_);
  // Hands a step_ack to its waiter; false when nothing waited.
  bool deliver_step_ack(StepAck ack) EXCLUDES(acks_mu_);
  // Wakes every waiter with "the connection ... ended".
  void clear_step_waiters() EXCLUDES(acks_mu_);

  // ---- dispatch ----
  // A copy of the job sender; none once draining.
  std::optional<sync::Sender<Job>> job_sender() EXCLUDES(sender_mu_);
  // Sends the failure that hands the job back (should_retry true).
  void decline_job(const Job& job, const std::optional<std::string>& lease,
                   const std::string& reason);

  // ---- slots and lifecycle ----
  void add_in_flight();
  void sub_in_flight();
  std::uint32_t in_flight() const { return in_flight_.load(); }
  std::uint32_t free_slots() const { return free_slots_.load(); }
  // First call only: no free slots, close the dispatch channel, set ended,
  // one heartbeat of 0 free slots, one log line.
  void drain() EXCLUDES(sender_mu_);
  bool draining() const { return draining_.load(); }
  bool ended() const { return ended_.load(); }
  void set_ended() { ended_.store(true); }
  bool results_done() const { return results_done_.load(); }
  void set_results_done() { results_done_.store(true); }

 private:
  void apply_slot_rule();
  // True without a failure; logs it and returns false otherwise.
  bool sent(const std::optional<protocol::ProtocolError>& failed);

  struct AckSlot {
    Mutex mu;
    CondVar cv;
    std::optional<StepAck> ack GUARDED_BY(mu);
    bool abandoned GUARDED_BY(mu) = false;
  };

  const std::string executor_id_;
  const std::chrono::milliseconds step_ack_timeout_;
  const std::uint32_t slots_;
  const bool side_channel_;
  const bool steps_;
  const std::shared_ptr<SocketControls> controls_;

  Mutex writer_mu_;
  std::unique_ptr<SocketWriter> writer_ GUARDED_BY(writer_mu_);

  std::atomic<std::uint32_t> free_slots_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> results_done_{false};

  Mutex sender_mu_;
  std::optional<sync::Sender<Job>> job_sender_ GUARDED_BY(sender_mu_);

  sync::Notify wake_;
  TaskLogQueue task_logs_;
  Mutex progress_mu_;
  // job id -> (lease of the reporting dispatch, latest value)
  std::unordered_map<std::string,
                     std::pair<std::optional<std::string>, std::int32_t>>
      pending_progress_ GUARDED_BY(progress_mu_);

  // Shared with the pool, which stamps and checks its children's frames.
  const std::shared_ptr<scheduler::LeaseTable> leases_ =
      std::make_shared<scheduler::LeaseTable>();
  // A job's current lease and how many recorded, unfinished dispatches
  // carry it.
  struct CurrentLease {
    std::string lease;
    std::uint32_t dispatches = 0;
  };
  Mutex leases_mu_;
  std::unordered_map<std::string, CurrentLease> current_leases_
      GUARDED_BY(leases_mu_);
  Mutex dispatch_mu_;
  // job id -> its dispatches in the pool's channel, oldest first.
  std::unordered_map<std::string, std::deque<worker::prefork::RelayedDispatch>>
      dispatches_ GUARDED_BY(dispatch_mu_);
  Mutex snapshots_mu_;
  // job id -> the snapshot of a job_steps frame whose job frame has not
  // come yet.
  std::unordered_map<std::string, Result<std::vector<steps::RecordedStep>>>
      incoming_snapshots_ GUARDED_BY(snapshots_mu_);
  Mutex acks_mu_;
  std::map<std::pair<std::string, std::int32_t>, std::shared_ptr<AckSlot>>
      ack_waiters_ GUARDED_BY(acks_mu_);
};

// "30s", "1.5s", "250ms": a duration as error texts print it.
std::string format_duration(std::chrono::milliseconds d);

}  // namespace tovrin::executor
