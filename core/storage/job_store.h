// SPDX-License-Identifier: Apache-2.0
// JobStore: jobs as applications see them: enqueueing, reading, listing,
// counting and cancelling. One role of the storage interface (storage.h); the
// scheduler, the workers and the Python face each depend on the roles they use.
// Every backend builds every operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/job.h"
#include "core/options/debounce.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/side_records.h"
#include "core/storage/step_store.h"

namespace tovrin::storage {

class JobStore {
 public:
  virtual ~JobStore() = default;

  // Each stores the job and its dependency links in one atomic write (a
  // writing transaction on SQL, a MULTI/EXEC or a script on Redis) after
  // checking every dependency; a refused dependency is "dependency not
  // found: ..." and nothing is written.
  virtual Result<Job> enqueue(NewJob request) const = 0;
  // All or nothing; jobs in request order.
  virtual Result<std::vector<Job>> enqueue_batch(
      std::vector<NewJob> requests) const = 0;
  // (job, existing): existing is true when a live (Pending or Running) job
  // of the same namespace already held the unique key; nothing is inserted.
  virtual Result<std::pair<Job, bool>> enqueue_unique(NewJob request) const = 0;
  virtual Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(
      std::vector<NewJob> requests) const = 0;
  // One pending, unclaimed job per debounce key; a later enqueue slides its
  // due time (bounded by max_wait_ms) and may replace its payload.
  virtual Result<Job> enqueue_debounced(
      NewJob request, const DebounceOptions& options) const = 0;
  // The jobs of a topic publish, each created or the live job already
  // holding its unique key, in request order.
  virtual Result<std::vector<Job>> publish(
      std::vector<NewJob> requests) const = 0;
  // The live row, else the archived one; a namespace given must match.
  virtual Result<std::optional<Job>> get_job(
      const std::string& id, const std::optional<std::string>& ns) const = 0;
  // get_job for a reader that judges the job by its fields and hands its
  // payload on only to the store (the result handler's failure path): an
  // engine may leave a large payload in the store (Job::payload_in_store,
  // `payload` empty), as a claim does.
  virtual Result<std::optional<Job>> get_job_fields(
      const std::string& id, const std::optional<std::string>& ns) const {
    return get_job(id, ns);
  }
  // get_job of each id, in order; an engine whose reads cost a round trip
  // each reads them together.
  virtual Result<std::vector<std::optional<Job>>> get_jobs(
      const std::vector<std::string>& ids,
      const std::optional<std::string>& ns) const {
    std::vector<std::optional<Job>> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
      out.push_back(std::move(job));
    }
    return out;
  }
  virtual Result<std::vector<Job>> list_jobs_filtered(
      const JobFilter& filter, std::int64_t limit,
      std::int64_t offset) const = 0;
  virtual Result<std::vector<Job>> list_jobs_filtered_after(
      const JobFilter& filter, std::int64_t limit,
      const std::optional<JobCursor>& cursor) const = 0;
  // Live and archived counts are added (a status present in both tables
  // counts both rows).
  virtual Result<QueueStats> stats(
      const std::optional<std::string>& ns) const = 0;
  virtual Result<QueueStats> stats_by_queue(
      const std::string& queue, const std::optional<std::string>& ns) const = 0;
  virtual Result<std::map<std::string, QueueStats>> stats_all_queues(
      const std::optional<std::string>& ns) const = 0;
  virtual Result<bool> is_cancel_requested(
      const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<std::string>> get_dependents(
      const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<std::string>> get_dependencies(
      const std::string& id, const std::optional<std::string>& ns) const = 0;
  // A Pending job and, in the same transaction, its pending dependents at
  // any depth. False when the job was not Pending in the namespace.
  virtual Result<bool> cancel_job(
      const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Status cancel_cascade(const std::string& root_id,
                                const std::string& reason,
                                const std::optional<std::string>& ns) const = 0;
  virtual Result<bool> request_cancel(
      const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const = 0;
  virtual Result<std::uint64_t> revoke_task(
      const std::string& task_name) const = 0;
  virtual Result<std::uint64_t> purge_queue(const std::string& queue) const = 0;
  virtual Status update_progress(
      const std::string& id, std::uint32_t progress,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::int64_t> count_running_by_task(
      const std::string& task_name,
      const std::optional<std::string>& ns) const = 0;
  virtual Result<std::int64_t> count_pending_by_queue(
      const std::string& queue) const = 0;

  // Listings without the extended filters (list_jobs_filtered with only
  // status, queue, task name and namespace set).
  Result<std::vector<Job>> list_jobs(std::optional<std::int32_t> status,
                                     std::optional<std::string> queue,
                                     std::optional<std::string> task_name,
                                     std::int64_t limit, std::int64_t offset,
                                     std::optional<std::string> ns) const;
  Result<std::vector<Job>> list_jobs_after(
      std::optional<std::int32_t> status, std::optional<std::string> queue,
      std::optional<std::string> task_name, std::int64_t limit,
      const std::optional<JobCursor>& cursor,
      std::optional<std::string> ns) const;
};

}  // namespace tovrin::storage
