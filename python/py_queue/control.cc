// SPDX-License-Identifier: Apache-2.0
// PyQueue job and queue control: single-job reads and changes, dependency
// lists, bulk cancellation and the per-status counters. Each method makes
// one storage call with the GIL released; the job methods pass the queue's
// namespace, the queue-wide ones do not.
#include <string>
#include <vector>

#include "core/clock.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_job.h"
#include "python/py_queue/age_purge.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Exposes job and queue operations to Python as thin wrappers over storage. A method binds its
// arguments, borrows the queue value from `self`, calls storage without the GIL and converts the
// outcome once the GIL is held again; a storage error becomes a runtime error. Lists of names and
// status counters go through two shared converters, and the age-based purge goes through a helper
// shared with other history methods. Cancelling a running job has a second step: once storage
// holds the flag, a pool running in this process is told as well.
constexpr Param kJobIdParams[] = {{"job_id", true}};
constexpr Param kQueueNameParams[] = {{"queue_name", true}};
constexpr Param kTaskNameParams[] = {{"task_name", true}};
// The order is part of the contract: update_progress reads job_id as argument 0 and progress as
// argument 1.
constexpr Param kProgressParams[] = {{"job_id", true}, {"progress", true}};

// Binds the one required str argument of `params`.
bool one_text(const char* qualname, std::span<const Param> params,
              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::string* out) {
  Args a(qualname, params);
  // The value is read only after binding succeeded. False means the Python error is already set,
  // so callers just return NULL.
  return a.bind(args, nargs, kwnames) && a.get(0, out);
}

