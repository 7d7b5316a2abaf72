// SPDX-License-Identifier: Apache-2.0
// PyQueue.run_worker and the run-state methods around it. run_worker turns
// the calling Python thread into the control loop of a worker: it registers
// the worker, builds the scheduler with the run configuration, starts the
// pool (in-process, or prefork children with pool="prefork") behind the
// scheduler on one worker thread, and then handles outcomes in batches
// (result handler, then job events) until a shutdown request, a
// finished-and-idle worker or an interrupt.
//
// Stopping. A shutdown request and a raising signal handler (Ctrl-C) stop
// the same way: the scheduler stops claiming, the pool gives back every job
// it has not started, and the run handles the outcomes of the running jobs
// until they have all ended or the drain budget (drain_timeout_secs) is
// spent; tasks still running then are left behind and their jobs to the
// scheduler's recovery. The worker thread is joined, the async executor
// stopped, the worker's locks released and its row removed; then
// run_worker returns None, or raises what the handler raised. A second
// raising handler during the stop cuts the wait short at once. Every
// storage wait of the run keeps to the stop's deadline from the moment the
// stop begins, those begun before included (storage::StorageWaitBound); the
// writes made after it share a short allowance (kLastWrites), the cancels
// of their PostgreSQL statements included; the statements cut at the
// deadline itself share postgres::kCancelGrace for theirs. A stop that
// begins before the worker thread runs (while a store that does not
// answer holds the registration) has nothing to drain and ends at once.
//
// Threads: the calling thread (start-up, the result loop's control,
// events, signals, stop); the call thread (WatchedCalls: the result loop's
// storage calls, so the calling thread runs the signal handlers while the
// store holds one); the worker thread (Scheduler::run: the tick loop and
// the pool driver, each a thread of its own); the pool's task threads (or
// the prefork pool's readers, watchdog and cancel router). The GIL is
// released around every wait, every join and every result batch.
#include <cxxabi.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/retention_cleanup.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/postgres/bounded_reply.h"
#include "core/storage/worker_reaper.h"
#include "core/uuid7.h"
#include "core/worker/prefork/prefork_pool.h"
#include "core/worker/registry_fingerprint.h"
#include "core/worker/storage_reports.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"
#include "python/log_bridge.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/signal_watch.h"
#include "python/py_queue/watched_calls.h"
#include "python/py_queue/worker_heartbeat.h"
#include "python/py_queue/workflow_access.h"
#include "python/steps/worker_steps.h"
#include "python/worker/coroutine_executor.h"
#include "python/worker/job_events.h"
#include "python/worker/native_pool.h"
#include "python/worker/prefork_python.h"
#include "python/worker/run_configuration.h"
#include "python/worker/workflow_outcomes.h"

namespace tovrin::py {

namespace {

using scheduler::JobResult;
using worker::kWorkerTarget;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 100ms;
// How often the end of a stop looks whether the worker thread has ended.
constexpr auto kStopTailWait = 5ms;

// `start` plus `seconds`, at most the clock's end.
Clock::time_point after_seconds(Clock::time_point start,
                                std::uint64_t seconds) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() -
                                                       start);
  if (seconds >= static_cast<std::uint64_t>(room.count())) {
    return Clock::time_point::max();
  }
  return start + std::chrono::seconds(seconds);
}

constexpr Param kRunParams[] = {{"task_registry", true},
                                {"task_configs", true},
                                {"queues"},
                                {"drain_timeout_secs"},
                                {"tags"},
                                {"worker_id"},
                                {"resources"},
                                {"threads"},
                                {"async_concurrency"},
                                {"queue_configs"},
                                {"pool"},
                                {"app_path"},
                                {"mesh_config"}};

std::string host_name() {
  utsname u{};
  if (uname(&u) != 0) return std::string();
  // Invalid UTF-8 is replaced, as the row's text column expects.
  PyObject* text = PyUnicode_DecodeUTF8(
      u.nodename, static_cast<Py_ssize_t>(std::strlen(u.nodename)), "replace");
  if (text == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  const char* utf8 = PyUnicode_AsUTF8(text);
  std::string out = utf8 != nullptr ? utf8 : "";
  Py_DECREF(text);
  PyErr_Clear();
  return out;
}

// The str keys of a dict registry; none for anything else.
std::vector<std::string> registry_names(PyObject* registry) {
  std::vector<std::string> names;
  if (!PyDict_Check(registry)) return names;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(registry, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) continue;
    const char* text = PyUnicode_AsUTF8(k);
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    names.emplace_back(text);
  }
  return names;
}

// A copy of `_queue_ref._task_retry_filters` (a dict), or an empty dict.
// NULL with the error set when the context cannot be read or the filters
// are not a dict.
PyObject* copy_retry_filters() {
  Ref filters = Ref::steal(PyDict_New());
  if (!filters) return nullptr;
  Ref context = Ref::steal(PyImport_ImportModule("tovrin.context"));
  if (!context) return nullptr;
  Ref queue_ref =
      Ref::steal(PyObject_GetAttrString(context.get(), "_queue_ref"));
  if (!queue_ref) return nullptr;
  if (queue_ref.get() == Py_None) return filters.release();
  Ref given = Ref::steal(
      PyObject_GetAttrString(queue_ref.get(), "_task_retry_filters"));
  if (!given) {
    PyErr_Clear();
    return filters.release();
  }
  if (!PyDict_Check(given.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                 Py_TYPE(given.get())->tp_name);
    return nullptr;
  }
  if (PyDict_Update(filters.get(), given.get()) < 0) return nullptr;
  return filters.release();
}

// The prefork pool as the queue's cancel side channel reaches it.
class PreforkCancels final : public RunningPool {
 public:
  explicit PreforkCancels(std::shared_ptr<::tovrin::worker::WorkerPool> pool)
      : pool_(std::move(pool)) {}
  void cancel(const std::string& job_id) override { pool_->cancel(job_id); }

 private:
  std::shared_ptr<::tovrin::worker::WorkerPool> pool_;
};

// Hands one batch to the result handler and the workflow outcomes. Call
// without the GIL.
std::vector<Result<scheduler::ResultOutcome>> handle_without_gil(
    scheduler::Scheduler& sched, const worker::WorkflowOutcomes* workflows,
    std::vector<JobResult> batch) {
  auto out = sched.handle_results(std::move(batch));
  if (workflows != nullptr) workflows->report(out);
  return out;
}

// Logs the errors of handled outcomes and emits their events (GIL held).
void emit_handled(storage::StoreReach& reach,
                  std::vector<Result<scheduler::ResultOutcome>>& handled) {
  for (Result<scheduler::ResultOutcome>& item : handled) {
    if (!item.ok()) {
      TOVRIN_LOG_STORE_ERROR(reach, log::Level::kError, kWorkerTarget,
                             item.error(),
                             "[tovrin] result handling error: " +
                                 item.error().message());
      continue;
    }
    worker::emit_job_event(item.value());
  }
}

