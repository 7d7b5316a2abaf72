// SPDX-License-Identifier: Apache-2.0
// The StepSession class: begin/commit of run steps, durable sleeps, the
// run and idempotency keys, and finish.
#include "python/steps/step_session.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/steps/guarded_step_session.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/steps/step_decision.h"
#include "python/steps/step_errors.h"
#include "python/steps/step_sleep_outcome.h"

namespace tovrin::py {

namespace {

using SessionRef = std::shared_ptr<steps::GuardedStepSession>;

// Turns calls on a Python StepSession into operations on a shared GuardedStepSession. The step
// methods convert their arguments under the GIL, run the core call inside without_gil, and then
// wrap the result or raise a step exception. A run step takes two calls: begin_run returns a
// decision, and a fresh one goes back through commit_run with the encoded result. Both sleeps meet
// in sleep_common. session_of returns the shared_ptr by value, so the session outlives a call that
// has released the GIL.
SessionRef session_of(PyObject* self) { return value_of<SessionRef>(self); }

// Wall-clock Unix milliseconds, 0 before 1970.
std::int64_t wall_now() {
  const std::int64_t now = now_ms();
  return now < 0 ? 0 : now;
}

// now + duration, saturating at the signed 64-bit bounds.
std::int64_t saturating_wake(std::int64_t now, std::int64_t duration) {
  std::int64_t sum = 0;
  // With `now` at 1000 and a duration of INT64_MAX the sum would wrap to an instant far in the
  // past, and the sleep would seem over at once; it is held at INT64_MAX instead. wall_now never
  // returns a negative value, so a negative duration cannot overflow when called from
  // sleep_common.
  if (__builtin_add_overflow(now, duration, &sum)) {
    return duration > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

constexpr Param kBeginRunParams[] = {{"name", true}, {"key"}};
constexpr Param kCommitRunParams[] = {{"decision", true}, {"encoded", true}};
// sleep_common reads both sleep tables by index, so time, name and key must keep the same
// positions in each.
constexpr Param kSleepForParams[] = {{"duration_ms", true}, {"name"}, {"key"}};
constexpr Param kSleepUntilParams[] = {{"wake_at", true}, {"name"}, {"key"}};
constexpr Param kIdempotencyParams[] = {{"step_key", true}};

PyObject* begin_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Args a("StepSession.begin_run", kBeginRunParams);
  std::string name;
  std::optional<std::string> key;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &name) || !a.get(1, &key)) {
    return nullptr;
  }
  SessionRef session = session_of(self);
  // The lambda touches only C++ values, since Python objects must not be used while the GIL is
  // released.
  Result<steps::BegunRun> begun =
      without_gil([&] { return session->begin_run(name, key); });
  if (!begun.ok()) return raise_step_error(begun.error());
  steps::RunDecision& d = begun->decision;
  // Initialisers run in order, so is_memoized() is asked after `memoized` was moved from; a
  // moved-from std::optional still reports that it holds a value. A memoized decision gets no open
  // step, which is what commit_run tests for.
  return wrap_step_decision(StepDecisionValue{
      .step_key = std::move(d.step_key),
      .idempotency_key = std::move(begun->idempotency_key),
      .memoized = std::move(d.memoized),
      .open = d.is_memoized() ? std::nullopt : std::move(d.open)});
}

PyObject* commit_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Args a("StepSession.commit_run", kCommitRunParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  // The pointer borrows from the argument object, so it is good only while that object lives.
  // Checking it before `encoded` means that a call wrong in both arguments reports the decision.
  const StepDecisionValue* decision = step_decision_of(a.raw(0));
  if (decision == nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "'%s' object cannot be converted to 'StepDecision'",
                 Py_TYPE(a.raw(0))->tp_name);
    a.note(0);
    return nullptr;
  }
  // Only bytes and its subclasses pass; a bytearray or memoryview gets this TypeError whatever the
  // binder's own conversion would accept.
  if (!PyBytes_Check(a.raw(1))) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'",
                 Py_TYPE(a.raw(1))->tp_name);
    a.note(1);
    return nullptr;
  }
  Bytes encoded;
  if (!a.get(1, &encoded)) return nullptr;
  if (!decision->open) {
    PyErr_SetString(PyExc_RuntimeError,
                    "commit_run was given a memoized decision, which has "
                    "nothing to commit");
    return nullptr;
  }
  // Copied while the GIL is held, so the commit reads nothing owned by the Python object once the
  // GIL is released. The decision object itself stays unchanged.
  const steps::OpenStep open = *decision->open;
  SessionRef session = session_of(self);
  Result<bool> committed = without_gil(
      [&] { return session->commit(open, std::move(encoded)); });
  // Only failure is reported: the bool in a successful result is dropped, and Python gets None for
  // either value.
  if (!committed.ok()) return raise_step_error(committed.error());
  Py_RETURN_NONE;
}

