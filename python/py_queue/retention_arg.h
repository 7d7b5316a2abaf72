// SPDX-License-Identifier: Apache-2.0
// The `retention` argument shared by the PyQueue constructor and
// `dry_run_retention`: a dict of table name to whole seconds, converted to
// one millisecond window per history table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/retention.h"

namespace tovrin::py {

using RetentionEntries = std::vector<std::pair<std::string, std::int64_t>>;

// The retention dict as (key, value) pairs in the dict's iteration order;
// None gives nullopt. False with TypeError (or OverflowError) set.
bool convert_retention(PyObject* o, std::optional<RetentionEntries>* out);

// Fills the windows in order; false with ValueError set ("unknown retention
// table '{}'", "retention windows must be non-negative", "retention window
// too large, would overflow").
bool parse_retention(const RetentionEntries& entries, RetentionConfig* out);

}  // namespace tovrin::py
