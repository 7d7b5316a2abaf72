// SPDX-License-Identifier: Apache-2.0
// PyQueue job listings: offset pages and keyset pages. The keyset methods
// return (jobs, next_cursor), the cursor naming the last job of a full page
// by its created_at and id. Namespace here is the `namespace` argument, not
// the queue's own.
#include <string>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/cursor.h"
#include "python/py_job.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Serves four Python listing methods from two shared bodies, one paging by offset and one by
// cursor, with a flag that turns the extended filters on. Each body binds its arguments, checks
// ranges, turns the status text into a code, queries storage with the GIL released and builds
// Python objects once it is held again. The parameter tables, the index counting in bind_common
// and the fixed positions in the two bodies all describe one argument order and have to change
// together.
constexpr Param kListParams[] = {{"status"}, {"queue"},  {"task_name"},
                                 {"limit"},  {"offset"}, {"namespace"}};
constexpr Param kListAfterParams[] = {{"status"}, {"queue"}, {"task_name"},
                                      {"limit"},  {"after"}, {"namespace"}};
constexpr Param kFilteredParams[] = {
    {"status"},        {"queue"},          {"task_name"},
    {"metadata_like"}, {"error_like"},     {"created_after"},
    {"created_before"}, {"limit"},         {"offset"},
    {"namespace"}};
constexpr Param kFilteredAfterParams[] = {
    {"status"},        {"queue"},          {"task_name"},
    {"metadata_like"}, {"error_like"},     {"created_after"},
    {"created_before"}, {"limit"},         {"after"},
    {"namespace"}};

struct Common {
  // Kept as text outside the filter until apply_status has parsed it, since the filter holds a
  // numeric code.
  std::optional<std::string> status;
  storage::JobFilter filter;
  // The page size when the caller gives none; the signatures in the method table repeat this 50.
  std::int64_t limit = 50;
};

// Binds the arguments shared by the four listings; `extended` adds the
// pattern and time filters before `limit`. `page` receives the offset or
// after argument index.
bool bind_common(const Args& a, bool extended, Common* c) {
  // Counts through the parameter table. After the three shared arguments it is 3: a plain listing
  // then reads `limit` at 3, while an extended one uses 3 to 6 for its filters and reads `limit`
  // at 7.
  std::size_t i = 0;
  if (!a.get(i++, &c->status) || !a.get(i++, &c->filter.queue) ||
      !a.get(i++, &c->filter.task_name)) {
    return false;
  }
  if (extended &&
      (!a.get(i++, &c->filter.metadata_like) ||
       !a.get(i++, &c->filter.error_like) ||
       !a.get(i++, &c->filter.created_after) ||
       !a.get(i++, &c->filter.created_before))) {
    return false;
  }
  return a.get(i, &c->limit);
}

// Both callers pass the filter inside `c` itself, which works because only c.status is read here.
// With no status given, the filter's status stays unset. On false the callers return nullptr at
// once, so the Python error must already be set by the parser.
bool apply_status(const Common& c, storage::JobFilter* filter) {
  std::optional<JobStatus> status;
  if (!parse_status_filter(c.status, &status)) return false;
  if (status) filter->status = status_code(*status);
  return true;
}

PyObject* offset_listing(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, bool extended) {
  Args a(extended ? "PyQueue.list_jobs_filtered" : "PyQueue.list_jobs",
         extended ? std::span<const Param>(kFilteredParams)
                  : std::span<const Param>(kListParams));
  Common c;
  std::int64_t offset = 0;
  // The position just after `limit`: 8 in the extended table, 4 in the plain one. The namespace
  // follows at 9 or 5.
  const std::size_t offset_at = extended ? 8 : 4;
  if (!a.bind(args, nargs, kwnames) || !bind_common(a, extended, &c) ||
      !a.get(offset_at, &offset) || !a.get(offset_at + 1, &c.filter.ns)) {
    return nullptr;
  }
  // Zero is accepted for both. The check comes before the storage call, so a negative number never
  // reaches the query.
  if (c.limit < 0 || offset < 0) {
    return raise_value("limit and offset must be non-negative");
  }
  if (!apply_status(c, &c.filter)) return nullptr;
  const QueueValue& q = queue_of(self);
  // The lambda uses C++ values alone, because Python objects must not be touched while the GIL is
  // released. Capturing by reference works since the locals outlive the call.
  auto jobs = without_gil(
      [&] { return q.storage->list_jobs_filtered(c.filter, c.limit, offset); });
  if (!jobs.ok()) return raise_runtime(jobs.error());
  return collect_py_jobs(std::move(jobs).value());
}

