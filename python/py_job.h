// SPDX-License-Identifier: Apache-2.0
// PyJob: the read-only Python view of one Job, a snapshot taken when a
// queue method returned it. Built only by the system (no constructor).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "core/job.h"

namespace tovrin::py {

// The class object, created on first use; NULL with the error set.
PyTypeObject* job_type();

// A new PyJob holding `job` (consumed); NULL with the error set.
PyObject* wrap_job(Job job);

// A new list of PyJob, in order; NULL with the error set.
PyObject* collect_py_jobs(std::vector<Job> jobs);

}  // namespace tovrin::py
