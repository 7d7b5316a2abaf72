// SPDX-License-Identifier: Apache-2.0
// PyQueue dead-letter and job-history methods: dead-letter listings (by
// offset, by keyset cursor, by task), purges, retrying or deleting one
// entry, replaying a job with its payload, the replay and error history of
// a job, and forcing a stuck Running job back to Pending.
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json/json.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/cursor.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/age_purge.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Exposes a queue's dead entries, job errors and replays to Python as plain ints, bools, strings,
// dicts and tuples. Apart from the age purge, which hands its parsing to a shared helper, a method
// binds its arguments through one of these parameter tables, copies them into C++ values, calls
// storage with the GIL released and converts the result once the GIL is held again. Bad arguments
// end the call before storage is touched, and a storage error becomes a RuntimeError. The
// functions keep no state between calls; what they share is the storage and namespace of the queue
// behind self.
constexpr Param kPageParams[] = {{"limit"}, {"offset"}};
constexpr Param kAfterParams[] = {{"limit"}, {"after"}};
// Position in the table is the index passed to Args::get, so task_name is 0, limit is 1 and offset
// is 2 here, while limit is 0 in the two tables above. Reordering a table means renumbering its
// readers. The true flag marks a parameter the caller must supply.
constexpr Param kByTaskParams[] = {{"task_name", true}, {"limit"}, {"offset"}};
constexpr Param kTaskNameParams[] = {{"task_name", true}};
constexpr Param kDeadIdParams[] = {{"dead_id", true}};
constexpr Param kJobIdParams[] = {{"job_id", true}};

// Shared by the three listing methods, so a key renamed here changes all of their results at once.
// The error and metadata fields may be absent and therefore go through the optional converter.
PyObject* dead_letter_dict(const DeadJobEntry& e) {
  return ordered_dict({
      {"id", py_str(e.id)},
      {"original_job_id", py_str(e.original_job_id)},
      {"queue", py_str(e.queue)},
      {"task_name", py_str(e.task_name)},
      {"error", py_opt_str(e.error)},
      {"retry_count", py_int(e.retry_count)},
      {"failed_at", py_int(e.failed_at)},
      {"metadata", py_opt_str(e.metadata)},
      {"dlq_retry_count", py_int(e.dlq_retry_count)},
  });
}

PyObject* job_error_dict(const JobError& e) {
  return ordered_dict({
      {"id", py_str(e.id)},
      {"job_id", py_str(e.job_id)},
      {"attempt", py_int(e.attempt)},
      {"error", py_str(e.error)},
      {"failed_at", py_int(e.failed_at)},
  });
}

// Shape of one get_replay_history row. Both error fields are optional, unlike the error in
// job_error_dict, which is always text.
PyObject* replay_dict(const ReplayHistoryEntry& e) {
  return ordered_dict({
      {"id", py_str(e.id)},
      {"original_job_id", py_str(e.original_job_id)},
      {"replay_job_id", py_str(e.replay_job_id)},
      {"replayed_at", py_int(e.replayed_at)},
      {"original_error", py_opt_str(e.original_error)},
      {"replay_error", py_opt_str(e.replay_error)},
  });
}

// Offset paging: limit=10 with offset=20 skips twenty entries and returns at most ten. Rows that
// arrive or vanish between calls shift later pages, which dead_letters_after avoids by resuming
// from a position.
PyObject* dead_letters(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  Args a("PyQueue.dead_letters", kPageParams);
  // These initial values stand when the caller omits the argument, and they must match the
  // defaults printed in the method table's signature text.
  std::int64_t limit = 10;
  std::int64_t offset = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &limit) || !a.get(1, &offset)) {
    return nullptr;
  }
  // Negative values are refused before storage is called; zero passes for both.
  if (limit < 0 || offset < 0) {
    return raise_value("limit and offset must be non-negative");
  }
  const QueueValue& q = queue_of(self);
  // Other Python threads can run while storage works, so the lambda must touch no Python object.
  // It uses only C++ locals and the queue value inside self, which the caller keeps alive for the
  // length of the call.
  auto entries = without_gil(
      [&] { return q.storage->dead_letters(limit, offset, q.namespace_); });
  if (!entries.ok()) return raise_runtime(entries.error());
  return list_of(*entries, dead_letter_dict);
}

