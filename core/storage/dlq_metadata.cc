// SPDX-License-Identifier: Apache-2.0
// Reading and writing the reserved dead-letter members of job metadata.
#include "core/storage/dlq_metadata.h"

#include <cstdint>

#include "core/json/free_form.h"

namespace tovrin::storage {

namespace {

// The member as a non-empty string, or empty.
std::string nonempty_string_member(const nlohmann::json& object,
                                   std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

void origin_job_id_metadata(nlohmann::json& metadata,
                            const std::optional<std::string>& origin,
                            std::string_view fallback) {
  std::string chosen;
  if (origin && !origin->empty()) {
    chosen = *origin;
  } else {
    chosen = nonempty_string_member(metadata, kOriginJobIdKey);
    if (chosen.empty()) chosen = std::string(fallback);
  }
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata[std::string(kOriginJobIdKey)] = std::move(chosen);
}

Status check_caller_metadata(std::string_view what,
                             const std::optional<std::string>& metadata) {
  if (!metadata) return ok_status();
  const nlohmann::json doc = json::parse_free_form(*metadata);
  if (!doc.is_object()) return ok_status();
  for (const auto& [name, value] : doc.items()) {
    if (name.starts_with("__")) {
      return CoreError::plain(std::string(what) + " member '" + name +
                              "' is reserved: members whose names begin with "
                              "'__' are written by the system");
    }
  }
  return ok_status();
}

std::string origin_job_id(const Job& job) {
  if (!job.metadata) return job.id;
  const nlohmann::json doc = json::parse_free_form(*job.metadata);
  std::string origin = nonempty_string_member(doc, kOriginJobIdKey);
  return origin.empty() ? job.id : origin;
}

std::string dlq_retry_metadata(const DeadJobEntry& entry) {
  nlohmann::json doc = json::object_or_empty(
      entry.job_metadata ? entry.job_metadata : entry.metadata);
  // In 64 bits: a count at the 32-bit maximum does not overflow.
  const std::int64_t next =
      static_cast<std::int64_t>(entry.dlq_retry_count) + 1;
  doc[std::string(kDlqRetryCountKey)] = next;
  origin_job_id_metadata(doc, entry.origin_job_id, entry.original_job_id);
  return json::dump_free_form(doc);
}

}  // namespace tovrin::storage
