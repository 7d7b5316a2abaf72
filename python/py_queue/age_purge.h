// SPDX-License-Identifier: Apache-2.0
// The shared body of the PyQueue methods that act on history older than an
// age in seconds (purge_completed, purge_dead, archive_old_jobs): bind the
// one argument, refuse a negative age, and run one storage call with the
// GIL released on the cutoff instant.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

inline constexpr Param kOlderThanSecondsParams[] = {{"older_than_seconds", true}};

// `op(storage, cutoff_ms)` returns Result<std::uint64_t>, the count of rows
// it touched; the method returns that count as an int.
template <class Op>
PyObject* run_older_than(const char* qualname, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Op op) {
  Args a(qualname, kOlderThanSecondsParams);
  std::int64_t older_than = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &older_than)) return nullptr;
  // A negative age would put the cutoff in the future and take every row,
  // however recent.
  if (older_than < 0) return raise_value("older_than_seconds must be non-negative");
  const std::int64_t cutoff = sat_sub(now_ms(), sat_mul(older_than, 1000));
  const QueueValue& q = queue_of(self);
  auto n = without_gil([&] { return op(q.storage, cutoff); });
  if (!n.ok()) return raise_runtime(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

}  // namespace tovrin::py
