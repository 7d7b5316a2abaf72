// SPDX-License-Identifier: Apache-2.0
// The executor's four session threads, its shutdown and wait.
#include "core/executor/executor_handle.h"

#include <set>
#include <system_error>

#include "core/log.h"
#include "core/protocol/frames.h"
#include "core/steps/step_snapshot.h"
#include "core/sync/thread_name.h"
#include "core/util/thread_annotations.h"

namespace tovrin::executor {

namespace {

using protocol::ExecutorMessage;
using protocol::SchedulerMessage;
using std::chrono::milliseconds;

// Runs an attached session on four threads that meet in one ExecutorShared. The reader turns
// scheduler frames into jobs on a bounded channel, the pool runs them and puts results on a second
// channel, and the results thread writes the outcomes back, with progress and log lines ahead of
// them. The heartbeat thread reports free slots until draining begins. Ending follows a fixed
// order: drain, stop the pool, let the results go out, shut the socket down, join. Threads that
// cannot be joined in time move to LeftThreads. Waiting loops poll at this interval.
constexpr milliseconds kTurn{20};

// Sessions whose threads were not joined (a shutdown that ran out of
// budget, a handle dropped without shutdown): their threads are joined as
// they finish, and at process exit at the latest, after the session is
// told to end so that the join is bounded by the pool's grace period.
class LeftThreads {
 public:
  // Pairs each thread with the flag its body sets last, and keeps the shared state and pool alive
  // so that the destructor can still tell the session to end.
  struct Group {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>>
        threads;
    std::shared_ptr<ExecutorShared> shared;
    std::shared_ptr<worker::WorkerPool> pool;
    // Once the flags are set the bodies have returned, so joining the group waits only for the
    // threads' final exit.
    bool finished() const {
      for (const auto& t : threads) {
        if (!t.second->load()) return false;
      }
      return true;
    }
  };

  static LeftThreads& get() {
    static LeftThreads instance;
    return instance;
  }
  // Also reaps earlier groups that have finished, so they do not pile up until process exit. They
  // are moved out under the lock and joined after it is released, which keeps other callers from
  // waiting on a join.
  void add(Group group) EXCLUDES(mu_) {
    std::vector<Group> finished;
    {
      MutexLock lock(mu_);
      for (auto it = groups_.begin(); it != groups_.end();) {
        if (it->finished()) {
          finished.push_back(std::move(*it));
          it = groups_.erase(it);
        } else {
          ++it;
        }
      }
      groups_.push_back(std::move(group));
    }
    for (Group& g : finished) join(g);
  }
  // Runs at process exit, for groups that no later add() collected. The drain comes before the
  // socket shutdown so that its last heartbeat can still be written, and the shutdown comes before
  // the join so that a reader blocked on the socket wakes up.
  ~LeftThreads() {
    std::vector<Group> all;
    {
      MutexLock lock(mu_);
      all.swap(groups_);
    }
    for (Group& g : all) {
      g.shared->drain();
      g.pool->request_stop();
      g.shared->controls().shutdown();
      join(g);
    }
  }

 private:
  static void join(Group& g) {
    for (auto& t : g.threads) t.first.join();
  }