// Keyset paging: the caller hands back the cursor from the previous page, and storage resumes from
// that failed_at and id pair instead of counting rows. The id tells apart entries that failed in
// the same millisecond.
PyObject* dead_letters_after(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.dead_letters_after", kAfterParams);
  std::int64_t limit = 10;
  std::optional<std::string> after;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &limit) || !a.get(1, &after)) {
    return nullptr;
  }
  if (limit < 0) return raise_value("limit must be non-negative");
  std::optional<Cursor> cursor;
  // An omitted cursor leaves this empty, which asks storage for the first page. Text that does not
  // parse ends the call here with the Python error already set.
  if (!parse_after_cursor(after, &cursor)) return nullptr;
  std::optional<storage::DeadLetterCursor> position;
  if (cursor) position = storage::DeadLetterCursor{cursor->timestamp, cursor->id};
  const QueueValue& q = queue_of(self);
  auto entries = without_gil(
      [&] { return q.storage->dead_letters_after(limit, position, q.namespace_); });
  if (!entries.ok()) return raise_runtime(entries.error());
  std::optional<std::string> next;
  // back() on an empty vector is undefined, so an empty page skips this and leaves next unset.
  // Otherwise the cursor is built from the last row returned, since the following page has to
  // start after it.
  if (!entries->empty()) {
    next = format_cursor(entries->size(), limit, entries->back().failed_at,
                         entries->back().id);
  }
  // Both new references are owned before either is checked, so if one conversion fails the other
  // is still released on return. PyTuple_Pack takes references of its own, which lets the two Refs
  // drop theirs normally.
  Ref list = Ref::steal(list_of(*entries, dead_letter_dict));
  Ref next_obj = Ref::steal(optional_text(next));
  if (!list || !next_obj) return nullptr;
  return PyTuple_Pack(2, list.get(), next_obj.get());
}

PyObject* dead_letters_by_task(PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.dead_letters_by_task", kByTaskParams);
  std::string task_name;
  std::int64_t limit = 10;
  std::int64_t offset = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &task_name) ||
      !a.get(1, &limit) || !a.get(2, &offset)) {
    return nullptr;
  }
  if (limit < 0 || offset < 0) {
    return raise_value("limit and offset must be non-negative");
  }
  const QueueValue& q = queue_of(self);
  // The task filter is applied by storage, so limit and offset count only that task's entries.
  // Asking for limit=5 and offset=5 gives its second group of five.
  auto entries = without_gil([&] {
    return q.storage->dead_letters_by_task(task_name, limit, offset, q.namespace_);
  });
  if (!entries.ok()) return raise_runtime(entries.error());
  return list_of(*entries, dead_letter_dict);
}

// run_older_than does the argument handling and turns the age into a cutoff time; the lambda only
// names the storage call to make with it.
PyObject* purge_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return run_older_than("PyQueue.purge_dead", self, args, nargs, kwnames,
                        [](const auto& storage, std::int64_t cutoff) {
                          return storage->purge_dead(cutoff);
                        });
}

// Takes no age, so entries of the task go however recent they are. The count comes back as a
// Python int.
PyObject* purge_dead_by_task(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.purge_dead_by_task", kTaskNameParams);
  std::string task_name;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &task_name)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto n = without_gil([&] { return q.storage->purge_dead_by_task(task_name); });
  if (!n.ok()) return raise_runtime(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// The string returned is the id of the newly enqueued job, not dead_id, so callers must follow the
// new id from here on.
PyObject* retry_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Args a("PyQueue.retry_dead", kDeadIdParams);
  std::string dead_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &dead_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto id = without_gil([&] { return q.storage->retry_dead(dead_id, q.namespace_); });
  if (!id.ok()) return raise_runtime(id.error());
  return py_str(*id);
}

// Reports the outcome as a bool, while a storage failure raises, so the two cannot be confused.
PyObject* delete_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("PyQueue.delete_dead", kDeadIdParams);
  std::string dead_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &dead_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto deleted =
      without_gil([&] { return q.storage->delete_dead(dead_id, q.namespace_); });
  if (!deleted.ok()) return raise_runtime(deleted.error());
  return py_bool(*deleted);
}

// {"replayed_from":"<job_id>"}, written by the JSON writer so that any id
// text (quotes, backslashes) still gives valid JSON.
std::string replay_metadata(const std::string& job_id) {
  json::Writer w;
  w.begin_object();
  w.key("replayed_from");
  w.string(job_id);
  w.end_object();
  return w.take();
}

// Job read, enqueue of the copy, then the replay record. A failed record
// leaves the replay job standing; the error is dropped on purpose.
PyObject* replay_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  Args a("PyQueue.replay_job", kJobIdParams);
  std::string job_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  // Two layers come back: the Result holds a storage failure, raised as RuntimeError, and the
  // optional inside it is empty when no job matches the id in this namespace, raised as
  // ValueError.
  auto original = without_gil([&] { return q.storage->get_job(job_id, q.namespace_); });
  if (!original.ok()) return raise_runtime(original.error());
  if (!original->has_value()) return raise_value("Job not found: " + job_id);
  // The first star unwraps the Result and the second the optional. This is a reference into
  // original, which must stay alive until the second lambda below has read job.result and
  // job.error.
  const Job& job = **original;
  // Only the fields listed here are carried over. Others, such as unique_key, depends_on and
  // expires_at, keep the defaults of NewJob, so the copy does not inherit the original's expiry or
  // dependencies.
  NewJob request;
  request.queue = job.queue;
  request.task_name = job.task_name;
  request.payload = job.payload;
  request.priority = job.priority;
  request.max_retries = job.max_retries;
  request.timeout_ms = job.timeout_ms;
  request.result_ttl_ms = job.result_ttl_ms;
  request.notes = job.notes;
  request.namespace_ = job.namespace_;
  // The copy gets only the link back to its source; the original's own metadata is not merged in.
  request.metadata = replay_metadata(job_id);
  // The return type is spelled out because the lambda returns either an error, through the macro,
  // or a Job. When enqueue fails the macro leaves the lambda at once, so no replay is recorded for
  // a job that was never stored.
  auto replay = without_gil([&]() -> Result<Job> {
    // Read just before the enqueue, so the replay is due immediately whatever schedule the
    // original had.
    request.scheduled_at = now_ms();
    TOVRIN_ASSIGN_OR_RETURN(Job stored, q.storage->enqueue(std::move(request)));
    q.storage
        ->record_replay(job_id, stored.id, job.result, std::nullopt, job.error,
                       std::nullopt)
        .ignore_error();
    return stored;
  });
  if (!replay.ok()) return raise_runtime(replay.error());
  return py_str(replay->id);
}

