// SPDX-License-Identifier: Apache-2.0
// PyQueue step methods: the durable-step handle a prefork child inherits
// from the worker that spawned it. The parent won the execution claim and
// passes its owner in TOVRIN_CLAIM_OWNER; every other process (a plain
// enqueueing queue, an attached executor) gets None, and durable steps
// refuse there rather than run un-memoized. The owner only names the
// claim: each commit is still fenced against the stored claim and attempt
// in the backend's own transaction.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "python/binding/class_builder.h"
#include "python/py_queue/queue.h"
#include "python/steps/worker_steps.h"

namespace tovrin::py {

namespace {

// The owner from the environment: none when unset, empty or not UTF-8.
std::optional<std::string> claim_owner_from_env() {
  const char* raw = std::getenv("TOVRIN_CLAIM_OWNER");
  if (raw == nullptr || raw[0] == '\0') return std::nullopt;
  PyObject* decoded = PyUnicode_DecodeUTF8(raw, static_cast<Py_ssize_t>(std::strlen(raw)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(decoded);
  return std::string(raw);
}

PyObject* inherited_worker_steps(PyObject* self) {
  std::optional<std::string> owner = claim_owner_from_env();
  if (!owner) Py_RETURN_NONE;
  const QueueValue& q = queue_of(self);
  return wrap_worker_steps(WorkerStepsValue{
      .owner = std::move(*owner), .namespace_ = q.namespace_, .storage = q.storage});
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_NOARG_METHOD(
        "inherited_worker_steps", inherited_worker_steps,
        "inherited_worker_steps($self)\n--\n\n"
        "The step handle this process was spawned with, if it holds a "
        "claim.\n\nA prefork child's only route to one: its parent won the "
        "claim and passed\nthe owner on the spawn. `None` in every other "
        "process \xe2\x80\x94 a plain\nenqueue-side `Queue`, or an attached "
        "executor \xe2\x80\x94 and durable steps refuse\nrather than run "
        "un-memoized."),
};

}  // namespace

std::span<const PyMethodDef> queue_step_methods() { return kMethods; }

}  // namespace tovrin::py
