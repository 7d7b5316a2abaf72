// SPDX-License-Identifier: Apache-2.0
// JSON form of DeadJobEntry. `notes` and the last five fields have defaults,
// so older documents and shorter array forms without them still read;
// `error`, `metadata` and `result_ttl_ms` need an element in the array form.

#include "core/records/dead_letter.h"

#include "core/records/record_fields.h"

namespace tovrin::json {

const RecordDesc<DeadJobEntry>& RecordTraits<DeadJobEntry>::desc() {
  using records::defaulted;
  using E = DeadJobEntry;
  static const RecordDesc<E> kDesc{
      "struct DeadJobEntry",
      "struct DeadJobEntry with 19 elements",
      {
          field<&E::id>("id"),
          field<&E::original_job_id>("original_job_id"),
          field<&E::queue>("queue"),
          field<&E::task_name>("task_name"),
          field<&E::payload>("payload"),
          field<&E::error>("error"),
          field<&E::retry_count>("retry_count"),
          field<&E::failed_at>("failed_at"),
          field<&E::metadata>("metadata"),
          defaulted<&E::notes>("notes"),
          field<&E::priority>("priority"),
          field<&E::max_retries>("max_retries"),
          field<&E::timeout_ms>("timeout_ms"),
          field<&E::result_ttl_ms>("result_ttl_ms"),
          defaulted<&E::namespace_>("namespace"),
          defaulted<&E::dlq_retry_count>("dlq_retry_count"),
          defaulted<&E::shed>("shed"),
          defaulted<&E::origin_job_id>("origin_job_id"),
          defaulted<&E::job_metadata>("job_metadata"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
