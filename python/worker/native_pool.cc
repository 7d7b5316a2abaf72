// SPDX-License-Identifier: Apache-2.0
#include "python/worker/native_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/storage/storage_wait_bound.h"
#include "core/sync/lingering_pools.h"
#include "core/sync/semaphore.h"
#include "core/sync/thread_pool.h"
#include "core/util/test_duration.h"
#include "core/util/test_stop_point.h"
#include "core/worker/prefork/job_buffer.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/worker/ready_jobs.h"
#include "python/worker/result_sender.h"
#include "python/worker/task_executor.h"

namespace tovrin::py::worker {

namespace {

constexpr const char* kPoolTarget = "_tovrin::native_async::pool";

// How long a task thread keeps the GIL to run the jobs ready one after
// another (Python still hands the GIL to any thread that asks for it at its
// switch interval while a task runs).
constexpr auto kGilSlice = std::chrono::milliseconds(2);

using GiveBack = ::tovrin::worker::prefork::GiveBack;
using Clock = std::chrono::steady_clock;

// What a test adds to each payload read (TEST_set_payload_read_pause_ms).
util::TestDuration g_read_pause;

// How often waiting jobs are looked at for their give-back instant while
// the driver or the coroutine feeder waits itself.
constexpr auto kGiveBackSweep = std::chrono::milliseconds(50);

// Gives the jobs back in one write (their slots are freed with them).
// Without the GIL.
void give_back_all(std::vector<ReadyJob>& jobs, const GiveBack& give_back) {
  if (jobs.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (ReadyJob& job : jobs) ids.push_back(std::move(job.job.id));
  give_back(ids);
  jobs.clear();
}

// give_back_all for a task thread, whose give-backs, unlike the calls of
// the tasks it runs, end by the stop's deadline.
void give_back_by_stop(std::vector<ReadyJob>& jobs, const GiveBack& give_back,
                       const tovrin::worker::WorkerPool& pool) {
  if (jobs.empty()) return;
  const storage::StorageWaitBound bounded(pool.stop_bound());
  give_back_all(jobs, give_back);
}

// Gives back the jobs of `jobs` past their give-back instant. Without the
// GIL.
void give_back_due(ReadyJobs& jobs, const GiveBack& give_back) {
  if (!give_back) return;
  std::vector<ReadyJob> due = jobs.take_due(Clock::now());
  give_back_all(due, give_back);
}

// Waits for a slot of `slots` for a job that may wait until `until`,
// giving back the overdue jobs of `others` while it waits. With a
// give-back the wait ends empty at `until`, or once `pool` is stopping;
// without one it lasts until a slot is free. Without the GIL.
sync::Semaphore::Permit wait_for_slot(sync::Semaphore& slots,
                                      Clock::time_point until,
                                      const GiveBack& give_back,
                                      ReadyJobs& others,
                                      const tovrin::worker::WorkerPool& pool) {
  if (!give_back) return slots.acquire();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return slots.try_acquire();
    if (pool.stopping()) return sync::Semaphore::Permit();
    sync::Semaphore::Permit permit = slots.acquire_for(
        std::min<Clock::duration>(kGiveBackSweep, until - now));
    if (permit) return permit;
    give_back_due(others, give_back);
  }
}

// The stop's deadline passed with `what` ("3 tasks") still running.
void log_left_running(const std::string& what) {
  TOVRIN_LOG_WARN(kPoolTarget,
                  "[tovrin] the stop's deadline passed with " + what +
                      " still running; they are left to finish on their own "
                      "and their jobs to the scheduler's recovery");
}

void send_blocking(const sync::Sender<scheduler::JobResult>& results,
                   scheduler::JobResult result) {
  // A closed channel means the worker is gone: the outcome is dropped, and
  // the scheduler's recovery finds the job.
  results.send(std::move(result)).ignore_error();
}

// Queues the outcomes without waking the result loop, and frees their
// slots; true when every outcome went (the channel was neither full nor
// closed). Never waits: called with the GIL held.
bool post_quietly(const sync::Sender<scheduler::JobResult>& results,
                  std::vector<scheduler::JobResult>& outcomes,
                  std::vector<sync::Semaphore::Permit>& slots) {
  sync::SendStatus why = sync::SendStatus::kSent;
  const std::size_t k = results.try_send_many_quietly(outcomes, &why);
  outcomes.erase(outcomes.begin(),
                 outcomes.begin() + static_cast<std::ptrdiff_t>(k));
  if (!outcomes.empty()) return false;
  slots.clear();
  return true;
}

// The start gate of job `id`, asked with the GIL held: let go around the
// gate when the gate reads the store (a job that waited long since its
// claim), kept otherwise (the gate is then a look at memory).
bool gate_with_gil(const tovrin::worker::WorkerPool& pool,
                   const std::string& id) {
  if (pool.start_reads_store(id)) {
    return without_gil([&] { return pool.may_start(id); });
  }
  return pool.may_start(id);
}

// Runs one job on task thread `slot`, telling `ahead` (when given) while
// its attempt runs (what a stop says it left behind reads that too). None:
// `pool`'s start gate refused the job once its payload was decoded, and it
// never started. REQUIRES the GIL, unless the interpreter is finalizing
// (execute_task then reports that without it).
std::optional<scheduler::JobResult> run_one(
    ReadyJob& job, const TaskShares& shares, scheduler::ClaimAhead* ahead,
    std::size_t slot, const tovrin::worker::WorkerPool& pool) {
  if (ahead != nullptr) ahead->started(slot, scheduler::steady_now_ns());
  const std::string& id = job.job.id;
  std::optional<scheduler::JobResult> outcome = execute_task(
      job.job, shares, [&pool, &id] { return gate_with_gil(pool, id); },
      [&pool, &id] { pool.body_returned(id); });
  if (ahead != nullptr) ahead->ended(slot);
  if (outcome) scheduler::set_lease(*outcome, std::move(job.lease));
  return outcome;
}

}  // namespace

void TEST_set_payload_read_pause_ms(std::int64_t ms) { g_read_pause.set(ms); }

// The pool's threads that have not ended (counted from their submission),
// and of them those reading a payload from the store. A stop gives back
// every job that has not started, those being read among them, and does
// not wait for such reads (seconds for a large payload on a busy store).
struct PoolThreads {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> reading{0};