// The id is that of the original job, the same one replay_job passes first to record_replay.
// Because that record may fail without failing the replay, a replay job can exist with no row
// here.
PyObject* get_replay_history(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_replay_history", kJobIdParams);
  std::string job_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto entries = without_gil([&] { return q.storage->get_replay_history(job_id); });
  if (!entries.ok()) return raise_runtime(entries.error());
  return list_of(*entries, replay_dict);
}

// Yields one dict per recorded error, with the attempt it belongs to, so a job that failed on
// several attempts can give several rows.
PyObject* get_job_errors(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_job_errors", kJobIdParams);
  std::string job_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto errors =
      without_gil([&] { return q.storage->get_job_errors(job_id, q.namespace_); });
  if (!errors.ok()) return raise_runtime(errors.error());
  return list_of(*errors, job_error_dict);
}

// The clock is read inside the lambda and passed along, so storage works from the time of the call
// rather than reading its own here.
PyObject* requeue_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("PyQueue.requeue_job", kJobIdParams);
  std::string job_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &job_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto requeued =
      without_gil([&] { return q.storage->requeue_job(job_id, now_ms()); });
  if (!requeued.ok()) return raise_runtime(requeued.error());
  return py_bool(*requeued);
}

// CPython reads the text up to the "--" line as the signature shown by inspect and help, and the
// rest as the docstring. That layout must be kept, and the defaults are plain text to be updated
// by hand along with the C++ initial values.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("dead_letters", dead_letters,
                     "dead_letters($self, limit=10, offset=0)\n--\n\n"
                     "List dead letter queue entries."),
    TOVRIN_PY_METHOD("dead_letters_after", dead_letters_after,
                     "dead_letters_after($self, limit=10, after=None)\n--\n\n"
                     "Keyset-paginated `dead_letters`. Returns `(entries, "
                     "next_cursor)`."),
    TOVRIN_PY_METHOD("dead_letters_by_task", dead_letters_by_task,
                     "dead_letters_by_task($self, task_name, limit=10, "
                     "offset=0)\n--\n\n"
                     "List dead letter queue entries for a single task, newest "
                     "first."),
    TOVRIN_PY_METHOD("purge_dead", purge_dead,
                     "purge_dead($self, older_than_seconds)\n--\n\n"
                     "Purge dead letter entries older than given seconds ago."),
    TOVRIN_PY_METHOD("purge_dead_by_task", purge_dead_by_task,
                     "purge_dead_by_task($self, task_name)\n--\n\n"
                     "Purge every dead letter entry for a task. Returns the "
                     "count removed."),
    TOVRIN_PY_METHOD("retry_dead", retry_dead,
                     "retry_dead($self, dead_id)\n--\n\n"
                     "Re-enqueue a dead letter job. Returns new job ID."),
    TOVRIN_PY_METHOD("delete_dead", delete_dead,
                     "delete_dead($self, dead_id)\n--\n\n"
                     "Delete a single dead letter entry without "
                     "re-enqueueing."),
    TOVRIN_PY_METHOD("replay_job", replay_job,
                     "replay_job($self, job_id)\n--\n\n"
                     "Create a replay of an existing job (re-enqueue with same "
                     "payload)."),
    TOVRIN_PY_METHOD("get_replay_history", get_replay_history,
                     "get_replay_history($self, job_id)\n--\n\n"
                     "Get replay history for a job."),
    TOVRIN_PY_METHOD("get_job_errors", get_job_errors,
                     "get_job_errors($self, job_id)\n--\n\n"
                     "Get error history for a job."),
    TOVRIN_PY_METHOD("requeue_job", requeue_job,
                     "requeue_job($self, job_id)\n--\n\n"
                     "Force a stuck Running job back to Pending, releasing its "
                     "execution\nclaim. Returns false when the job is missing "
                     "or not Running."),
};

}  // namespace

// The span carries the length, so the table needs no null entry at its end. The array has static
// storage and outlives any holder of the span.
std::span<const PyMethodDef> queue_dead_letter_methods() { return kMethods; }

}  // namespace tovrin::py