  Mutex mu_;
  std::vector<Group> groups_ GUARDED_BY(mu_);
};

// Copies the header fields and takes over the payload bytes. The frame's lease and disabled
// middleware have no place in Job; they travel beside it in the RelayedDispatch that record_job
// builds.
Job job_from_frame(const SchedulerMessage::Job& frame, Bytes payload) {
  Job job;
  job.id = frame.id;
  job.task_name = frame.task_name;
  job.queue = frame.queue;
  job.namespace_ = frame.namespace_;
  job.retry_count = frame.retry_count;
  job.max_retries = frame.max_retries;
  job.timeout_ms = frame.timeout_ms;
  job.metadata = frame.metadata;
  job.payload = std::move(payload);
  return job;
}

// Handles frames one at a time in arrival order until the connection ends, a read fails or the
// scheduler asks for shutdown. It must not block on the pool, because step acks and cancels for
// running jobs arrive through this same loop.
void reader_loop(std::unique_ptr<SocketReader> socket,
                 std::shared_ptr<ExecutorShared> shared,
                 std::shared_ptr<worker::WorkerPool> pool) {
  const std::string& id = shared->executor_id();
  std::set<std::string> warned;
  protocol::BufferedReader& in = socket->reader();
  for (;;) {
    auto frame = protocol::read_scheduler_frame(in);
    if (!frame.ok()) {
      const protocol::ProtocolError& e = frame.error();
      if (e.is(protocol::ProtocolError::Kind::kClosed)) {
        TOVRIN_LOG_INFO(
            kExecutorTarget,
            "[tovrin] scheduler closed the connection to executor " + id);
      } else if (!shared->draining()) {
        TOVRIN_LOG_WARN(kExecutorTarget, "[tovrin] executor " + id +
                                             " read error: " + e.message());
      }
      break;
    }
    if (auto* unknown =
            std::get_if<protocol::SchedulerFrame::Unknown>(&frame->value)) {
      // insert() reports true only for a type not seen before, so a repeated unknown frame warns
      // once per session.
      if (warned.insert(unknown->type).second) {
        TOVRIN_LOG_WARN(kExecutorTarget,
                        "[tovrin] scheduler sent a '" + unknown->type +
                            "' frame executor " + id +
                            " does not know; ignoring it (upgrade the "
                            "executor to use it)");
      }
      continue;
    }
    auto& framed = std::get<protocol::SchedulerFrame::Message>(frame->value);
    SchedulerMessage& message = framed.message;
    if (message.get_if<SchedulerMessage::HelloAck>() != nullptr) {
      TOVRIN_LOG_WARN(kExecutorTarget, "[tovrin] executor " + id +
                                           " received a handshake frame "
                                           "mid-stream");
    } else if (const auto* js = message.get_if<SchedulerMessage::JobSteps>()) {
      const std::string_view body(
          reinterpret_cast<const char*>(framed.body.data()),
          framed.body.size());
      // A failed decode does not end the session. The error is stored in place of the steps, and
      // record_job passes it on with the job, so it concerns that job alone.
      auto decoded = steps::step_snapshot::decode(js->job_id, body);
      if (!decoded.ok()) {
        TOVRIN_LOG_WARN(kExecutorTarget, "[tovrin] executor " + id + " " +
                                             decoded.error().message());
      }
      shared->record_step_snapshot(js->job_id, std::move(decoded));
    } else if (const auto* jf = message.get_if<SchedulerMessage::Job>()) {
      Job job = job_from_frame(*jf, std::move(framed.body));
      // Called before the job can be declined, because decline_job ends with finish_job, which
      // undoes the lease count made here. It also picks up the snapshot that an earlier JobSteps
      // frame left for this id.
      worker::prefork::RelayedDispatch dispatch =
          shared->record_job(job.id, jf->disabled_middleware, jf->lease);
      // A copy that lives only for this frame. It is empty once drain() has dropped the shared
      // sender.
      std::optional<sync::Sender<Job>> sender = shared->job_sender();
      if (!sender) {
        shared->decline_job(job, jf->lease, "the executor is draining");
        continue;
      }
      // Counted before the job is handed over. If the pool finished it first, sub_in_flight would
      // find zero, stay there, and the later increment would leave one slot busy for good.
      shared->add_in_flight();
      // Noted first: the pool may take the job at once.
      shared->note_dispatch(job.id, std::move(dispatch));
      // Does not wait for room. With 4 slots the channel holds 8 jobs; when it is full the job
      // goes back to the scheduler as a retryable failure.
      auto sent = sender->try_send(std::move(job));
      if (!sent.ok()) {
        // Undoes the two steps above before declining. The id comes from the unsent job because
        // the local one was moved from.
        shared->unnote_dispatch(sent.unsent().id);
        shared->sub_in_flight();
        shared->decline_job(sent.unsent(), jf->lease,
                            sent.is_closed()
                                ? "the executor pool has stopped"
                                : "the executor pool is saturated");
      }
    } else if (const auto* ack = message.get_if<SchedulerMessage::StepAck>()) {
      const std::string job_id = ack->job_id;
      const std::int32_t seq = ack->seq;
      // No waiter is a normal case: commit_step may have given up on its deadline just before the
      // ack came.
      if (!shared->deliver_step_ack(*ack)) {
        TOVRIN_LOG_DEBUG(kExecutorTarget, "[tovrin] executor " + id +
                                              " received a step ack for job " +
                                              job_id + " step " +
                                              std::to_string(seq) +
                                              " that nothing was waiting on");
      }
    } else if (const auto* cancel =
                   message.get_if<SchedulerMessage::Cancel>()) {
      pool->cancel(cancel->job_id);
    } else if (message.get_if<SchedulerMessage::Shutdown>() != nullptr) {
      TOVRIN_LOG_INFO(kExecutorTarget, "[tovrin] scheduler asked executor " +
                                           id + " to shut down");
      break;
    }
  }
  // Tasks blocked in commit_step are released first, as no ack can reach them any more; otherwise
  // they would hold their workers until their own deadlines. Then intake closes and the pool is
  // told to stop.
  shared->clear_step_waiters();
  shared->drain();
  pool->request_stop();
  shared->set_ended();
}

// The outcome frame of one result, sent under the lease of the dispatch it
// answers; then that dispatch is finished (finish_job). False when the frame
// was not written.
bool send_outcome(ExecutorShared& shared, scheduler::JobResult result) {
  // The frame goes out before finish_job, so the lease stays current until the write has been
  // tried. The lease and slot are released even when the write fails, which keeps the counts right
  // for shutdown().
  const std::string job_id = scheduler::job_id_of(result);
  const std::optional<std::string> lease =
      std::visit([](const auto& r) { return r.lease; }, result);
  bool sent = std::visit(
      [&](auto& r) -> bool {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, scheduler::JobSuccess>) {
          ExecutorMessage::Success m;
          m.job_id = r.job_id;
          m.task_name = r.task_name;
          m.wall_time_ns = r.wall_time_ns;
          // Set only when there is a result. Without one the length field is left alone and the
          // payload span is empty.
          if (r.result) m.result_len = r.result->size();
          return shared.send_with_lease(
              lease, ExecutorMessage(std::move(m)),
              r.result ? std::span<const std::uint8_t>(*r.result)
                       : std::span<const std::uint8_t>());
        } else if constexpr (std::is_same_v<R, scheduler::JobFailure>) {
          ExecutorMessage::Failure m;
          m.job_id = r.job_id;
          m.error = r.error;
          m.retry_count = r.retry_count;
          m.max_retries = r.max_retries;
          m.task_name = r.task_name;
          m.wall_time_ns = r.wall_time_ns;
          m.should_retry = r.should_retry;
          m.timed_out = r.timed_out;
          return shared.send_with_lease(lease, ExecutorMessage(std::move(m)),
                                        {});
        } else if constexpr (std::is_same_v<R, scheduler::JobCancelled>) {
          return shared.send_with_lease(
              lease,
              ExecutorMessage(ExecutorMessage::Cancelled{
                  r.job_id, r.task_name, r.wall_time_ns, {}}),
              {});
        } else {
          // Takes the one remaining alternative, a job that sleeps until wake_at. A new result
          // type without that field would fail to compile here.
          return shared.send_with_lease(
              lease,
              ExecutorMessage(ExecutorMessage::Slept{
                  r.job_id, r.task_name, r.wake_at, r.wall_time_ns, {}}),
              {});
        }
      },
      result);
  shared.finish_job(job_id, lease);
  shared.sub_in_flight();
  return sent;
}

// Pops until the queue is empty. A line is removed before it is sent, so after a failed write that
// line is gone, and the caller ends its loop.
bool send_queued_logs(ExecutorShared& shared) {
  while (auto line = shared.task_logs().pop()) {
    if (!shared.send_task_log(*line)) return false;
  }
  return true;
}

// The only sender of outcomes. It drains the results channel and, in between, whatever progress
// and log lines have gathered. A failed write ends the loop, since the connection is then of no
// more use.
void result_loop(sync::Receiver<scheduler::JobResult> results,
                 std::shared_ptr<ExecutorShared> shared) {
  // One signal for every source: a result, a progress value, a task-log
  // line or the channel's end rings it, so the loop wakes at once.
  results.watch_items(&shared->wake());
  for (;;) {
    auto got = results.try_recv();
    if (got.status() == sync::RecvStatus::kClosed) {
      // The channel is closed, so no outcome will follow. Progress and lines still queued get one
      // last try, and a failure changes nothing.
      if (shared->flush_progress()) (void)send_queued_logs(*shared);
      break;
    }
    if (got.ok()) {
      // The job's progress and queued lines go out before its outcome.
      if (!shared->flush_progress() || !send_queued_logs(*shared)) break;
      if (!send_outcome(*shared, std::move(got).value())) break;
      continue;
    }
    // A wait that ends without a signal goes back to try_recv, which bounds how long a closed
    // channel could go unnoticed to about one turn.
    if (!shared->wake().wait_for(kTurn)) continue;
    if (!shared->flush_progress() || !send_queued_logs(*shared)) break;
  }
  // The channel holds a plain pointer to a signal inside shared, so it is detached before this
  // thread lets go of shared.
  results.watch_items(nullptr);
  if (const std::uint64_t dropped = shared->task_logs().dropped();
      dropped > 0) {
    TOVRIN_LOG_WARN(kExecutorTarget,
                    "[tovrin] executor " + shared->executor_id() + " dropped " +
                        std::to_string(dropped) +
                        " task log line(s) that were produced faster than "
                        "they could be sent");
  }
  // shutdown() polls this flag. It is set after a failed write too, so a dead connection does not
  // use up the drain budget.
  shared->set_results_done();
}

// Sends the first beat one interval after the start, then one per interval.
void heartbeat_loop(std::shared_ptr<ExecutorShared> shared,
                    milliseconds interval) {
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (shared->draining()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Sleeps in short slices so that a drain is noticed within about 20 ms, not after a whole
      // interval. With an interval of 50 ms the slices are 20, 20 and at most 10 ms.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(deadline - now, kTurn));
    }
    if (!shared->send_heartbeat()) return;
  }
}

}  // namespace

