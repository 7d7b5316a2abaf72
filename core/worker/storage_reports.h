// SPDX-License-Identifier: Apache-2.0
// StorageReports: the ReportSink of a worker's prefork pool. The progress
// values and task-log lines a child reports for its running job are written
// to the worker's storage, as the in-process worker's tasks write them
// themselves, so they arrive whatever the child's application is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/storage.h"
#include "core/worker/prefork/report_sink.h"

namespace tovrin::worker {

class StorageReports final : public prefork::ReportSink {
 public:
  // `ns` is the worker's namespace, which its jobs carry.
  StorageReports(storage::Storage storage, std::optional<std::string> ns)
      : storage_(std::move(storage)), namespace_(std::move(ns)) {}

  // Each writes one row on the calling thread (a child's reader), as a
  // best-effort report (report_writes.h): a store that refuses for now is
  // asked a few more times. A value out of 0..100, or a write still
  // refused then, is logged and dropped: the task has already gone on.
  // Cannot fail.
  void push_progress(const std::string& job_id,
                     const std::optional<std::string>& lease,
                     std::int32_t progress) override;
  // `extra` (the line's JSON text) is read as UTF-8, invalid sequences
  // replaced by U+FFFD.
  void push_task_log(const std::string& job_id,
                     const std::optional<std::string>& lease,
                     const std::string& task_name, const std::string& level,
                     const std::string& message,
                     std::optional<Bytes> extra) override;

 private:
  const storage::Storage storage_;
  const std::optional<std::string> namespace_;
};

}  // namespace tovrin::worker
