// SPDX-License-Identifier: Apache-2.0
// JSON form of LogEntry; only `namespace` may be missing from the end of the
// array form.

#include "core/records/log_entry.h"

#include "core/records/record_fields.h"

namespace tovrin::json {

const RecordDesc<LogEntry>& RecordTraits<LogEntry>::desc() {
  using E = LogEntry;
  static const RecordDesc<E> kDesc{
      "struct LogEntry",
      "struct LogEntry with 8 elements",
      {
          field<&E::id>("id"),
          field<&E::job_id>("job_id"),
          field<&E::task_name>("task_name"),
          field<&E::level>("level"),
          field<&E::message>("message"),
          field<&E::extra>("extra"),
          field<&E::logged_at>("logged_at"),
          records::defaulted<&E::namespace_>("namespace"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
