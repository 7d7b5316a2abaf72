// SPDX-License-Identifier: Apache-2.0
// The prefork pool's run: start-up, dispatch, restarts and shutdown.
#include "core/worker/prefork/prefork_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <deque>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/protocol/frames.h"
#include "core/steps/step_snapshot.h"
#include "core/worker/prefork/job_handoff.h"
#include "core/worker/prefork/payload_reads.h"
#include "core/worker/prefork/prefork_reader.h"
#include "core/worker/prefork/prefork_watchdog.h"

namespace tovrin::worker::prefork {

namespace {

// How often the pool looks at its buffer while jobs wait in it.
constexpr std::chrono::milliseconds kBufferCheckPeriod{50};
// How often the stop looks whether its children have exited.
constexpr std::chrono::milliseconds kStopCheckPeriod{50};

}  // namespace

// What one run() owns; the pool thread only.
struct PreforkPool::RunContext {
  std::shared_ptr<PoolState> state;
  sync::Sender<scheduler::JobResult> results;
  std::shared_ptr<const scheduler::LeaseTable> leases;
  // One per launch, restarts included; `done` once the thread has ended.
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Reader> readers;
  // Without a buffer (an executor's pool): jobs no live child was free for
  // while others were starting, in arrival order, each with what its
  // dispatch came with. They go to the first child free or ready.
  struct Held {
    Job job;
    RelayedDispatch dispatch;
    MonoTime arrived;
  };
  std::deque<Held> held;
  // Said once every child of the start has said hello or failed.
  bool start_reported = false;
  std::thread watchdog;
  std::thread router;
  std::shared_ptr<WatchdogStop> watchdog_stop =
      std::make_shared<WatchdogStop>();
  // Readable from shutdown on: ends every reader still waiting.
  UniqueFd wake;
  // Set when buffering is on.
  GiveBack give_back;
  // The large payloads' reads, off this thread, and the jobs taken from
  // the channel behind one being read, in arrival order: they go after it.
  std::unique_ptr<PayloadReads> reads;
  std::deque<Held> behind_read;
};

PreforkPool::PreforkPool(PreforkOptions options)
    : options_(std::move(options)) {
  launch_.python = options_.python.empty() ? "python" : options_.python;
  launch_.app_path = options_.app_path;
  launch_.environment = options_.environment;
  launch_.claim_owner = options_.claim_owner;
  launch_.relay_steps = options_.relay_steps;
}

PreforkPool::~PreforkPool() = default;

void PreforkPool::cancel(const std::string& job_id) {
  std::optional<sync::Sender<std::string>> sender;
  {
    MutexLock lock(mu_);
    sender = cancel_sender_;
  }
  if (!sender) return;
  auto sent = sender->try_send(job_id);
  if (sent.is_full()) {
    TOVRIN_LOG_WARN(
        kPreforkTarget,
        "[tovrin] prefork cancel channel full, dropping cancel for " + job_id);
  }
}

void PreforkPool::set_scheduler_handle(
    std::shared_ptr<const scheduler::LeaseTable> leases) {
  MutexLock lock(mu_);
  leases_ = std::move(leases);
}

void PreforkPool::set_give_back(GiveBack give_back) {
  MutexLock lock(mu_);
  give_back_ = std::move(give_back);
}

void PreforkPool::set_claim_ahead(
    std::shared_ptr<scheduler::ClaimAhead> ahead) {
  // No child has said hello yet: the scheduler claims nothing for them
  // until the pool can hand them a job.
  if (ahead) {
    for (std::size_t i = 0; i < options_.child_count; ++i) ahead->down(i);
  }
  WorkerPool::set_claim_ahead(std::move(ahead));
}

std::shared_ptr<const scheduler::LeaseTable> PreforkPool::leases() {
  MutexLock lock(mu_);
  return leases_;
}

std::vector<std::optional<pid_t>> PreforkPool::TEST_child_pids() const {
  std::shared_ptr<PoolState> state;
  {
    MutexLock lock(mu_);
    state = state_;
  }
  std::vector<std::optional<pid_t>> out;
  if (!state) return out;
  for (std::size_t i = 0; i < state->children.size(); ++i) {
    out.push_back(state->children.live(i) ? state->children.running_pid(i)
                                          : std::nullopt);
  }
  return out;
}

std::size_t PreforkPool::TEST_busy_children() const {
  std::shared_ptr<PoolState> state;
  {
    MutexLock lock(mu_);
    state = state_;
  }
  return state ? state->slots.busy_count() : 0;
}

std::size_t PreforkPool::TEST_buffered_jobs() const {
  std::shared_ptr<PoolState> state;
  {
    MutexLock lock(mu_);
    state = state_;
  }
  return state ? state->buffer.size() : 0;
}

std::size_t PreforkPool::TEST_pending_cancels() const {
  std::shared_ptr<PoolState> state;
  {
    MutexLock lock(mu_);
    state = state_;
  }
  return state ? state->cancels.size() : 0;
}

bool PreforkPool::launch_child(RunContext& run, std::size_t i,
                               std::uint64_t restarts) {
  PoolState& state = *run.state;
  Result<LaunchedChild> launched = start_prefork_child(launch_);
  const MonoTime now = std::chrono::steady_clock::now();
  if (!launched.ok()) {
    TOVRIN_LOG_ERROR(kPreforkTarget, "[tovrin] failed to spawn " +
                                         child_name(i) + ": " +
                                         launched.error().message());
    state.children.fail_launch(i, now + kRestartRetry);
    return false;
  }
  LaunchedChild child = std::move(launched).value();
  const std::uint64_t generation = state.children.launch(i, child.process);
  // The reader takes the hello as it comes: nothing here waits for it.
  const std::chrono::milliseconds bound = hello_bound(options_.hello_timeout);
  child.output->set_wake_fd(run.wake.get());
  ReaderContext ctx;
  ctx.index = i;
  ctx.generation = generation;
  ctx.output = std::move(child.output);
  ctx.input = std::move(child.input);
  ctx.pid = child.process.pid;
  ctx.hello_deadline = now + bound;
  ctx.hello_bound = bound;
  ctx.relay_steps = options_.relay_steps;
  // A child still starting when the stop begins would get no job: its
  // hello is not awaited past that (a slow import must not hold the stop).
  ctx.abandon = [this, children = &state.children] {
    return winding_down() || children->closing();
  };
  ctx.restarts = restarts;
  ctx.state = run.state;
  ctx.results = run.results;
  ctx.leases = run.leases;
  ctx.relay = relay_;
  ctx.give_back = run.give_back;
  ctx.reports = options_.reports;
  ctx.stop_bound = &stop_bound();
  ctx.pool_wake = &wake_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    run.readers.push_back({start_reader(std::move(ctx), done), done});
  } catch (const std::system_error& e) {
    TOVRIN_LOG_ERROR(kPreforkTarget,
                     "[tovrin] failed to spawn prefork reader thread for " +
                         child_name(i) + ": " + e.what());
    state.children.kill(i, generation).reset();
    state.children.fail_start(i, generation, now + kRestartRetry);
    return false;
  }
  return true;
}