// Expects `a` to be bound already. `relative` tells whether argument 0 is a duration to add to the
// current time or an absolute instant.
PyObject* sleep_common(PyObject* self, const Args& a, bool relative) {
  std::int64_t when = 0;
  std::optional<std::string> name;
  std::optional<std::string> key;
  if (!a.get(0, &when) || !a.get(1, &name) || !a.get(2, &key)) return nullptr;
  SessionRef session = session_of(self);
  Result<steps::SleepResult> slept = without_gil([&] {
    // The clock is read once, so the session compares the wake time with the same `now` it was
    // computed from: 5000 at now 1000000 gives wake 1005000. A zero or negative duration is not
    // refused here; it gives a wake time at or before `now`.
    const std::int64_t now = wall_now();
    const std::int64_t wake = relative ? saturating_wake(now, when) : when;
    return session->sleep(name, key, wake, now);
  });
  if (!slept.ok()) return raise_step_error(slept.error());
  return wrap_step_sleep_outcome(std::move(*slept));
}

PyObject* sleep_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Args a("StepSession.sleep_for", kSleepForParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  return sleep_common(self, a, true);
}

PyObject* sleep_until(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("StepSession.sleep_until", kSleepUntilParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  return sleep_common(self, a, false);
}

PyObject* run_key(PyObject* self) {
  SessionRef session = session_of(self);
  // Even this lookup can wait for the session mutex while another thread commits, hence the
  // released GIL.
  Result<std::string> key = without_gil([&] { return session->run_key(); });
  if (!key.ok()) return raise_step_error(key.error());
  return py_str(*key);
}

PyObject* idempotency_key(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StepSession.idempotency_key", kIdempotencyParams);
  std::string step_key;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &step_key)) return nullptr;
  SessionRef session = session_of(self);
  Result<std::string> key =
      without_gil([&] { return session->idempotency_key(step_key); });
  if (!key.ok()) return raise_step_error(key.error());
  return py_str(*key);
}

// Closing only logs, but it takes the session mutex, which another thread
// may hold across a store call: the GIL is released for the wait like
// everywhere else.
PyObject* finish(PyObject* self) {
  SessionRef session = session_of(self);
  // The call hands nothing back, so there is no core error to translate here.
  without_gil([&] { session->finish(); });
  Py_RETURN_NONE;
}

// Called with the GIL held, unlike the session calls above. Any session that is not broken shows
// as open, even after finish.
PyObject* session_repr(PyObject* self) {
  SessionRef session = session_of(self);
  return py_str(std::string("StepSession(") +
                (session->is_broken() ? "poisoned" : "open") + ")");
}

// CPython parses the docstring text before the "--" line into the method's signature, so names and
// defaults there must be kept in step with the Param tables.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("begin_run", begin_run,
                     "begin_run($self, name, key=None)\n--\n\n"
                     "Decide what this step must do, without running anything."),
    TOVRIN_PY_METHOD("commit_run", commit_run,
                     "commit_run($self, decision, encoded)\n--\n\n"
                     "Commit the encoded result of the step `begin_run` handed "
                     "out."),
    TOVRIN_PY_METHOD("sleep_for", sleep_for,
                     "sleep_for($self, duration_ms, name=None, key=None)\n--\n\n"
                     "Sleep for `duration_ms`, ending the attempt if the "
                     "deadline is ahead."),
    TOVRIN_PY_METHOD("sleep_until", sleep_until,
                     "sleep_until($self, wake_at, name=None, key=None)\n--\n\n"
                     "Sleep until an absolute instant, in Unix milliseconds."),
    TOVRIN_PY_NOARG_METHOD("run_key", run_key,
                           "run_key($self)\n--\n\n"
                           "The id the durable run began under."),
    TOVRIN_PY_METHOD("idempotency_key", idempotency_key,
                     "idempotency_key($self, step_key)\n--\n\n"
                     "The key to hand the downstream service for `step_key`."),
    TOVRIN_PY_NOARG_METHOD(
        "finish", finish,
        "finish($self)\n--\n\n"
        "Close the attempt out, warning if the job has recorded steps this "
        "code\nno longer runs. Never raises: the side effects already "
        "happened."),
};

}  // namespace

PyTypeObject* step_session_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "tovrin._tovrin.StepSession";
    def.doc =
        "One attempt's durable steps.\n\n"
        "Opened by `WorkerSteps.open_step_session`; used from the attempt's "
        "own\nthread.";
    // Each instance embeds a SessionRef, not the session itself. The size, the dealloc and
    // session_of must all name that same type, or the instance memory would be misread.
    def.basicsize = sizeof(Instance<SessionRef>);
    def.dealloc = &instance_dealloc<SessionRef>;
    def.repr = &repr_entry<session_repr>;
    def.method_blocks = {kMethods};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_step_session(steps::StepSession session) {
  PyTypeObject* type = step_session_type();
  // `session` was taken by value, so on this path it is destroyed with the call and the caller has
  // nothing to clean up.
  if (type == nullptr) return nullptr;
  return wrap_value(type, std::make_shared<steps::GuardedStepSession>(
                              std::move(session)));
}

}  // namespace tovrin::py
