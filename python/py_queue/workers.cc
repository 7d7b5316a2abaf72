// SPDX-License-Identifier: Apache-2.0
// PyQueue registry calls: the heartbeat (with the elected dead-worker
// reap) and status of a running worker, the registered workers, the
// circuit-breaker states of the tasks, and whether this backend has a step
// store. Workers and breakers are global to the store: no namespace
// applies.
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/worker_reaper.h"

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Reports registry and breaker rows to Python as dicts keyed by name, and lets Python drive a
// worker's heartbeat and status by hand. The heartbeat is the one call with several stages: it
// looks the worker up in q.live_workers, renews its row, and only after a successful renewal runs
// the reap, returning the ids removed. The native thread in WorkerHeartbeat beats through the same
// LiveWorker type, so both routes can restore a lost row from its registration. Storage is reached
// with the GIL released, and Python objects are built after it is retaken.
constexpr Param kHeartbeatParams[] = {{"worker_id", true},
                                      {"resource_health"}};
constexpr Param kStatusParams[] = {{"worker_id", true}, {"status", true}};

// The keys are what Python code looks up, so renaming one breaks callers, while adding one does
// not. Optional columns become None but keep their key.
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
      // A stored 3 comes out as the string "3", so the value under "state" is a str in each case.
      return py_str(std::to_string(state));
  }
}

// The state passes through breaker_state_text, so Python sees "open" where the row holds 1; the
// numbers and times go out as stored.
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

PyObject* worker_heartbeat(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.worker_heartbeat", kHeartbeatParams);
  std::string worker_id;
  std::optional<std::string> resource_health;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &worker_id) ||
      !a.get(1, &resource_health)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // A worker this queue runs is registered again when its row is gone.
  std::shared_ptr<LiveWorker> live = q.live_workers->find(worker_id);
  // Renews by id alone, with no registration to rebuild a row from. It serves a worker this queue
  // does not run, and is also one of the two ways handed to LiveWorker::beat.
  auto plain = [&] {
    return q.storage->worker_heartbeat(worker_id, resource_health);
  };
  Status beat = without_gil([&] {
    // find gives null for an id this queue is not running, such as a worker of another process.
    // Otherwise the shared_ptr held by this frame keeps the LiveWorker alive even if its run ends
    // while the GIL is released.
    if (!live) return plain();
    return live->beat(
        [&](const storage::WorkerRegistration& row) {
          // resource_health goes along on this path too, so a row written again from the
          // registration still receives the health just reported.
          return q.storage->renew_worker(row, resource_health);
        },
        plain);
  });
  // A failed beat returns before the reap, so a worker that could not renew its own row does not
  // go on to judge others by theirs.
  if (!beat.ok()) return raise_runtime(beat.error());
  // Runs after the beat, so this worker's own heartbeat is fresh when silent workers are looked
  // for. The list is empty both for a worker that is not the elected reaper and for one that
  // removed nobody.
  std::vector<std::string> reaped =
      without_gil([&] { return storage::reap_dead_workers(*q.storage, worker_id); });
  return list_of(reaped, [](const std::string& id) { return py_str(id); });
}

PyObject* set_worker_status(PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_worker_status", kStatusParams);
  std::string worker_id;
  std::string status;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &worker_id) ||
      !a.get(1, &status)) {
    return nullptr;
  }
  // Has no starting value: each branch below either assigns it or returns, and a new branch must
  // do the same.
  storage::WorkerStatus parsed;
  if (status == "draining") {
    parsed = storage::WorkerStatus::kDraining;
  } else if (status == "active") {
    parsed = storage::WorkerStatus::kActive;
  } else {
    // The match is exact, so "Active" is refused as well, and the store receives only an enum
    // value, never the caller's text.
    return raise_value("unknown worker status '" + status +
                       "' (expected 'active' or 'draining')");
  }
  const QueueValue& q = queue_of(self);
  Status set =
      without_gil([&] { return q.storage->set_worker_status(worker_id, parsed); });
  if (!set.ok()) return raise_runtime(set.error());
  Py_RETURN_NONE;
}

// Every backend has a step store.
PyObject* supports_steps(PyObject*) { Py_RETURN_TRUE; }

// Shares its name with the table of topic methods; the unnamed namespace gives each source file
// its own, so the two do not clash when linked.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "worker_heartbeat", worker_heartbeat,
        "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
        "Update the heartbeat for a running worker. Called from Python every "
        "5s.\n\nThe elected reaper then removes the workers silent for more "
        "than 30 s\nand the ids it removed are returned; any other worker gets "
        "an empty list."),
    TOVRIN_PY_METHOD(
        "set_worker_status", set_worker_status,
        "set_worker_status($self, worker_id, status)\n--\n\n"
        "Update the status of a worker. An unrecognized status is a caller "
        "error:\nonly 'active' and 'draining' are accepted."),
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
