// SPDX-License-Identifier: Apache-2.0
// The job record shared by every layer: the enqueue path builds it, the SQL
// backends store it as a `jobs` row, Redis stores its JSON document, the
// scheduler dispatches it and Python sees it as a PyJob.
//
// Job lifecycle
//
//   Pending --claim--> Running --success--> Complete
//      ^                  |  \--failure, retries left--> Pending (retry)
//      |                  |  \--failure, none left-----> Dead (dead letter)
//      |                  \----cancel-------------------> Cancelled
//      \--(expiry, cancel of a Pending job)------------> Cancelled
//   Failed: a finished job whose last attempt failed and was not retried.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"

namespace tovrin {

enum class JobStatus : std::int32_t {
  kPending = 0,
  kRunning = 1,
  kComplete = 2,
  kFailed = 3,
  kDead = 4,
  kCancelled = 5,
};

// Stored code (0 to 5).
inline std::int32_t status_code(JobStatus s) {
  return static_cast<std::int32_t>(s);
}
// Any code outside 0..5, negative ones included, reads as Pending.
JobStatus status_from_code(std::int64_t code);
// "Pending" ... "Cancelled": the name JSON documents carry.
std::string_view status_name(JobStatus s);
// "pending" ... "cancelled": the Python-facing text.
std::string_view status_text(JobStatus s);

struct Job {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::kPending;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  bool has_deps = false;
  std::optional<std::string> debounce_key;
  // Not stored: set on a claimed job whose payload (over
  // storage::kPayloadClaimBytes) was left in the store, so the claim never
  // moves it; `payload` is empty until the thread about to start the job
  // reads it (ClaimStore::read_payload).
  bool payload_in_store = false;

  bool operator==(const Job&) const = default;
};

// The enqueue request that Job::create turns into a new Pending job.
struct NewJob {
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::int32_t priority = 0;
  std::int64_t scheduled_at = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  std::optional<std::string> debounce_key;
  std::vector<std::string> depends_on;
  // The id the job gets; a fresh UUIDv7 when absent. A caller that chooses
  // it can tell afterwards whether an enqueue whose answer it never got
  // stored the job. An enqueue refuses an id a live job already has.
  std::optional<std::string> id;
};

// Builds a Pending job with the request's id (else a fresh UUIDv7) and
// created_at = now_ms().
// `depends_on` only decides has_deps; callers that store dependency rows
// copy it first. Cannot fail.
Job new_job(NewJob request);

// One (job, copy of its depends_on) pair per request, in request order.
std::vector<std::pair<Job, std::vector<std::string>>> jobs_from_requests(
    std::vector<NewJob> requests);

// The insertable `jobs` row: a view borrowing from the job, plus the topic
// origin passed beside it. cancel_requested is always written as 0.
struct JobRowView {
  const Job* job;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> subscription_name;
};
JobRowView job_row_view(const Job& job,
                        std::optional<std::string_view> topic,
                        std::optional<std::string_view> subscription_name);
using TopicOrigin =
    std::pair<std::optional<std::string>, std::optional<std::string>>;
std::vector<JobRowView> jobs_row_fold(const std::vector<Job>& jobs,
                                      const std::vector<TopicOrigin>& origins);

// (id, namespace) keys of a batch, to recognise jobs of the same batch.
std::set<std::pair<std::string, std::optional<std::string>>> jobs_index(
    const std::vector<Job>& jobs);

// Newest first (created_at desc, then id desc by bytes), strictly after the
// cursor when one is given, at most `limit` jobs (none when limit <= 0).
struct JobCursor {
  std::int64_t created_at;
  std::string id;
};
std::vector<Job> jobs_sort(std::vector<Job> jobs,
                           const std::optional<JobCursor>& cursor,
                           std::int64_t limit);

// A listing row of `jobs` or `archived_jobs`: every column but payload and
// result, with status and cancel_requested as stored. Archived rows have no
// has_deps or debounce_key column; those stay absent.
struct JobSummaryRow {
  std::string id;
  std::string queue;
  std::string task_name;
  std::int64_t status = 0;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t cancel_requested = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  std::optional<std::int64_t> has_deps;
  std::optional<std::string> debounce_key;
};

// Rows to jobs: empty payload, no result; an unknown status code reads as
// Pending and any non-zero cancel_requested as true. Cannot fail.
std::vector<Job> jobs_from_summary_rows(std::vector<JobSummaryRow> rows);
// The same for archived rows: no debounce key, has_deps false.
std::vector<Job> jobs_from_archived_summary_rows(std::vector<JobSummaryRow> rows);
// Summary rows to jobs, each paired with the text the map holds for its id
// (empty when absent).
std::vector<std::pair<Job, std::string>> jobs_from_summary_rows_paired(
    std::vector<JobSummaryRow> rows,
    const std::map<std::string, std::string>& texts);

namespace json {
template <>
struct EnumNames<JobStatus> {
  static constexpr std::string_view kNames[] = {
      "Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"};
};
template <>
struct RecordTraits<Job> {
  static const RecordDesc<Job>& desc();
};
}  // namespace json

}  // namespace tovrin
