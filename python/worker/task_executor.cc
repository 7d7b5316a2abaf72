// SPDX-License-Identifier: Apache-2.0
#include "python/worker/task_executor.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler/retry_backoff.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"
#include "python/worker/past_timeout.h"

namespace tovrin::py::worker {

namespace {

// A raised exception, normalized, with its traceback attached.
struct Raised {
  Ref type;
  Ref value;
  Ref traceback;
};

// Takes the exception being raised. REQUIRES the GIL and an error set.
Raised take_raised() {
  Raised r;
  // Taking the exception also clears the error indicator, so Python calls may follow. The type and
  // the traceback are derived from this one value and therefore agree with it.
  r.value = Ref::steal(take_raised_exception());
  if (!r.value) {
    // Cannot happen for a failed call; keep the classifier total anyway.
    r.value = Ref::steal(PyObject_CallFunction(
        PyExc_SystemError, "s", "error return without exception set"));
  }
  if (r.value) {
    // Py_TYPE returns a borrowed pointer; Ref::borrow adds a reference of its own.
    r.type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(r.value.get())));
    r.traceback = Ref::steal(PyException_GetTraceback(r.value.get()));
  }
  return r;
}

std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  // Uses the explicit length, so a NUL inside the text is kept. Text with no UTF-8 form, such as a
  // lone surrogate, gives an empty string.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// The attribute `name` of module `module`, or NULL (error cleared).
Ref module_attr(const char* module, const char* name) {
  // A failed import reads the same as a missing attribute: an empty Ref. Callers depend on this to
  // fall back, or to treat an exception class that cannot be loaded as one that does not match.
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) {
    PyErr_Clear();
    return Ref();
  }
  Ref attr = Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!attr) PyErr_Clear();
  return attr;
}

// 1 when `type` is a subclass of `cls`; 0 otherwise or on error (cleared).
bool is_subclass(PyObject* type, PyObject* cls) {
  // NULL is accepted because `cls` may come straight from a failed module_attr.
  if (type == nullptr || cls == nullptr) return false;
  // This may run a class's own __subclasscheck__ and raises when `cls` is not a class. Either
  // error counts as no match.
  const int r = PyObject_IsSubclass(type, cls);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

}  // namespace

// Three answers: true, false, or none for a value that is not a boolean. An int 1 or a string
// gives none, so callers can ignore it instead of using its truthiness.
std::optional<bool> as_bool(PyObject* v) {
  if (PyBool_Check(v)) return v == Py_True;
  PyTypeObject* t = Py_TYPE(v);
  Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t),
                                              "__module__"));
  if (!mod) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::string name = t->tp_name;
  // The module and the full type name must both match. Two names are listed because numpy has used
  // both for its boolean scalar.
  if (!PyUnicode_Check(mod.get()) || utf8(mod.get()) != "numpy" ||
      (name != "numpy.bool_" && name != "numpy.bool")) {
    return std::nullopt;
  }
  const int truth = PyObject_IsTrue(v);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

namespace {

// The bytes of a bytes-like value: bytes, bytearray or a sequence of ints
// in 0..255. A str is refused. REQUIRES the GIL; none with the error set.
std::optional<Bytes> bytes_like(PyObject* v) {
  if (PyBytes_Check(v)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v));
    return Bytes(p, p + PyBytes_GET_SIZE(v));
  }
  if (PyByteArray_Check(v)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(v));
    return Bytes(p, p + PyByteArray_GET_SIZE(v));
  }
  // Has to precede the sequence branch: a str is iterable, so an empty one would otherwise pass as
  // zero bytes.
  if (PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  Ref seq = Ref::steal(PySequence_Fast(v, "the result is not bytes-like"));
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  Bytes out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const long b = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq.get(), i));
    // -1 is both the error code and a possible item. A real -1 leaves no error set and falls to
    // the range check, which refuses it just as it refuses 256.
    if (b == -1 && PyErr_Occurred()) return std::nullopt;
    if (b < 0 || b > 255) {
      PyErr_SetString(PyExc_OverflowError,
                      "out of range integral type conversion attempted");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// Nanoseconds since `start` on the steady clock, never negative: no progress gives 0, and a count
// that comes out negative gives the largest int64.
std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? std::numeric_limits<std::int64_t>::max() : ns;
}

std::string task_tag(const Job& job) {
  return job.task_name + " [" + job.id + "]";
}

