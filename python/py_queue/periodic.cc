// SPDX-License-Identifier: Apache-2.0
// PyQueue periodic task methods: registering a schedule (its first run is
// computed, which validates the expression and zone, before anything is
// stored), listing the stored schedules and deleting, pausing or resuming
// one by name. Schedules are global to the store, so no namespace is
// passed. Pausing and resuming change only the flag; the stored next run
// is kept.
#include <string>

#include "core/clock.h"
#include "core/scheduler/cron.h"

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

constexpr Param kNameParams[] = {{"name", true}};
constexpr Param kRegisterParams[] = {
    {"name", true}, {"task_name", true}, {"cron_expr", true}, {"args"},
    {"kwargs"},     {"queue"},           {"timezone"}};

PyObject* register_periodic(PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.register_periodic", kRegisterParams);
  PeriodicEntry e;
  e.queue = "default";
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &e.name) ||
      !a.get(1, &e.task_name) || !a.get(2, &e.cron_expr) ||
      !a.get(3, &e.args) || !a.get(4, &e.kwargs) || !a.get(5, &e.queue) ||
      !a.get(6, &e.timezone)) {
    return nullptr;
  }
  e.enabled = true;
  const std::int64_t now = now_ms();
  auto first_run = [&](const std::optional<std::string>& zone) {
    return zone ? scheduler::cron_next_run(e.cron_expr, now, *zone)
                : scheduler::cron_next_run_utc(e.cron_expr, now);
  };
  // Computing the first run is also the check of expression and zone: a
  // schedule that could never fire is refused before it is stored.
  Result<std::int64_t> next = first_run(e.timezone);
  if (!next.ok()) return raise_value(next.error());
  const QueueValue& q = queue_of(self);
  if (!e.timezone) {
    // The schedule may keep the stored zone (PostgreSQL's registration
    // does): its first run is one of that zone's.
    Result<std::optional<std::string>> zone =
        without_gil([&] { return q.storage->registered_timezone(e); });
    if (!zone.ok()) return raise_runtime(zone.error());
    if (*zone) next = first_run(*zone);
    if (!next.ok()) return raise_value(next.error());
  }
  e.next_run = *next;
  Status stored = without_gil([&] { return q.storage->register_periodic(e); });
  if (!stored.ok()) return raise_runtime(stored.error());
  Py_RETURN_NONE;
}

PyObject* periodic_dict(const PeriodicEntry& e) {
  return ordered_dict({
      {"name", py_str(e.name)},
      {"task_name", py_str(e.task_name)},
      {"cron_expr", py_str(e.cron_expr)},
      {"queue", py_str(e.queue)},
      {"enabled", py_bool(e.enabled)},
      {"last_run", py_opt_int(e.last_run)},
      {"next_run", py_int(e.next_run)},
      {"timezone", py_opt_str(e.timezone)},
  });
}

PyObject* list_periodic(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto entries = without_gil([&] { return q.storage->list_periodic(); });
  if (!entries.ok()) return raise_runtime(entries.error());
  return list_of(*entries, periodic_dict);
}

enum class NameOp { kDelete, kPause, kResume };

// The three by-name calls: one storage call, its flag returned.
template <NameOp op>
PyObject* by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  const char* qualname = op == NameOp::kDelete  ? "PyQueue.delete_periodic"
                         : op == NameOp::kPause ? "PyQueue.pause_periodic"
                                                : "PyQueue.resume_periodic";
  Args a(qualname, kNameParams);
  std::string name;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &name)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto found = without_gil([&] {
    if constexpr (op == NameOp::kDelete) return q.storage->delete_periodic(name);
    return q.storage->set_periodic_enabled(name, op == NameOp::kResume);
  });
  if (!found.ok()) return raise_runtime(found.error());
  return py_bool(*found);
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("register_periodic", register_periodic,
                     "register_periodic($self, name, task_name, cron_expr, "
                     "args=None, kwargs=None, queue=\"default\", "
                     "timezone=None)\n--\n\n"
                     "Register a periodic task schedule.\n\n"
                     "Each firing enqueues one job whose payload is `args` "
                     "as given, so `args`\nmust hold the whole encoded "
                     "(args, kwargs) pair the task is called with\n(for a "
                     "tovrin.Queue: "
                     "`tovrin.serialization.dumps_payload(args, kwargs)`).\n"
                     "None or empty bytes run the task with no arguments. "
                     "`kwargs` is stored as\ngiven but never sent with the "
                     "job."),
    TOVRIN_PY_NOARG_METHOD(
        "list_periodic", list_periodic,
        "list_periodic($self)\n--\n\n"
        "List all registered periodic tasks, enabled or paused. Omits the "
        "opaque\nargs/kwargs payloads; `last_run`/`next_run` are Unix "
        "milliseconds."),
    TOVRIN_PY_METHOD("delete_periodic", by_name<NameOp::kDelete>,
                     "delete_periodic($self, name)\n--\n\n"
                     "Remove a periodic task. Returns false if no task had "
                     "that name."),
    TOVRIN_PY_METHOD("pause_periodic", by_name<NameOp::kPause>,
                     "pause_periodic($self, name)\n--\n\n"
                     "Pause a periodic task so it stops firing. Returns false "
                     "if no task had that name."),
    TOVRIN_PY_METHOD("resume_periodic", by_name<NameOp::kResume>,
                     "resume_periodic($self, name)\n--\n\n"
                     "Resume a paused periodic task. Returns false if no task "
                     "had that name."),
};

}  // namespace

std::span<const PyMethodDef> queue_periodic_methods() { return kMethods; }

}  // namespace tovrin::py
