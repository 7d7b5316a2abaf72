// SPDX-License-Identifier: Apache-2.0
#include "core/worker/storage_reports.h"

#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/util/utf8.h"
#include "core/worker/prefork/child_process.h"
#include "core/worker/report_writes.h"

namespace tovrin::worker {

namespace {

// Logs a write that did not go through; `what` names the line.
void warn_dropped(const std::string& what, const ReportWrite& done) {
  // Success is silent, so both callers pass their result here unconditionally.
  if (done.status.ok()) return;
  TOVRIN_LOG_WARN(prefork::kPreforkTarget,
                  "[tovrin] could not record " + what + " (" +
                      std::to_string(done.attempts) +
                      (done.attempts == 1 ? " attempt" : " attempts") +
                      "); dropped: " + done.status.error().message());
}

}  // namespace

// The lease is ignored: the write is addressed by job id and namespace alone.
void StorageReports::push_progress(const std::string& job_id,
                                   const std::optional<std::string>&,
                                   std::int32_t progress) {
  // Must come before the cast to unsigned below, which would turn -1 into 4294967295.
  if (progress < 0 || progress > 100) {
    TOVRIN_LOG_WARN(prefork::kPreforkTarget,
                    "[tovrin] dropping progress " + std::to_string(progress) +
                        " of job " + job_id + ": not between 0 and 100");
    return;
  }
  // write_report finishes every attempt and sleep before warn_dropped is entered, so the lambda
  // can capture by reference, and the calling thread is held until then.
  warn_dropped("the progress of job " + job_id,
               write_report(
                   [&] {
                     return storage_->update_progress(
                         job_id, static_cast<std::uint32_t>(progress),
                         namespace_);
                   },
                   /*repeatable=*/true));
}

// Takes the same path as push_progress, but as a write that is not repeatable: only a transient
// error gets another attempt, not an unknown outcome.
void StorageReports::push_task_log(const std::string& job_id,
                                   const std::optional<std::string>&,
                                   const std::string& task_name,
                                   const std::string& level,
                                   const std::string& message,
                                   std::optional<Bytes> extra) {
  // Converted once, ahead of the attempts, so each one sends the same text. An absent extra stays
  // nullopt, while one that is present but empty still sets a value.
  std::optional<std::string> extra_text;
  if (extra) {
    extra_text = utf8_lossy(std::string_view(
        reinterpret_cast<const char*>(extra->data()), extra->size()));
  }
  warn_dropped("a task log line of job " + job_id,
               write_report(
                   [&] {
                     // The lambda may run up to three times, so extra_text is passed without being
                     // moved from.
                     return storage_->write_task_log(job_id, task_name, level,
                                                     message, extra_text,
                                                     namespace_);
                   },
                   /*repeatable=*/false));
}

}  // namespace tovrin::worker
