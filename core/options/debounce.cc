// SPDX-License-Identifier: Apache-2.0
// DebounceOptions::validate: four checks in a fixed order; the first that
// fails decides the error text.

#include "core/options/debounce.h"

namespace tovrin {

Result<std::string> DebounceOptions::validate(const NewJob& job) const {
  // A key of blanks is still a key; only absent or empty is refused.
  if (!job.debounce_key || job.debounce_key->empty()) {
    return CoreError::config(
        "enqueue_debounced requires a non-empty debounce_key");
  }
  if (window_ms <= 0) {
    return CoreError::config("debounce window_ms must be positive, got " +
                             std::to_string(window_ms));
  }
  if (max_wait_ms < window_ms) {
    return CoreError::config("debounce max_wait_ms (" +
                             std::to_string(max_wait_ms) +
                             ") must be at least window_ms (" +
                             std::to_string(window_ms) + ")");
  }
  if (max_pending && *max_pending < 0) {
    return CoreError::config(
        "debounce max_pending must be non-negative, got " +
        std::to_string(*max_pending) +
        " \u2014 an uncapped queue is `None`, not a negative cap");
  }
  return *job.debounce_key;
}

}  // namespace tovrin