// The error text of an exception: the package's encoder, else the
// formatted traceback, else "Type: message".
std::string error_text(const Raised& r) {
  // None stands in for a missing traceback because NULL ends the argument list of
  // PyObject_CallFunctionObjArgs.
  PyObject* tb = r.traceback ? r.traceback.get() : Py_None;
  if (Ref encode = module_attr("tovrin.task_errors", "encode_from_parts")) {
    Ref text = Ref::steal(PyObject_CallFunctionObjArgs(
        encode.get(), r.type.get(), r.value.get(), tb, nullptr));
    if (text && PyUnicode_Check(text.get())) return escaped_text(text.get());
    // Whatever went wrong in the encoder is dropped, so the next way of making the text starts
    // with no error set and the task's own exception is still the one described.
    PyErr_Clear();
  }
  if (Ref format = module_attr("traceback", "format_exception")) {
    Ref lines = Ref::steal(PyObject_CallFunctionObjArgs(
        format.get(), r.type.get(), r.value.get(), tb, nullptr));
    if (lines && PyList_Check(lines.get())) {
      std::string joined;
      // One line that is not a str discards all the text joined so far, and the plain display
      // below is used instead of a partial traceback.
      bool all_str = true;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        if (!PyUnicode_Check(line)) {
          all_str = false;
          break;
        }
        joined += escaped_text(line);
      }
      if (all_str) return joined;
    }
    PyErr_Clear();
  }
  return exception_display(r.value.get());
}

// Whether a list of exception classes holds a superclass of `type`.
bool listed(PyObject* filter, const char* key, PyObject* type, bool* is_list,
            bool* empty) {
  // A missing key gives `is_list` false and `empty` true. The two outputs let should_retry tell an
  // absent or empty list from one that was searched without a match.
  PyObject* items = PyDict_GetItemString(filter, key);  // borrowed
  *is_list = items != nullptr && PyList_Check(items);
  *empty = !*is_list || PyList_GET_SIZE(items) == 0;
  if (!*is_list) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    if (is_subclass(type, PyList_GET_ITEM(items, i))) return true;
  }
  return false;
}

// Decides in a fixed order: the exception's own flag, then `dont_retry_on`, then `retry_on`, then
// yes. A class matched by both lists is therefore not retried.
bool should_retry(const Raised& r, const std::string& task_name,
                  PyObject* retry_filters) {
  if (Ref flag = Ref::steal(
          PyObject_GetAttrString(r.value.get(), "tovrin_should_retry"))) {
    // A flag that is not a boolean is ignored and the filters decide.
    if (std::optional<bool> b = as_bool(flag.get())) return *b;
  } else {
    PyErr_Clear();
  }
  // Filters that are absent or of the wrong shape mean retry, not an error.
  if (retry_filters == nullptr || !PyDict_Check(retry_filters)) return true;
  PyObject* filter = PyDict_GetItemString(retry_filters, task_name.c_str());
  if (filter == nullptr || !PyDict_Check(filter)) return true;
  bool is_list = false, empty = true;
  if (listed(filter, "dont_retry_on", r.type.get(), &is_list, &empty)) {
    return false;
  }
  const bool hit = listed(filter, "retry_on", r.type.get(), &is_list, &empty);
  // A non-empty `retry_on` is exhaustive. With only ValueError listed, a UnicodeDecodeError is
  // retried as its subclass, while a KeyError gives false. An empty list restricts nothing.
  if (is_list && !empty) return hit;
  return true;
}

