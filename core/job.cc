// SPDX-License-Identifier: Apache-2.0
// Job construction, status codes and the in-memory newest-first page.
#include "core/job.h"

#include <algorithm>

#include "core/clock.h"
#include "core/uuid7.h"

namespace tovrin {

// Converts job data between its forms: enqueue requests and stored listing rows become Job
// records, jobs become borrowed row views, and statuses become codes or names. Batch requests go
// through new_job one by one, and both kinds of summary row go through convert_rows, told apart by
// its archived flag. Row codes pass through status_from_code first, which keeps the unchecked
// table lookups in status_name and status_text within range. The record description at the end is
// what the JSON codec walks to encode or decode a Job.
JobStatus status_from_code(std::int64_t code) {
  // Tested at 64 bits, before the cast narrows: 4294967297 would otherwise wrap to 1 and read as
  // Running.
  if (code < 0 || code > 5) return JobStatus::kPending;
  return static_cast<JobStatus>(code);
}

std::string_view status_name(JobStatus s) {
  // Reads the JSON codec's own table, so this name and the encoded one cannot drift apart.
  return json::EnumNames<JobStatus>::kNames[static_cast<std::size_t>(s)];
}

std::string_view status_text(JobStatus s) {
  // Indexed by enum value, so the order must match JobStatus: kDead is 4 and gives "dead". A new
  // status needs an entry here and in EnumNames, and a higher bound in status_from_code.
  static constexpr std::string_view kTexts[] = {
      "pending", "running", "complete", "failed", "dead", "cancelled"};
  return kTexts[static_cast<std::size_t>(s)];
}

// Takes the request by value so that strings and payload are moved, not copied. Start and
// completion times, result, error and progress are not assigned and stay absent.
Job new_job(NewJob request) {
  Job job;
  job.created_at = now_ms();
  job.id = request.id ? std::move(*request.id) : new_uuid_v7();
  job.queue = std::move(request.queue);
  job.task_name = std::move(request.task_name);
  job.payload = std::move(request.payload);
  job.priority = request.priority;
  job.scheduled_at = request.scheduled_at;
  job.max_retries = request.max_retries;
  job.timeout_ms = request.timeout_ms;
  job.unique_key = std::move(request.unique_key);
  job.metadata = std::move(request.metadata);
  job.notes = std::move(request.notes);
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  job.namespace_ = std::move(request.namespace_);
  job.debounce_key = std::move(request.debounce_key);
  job.status = JobStatus::kPending;
  job.retry_count = 0;
  job.cancel_requested = false;
  job.has_deps = !request.depends_on.empty();
  return job;
}

std::vector<std::pair<Job, std::vector<std::string>>> jobs_from_requests(
    std::vector<NewJob> requests) {
  std::vector<std::pair<Job, std::vector<std::string>>> out;
  out.reserve(requests.size());
  for (auto& request : requests) {
    // Copied, not moved: new_job still reads depends_on to set has_deps, and an emptied list would
    // mark the job as having no dependencies.
    std::vector<std::string> deps = request.depends_on;
    out.emplace_back(new_job(std::move(request)), std::move(deps));
  }
  return out;
}

JobRowView job_row_view(const Job& job, std::optional<std::string_view> topic,
                        std::optional<std::string_view> subscription_name) {
  return JobRowView{&job, topic, subscription_name};
}

// The rows point into both vectors, so neither may be destroyed, resized or reordered while the
// rows are in use.
std::vector<JobRowView> jobs_row_fold(const std::vector<Job>& jobs,
                                      const std::vector<TopicOrigin>& origins) {
  std::vector<JobRowView> rows;
  rows.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::optional<std::string_view> topic;
    std::optional<std::string_view> sub;
    // Origins pair with jobs by index and may be fewer: with three jobs and one origin, the last
    // two rows get no topic or subscription. Surplus origins are ignored.
    if (i < origins.size()) {
      if (origins[i].first) topic = *origins[i].first;
      if (origins[i].second) sub = *origins[i].second;
    }
    rows.push_back(job_row_view(jobs[i], topic, sub));
  }
  return rows;
}

std::set<std::pair<std::string, std::optional<std::string>>> jobs_index(
    const std::vector<Job>& jobs) {
  std::set<std::pair<std::string, std::optional<std::string>>> keys;
  // The same id in two namespaces gives two keys, and an absent namespace differs from an empty
  // one. Exact repeats collapse into one.
  for (const auto& job : jobs) keys.emplace(job.id, job.namespace_);
  return keys;
}

namespace {

// Newest first: created_at descending, then id descending by bytes.
bool newer(std::int64_t a_at, std::string_view a_id, std::int64_t b_at,
           std::string_view b_id) {
  // Equal time and id give false in both directions, the strict order std::stable_sort requires;
  // it also keeps the cursor's own job off the next page.
  if (a_at != b_at) return a_at > b_at;
  return a_id > b_id;  // string_view compares bytes; a prefix is smaller
}

}  // namespace