// Whether an answer of the result handler needs Python: an error to log
// through the host's logging or a job event. A plain completion needs none.
bool needs_python(const Result<scheduler::ResultOutcome>& item) {
  return !item.ok() ||
         (item.value().kind != scheduler::OutcomeKind::kCompleted &&
          item.value().kind != scheduler::OutcomeKind::kHeld);
}

enum class Turn { kResults, kShutdown, kTimeout, kDisconnected };

// One wait of the drain or the stop with the GIL released: the results
// already queued after the first, or why there are none.
Turn wait_turn(sync::Receiver<JobResult>& results,
               std::vector<JobResult>& batch,
               std::chrono::steady_clock::duration wait = kWait) {
  GilRelease released;
  sync::RecvResult<JobResult> got = results.recv_for(wait);
  if (got.status() == sync::RecvStatus::kClosed) return Turn::kDisconnected;
  if (!got.ok()) return Turn::kTimeout;
  batch.push_back(std::move(got).value());
  results.try_recv_many(batch, SIZE_MAX);
  return Turn::kResults;
}

// How long the result loop may go on handling plain completions without
// taking the GIL back: signals are checked at least this often while
// outcomes stream in (and after every wait that ends quiet).
constexpr auto kGilFreeWindow = 20ms;

// How long a wait may last before the held outcomes are due again.
std::chrono::steady_clock::duration held_wait(const scheduler::Scheduler& sched) {
  const std::optional<std::int64_t> due = sched.next_held_retry_ms();
  if (!due) return kWait;
  const std::int64_t left = *due - monotonic_ms();
  return std::chrono::milliseconds(
      std::clamp<std::int64_t>(left, 1, kWait.count()));
}

// Applies the held outcomes that are due (GIL released); true when any of
// them was settled and its answer needs Python.
bool retry_held(scheduler::Scheduler& sched,
                const worker::WorkflowOutcomes* workflows,
                std::vector<Result<scheduler::ResultOutcome>>& handled) {
  std::vector<Result<scheduler::ResultOutcome>> out = sched.retry_held();
  if (out.empty()) return false;
  if (workflows != nullptr) workflows->report(out);
  bool python = false;
  for (Result<scheduler::ResultOutcome>& item : out) {
    python = python || needs_python(item);
    handled.push_back(std::move(item));
  }
  return python;
}

// The outcomes the call thread is handing to the store now, for a stop
// held past its budget to name. Kept per batch as its first job's id and
// its size: the words are made only when asked for.
// THREAD SAFETY: mu_ guards both; any thread.
class OutcomesUnderWay {
 public:
  void set(const std::vector<JobResult>& batch) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    first_ = batch.empty() ? std::string() : job_id_of(batch.front());
    count_ = batch.size();
  }
  void clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ = 0;
  }
  // "the outcome of job ...", "the outcomes of N jobs (... and N-1 more)",
  // or empty while none is handed over.
  std::string text() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (count_ == 0) return {};
    if (count_ == 1) return "the outcome of job " + first_;
    return "the outcomes of " + std::to_string(count_) + " jobs (" + first_ +
           " and " + std::to_string(count_ - 1) + " more)";
  }

 private:
  mutable Mutex mu_;
  std::string first_ GUARDED_BY(mu_);
  std::size_t count_ GUARDED_BY(mu_) = 0;
};

// handle_without_gil, its batch told to `under_way` while it lasts.
std::vector<Result<scheduler::ResultOutcome>> handle_told(
    scheduler::Scheduler& sched, const worker::WorkflowOutcomes* workflows,
    std::vector<JobResult> batch, OutcomesUnderWay& under_way) {
  under_way.set(batch);
  std::vector<Result<scheduler::ResultOutcome>> out =
      handle_without_gil(sched, workflows, std::move(batch));
  under_way.clear();
  return out;
}

// The result loop's turn: waits and hands every batch straight to the
// result handler, all with the GIL released, until an answer needs Python,
// the window ends, or a wait ends without a result. The task threads need
// the GIL for every job; taking it back once per window rather than twice
// per batch keeps the loop from queueing behind them between batches.
// `handled` collects the answers for the caller to log and emit. Returns
// kResults when it handled anything and the wait went no further. Runs on
// the run's call thread (WatchedCalls), without the GIL.
Turn handle_turn(sync::Receiver<JobResult>& results, RunState& state,
                 scheduler::Scheduler& sched,
                 const worker::WorkflowOutcomes* workflows,
                 std::vector<Result<scheduler::ResultOutcome>>& handled,
                 OutcomesUnderWay& under_way) {
  const auto until = std::chrono::steady_clock::now() + kGilFreeWindow;
  for (;;) {
    if (state.shutdown_requested()) return Turn::kShutdown;
    std::chrono::steady_clock::duration wait = held_wait(sched);
    if (retry_held(sched, workflows, handled)) return Turn::kResults;
    if (!handled.empty()) {
      wait = until - std::chrono::steady_clock::now();
      if (wait <= std::chrono::steady_clock::duration::zero()) {
        return Turn::kResults;
      }
    }
    sync::RecvResult<JobResult> got = results.recv_for(wait);
    if (got.status() == sync::RecvStatus::kClosed) return Turn::kDisconnected;
    if (!got.ok()) return handled.empty() ? Turn::kTimeout : Turn::kResults;
    std::vector<JobResult> batch;
    batch.push_back(std::move(got).value());
    results.try_recv_many(batch, SIZE_MAX);
    std::vector<Result<scheduler::ResultOutcome>> out =
        handle_told(sched, workflows, std::move(batch), under_way);
    bool python = false;
    for (Result<scheduler::ResultOutcome>& item : out) {
      python = python || needs_python(item);
      handled.push_back(std::move(item));
    }
    if (python) return Turn::kResults;
  }
}

// Everything one run owns after start-up; the stop releases it in order.
struct Run {
  // The store's outages are told while the run lasts (store_reach.h).
  storage::StoreReach::Watch reach_watch;
  std::string worker_id;
  // The queue's store, told when the stop begins (Backend::on_worker_stop).
  std::shared_ptr<const storage::Backend> store;
  std::shared_ptr<scheduler::Scheduler> sched;
  std::shared_ptr<const worker::WorkflowOutcomes> workflows;
  // Both refer to `sched`, so they are declared after it (destroyed first).
  std::unique_ptr<scheduler::RetentionCleanup> cleanup;
  std::unique_ptr<scheduler::Maintenance> maintenance;
  std::shared_ptr<::tovrin::worker::WorkerPool> pool;
  // The in-process pool's coroutine executor; none for a prefork run.
  std::shared_ptr<worker::CoroutineExecutor> coroutines;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> thread_done =
      std::make_shared<std::atomic<bool>>(false);
  std::optional<sync::Receiver<JobResult>> results;
  // The run's storage calls, made while the Python thread looks at the
  // signals; started once the run has a scheduler.
  std::unique_ptr<WatchedCalls> calls;
  // The worker's heartbeat, from a native thread: it renews the row
  // whatever holds the GIL. Its waits end by the stop's deadline too.
  // Touched on the run's own thread only (never from the call thread).
  std::unique_ptr<WorkerHeartbeat> heartbeat;
  // Whether the worker thread runs: a stop before it has nothing to
  // drain, and ends at once.
  bool started = false;

