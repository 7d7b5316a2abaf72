// SPDX-License-Identifier: Apache-2.0
// JSON form of ReplayHistoryEntry. The four optional fields may be missing
// from an object but need an element (possibly null) in the array form.

#include "core/records/replay.h"

namespace tovrin::json {

const RecordDesc<ReplayHistoryEntry>& RecordTraits<ReplayHistoryEntry>::desc() {
  using E = ReplayHistoryEntry;
  static const RecordDesc<E> kDesc{
      "struct ReplayHistoryEntry",
      "struct ReplayHistoryEntry with 8 elements",
      {
          field<&E::id>("id"),
          field<&E::original_job_id>("original_job_id"),
          field<&E::replay_job_id>("replay_job_id"),
          field<&E::replayed_at>("replayed_at"),
          field<&E::original_result>("original_result"),
          field<&E::replay_result>("replay_result"),
          field<&E::original_error>("original_error"),
          field<&E::replay_error>("replay_error"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