  // Whether every thread still running is reading a payload.
  bool only_reading() const {
    const std::size_t readers = reading.load();
    return readers > 0 && readers == live.load();
  }
};

namespace {

// Uncounts, as its loop ends, a pool thread counted live at its submission.
struct EndsLive {
  explicit EndsLive(PoolThreads& counts) : threads(counts) {}
  EndsLive(const EndsLive&) = delete;
  EndsLive& operator=(const EndsLive&) = delete;
  ~EndsLive() { --threads.live; }
  PoolThreads& threads;
};

// Reads the payload a claim left in the store, if any: false when the job
// must not start (the read settled it, or the pool began to stop meanwhile
// and the stop gave it back). Its pool wait does not count the read: a
// large job is not given back for the time its payload took.
bool read_payload(ReadyJob& job, const tovrin::worker::WorkerPool& pool,
                  PoolThreads& threads) {
  if (!job.job.payload_in_store) return true;
  const Clock::time_point began = Clock::now();
  ++threads.reading;
  const bool read = pool.with_payload(job.job);
  if (const std::int64_t pause = g_read_pause.ms_or(0); pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  --threads.reading;
  if (!read || pool.stopping()) return false;
  job.give_back_at += Clock::now() - began;
  return true;
}

// Task thread `slot`: runs ready jobs until the queue closes and empties.
// The jobs ready now run under one acquisition of the GIL (at most
// kGilSlice). The outcomes of a slice are queued before each next job
// starts, as it may run for long, but quietly: the result loop looks at
// least every 100 ms, and one wake after the slice brings it for them all.
// Outcomes the channel has no room for wait until the GIL is released, and
// no job starts before they are sent. A job taken after a stop request is
// neither run nor reported, as the driver does; one that `unstartable`
// refuses goes back to the scheduler, and so does one the start gate
// refuses, asked under the GIL once its payload is decoded, right before
// the body starts (a stop that began meanwhile, a wait past its bound while
// the process was frozen).
template <class Unstartable>
void run_ready(ReadyJobs& ready, const TaskShares& shares,
               const sync::Sender<scheduler::JobResult>& results,
               const tovrin::worker::WorkerPool& pool,
               const GiveBack& give_back, const Unstartable& unstartable,
               scheduler::ClaimAhead* ahead, std::size_t slot,
               PoolThreads& threads) {
  std::vector<scheduler::JobResult> outcomes;
  std::vector<sync::Semaphore::Permit> slots;
  std::vector<ReadyJob> late;
  // A job taken in a slice that ended before it could start.
  std::optional<ReadyJob> next;
  for (;;) {
    if (!next) next = ready.pop_wait();
    if (!next) return;
    if (pool.stop_requested()) {
      next.reset();
      continue;
    }
    if (unstartable(*next, Clock::now())) {
      late.push_back(std::move(*next));
      next.reset();
      give_back_by_stop(late, give_back, pool);
      continue;
    }
    // A payload the claim left in the store is read here, by the thread
    // about to run it, without the GIL.
    if (!read_payload(*next, pool, threads)) {
      next.reset();
      continue;
    }
    if (interpreter_finalizing()) {
      // execute_task reports this without the GIL.
      std::optional<scheduler::JobResult> outcome =
          run_one(*next, shares, ahead, slot, pool);
      next.reset();
      if (outcome) send_blocking(results, std::move(*outcome));
      continue;
    }
    stop_point("a-body-about-to-start");
    {
      GilHold gil;
      const auto until = Clock::now() + kGilSlice;
      for (;;) {
        std::optional<scheduler::JobResult> outcome;
        if (!unstartable(*next, Clock::now())) {
          outcome = run_one(*next, shares, ahead, slot, pool);
        }
        if (!outcome) {
          late.push_back(std::move(*next));
          next.reset();
          break;
        }
        outcomes.push_back(std::move(*outcome));
        slots.push_back(std::move(next->permit));
        next.reset();
        auto now = Clock::now();
        if (now >= until) break;
        next = ready.try_pop();
        // A job past its give-back instant goes back after the GIL is
        // released (that writes to storage).
        while (next && unstartable(*next, now)) {
          late.push_back(std::move(*next));
          next = ready.try_pop();
        }
        // Its payload is read with the GIL released.
        if (!next || next->job.payload_in_store) break;
        if (pool.stop_requested()) {
          next.reset();
          break;
        }
        if (!post_quietly(results, outcomes, slots)) break;
      }
    }
    give_back_by_stop(late, give_back, pool);
    // The rest of the slice's outcomes, and one wake of the result loop for
    // them all; a closed channel drops what is left, as send_blocking does.
    results.send_many(outcomes);
    outcomes.clear();
    slots.clear();
  }
}

}  // namespace

// What one run's threads share besides the pool: its slots and its two
// queues. The driver and every task thread hold it, so a task thread left
// behind by a stop keeps it for as long as it runs.
struct NativeAsyncPool::RunShared {
  RunShared(std::size_t sync_permits, std::size_t async_permits)
      : sync_slots(sync_permits), async_slots(async_permits) {}
  sync::Semaphore sync_slots;
  sync::Semaphore async_slots;
  ReadyJobs ready;
  ReadyJobs coroutines;
  PoolThreads threads;
};

NativeAsyncPool::NativeAsyncPool(PyObject* registry, PyObject* retry_filters,
                                 std::shared_ptr<CoroutineExecutor> executor,
                                 PyObject* steps, std::size_t sync_slots,
                                 std::size_t async_slots,
                                 std::size_t claim_ahead)
    : registry_(Ref::borrow(registry)),
      retry_filters_(Ref::borrow(retry_filters)),
      executor_(std::move(executor)),
      steps_(Ref::borrow(steps)),
      sync_slots_(std::max<std::size_t>(sync_slots, 1)),
      async_slots_(std::max<std::size_t>(async_slots, 1)),
      claim_ahead_(claim_ahead) {}

NativeAsyncPool::~NativeAsyncPool() {
  if (interpreter_finalizing()) {
    // Too late to touch Python objects: leak the references.
    (void)registry_.release();
    (void)retry_filters_.release();
    (void)steps_.release();
    return;
  }
  GilHold gil;
  registry_ = Ref();
  retry_filters_ = Ref();
  steps_ = Ref();
}

bool NativeAsyncPool::give_back_now(const ReadyJob& job,
                                    Clock::time_point now) const {
  return give_back_ && (job.give_back_at <= now || stopping());
}

std::optional<bool> coroutine_kind(PyObject* registry,
                                   const std::string& task_name) {
  Ref task = Ref::steal(resolve_task(registry, task_name));
  if (!task) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref flag = Ref::steal(PyObject_GetAttrString(task.get(), "_tovrin_is_async"));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  return as_bool(flag.get()).value_or(false);
}

bool is_coroutine_task(PyObject* registry, const std::string& task_name) {
  return coroutine_kind(registry, task_name).value_or(false);
}

std::optional<scheduler::JobResult> NativeAsyncPool::submit_coroutine(
    Job& job, const std::optional<std::string>& lease, JobPermit permit,
    PyObject* decoded) const {
  PyObject* executor = executor_->get();
  // The job's attempt begins when the loop is about to run its body: the
  // wait for the loop's thread (the GIL, a coroutine that holds the loop)
  // is not the job's. A job refused there never began: no outcome comes.
  // Copies of the hooks, not the pool: the permit lives in the coroutine's
  // frame, which may outlast the pool.
  CoroutineStartGate may_start =
      [gate = start_gate(), reads = attempt_hooks().start_reads_store,
       deadlines = executor_->shared_deadlines(), id = job.id, lease] {
        const auto ask = [&] { return !gate || gate(id); };
        const bool may =
            reads && reads(id) ? without_gil(ask) : ask();
        if (may) return true;
        deadlines->reported(id, lease);
        return false;
      };
  BodyReturned returned;
  if (const auto& told = attempt_hooks().returned) {
    returned = [told, id = job.id] { told(id); };
  }
  Ref permit_obj =
      executor ? Ref::steal(wrap_job_permit(std::move(permit),
                                            std::move(may_start),
                                            std::move(returned)))
               : Ref();
  Ref done;
  if (permit_obj) {
    // A payload decoded already is not handed over again.
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(job.payload.data()),
        decoded != nullptr ? 0 : static_cast<Py_ssize_t>(job.payload.size())));
    Ref lease_obj = !payload  ? Ref()
                    : lease   ? Ref::steal(PyUnicode_FromStringAndSize(
                                  lease->data(),
                                  static_cast<Py_ssize_t>(lease->size())))
                              : Ref::borrow(Py_None);
    if (lease_obj) {
      executor_->deadlines().submitted(job, lease);
      done = Ref::steal(PyObject_CallMethod(
          executor, "submit_job", "ssOiisOOO", job.id.c_str(),
          job.task_name.c_str(), payload.get(),
          static_cast<int>(job.retry_count), static_cast<int>(job.max_retries),
          job.queue.c_str(), permit_obj.get(), lease_obj.get(),
          decoded != nullptr ? decoded : Py_None));
    }
  }
  if (done) return std::nullopt;
  executor_->deadlines().reported(job.id, lease);
  const std::string display = take_exception_display();
  TOVRIN_LOG_ERROR(kPoolTarget, "[tovrin] Failed to submit async task " +
                                    job.task_name + " [" + job.id +
                                    "]: " + display);
  scheduler::JobFailure failure;
  failure.job_id = job.id;
  failure.task_name = job.task_name;
  failure.error = "async submit error: " + display;
  failure.retry_count = job.retry_count;
  failure.max_retries = job.max_retries;
  failure.wall_time_ns = 0;
  failure.should_retry = true;
  failure.timed_out = false;
  failure.lease = lease;
  return std::optional<scheduler::JobResult>(std::move(failure));
}

