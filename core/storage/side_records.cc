// SPDX-License-Identifier: Apache-2.0
// Texts of the side records' enumerations.
#include "core/storage/side_records.h"

namespace tovrin::storage {

std::string_view worker_status_text(WorkerStatus status) {
  return status == WorkerStatus::kDraining ? "draining" : "active";
}

}  // namespace tovrin::storage
