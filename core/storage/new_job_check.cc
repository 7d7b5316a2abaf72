// SPDX-License-Identifier: Apache-2.0
#include "core/storage/new_job_check.h"

#include <string>

namespace tovrin::storage {

// Refuses a request with a negative timeout or result retention; zero and an absent retention
// pass, and when both are negative the timeout alone is reported.
Status check_new_job(const NewJob& request) {
  if (request.timeout_ms < 0) {
    return CoreError::config("timeout must be non-negative, got " +
                             std::to_string(request.timeout_ms));
  }
  if (request.result_ttl_ms && *request.result_ttl_ms < 0) {
    return CoreError::config("result_ttl must be non-negative, got " +
                             std::to_string(*request.result_ttl_ms));
  }
  return ok_status();
}

}  // namespace tovrin::storage
