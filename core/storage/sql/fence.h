// SPDX-License-Identifier: Apache-2.0
// The claim fence rule over what its two reads found, shared by the fence
// check of one job (SqlBackend::claim_fence) and the batch completion,
// which reads the jobs and claims of a whole batch at once. Pure functions;
// they cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job_outcomes.h"

namespace tovrin::storage::sqlops {

// A claim row as the fence reads it.
struct FenceClaim {
  std::string owner;
  std::optional<std::int64_t> epoch;
};

// The job passes while Running (status 1) at the fence's attempt and, when a
// namespace is asked for, in exactly that namespace.
bool job_passes_fence(std::int64_t status, std::int32_t retry_count,
                      const std::optional<std::string>& job_ns,
                      const ClaimFence& fence,
                      const std::optional<std::string>& ns);

// A claim row passes when it names the owner and, when both sides carry an
// epoch, the same epoch. No row passes only a caller without an epoch.
bool claim_passes_fence(const std::optional<FenceClaim>& claim,
                        const ClaimFence& fence);

}  // namespace tovrin::storage::sqlops