  // The stop: begun by a shutdown request, a raising signal handler, or
  // the run's end; it ends by `deadline`. What a raising handler raised
  // (the latest) is raised once the stop is done.
  RunState* state = nullptr;
  std::uint64_t drain_secs = 30;
  bool stop_begun = false;
  Clock::time_point deadline = Clock::time_point::max();
  Ref raised;
  // What the run waits for now, in words (watched_for): a stop held past
  // its budget says it once, then waits on.
  std::function<std::string()> waiting_for;
  bool told_past_budget = false;
  // The store is a SQLite file (whose statements no deadline cuts).
  bool sqlite = false;
  OutcomesUnderWay under_way;

  // The stop as the signal watch began it (stop_on_signal), for this
  // thread to take over: whether it began, its deadline (steady ns), and
  // whether its "stopping" line was said.
  std::atomic<bool> stop_started{false};
  storage::StorageWaitInstant signal_deadline{storage::kNoStorageWaitBound};
  std::atomic<bool> stop_told{false};
  // Whether a raising handler began the stop (look_at_signals), and how
  // many stopping signals the watch has seen: a Ctrl-C whose handler ran
  // before the watch saw it began the stop, and is no second one.
  std::atomic<bool> begun_by_raise{false};
  std::atomic<int> signals_seen{0};
  // Sees SIGINT and SIGTERM as they arrive, whatever holds the GIL.
  std::unique_ptr<SignalWatch> signals;

  // The scheduler, the pool and the store learn that the stop has begun
  // and its deadline. None of them waits (the pool may notify its own
  // thread under a lock held for nothing else). The deadline comes first:
  // the pool's give-backs are then a stop's. Any thread, with or without
  // the GIL.
  void tell_stop(Clock::time_point by) {
    sched->set_stop_deadline(by);
    if (pool) pool->stop_by(by);
    if (store) store->on_worker_stop();
  }