void PreforkPool::join_ended_readers(RunContext& run) {
  auto ended = std::partition(
      run.readers.begin(), run.readers.end(), [](const RunContext::Reader& r) {
        return !r.done->load(std::memory_order_acquire);
      });
  for (auto it = ended; it != run.readers.end(); ++it) it->thread.join();
  run.readers.erase(ended, run.readers.end());
}

void PreforkPool::restart_dead(RunContext& run) {
  if (winding_down()) return;
  PoolState& state = *run.state;
  const MonoTime now = std::chrono::steady_clock::now();
  bool joined = false;
  // Every child due is launched before any hello is awaited (the readers
  // await them): the restarts import the application side by side.
  for (std::size_t i = 0; i < state.children.size(); ++i) {
    if (!state.children.restart_due(i, now)) continue;
    if (!joined) {
      // The readers of the incarnations that ended: none is left unjoined
      // however often children are restarted.
      join_ended_readers(run);
      joined = true;
    }
    const std::uint64_t old = state.children.generation(i);
    if (state.children.ended_by_pool(i, old)) {
      // The watchdog ended it, and said so.
      TOVRIN_LOG_DEBUG(kPreforkTarget,
                       "[tovrin] " + child_name(i) + " ended, restarting");
    } else if (state.children.said_hello(i)) {
      TOVRIN_LOG_WARN(kPreforkTarget,
                      "[tovrin] " + child_name(i) + " died, restarting");
    } else {
      // Its failed start was logged as it failed.
      TOVRIN_LOG_INFO(kPreforkTarget,
                      "[tovrin] starting " + child_name(i) + " again");
    }
    const std::uint64_t restarts = restarts_.fetch_add(1) + 1;
    if (old != 0) {
      // Normally the child's reader has retired and reaped it already (and
      // reported its job); whatever is left is done here.
      std::optional<ChildSlot> slot =
          state.children.retire(i, old, state.slots);
      state.children.kill(i, old).reset();
      if (slot) {
        run.results
            .send(failure_for_slot(*slot,
                                   child_name(i) + " died while running job " +
                                       slot->job_id,
                                   false))
            .ignore_error();
      }
    }
    launch_child(run, i, restarts);
  }
}

