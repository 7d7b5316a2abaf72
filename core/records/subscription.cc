// SPDX-License-Identifier: Apache-2.0
// JSON form of SubEntry. Fields 9 to 13 have defaults (absent, and "fanout"
// for `mode`), so they may be missing from an object or from the end of the
// array form; `mode` still refuses null. `owner_worker_id` needs an element.

#include "core/records/subscription.h"

#include "core/records/record_fields.h"

namespace tovrin::json {

const RecordDesc<SubEntry>& RecordTraits<SubEntry>::desc() {
  using records::defaulted;
  using E = SubEntry;
  static const RecordDesc<E> kDesc{
      "struct SubEntry",
      "struct SubEntry with 13 elements",
      {
          field<&E::topic>("topic"),
          field<&E::subscription_name>("subscription_name"),
          field<&E::task_name>("task_name"),
          field<&E::queue>("queue"),
          field<&E::active>("active"),
          field<&E::durable>("durable"),
          field<&E::owner_worker_id>("owner_worker_id"),
          field<&E::created_at>("created_at"),
          defaulted<&E::priority>("priority"),
          defaulted<&E::max_retries>("max_retries"),
          defaulted<&E::timeout_ms>("timeout_ms"),
          defaulted<&E::mode>("mode"),
          defaulted<&E::cursor>("cursor"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