// Follows the same steps as offset_listing, but takes a cursor instead of an offset and returns a
// pair. The cursor for the next page is derived from the last job of this one, so storage has to
// return jobs in the order the cursor compares.
PyObject* keyset_listing(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, bool extended) {
  Args a(extended ? "PyQueue.list_jobs_filtered_after"
                  : "PyQueue.list_jobs_after",
         extended ? std::span<const Param>(kFilteredAfterParams)
                  : std::span<const Param>(kListAfterParams));
  Common c;
  std::optional<std::string> after;
  const std::size_t after_at = extended ? 8 : 4;
  if (!a.bind(args, nargs, kwnames) || !bind_common(a, extended, &c) ||
      !a.get(after_at, &after) || !a.get(after_at + 1, &c.filter.ns)) {
    return nullptr;
  }
  if (c.limit < 0) return raise_value("limit must be non-negative");
  if (!apply_status(c, &c.filter)) return nullptr;
  std::optional<Cursor> cursor;
  // A cursor text that cannot be parsed fails here, before storage is asked. With no `after`, both
  // cursor optionals stay empty, which is the request for the first page.
  if (!parse_after_cursor(after, &cursor)) return nullptr;
  std::optional<JobCursor> job_cursor;
  if (cursor) job_cursor = JobCursor{cursor->timestamp, cursor->id};
  const QueueValue& q = queue_of(self);
  auto jobs = without_gil([&] {
    return q.storage->list_jobs_filtered_after(c.filter, c.limit, job_cursor);
  });
  if (!jobs.ok()) return raise_runtime(jobs.error());
  std::vector<Job> page = std::move(jobs).value();
  std::optional<std::string> next;
  // back() on an empty vector is undefined, so an empty page skips this and its cursor becomes
  // None. Fullness is judged from the page size and the limit alone: with a limit of 50 and
  // exactly 50 jobs left, the caller gets a cursor and then an empty page.
  if (!page.empty()) {
    next = format_cursor(page.size(), c.limit, page.back().created_at,
                         page.back().id);
  }
  // The page is moved away here, so the cursor had to be formatted first.
  Ref list = Ref::steal(collect_py_jobs(std::move(page)));
  Ref next_obj = Ref::steal(optional_text(next));
  if (!list || !next_obj) return nullptr;
  // PyTuple_Pack takes its own references; the two Refs drop theirs on return, leaving the tuple
  // as the owner.
  return PyTuple_Pack(2, list.get(), next_obj.get());
}

// The method table needs functions of exactly this signature, so the four entry points add nothing
// but the flag.
PyObject* list_jobs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return offset_listing(self, args, nargs, kwnames, false);
}
PyObject* list_jobs_filtered(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  return offset_listing(self, args, nargs, kwnames, true);
}
PyObject* list_jobs_after(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  return keyset_listing(self, args, nargs, kwnames, false);
}
PyObject* list_jobs_filtered_after(PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  return keyset_listing(self, args, nargs, kwnames, true);
}

// The text before each "--" line is the signature Python shows to users. It does not set the
// defaults: those come from the C++ initial values, and both places must agree.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("list_jobs", list_jobs,
                     "list_jobs($self, status=None, queue=None, "
                     "task_name=None, limit=50, offset=0, namespace=None)"
                     "\n--\n\nList jobs with optional filters and pagination."),
    TOVRIN_PY_METHOD(
        "list_jobs_after", list_jobs_after,
        "list_jobs_after($self, status=None, queue=None, task_name=None, "
        "limit=50, after=None, namespace=None)\n--\n\n"
        "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
        "`next_cursor` back as `after` for the following page (`None` when "
        "the\npage was the last). O(page) at any depth, stable under "
        "inserts."),
    TOVRIN_PY_METHOD(
        "list_jobs_filtered", list_jobs_filtered,
        "list_jobs_filtered($self, status=None, queue=None, task_name=None, "
        "metadata_like=None, error_like=None, created_after=None, "
        "created_before=None, limit=50, offset=0, namespace=None)\n--\n\n"
        "List jobs with extended filters."),
    TOVRIN_PY_METHOD(
        "list_jobs_filtered_after", list_jobs_filtered_after,
        "list_jobs_filtered_after($self, status=None, queue=None, "
        "task_name=None, metadata_like=None, error_like=None, "
        "created_after=None, created_before=None, limit=50, after=None, "
        "namespace=None)\n--\n\n"
        "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, "
        "next_cursor)`."),
};

}  // namespace

// The table has no null entry at its end, so its length has to be taken from the span. The array
// is static, which keeps the span valid for the life of the process.
std::span<const PyMethodDef> queue_listing_methods() { return kMethods; }

}  // namespace tovrin::py
