// SPDX-License-Identifier: Apache-2.0
#include "python/worker/result_sender.h"

#include <optional>
#include <string>
#include <utility>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"

namespace tovrin::py::worker {

namespace {

using Sender = sync::Sender<scheduler::JobResult>;

// What a PyJobPermit object owns: the slot itself and two callbacks into the worker. The coroutine
// calls start() before its body and returned() after it. The slot goes back at release() or when
// the object is deallocated, whichever is first.
struct PermitState {
  JobPermit permit;
  CoroutineStartGate may_start;     // may be empty
  std::function<void()> returned;  // may be empty
};

// What a PyResultSender object owns. The deadlines are shared with the rest of the pool, so an
// attempt forgotten through one holder is forgotten for all of them.
struct SenderState {
  Sender sender;
  std::shared_ptr<CoroutineDeadlines> deadlines;  // may be null
};

// True when queued, and when the worker is gone (dropped); false only when
// the channel is full: the caller reports again later.
PyObject* offer(PyObject* self, scheduler::JobResult result) {
  SenderState& state = value_of<SenderState>(self);
  // The id and the lease are copied out first, because the result is moved into try_send and
  // cannot be read afterwards.
  const std::string job_id = scheduler::job_id_of(result);
  const std::optional<std::string> lease = scheduler::lease_of(result);
  sync::SendResult<scheduler::JobResult> sent =
      state.sender.try_send(std::move(result));
  // A closed channel counts as done, since no later attempt could deliver the result and a caller
  // told False would keep trying. In both cases the attempt is over, so its deadline entry is
  // dropped.
  if (sent.ok() || sent.is_closed()) {
    if (state.deadlines) state.deadlines->reported(job_id, lease);
    Py_RETURN_TRUE;
  }
  // The deadline entry is kept here, so when the caller reports the same outcome again a success
  // is measured against the same deadline.
  Py_RETURN_FALSE;
}

// The position in this table is the index passed to Args::get, so reordering or inserting an entry
// means changing the get calls below too. Entries marked true are required; the lease may be left
// out.
constexpr Param kSuccessParams[] = {{"job_id", true},
                                    {"task_name", true},
                                    {"result", true},
                                    {"wall_time_ns", true},
                                    {"lease"}};
PyObject* try_report_success(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyResultSender.try_report_success", kSuccessParams);
  scheduler::JobSuccess s;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &s.job_id) ||
      !a.get(1, &s.task_name) || !a.get(2, &s.result) ||
      !a.get(3, &s.wall_time_ns) || !a.get(4, &s.lease)) {
    // Bad arguments raise before anything is queued or forgotten, so the caller can still report
    // this attempt correctly.
    return nullptr;
  }
  // As a thread's success: past its timeout, the result handler tells
  // whether it came too late.
  if (const auto& deadlines = value_of<SenderState>(self).deadlines) {
    // Must come before offer, which forgets the attempt once the result is queued; asked
    // afterwards, the entry would be gone. The time compared is the one the caller measured, so
    // time spent retrying on a full channel does not make a success late.
    s.past_timeout = deadlines->past_timeout(s.job_id, s.lease, s.wall_time_ns);
  }
  return offer(self, std::move(s));
}

// Same rule as for the success table: indices 0 to 7 here are the ones used in the get calls
// below.
constexpr Param kFailureParams[] = {
    {"job_id", true},      {"task_name", true},    {"error", true},
    {"retry_count", true}, {"max_retries", true},  {"wall_time_ns", true},
    {"should_retry", true}, {"lease"}};
// Builds a failure from what the Python executor already decided. The retry verdict arrives as
// `should_retry` and is passed on as given; it is not worked out again here.
PyObject* try_report_failure(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyResultSender.try_report_failure", kFailureParams);
  scheduler::JobFailure f;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &f.job_id) ||
      !a.get(1, &f.task_name) || !a.get(2, &f.error) ||
      !a.get(3, &f.retry_count) || !a.get(4, &f.max_retries) ||
      !a.get(5, &f.wall_time_ns) || !a.get(6, &f.should_retry) ||
      !a.get(7, &f.lease)) {
    return nullptr;
  }
  // Neither this flag nor `logged` is a Python parameter, so each failure sent this way carries
  // the same two values.
  f.timed_out = false;
  // The asynchronous executor logs each failure before it reports it.
  f.logged = true;
  return offer(self, std::move(f));
}

