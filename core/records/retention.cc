// SPDX-License-Identifier: Apache-2.0
// JSON forms of the retention records. Every window of RetentionConfig may
// be missing, also from the end of its array form; all five members of
// EffectiveRetention are required and refuse null.

#include "core/records/retention.h"

#include "core/records/record_fields.h"

namespace tovrin {

std::string retention_namespace(const std::optional<std::string>& ns) {
  return ns ? *ns : std::string(kDefaultNamespaceName);
}

std::string effective_retention_key(const std::optional<std::string>& ns) {
  return std::string(kEffectiveRetentionKeyPrefix) + retention_namespace(ns);
}

namespace json {

const RecordDesc<RetentionConfig>& RecordTraits<RetentionConfig>::desc() {
  using records::defaulted;
  using C = RetentionConfig;
  static const RecordDesc<C> kDesc{
      "struct RetentionConfig",
      "struct RetentionConfig with 5 elements",
      {
          defaulted<&C::archived_jobs_ttl_ms>("archived_jobs_ttl_ms"),
          defaulted<&C::dead_letter_ttl_ms>("dead_letter_ttl_ms"),
          defaulted<&C::task_logs_ttl_ms>("task_logs_ttl_ms"),
          defaulted<&C::task_metrics_ttl_ms>("task_metrics_ttl_ms"),
          defaulted<&C::job_errors_ttl_ms>("job_errors_ttl_ms"),
      }};
  return kDesc;
}

const RecordDesc<EffectiveRetention>& RecordTraits<EffectiveRetention>::desc() {
  using E = EffectiveRetention;
  static const RecordDesc<E> kDesc{
      "struct EffectiveRetention",
      "struct EffectiveRetention with 5 elements",
      {
          field<&E::enabled>("enabled"),
          field<&E::defaulted>("defaulted"),
          field<&E::namespace_>("namespace"),
          field<&E::reported_at>("reported_at"),
          field<&E::windows>("windows"),
      }};
  return kDesc;
}

}  // namespace json
}  // namespace tovrin
