// SPDX-License-Identifier: Apache-2.0
// ReportSink: where a prefork pool sends the progress values and task-log
// lines that its children report for the jobs they run. An attached
// executor relays them to its scheduler (ExecutorRelay); a worker writes
// them to its storage (StorageReports). The pool calls it only for a job
// the reporting child is running, under a current lease. Calls come from
// the child readers' threads, may block on I/O, and never take the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"  // Bytes

namespace tovrin::worker::prefork {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // `lease` is the reporting dispatch's: the frame carries it.
  virtual void push_progress(const std::string& job_id,
                             const std::optional<std::string>& lease,
                             std::int32_t progress) = 0;
  // `extra` is the line's JSON body as the child sent it, when it had one.
  virtual void push_task_log(const std::string& job_id,
                             const std::optional<std::string>& lease,
                             const std::string& task_name,
                             const std::string& level,
                             const std::string& message,
                             std::optional<Bytes> extra) = 0;
};

}  // namespace tovrin::worker::prefork