constexpr Param kCancelledParams[] = {
    {"job_id", true}, {"task_name", true}, {"wall_time_ns", true}, {"lease"}};
// A cancellation carries no error text and no retry counts, and it is not checked against the
// deadline. Through offer it still ends the attempt's deadline entry.
PyObject* try_report_cancelled(PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyResultSender.try_report_cancelled", kCancelledParams);
  scheduler::JobCancelled c;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &c.job_id) ||
      !a.get(1, &c.task_name) || !a.get(2, &c.wall_time_ns) ||
      !a.get(3, &c.lease)) {
    return nullptr;
  }
  return offer(self, std::move(c));
}

constexpr Param kSleptParams[] = {{"job_id", true},
                                  {"task_name", true},
                                  {"wake_at", true},
                                  {"wall_time_ns", true},
                                  {"lease"}};
// Follows the same path as the other reports. `wake_at` is passed through unchanged, with no check
// here that it lies in the future.
PyObject* try_report_slept(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyResultSender.try_report_slept", kSleptParams);
  scheduler::JobSlept s;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &s.job_id) ||
      !a.get(1, &s.task_name) || !a.get(2, &s.wake_at) ||
      !a.get(3, &s.wall_time_ns) || !a.get(4, &s.lease)) {
    return nullptr;
  }
  return offer(self, std::move(s));
}

const PyMethodDef kSenderMethods[] = {
    TOVRIN_PY_METHOD("try_report_success", try_report_success,
                     "try_report_success($self, job_id, task_name, result, "
                     "wall_time_ns, lease=None)\n--\n\n"
                     "Queue a success without waiting. False only when the "
                     "result channel is full:\nreport again later. `lease` "
                     "names the dispatch the outcome answers\n(the one "
                     "`submit_job` was given); every report takes it."),
    TOVRIN_PY_METHOD("try_report_failure", try_report_failure,
                     "try_report_failure($self, job_id, task_name, error, "
                     "retry_count, max_retries, wall_time_ns, should_retry, "
                     "lease=None)"
                     "\n--\n\n"
                     "Queue a failure without waiting. False only when the "
                     "result channel is full."),
    TOVRIN_PY_METHOD("try_report_cancelled", try_report_cancelled,
                     "try_report_cancelled($self, job_id, task_name, "
                     "wall_time_ns, lease=None)\n--\n\n"
                     "Queue a cancellation without waiting. False only when "
                     "the result channel is full."),
    TOVRIN_PY_METHOD(
        "try_report_slept", try_report_slept,
        "try_report_slept($self, job_id, task_name, wake_at, wall_time_ns, "
        "lease=None)"
        "\n--\n\n"
        "Queue a durable sleep without waiting. A slept report is neither a "
        "success\nnor a failure: by the time it is sent the sleep row is "
        "committed, the claim\nreleased and the job already Pending at "
        "`wake_at`, and `wake_at` is the\ndeadline that storage settled on, "
        "which on a replay is not the one this\nattempt proposed."),
};

PyObject* release_permit(PyObject* self) {
  // The permit is released in place while the Python object lives on, so a coroutine frame that is
  // kept alive, for instance by a traceback, no longer holds the slot.
  value_of<PermitState>(self).permit.release();
  Py_RETURN_NONE;
}

PyObject* start_permit(PyObject* self) {
  const CoroutineStartGate& may_start = value_of<PermitState>(self).may_start;
  // The condition groups as (no gate, or the gate says yes). An empty std::function must be tested
  // first, because calling one throws std::bad_function_call.
  return PyBool_FromLong(!may_start || may_start() ? 1 : 0);
}