std::optional<MonoTime> PreforkPool::next_restart(const RunContext& run) const {
  if (winding_down()) return std::nullopt;
  std::optional<MonoTime> next;
  for (std::size_t i = 0; i < run.state->children.size(); ++i) {
    std::optional<MonoTime> at = run.state->children.restart_at(i);
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

bool PreforkPool::any_starting(const RunContext& run) const {
  for (std::size_t i = 0; i < run.state->children.size(); ++i) {
    if (run.state->children.starting(i)) return true;
  }
  return false;
}

bool PreforkPool::start_failed(RunContext& run) {
  if (run.start_reported) return false;
  const ChildTable& children = run.state->children;
  std::size_t live = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // A first incarnation still on its way to its hello.
    if (children.starting(i) && children.generation(i) == 1) return false;
    live += children.live(i) ? 1 : 0;
  }
  if (children.hellos() > 0) {
    run.start_reported = true;
    TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] prefork pool running with " +
                                        std::to_string(live) + " children");
    return false;
  }
  // A child cut at its hello bound is only slow or stuck in its import:
  // it is started again, as are the others (an application that cannot
  // import at all fails every child by itself, well within the bound).
  if (children.overdue_starts() > 0) return false;
  // No child ever said hello: the pool can run nothing, unless a restart
  // is on its way already.
  return !any_starting(run);
}

Result<std::optional<Bytes>> PreforkPool::snapshot_for(
    const RelayedDispatch& dispatch, bool steps_capable) {
  if (dispatch.steps_error) {
    return CoreError::unavailable(*dispatch.steps_error);
  }
  const std::vector<steps::RecordedStep>& recorded = dispatch.steps;
  if (recorded.empty()) return std::optional<Bytes>();
  if (!steps_capable) {
    return CoreError::unavailable(
        "the task runner for this job did not claim the step capability, so "
        "it cannot replay the " +
        std::to_string(recorded.size()) + " step(s) already committed");
  }
  return std::optional<Bytes>(steps::step_snapshot::encode(recorded));
}

void PreforkPool::refuse_unreadable_steps(
    RunContext& run, const Job& job, const std::optional<std::string>& lease,
    const std::string& reason) {
  TOVRIN_LOG_ERROR(kPreforkTarget,
                   "[tovrin] not dispatching job " + job.id +
                       ": its committed steps could not be read (" + reason +
                       ")");
  scheduler::JobFailure f;
  f.job_id = job.id;
  f.task_name = job.task_name;
  f.error = "the steps job " + job.id +
            " already committed could not be read, so it was not "
            "dispatched: " +
            reason;
  f.retry_count = job.retry_count;
  f.max_retries = job.max_retries;
  f.wall_time_ns = 0;
  f.should_retry = true;
  f.timed_out = false;
  f.lease = lease;
  run.results.send(std::move(f)).ignore_error();
}