// The outcome of an attempt that raised. REQUIRES the GIL.
scheduler::JobResult classify(const Raised& r, const Job& job,
                              const TaskShares& shares,
                              std::int64_t wall_time_ns) {
  // The two control signals are tested before any error text is made, so a sleep or a cancellation
  // is neither logged nor retried as a failure.
  if (Ref sleep = module_attr("tovrin.steps.errors", "StepSleepSignal");
      is_subclass(r.type.get(), sleep.get())) {
    Ref wake = Ref::steal(PyObject_GetAttrString(r.value.get(), "wake_at"));
    if (wake && PyLong_Check(wake.get())) {
      const long long at = PyLong_AsLongLong(wake.get());
      // An integer too large for long long sets an error here. Like a missing or non-integer
      // `wake_at`, it drops out of this branch, and the signal is then classified like other
      // exceptions.
      if (!(at == -1 && PyErr_Occurred())) {
        TOVRIN_LOG_INFO(kClassifierTarget, "[tovrin] Task " + task_tag(job) +
                                               " sleeping until " +
                                               std::to_string(at));
        return scheduler::JobSlept{job.id, job.task_name, at, wall_time_ns};
      }
    }
    PyErr_Clear();
  }
  if (Ref cancelled = module_attr("tovrin.exceptions", "TaskCancelledError");
      is_subclass(r.type.get(), cancelled.get())) {
    return scheduler::JobCancelled{job.id, job.task_name, wall_time_ns};
  }
  std::string error = error_text(r);
  const bool retry = should_retry(r, job.task_name, shares.retry_filters);
  // An attempt that will be retried is a warning: error is kept for the
  // failure that ends the job, so an error record always needs a look.
  const log::Level level =
      scheduler::attempt_retried(retry, job.retry_count, job.max_retries)
          ? log::Level::kWarn
          : log::Level::kError;
  TOVRIN_LOG(level, kClassifierTarget,
             "[tovrin] Task " + task_tag(job) + " failed: " + error);
  scheduler::JobFailure failure;
  failure.job_id = job.id;
  failure.task_name = job.task_name;
  // Moved only now, after the log line above has used the text.
  failure.error = std::move(error);
  failure.retry_count = job.retry_count;
  failure.max_retries = job.max_retries;
  failure.wall_time_ns = wall_time_ns;
  failure.should_retry = retry;
  failure.timed_out = false;
  // Tells the receiver that the record was already written just above.
  failure.logged = true;
  return failure;
}

// The payload decoded into (args, kwargs); an empty payload (a periodic
// task registered without args) is a call without arguments (`args` NULL).
// The job's payload is released once copied: a large one is not held three
// times over (its bytes, their Python copy, what they decode to) while the
// task runs. False with the error set.
struct CallArgs {
  // `args` and `kwargs` are borrowed from this tuple, so they must not be used after it is
  // released.
  Ref decoded;           // keeps the two below alive
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;  // NULL: none
};

bool decode_args(Job& job, PyObject* cloudpickle, PyObject* context,
                 CallArgs* out) {
  // Leaves `args` NULL, which call_task takes as the sign to call without arguments.
  if (job.payload.empty()) return true;
  Ref payload = Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(job.payload.data()),
      static_cast<Py_ssize_t>(job.payload.size())));
  if (!payload) return false;
  // Swapping with a temporary frees the buffer, where clear() would keep its capacity. From here
  // on the job has no payload, so it cannot be decoded a second time.
  Bytes().swap(job.payload);
  Ref queue_ref = Ref::steal(PyObject_GetAttrString(context, "_queue_ref"));
  if (!queue_ref) return false;
  // With no queue set, cloudpickle decodes the payload. Otherwise the queue does it, and gets the
  // task name so that it can choose by task. encode_result makes the same choice, which keeps the
  // two directions matched.
  Ref decoded =
      queue_ref.get() == Py_None
          ? Ref::steal(PyObject_CallMethod(cloudpickle, "loads", "O",
                                           payload.get()))
          : Ref::steal(PyObject_CallMethod(queue_ref.get(),
                                           "_deserialize_payload", "sO",
                                           job.task_name.c_str(),
                                           payload.get()));
  // Drops the Python copy of the bytes before the task runs; only the decoded objects are needed
  // now.
  payload = Ref();
  if (!decoded) return false;
  if (!PyTuple_Check(decoded.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'",
                 Py_TYPE(decoded.get())->tp_name);
    return false;
  }
  if (PyTuple_GET_SIZE(decoded.get()) != 2) {
    PyErr_Format(PyExc_ValueError,
                 "expected payload to be a 2-tuple (args, kwargs), got %zd-tuple",
                 PyTuple_GET_SIZE(decoded.get()));
    return false;
  }
  PyObject* args = PyTuple_GET_ITEM(decoded.get(), 0);
  PyObject* kwargs = PyTuple_GET_ITEM(decoded.get(), 1);
  // PyObject_Call needs a real tuple and a dict or NULL, so both shapes are checked here, where
  // the error can name the offending type.
  if (kwargs != Py_None && !PyDict_Check(kwargs)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                 Py_TYPE(kwargs)->tp_name);
    return false;
  }
  if (!PyTuple_Check(args)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'",
                 Py_TYPE(args)->tp_name);
    return false;
  }
  // `out` is filled only after each check has passed, so on failure it still holds no call. Moving
  // `decoded` moves the reference, not the tuple, and the two borrowed pointers stay valid.
  out->args = args;
  out->kwargs = kwargs == Py_None ? nullptr : kwargs;
  out->decoded = std::move(decoded);
  return true;
}

