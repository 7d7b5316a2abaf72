// SPDX-License-Identifier: Apache-2.0
// The AttachedSteps class and the relay that calls the package's Python
// relay object for every step commit.
#include "python/steps/attached_steps.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/steps/attached_steps.h"
#include "core/steps/relay_step_store.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/steps/step_errors.h"
#include "python/steps/step_session.h"

namespace tovrin::py {

namespace {

// Calls `relay.commit(job_id, seq, step_key, kind, wake_at, result)` and
// reads the acknowledgement it returns. The session calls its store with
// the GIL released, so each call takes the GIL itself; nothing else is
// locked then (the session mutex is not a lock the GIL waits on).
class PythonRelay final : public steps::StepRelay {
 public:
  // Takes a new reference to `relay`. REQUIRES the GIL.
  explicit PythonRelay(PyObject* relay) : relay_(Ref::borrow(relay)) {}

  // The reference goes under the GIL; at interpreter shutdown it is left
  // alone, as touching the interpreter then could hang the thread.
  ~PythonRelay() override {
    if (PyGILState_Check()) return;  // Ref's own destructor is safe here.
    if (interpreter_finalizing()) {
      relay_.release();
      return;
    }
    GilHold gil;
    relay_ = Ref();
  }

  Result<steps::RelayAck> commit(const std::string& job_id, std::int32_t seq,
                                 const std::string& step_key,
                                 steps::StepKind kind,
                                 std::optional<std::int64_t> wake_at,
                                 const Bytes& result) override {
    if (interpreter_finalizing()) {
      return failed(step_key, job_id, "the interpreter is shutting down");
    }
    GilHold gil;
    Ref wake = wake_at ? Ref::steal(PyLong_FromLongLong(*wake_at))
                       : Ref::borrow(Py_None);
    if (!wake) return failed(step_key, job_id, take_exception_display());
    Ref ack = Ref::steal(PyObject_CallMethod(
        relay_.get(), "commit", "s#is#sOy#", job_id.data(),
        static_cast<Py_ssize_t>(job_id.size()), static_cast<int>(seq),
        step_key.data(), static_cast<Py_ssize_t>(step_key.size()),
        kind == steps::StepKind::kRun ? "run" : "sleep", wake.get(),
        // An empty vector's data() may be NULL, which y# turns into None.
        result.empty() ? "" : reinterpret_cast<const char*>(result.data()),
        static_cast<Py_ssize_t>(result.size())));
    if (!ack) return failed(step_key, job_id, take_exception_display());
    return read_ack(ack.get());
  }

 private:
  static CoreError failed(const std::string& step_key,
                          const std::string& job_id, const std::string& why) {
    return CoreError::unavailable("step '" + step_key + "' of job " + job_id +
                                  " could not be committed through the "
                                  "executor: " +
                                  why);
  }

  // Reads attribute `name` into *out: a missing attribute or None leaves it
  // unset. False with the Python error set when it cannot be read.
  template <class T>
  static bool read(PyObject* ack, const char* name, std::optional<T>* out) {
    Ref value = Ref::steal(PyObject_GetAttrString(ack, name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      return true;
    }
    return convert(value.get(), out);
  }

  // REQUIRES the GIL.
  static Result<steps::RelayAck> read_ack(PyObject* ack) {
    std::optional<bool> ok;
    std::optional<bool> already;
    steps::RelayAck out;
    if (!read(ack, "ok", &ok) || !read(ack, "already", &already) ||
        !read(ack, "wake_at", &out.wake_at) ||
        !read(ack, "error", &out.error) ||
        !read(ack, "failure", &out.failure)) {
      return CoreError::unavailable(
          "the executor returned an unreadable step ack: " +
          take_exception_display());
    }
    out.ok = ok.value_or(false);
    out.already = already.value_or(false);
    if (out.failure != "retryable" && out.failure != "permanent" &&
        out.failure != "superseded") {
      out.failure.reset();
    }
    return out;
  }

  Ref relay_;
};

struct AttachedStepsValue {
  steps::AttachedSteps steps;
};

constexpr Param kParams[] = {{"relay", true},
                             {"job_frame", true},
                             {"snapshot", true},
                             {"supported", true}};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AttachedSteps", kParams);
  std::string job_frame;
  Bytes snapshot;
  bool supported = false;
  if (!a.bind(args, kwargs) || !a.get(1, &job_frame) ||
      !a.get(2, &snapshot) || !a.get(3, &supported)) {
    return nullptr;
  }
  Result<steps::AttachedSteps> made = steps::AttachedSteps::create(
      std::make_shared<PythonRelay>(a.raw(0)), job_frame,
      std::make_shared<const Bytes>(std::move(snapshot)), supported);
  if (!made.ok()) return raise_value(made.error());
  return wrap_value(type, AttachedStepsValue{std::move(*made)});
}

PyObject* constructor_entry(PyTypeObject* type, PyObject* args,
                            PyObject* kwargs) {
  return guarded([&] { return construct(type, args, kwargs); }, nullptr);
}

constexpr Param kOpenParams[] = {{"job_id", true}, {"attempt", true}};

PyObject* open_step_session(PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AttachedSteps.open_step_session", kOpenParams);
  std::string job_id;
  std::int32_t attempt = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id) ||
      !a.get(1, &attempt)) {
    return nullptr;
  }
  const steps::AttachedSteps& attached =
      value_of<AttachedStepsValue>(self).steps;
  // Opening reads only the snapshot; no relay call is made, so the GIL
  // may stay held.
  Result<steps::StepSession> opened =
      attached.open_step_session(job_id, attempt);
  if (!opened.ok()) return raise_step_error(opened.error());
  return wrap_step_session(std::move(*opened));
}

PyObject* attached_steps_repr(PyObject* self) {
  const Job& job = value_of<AttachedStepsValue>(self).steps.job();
  return py_str("AttachedSteps(job_id='" + job.id +
                "', attempt=" + std::to_string(job.retry_count) + ")");
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("open_step_session", open_step_session,
                     "open_step_session($self, job_id, attempt)\n--\n\n"
                     "Open the durable-step session for one attempt of "
                     "`job_id`.\n\nOnly the dispatched job at its dispatched "
                     "attempt may open one; any\nother is refused as "
                     "superseded. Recorded steps come from the snapshot\n"
                     "shipped with the job; every commit goes through the "
                     "relay."),
};

}  // namespace

PyTypeObject* attached_steps_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "tovrin._tovrin.AttachedSteps";
    def.doc =
        "AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
        "The channel one attached job opens its durable steps over.\n\n"
        "`job_frame` is the JSON header line of the job's dispatch frame, "
        "`snapshot`\nthe step snapshot shipped ahead of it, `supported` "
        "whether the scheduler\noffers a step store, and `relay` an object "
        "whose `commit(job_id, seq,\nstep_key, kind, wake_at, result)` "
        "carries one commit to the scheduler and\nreturns its "
        "acknowledgement (attributes ok, already, wake_at, error,\n"
        "failure).";
    def.basicsize = sizeof(Instance<AttachedStepsValue>);
    def.dealloc = &instance_dealloc<AttachedStepsValue>;
    def.constructor = &constructor_entry;
    def.repr = &repr_entry<attached_steps_repr>;
    def.method_blocks = {kMethods};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace tovrin::py
