// SPDX-License-Identifier: Apache-2.0
// The executor's shared state and every frame it sends.
#include "core/executor/executor_shared.h"

#include <algorithm>
#include <type_traits>

#include "core/log.h"
#include "core/protocol/frames.h"
#include "core/protocol/version.h"

namespace tovrin::executor {

namespace {

using protocol::ExecutorMessage;

// Keeps the state that the session threads share and writes their frames, through send_frame or
// send_heartbeat, under one writer lock. For a job the reader calls record_job and note_dispatch,
// take_dispatch later hands that record out, and finish_job releases the lease. commit_step blocks
// a task until deliver_step_ack or clear_step_waiters fills its slot. Progress and log lines are
// only stored here, and a signal wakes the thread that sends them. The class has several small
// mutexes; its methods hold one at a time, which rules out lock-order deadlocks between them.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Shapes a local failure like a scheduler's negative ack, so the caller of commit_step has one
// kind of answer to handle. It is marked retryable because the step's own work is not what failed.
ExecutorShared::StepAck relay_refusal(const std::string& job_id,
                                      std::int32_t seq, std::string error) {
  ExecutorShared::StepAck ack;
  ack.job_id = job_id;
  ack.seq = seq;
  ack.ok = false;
  ack.already = false;
  ack.error = std::move(error);
  ack.failure = FailureKind::kRetryable;
  return ack;
}

}  // namespace

// Whole seconds come first, so 2000 gives "2s" and 0 gives "0s"; below a second 250 gives "250ms";
// the rest get a trimmed fraction, so 1500 gives "1.5s".
std::string format_duration(std::chrono::milliseconds d) {
  const std::int64_t ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  // Restores the leading zeros lost in the conversion: 1050 ms leaves "50", padded to "050" and
  // trimmed to "05", giving "1.05s" and not "1.5s". The trim stops in time because a zero
  // remainder returned above.
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// Never waits for room: at capacity the oldest line is dropped and counted, so a busy task is not
// slowed by the connection. The results thread reports the count when it ends.
void TaskLogQueue::push(TaskLogLine line) {
  MutexLock lock(mu_);
  while (lines_.size() >= capacity_) {
    lines_.pop_front();
    dropped_.fetch_add(1);
  }
  lines_.push_back(std::move(line));
}

std::optional<TaskLogLine> TaskLogQueue::pop() {
  MutexLock lock(mu_);
  if (lines_.empty()) return std::nullopt;
  TaskLogLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::size_t TaskLogQueue::size() const {
  MutexLock lock(mu_);
  return lines_.size();
}

// The scheduler's capabilities are reduced to two flags once, as they do not change during a
// session. The free slots start at the full slot count.
ExecutorShared::ExecutorShared(
    const ExecutorConfig& config,
    const std::vector<std::string>& scheduler_capabilities,
    std::unique_ptr<SocketWriter> writer,
    std::shared_ptr<SocketControls> controls, sync::Sender<Job> job_sender)
    : executor_id_(config.executor_id),
      step_ack_timeout_(config.step_ack_timeout),
      slots_(config.slots),
      side_channel_(
          contains(scheduler_capabilities, protocol::kCapSideChannel)),
      steps_(contains(scheduler_capabilities, protocol::kCapSteps)),
      controls_(std::move(controls)),
      writer_(std::move(writer)),
      free_slots_(config.slots),
      job_sender_(std::move(job_sender)),
      task_logs_(config.task_log_capacity) {}

// The lock covers the whole frame, header and payload, so frames from different threads cannot mix
// on the stream. The error is copied out and logged after the lock is released.
bool ExecutorShared::send_frame(const ExecutorMessage& message,
                                std::span<const std::uint8_t> payload) {
  std::optional<protocol::ProtocolError> failed;
  {
    MutexLock lock(writer_mu_);
    auto written =
        protocol::write_executor_frame(writer_->writer(), message, payload);
    if (!written.ok()) failed = written.error();
  }
  return sent(failed);
}

// Returns true without writing while draining, because that is no failure; the heartbeat loop sees
// the drain flag itself and stops.
bool ExecutorShared::send_heartbeat() {
  std::optional<protocol::ProtocolError> failed;
  {
    // The slots are read before the drain flag: a count read after drain()
    // zeroed it finds the flag set. drain() sets the flag before it takes
    // this lock for its own beat, so no regular beat follows that one.
    MutexLock lock(writer_mu_);
    const std::uint32_t free = free_slots_.load();
    if (draining_.load()) return true;
    auto written = protocol::write_executor_frame(
        writer_->writer(), ExecutorMessage::Heartbeat{free}, {});
    if (!written.ok()) failed = written.error();
  }
  return sent(failed);
}

bool ExecutorShared::sent(const std::optional<protocol::ProtocolError>& failed) {
  if (!failed) return true;
  TOVRIN_LOG_WARN(kExecutorTarget,
                  "[tovrin] executor " + executor_id_ +
                      " failed to send a frame: " + failed->message());
  return false;
}

// The single place where a lease is stamped on a message, overwriting whatever the caller left
// there. Hello and Heartbeat belong to no job and are passed over.
bool ExecutorShared::send_with_lease(const std::optional<std::string>& lease,
                                     ExecutorMessage message,
                                     std::span<const std::uint8_t> payload) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (!std::is_same_v<M, ExecutorMessage::Hello> &&
                      !std::is_same_v<M, ExecutorMessage::Heartbeat>) {
          m.lease = lease;
        }
      },
      message.value());
  return send_frame(message, payload);
}