Ref NativeAsyncPool::decode(Job& job) const {
  PyObject* executor = executor_->get();
  if (executor == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  Ref payload = Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(job.payload.data()),
      static_cast<Py_ssize_t>(job.payload.size())));
  Ref decoded = payload ? Ref::steal(PyObject_CallMethod(
                              executor, "decode", "sO", job.task_name.c_str(),
                              payload.get()))
                        : Ref();
  if (!decoded) {
    // The payload goes over as it is and is decoded with the job.
    PyErr_Clear();
    return Ref();
  }
  Bytes().swap(job.payload);
  return decoded;
}

sync::Semaphore::Permit NativeAsyncPool::wait_for_async_slot(
    sync::Semaphore& slots, ReadyJobs& waiting) const {
  for (;;) {
    if (waiting.drained() || (give_back_ && stopping())) {
      return sync::Semaphore::Permit();
    }
    sync::Semaphore::Permit permit = slots.acquire_for(kGiveBackSweep);
    if (permit || slots.is_closed()) return permit;
  }
}

void NativeAsyncPool::feed_coroutines(
    ReadyJobs& waiting, sync::Semaphore& slots,
    const sync::Sender<scheduler::JobResult>& results,
    PoolThreads& threads) const {
  struct Submission {
    Job job;
    std::optional<std::string> lease;
    JobPermit permit;
    Clock::time_point give_back_at;
    // Its payload came from the store (a large one): decoded here before
    // the start gate is asked, so a stop during the decode keeps it from
    // starting, and its time does not count against the job.
    bool decode_first = false;
  };
  std::vector<std::string> refused;
  // The slot's permit, and its attempt started in the claim-ahead now.
  const std::shared_ptr<scheduler::ClaimAhead>& ahead = claim_ahead();
  auto hold = [&ahead](sync::Semaphore::Permit permit) {
    const std::size_t slot =
        ahead ? ahead->start_coroutine(scheduler::steady_now_ns())
              : scheduler::ClaimAhead::kNoSlot;
    return JobPermit(std::move(permit), ahead, slot);
  };
  std::vector<Submission> ready;
  std::vector<ReadyJob> late;
  std::vector<scheduler::JobResult> failures;
  for (;;) {
    // A slot first, then the job for it: a job that waits for a slot waits
    // in `waiting`, where the driver gives it back once it has waited too
    // long or the claim-ahead no longer covers it.
    sync::Semaphore::Permit permit = wait_for_async_slot(slots, waiting);
    std::optional<ReadyJob> next = waiting.pop_wait();
    if (!next) return;
    // A job taken after a stop request is neither run nor reported.
    if (stop_requested()) continue;
    if (!permit || give_back_now(*next, Clock::now())) {
      // The pool is stopping, or the job waited as long as a job may wait
      // unstarted: back to Pending, rather than timed out by the store
      // without a run. (Without a give-back a permit is missing only once
      // the slots are closed: the job stays Running for recovery.)
      if (give_back_) give_back_(next->job.id);
      continue;
    }
    bool large = next->job.payload_in_store;
    if (!read_payload(*next, *this, threads)) continue;
    ready.push_back(Submission{std::move(next->job), std::move(next->lease),
                               hold(std::move(permit)), next->give_back_at,
                               large});
    // The jobs that have a free slot now go to the executor together, under
    // one acquisition of the GIL.
    const Clock::time_point now = Clock::now();
    for (;;) {
      sync::Semaphore::Permit more = slots.try_acquire();
      if (!more) break;
      next = waiting.try_pop();
      if (!next) break;
      if (give_back_now(*next, now)) {
        late.push_back(std::move(*next));
        continue;
      }
      large = next->job.payload_in_store;
      if (!read_payload(*next, *this, threads)) continue;
      ready.push_back(Submission{std::move(next->job), std::move(next->lease),
                                 hold(std::move(more)), next->give_back_at,
                                 large});
    }
    give_back_all(late, give_back_);
    if (interpreter_finalizing()) {
      // Too late to start coroutines: they stay Running for recovery.
      ready.clear();
      continue;
    }
    {
      GilHold gil;
      // Every decode first, then each handover.
      std::vector<Ref> decoded(ready.size());
      std::vector<bool> goes_back(ready.size(), false);
      for (std::size_t i = 0; i < ready.size(); ++i) {
        Submission& submission = ready[i];
        if (give_back_ && (submission.give_back_at <= Clock::now() ||
                           stopping())) {
          goes_back[i] = true;
          continue;
        }
        // The decode's time is not a wait for the slot: once it is done
        // only the start gate (a stop, a job no longer this worker's),
        // asked as the loop begins the body, keeps the job from starting.
        if (submission.decode_first) decoded[i] = decode(submission.job);
      }
      for (std::size_t i = 0; i < ready.size(); ++i) {
        Submission& submission = ready[i];
        if (goes_back[i] || stopping()) {
          refused.push_back(std::move(submission.job.id));
          continue;
        }
        std::optional<scheduler::JobResult> failed =
            submit_coroutine(submission.job, submission.lease,
                             std::move(submission.permit), decoded[i].get());
        if (failed) failures.push_back(std::move(*failed));
      }
    }
    ready.clear();
    if (!refused.empty() && give_back_) give_back_(refused);
    refused.clear();
    for (scheduler::JobResult& failure : failures) {
      send_blocking(results, std::move(failure));
    }
    failures.clear();
  }
}

