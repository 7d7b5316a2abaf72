// SPDX-License-Identifier: Apache-2.0
// The window of a debounced enqueue and its checks. Every backend's
// enqueue_debounced runs validate() first, before it opens a connection, so
// a refused window touches no storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/job.h"
#include "core/result.h"

namespace tovrin {

struct DebounceOptions {
  std::int64_t window_ms = 0;    // quiet period that slides the pending job
  std::int64_t max_wait_ms = 0;  // bound on how far sliding may postpone it
  // Admission cap on the pending jobs of the target queue in the job's
  // namespace; none = uncapped.
  std::optional<std::int64_t> max_pending;
  bool replace_payload = false;  // a sliding enqueue replaces the payload

  // Returns a copy of the job's debounce_key (the window's key), or the
  // config error of the first failing check: key absent or empty, window
  // not positive, max_wait below window, negative max_pending.
  Result<std::string> validate(const NewJob& job) const;
};

}  // namespace tovrin