// Keeps only the latest value per job: if 10, 20 and 30 arrive before the next flush, only 30 is
// sent. Without a side channel the value is dropped here.
void ExecutorShared::push_progress(const std::string& job_id,
                                   const std::optional<std::string>& lease,
                                   std::int32_t progress) {
  if (!side_channel_) return;
  {
    MutexLock lock(progress_mu_);
    pending_progress_.insert_or_assign(job_id, std::pair(lease, progress));
  }
  wake_.notify_one();
}

// Takes the whole map in a swap, so tasks can go on reporting while the frames are written. After
// a failed write the remaining values are discarded.
bool ExecutorShared::flush_progress() {
  std::unordered_map<std::string,
                     std::pair<std::optional<std::string>, std::int32_t>>
      pending;
  {
    MutexLock lock(progress_mu_);
    pending.swap(pending_progress_);
  }
  for (const auto& [job_id, entry] : pending) {
    if (!send_with_lease(entry.first,
                         ExecutorMessage::Progress{job_id, entry.second, {}},
                         {})) {
      return false;
    }
  }
  return true;
}

void ExecutorShared::push_task_log(const std::string& job_id,
                                   const std::optional<std::string>& lease,
                                   const std::string& task_name,
                                   const std::string& level,
                                   const std::string& message,
                                   std::optional<Bytes> extra) {
  if (!side_channel_) return;
  task_logs_.push(
      TaskLogLine{job_id, task_name, level, message, std::move(extra), lease});
  wake_.notify_one();
}

// The extra length is set only when extra data exists, and that data follows as the frame's
// payload.
bool ExecutorShared::send_task_log(const TaskLogLine& line) {
  ExecutorMessage::TaskLog m;
  m.job_id = line.job_id;
  m.task_name = line.task_name;
  m.level = line.level;
  m.message = line.message;
  if (line.extra) m.extra_len = line.extra->size();
  return send_with_lease(line.lease, ExecutorMessage(std::move(m)),
                         line.extra ? std::span<const std::uint8_t>(*line.extra)
                                    : std::span<const std::uint8_t>());
}

// Builds what the job's run needs besides the job itself, and counts the dispatch under its lease.
// finish_job must later be called once with the same lease to undo that count.
worker::prefork::RelayedDispatch ExecutorShared::record_job(
    const std::string& job_id, const std::vector<std::string>& disabled,
    const std::optional<std::string>& lease) {
  worker::prefork::RelayedDispatch dispatch;
  dispatch.lease = lease;
  dispatch.disabled_middleware = disabled;
  {
    MutexLock lock(snapshots_mu_);
    auto it = incoming_snapshots_.find(job_id);
    if (it != incoming_snapshots_.end()) {
      if (it->second.ok()) {
        dispatch.steps = std::move(it->second).value();
      } else {
        dispatch.steps_error = it->second.error().message();
      }
      // Used up by this dispatch, so a later one of the same job cannot pick up old steps.
      incoming_snapshots_.erase(it);
    }
  }
  if (lease) {
    MutexLock lock(leases_mu_);
    CurrentLease& current = current_leases_[job_id];
    // The same job can arrive again under the same lease. Two such dispatches make the count 2,
    // and the lease then stays current until both have finished.
    if (current.dispatches > 0 && current.lease == *lease) {
      ++current.dispatches;
    } else {
      // A new lease replaces the job's current one; the dispatches under
      // the old one no longer hold it.
      current = CurrentLease{*lease, 1};
    }
    leases_->insert(job_id, *lease);
  }
  return dispatch;
}

// Waits here for the Job frame with this id. A second snapshot before that frame replaces the
// first.
void ExecutorShared::record_step_snapshot(
    const std::string& job_id, Result<std::vector<steps::RecordedStep>> steps) {
  MutexLock lock(snapshots_mu_);
  incoming_snapshots_.insert_or_assign(job_id, std::move(steps));
}