std::unique_ptr<ExecutorHandle> ExecutorHandle::start(
    ExecutorSession session, std::shared_ptr<worker::WorkerPool> pool,
    const Install& install) {
  // Zero slots still gives channels of capacity 2. With 4 slots each channel holds 8 entries: one
  // batch running and one waiting.
  const std::size_t n = session.config.slots == 0 ? 1 : session.config.slots;
  auto dispatch = sync::bounded_channel<Job>(2 * n);
  auto results = sync::bounded_channel<scheduler::JobResult>(2 * n);
  if (!dispatch.ok() || !results.ok()) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  }
  // The shared state takes the only dispatch sender, so drain() can close the intake by dropping
  // it.
  auto shared = std::make_shared<ExecutorShared>(
      session.config, session.scheduler_capabilities, std::move(session.writer),
      session.controls, std::move(dispatch->sender));
  if (install) install(shared);
  // Exists before the first thread, so that threads already started are on record if a later one
  // fails to start.
  std::unique_ptr<ExecutorHandle> handle(
      new ExecutorHandle(shared, pool, session.config.drain_budget));

  auto spawn = [&](const char* name, auto body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    std::thread t([name, done, failed, body = std::move(body)]() mutable {
      sync::set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        failed->store(true);
      }
      // Stored last, after failed, so a thread seen as done has nothing left to run but its exit.
      done->store(true);
    });
    handle->threads_.push_back(
        Thread{std::move(t), std::move(done), std::move(failed)});
  };
  try {
    spawn("tovrin-executor-runtime",
          [pool, rx = std::move(dispatch->receiver),
           tx = std::move(results->sender)]() mutable {
            pool->run(std::move(rx), std::move(tx));
          });
    spawn("tovrin-executor-results",
          [rx = std::move(results->receiver), shared]() mutable {
            result_loop(std::move(rx), shared);
          });
    spawn("tovrin-executor-heartbeat",
          [shared, interval = session.config.heartbeat_interval] {
            heartbeat_loop(shared, interval);
          });
    // Frames may come as far apart as the scheduler likes, but one that
    // has begun must keep coming: a peer stalled mid-frame ends the session.
    session.reader->reader().set_stall_limit(
        session.config.frame_stall_timeout);
    // Started last, so the pool and the results thread have been launched before the first frame
    // is read.
    spawn("tovrin-executor-reader",
          [reader = std::move(session.reader), shared, pool]() mutable {
            reader_loop(std::move(reader), shared, pool);
          });
  } catch (const std::system_error&) {
    // The same order as a normal end: close the intake, stop the pool, shut the socket down to
    // wake blocked calls, then join. The list is cleared because the handle's destructor would
    // otherwise pass joined threads to LeftThreads, which joins again.
    shared->drain();
    pool->request_stop();
    shared->controls().shutdown();
    for (Thread& t : handle->threads_) t.thread.join();
    handle->threads_.clear();
    throw;
  }
  return handle;
}

