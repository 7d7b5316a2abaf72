// SPDX-License-Identifier: Apache-2.0
// JSON form of PeriodicEntry. Optional fields may be missing from an object
// but need an element (possibly null) in the array form.

#include "core/records/periodic.h"

namespace tovrin::json {

const RecordDesc<PeriodicEntry>& RecordTraits<PeriodicEntry>::desc() {
  using E = PeriodicEntry;
  static const RecordDesc<E> kDesc{
      "struct PeriodicEntry",
      "struct PeriodicEntry with 10 elements",
      {
          field<&E::name>("name"),
          field<&E::task_name>("task_name"),
          field<&E::cron_expr>("cron_expr"),
          field<&E::args>("args"),
          field<&E::kwargs>("kwargs"),
          field<&E::queue>("queue"),
          field<&E::enabled>("enabled"),
          field<&E::last_run>("last_run"),
          field<&E::next_run>("next_run"),
          field<&E::timezone>("timezone"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