// Calls the task with what decode_args made. New reference to the return
// value, or NULL with the error set.
PyObject* call_task(PyObject* task, const CallArgs& call) {
  if (call.args == nullptr) return PyObject_CallNoArgs(task);
  return PyObject_Call(task, call.args, call.kwargs);
}

// Encodes a return value; none with an absent result for None. NULL-like
// (an error set, returns false) on failure.
bool encode_result(PyObject* value, const Job& job, PyObject* cloudpickle,
                   PyObject* context, std::optional<Bytes>* out) {
  // None is stored as no result at all instead of as encoded bytes, and no encoder is called for
  // it.
  if (value == Py_None) {
    out->reset();
    return true;
  }
  Ref queue_ref = Ref::steal(PyObject_GetAttrString(context, "_queue_ref"));
  if (!queue_ref) return false;
  Ref encoded =
      queue_ref.get() == Py_None
          ? Ref::steal(PyObject_CallMethod(cloudpickle, "dumps", "O", value))
          : Ref::steal(PyObject_CallMethod(queue_ref.get(), "_serialize_result",
                                           "sO", job.task_name.c_str(), value));
  if (!encoded) return false;
  // The encoder may return more than bytes; bytes_like copies what it accepts, so the result no
  // longer depends on the Python object.
  std::optional<Bytes> bytes = bytes_like(encoded.get());
  if (!bytes) return false;
  *out = std::move(bytes);
  return true;
}

}  // namespace

// Returns a new reference to the registered task, or NULL with the error set. The exact name wins;
// only a name starting with `__main__.` goes on to a search by its ending.
PyObject* resolve_task(PyObject* registry, const std::string& name) {
  if (!PyDict_Check(registry)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                 Py_TYPE(registry)->tp_name);
    return nullptr;
  }
  Ref key = Ref::steal(PyUnicode_FromStringAndSize(
      name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key) return nullptr;
  // The variant that keeps errors is needed to tell a missing key from a failed lookup, which is
  // passed on as it is.
  PyObject* found = PyDict_GetItemWithError(registry, key.get());  // borrowed
  if (found != nullptr) return Ref::borrow(found).release();
  if (PyErr_Occurred()) return nullptr;
  constexpr std::string_view kMain = "__main__.";
  if (name.starts_with(kMain)) {
    // The prefix has 9 characters, so cutting at 8 turns `__main__.send` into `.send`. That
    // matches `jobs.mail.send` but not `jobs.resend`, which would match without the dot.
    const std::string suffix = name.substr(kMain.size() - 1);  // keeps the dot
    std::vector<std::string> matches;
    PyObject* match = nullptr;
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(registry, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) continue;
      const std::string text = utf8(k);
      if (text.size() >= suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        matches.push_back(text);
        // Borrowed from the registry; it is used only when exactly one key matched, and a
        // reference is taken on return.
        match = v;
      }
    }
    if (matches.size() == 1) return Ref::borrow(match).release();
    // Two or more candidates are refused with their names instead of picking one, since dictionary
    // order would otherwise decide which task runs.
    if (matches.size() > 1) {
      std::string names;
      for (const std::string& m : matches) names += (names.empty() ? "" : ", ") + m;
      PyErr_Format(PyExc_KeyError,
                   "task '%s' matches more than one registered task: %s",
                   name.c_str(), names.c_str());
      return nullptr;
    }
  }
  Ref message = Ref::steal(
      PyUnicode_FromFormat("task '%s' not registered", name.c_str()));
  // If the message could not be built, the error from building it is already set and stays.
  if (message) PyErr_SetObject(PyExc_KeyError, message.get());
  return nullptr;
}

