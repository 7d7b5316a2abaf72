// SPDX-License-Identifier: Apache-2.0
// JSON form of MetricEntry; `namespace` may be missing, also from the end of
// the array form.

#include "core/records/metric.h"

#include "core/records/record_fields.h"

namespace tovrin::json {

const RecordDesc<MetricEntry>& RecordTraits<MetricEntry>::desc() {
  using E = MetricEntry;
  static const RecordDesc<E> kDesc{
      "struct MetricEntry",
      "struct MetricEntry with 8 elements",
      {
          field<&E::id>("id"),
          field<&E::task_name>("task_name"),
          field<&E::job_id>("job_id"),
          field<&E::wall_time_ns>("wall_time_ns"),
          field<&E::memory_bytes>("memory_bytes"),
          field<&E::succeeded>("succeeded"),
          field<&E::recorded_at>("recorded_at"),
          records::defaulted<&E::namespace_>("namespace"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