// A queue per job id, since a job may be dispatched again before its first record has been taken.
void ExecutorShared::note_dispatch(const std::string& job_id,
                                   worker::prefork::RelayedDispatch dispatch) {
  MutexLock lock(dispatch_mu_);
  dispatches_[job_id].push_back(std::move(dispatch));
}

// Removes the newest record, the one the reader has just added for the job it could not hand over.
// Older records belong to dispatches already queued and must stay.
void ExecutorShared::unnote_dispatch(const std::string& job_id) {
  MutexLock lock(dispatch_mu_);
  auto it = dispatches_.find(job_id);
  if (it == dispatches_.end()) return;
  it->second.pop_back();
  if (it->second.empty()) dispatches_.erase(it);
}

// Takes the oldest record, matching the order in which the reader queued the dispatches. Emptied
// queues are erased so the map does not grow with each job id.
worker::prefork::RelayedDispatch ExecutorShared::take_dispatch(
    const std::string& job_id) {
  {
    MutexLock lock(dispatch_mu_);
    auto it = dispatches_.find(job_id);
    if (it != dispatches_.end()) {
      worker::prefork::RelayedDispatch dispatch = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) dispatches_.erase(it);
      return dispatch;
    }
  }
  // Not sent through the reader (tests feeding the pool directly).
  worker::prefork::RelayedDispatch unnoted;
  unnoted.lease = leases_->get(job_id);
  return unnoted;
}

// Lowers the dispatch count of the job's current lease and forgets the lease at zero. With a count
// of 2 the first call leaves 1 and returns; the second removes it. A job without a lease was never
// counted.
void ExecutorShared::finish_job(const std::string& job_id,
                                const std::optional<std::string>& lease) {
  if (!lease) return;
  MutexLock lock(leases_mu_);
  auto it = current_leases_.find(job_id);
  // Under a replaced lease: the job's current one is another dispatch's.
  if (it == current_leases_.end() || it->second.lease != *lease) return;
  if (--it->second.dispatches > 0) return;
  current_leases_.erase(it);
  leases_->remove_if_equal(job_id, *lease);
}

// Sends one step to the scheduler and blocks the calling task until it is acknowledged, the
// connection ends or the limit passes. Those last two, like a failed send, come back as a
// retryable refusal.
ExecutorShared::StepAck ExecutorShared::commit_step(
    worker::prefork::StepCommitRequest request) {
  std::chrono::milliseconds limit = step_ack_timeout_;
  // A request may shorten the wait but not lengthen it. With a configured 30000 ms, a request for
  // 5000 waits 5000, one for 60000 waits 30000, and zero or less means the configured limit.
  if (request.timeout_ms > 0 &&
      std::chrono::milliseconds(request.timeout_ms) < limit) {
    limit = std::chrono::milliseconds(request.timeout_ms);
  }
  if (!steps_) {
    return relay_refusal(request.job_id, request.seq,
                         "step '" + request.step_key + "' of job " +
                             request.job_id +
                             " cannot be committed: the scheduler this "
                             "executor is attached to offers no step store");
  }
  auto slot = std::make_shared<AckSlot>();
  const auto key = std::make_pair(request.job_id, request.seq);
  {
    MutexLock lock(acks_mu_);
    // Registered before the frame is sent; the ack is read on another thread and could otherwise
    // arrive before there is a slot to put it in.
    ack_waiters_[key] = slot;
  }
  ExecutorMessage::StepCommit m;
  m.job_id = request.job_id;
  m.seq = request.seq;
  m.step_key = request.step_key;
  m.kind = request.kind;
  m.wake_at = request.wake_at;
  m.payload_len = request.payload.size();
  std::optional<StepAck> answer;
  std::string error;
  if (!send_with_lease(request.lease, ExecutorMessage(std::move(m)),
                       request.payload)) {
    error = "step '" + request.step_key + "' of job " + request.job_id +
            " could not be sent to the scheduler";
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(slot->mu);
    // The loop guards against spurious wake-ups. After a timeout the slot is examined once more
    // below, still under its lock, so an ack that came at the last moment is used.
    while (!slot->ack && !slot->abandoned) {
      if (!slot->cv.wait_until(lock, deadline)) break;
    }
    if (slot->ack) {
      answer = std::move(slot->ack);
    } else if (slot->abandoned) {
      error = "the connection to the scheduler ended before step '" +
              request.step_key + "' of job " + request.job_id +
              " was acknowledged";
    } else {
      error = "the scheduler did not acknowledge step '" + request.step_key +
              "' of job " + request.job_id + " within " +
              format_duration(limit);
    }
  }
  // Needed after a timeout or failed send, so that a late ack finds no waiter. After a delivery
  // the entry is already gone and the erase does nothing.
  forget_step_waiter(request.job_id, request.seq);
  if (answer) return std::move(*answer);
  return relay_refusal(request.job_id, request.seq, std::move(error));
}