// Runs one job from lookup to outcome: set the context, decode, ask the start gate, call the body,
// encode, then build the result. Python errors from any of these steps end up in `raised` and go
// through classify. No value means that the gate refused and there is nothing to report.
std::optional<scheduler::JobResult> execute_task(Job& job,
                                                 const TaskShares& shares,
                                                 const StartGate& may_start,
                                                 const BodyReturned& returned) {
  // Checked before taking the GIL, because a thread that asks for it during finalization may never
  // get it back. No Python is touched on this path, and the failure is not marked as logged.
  if (interpreter_finalizing()) {
    scheduler::JobFailure failure;
    failure.job_id = job.id;
    failure.task_name = job.task_name;
    failure.error = "the interpreter is shutting down";
    failure.retry_count = job.retry_count;
    failure.max_retries = job.max_retries;
    return failure;
  }
  // Declared ahead of `raised`, so the Python references in it are released while the GIL is still
  // held. It also covers classify, which calls Python.
  GilHold gil;
  std::optional<Raised> raised;
  std::optional<Bytes> result;
  auto start = std::chrono::steady_clock::now();
  // The body's time, taken as it returns or raises.
  std::optional<std::int64_t> body_ns;
  {
    // Each step runs only if the one before it succeeded, so the first error is still the pending
    // one when take_raised collects it.
    Ref cloudpickle = Ref::steal(PyImport_ImportModule("cloudpickle"));
    Ref task = cloudpickle ? Ref::steal(resolve_task(shares.registry, job.task_name))
                           : Ref();
    Ref context = task ? Ref::steal(PyImport_ImportModule("tovrin.context")) : Ref();
    if (!cloudpickle || !task || !context) raised = take_raised();
    bool context_set = false;
    CallArgs call;
    if (!raised) {
      Ref ns = job.namespace_ ? Ref::steal(PyUnicode_FromString(job.namespace_->c_str()))
                              : Ref::borrow(Py_None);
      Ref steps = Ref::borrow(shares.steps != nullptr ? shares.steps : Py_None);
      Ref set_ok = Ref::steal(PyObject_CallMethod(
          context.get(), "_set_context", "ssisOO", job.id.c_str(),
          job.task_name.c_str(), static_cast<int>(job.retry_count),
          job.queue.c_str(), ns.get(), steps.get()));
      context_set = static_cast<bool>(set_ok);
      // The context is set before decoding. If decoding then fails, `context_set` stays true and
      // clear_context still undoes it.
      if (!set_ok || !decode_args(job, cloudpickle.get(), context.get(), &call)) {
        raised = take_raised();
      }
    }
    // The flag makes this safe to repeat: the call after the body does the work and the one at the
    // end of the block finds nothing left to clear.
    auto clear_context = [&] {
      if (!context_set) return;
      context_set = false;
      // Its own error is dropped.
      Ref cleared = Ref::steal(PyObject_CallMethod(context.get(), "_clear_context", nullptr));
      if (!cleared) PyErr_Clear();
    };
    // Whatever the decode and the lookups met, the attempt begins only
    // here: a stop that began meanwhile (a large payload takes a while to
    // decode) keeps it from starting, uncharged.
    if (may_start && !may_start()) {
      clear_context();
      return std::nullopt;
    }
    // Restarted so that imports, lookup and decoding are not charged to the attempt.
    start = std::chrono::steady_clock::now();
    TOVRIN_LOG_INFO(kTaskExecutorTarget,
                    "[tovrin] Task " + task_tag(job) + " received");
    if (!raised) {
      Ref value = Ref::steal(call_task(task.get(), call));
      // Taken before anything else, so the callback, the cleanup and the encoding do not lengthen
      // the measured time.
      body_ns = elapsed_ns(start);
      // Runs with the GIL held and, when the body raised, with its exception still pending, so the
      // callback must leave the Python error state alone.
      if (returned) returned();
      std::optional<Raised> failed;
      // The exception has to be taken before clear_context, which calls into Python and may clear
      // an error of its own.
      if (!value) failed = take_raised();
      // Drops this function's hold on the arguments before the result is encoded, so large inputs
      // and the encoded output need not be in memory together.
      call = CallArgs();
      clear_context();
      if (failed) {
        raised = std::move(failed);
      } else if (!encode_result(value.get(), job, cloudpickle.get(),
                                context.get(), &result)) {
        raised = take_raised();
      }
    }
    clear_context();
  }
  // Without a body time the attempt failed before the call, and the time since the gate is used
  // instead.
  const std::int64_t wall = body_ns.value_or(elapsed_ns(start));
  if (raised) return classify(*raised, job, shares, wall);
  // Past its timeout the job may have been failed meanwhile: the result
  // handler says whether this success counted.
  const bool past_timeout = ran_past_timeout(job.timeout_ms, wall);
  // No success line is logged for a late attempt, since whether it counts is not known here.
  if (!past_timeout) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(wall) / 1e9);
    TOVRIN_LOG_INFO(kTaskExecutorTarget, "[tovrin] Task " + task_tag(job) +
                                             " succeeded in " + seconds + "s");
  }
  scheduler::JobSuccess success{job.id, job.task_name, std::move(result), wall};
  // Only marks the result; the encoded value is still sent along with it.
  success.past_timeout = past_timeout;
  return success;
}

}  // namespace tovrin::py::worker