bool PreforkPool::place_job(RunContext& run, const Job& job,
                            const RelayedDispatch& dispatch, MonoTime arrived) {
  PoolState& state = *run.state;
  const std::optional<std::string>& lease = dispatch.lease;
  for (std::size_t i = 0; i < state.children.size(); ++i) {
    // Lock-free choice; dispatch() re-checks under the child's writer lock.
    if (!state.children.live(i) || state.slots.busy(i)) continue;
    // Executor mode: the job's recorded steps ride ahead of it.
    std::optional<Bytes> snapshot;
    if (options_.relay_steps) {
      Result<std::optional<Bytes>> shipped =
          snapshot_for(dispatch, state.children.steps_capable(i));
      if (!shipped.ok()) {
        refuse_unreadable_steps(run, job, lease, shipped.error().message());
        return true;
      }
      snapshot = std::move(shipped).value();
    }
    Handoff handed = hand_job(state, i, job, lease, arrived, snapshot,
                              dispatch.disabled_middleware);
    switch (handed.placed) {
      case ChildTable::Placed::kSent:
        return true;
      case ChildTable::Placed::kRefused:
        // The child stays as it was: only this job must not start.
        if (run.give_back) run.give_back(job.id);
        return true;
      case ChildTable::Placed::kUnavailable:
        continue;
      case ChildTable::Placed::kFailed:
        log_unsent(job.id, i, handed);
        // Reported by the child's reader already.
        if (!handed.unsent) return true;
        // The child died before it got the job: another one may take it.
        continue;
    }
  }
  return false;
}

void PreforkPool::dispatch_job(RunContext& run, Job job,
                               RelayedDispatch dispatch) {
  // A payload the claim left in the store is read before a child gets the
  // job (a job that must not start is settled by the read), on the reads'
  // thread: a stop does not wait for it.
  if (job.payload_in_store) {
    if (run.reads->start(job, dispatch)) return;
    if (!with_payload(job)) return;
  }
  // A frame over the protocol's body limit can reach no child: the job ends
  // here, once, and no child is disturbed for it.
  if (job.payload.size() > protocol::kMaxPayloadBytes) {
    refuse_oversized(run, job, dispatch.lease);
    return;
  }
  PoolState& state = *run.state;
  const auto now = std::chrono::steady_clock::now();
  // Jobs already waiting go first.
  const bool queue_behind = state.buffer.size() > 0 || !run.held.empty();
  if (!queue_behind && place_job(run, job, dispatch, now)) return;
  if (run.give_back) {
    // No child is free: the job waits for the first to answer or say
    // hello, and goes back to the scheduler if none does soon.
    const MonoTime give_back_at = give_back_after(now, job.timeout_ms);
    // Buffered, it keeps only its lease (job_buffer.h).
    assert(dispatch.disabled_middleware.empty());
    BufferedJob waiting{std::move(job), dispatch.lease, now, give_back_at};
    if (cancel_unplaced(state, waiting, run.results)) return;
    if (state.buffer.capacity() > 0 && state.buffer.push(waiting)) return;
    // It never started: back to Pending, uncharged.
    TOVRIN_LOG_INFO(kPreforkTarget,
                    "[tovrin] giving job " + waiting.job.id +
                        " back: no prefork child is free and the buffer is "
                        "full");
    run.give_back(waiting.job.id);
    return;
  }
  // A child on its way to its hello will take it (a child whose pipe just
  // broke is launched again first).
  restart_dead(run);
  if (any_starting(run)) {
    run.held.push_back({std::move(job), std::move(dispatch), now});
    return;
  }
  // A child that went live since place_job looked takes it now.
  if (!queue_behind && place_job(run, job, dispatch, now)) return;
  refuse_unplaced(run, job, dispatch.lease, now);
}

void PreforkPool::place_held(RunContext& run) {
  while (!run.held.empty()) {
    RunContext::Held& next = run.held.front();
    if (!place_job(run, next.job, next.dispatch, next.arrived)) {
      if (any_starting(run)) return;
      // None starting: a child that said hello between the two looks is
      // live now, and takes it; only then is there truly none.
      if (!place_job(run, next.job, next.dispatch, next.arrived)) {
        refuse_unplaced(run, next.job, next.dispatch.lease,
                        std::chrono::steady_clock::now());
      }
    }
    run.held.pop_front();
  }
}

