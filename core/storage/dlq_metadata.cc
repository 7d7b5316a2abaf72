// SPDX-License-Identifier: Apache-2.0
// Reading and writing the reserved dead-letter members of job metadata.
#include "core/storage/dlq_metadata.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/json/free_form.h"
#include "core/uuid7.h"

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
  // An empty origin counts as absent, so it cannot overwrite an id already in the metadata.
  if (origin && !origin->empty()) {
    chosen = *origin;
  } else {
    chosen = nonempty_string_member(metadata, kOriginJobIdKey);
    if (chosen.empty()) chosen = std::string(fallback);
  }
  // Indexing by key throws on an array, string or number, so anything but an object is replaced
  // first, and its content is dropped.
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata[std::string(kOriginJobIdKey)] = std::move(chosen);
}

Status check_caller_metadata(std::string_view what,
                             const std::optional<std::string>& metadata) {
  if (!metadata) return ok_status();
  const nlohmann::json doc = json::parse_free_form(*metadata);
  if (!doc.is_object()) return ok_status();
  for (const auto& [name, value] : doc.items()) {
    // Refuses the whole prefix, not just the two keys used here. Only top-level names are looked
    // at: {"a": {"__x": 1}} passes.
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
  // Overwrites any count already in the text, since the entry's own count is the one that decides:
  // an entry at 2 writes 3, which dlq_marks reads back if the new job dies too.
  doc[std::string(kDlqRetryCountKey)] = next;
  origin_job_id_metadata(doc, entry.origin_job_id, entry.original_job_id);
  return json::dump_free_form(doc);
}

namespace {

// The "__dlq_retry_count" and "__origin_job_id" members of a job's metadata.
struct DlqMarks {
  std::int32_t retry_count = 0;
  // Stays unset when the member is missing, empty or no string; dead_letter_entry then uses the
  // job's own id.
  std::optional<std::string> origin;
};

DlqMarks dlq_marks(const std::optional<std::string>& metadata) {
  DlqMarks marks;
  if (!metadata) return marks;
  const nlohmann::json doc = json::parse_free_form(*metadata);
  if (!doc.is_object()) return marks;
  // The count saturates at the 32-bit maximum: one written past it (the
  // retry of an entry at the maximum) must not wrap to a negative count,
  // which every auto-retry cap would admit again.
  if (auto it = doc.find(std::string(kDlqRetryCountKey)); it != doc.end()) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values, and reading a huge one as int64 could turn it negative. 2147483648 becomes
    // 2147483647.
    if (it->is_number_unsigned()) {
      marks.retry_count = static_cast<std::int32_t>(std::min<std::uint64_t>(
          it->get<std::uint64_t>(), static_cast<std::uint64_t>(kMax)));
    } else if (it->is_number_integer()) {
      // Reached by negative numbers, which are raised to 0. A count stored as a fraction or a
      // string matches neither branch and stays 0.
      marks.retry_count = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, kMax));
    }
  }
  std::string origin = nonempty_string_member(doc, kOriginJobIdKey);
  if (!origin.empty()) marks.origin = std::move(origin);
  return marks;
}

}  // namespace

DeadJobEntry dead_letter_entry(const Job& job, const std::string& error,
                               const std::optional<std::string>& metadata,
                               bool shed, std::int64_t now) {
  // Read from the job's own metadata, not from the `metadata` argument, which may replace it in
  // the entry and need not carry the two members.
  const DlqMarks marks = dlq_marks(job.metadata);
  DeadJobEntry e;
  e.id = new_uuid_v7();
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload;
  e.error = error;
  e.retry_count = job.retry_count;
  e.failed_at = now;
  e.metadata = metadata ? metadata : job.metadata;
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.namespace_ = job.namespace_;
  e.dlq_retry_count = marks.retry_count;
  e.shed = shed;
  // Keeps the first id along a chain: job A dies with origin A, its retry B carries A in its
  // metadata, and when B dies the entry has original_job_id B but origin A.
  e.origin_job_id = marks.origin ? marks.origin : job.id;
  // dlq_retry_metadata prefers this column, so a retry starts from what the job carried and not
  // from the metadata given at its death. Left unset without a replacement, as `e.metadata` then
  // already holds the job's own.
  if (metadata) e.job_metadata = job.metadata;
  return e;
}

}  // namespace tovrin::storage
