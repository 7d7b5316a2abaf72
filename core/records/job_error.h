// SPDX-License-Identifier: Apache-2.0
// JobError: one failed attempt of a job. The backends create one each time
// the result handler records a failure; SQL keeps it as a `job_errors` row,
// Redis as the JSON document described by its RecordDesc.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct JobError {
  std::string id;  // fresh UUIDv7 made by the backend
  std::string job_id;
  std::int32_t attempt = 0;  // retry count the failed attempt ran under
  std::string error;
  std::int64_t failed_at = 0;

  bool operator==(const JobError&) const = default;
};

namespace json {
template <>
struct RecordTraits<JobError> {
  static const RecordDesc<JobError>& desc();
};
}  // namespace json

}  // namespace tovrin
