// SPDX-License-Identifier: Apache-2.0
// The watch over the store's database file: one error record per change.
#include "core/scheduler/database_file_watch.h"

#include "core/log.h"
#include "core/scheduler/periodic.h"

namespace tovrin::scheduler {

void DatabaseFileWatch::run() {
  if (!check_) return;
  Status file = check_();
  if (file.ok()) {
    reported_.reset();
    return;
  }
  const std::string& text = file.error().message();
  if (reported_ == text) return;
  TOVRIN_LOG_ERROR(kMaintenanceTarget, text);
  reported_ = text;
}

}  // namespace tovrin::scheduler
