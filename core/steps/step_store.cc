// SPDX-License-Identifier: Apache-2.0
// The limit clamps every step store and the session share.
#include "core/steps/step_store.h"

#include <algorithm>

namespace tovrin::steps {

StepLimits clamp_limits(const StepLimits& limits) {
  return StepLimits{std::min(limits.max_steps, storage::kMaxStepCount),
                    std::min(limits.max_total_bytes, storage::kMaxTotalBytes),
                    std::min(limits.max_result_bytes, storage::kMaxResultBytes)};
}

}  // namespace tovrin::steps