ExecutorHandle::~ExecutorHandle() {
  // Dropped without shutdown(): the session keeps serving until the
  // scheduler ends it; its threads are joined when they finish.
  if (threads_.empty()) return;
  LeftThreads::Group group;
  for (Thread& t : threads_) {
    group.threads.emplace_back(std::move(t.thread), std::move(t.done));
  }
  // Shared state and pool go along because the exit path needs both to end a session that is still
  // serving.
  group.shared = shared_;
  group.pool = pool_;
  LeftThreads::get().add(std::move(group));
}

// The guard is a plain bool, so calls must not overlap across threads; a second call after the
// first returns at once.
void ExecutorHandle::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  shared_->drain();
  pool_->request_stop();
  const auto deadline = std::chrono::steady_clock::now() + drain_budget_;
  // Polls until the results thread is done. With the default budget of 30000 ms this is at most
  // about 1500 turns of 20 ms.
  while (std::chrono::steady_clock::now() < deadline &&
         !shared_->results_done()) {
    std::this_thread::sleep_for(kTurn);
  }
  const std::string& id = shared_->executor_id();
  if (const std::uint32_t left = shared_->in_flight(); left > 0) {
    TOVRIN_LOG_WARN(kExecutorTarget,
                    "[tovrin] executor " + id + " did not drain " +
                        std::to_string(left) +
                        " job(s) within the shutdown budget; disconnecting "
                        "\xe2\x80\x94 they will be reaped");
  }
  // Wakes a reader still blocked on the socket; without it the join below could wait for the
  // scheduler's next frame.
  shared_->controls().shutdown();
  // Joins only when the results are done. Otherwise a task may still be running, and a join would
  // wait for it well past the budget.
  if (shared_->results_done()) {
    for (Thread& t : threads_) {
      t.thread.join();
      if (t.failed->load()) {
        TOVRIN_LOG_ERROR(kExecutorTarget,
                         "[tovrin] an executor thread panicked during "
                         "shutdown of " +
                             id);
      }
    }
    threads_.clear();
  }
  // Otherwise the destructor hands them to the process-wide joiner.
  TOVRIN_LOG_INFO(kExecutorTarget, "[tovrin] executor " + id + " detached");
}

// Checks the flag before the deadline, so a zero timeout reports the current state, and again
// after each sleep, so an end during the last slice still counts as true.
bool ExecutorHandle::wait(milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (shared_->ended()) return true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kTurn));
    if (shared_->ended()) return true;
  }
}

}  // namespace tovrin::executor
