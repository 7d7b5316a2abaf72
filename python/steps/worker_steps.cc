// SPDX-License-Identifier: Apache-2.0
// The WorkerSteps class: opening one attempt's step session after checking
// that the attempt is still the job's current one.
#include "python/steps/worker_steps.h"

#include <cstdint>
#include <memory>

#include "core/scheduler/in_flight.h"
#include "core/steps/backend_step_store.h"
#include "core/steps/step_session.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/steps/step_errors.h"
#include "python/steps/step_session.h"

namespace tovrin::py {

namespace {

const WorkerStepsValue& handle(PyObject* self) {
  return value_of<WorkerStepsValue>(self);
}

// Reads the job and opens its session for `attempt`. An attempt that is not
// the stored retry count (reclaimed by another worker, or passed by a
// retry) is refused before it reads or writes any step. Any thread; blocks
// on storage.
Result<steps::StepSession> open_session(const WorkerStepsValue& h,
                                        const std::string& job_id,
                                        std::int32_t attempt,
                                        std::optional<std::int64_t> epoch) {
  Result<std::optional<Job>> found = h.storage->get_job(job_id, h.namespace_);
  if (!found.ok()) return std::move(found).error();
  if (!found->has_value()) {
    return CoreError::claim_lost("job " + job_id + " no longer exists");
  }
  const Job& job = **found;
  if (job.retry_count != attempt) {
    return CoreError::claim_lost("job " + job_id + " is on attempt " +
                                 std::to_string(job.retry_count) +
                                 " and this one is " + std::to_string(attempt));
  }
  auto store = std::make_unique<steps::BackendStepStore>(h.storage, h.owner,
                                                         attempt, epoch);
  return steps::StepSession::open(std::move(store), job, steps::kSessionLimits);
}

constexpr Param kOpenParams[] = {
    {"job_id", true}, {"attempt", true}, {"lease"}};

PyObject* open_step_session(PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  Args a("WorkerSteps.open_step_session", kOpenParams);
  std::string job_id;
  std::int32_t attempt = 0;
  std::optional<std::string> lease;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id) ||
      !a.get(1, &attempt) || !a.get(2, &lease)) {
    return nullptr;
  }
  // The lease of the dispatch names the claim's epoch: with it, a commit
  // is fenced against that very claim, not merely against any claim of
  // this owner on this attempt (a re-dispatch by the same worker).
  std::optional<std::int64_t> epoch;
  if (lease) {
    epoch = scheduler::decode_lease(*lease);
    if (!epoch) {
      return raise_step_error(CoreError::config(
          "lease '" + *lease + "' of job " + job_id +
          " is not one this worker hands out"));
    }
  }
  const WorkerStepsValue& h = handle(self);
  Result<steps::StepSession> opened =
      without_gil([&] { return open_session(h, job_id, attempt, epoch); });
  if (!opened.ok()) return raise_step_error(opened.error());
  return wrap_step_session(std::move(*opened));
}

PyObject* get_owner(PyObject* self) { return py_str(handle(self).owner); }

PyObject* worker_steps_repr(PyObject* self) {
  return py_str("WorkerSteps(owner='" + handle(self).owner + "')");
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("open_step_session", open_step_session,
                     "open_step_session($self, job_id, attempt, lease=None)"
                     "\n--\n\n"
                     "Open the durable-step session for one attempt of "
                     "`job_id`.\n\n`attempt` is the job's retry count at "
                     "dispatch; an attempt the job\nhas moved past is refused "
                     "as superseded. `lease`, the dispatch's lease\nwhen the "
                     "caller got one with the job, fences every commit to "
                     "that\nvery claim."),
};

const PyGetSetDef kAttributes[] = {
    PyGetSetDef{const_cast<char*>("owner"), &getter_entry<get_owner>, nullptr,
                const_cast<char*>("The execution-claim owner."), nullptr},
};

}  // namespace

PyTypeObject* worker_steps_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "tovrin._tovrin.WorkerSteps";
    def.doc =
        "The storage handle and execution claim one worker opens its steps "
        "under.";
    def.basicsize = sizeof(Instance<WorkerStepsValue>);
    def.dealloc = &instance_dealloc<WorkerStepsValue>;
    def.repr = &repr_entry<worker_steps_repr>;
    def.method_blocks = {kMethods};
    def.attribute_blocks = {kAttributes};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_worker_steps(WorkerStepsValue value) {
  PyTypeObject* type = worker_steps_type();
  if (type == nullptr) return nullptr;
  return wrap_value(type, std::move(value));
}

}  // namespace tovrin::py
