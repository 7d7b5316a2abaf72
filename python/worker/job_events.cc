// SPDX-License-Identifier: Apache-2.0
#include "python/worker/job_events.h"

#include <string>

#include "core/log.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace tovrin::py::worker {

namespace {

using scheduler::OutcomeKind;

// Announces a job outcome to Python in two stages: first an event with a dict payload through the
// queue reference, then hooks on each middleware of the task's chain. emit() picks the event,
// payload fields and hook from the outcome's kind, and job_context() and dispatch_hook() serve the
// hook stage. Helpers report failure by an empty Ref or false with the Python error left set, and
// emit_job_event() turns that into one log record. All of it runs under the GIL.
Ref py_text(const std::string& s) {
  return Ref::steal(
      PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A fresh SimpleNamespace(id, task_name, queue_name, retry_count). The
// retry count is the job's real one, so middleware can tell attempts apart.
Ref job_context(const scheduler::ResultOutcome& o) {
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  if (!types) return Ref();
  Ref ns_type =
      Ref::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
  if (!ns_type) return Ref();
  Ref ctx = Ref::steal(PyObject_CallNoArgs(ns_type.get()));
  if (!ctx) return Ref();
  Ref id = py_text(o.job_id), task = py_text(o.task_name),
      queue = py_text(o.queue);
  Ref retries = Ref::steal(PyLong_FromLong(o.retry_count));
  if (!id || !task || !queue || !retries ||
      PyObject_SetAttrString(ctx.get(), "id", id.get()) < 0 ||
      PyObject_SetAttrString(ctx.get(), "task_name", task.get()) < 0 ||
      PyObject_SetAttrString(ctx.get(), "queue_name", queue.get()) < 0 ||
      PyObject_SetAttrString(ctx.get(), "retry_count", retries.get()) < 0) {
    return Ref();
  }
  return ctx;
}

// Calls hook `name` with `args` on every middleware of the task's chain.
// False (error set) when the chain cannot be had or walked, or a warning
// cannot be logged.
bool dispatch_hook(PyObject* queue_ref, const std::string& task_name,
                   const char* name, PyObject* args) {
  // Looked up at each dispatch, so a timed-out job that retries asks for its chain twice.
  Ref chain = Ref::steal(PyObject_CallMethod(queue_ref, "_get_middleware_chain",
                                             "s", task_name.c_str()));
  if (!chain) return false;
  Ref it = Ref::steal(PyObject_GetIter(chain.get()));
  if (!it) return false;
  while (Ref m = Ref::steal(PyIter_Next(it.get()))) {
    Ref hook = Ref::steal(PyObject_GetAttrString(m.get(), name));
    // Every middleware gets the same `args` tuple, so an attribute one hook sets on the context is
    // visible to the hooks after it.
    Ref done =
        hook ? Ref::steal(PyObject_Call(hook.get(), args, nullptr)) : Ref();
    if (done) continue;
    // A missing hook attribute lands here just like a hook that raised. The exception is taken
    // before the logging calls, which must not run with an error pending.
    const std::string text = std::string("middleware ") + name +
                             "() error: " + take_exception_display();
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger = logging ? Ref::steal(PyObject_CallMethod(
                               logging.get(), "getLogger", "s", "tovrin"))
                         : Ref();
    // The text is the sole argument, so logging does no formatting on it and a percent sign in an
    // error message is harmless.
    Ref warned = logger ? Ref::steal(PyObject_CallMethod(
                              logger.get(), "warning", "s", text.c_str()))
                        : Ref();
    if (!warned) return false;
  }
  // PyIter_Next returns NULL both at the end and on an error; only the error indicator tells them
  // apart.
  return PyErr_Occurred() == nullptr;
}

bool emit(const scheduler::ResultOutcome& o) {
  // Completions and sleeps have no event: settled before any Python work.
  if (o.kind != OutcomeKind::kRetrying && o.kind != OutcomeKind::kDead &&
      o.kind != OutcomeKind::kCancelled) {
    return true;
  }
  Ref context = Ref::steal(PyImport_ImportModule("tovrin.context"));
  if (!context) return false;
  Ref queue_ref =
      Ref::steal(PyObject_GetAttrString(context.get(), "_queue_ref"));
  if (!queue_ref) return false;
  // With no queue set there is nobody to announce to: neither event nor hooks, and this counts as
  // success.
  if (queue_ref.get() == Py_None) return true;
  const char* member = nullptr;
  switch (o.kind) {
    case OutcomeKind::kRetrying:
      member = "JOB_RETRYING";
      break;
    case OutcomeKind::kDead:
      member = "JOB_DEAD";
      break;
    case OutcomeKind::kCancelled:
      member = "JOB_CANCELLED";
      break;
    default:
      return true;
  }
  Ref events = Ref::steal(PyImport_ImportModule("tovrin.events"));
  if (!events) return false;
  Ref event_type =
      Ref::steal(PyObject_GetAttrString(events.get(), "EventType"));
  if (!event_type) return false;
  Ref event = Ref::steal(PyObject_GetAttrString(event_type.get(), member));
  if (!event) return false;
  Ref payload = Ref::steal(PyDict_New());
  if (!payload) return false;
  // Whole milliseconds, rounded down: 1999999 ns gives 1 and 999999 ns gives 0, while a time of
  // zero or less gives None. A null `duration` therefore means a failed allocation.
  Ref duration = o.wall_time_ns > 0
                     ? Ref::steal(PyLong_FromLongLong(o.wall_time_ns / 1000000))
                     : Ref::borrow(Py_None);
  Ref id = py_text(o.job_id), task = py_text(o.task_name);
  if (!duration || !id || !task ||
      PyDict_SetItemString(payload.get(), "job_id", id.get()) < 0 ||
      PyDict_SetItemString(payload.get(), "task_name", task.get()) < 0) {
    return false;
  }
  // A cancelled job's payload has no "error" key at all, and "retry_count" is added for retrying
  // jobs alone.
  if (o.kind != OutcomeKind::kCancelled) {
    Ref error = py_text(o.error);
    if (!error ||
        PyDict_SetItemString(payload.get(), "error", error.get()) < 0) {
      return false;
    }
  }
  if (o.kind == OutcomeKind::kRetrying) {
    Ref count = Ref::steal(PyLong_FromLong(o.retry_count));
    if (!count ||
        PyDict_SetItemString(payload.get(), "retry_count", count.get()) < 0) {
      return false;
    }
  }
  if (PyDict_SetItemString(payload.get(), "duration_ms", duration.get()) < 0) {
    return false;
  }
  // The event goes out before any hook; if this call raises, no hook runs for the outcome.
  Ref emitted = Ref::steal(PyObject_CallMethod(
      queue_ref.get(), "_emit_event", "OO", event.get(), payload.get()));
  if (!emitted) return false;

  // on_timeout comes in addition to the hook for the outcome: a timed-out job that will retry gets
  // on_timeout, then on_retry. A cancelled one gets on_cancel alone.
  if (o.timed_out && o.kind != OutcomeKind::kCancelled) {
    Ref ctx = job_context(o);
    Ref args = ctx ? Ref::steal(PyTuple_Pack(1, ctx.get())) : Ref();
    if (!args || !dispatch_hook(queue_ref.get(), o.task_name, "on_timeout",
                                args.get())) {
      return false;
    }
  }
  // A second, fresh context, so whatever an on_timeout hook changed on its own does not reach the
  // next hook.
  Ref ctx = job_context(o);
  if (!ctx) return false;
  Ref args;
  const char* hook = nullptr;
  if (o.kind == OutcomeKind::kCancelled) {
    hook = "on_cancel";
    args = Ref::steal(PyTuple_Pack(1, ctx.get()));
  } else {
    // The outcome carries the error only as text, so hooks receive a RuntimeError wrapping that
    // text, whatever type the task raised.
    Ref error = Ref::steal(
        PyObject_CallFunction(PyExc_RuntimeError, "s#", o.error.data(),
                              static_cast<Py_ssize_t>(o.error.size())));
    if (!error) return false;
    if (o.kind == OutcomeKind::kRetrying) {
      hook = "on_retry";
      Ref count = Ref::steal(PyLong_FromLong(o.retry_count));
      if (!count) return false;
      args = Ref::steal(PyTuple_Pack(3, ctx.get(), error.get(), count.get()));
    } else {
      hook = "on_dead_letter";
      args = Ref::steal(PyTuple_Pack(2, ctx.get(), error.get()));
    }
  }
  if (!args) return false;
  return dispatch_hook(queue_ref.get(), o.task_name, hook, args.get());
}

}  // namespace

void emit_job_event(const scheduler::ResultOutcome& outcome) {
  if (emit(outcome)) return;
  // Taking the exception here keeps it from staying pending in the caller's next Python call.
  TOVRIN_LOG_ERROR(kWorkerTarget, "[tovrin] middleware dispatch error: " +
                                      take_exception_display());
}

}  // namespace tovrin::py::worker
