// SPDX-License-Identifier: Apache-2.0
// JSON form of JobError: five keys, all required, in declared order.

#include "core/records/job_error.h"

namespace tovrin::json {

const RecordDesc<JobError>& RecordTraits<JobError>::desc() {
  static const RecordDesc<JobError> kDesc{
      "struct JobError",
      "struct JobError with 5 elements",
      {
          field<&JobError::id>("id"),
          field<&JobError::job_id>("job_id"),
          field<&JobError::attempt>("attempt"),
          field<&JobError::error>("error"),
          field<&JobError::failed_at>("failed_at"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