  // No claim from now on; the jobs not started go back, the running ones
  // may end, and every storage call of the run waits, until `by` at most
  // (or the deadline set before, when that is sooner). REQUIRES the GIL.
  void stop_by(Clock::time_point by) {
    stop_begun = true;
    stop_started.store(true);
    deadline = std::min(deadline, by);
    if (const std::int64_t seen = signal_deadline.load();
        seen != storage::kNoStorageWaitBound) {
      deadline = std::min(
          deadline, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                        std::chrono::nanoseconds(seen))));
    }
    // Before the GIL goes: a task thread waiting for it to end its
    // task must find the pool stopping, or it starts its next job after
    // the stop has begun.
    tell_stop(deadline);
    without_gil([&] {
      sched->stop();
      if (heartbeat) heartbeat->give_up_by(deadline);
    });
  }

  // Begins the stop with the drain budget; `cause` says what asked for it.
  // REQUIRES the GIL.
  void begin_drain(const char* cause) {
    if (!started) {
      TOVRIN_LOG_INFO(kWorkerTarget,
                      "[tovrin] stopping before the worker started");
      stop_by(Clock::now());
      return;
    }
    say_stopping(cause);
    stop_by(after_seconds(Clock::now(), drain_secs));
  }

  // The stop's first line, said once by whichever thread begins it, with
  // its cause: the signal that asked for it, or request_shutdown().
  void say_stopping(const char* cause) {
    if (stop_told.exchange(true)) return;
    TOVRIN_LOG_INFO(kWorkerTarget,
                    "[tovrin] stopping: no more claims; the running tasks "
                    "have " +
                        std::to_string(drain_secs) + " s to end (" + cause +
                        ")");
  }

  // The stop's native part, begun on the signal watch's thread the moment
  // SIGINT or SIGTERM arrives, before this run's thread can run the
  // handler (a task may hold the GIL): the deadline set, the start gate
  // closed, no more claims, and the scheduler's marks and give-backs of
  // the jobs not started. The handler's own stop takes it over when it
  // runs (stop_by keeps this deadline). A second Ctrl-C ends the wait at
  // once; the run takes that deadline at its next look at the signals.
  // Only once the worker thread runs; without the GIL, touching only what
  // is thread-safe.
  void stop_on_signal(int signum) {
    const Clock::time_point now = Clock::now();
    const bool first_seen = signals_seen.fetch_add(1) == 0;
    Clock::time_point by;
    if (stop_started.exchange(true)) {
      if (signum != SIGINT) return;  // a second SIGTERM asks nothing more
      // On a busy machine this Ctrl-C's own handler can raise, and begin
      // the stop, before this thread sees the signal: the drain holds.
      if (first_seen && begun_by_raise.load()) return;
      by = now;
    } else {
      say_stopping(signum == SIGINT ? "Ctrl-C" : "SIGTERM");
      by = after_seconds(now, drain_secs);
    }
    const std::int64_t at = storage::steady_ns(by);
    std::int64_t seen = signal_deadline.load();
    while (at < seen && !signal_deadline.compare_exchange_weak(seen, at)) {
    }
    tell_stop(by);
    sched->stop();
  }

  // Runs the signal handlers. A raising one begins the stop with the drain
  // budget, or, when it has begun, ends it now (a second Ctrl-C); a
  // shutdown request (SIGTERM's handler makes one) begins it. REQUIRES
  // the GIL.
  void look_at_signals() {
    if (PyErr_CheckSignals() < 0) {
      raised = Ref::steal(take_raised_exception());
      if (stop_begun) {
        stop_by(Clock::now());
      } else {
        begun_by_raise.store(true);
        begin_drain(PyErr_GivenExceptionMatches(raised.get(),
                                                PyExc_KeyboardInterrupt)
                        ? "Ctrl-C"
                        : "a signal handler raised");
      }
    } else if (!stop_begun && state != nullptr &&
               state->shutdown_requested()) {
      begin_drain("request_shutdown()");
    }
    // Two Ctrl-Cs that came before this thread could run the handler run
    // it once: the second is known by the watch alone, and its deadline
    // (now) may come after the stop began here.
    if (const std::int64_t seen = signal_deadline.load();
        stop_begun && seen != storage::kNoStorageWaitBound &&
        seen < storage::steady_ns(deadline)) {
      stop_by(deadline);
    }
    tell_if_past_budget();
  }

  // The bound of the calls made once the stop's deadline has passed (the
  // outcome of a prefork child killed at the deadline, the worker's row):
  // kLastWrites from the first of them, shared by all, with no grace past
  // it. A store that answers takes them; one that does not costs no more
  // than that.
  storage::StorageWaitInstant last_writes{storage::kNoStorageWaitBound};

  // `f` on the call thread, looking at the signals while it runs (or here
  // while none is started); its storage calls keep to the stop's deadline,
  // or after it to last_writes, on either thread. REQUIRES the GIL.
  template <class F>
  auto watched(F&& f) {
    const Clock::time_point now = Clock::now();
    if (stop_begun && now >= deadline &&
        last_writes.load() == storage::kNoStorageWaitBound) {
      last_writes.store(storage::steady_ns(now + last_writes_allowance()));
    }
    const bool late = last_writes.load() != storage::kNoStorageWaitBound;
    return without_gil([&] {
      auto call = [&] {
        if (late) {
          const storage::StorageWaitBound bounded(last_writes);
          const storage::NoGracePastBound whole;
          return f();
        }
        const storage::StorageWaitBound bounded(sched->stop_deadline());
        return f();
      };
      if (calls) return calls->call(call);
      return call();
    });
  }

  // watched(f), saying what it waits for as `what` should the stop be
  // held past its budget meanwhile. REQUIRES the GIL.
  template <class F>
  auto watched_for(std::function<std::string()> what, F&& f) {
    waiting_for = std::move(what);
    struct Clear {
      std::function<std::string()>& what;
      ~Clear() { what = nullptr; }
    } clear{waiting_for};
    return watched(std::forward<F>(f));
  }

  // The outcomes the call thread hands to the store, in words (empty
  // while it hands none).
  std::function<std::string()> outcomes_under_way() {
    return [this] { return under_way.text(); };
  }

  // The writes the store refused before, tried again.
  static std::function<std::string()> held_writes() {
    return [] {
      return std::string("the outcomes and give-backs the store refused");
    };
  }

  // What the worker thread is doing with the store, in words.
  std::function<std::string()> worker_thread_work() const {
    return [s = sched] {
      const char* work = s->tick_work();
      return std::string("the scheduler's thread (") +
             (work != nullptr ? work
                              : "the pool's stop: give-backs, the last "
                                "outcomes") +
             ")";
    };
  }

  // Every storage wait of a stop ends by its deadline plus the cancels'
  // grace and the last writes' allowance; one already under way that no
  // deadline cuts short (SQLite builds a large job's row whole, in one
  // statement) can hold it longer. Says once what the stop still waits
  // for, past that. REQUIRES the GIL.
  void tell_if_past_budget() {
    if (!stop_begun || told_past_budget || !waiting_for) return;
    const Clock::time_point bound = deadline +
                                    storage::postgres::cancel_grace() +
                                    last_writes_allowance();
    const Clock::time_point now = Clock::now();
    if (now < bound) return;
    const std::string what = waiting_for();
    if (what.empty()) return;
    told_past_budget = true;
    char late[32];
    std::snprintf(late, sizeof late, "%.1f",
                  std::chrono::duration<double>(now - deadline).count());
    // On SQLite one statement (the one that builds a large job's row) is
    // no deadline's to cut; elsewhere what it waits for is named alone.
    TOVRIN_LOG_WARN(kWorkerTarget,
                    "[tovrin] the stop is " + std::string(late) +
                        " s past its drain budget: it waits for " + what +
                        (sqlite ? ", a storage call under way that no "
                                  "deadline cuts short (on SQLite, a write "
                                  "that builds a large job's row)"
                                : ""));
  }

  // Sets what the stop needs before the run's first storage call, and
  // starts the call thread. REQUIRES the GIL.
  void watch_calls(RunState& run_state, std::uint64_t drain) {
    state = &run_state;
    drain_secs = drain;
    try {
      calls = std::make_unique<WatchedCalls>([this] { look_at_signals(); });
    } catch (const std::system_error&) {
      // Without it the run's calls are made here, as before the stop.
    }
  }

  // At the end of a stop: raises what a handler raised, if one did (true,
  // with the error set). REQUIRES the GIL.
  bool raise_after_stop() {
    if (!raised) return false;
    restore_raised_exception(raised.release());
    return true;
  }

  // No task runs and no outcome waits for the store. A held give-back
  // does not count: its job never started, and the stop leaves it to the
  // next worker's recovery (Scheduler::drop_held).
  bool finished_and_idle() const {
    return thread_done->load() && sched->in_flight().in_flight() == 0 &&
           !sched->holds_outcomes();
  }

  // Hands one batch to the result handler on the call thread, then logs
  // its errors and emits its events. REQUIRES the GIL.
  void handle(std::vector<JobResult> batch) {
    std::vector<Result<scheduler::ResultOutcome>> handled =
        watched_for(outcomes_under_way(), [&] {
          return handle_told(*sched, workflows.get(), std::move(batch),
                             under_way);
        });
    emit_handled(sched->reach(), handled);
  }

  // Stops claiming and joins the worker thread, handling the outcomes that
  // still arrive meanwhile. The pool gives back what it has not started and
  // waits for what runs until the stop's deadline; a signal handler that
  // raises meanwhile brings the deadline to now. REQUIRES the GIL, and the
  // stop begun (stop_by).
  void stop_claiming_and_join() {
    while (!thread_done->load()) {
      std::vector<JobResult> batch;
      // Nothing wakes this wait when the worker thread ends (the channel
      // stays open while a sender lives elsewhere): past the deadline it
      // looks often, so the stop does not outlast the thread by a poll.
      const Turn turn = wait_turn(
          *results, batch, Clock::now() >= deadline ? kStopTailWait : kWait);
      waiting_for = worker_thread_work();
      look_at_signals();
      waiting_for = nullptr;
      if (turn == Turn::kResults) {
        handle(std::move(batch));
      } else if (turn == Turn::kDisconnected) {
        break;  // the pool is done; the thread ends next
      }
    }
    watched_for(worker_thread_work(), [&] { thread.join(); });
    // Outcomes sent after the last wait.
    std::vector<JobResult> late;
    results->try_recv_many(late, SIZE_MAX);
    if (!late.empty()) handle(std::move(late));
    // Outcomes the store still refuses are given up: their jobs stay
    // Running for the sweeps, as before a hold. Give-backs it still
    // refuses are left to the next worker's recovery, uncharged.
    std::vector<Result<scheduler::ResultOutcome>> held =
        watched_for(held_writes(), [&] { return sched->retry_held(); });
    emit_handled(sched->reach(), held);
    watched_for(held_writes(), [&] { sched->drop_held(); });
  }
};

// What a pool calls to give jobs it could not start soon enough back to
// the scheduler (back to Pending, in one write); a failure is logged under
// `target`.
::tovrin::worker::prefork::GiveBack give_back_to(
    const std::shared_ptr<scheduler::Scheduler>& sched, const char* target) {
  return ::tovrin::worker::prefork::GiveBack::Many(
      [sched = std::weak_ptr<scheduler::Scheduler>(sched),
       target](std::span<const std::string> ids) {
        std::shared_ptr<scheduler::Scheduler> s = sched.lock();
        if (!s) return;
        Status back = s->give_back(ids);
        if (!back.ok()) {
          TOVRIN_LOG_STORE_ERROR(
              s->reach(), log::Level::kWarn, target, back.error(),
              "[tovrin] could not give job " + ids.front() +
                  (ids.size() > 1
                       ? " and " + std::to_string(ids.size() - 1) + " more"
                       : std::string()) +
                  " back: " + back.error().message());
        }
      });
}