void PreforkPool::refuse_oversized(RunContext& run, const Job& job,
                                   const std::optional<std::string>& lease) {
  const std::string why =
      "its payload is " + std::to_string(job.payload.size()) +
      " bytes, over the " + std::to_string(protocol::kMaxPayloadBytes) +
      "-byte limit of a job handed to a prefork child; run it on a worker "
      "with threads or async tasks (retry_dead brings it back), or pass "
      "large data by reference (a path or a key) rather than in its "
      "arguments";
  if (const auto& unrunnable = attempt_hooks().unrunnable) {
    unrunnable(job.id, why);
    return;
  }
  // No scheduler of ours to end it uncharged: the job's sender hears of it,
  // never retried.
  TOVRIN_LOG_ERROR(kPreforkTarget,
                   "[tovrin] not dispatching job " + job.id + ": " + why);
  ChildSlot refused;
  refused.job_id = job.id;
  refused.task_name = job.task_name;
  refused.started_at = std::chrono::steady_clock::now();
  refused.retry_count = job.retry_count;
  refused.max_retries = job.max_retries;
  refused.lease = lease;
  scheduler::JobFailure failure =
      failure_for_slot(refused, "job " + job.id + " cannot run: " + why, false);
  failure.wall_time_ns = 0;
  failure.should_retry = false;
  run.results.send(std::move(failure)).ignore_error();
}

void PreforkPool::refuse_unplaced(RunContext& run, const Job& job,
                                  const std::optional<std::string>& lease,
                                  MonoTime now) {
  PoolState& state = *run.state;
  const std::size_t n = state.children.size();
  if (state.cancels.take(job.id)) {
    run.results.send(scheduler::JobCancelled{job.id, job.task_name, 0, lease})
        .ignore_error();
    return;
  }
  // Never overwrite a running job: refuse this one back to the scheduler.
  std::size_t live = 0;
  for (std::size_t i = 0; i < n; ++i) live += state.children.live(i) ? 1 : 0;
  const std::string error = "no prefork child is free to run job " + job.id +
                            " (" + std::to_string(live) + " of " +
                            std::to_string(n) + " children running, " +
                            std::to_string(state.slots.busy_count()) + " busy)";
  TOVRIN_LOG_ERROR(kPreforkTarget, "[tovrin] " + error);
  ChildSlot refused;
  refused.job_id = job.id;
  refused.task_name = job.task_name;
  refused.started_at = now;
  refused.retry_count = job.retry_count;
  refused.max_retries = job.max_retries;
  refused.lease = lease;
  scheduler::JobFailure failure = failure_for_slot(refused, error, false);
  failure.wall_time_ns = 0;
  run.results.send(std::move(failure)).ignore_error();
}

void PreforkPool::drain_buffer(RunContext& run) {
  PoolState& state = *run.state;
  for (std::size_t i = 0; i < state.children.size(); ++i) {
    if (state.buffer.size() == 0) return;
    if (!state.children.live(i) || state.slots.busy(i)) continue;
    hand_next_buffered(state, i, run.results);
  }
}

void PreforkPool::give_back(RunContext& run, std::optional<MonoTime> now) {
  std::vector<BufferedJob> due =
      now ? run.state->buffer.take_due(*now) : run.state->buffer.take_all();
  // What the claim-ahead no longer covers (the children turned slow).
  if (now && claim_ahead()) {
    std::vector<BufferedJob> unneeded = run.state->buffer.take_beyond(
        claim_ahead()->now(), *now - scheduler::waiting_give_back());
    std::move(unneeded.begin(), unneeded.end(), std::back_inserter(due));
  }
  std::vector<std::string> back;
  back.reserve(due.size());
  for (BufferedJob& b : due) {
    if (cancel_unplaced(*run.state, b, run.results)) continue;
    TOVRIN_LOG_INFO(kPreforkTarget,
                    "[tovrin] giving job " + b.job.id +
                        " back: no prefork child was free to start it" +
                        (now ? "" : " before shutdown"));
    back.push_back(std::move(b.job.id));
  }
  run.give_back(back);
}

namespace {

// Starts one of the pool's own threads into `thread`; false, logged, when
// the system refuses a thread.
template <typename Start>
bool start_pool_thread(std::thread& thread, Start&& start) {
  try {
    thread = start();
    return true;
  } catch (const std::system_error& e) {
    TOVRIN_LOG_ERROR(kPreforkTarget,
                     std::string("[tovrin] failed to spawn a prefork pool "
                                 "thread, stopping: ") +
                         e.what());
    return false;
  }
}

}  // namespace

