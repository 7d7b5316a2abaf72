// SPDX-License-Identifier: Apache-2.0
// The writes of what a running task reports (its progress, its task-log
// lines) are best effort: the task has gone on, and its outcome does not
// depend on them. A write the store refuses for now (a lost connection, a
// busy or full store) is tried again a few times within a short budget and
// then dropped, and so is one the store may have applied although its
// answer never came, when applying it twice stores the same (a progress
// value; never a task-log line, which would be stored twice); one refused
// for good is not tried again. The caller logs what is dropped; the task
// never fails for it. The Python package's tovrin.context applies the same
// rule to the writes a task makes itself.
#pragma once

#include <chrono>
#include <functional>

#include "core/result.h"

namespace tovrin::worker {

inline constexpr int kReportWriteAttempts = 3;
// Before the second attempt; doubled before each later one.
inline constexpr std::chrono::milliseconds kReportRetryDelay{50};
// No attempt starts later than this after the first one started.
inline constexpr std::chrono::milliseconds kReportRetryBudget{2000};

struct ReportWrite {
  Status status;  // of the last attempt
  int attempts = 0;
};

// Runs `write` on the calling thread until it succeeds, fails with an
// error that is not transient (nor of unknown outcome, for a `repeatable`
// write), or has been tried kReportWriteAttempts times or for
// kReportRetryBudget, sleeping between attempts. Cannot fail itself.
ReportWrite write_report(const std::function<Status()>& write,
                         bool repeatable);

}  // namespace tovrin::worker