// The rest of an attempt's life as the scheduler keeps it: a prefork
// child's hand-off, its body's start and return (a task thread's return
// too), and the jobs a pool cannot run.
::tovrin::worker::WorkerPool::AttemptHooks attempt_hooks(
    const std::shared_ptr<scheduler::Scheduler>& sched) {
  using Sched = std::weak_ptr<scheduler::Scheduler>;
  ::tovrin::worker::WorkerPool::AttemptHooks hooks;
  hooks.hand_off = [sched = Sched(sched)](const std::string& job_id) {
    std::shared_ptr<scheduler::Scheduler> s = sched.lock();
    return s && s->may_hand_off(job_id);
  };
  hooks.start_reads_store = [sched = Sched(sched)](const std::string& job_id) {
    std::shared_ptr<scheduler::Scheduler> s = sched.lock();
    return s && s->start_reads_store(job_id);
  };
  hooks.began = [sched = Sched(sched)](const std::string& job_id) {
    if (std::shared_ptr<scheduler::Scheduler> s = sched.lock()) {
      s->began(job_id);
    }
  };
  hooks.returned = [sched = Sched(sched)](const std::string& job_id) {
    if (std::shared_ptr<scheduler::Scheduler> s = sched.lock()) {
      s->body_returned(job_id);
    }
  };
  hooks.unbegun = [sched = Sched(sched)](const std::string& job_id,
                                          const std::string& why) {
    if (std::shared_ptr<scheduler::Scheduler> s = sched.lock()) {
      s->handoff_failed(job_id, why);
    }
  };
  hooks.unrunnable = [sched = Sched(sched)](const std::string& job_id,
                                             const std::string& why) {
    if (std::shared_ptr<scheduler::Scheduler> s = sched.lock()) {
      s->end_unrunnable(job_id, why);
    }
  };
  return hooks;
}

// Builds the in-process pool. Its AsyncTaskExecutor starts now when a
// coroutine task is registered (a failure raises here), else at the first
// coroutine job: a worker of plain functions neither imports asyncio nor
// runs an event loop. False with the Python error set. REQUIRES the GIL.
bool start_in_process_pool(Run& run, PyObject* registry,
                           PyObject* retry_filters, PyObject* steps,
                           const sync::Sender<JobResult>& results,
                           std::uint64_t workers, std::uint64_t async_slots,
                           bool coroutines, std::uint64_t claim_ahead) {
  run.coroutines = std::make_shared<worker::CoroutineExecutor>(
      registry, steps, results, async_slots);
  if (coroutines && run.coroutines->get() == nullptr) return false;
  auto pool = std::make_shared<worker::NativeAsyncPool>(
      registry, retry_filters, run.coroutines, steps, workers, async_slots,
      claim_ahead);
  pool->set_on_task_kind(
      [sched = run.sched](const std::string& name, bool coroutine) {
        if (coroutine) {
          sched->note_coroutine_task(name);
        } else {
          sched->note_thread_task();
        }
      });
  // A job that waited too long for a task thread goes back to Pending.
  pool->set_give_back(give_back_to(run.sched, kWorkerTarget));
  pool->set_leases(std::shared_ptr<const scheduler::LeaseTable>(
      run.sched, &run.sched->leases()));
  run.pool = std::move(pool);
  return true;
}

// The one line a worker says when it starts: where it works, what it
// serves, how it runs tasks and how long a stop waits for them. No
// credentials: the store's URL is shown with its password hidden.
void log_started(const Run& run, const QueueValue& q,
                 const std::vector<std::string>& queues, bool prefork,
                 std::uint64_t async_slots,
                 std::optional<std::uint64_t> drain_secs) {
  std::string served;
  for (const std::string& name : queues) {
    served += (served.empty() ? "'" : ", '") + name + "'";
  }
  const std::string slots = std::to_string(std::max<std::uint64_t>(q.workers, 1));
  const std::string ctrl_c = ctrl_c_left_to_the_application();
  TOVRIN_LOG_INFO(
      kWorkerTarget,
      "[tovrin] worker " + run.worker_id + " started: " + q.shown_store +
          (q.namespace_ ? ", namespace '" + *q.namespace_ + "'" : "") +
          "; queues [" + served + "]; " +
          (prefork ? "prefork pool of " + slots + " child processes"
                   : "in-process pool of " + slots + " task threads and " +
                         std::to_string(async_slots) + " async slots") +
          "; drain budget " + std::to_string(drain_secs.value_or(30)) + " s" +
          (ctrl_c.empty() ? std::string() : "; " + ctrl_c));
}

// The one line a worker says once it has stopped, with the jobs it left
// Running for the store's recovery (tasks still running at the drain's
// end, outcomes the store had not taken). REQUIRES the GIL.
void log_stopped(const Run& run) {
  const std::size_t left = run.sched->in_flight().in_flight();
  if (left == 0) {
    TOVRIN_LOG_INFO(kWorkerTarget,
                    "[tovrin] worker " + run.worker_id + " stopped");
    return;
  }
  TOVRIN_LOG_WARN(kWorkerTarget,
                  "[tovrin] worker " + run.worker_id + " stopped, leaving " +
                      std::to_string(left) +
                      (left == 1 ? " job" : " jobs") +
                      " Running for the store's recovery (the sweep of "
                      "another worker runs them again)");
}

