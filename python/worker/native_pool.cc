// SPDX-License-Identifier: Apache-2.0
#include "python/worker/native_pool.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/sync/semaphore.h"
#include "core/sync/thread_pool.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/worker/result_sender.h"
#include "python/worker/task_executor.h"

namespace tovrin::py::worker {

namespace {

constexpr const char* kPoolTarget = "_tovrin::native_async::pool";

void send_blocking(const sync::Sender<scheduler::JobResult>& results,
                   scheduler::JobResult result) {
  // A closed channel means the worker is gone: the outcome is dropped, and
  // the scheduler's recovery finds the job.
  results.send(std::move(result)).ignore_error();
}

}  // namespace

NativeAsyncPool::NativeAsyncPool(PyObject* registry, PyObject* retry_filters,
                                 PyObject* executor, PyObject* steps,
                                 std::size_t sync_slots,
                                 std::size_t async_slots)
    : registry_(Ref::borrow(registry)),
      retry_filters_(Ref::borrow(retry_filters)),
      executor_(Ref::borrow(executor)),
      steps_(Ref::borrow(steps)),
      sync_slots_(std::max<std::size_t>(sync_slots, 1)),
      async_slots_(std::max<std::size_t>(async_slots, 1)) {}

NativeAsyncPool::~NativeAsyncPool() {
  if (interpreter_finalizing()) {
    // Too late to touch Python objects: leak the references.
    (void)registry_.release();
    (void)retry_filters_.release();
    (void)executor_.release();
    (void)steps_.release();
    return;
  }
  GilHold gil;
  registry_ = Ref();
  retry_filters_ = Ref();
  executor_ = Ref();
  steps_ = Ref();
}

bool NativeAsyncPool::is_coroutine_job(const Job& job) const {
  Ref task = Ref::steal(resolve_task(registry_.get(), job.task_name));
  if (!task) {
    PyErr_Clear();
    return false;
  }
  Ref flag = Ref::steal(PyObject_GetAttrString(task.get(), "_tovrin_is_async"));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  return as_bool(flag.get()).value_or(false);
}

std::optional<scheduler::JobResult> NativeAsyncPool::submit_coroutine(
    const Job& job, sync::Semaphore::Permit permit) const {
  Ref permit_obj = Ref::steal(wrap_job_permit(std::move(permit)));
  Ref done;
  if (permit_obj) {
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(job.payload.data()),
        static_cast<Py_ssize_t>(job.payload.size())));
    if (payload) {
      done = Ref::steal(PyObject_CallMethod(
          executor_.get(), "submit_job", "ssOiisO", job.id.c_str(),
          job.task_name.c_str(), payload.get(),
          static_cast<int>(job.retry_count), static_cast<int>(job.max_retries),
          job.queue.c_str(), permit_obj.get()));
    }
  }
  if (done) return std::nullopt;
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
  return std::optional<scheduler::JobResult>(std::move(failure));
}

void NativeAsyncPool::run(sync::Receiver<Job> dispatch,
                          sync::Sender<scheduler::JobResult> results) {
  sync::Semaphore sync_slots(sync_slots_);
  sync::Semaphore async_slots(async_slots_);
  Result<std::unique_ptr<sync::ThreadPool>> threads =
      sync::ThreadPool::create("tovrin-task", sync_slots_);
  if (!threads.ok()) {
    TOVRIN_LOG_ERROR(kPoolTarget, "[tovrin] cannot start the task threads: " +
                                      threads.error().message());
    return;
  }
  const TaskShares shares{registry_.get(), retry_filters_.get(), steps_.get()};
  // Whether each task is a coroutine, looked up once per task name: the
  // registry does not change during a run, and the lookup takes the GIL,
  // which the task threads are after.
  std::unordered_map<std::string, bool> coroutine_tasks;
  for (;;) {
    std::optional<Job> next = dispatch.recv();
    if (!next) break;
    // A job taken after a stop request is neither run nor reported: it
    // stays Running for the scheduler's recovery.
    if (stop_requested()) break;
    Job job = std::move(*next);
    if (interpreter_finalizing()) break;
    auto known = coroutine_tasks.find(job.task_name);
    if (known == coroutine_tasks.end()) {
      GilHold gil;
      known = coroutine_tasks.emplace(job.task_name, is_coroutine_job(job)).first;
    }
    const bool coroutine = known->second;
    if (coroutine) {
      sync::Semaphore::Permit permit = async_slots.acquire();
      std::optional<scheduler::JobResult> failed;
      {
        GilHold gil;
        failed = submit_coroutine(job, std::move(permit));
      }
      if (failed) send_blocking(results, std::move(*failed));
      continue;
    }
    auto permit =
        std::make_shared<sync::Semaphore::Permit>(sync_slots.acquire());
    auto owned = std::make_shared<Job>(std::move(job));
    Status queued = (*threads)->submit([owned, permit, shares, results] {
      send_blocking(results, execute_task(*owned, shares));
      permit->release();
    });
    if (!queued.ok()) {
      TOVRIN_LOG_ERROR(kPoolTarget, "[tovrin] cannot run task " +
                                        owned->task_name + " [" + owned->id +
                                        "]: " + queued.error().message());
    }
  }
  // Running synchronous tasks finish and send their outcomes first.
  (*threads)->shutdown(sync::ShutdownMode::kDrain).ignore_error();
}

}  // namespace tovrin::py::worker
