// SPDX-License-Identifier: Apache-2.0
// The two reserved members that a dead-letter round trip leaves in a job's
// metadata: "__origin_job_id" (the first job of a chain of retries from the
// dead-letter store) and "__dlq_retry_count" (how often the chain was
// retried). Shared by every backend's retry_dead and dead-letter move.
// Metadata is free-form text: it is read under the JSON nesting bound, and
// text that is no JSON object within it counts as no metadata.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/job.h"
#include "core/records/dead_letter.h"
#include "core/result.h"

namespace tovrin::storage {

inline constexpr std::string_view kOriginJobIdKey = "__origin_job_id";
inline constexpr std::string_view kDlqRetryCountKey = "__dlq_retry_count";

// Sets "__origin_job_id" in `metadata` (a JSON object) to `origin` when it
// is present and not empty, else keeps a non-empty string already there,
// else writes `fallback`. Cannot fail.
void origin_job_id_metadata(nlohmann::json& metadata,
                            const std::optional<std::string>& origin,
                            std::string_view fallback);

// Refuses caller metadata whose top-level JSON object holds a member named
// with the reserved "__" prefix: those members are the system's (the
// origin decides a durable run's key, and so the idempotency keys that
// reach other services), so a caller must not be able to forge them. Text
// that is no JSON object passes, as the system reads it as no metadata.
// The refusal is the plain error "<what> member '<name>' is reserved:
// members whose names begin with '__' are written by the system".
Status check_caller_metadata(std::string_view what,
                             const std::optional<std::string>& metadata);

// The non-empty string "__origin_job_id" of the job's metadata, or the
// job's own id in every other case. Cannot fail.
std::string origin_job_id(const Job& job);

// The metadata of the job that retry_dead makes from `entry`, as compact
// JSON text with members in ascending key order: the object in the entry's
// job_metadata when that column is present, else in its metadata (text that
// is no JSON object, or nests deeper than the bound, starts empty and the
// other column is not tried), with "__dlq_retry_count" set to the entry's
// count plus one and "__origin_job_id" chosen as origin_job_id_metadata
// does from the entry's origin, falling back to its original job id.
// Cannot fail; no input recurses deeper than the nesting bound.
std::string dlq_retry_metadata(const DeadJobEntry& entry);

// The dead letter of `job` dying with `error` at `now`: a fresh id, the
// job's fields, `metadata` in place of the job's own (which then moves to
// job_metadata), and the count and origin read from the job's metadata
// (the count saturates at the 32-bit maximum, never wrapping). Cannot fail.
DeadJobEntry dead_letter_entry(const Job& job, const std::string& error,
                               const std::optional<std::string>& metadata,
                               bool shed, std::int64_t now);

}  // namespace tovrin::storage
