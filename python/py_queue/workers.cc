// SPDX-License-Identifier: Apache-2.0
// PyQueue registry reads: the registered workers, the circuit-breaker
// states of the tasks, and whether this backend has a step store. Workers
// and breakers are global to the store: no namespace applies.
#include <string_view>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

PyObject* worker_dict(const storage::WorkerRow& w) {
  return ordered_dict({
      {"worker_id", py_str(w.worker_id)},
      {"last_heartbeat", py_int(w.last_heartbeat)},
      {"queues", py_str(w.queues)},
      {"status", py_str(w.status)},
      {"tags", py_opt_str(w.tags)},
      {"resources", py_opt_str(w.resources)},
      {"resource_health", py_opt_str(w.resource_health)},
      {"threads", py_int(w.threads)},
      {"started_at", py_opt_int(w.started_at)},
      {"hostname", py_opt_str(w.hostname)},
      {"pid", py_opt_int(w.pid)},
      {"pool_type", py_opt_str(w.pool_type)},
      {"sdk", py_opt_str(w.sdk)},
      {"sdk_version", py_opt_str(w.sdk_version)},
      {"registry_fingerprint", py_opt_str(w.registry_fingerprint)},
  });
}

// Stored codes 0, 1, 2; anything else is shown as its code, so a row that
// a newer writer stored is still listed rather than failing the call.
PyObject* breaker_state_text(std::int32_t state) {
  switch (state) {
    case 0:
      return py_str("closed");
    case 1:
      return py_str("open");
    case 2:
      return py_str("half_open");
    default:
      return py_str(std::to_string(state));
  }
}

PyObject* breaker_dict(const CircuitBreakerState& b) {
  return ordered_dict({
      {"task_name", py_str(b.task_name)},
      {"state", breaker_state_text(b.state)},
      {"failure_count", py_int(b.failure_count)},
      {"last_failure_at", py_opt_int(b.last_failure_at)},
      {"opened_at", py_opt_int(b.opened_at)},
      {"threshold", py_int(b.threshold)},
      {"window_ms", py_int(b.window_ms)},
      {"cooldown_ms", py_int(b.cooldown_ms)},
  });
}

PyObject* list_workers(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto rows = without_gil([&] { return q.storage->list_workers(); });
  if (!rows.ok()) return raise_runtime(rows.error());
  return list_of(*rows, worker_dict);
}

PyObject* list_circuit_breakers(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto states = without_gil([&] { return q.storage->list_circuit_breakers(); });
  if (!states.ok()) return raise_runtime(states.error());
  return list_of(*states, breaker_dict);
}

// Every backend has a step store.
PyObject* supports_steps(PyObject*) { Py_RETURN_TRUE; }

const PyMethodDef kMethods[] = {
    TOVRIN_PY_NOARG_METHOD("list_workers", list_workers,
                           "list_workers($self)\n--\n\n"
                           "List all registered workers."),
    TOVRIN_PY_NOARG_METHOD("list_circuit_breakers", list_circuit_breakers,
                           "list_circuit_breakers($self)\n--\n\n"
                           "List all circuit breaker states."),
    TOVRIN_PY_NOARG_METHOD(
        "supports_steps", supports_steps,
        "supports_steps($self)\n--\n\n"
        "Whether this backend implements a step store at all.\n\n"
        "Exposed so the shell can answer \"can this task use steps\" "
        "without\nopening a session, which costs a job read."),
};

}  // namespace

std::span<const PyMethodDef> queue_worker_methods() { return kMethods; }

}  // namespace tovrin::py
