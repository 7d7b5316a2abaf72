// SPDX-License-Identifier: Apache-2.0
// Conversion and checks of the `retention` argument.
#include "python/py_queue/retention_arg.h"

#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace tovrin::py {

// Takes the argument in two steps: the dict is first copied into plain pairs, then the pairs are
// checked and scaled from seconds to milliseconds. The copy is built locally and moved to the
// output only when the whole dict converts, so a failure leaves the output as it was. Both steps
// report failure by returning false with a Python error set, which needs the GIL.
bool convert_retention(PyObject* o, std::optional<RetentionEntries>* out) {
  if (o == Py_None) {
    out->reset();
    return true;
  }
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  RetentionEntries entries;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  Ref dict = Ref::borrow(o);
  while (PyDict_Next(dict.get(), &pos, &key, &value)) {
    std::string k;
    std::int64_t v = 0;
    if (!convert(key, &k) || !convert(value, &v)) return false;
    entries.emplace_back(std::move(k), v);
  }
  *out = std::move(entries);
  return true;
}

// Entries before a bad one are already written when this returns false, so the caller must drop
// the config.
bool parse_retention(const RetentionEntries& entries, RetentionConfig* out) {
  for (const auto& [key, value] : entries) {
    if (value < 0) {
      raise_value("retention windows must be non-negative");
      return false;
    }
    std::int64_t ms = 0;
    // The largest accepted value is 9223372036854775 seconds; one more overflows int64 as
    // milliseconds.
    if (__builtin_mul_overflow(value, std::int64_t{1000}, &ms)) {
      raise_value("retention window too large, would overflow");
      return false;
    }
    if (key == "archived_jobs") {
      out->archived_jobs_ttl_ms = ms;
    } else if (key == "dead_letter") {
      out->dead_letter_ttl_ms = ms;
    } else if (key == "task_logs") {
      out->task_logs_ttl_ms = ms;
    } else if (key == "task_metrics") {
      out->task_metrics_ttl_ms = ms;
    } else if (key == "job_errors") {
      out->job_errors_ttl_ms = ms;
    } else {
      raise_value("unknown retention table '" + key + "'");
      return false;
    }
  }
  return true;
}

}  // namespace tovrin::py