void ExecutorShared::forget_step_waiter(const std::string& job_id,
                                        std::int32_t seq) {
  MutexLock lock(acks_mu_);
  ack_waiters_.erase(std::make_pair(job_id, seq));
}

// Removes the waiter under the map's lock and fills the slot under the slot's own. Shared
// ownership keeps the slot alive even if the waiting task gives up in between.
bool ExecutorShared::deliver_step_ack(StepAck ack) {
  std::shared_ptr<AckSlot> slot;
  {
    MutexLock lock(acks_mu_);
    auto it = ack_waiters_.find(std::make_pair(ack.job_id, ack.seq));
    if (it == ack_waiters_.end()) return false;
    slot = std::move(it->second);
    ack_waiters_.erase(it);
  }
  MutexLock lock(slot->mu);
  slot->ack = std::move(ack);
  slot->cv.notify_all();
  return true;
}

// Marks the waiting slots as abandoned, so their tasks wake at once with a "connection ended"
// error and do not sit out their limits.
void ExecutorShared::clear_step_waiters() {
  std::map<std::pair<std::string, std::int32_t>, std::shared_ptr<AckSlot>> all;
  {
    MutexLock lock(acks_mu_);
    all.swap(ack_waiters_);
  }
  for (auto& [key, slot] : all) {
    MutexLock lock(slot->mu);
    slot->abandoned = true;
    slot->cv.notify_all();
  }
}

std::optional<sync::Sender<Job>> ExecutorShared::job_sender() {
  MutexLock lock(sender_mu_);
  return job_sender_;
}

// Answers a job that never ran: no run time, its retry counts unchanged, and should_retry set so
// the scheduler may place it again. finish_job then releases the lease that record_job counted.
void ExecutorShared::decline_job(const Job& job,
                                 const std::optional<std::string>& lease,
                                 const std::string& reason) {
  TOVRIN_LOG_WARN(kExecutorTarget, "[tovrin] executor " + executor_id_ +
                                       " declining job " + job.id + ": " +
                                       reason);
  ExecutorMessage::Failure f;
  f.job_id = job.id;
  f.error = "executor did not run '" + job.task_name + "': " + reason;
  f.retry_count = job.retry_count;
  f.max_retries = job.max_retries;
  f.task_name = job.task_name;
  f.wall_time_ns = 0;
  f.should_retry = true;
  f.timed_out = false;
  send_with_lease(lease, ExecutorMessage(std::move(f)), {});
  finish_job(job.id, lease);
}

// Recomputes the free slots from the jobs in flight. With 4 slots, 3 jobs leave 1 free; 5 jobs,
// possible because the channel also holds waiting ones, give 0, where a plain unsigned subtraction
// would wrap to a huge number.
void ExecutorShared::apply_slot_rule() {
  if (draining_.load()) {
    free_slots_.store(0);
    return;
  }
  const std::uint32_t busy = in_flight_.load();
  free_slots_.store(busy >= slots_ ? 0 : slots_ - busy);
  // A drain that raced this store wins.
  if (draining_.load()) free_slots_.store(0);
}

void ExecutorShared::add_in_flight() {
  in_flight_.fetch_add(1);
  apply_slot_rule();
}

void ExecutorShared::sub_in_flight() {
  std::uint32_t cur = in_flight_.load();
  // Steps down only from a positive value, so an unmatched call stays at zero. A failed exchange
  // reloads cur, and the check runs again on the fresh value.
  while (cur > 0 && !in_flight_.compare_exchange_weak(cur, cur - 1)) {
  }
  apply_slot_rule();
}

void ExecutorShared::drain() {
  // Only the first caller goes on, so the reader, shutdown() and the exit path may each call this.
  // Setting the flag first also makes apply_slot_rule keep the free slots at zero from now on.
  if (draining_.exchange(true)) return;
  free_slots_.store(0);
  {
    MutexLock lock(sender_mu_);
    // From here job_sender() returns nothing, and the reader declines jobs that still arrive.
    job_sender_.reset();
  }
  ended_.store(true);
  // Tells the scheduler at once that no slot is free. A failed write is only logged, since the
  // session may be draining because the connection is already gone.
  send_frame(ExecutorMessage::Heartbeat{0}, {});
  TOVRIN_LOG_INFO(kExecutorTarget, "[tovrin] executor " + executor_id_ +
                                       " draining; no further jobs will be "
                                       "accepted");
}

}  // namespace tovrin::executor
