// SPDX-License-Identifier: Apache-2.0
#include "core/worker/report_writes.h"

#include <thread>
#include <utility>

namespace tovrin::worker {

// Calls write in a loop and returns the last status with the number of calls made. The sleeps are
// 50 ms, then 100 ms; the budget check counts the coming sleep, so slow writes can end the loop
// before the third attempt.
ReportWrite write_report(const std::function<Status()>& write,
                         bool repeatable) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds delay = kReportRetryDelay;
  for (int attempts = 1;; ++attempts) {
    Status status = write();
    const bool again =
        !status.ok() &&
        (status.error().is_transient() ||
         (repeatable && status.error().outcome_unknown())) &&
        attempts < kReportWriteAttempts &&
        std::chrono::steady_clock::now() + delay - start <= kReportRetryBudget;
    if (!again) return ReportWrite{std::move(status), attempts};
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
}

}  // namespace tovrin::worker