PyObject* returned_permit(PyObject* self) {
  const std::function<void()>& returned = value_of<PermitState>(self).returned;
  // The callback is optional, and without one the call does nothing. Nothing here stops a second
  // call from reaching the callback again.
  if (returned) returned();
  Py_RETURN_NONE;
}

const PyMethodDef kPermitMethods[] = {
    TOVRIN_PY_NOARG_METHOD(
        "start", start_permit,
        "start($self)\n--\n\n"
        "Whether the job's body may begin now, asked right before it does: "
        "its\nattempt, and its timeout, begin here. False when a stop has "
        "begun or the\njob is no longer this worker's: the body must not "
        "run and nothing is\nreported (the stop gives the job back)."),
    TOVRIN_PY_NOARG_METHOD(
        "returned", returned_permit,
        "returned($self)\n--\n\n"
        "The job's body has returned or raised, now: the attempt's time "
        "ends here,\nwhatever encoding and reporting its outcome takes."),
    TOVRIN_PY_NOARG_METHOD(
        "release", release_permit,
        "release($self)\n--\n\n"
        "Give the slot back now rather than waiting for the frame to be "
        "collected.\nIdempotent; dropping the handle does the same thing."),
};

}  // namespace

// Builds the class on first use and returns a borrowed pointer to the cached one after that. When
// build_class fails the cache stays NULL, so the next call tries again. The unguarded static
// relies on callers holding the GIL.
PyTypeObject* result_sender_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "builtins.PyResultSender";
    def.doc =
        "Python-accessible sender through which the asynchronous executor "
        "pushes\n`JobResult` values into the same channel that synchronous "
        "tasks use.";
    // The size and the deallocator must name the same state type that wrap_result_sender stores,
    // or the object would be too small or its state destroyed as the wrong type.
    def.basicsize = sizeof(Instance<SenderState>);
    def.dealloc = &instance_dealloc<SenderState>;
    def.method_blocks = {kSenderMethods};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Cached in the same way as the sender's class, and again needs the GIL.
PyTypeObject* job_permit_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "builtins.PyJobPermit";
    def.doc =
        "An async-dispatch slot, held by the Python coroutine that is using "
        "it.\n\nOne slot of the coroutine semaphore. The pool takes a permit "
        "before handing a\njob to the Python executor, so that the number of "
        "coroutine jobs in flight\nstays bounded. `submit_job` returns as "
        "soon as the coroutine is scheduled,\nlong before it runs, so the "
        "permit is handed to the coroutine and lives in\nits frame, and the "
        "interpreter reclaims it on every exit path, also on\npaths that "
        "report nothing (an escaping CancelledError, an event loop\nstopped "
        "mid-flight, a future dropped before the coroutine ever ran);\n"
        "giving the slot back from the result-reporting path instead would "
        "leak\none slot on each such path. Its start() is the job's start "
        "gate, asked on\nthe loop's thread right before the body begins.";
    def.basicsize = sizeof(Instance<PermitState>);
    // Deallocation destroys the PermitState, and this is what returns the slot when a coroutine's
    // frame goes away without calling release().
    def.dealloc = &instance_dealloc<PermitState>;
    def.method_blocks = {kPermitMethods};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_result_sender(Sender sender,
                             std::shared_ptr<CoroutineDeadlines> deadlines) {
  PyTypeObject* type = result_sender_type();
  // On this early return the sender and the deadlines, taken by value, are simply destroyed.
  if (type == nullptr) return nullptr;
  return wrap_value(type, SenderState{std::move(sender), std::move(deadlines)});
}

// Takes the permit by value, so ownership has already passed when this is called. If the class
// cannot be built, the permit ends with the parameter and the caller must not expect to still hold
// the slot.
PyObject* wrap_job_permit(JobPermit permit, CoroutineStartGate may_start,
                          std::function<void()> returned) {
  PyTypeObject* type = job_permit_type();
  if (type == nullptr) return nullptr;
  return wrap_value(type, PermitState{std::move(permit), std::move(may_start),
                                      std::move(returned)});
}

}  // namespace tovrin::py::worker
