// SPDX-License-Identifier: Apache-2.0
// The checks every backend runs on an enqueue request before it stores
// anything.
#pragma once

#include "core/job.h"
#include "core/result.h"

namespace tovrin::storage {

// Values that would later overflow a deadline sum or read as nonsense are
// refused: a negative timeout or result retention.
Status check_new_job(const NewJob& request);

}  // namespace tovrin::storage