void PreforkPool::run(sync::Receiver<Job> dispatch,
                      sync::Sender<scheduler::JobResult> results) {
  const std::size_t n = options_.child_count;
  RunContext run;
  {
    MutexLock lock(mu_);
    run.give_back = give_back_;
  }
  // Only a worker buffers: a buffered job ships no recorded steps.
  assert(!run.give_back || !options_.relay_steps);
  run.state = std::make_shared<PoolState>(
      n, run.give_back ? options_.buffered_jobs : 0, claim_ahead());
  run.state->may_start = start_gate();
  run.state->hooks = attempt_hooks();
  run.state->give_back = run.give_back;
  run.results = std::move(results);
  run.leases = leases();
  {
    MutexLock lock(mu_);
    state_ = run.state;
  }
  run.wake = UniqueFd(eventfd(0, EFD_CLOEXEC));
  run.reads = std::make_unique<PayloadReads>(
      payload_loader(),
      [give_back = run.give_back](const std::string& job_id) {
        if (give_back) give_back(job_id);
      },
      wake_);

  // The cancel router runs before any child starts: a cancel that comes
  // while the children import the application then waits for its job
  // instead of being dropped.
  auto cancels = sync::bounded_channel<std::string>(kCancelChannelCapacity);
  bool started = cancels.ok() && start_pool_thread(run.router, [&] {
                   return start_cancel_router(run.state, run.results,
                                              std::move(cancels->receiver));
                 });
  if (started) {
    MutexLock lock(mu_);
    cancel_sender_ = std::move(cancels->sender);
  }
  started = started && start_pool_thread(run.watchdog, [&] {
              return start_watchdog(
                  run.state, run.results, run.watchdog_stop,
                  options_.watchdog_period,
                  // The stop that ends the dispatch loop.
                  [this, gives_back = static_cast<bool>(run.give_back)] {
                    return gives_back && stopping();
                  });
            });
  if (started) {
    MutexLock lock(mu_);
    watchdog_stop_ = run.watchdog_stop;
  }
  // A stop that began before the watchdog could hear of it.
  if (stopping()) run.watchdog_stop->nudge();
  if (!started) {
    shutdown(run, dispatch);
    return;
  }

  // Every child is launched before any hello is awaited, and each one's
  // reader takes its hello as it comes: each child can start jobs as soon
  // as it has imported the application, whatever the others are doing.
  for (std::size_t i = 0; i < n; ++i) launch_child(run, i, 0);

  std::vector<Job> batch;
  std::vector<RelayedDispatch> dispatches;
  // The thread waits on wake_: for a job, the channel's end, the stop, or
  // a child's hello or end.
  dispatch.watch_items(&wake_);
  while (true) {
    // The worker's stop: the shutdown takes over at once, without waiting
    // for the scheduler to let go of the channel (it may be in a storage
    // call that ends only at the deadline).
    if (stopping() && run.give_back) break;
    if (start_failed(run)) {
      abort_start(run, dispatch);
      dispatch.watch_items(nullptr);
      return;
    }
    // Dead children are launched again without waiting for a job: none is
    // claimed for them until they are up.
    restart_dead(run);
    place_held(run);
    // The jobs whose payload has been read since, then those behind them.
    for (PayloadReads::Read& read : run.reads->take_done()) {
      dispatch_job(run, std::move(read.job), std::move(read.dispatch));
    }
    while (!run.reads->busy() && !run.behind_read.empty()) {
      RunContext::Held next = std::move(run.behind_read.front());
      run.behind_read.pop_front();
      dispatch_job(run, std::move(next.job), std::move(next.dispatch));
    }
    // While a payload is read, the jobs claimed after it wait in the
    // channel, as they did when the read was made here: the job read takes
    // the first child free, and none is given away meanwhile.
    const sync::RecvStatus got = run.reads->busy()
                                     ? sync::RecvStatus::kEmpty
                                     : dispatch.try_recv_many(batch, SIZE_MAX);
    if (got == sync::RecvStatus::kClosed) break;
    if (got != sync::RecvStatus::kReceived) {
      // While jobs wait, wake up to hand them to free children and give
      // back those that waited too long; while a child is dead, to launch
      // it again once its start may be tried again.
      std::optional<MonoTime> due = run.state->buffer.next_due();
      const std::optional<MonoTime> restart = next_restart(run);
      if (restart) due = std::min(due.value_or(*restart), *restart);
      const auto now = std::chrono::steady_clock::now();
      if (!run.held.empty()) {
        due = std::min(due.value_or(now + kBufferCheckPeriod),
                       now + kBufferCheckPeriod);
      }
      if (!due) {
        wake_.wait();
      } else if (!wake_.wait_until(std::min(*due, now + kBufferCheckPeriod))) {
        drain_buffer(run);
        give_back(run, std::chrono::steady_clock::now());
      }
      continue;
    }
    // What each job came with, as it arrived, before a restart can hold
    // us up.
    std::shared_ptr<ExecutorRelay> relay = relay_->get();
    for (const Job& job : batch) {
      if (relay) {
        dispatches.push_back(relay->take_dispatch(job.id));
        continue;
      }
      RelayedDispatch& d = dispatches.emplace_back();
      d.lease = run.leases ? run.leases->get(job.id) : std::nullopt;
      if (options_.relay_steps) {
        d.steps_error = "the attach has not installed its step channel yet";
      }
    }
    if (stop_requested()) break;  // the batch is dropped unreported
    if (stopping() && run.give_back) {
      // The stop began while these came: nothing new starts.
      give_back_unstarted(run, batch);
      dispatches.clear();
      break;
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (run.reads->busy()) {
        run.behind_read.push_back({std::move(batch[k]),
                                   std::move(dispatches[k]),
                                   std::chrono::steady_clock::now()});
        continue;
      }
      dispatch_job(run, std::move(batch[k]), std::move(dispatches[k]));
    }
    batch.clear();
    dispatches.clear();
    // A child may have answered while its jobs were being buffered.
    drain_buffer(run);
  }
  shutdown(run, dispatch);
  dispatch.watch_items(nullptr);
}