std::vector<Job> jobs_sort(std::vector<Job> jobs,
                           const std::optional<JobCursor>& cursor,
                           std::int64_t limit) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    return newer(a.created_at, a.id, b.created_at, b.id);
  });
  std::vector<Job> page;
  if (limit <= 0) return page;
  for (auto& job : jobs) {
    if (static_cast<std::int64_t>(page.size()) >= limit) break;
    // Compares by value, so the cursor's job need not be in the list. With cursor (100, "b"), jobs
    // (101, "a"), (100, "c") and (100, "b") are skipped, while (100, "a") and (99, "z") are kept.
    if (cursor && !newer(cursor->created_at, cursor->id, job.created_at, job.id)) {
      continue;  // not strictly after the cursor
    }
    page.push_back(std::move(job));
  }
  return page;
}

namespace {

// Copies field by field, so a column added to both structs must be added here too, or the job
// silently keeps its default.
Job job_from_summary(JobSummaryRow&& row, bool archived) {
  Job job;
  job.id = std::move(row.id);
  job.queue = std::move(row.queue);
  job.task_name = std::move(row.task_name);
  job.status = status_from_code(row.status);
  job.priority = row.priority;
  job.created_at = row.created_at;
  job.scheduled_at = row.scheduled_at;
  job.started_at = row.started_at;
  job.completed_at = row.completed_at;
  job.retry_count = row.retry_count;
  job.max_retries = row.max_retries;
  job.error = std::move(row.error);
  job.timeout_ms = row.timeout_ms;
  job.unique_key = std::move(row.unique_key);
  job.progress = row.progress;
  job.metadata = std::move(row.metadata);
  job.notes = std::move(row.notes);
  job.cancel_requested = row.cancel_requested != 0;
  job.expires_at = row.expires_at;
  job.result_ttl_ms = row.result_ttl_ms;
  job.namespace_ = std::move(row.namespace_);
  // For archived rows both fields keep their defaults, whatever the row holds; for the others an
  // absent has_deps counts as false.
  if (!archived) {
    job.has_deps = row.has_deps.value_or(0) != 0;
    job.debounce_key = std::move(row.debounce_key);
  }
  return job;
}

std::vector<Job> convert_rows(std::vector<JobSummaryRow>&& rows, bool archived) {
  std::vector<Job> jobs;
  jobs.reserve(rows.size());
  for (auto& row : rows) jobs.push_back(job_from_summary(std::move(row), archived));
  return jobs;
}

}  // namespace

std::vector<Job> jobs_from_summary_rows(std::vector<JobSummaryRow> rows) {
  return convert_rows(std::move(rows), false);
}

std::vector<Job> jobs_from_archived_summary_rows(std::vector<JobSummaryRow> rows) {
  return convert_rows(std::move(rows), true);
}

std::vector<std::pair<Job, std::string>> jobs_from_summary_rows_paired(
    std::vector<JobSummaryRow> rows,
    const std::map<std::string, std::string>& texts) {
  std::vector<std::pair<Job, std::string>> out;
  out.reserve(rows.size());
  // Consumes rows, so the reserve above has to read their count first. The converted jobs live
  // until the loop ends, which makes moving out of them valid.
  for (auto& job : convert_rows(std::move(rows), false)) {
    // The lookup must precede the move below, which takes the id away with the job.
    auto it = texts.find(job.id);
    std::string text = it == texts.end() ? std::string() : it->second;
    out.emplace_back(std::move(job), std::move(text));
  }
  return out;
}

namespace json {

const RecordDesc<Job>& RecordTraits<Job>::desc() {
  // Built once, on the first call. List order is both the order written and the position in the
  // array form, and the 25 in the length text must match the number of entries. An object may omit
  // has_deps or the optional fields, but an array of 24 elements fails at debounce_key, since only
  // defaulted fields may be missing there. payload_in_store is not listed, so it is never encoded.
  static const RecordDesc<Job> kDesc{
      "struct Job",
      "struct Job with 25 elements",
      {
          field<&Job::id>("id"),
          field<&Job::queue>("queue"),
          field<&Job::task_name>("task_name"),
          field<&Job::payload>("payload"),
          field<&Job::status>("status"),
          field<&Job::priority>("priority"),
          field<&Job::created_at>("created_at"),
          field<&Job::scheduled_at>("scheduled_at"),
          field<&Job::started_at>("started_at"),
          field<&Job::completed_at>("completed_at"),
          field<&Job::retry_count>("retry_count"),
          field<&Job::max_retries>("max_retries"),
          field<&Job::result>("result"),
          field<&Job::error>("error"),
          field<&Job::timeout_ms>("timeout_ms"),
          field<&Job::unique_key>("unique_key"),
          field<&Job::progress>("progress"),
          field<&Job::metadata>("metadata"),
          field<&Job::notes>("notes"),
          field<&Job::cancel_requested>("cancel_requested"),
          field<&Job::expires_at>("expires_at"),
          field<&Job::result_ttl_ms>("result_ttl_ms"),
          field<&Job::namespace_>("namespace"),
          field<&Job::has_deps>("has_deps", Presence::kDefaulted),
          field<&Job::debounce_key>("debounce_key"),
      }};
  return kDesc;
}

}  // namespace json
}  // namespace tovrin