// Copies the strings into a new list in the same order; an empty vector gives an empty list, not
// None.
PyObject* text_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(
        items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    // Returning here is enough to clean up: `list` releases the strings already placed, and the
    // unfilled slots are NULL, which list deallocation accepts.
    if (s == nullptr) return nullptr;
    // The list takes over the reference to `s`, so it must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// All six keys are present even when a count is zero, so Python code can index them without a
// default. They are inserted in the order written here.
PyObject* stats_dict(const storage::QueueStats& s) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::int64_t> entries[] = {
      {"pending", s.pending}, {"running", s.running},
      {"completed", s.completed}, {"failed", s.failed},
      {"dead", s.dead}, {"cancelled", s.cancelled},
  };
  for (const auto& [key, count] : entries) {
    Ref value = Ref::steal(PyLong_FromLongLong(count));
    // The dict takes its own reference to the value, unlike PyList_SET_ITEM above, so `value`
    // still has to release the one it holds.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

// An unknown id is not an error: it gives None, while a failed storage call raises.
PyObject* get_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  std::string id;
  if (!one_text("PyQueue.get_job", kJobIdParams, args, nargs, kwnames, &id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto job = without_gil([&] { return q.storage->get_job(id, q.namespace_); });
  if (!job.ok()) return raise_runtime(job.error());
  // The result has two layers: the outer one says whether the call worked, the inner optional
  // whether a job was found. Hence the double dereference below, which is valid only after both
  // checks.
  if (!job->has_value()) Py_RETURN_NONE;
  return wrap_job(std::move(**job));
}

PyObject* cancel_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::string id;
  if (!one_text("PyQueue.cancel_job", kJobIdParams, args, nargs, kwnames, &id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto done = without_gil([&] { return q.storage->cancel_job(id, q.namespace_); });
  if (!done.ok()) return raise_runtime(done.error());
  // False reports that nothing was cancelled, without raising; an exception here means that the
  // storage call itself failed.
  return PyBool_FromLong(*done);
}

// The order matters: the flag is set in storage first, where other processes can read it, and only
// then is the local pool told. A storage failure raises before the pool hears anything.
PyObject* request_cancel(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  if (!one_text("PyQueue.request_cancel", kJobIdParams, args, nargs, kwnames,
                &id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto flagged =
      without_gil([&] { return q.storage->request_cancel(id, q.namespace_); });
  if (!flagged.ok()) return raise_runtime(flagged.error());
  // If storage did not set the flag, the pool is left alone, so a job that is not running is not
  // cancelled through the side channel.
  if (!*flagged) Py_RETURN_FALSE;
  // The GIL is released again because the pool may wait for its own locks. Waiting with the GIL
  // held could deadlock if the thread owning such a lock needed the GIL to go on.
  without_gil([&] {
    // This shared_ptr keeps the pool alive through the cancel call even if its other owners let go
    // meanwhile. An empty pointer means there is no pool to tell, and the step is skipped.
    std::shared_ptr<RunningPool> pool = q.cancel->pool();
    // Called with no lock held: a pool may take its own locks.
    if (pool) pool->cancel(id);
    return 0;
  });
  // True speaks for the flag in storage only; it is returned whether or not a pool was there to be
  // told.
  Py_RETURN_TRUE;
}

// Asks storage on each call and remembers nothing, so a flag set by another process is seen, at
// the price of one storage call per check.
PyObject* is_cancel_requested(PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  if (!one_text("PyQueue.is_cancel_requested", kJobIdParams, args, nargs,
                kwnames, &id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto flag = without_gil(
      [&] { return q.storage->is_cancel_requested(id, q.namespace_); });
  if (!flag.ok()) return raise_runtime(flag.error());
  return PyBool_FromLong(*flag);
}

PyObject* update_progress(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.update_progress", kProgressParams);
  std::string id;
  // Read as a signed number so that -1 reaches the range check below and gets its message, rather
  // than failing in the conversion to an unsigned type.
  std::int32_t progress = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &id) || !a.get(1, &progress)) {
    return nullptr;
  }
  // Both ends are allowed: 0 and 100 pass, -1 and 101 raise ValueError before storage is called.
  if (progress < 0 || progress > 100) {
    return raise_value("progress must be between 0 and 100");
  }
  const QueueValue& q = queue_of(self);
  Status done = without_gil([&] {
    // The cast cannot wrap, because the check above has already ruled out negative values.
    return q.storage->update_progress(id, static_cast<std::uint32_t>(progress),
                                     q.namespace_);
  });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// Returns ids rather than PyJob objects; a caller who needs the jobs themselves looks each one up
// with get_job.
PyObject* get_dependencies(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  if (!one_text("PyQueue.get_dependencies", kJobIdParams, args, nargs, kwnames,
                &id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto ids =
      without_gil([&] { return q.storage->get_dependencies(id, q.namespace_); });
  if (!ids.ok()) return raise_runtime(ids.error());
  return text_list(*ids);
}

// The same steps as get_dependencies with the link followed the other way: if job B depends on job
// A, asking here about A gives B.
PyObject* get_dependents(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  std::string id;
  if (!one_text("PyQueue.get_dependents", kJobIdParams, args, nargs, kwnames,
                &id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto ids =
      without_gil([&] { return q.storage->get_dependents(id, q.namespace_); });
  if (!ids.ok()) return raise_runtime(ids.error());
  return text_list(*ids);
}

PyObject* purge_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::string name;
  if (!one_text("PyQueue.purge_queue", kQueueNameParams, args, nargs, kwnames,
                &name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // Only the queue name is passed, so storage is not told which namespace this PyQueue belongs to.
  // Take care when several namespaces use the same queue name.
  auto n = without_gil([&] { return q.storage->purge_queue(name); });
  if (!n.ok()) return raise_runtime(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* revoke_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::string name;
  if (!one_text("PyQueue.revoke_task", kTaskNameParams, args, nargs, kwnames,
                &name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // As in purge_queue, no namespace is passed: the task name alone selects the jobs.
  auto n = without_gil([&] { return q.storage->revoke_task(name); });
  if (!n.ok()) return raise_runtime(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}


PyObject* purge_completed(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  // The helper refuses a negative age and computes the cutoff. An age of 60 gives the instant
  // 60,000 ms before now; an age of 0 gives now itself.
  return run_older_than("PyQueue.purge_completed", self, args, nargs, kwnames,
                        [](const auto& storage, std::int64_t cutoff) {
                          return storage->purge_completed(cutoff);
                        });
}

PyObject* pause_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::string name;
  if (!one_text("PyQueue.pause_queue", kQueueNameParams, args, nargs, kwnames,
                &name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // The call carries no count or flag back, so Python gets None on success and cannot tell from it
  // whether the queue was already paused.
  Status done = without_gil([&] { return q.storage->pause_queue(name); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

PyObject* resume_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::string name;
  if (!one_text("PyQueue.resume_queue", kQueueNameParams, args, nargs, kwnames,
                &name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // Must use the same key as pause_queue, which is the bare queue name without a namespace; adding
  // one to only one of the two would leave paused queues that cannot be resumed.
  Status done = without_gil([&] { return q.storage->resume_queue(name); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

// Takes no arguments, so there is nothing to bind and the only failures are the storage call and
// building the list.
PyObject* list_paused_queues(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto names = without_gil([&] { return q.storage->list_paused_queues(); });
  if (!names.ok()) return raise_runtime(names.error());
  return text_list(*names);
}

PyObject* count_pending_by_queue(PyObject* self, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  if (!one_text("PyQueue.count_pending_by_queue", kQueueNameParams, args,
                nargs, kwnames, &name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto n = without_gil([&] { return q.storage->count_pending_by_queue(name); });
  if (!n.ok()) return raise_runtime(n.error());
  // This count is signed, unlike those of the purge methods, hence the signed conversion.
  return PyLong_FromLongLong(*n);
}

PyObject* stats(PyObject* self) {
  const QueueValue& q = queue_of(self);
  // The counters are read for this queue object's namespace, unlike pausing, purging and the
  // pending count, which pass none.
  auto s = without_gil([&] { return q.storage->stats(q.namespace_); });
  if (!s.ok()) return raise_runtime(s.error());
  return stats_dict(*s);
}

PyObject* stats_by_queue(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  std::string name;
  if (!one_text("PyQueue.stats_by_queue", kQueueNameParams, args, nargs,
                kwnames, &name)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // Filters by both queue name and namespace, so its pending figure can differ from
  // count_pending_by_queue, which passes the name alone.
  auto s =
      without_gil([&] { return q.storage->stats_by_queue(name, q.namespace_); });
  if (!s.ok()) return raise_runtime(s.error());
  return stats_dict(*s);
}

// Builds a dict of dicts: the outer key is the queue name and the inner dict has the six keys of
// stats_dict. With two pending jobs in mail, looking up mail and then pending gives 2.
PyObject* stats_all_queues(PyObject* self) {
  const QueueValue& q = queue_of(self);
  // One storage call fetches the counters of all queues, so no further call is made per queue
  // while the dicts are built.
  auto all = without_gil([&] { return q.storage->stats_all_queues(q.namespace_); });
  if (!all.ok()) return raise_runtime(all.error());
  Ref outer = Ref::steal(PyDict_New());
  if (!outer) return nullptr;
  for (const auto& [queue, counts] : *all) {
    Ref inner = Ref::steal(stats_dict(counts));
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(
        queue.data(), static_cast<Py_ssize_t>(queue.size())));
    // Either object may have failed to build, so both are checked before use. The outer dict takes
    // its own references, and on failure the Refs release everything built so far, so a partial
    // result is never returned.
    if (!inner || !key ||
        PyDict_SetItem(outer.get(), key.get(), inner.get()) < 0) {
      return nullptr;
    }
  }
  return outer.release();
}

// CPython reads the first line of each docstring, up to the two dashes, as the method's signature
// for inspect and help. Binding does not use it, so a change to a Param table must be repeated
// here by hand.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("get_job", get_job,
                     "get_job($self, job_id)\n--\n\nGet a job by ID."),
    TOVRIN_PY_METHOD("cancel_job", cancel_job,
                     "cancel_job($self, job_id)\n--\n\n"
                     "Cancel a pending job. Returns True if cancelled, False "
                     "if not pending."),
    TOVRIN_PY_METHOD(
        "request_cancel", request_cancel,
        "request_cancel($self, job_id)\n--\n\n"
        "Request cancellation of a running job. Returns True if cancel was "
        "requested.\n\n"
        "True when the job is Running and its cancel flag is now set in "
        "storage\n(False otherwise). Nothing is interrupted: a task stops "
        "when it sees the\nflag through tovrin.context.cancel_requested() "
        "or raise_if_cancelled(),\nwhich read it from storage in the "
        "in-process worker and in prefork\nchildren whose application is a "
        "tovrin.Queue, whichever process set it.\nA prefork worker running "
        "in this process is also told through a side\nchannel: its child "
        "sets the flag at once and cancels a running coroutine\ntask "
        "outright. That is the only way a cancel reaches a prefork child "
        "whose\napplication is a dict of functions."),
    TOVRIN_PY_METHOD("is_cancel_requested", is_cancel_requested,
                     "is_cancel_requested($self, job_id)\n--\n\n"
                     "Check if cancellation has been requested for a job."),
    TOVRIN_PY_METHOD("get_dependencies", get_dependencies,
                     "get_dependencies($self, job_id)\n--\n\n"
                     "Get the IDs of jobs that a given job depends on."),
    TOVRIN_PY_METHOD("get_dependents", get_dependents,
                     "get_dependents($self, job_id)\n--\n\n"
                     "Get the IDs of jobs that depend on a given job."),
    TOVRIN_PY_METHOD("update_progress", update_progress,
                     "update_progress($self, job_id, progress)\n--\n\n"
                     "Update progress for a running job (0-100)."),
    TOVRIN_PY_METHOD("purge_completed", purge_completed,
                     "purge_completed($self, older_than_seconds)\n--\n\n"
                     "Purge completed jobs older than given seconds ago. "
                     "Returns count deleted."),
    TOVRIN_PY_METHOD(
        "count_pending_by_queue", count_pending_by_queue,
        "count_pending_by_queue($self, queue_name)\n--\n\n"
        "Count pending jobs on a queue \xe2\x80\x94 the lean primitive behind "
        "the\n`max_pending` admission cap (avoids the full `stats_by_queue` "
        "breakdown)."),
    TOVRIN_PY_METHOD("pause_queue", pause_queue,
                     "pause_queue($self, queue_name)\n--\n\n"
                     "Pause a queue (no jobs will be dispatched from it)."),
    TOVRIN_PY_METHOD("resume_queue", resume_queue,
                     "resume_queue($self, queue_name)\n--\n\n"
                     "Resume a paused queue."),
    TOVRIN_PY_NOARG_METHOD("list_paused_queues", list_paused_queues,
                           "list_paused_queues($self)\n--\n\n"
                           "List paused queues."),
    TOVRIN_PY_NOARG_METHOD("stats", stats,
                           "stats($self)\n--\n\nGet queue statistics."),
    TOVRIN_PY_METHOD("stats_by_queue", stats_by_queue,
                     "stats_by_queue($self, queue_name)\n--\n\n"
                     "Get queue statistics for a specific queue."),
    TOVRIN_PY_NOARG_METHOD("stats_all_queues", stats_all_queues,
                           "stats_all_queues($self)\n--\n\n"
                           "Get queue statistics broken down by queue name."),
    TOVRIN_PY_METHOD("purge_queue", purge_queue,
                     "purge_queue($self, queue_name)\n--\n\n"
                     "Cancel all pending jobs in a queue. Returns count "
                     "cancelled."),
    TOVRIN_PY_METHOD("revoke_task", revoke_task,
                     "revoke_task($self, task_name)\n--\n\n"
                     "Cancel all pending jobs for a task name. Returns count "
                     "cancelled."),
};

}  // namespace

// The table has static storage, so the span stays good after the call; its length travels with it,
// as the array has no closing zero entry.
std::span<const PyMethodDef> queue_control_methods() { return kMethods; }

}  // namespace tovrin::py