void PreforkPool::abort_start(RunContext& run, sync::Receiver<Job>& dispatch) {
  // At a stop that came before any child said hello nothing failed: the
  // jobs taken meanwhile go back as below.
  if (!winding_down()) {
    TOVRIN_LOG_ERROR(kPreforkTarget,
                     "[tovrin] no prefork children started, aborting");
    fail("no prefork children started");
  }
  // Nothing more is taken, and the jobs claimed meanwhile go back
  // unstarted (uncharged) rather than wait Running for a recovery that
  // would charge them.
  dispatch.close();
  std::vector<Job> claimed;
  dispatch.try_recv_many(claimed, SIZE_MAX);
  if (run.give_back) {
    std::vector<std::string> back;
    back.reserve(claimed.size());
    for (Job& job : claimed) back.push_back(std::move(job.id));
    run.give_back(back);
  }
  shutdown(run, dispatch);
}

void PreforkPool::stop_moved() {
  wake_.notify_one();
  MutexLock lock(mu_);
  if (watchdog_stop_) watchdog_stop_->nudge();
}

void PreforkPool::give_back_unstarted(RunContext& run, std::vector<Job>& jobs) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> back;
  back.reserve(jobs.size());
  for (Job& job : jobs) {
    std::optional<std::string> lease =
        run.leases ? run.leases->get(job.id) : std::nullopt;
    BufferedJob unplaced{std::move(job), std::move(lease), now, now};
    if (cancel_unplaced(*run.state, unplaced, run.results)) continue;
    TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] giving job " + unplaced.job.id +
                                        " back: the worker is stopping");
    back.push_back(std::move(unplaced.job.id));
  }
  jobs.clear();
  if (!back.empty()) run.give_back(back);
}

