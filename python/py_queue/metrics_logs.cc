// SPDX-License-Identifier: Apache-2.0
// PyQueue execution metrics and task logs: raw metric records and log lines
// read back over a time window, and structured log lines written for a
// job. All four pass the queue's namespace.
#include <optional>
#include <string>

#include "core/clock.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Offers Python two reads over a time window, one read by job id and one write. Each method copies
// its arguments into C++ values, calls storage with the GIL released, and builds its Python result
// after the GIL is held again; a storage failure becomes an exception. The windowed reads share
// window_start, and both log reads share log_dict, so a log line has the same keys however it was
// found.
constexpr Param kMetricsParams[] = {{"task_name"}, {"since_seconds"}};
constexpr Param kWriteParams[] = {{"job_id", true},  {"task_name", true},
                                  {"level", true},   {"message", true},
                                  {"extra"}};
constexpr Param kJobIdParams[] = {{"job_id", true}};
constexpr Param kQueryParams[] = {
    {"task_name"}, {"level"}, {"since_seconds"}, {"limit"}};

// Window start: now - since_seconds x 1000, both steps saturating, so a
// huge window reaches back before every record and a negative one lies in
// the future.
std::int64_t window_start(std::int64_t since_seconds) {
  // The clock is in milliseconds, hence the factor. With now at 1,700,000,000,000 and 3600
  // seconds, 3,600,000 is subtracted and the window starts at 1,699,996,400,000. Zero seconds
  // gives now itself. Plain arithmetic could overflow on a huge argument, which is undefined for
  // signed integers.
  return sat_sub(now_ms(), sat_mul(since_seconds, 1000));
}

// The converter list_of is given for metric records. It creates Python objects, so it must run
// with the GIL held, after without_gil has returned.
PyObject* metric_dict(const MetricEntry& m) {
  return ordered_dict({
      {"id", py_str(m.id)},
      {"task_name", py_str(m.task_name)},
      {"job_id", py_str(m.job_id)},
      {"wall_time_ns", py_int(m.wall_time_ns)},
      {"memory_bytes", py_int(m.memory_bytes)},
      {"succeeded", py_bool(m.succeeded)},
      {"recorded_at", py_int(m.recorded_at)},
  });
}

// Used by get_task_logs and query_task_logs alike, so a key changed here changes both. `extra` is
// the one value that may be None.
PyObject* log_dict(const LogEntry& e) {
  return ordered_dict({
      {"id", py_str(e.id)},
      {"job_id", py_str(e.job_id)},
      {"task_name", py_str(e.task_name)},
      {"level", py_str(e.level)},
      {"message", py_str(e.message)},
      {"extra", py_opt_str(e.extra)},
      {"logged_at", py_int(e.logged_at)},
  });
}

PyObject* get_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("PyQueue.get_metrics", kMetricsParams);
  std::optional<std::string> task_name;
  // One hour, the window when the caller names none; query_task_logs starts from the same value.
  std::int64_t since_seconds = 3600;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &task_name) ||
      !a.get(1, &since_seconds)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto metrics = without_gil([&] {
    // The window start is worked out inside the lambda, so it is measured from just before the
    // storage call and not from when the arguments were bound. It touches no Python state, so it
    // may run without the GIL.
    return q.storage->get_metrics(task_name, window_start(since_seconds),
                                 q.namespace_);
  });
  if (!metrics.ok()) return raise_runtime(metrics.error());
  return list_of(*metrics, metric_dict);
}

PyObject* write_task_log(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.write_task_log", kWriteParams);
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  // Left out, this reaches storage as an empty optional, which is distinct from an empty string.
  std::optional<std::string> extra;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id) ||
      !a.get(1, &task_name) || !a.get(2, &level) || !a.get(3, &message) ||
      !a.get(4, &extra)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // The strings own their bytes, so storage can read them while other Python threads run. The
  // write yields a status with no value, which is why success returns None.
  Status done = without_gil([&] {
    return q.storage->write_task_log(job_id, task_name, level, message, extra,
                                    q.namespace_);
  });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

PyObject* get_task_logs(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_task_logs", kJobIdParams);
  std::string job_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  // No window or limit goes with this query, unlike query_task_logs: the job id and the namespace
  // alone select the lines.
  auto logs =
      without_gil([&] { return q.storage->get_task_logs(job_id, q.namespace_); });
  if (!logs.ok()) return raise_runtime(logs.error());
  return list_of(*logs, log_dict);
}

PyObject* query_task_logs(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.query_task_logs", kQueryParams);
  std::optional<std::string> task_name;
  std::optional<std::string> level;
  std::int64_t since_seconds = 3600;
  std::int64_t limit = 100;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &task_name) ||
      !a.get(1, &level) || !a.get(2, &since_seconds) || !a.get(3, &limit)) {
    return nullptr;
  }
  // A limit of 0 passes. since_seconds needs no such check, because window_start takes the whole
  // integer range.
  if (limit < 0) return raise_value("limit must be non-negative");
  const QueueValue& q = queue_of(self);
  auto logs = without_gil([&] {
    // An omitted task name or level is passed on as an empty optional, so storage can tell a
    // missing filter from an empty one.
    return q.storage->query_task_logs(task_name, level,
                                     window_start(since_seconds), limit,
                                     q.namespace_);
  });
  if (!logs.ok()) return raise_runtime(logs.error());
  return list_of(*logs, log_dict);
}

// The defaults shown in these signatures, 3600 seconds and 100 lines, are text for the reader; the
// values in force are the initial values in the functions above.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("get_metrics", get_metrics,
                     "get_metrics($self, task_name=None, since_seconds=3600)"
                     "\n--\n\nGet raw metric records for a task (or all "
                     "tasks)."),
    TOVRIN_PY_METHOD("write_task_log", write_task_log,
                     "write_task_log($self, job_id, task_name, level, message, "
                     "extra=None)\n--\n\n"
                     "Write a structured log entry for a task."),
    TOVRIN_PY_METHOD("get_task_logs", get_task_logs,
                     "get_task_logs($self, job_id)\n--\n\n"
                     "Get logs for a specific job."),
    TOVRIN_PY_METHOD("query_task_logs", query_task_logs,
                     "query_task_logs($self, task_name=None, level=None, "
                     "since_seconds=3600, limit=100)\n--\n\n"
                     "Query logs with filters."),
};

}  // namespace

// The span carries the number of entries, since the table has no null entry to mark its end.
std::span<const PyMethodDef> queue_metric_log_methods() { return kMethods; }

}  // namespace tovrin::py