// The result loop, the drain and the stop of a run whose worker thread
// runs; returns what run_worker returns. `unregister` removes the worker's
// row and locks. REQUIRES the GIL.
PyObject* run_until_stopped(Run& run, QueueValue& q,
                            const std::function<void()>& unregister) {
  // The result loop. A shutdown request or a raising signal handler
  // begins the stop (look_at_signals), whatever the store is doing; the
  // run then stops as for a shutdown request and, after a raise, raises.
  RunState& state = *run.state;
  bool drain = false;
  for (;;) {
    std::vector<Result<scheduler::ResultOutcome>> handled;
    const Turn turn = run.watched_for(run.outcomes_under_way(), [&] {
      return handle_turn(*run.results, state, *run.sched, run.workflows.get(),
                         handled, run.under_way);
    });
    emit_handled(run.sched->reach(), handled);
    // A shutdown request (kShutdown) begins the stop here too.
    run.look_at_signals();
    if (run.stop_begun) {
      drain = true;
      break;
    }
    if (turn == Turn::kResults) continue;
    // Outcomes the store has not taken yet get the drain's budget.
    if (turn == Turn::kDisconnected) {
      drain = run.sched->holds_outcomes();
      break;
    }
    if (run.finished_and_idle()) break;
  }

  // The drain: no more claims, the jobs not started given back, the
  // outcomes of the running ones handled until they have all ended or the
  // budget is spent. A raising handler (a second Ctrl-C) ends it at once.
  if (drain) {
    if (!run.stop_begun) run.begin_drain("its pool stopped");
    while (Clock::now() < run.deadline) {
      std::vector<Result<scheduler::ResultOutcome>> held;
      run.watched_for(Run::held_writes(), [&] {
        retry_held(*run.sched, run.workflows.get(), held);
      });
      emit_handled(run.sched->reach(), held);
      std::vector<JobResult> batch;
      // The wait ends by the deadline, not a poll's length past it.
      const Turn turn = wait_turn(
          *run.results, batch,
          std::clamp<Clock::duration>(run.deadline - Clock::now(),
                                      Clock::duration::zero(),
                                      held_wait(*run.sched)));
      if (turn == Turn::kResults) run.handle(std::move(batch));
      run.look_at_signals();
      if (Clock::now() >= run.deadline) break;
      if (turn == Turn::kResults) continue;
      if (run.finished_and_idle()) break;
      // Every outcome is in; the drain goes on only for the outcomes the
      // store has not taken yet, tried again as they come due.
      if (turn == Turn::kDisconnected) {
        if (!run.sched->holds_outcomes()) break;
        without_gil([&] {
          std::this_thread::sleep_until(
              std::min(run.deadline, Clock::now() + held_wait(*run.sched)));
        });
      }
    }
  } else {
    // The worker ended on its own (finished and idle, or its pool closed
    // with nothing held): the stop waits for nothing.
    run.stop_by(Clock::now());
  }

  // Stop (begun on every way here).
  run.stop_claiming_and_join();
  // The worker thread has ended: the handlers alone see what comes now.
  run.signals.reset();
  // A handler that raises from here on raises too (the latest wins).
  Ref& raised = run.raised;
  const Clock::time_point deadline = run.deadline;
  if (Ref executor =
          run.coroutines ? run.coroutines->take_for_stop() : Ref()) {
    // Coroutines still running are cancelled; the wait for them to unwind
    // is bounded by what is left of the budget.
    const double left = std::max(
        0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
    Ref stopped =
        Ref::steal(PyObject_CallMethod(executor.get(), "stop", "d", left));
    if (!stopped) {
      Ref failed = Ref::steal(take_raised_exception());
      if (!raised && failed &&
          !PyObject_TypeCheck(failed.get(),
                              reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        // An interrupt while it waited: the run raises it, after the stop.
        raised = std::move(failed);
      } else {
        TOVRIN_LOG_WARN(kWorkerTarget,
                        "[tovrin] async executor stop failed: " +
                            exception_display(failed.get()));
      }
    }
  }
  q.cancel->set_pool(nullptr);
  unregister();
  log_stopped(run);
  // The run's records reach Python's logging before run_worker returns.
  log_bridge::flush();
  if (run.raise_after_stop()) return nullptr;
  // A pool that could run nothing (no prefork child started) stopped the
  // worker: the run fails with why, its claimed jobs given back.
  if (std::optional<std::string> why = run.pool->failure()) {
    PyErr_SetString(PyExc_RuntimeError, why->c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* run_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Args a("PyQueue.run_worker", kRunParams);
  std::optional<std::vector<std::string>> queues_arg;
  std::optional<std::uint64_t> drain_secs;
  std::optional<std::string> tags, worker_id_arg, resources, queue_configs,
      pool, app_path, mesh_config;
  std::int32_t threads = 1;
  std::int32_t async_concurrency = 100;
  if (!a.bind(args, nargs, kwnames) || !a.get(2, &queues_arg) ||
      !a.get(3, &drain_secs) || !a.get(4, &tags) || !a.get(5, &worker_id_arg) ||
      !a.get(6, &resources) || !a.get(7, &threads) ||
      !a.get(8, &async_concurrency) || !a.get(9, &queue_configs) ||
      !a.get(10, &pool) || !a.get(11, &app_path) || !a.get(12, &mesh_config)) {
    return nullptr;
  }
  PyObject* registry = a.raw(0);
  PyObject* task_configs = a.raw(1);
  QueueValue& q = queue_of(self);

  // 1-4: queues, concurrency, configuration, identity.
  const std::vector<std::string> queues =
      queues_arg ? *queues_arg : std::vector<std::string>{"default"};
  std::string joined;
  for (const std::string& name : queues)
    joined += (joined.empty() ? "" : ",") + name;
  const bool prefork = pool && *pool == "prefork";
  const std::uint64_t workers = std::max<std::uint64_t>(q.workers, 1);
  const auto async_slots =
      static_cast<std::uint64_t>(std::max<std::int32_t>(async_concurrency, 1));
  scheduler::SchedulerConfig config;
  // A prefork child runs one job at a time. Either pool may hold jobs
  // claimed ahead of its slots (the prefork pool in its buffer, for the
  // next child to answer): the scheduler claims ahead what the slots will
  // start soon (claim_ahead.h), at most one claim batch for each kind of
  // slot.
  // The async slots count only once a coroutine task can use them (one is
  // registered now, or the pool meets one later): a worker claims no jobs
  // for slots its tasks cannot take.
  std::vector<std::string> coroutine_tasks;
  bool thread_tasks = false;
  if (!prefork) {
    for (std::string& name : registry_names(registry)) {
      if (worker::is_coroutine_task(registry, name)) {
        coroutine_tasks.push_back(std::move(name));
      } else {
        thread_tasks = true;
      }
    }
  }
  const bool coroutines_at_start = !coroutine_tasks.empty();
  config.max_in_flight = prefork ? workers : async_slots + workers;
  if (!prefork) {
    config.pool_slots =
        scheduler::SchedulerConfig::PoolSlots{workers, async_slots};
  }
  config.claim_ahead = std::max<std::uint64_t>(q.scheduler_batch_size, 1);
  config.result_ttl_ms = q.result_ttl_ms;
  config.dlq_auto_retry_delay_ms = q.dlq_auto_retry_delay_ms;
  config.poll_interval =
      std::chrono::milliseconds(q.scheduler_poll_interval_ms);
  config.batch_size = q.scheduler_batch_size;
  config.reap_interval = q.scheduler_reap_interval;
  config.periodic_interval = 60;
  config.cleanup_interval = q.scheduler_cleanup_interval;
  config.dlq_auto_retry_max = static_cast<std::uint32_t>(
      std::max<std::int32_t>(q.dlq_auto_retry_max, 0));
  config.dlq_retry_interval = 60;
  config.retention = q.retention;
  const std::string worker_id = worker_id_arg ? *worker_id_arg : new_uuid_v7();

  // 5-9: scheduler, retry filters, run configuration.
  Run run;
  run.reach_watch = q.storage->reach().watch();
  run.worker_id = worker_id;
  run.store = q.storage.shared();
  run.sqlite = q.storage->kind() == storage::BackendKind::kSqlite;
  run.sched = std::make_shared<scheduler::Scheduler>(
      scheduler::SchedulerStorage::of(q.storage), queues, config, q.namespace_,
      worker_id);
  run.sched->set_coroutine_tasks(std::move(coroutine_tasks));
  if (thread_tasks) run.sched->note_thread_task();
  // Jobs of workflow steps report their outcomes to their nodes.
  if (workflows::WorkflowStorePtr wf = q.workflows->get()) {
    run.workflows = std::make_shared<const worker::WorkflowOutcomes>(
        q.storage, q.namespace_, std::move(wf));
  } else if (auto opened =
                 workflows::open_workflow_store(q.storage, q.namespace_, false);
             opened.ok()) {
    run.workflows = std::make_shared<const worker::WorkflowOutcomes>(
        q.storage, q.namespace_, std::move(opened).value());
  }
  // The maintenance duties (expiry, stale claims, timeouts, dead workers,
  // periodic tasks, dead-letter auto-retry) and the elected retention
  // cleanup, run by the tick loop after each turn. Timed-out jobs and the
  // jobs of dead workers fail through the result handler.
  run.cleanup = std::make_unique<scheduler::RetentionCleanup>(
      scheduler::RetentionStores::of(q.storage),
      scheduler::RetentionSettings::of(*run.sched));
  run.maintenance = std::make_unique<scheduler::Maintenance>(
      *run.sched, scheduler::MaintenanceStorage::of(q.storage),
      [sched = run.sched.get(), wf = run.workflows](
          const Job& job, const std::string& error, bool timed_out) -> Status {
        scheduler::JobFailure failure;
        failure.job_id = job.id;
        failure.task_name = job.task_name;
        failure.error = error;
        failure.retry_count = job.retry_count;
        failure.max_retries = job.max_retries;
        failure.should_retry = true;
        failure.timed_out = timed_out;
        Result<scheduler::ResultOutcome> handled =
            sched->handle_result(std::move(failure));
        if (!handled.ok()) return std::move(handled).error();
        // A workflow step that dies here reaches its node as well.
        if (wf) {
          std::vector<Result<scheduler::ResultOutcome>> one;
          one.push_back(std::move(handled));
          wf->report(one);
        }
        return ok_status();
      });
  run.maintenance->set_cleanup(
      [cleanup = run.cleanup.get()] { cleanup->run(); });
  run.sched->set_maintenance([maintenance = run.maintenance.get()] {
    return maintenance->run_pass();
  });
  Ref retry_filters = Ref::steal(copy_retry_filters());
  if (!retry_filters) return nullptr;
  if (!worker::apply_run_configuration(task_configs, queue_configs,
                                       *run.sched)) {
    return nullptr;
  }

  // 10-12: channels, fingerprint, registration.
  // The dispatch channel holds at least a full batch: a claim of
  // `batch_size` jobs is then never cut to 2 x workers, which would make
  // every claim transaction small. The result channel holds every outcome
  // the jobs in flight can send, so a result loop that falls behind takes
  // them all in one completion transaction instead of holding the tasks up.
  // Each kind of slot (the in-process pool's threads and async slots) has
  // a claim-ahead of its own.
  const std::uint64_t in_flight_limit =
      *config.max_in_flight + (prefork ? 1 : 2) * config.claim_ahead;
  const std::uint64_t dispatch_room = std::max<std::uint64_t>(
      2 * workers, std::min<std::uint64_t>(config.batch_size, in_flight_limit));
  const std::uint64_t result_room =
      std::max<std::uint64_t>(2 * workers, in_flight_limit);
  auto dispatch = sync::bounded_channel<Job>(dispatch_room);
  auto results = sync::bounded_channel<JobResult>(result_room);
  if (!dispatch.ok() || !results.ok()) {
    return raise_runtime(!dispatch.ok() ? dispatch.error() : results.error());
  }
  storage::WorkerRegistration row;
  row.worker_id = worker_id;
  row.pid = static_cast<std::int32_t>(getpid());
  row.hostname = host_name();
  row.queues = joined;
  row.tags = tags;
  row.resources = resources;
  row.threads = threads;
  row.pool_type = pool;
  row.sdk = "python";
  row.sdk_version = "2.0.0";
  row.registry_fingerprint =
      ::tovrin::worker::registry_fingerprint(registry_names(registry));
  // A worker that is not registered looks dead, and its jobs would be run
  // again elsewhere: a failed registration ends the run before it claims.
  // Its heartbeats write the row again should it be reaped during a stall,
  // and while they do not reach the store it claims nothing.
  std::shared_ptr<LiveWorker> live = q.live_workers->add(row);
  live->set_stale_after(storage::worker_dead_after_ms() / 2);
  run.maintenance->set_may_judge_others([live] {
    return live->steady_for(monotonic_ms(), storage::worker_dead_after_ms());
  });
  run.sched->set_claim_gate([live] { return live->fresh(monotonic_ms()); });
  // Called without the GIL on the run's own thread, the one whose stop
  // moves the heartbeat's bound (Run::stop_by). A beat in progress gives
  // up at once; stop() may wait for one in progress.
  auto forget_live = [&] {
    run.heartbeat.reset();
    live->stop();
    q.live_workers->remove(worker_id, live);
  };
  // Within the stop's budget (Run::watched): a row or a lock left behind
  // is reaped by the other workers, the lock after its lifetime. The
  // run's last call: the call thread goes after it.
  auto unregister = [&] {
    without_gil(forget_live);
    run.watched_for([] { return std::string("the removal of the worker's row "
                                            "and locks"); }, [&] {
      // The elections this worker won are given up for the next worker.
      run.cleanup->resign();
      storage::resign_reaper(*q.storage, worker_id, &q.storage->reach());
      return q.storage->unregister_worker(worker_id);
    }).ignore_error();
    without_gil([&] { run.calls.reset(); });
  };
  // From the registration on, the run's storage calls are watched: Ctrl-C
  // or SIGTERM while a store that does not answer holds one stops the run
  // (at once, before the worker runs) as it would later.
  run.watch_calls(*q.run_state, drain_secs.value_or(30));
  // A worker stopped before its first heartbeat must not claim on its
  // return either: the registration counts as that beat.
  const std::int64_t registering = monotonic_ms();
  Status registered =
      run.watched([&] { return q.storage->register_worker(row); });
  if (run.stop_begun) {
    // The store may have taken the row although the stop cut the wait.
    unregister();
    if (run.raise_after_stop()) return nullptr;
    Py_RETURN_NONE;
  }
  if (!registered.ok()) {
    without_gil([&] {
      forget_live();
      run.calls.reset();
    });
    return raise_runtime(registered.error());
  }
  live->registered(registering);
  try {
    run.heartbeat =
        std::make_unique<WorkerHeartbeat>(q.storage, worker_id, live);
  } catch (const std::system_error&) {
    unregister();
    return raise_panic("failed to spawn thread");
  }

  // 13: the prefork pool, reachable by request_cancel while it runs.
  if (prefork) {
    ::tovrin::worker::prefork::PreforkOptions options;
    options.child_count = workers;
    options.python = prefork_python();
    options.app_path = app_path.value_or("");
    // The children fence their step commits under the scheduler's own
    // claim owner, the one its claim rows carry.
    options.claim_owner = run.sched->claim_owner();
    options.environment = ::tovrin::worker::prefork::current_environment();
    options.buffered_jobs = config.claim_ahead;
    // The children's progress and task-log lines go to the worker's store,
    // whatever their application (a dict of functions has no store).
    options.reports = std::make_shared<::tovrin::worker::StorageReports>(
        q.storage, q.namespace_);
    auto prefork_pool =
        std::make_shared<::tovrin::worker::prefork::PreforkPool>(
            std::move(options));
    prefork_pool->set_scheduler_handle(
        std::shared_ptr<const scheduler::LeaseTable>(run.sched,
                                                     &run.sched->leases()));
    // A job the pool could not start soon enough goes back to Pending.
    prefork_pool->set_give_back(
        give_back_to(run.sched, ::tovrin::worker::prefork::kPreforkTarget));
    run.pool = prefork_pool;
    q.cancel->set_pool(std::make_shared<PreforkCancels>(run.pool));
  }

  // 13: the in-process pool and the asynchronous executor. Its tasks open
  // their step sessions under the scheduler's claim owner.
  Ref steps;
  if (!prefork) {
    steps = Ref::steal(
        wrap_worker_steps(WorkerStepsValue{.owner = run.sched->claim_owner(),
                                           .namespace_ = q.namespace_,
                                           .storage = q.storage}));
  }
  if (!prefork &&
      (!steps || !start_in_process_pool(run, registry, retry_filters.get(),
                                        steps.get(), results->sender, workers,
                                        async_slots, coroutines_at_start,
                                        config.claim_ahead))) {
    unregister();
    return nullptr;
  }

  // 14: the worker thread. The pool tells the claim-ahead when its slots'
  // attempts start and end, and gives back what it no longer covers.
  run.pool->set_claim_ahead(std::shared_ptr<scheduler::ClaimAhead>(
      run.sched, &run.sched->claim_ahead()));
  // A payload the claim left in the store is read by the pool's thread
  // that starts the job, under the job's claim.
  run.pool->set_load_payload(
      [sched = std::weak_ptr<scheduler::Scheduler>(run.sched)](Job& job) {
        std::shared_ptr<scheduler::Scheduler> s = sched.lock();
        return s && s->load_payload(job);
      });
  // No body starts once the stop has begun, nor for a job no longer in
  // flight here.
  run.pool->set_may_start(
      [sched = std::weak_ptr<scheduler::Scheduler>(run.sched)](
          const std::string& job_id) {
        std::shared_ptr<scheduler::Scheduler> s = sched.lock();
        return s && s->may_start(job_id);
      });
  run.pool->set_attempt_hooks(attempt_hooks(run.sched));
  run.results.emplace(std::move(results->receiver));
  {
    auto rx =
        std::make_shared<sync::Receiver<Job>>(std::move(dispatch->receiver));
    sync::Sender<JobResult> tx = results->sender;
    results->sender = sync::Sender<JobResult>();  // the loop holds no sender
    auto driver = [pool = run.pool, rx, tx]() mutable {
      // Its give-backs at a stop end by the stop's deadline.
      const storage::StorageWaitBound bounded(pool->stop_bound());
      pool->run(std::move(*rx), tx);
      tx = sync::Sender<JobResult>();
    };
    try {
      run.thread = std::thread([sched = run.sched, done = run.thread_done,
                                tx_dispatch = std::move(dispatch->sender),
                                driver]() mutable {
        Status ran = sched->run(std::move(tx_dispatch), driver);
        if (!ran.ok()) {
          TOVRIN_LOG_ERROR(
              kWorkerTarget,
              "[tovrin] the scheduler could not run: " + ran.error().message());
        }
        done->store(true);
      });
    } catch (const std::system_error&) {
      unregister();
      return raise_panic("failed to spawn thread");
    }
    run.started = true;
  }

  // From here other threads use what `run` owns (the worker thread the
  // scheduler, the pool and the maintenance; the call thread the run's
  // calls), and `run.thread` is joinable until the stop. When the
  // interpreter finalises, Python code run here (an event listener, a
  // middleware hook, a signal handler) that takes the GIL back ends this
  // thread by a forced unwind, which would destroy `run` under them (and
  // the joinable thread std::terminate): the thread is parked instead, with
  // `run` whole, as take_gil_or_park does.
  log_started(run, q, queues, prefork, async_slots, drain_secs);
  if (q.run_state->shutdown_requested()) {
    TOVRIN_LOG_WARN(kWorkerTarget,
                    "[tovrin] worker " + run.worker_id +
                        " stops at once: request_shutdown() was called "
                        "before it started, and holds until the last "
                        "run_worker on this queue has ended");
  }
  run.signals = std::make_unique<SignalWatch>(
      signals_that_stop_the_worker(),
      [&run](int signum) { run.stop_on_signal(signum); });
  try {
    return run_until_stopped(run, q, unregister);
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

PyObject* begin_run(PyObject* self) {
  queue_of(self).run_state->begin_run();
  Py_RETURN_NONE;
}

PyObject* end_run(PyObject* self) {
  queue_of(self).run_state->end_run();
  Py_RETURN_NONE;
}

PyObject* request_shutdown(PyObject* self) {
  queue_of(self).run_state->request_shutdown();
  Py_RETURN_NONE;
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "run_worker", run_worker,
        "run_worker($self, task_registry, task_configs, queues=None, "
        "drain_timeout_secs=None, tags=None, worker_id=None, resources=None, "
        "threads=1, async_concurrency=100, queue_configs=None, pool=None, "
        "app_path=None, mesh_config=None)\n--\n\n"
        "Run the worker loop. This blocks until interrupted.\n\n"
        "Registers the worker, claims due jobs from the queues, runs them on "
        "the\nin-process pool (or prefork children) and records their "
        "outcomes, until\nrequest_shutdown() or an interrupt. Either stops "
        "claiming, gives back the\njobs not started and waits for the "
        "running ones at most drain_timeout_secs\n(30 by default); tasks "
        "still running then are left to recovery. After an\ninterrupt the "
        "exception is raised once the stop is done; a second one\nends the "
        "wait at once."),
    TOVRIN_PY_NOARG_METHOD("begin_run", begin_run,
                           "begin_run($self)\n--\n\n"
                           "Register a `run_worker` call as live."),
    TOVRIN_PY_NOARG_METHOD(
        "end_run", end_run,
        "end_run($self)\n--\n\n"
        "Retire a `run_worker` call, clearing the request once the last one "
        "ends."),
    TOVRIN_PY_NOARG_METHOD("request_shutdown", request_shutdown,
                           "request_shutdown($self)\n--\n\n"
                           "Signal the worker to shut down gracefully."),
};

}  // namespace

std::span<const PyMethodDef> queue_run_methods() { return kMethods; }

}  // namespace tovrin::py