void PreforkPool::wait_for_children(RunContext& run,
                                    sync::Receiver<Job>& dispatch) {
  PoolState& state = *run.state;
  const std::size_t n = state.children.size();
  const auto grace_end = std::chrono::steady_clock::now() + options_.stop_grace;
  // Jobs the scheduler still sends are taken as they come (the stop gives
  // them back); otherwise the channel is left to the caller.
  const bool take_late = stopping() && run.give_back;
  std::vector<Job> late;
  for (;;) {
    if (take_late &&
        dispatch.try_recv_many(late, SIZE_MAX) == sync::RecvStatus::kReceived) {
      give_back_unstarted(run, late);
    }
    bool all_exited = true;
    for (std::size_t i = 0; i < n && all_exited; ++i) {
      all_exited = state.children.exited(i);
    }
    if (all_exited) return;
    // The worker's stop bounds the wait by its own deadline, not the
    // grace: no child is killed before the drain ends. Read at each look:
    // a second interrupt brings it forward (and wakes this wait).
    auto until = grace_end;
    if (std::optional<Clock::time_point> deadline = stop_deadline()) {
      until = *deadline;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    wake_.wait_until(std::min<Clock::time_point>(until, now + kStopCheckPeriod));
  }
}

void PreforkPool::shutdown(RunContext& run, sync::Receiver<Job>& dispatch) {
  PoolState& state = *run.state;
  const std::size_t n = state.children.size();
  // From here no child goes live: those still starting are abandoned.
  state.children.begin_closing();
  // A stop gave back every job it had not started, those whose payload is
  // still being read among them: it does not wait for their reads.
  // Otherwise the reads end first, and what they read goes back below.
  run.reads->close(!(stopping() && run.give_back));
  std::vector<PayloadReads::Read> read = run.reads->take_done();
  for (auto r = read.rbegin(); r != read.rend(); ++r) {
    run.behind_read.push_front({std::move(r->job), std::move(r->dispatch),
                                std::chrono::steady_clock::now()});
  }
  std::vector<Job> unplaced;
  for (RunContext::Held& h : run.behind_read) {
    if (run.give_back) {
      unplaced.push_back(std::move(h.job));
    } else {
      refuse_unplaced(run, h.job, h.dispatch.lease, h.arrived);
    }
  }
  run.behind_read.clear();
  give_back_unstarted(run, unplaced);
  // Jobs no child started go back to the scheduler at once.
  give_back(run, std::nullopt);
  // Every child hears of the shutdown before any is waited for: a busy one
  // ends its job and leaves, an idle one leaves now.
  for (std::size_t i = 0; i < n; ++i) {
    if (state.children.send_shutdown(i)) {
      TOVRIN_LOG_INFO(kPreforkTarget,
                      "[tovrin] sent shutdown to " + child_name(i));
    }
  }
  // One wait for them all; meanwhile the watchdog still ends overrunning
  // jobs and cancels still reach the children.
  wait_for_children(run, dispatch);
  // The children still running are ended together, and nothing here waits
  // for them to die (a killed interpreter can take a second on a loaded
  // machine): the process's reaper reaps them.
  for (std::size_t i = 0; i < n; ++i) (void)state.children.signal_kill(i);
  // The readers end now: each reads what its child wrote before the kill
  // and reports the job of a killed one. (The readers of children that
  // exited have their pipe's end; a pipe still held open by a grandchild
  // ends here too.)
  if (run.wake) {
    const std::uint64_t one = 1;
    (void)::write(run.wake.get(), &one, sizeof one);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (state.children.release_killed(i)) {
      TOVRIN_LOG_WARN(kPreforkTarget,
                      "[tovrin] " + child_name(i) +
                          " killed: still running at the end of the shutdown");
    } else if (state.children.stop(i, std::chrono::milliseconds(0))) {
      TOVRIN_LOG_INFO(kPreforkTarget, "[tovrin] " + child_name(i) + " exited");
    }
  }
  for (std::size_t i = 0; i < n; ++i) state.children.close_input(i);
  {
    MutexLock lock(mu_);
    cancel_sender_.reset();  // the router ends once its queue is empty
  }
  run.watchdog_stop->stop();
  for (RunContext::Reader& r : run.readers) r.thread.join();
  if (run.watchdog.joinable()) run.watchdog.join();
  {
    MutexLock lock(mu_);
    watchdog_stop_.reset();
  }
  if (run.router.joinable()) run.router.join();
  // A stopping worker's scheduler may still send what it claimed before
  // its stop: those jobs go back until it lets go of the channel.
  if (stopping() && run.give_back) {
    std::vector<Job> late;
    while (dispatch.recv_many(late, SIZE_MAX) == sync::RecvStatus::kReceived) {
      give_back_unstarted(run, late);
    }
  }
}

}  // namespace tovrin::worker::prefork