void NativeAsyncPool::run(sync::Receiver<Job> dispatch,
                          sync::Sender<scheduler::JobResult> results) {
  // Pools an earlier stop left behind whose threads have ended since.
  sync::reap_let_go();
  // The scheduler hands over at most its limit of jobs in flight, which the
  // synchronous semaphore admits whole: a synchronous job never waits in
  // the channel for a place in the ready queue.
  auto run = std::make_shared<RunShared>(
      sync_slots_ + async_slots_ + claim_ahead_, async_slots_);
  // Without a shared owner the threads cannot keep the pool: the stop then
  // waits for every task.
  std::shared_ptr<const NativeAsyncPool> self = weak_from_this().lock();
  Result<std::unique_ptr<sync::ThreadPool>> threads =
      sync::ThreadPool::create("tovrin-task", sync_slots_ + 1);
  if (!threads.ok()) {
    TOVRIN_LOG_ERROR(kPoolTarget, "[tovrin] cannot start the task threads: " +
                                      threads.error().message());
    return;
  }
  // The threads wait on both queues until they are closed, on every way
  // out.
  struct CloseOnExit {
    RunShared& run;
    ~CloseOnExit() {
      run.ready.close();
      run.coroutines.close();
    }
  } closer{*run};
  ++run->threads.live;
  Status feeding = (*threads)->submit([self, run, results, this] {
    const EndsLive ends{run->threads};
    const storage::StorageWaitBound bounded(stop_bound());
    feed_coroutines(run->coroutines, run->async_slots, results, run->threads);
  });
  if (!feeding.ok()) {
    --run->threads.live;
    TOVRIN_LOG_ERROR(kPoolTarget, "[tovrin] cannot start the async feeder: " +
                                      feeding.error().message());
    return;
  }
  const TaskShares shares{registry_.get(), retry_filters_.get(), steps_.get()};
  for (std::size_t i = 0; i < sync_slots_; ++i) {
    ++run->threads.live;
    Status started = (*threads)->submit([self, run, shares, results, this, i] {
      const EndsLive ends{run->threads};
      // No bound for the thread's whole life: the tasks it runs make their
      // own queue calls here, with the store's full patience even after
      // the stop's deadline (a task left behind runs on).
      run_ready(
          run->ready, shares, results, *this, give_back_,
          [this](const ReadyJob& job, Clock::time_point now) {
            return give_back_now(job, now);
          },
          claim_ahead().get(), i, run->threads);
    });
    if (!started.ok()) {
      --run->threads.live;
      TOVRIN_LOG_ERROR(kPoolTarget, "[tovrin] cannot start a task thread: " +
                                        started.error().message());
      if (i == 0) return;
      break;
    }
  }
  ReadyJobs& ready = run->ready;
  ReadyJobs& coroutines = run->coroutines;
  sync::Semaphore& sync_slots = run->sync_slots;
  // Whether each task is a coroutine, looked up once per task name (the
  // lookup takes the GIL, which the task threads are after). A name the
  // registry does not hold yet is looked up again at its next job: a task
  // may be added while the worker runs.
  std::unordered_map<std::string, bool> coroutine_tasks;
  // The jobs queued in the channel are taken together, and each kind handed
  // on together (one wake per batch).
  std::vector<Job> taken;
  std::vector<ReadyJob> sync_batch;
  std::vector<ReadyJob> async_batch;
  bool ending = false;
  Clock::time_point next_sweep = Clock::now() + kGiveBackSweep;
  // Jobs that waited too long for a thread or an async slot, or that the
  // claim-ahead no longer covers, go back to the scheduler.
  auto sweep = [&] {
    const Clock::time_point now = Clock::now();
    next_sweep = now + kGiveBackSweep;
    std::vector<ReadyJob> back;
    // Each queue's jobs wait for their own kind of slot, covered by that
    // kind's claim-ahead.
    for (const auto& [waiting, lane] :
         {std::pair{&ready, scheduler::Lane::kThreads},
          std::pair{&coroutines, scheduler::Lane::kCoroutines}}) {
      std::vector<ReadyJob> due = waiting->take_due(now);
      std::move(due.begin(), due.end(), std::back_inserter(back));
      if (const std::shared_ptr<scheduler::ClaimAhead>& ahead = claim_ahead()) {
        // The first jobs queued wait for the slots that run nothing: they
        // were claimed for those slots, not ahead of them, and a thread
        // slow to wake on a busy machine must not send its job behind the
        // jobs due after it.
        std::vector<ReadyJob> unneeded = waiting->take_beyond(
            ahead->now(lane) + ahead->idle(lane),
            now - scheduler::waiting_give_back());
        std::move(unneeded.begin(), unneeded.end(), std::back_inserter(back));
      }
    }
    give_back_all(back, give_back_);
  };
  while (!ending) {
    taken.clear();
    const std::size_t want = std::max<std::size_t>(sync_slots.available(), 1);
    const sync::RecvStatus got =
        give_back_ ? dispatch.recv_many_for(taken, want, kGiveBackSweep)
                   : dispatch.recv_many(taken, want);
    if (give_back_ && Clock::now() >= next_sweep) sweep();
    if (got == sync::RecvStatus::kTimedOut) continue;
    if (got != sync::RecvStatus::kReceived) break;
    const Clock::time_point arrived = Clock::now();
    for (Job& job : taken) {
      // A job taken after a stop request is neither run nor reported: it
      // stays Running for the scheduler's recovery.
      if (stop_requested() || interpreter_finalizing()) {
        ending = true;
        break;
      }
      // The worker is stopping: nothing new starts.
      if (stopping() && give_back_) {
        give_back_(job.id);
        continue;
      }
      bool coroutine = false;
      if (auto known = coroutine_tasks.find(job.task_name);
          known != coroutine_tasks.end()) {
        coroutine = known->second;
      } else {
        std::optional<bool> kind;
        {
          GilHold gil;
          kind = coroutine_kind(registry_.get(), job.task_name);
        }
        coroutine = kind.value_or(false);
        if (kind) {
          coroutine_tasks.emplace(job.task_name, *kind);
          if (on_task_kind_) on_task_kind_(job.task_name, *kind);
        }
      }
      const auto give_back_at =
          ::tovrin::worker::prefork::give_back_after(arrived, job.timeout_ms);
      // Read as the job is taken: the dispatch it belongs to is current.
      std::optional<std::string> lease =
          leases_ ? leases_->get(job.id) : std::nullopt;
      if (coroutine) {
        // The feeder waits for the async slot, so the driver never does.
        async_batch.push_back(
            ReadyJob{std::move(job), sync::Semaphore::Permit(),
                     std::move(lease), give_back_at, arrived});
        continue;
      }
      sync::Semaphore::Permit permit = sync_slots.try_acquire();
      if (!permit) {
        // Full: the threads get what is ready before the driver waits.
        ready.push_many(sync_batch);
        coroutines.push_many(async_batch);
        permit = wait_for_slot(sync_slots, give_back_at, give_back_, ready,
                               *this);
        if (!permit) {
          give_back_(job.id);
          continue;
        }
      }
      sync_batch.push_back(ReadyJob{std::move(job), std::move(permit),
                                    std::move(lease), give_back_at, arrived});
    }
    ready.push_many(sync_batch);
    coroutines.push_many(async_batch);
  }
  // Jobs no thread or slot has started go back to the scheduler at once, as
  // the prefork pool's do: the stop waits only for the tasks that run.
  if (give_back_) {
    std::vector<ReadyJob> left = ready.take_due(Clock::time_point::max());
    std::vector<ReadyJob> async_left =
        coroutines.take_due(Clock::time_point::max());
    std::move(async_left.begin(), async_left.end(), std::back_inserter(left));
    give_back_all(left, give_back_);
  }
  ready.close();
  coroutines.close();
  if (self) {
    finish(std::move(*threads), run->async_slots, run->threads);
  } else {
    (*threads)->shutdown(sync::ShutdownMode::kDrain).ignore_error();
  }
}

