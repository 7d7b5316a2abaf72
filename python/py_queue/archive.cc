// SPDX-License-Identifier: Apache-2.0
// PyQueue archive methods: the sweep that moves old finished jobs into the
// archive (every namespace) and the two listings of the archive, newest
// completion first, by offset or by keyset cursor (the queue's namespace).
// The archive cursor names a job by its completed_at (created_at when it
// has none) and id.
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/cursor.h"
#include "python/py_job.h"
#include "python/py_queue/age_purge.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Binds and checks arguments with the GIL held, runs the storage call without it, then turns the
// outcome into Python objects or a runtime error. The listings differ in how they find a page: one
// skips a number of rows, the other resumes after the job its cursor names. No paging state is
// kept between calls; the position travels through the caller as the returned cursor, so building
// and parsing it must agree on timestamp and id.
constexpr Param kListParams[] = {{"limit"}, {"offset"}};
constexpr Param kListAfterParams[] = {{"limit"}, {"after"}};

// The shared helper turns the age into a cutoff: with the clock at 10,000,000 ms, an age of 3,600
// seconds gives 6,400,000. No namespace is passed to storage.
PyObject* archive_old_jobs(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  return run_older_than("PyQueue.archive_old_jobs", self, args, nargs, kwnames,
                        [](const auto& storage, std::int64_t cutoff) {
                          return storage->archive_old_jobs(cutoff);
                        });
}

PyObject* list_archived(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.list_archived", kListParams);
  // These starting values are the documented defaults and apply when the argument is omitted; keep
  // them in step with the signature in the method table.
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &limit) || !a.get(1, &offset)) {
    return nullptr;
  }
  // Zero is accepted for both; only negative values are refused, before storage is asked.
  if (limit < 0 || offset < 0) {
    return raise_value("limit and offset must be non-negative");
  }
  const QueueValue& q = queue_of(self);
  auto jobs = without_gil(
      [&] { return q.storage->list_archived(limit, offset, q.namespace_); });
  if (!jobs.ok()) return raise_runtime(jobs.error());
  return collect_py_jobs(std::move(jobs).value());
}

PyObject* list_archived_after(PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.list_archived_after", kListAfterParams);
  std::int64_t limit = 50;
  std::optional<std::string> after;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &limit) || !a.get(1, &after)) {
    return nullptr;
  }
  if (limit < 0) return raise_value("limit must be non-negative");
  std::optional<Cursor> cursor;
  // On failure the Python error is already set, so NULL is returned as is. Without `after` the
  // cursor stays empty and storage gets no position, which means the first page.
  if (!parse_after_cursor(after, &cursor)) return nullptr;
  std::optional<storage::ArchivedCursor> position;
  if (cursor) position = storage::ArchivedCursor{cursor->timestamp, cursor->id};
  const QueueValue& q = queue_of(self);
  auto jobs = without_gil([&] {
    return q.storage->list_archived_after(limit, position, q.namespace_);
  });
  if (!jobs.ok()) return raise_runtime(jobs.error());
  std::vector<Job> page = std::move(jobs).value();
  std::optional<std::string> next;
  // An empty page has no last job to name, so the cursor is returned as None.
  if (!page.empty()) {
    const Job& last = page.back();
    // The timestamp must follow the same rule as the listing's order: completed at 1700 and
    // created at 900 gives 1700, while no completion time gives 900. This must run before the page
    // is moved below, since `last` refers into it.
    next = format_cursor(page.size(), limit,
                         last.completed_at.value_or(last.created_at), last.id);
  }
  Ref list = Ref::steal(collect_py_jobs(std::move(page)));
  Ref next_obj = Ref::steal(optional_text(next));
  if (!list || !next_obj) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still release theirs on return.
  return PyTuple_Pack(2, list.get(), next_obj.get());
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("archive_old_jobs", archive_old_jobs,
                     "archive_old_jobs($self, older_than_seconds)\n--\n\n"
                     "Archive completed/dead/cancelled jobs older than cutoff "
                     "(seconds ago)."),
    TOVRIN_PY_METHOD("list_archived", list_archived,
                     "list_archived($self, limit=50, offset=0)\n--\n\n"
                     "List archived jobs with pagination."),
    TOVRIN_PY_METHOD(
        "list_archived_after", list_archived_after,
        "list_archived_after($self, limit=50, after=None)\n--\n\n"
        "Keyset-paginated `list_archived`, ordered by completed time. "
        "Returns\n`(jobs, next_cursor)`; pass `next_cursor` back as `after`."),
};

}  // namespace

// The span refers to a static array, so it stays good for the whole process.
std::span<const PyMethodDef> queue_archive_methods() { return kMethods; }

}  // namespace tovrin::py
