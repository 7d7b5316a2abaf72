// SPDX-License-Identifier: Apache-2.0
// The PyJob class: seventeen own attributes mirroring Job fields, the
// status, payload and result attributes, and its repr.
#include "python/py_job.h"

#include <memory>
#include <string>

#include "python/binding/class_builder.h"
#include "python/binding/errors.h"

namespace tovrin::py {

namespace {

// A PyJob shares its job: the PyJobs of one list point into the one
// vector the storage call returned, so a large batch costs no allocation
// and no fresh memory per job (a job is over 500 bytes). One of them alive
// keeps the whole vector alive.
using JobRef = std::shared_ptr<const Job>;

// The reference is borrowed from the instance's shared pointer, so it is good only while `self` is
// alive, which the caller of a getter ensures. There is no null check: wrap_job and
// collect_py_jobs both store a pointer to a real job.
const Job& job_of(PyObject* self) {
  return *value_of<JobRef>(self);
}

// The length is passed explicitly, so a NUL inside the string is kept. The bytes must be valid
// UTF-8; otherwise the result is NULL with the decoding error set.
PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
// An absent value becomes None while an empty string stays an empty str, so Python can tell the
// two apart.
PyObject* opt_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return text(*s);
}
// Widening to long long lets one template serve the two optional timestamps and progress, whatever
// their integer types.
template <class I>
PyObject* opt_int(const std::optional<I>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(static_cast<long long>(*v));
}
// The bytes object gets its own copy, so it stays good after the job itself is freed.
PyObject* bytes(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

// `expr` is evaluated with `j` in scope and must give a new reference or NULL with the error set.
// Nothing is cached: reading an attribute twice converts the field twice, which matters for a
// large payload.
#define TOVRIN_JOB_GETTER(fn, expr)             \
  PyObject* fn(PyObject* self) {                \
    const Job& j = job_of(self);                \
    return expr;                                \
  }

TOVRIN_JOB_GETTER(get_id, text(j.id))
TOVRIN_JOB_GETTER(get_queue, text(j.queue))
TOVRIN_JOB_GETTER(get_task_name, text(j.task_name))
TOVRIN_JOB_GETTER(get_priority, PyLong_FromLong(j.priority))
TOVRIN_JOB_GETTER(get_retry_count, PyLong_FromLong(j.retry_count))
TOVRIN_JOB_GETTER(get_max_retries, PyLong_FromLong(j.max_retries))
TOVRIN_JOB_GETTER(get_created_at, PyLong_FromLongLong(j.created_at))
TOVRIN_JOB_GETTER(get_scheduled_at, PyLong_FromLongLong(j.scheduled_at))
TOVRIN_JOB_GETTER(get_started_at, opt_int(j.started_at))
TOVRIN_JOB_GETTER(get_completed_at, opt_int(j.completed_at))
TOVRIN_JOB_GETTER(get_error, opt_text(j.error))
TOVRIN_JOB_GETTER(get_timeout_ms, PyLong_FromLongLong(j.timeout_ms))
TOVRIN_JOB_GETTER(get_unique_key, opt_text(j.unique_key))
TOVRIN_JOB_GETTER(get_progress, opt_int(j.progress))
TOVRIN_JOB_GETTER(get_metadata, opt_text(j.metadata))
TOVRIN_JOB_GETTER(get_notes, opt_text(j.notes))
TOVRIN_JOB_GETTER(get_namespace, opt_text(j.namespace_))
TOVRIN_JOB_GETTER(get_status, text(std::string(status_text(j.status))))
TOVRIN_JOB_GETTER(get_payload_bytes, bytes(j.payload))

#undef TOVRIN_JOB_GETTER

PyObject* get_result_bytes(PyObject* self) {
  const Job& j = job_of(self);
  // A job without a result gives None; a result of zero length gives empty bytes.
  if (!j.result) Py_RETURN_NONE;
  return bytes(*j.result);
}

// Built as a C++ string first and converted once at the end. Values go in unquoted: id a1, task
// mail and priority 5 give text that starts with PyJob(id=a1, task=mail and ends with priority=5).
PyObject* job_repr(PyObject* self) {
  const Job& j = job_of(self);
  std::string s = "PyJob(id=" + j.id + ", task=" + j.task_name +
                  ", status=" + std::string(status_text(j.status)) +
                  ", priority=" + std::to_string(j.priority) + ")";
  return text(s);
}

// The null after the getter is the setter slot, which makes the attribute read-only: assigning to
// it from Python raises AttributeError.
#define TOVRIN_ATTR(name, fn, doc) \
  PyGetSetDef { const_cast<char*>(name), &getter_entry<fn>, nullptr, doc, nullptr }

// Neither this table nor the next ends with the zeroed entry that CPython's own tables use, so
// their length has to come from the arrays themselves.
const PyGetSetDef kOwnAttributes[] = {
    TOVRIN_ATTR("id", get_id, nullptr),
    TOVRIN_ATTR("queue", get_queue, nullptr),
    TOVRIN_ATTR("task_name", get_task_name, nullptr),
    TOVRIN_ATTR("priority", get_priority, nullptr),
    TOVRIN_ATTR("retry_count", get_retry_count, nullptr),
    TOVRIN_ATTR("max_retries", get_max_retries, nullptr),
    TOVRIN_ATTR("created_at", get_created_at, nullptr),
    TOVRIN_ATTR("scheduled_at", get_scheduled_at, nullptr),
    TOVRIN_ATTR("started_at", get_started_at, nullptr),
    TOVRIN_ATTR("completed_at", get_completed_at, nullptr),
    TOVRIN_ATTR("error", get_error, nullptr),
    TOVRIN_ATTR("timeout_ms", get_timeout_ms, nullptr),
    TOVRIN_ATTR("unique_key", get_unique_key, nullptr),
    TOVRIN_ATTR("progress", get_progress, nullptr),
    TOVRIN_ATTR("metadata", get_metadata, nullptr),
    TOVRIN_ATTR("notes", get_notes,
                "Pre-encoded canonical JSON for structured notes (\xe2\x89\xa4 "
                "15 fields).\nPython wraps this with `json.loads` via "
                "`JobResult.notes`."),
    TOVRIN_ATTR("namespace", get_namespace, nullptr),
};

const PyGetSetDef kBlockAttributes[] = {
    TOVRIN_ATTR("status", get_status, nullptr),
    TOVRIN_ATTR("payload_bytes", get_payload_bytes,
                "The serialized ``(args, kwargs)`` payload that was enqueued "
                "for this\njob. Use the queue's per-task serializer to "
                "decode."),
    TOVRIN_ATTR("result_bytes", get_result_bytes, nullptr),
};

#undef TOVRIN_ATTR

}  // namespace

// The class is built once and kept for the life of the process. If building fails, `type` stays
// null and the next call tries again. The unguarded static relies on callers holding the GIL.
PyTypeObject* job_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "builtins.PyJob";
    def.doc = "Python-visible handle to a queued job.";
    // The size, the dealloc and the value stored by wrap_value must all name the same JobRef;
    // changing one alone would make instances be read or destroyed as the wrong type.
    def.basicsize = sizeof(Instance<JobRef>);
    def.dealloc = &instance_dealloc<JobRef>;
    def.repr = &repr_entry<job_repr>;
    def.attribute_blocks = {kOwnAttributes, kBlockAttributes};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_job(Job job) {
  PyTypeObject* type = job_type();
  if (type == nullptr) {
    PyErr_Clear();
    return raise_panic("failed to create type object for `PyJob`");
  }
  // No attribute exposes this key, so it is dropped while the job can still be changed; behind
  // JobRef it is const.
  job.debounce_key.reset();
  return wrap_value(type, JobRef(std::make_shared<const Job>(std::move(job))));
}

PyObject* collect_py_jobs(std::vector<Job> jobs) {
  PyTypeObject* type = job_type();
  if (type == nullptr) {
    PyErr_Clear();
    return raise_panic("failed to create type object for `PyJob`");
  }
  // Has to come before the move below, after which the jobs are const.
  for (Job& job : jobs) job.debounce_key.reset();
  // The vector never changes size from here on, so pointers to its elements stay good for as long
  // as the block lives.
  const auto block = std::make_shared<const std::vector<Job>>(std::move(jobs));
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(block->size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < block->size(); ++i) {
    // This shared_ptr owns a share of the whole block but points at element i. With three jobs,
    // the block has four owners at the end of the loop and three once this function returns.
    PyObject* item = wrap_value(type, JobRef(block, &(*block)[i]));
    if (item == nullptr) {
      // Dropping the list also releases the items already placed in it; slots not yet filled are
      // NULL, which list deallocation accepts.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace tovrin::py