bool NativeAsyncPool::coroutines_end(sync::Semaphore& slots) const {
  // Every permit taken here is one no coroutine holds: all of them, and
  // none runs.
  std::vector<sync::Semaphore::Permit> free;
  free.reserve(async_slots_);
  for (;;) {
    while (free.size() < async_slots_) {
      sync::Semaphore::Permit permit = slots.try_acquire();
      if (!permit) break;
      free.push_back(std::move(permit));
    }
    if (free.size() == async_slots_) return true;
    // Read again at each look: a second interrupt brings it forward.
    const Clock::time_point deadline = *stop_deadline();
    const Clock::time_point now = Clock::now();
    if (now >= deadline || slots.is_closed()) return false;
    sync::Semaphore::Permit permit = slots.acquire_for(
        std::min<Clock::duration>(kGiveBackSweep, deadline - now));
    if (permit) free.push_back(std::move(permit));
  }
}

void NativeAsyncPool::finish(std::unique_ptr<sync::ThreadPool> threads,
                             sync::Semaphore& async_slots,
                             const PoolThreads& counts) const {
  if (!stopping()) {
    threads->shutdown(sync::ShutdownMode::kDrain).ignore_error();
    return;
  }
  // The deadline is read again at each look: a second interrupt brings it
  // forward.
  bool threads_ended = false;
  for (;;) {
    const Clock::time_point deadline = *stop_deadline();
    const Clock::time_point look =
        std::min(deadline, Clock::now() + kGiveBackSweep);
    if (threads->shutdown_until(look)) {
      threads_ended = true;
      break;
    }
    if (Clock::now() >= *stop_deadline()) break;
    // What they read has gone back with the stop: nothing to wait for.
    if (counts.only_reading()) break;
  }
  // The coroutines the executor runs get the same deadline; those still
  // running then are cancelled as it stops, their jobs left Running.
  if (threads_ended && coroutines_end(async_slots)) return;
  // What is left: a task (either kind) running, or (every task having
  // ended) a thread handing an outcome over or giving a job back, which
  // waits for the store. The claim-ahead knows which slots run an attempt;
  // a pool without one cannot tell.
  const std::shared_ptr<scheduler::ClaimAhead>& ahead = claim_ahead();
  const std::size_t running = ahead ? ahead->running() : 0;
  if (!ahead || running > 0) {
    log_left_running(ahead ? std::to_string(running) + " tasks" : "tasks");
  } else if (!threads_ended) {
    // Those threads go on, and what they hand over may still be stored:
    // the run says what its stop waits for once past its budget, and
    // names what the store never took.
    TOVRIN_LOG_DEBUG(kPoolTarget,
                     "[tovrin] the stop's deadline passed with every task "
                     "ended but outcomes or give-backs still being handed "
                     "over");
  }
  if (!threads_ended) sync::let_go(std::move(threads));
}

}  // namespace tovrin::py::worker
