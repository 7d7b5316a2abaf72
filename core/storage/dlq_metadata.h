// SPDX-License-Identifier: Apache-2.0
// The two reserved members that a dead-letter round trip leaves in a job's
// metadata: "__origin_job_id" (the first job of a chain of retries from the
// dead-letter store) and "__dlq_retry_count" (how often the chain was
// retried). Shared by every backend's retry_dead and dead-letter move.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/job.h"

namespace tovrin::storage {

inline constexpr std::string_view kOriginJobIdKey = "__origin_job_id";
inline constexpr std::string_view kDlqRetryCountKey = "__dlq_retry_count";

// Sets "__origin_job_id" in `metadata` (a JSON object) to `origin` when it
// is present and not empty, else keeps a non-empty string already there,
// else writes `fallback`. Cannot fail.
void origin_job_id_metadata(nlohmann::json& metadata,
                            const std::optional<std::string>& origin,
                            std::string_view fallback);

// The non-empty string "__origin_job_id" of the job's metadata, or the
// job's own id in every other case. Cannot fail.
std::string origin_job_id(const Job& job);

}  // namespace tovrin::storage
