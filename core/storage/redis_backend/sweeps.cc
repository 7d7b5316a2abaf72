// SPDX-License-Identifier: Apache-2.0
// The maintenance sweeps over live jobs on Redis: expiring due Pending
// jobs (each a compare-and-write archive move, so a job a worker started
// meanwhile is left alone and none is archived twice; their Pending
// dependents are cancelled too), and the two read-only scans the scheduler
// acts on: Running jobs past their timeout (and the owners of jobs'
// claims), and Running jobs whose claim names an owner that is not alive.
//
// The sweeps run on the scheduler's tick thread and walk a whole status
// index, so they read the documents (and claims) a page at a time: one
// exchange per page, not one per job. They judge a job by its fields
// alone, so a large document is looked at by its ends (job_docs.h): its
// payload, read on every turn, held the tick for seconds and the worker's
// memory at several times its size.
#include <algorithm>
#include <set>
#include <string_view>

#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/claim_check.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

// False only when no "expires_at" key in the document carries a value
// other than null: such a job cannot be due for expiry, and its document
// need not be decoded. Inside JSON strings a quote is always escaped, so
// the text below appears only as a key.
bool may_expire(std::string_view doc) {
  constexpr std::string_view kKey = "\"expires_at\":";
  for (std::size_t at = doc.find(kKey); at != std::string_view::npos;
       at = doc.find(kKey, at + kKey.size())) {
    if (!doc.substr(at + kKey.size()).starts_with("null")) return true;
  }
  return false;
}

// Hands `ids` to `page` kHistoryBatch at a time, the first error ending
// the walk.
template <class Page>
Status for_pages(const std::vector<std::string>& ids, Page page) {
  for (std::size_t at = 0; at < ids.size(); at += kHistoryBatch) {
    const std::size_t end = std::min(ids.size(), at + kHistoryBatch);
    TOVRIN_TRY(
        page(std::vector<std::string>(ids.begin() + at, ids.begin() + end)));
  }
  return ok_status();
}

}  // namespace

Argv RedisBackend::job_keys(const std::vector<std::string>& ids) const {
  Argv out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(keys_.job(id));
  return out;
}

Result<std::vector<std::string>> RedisBackend::members(
    RedisConnection& conn, const std::string& set_key) const {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"SMEMBERS", set_key}));
  return std::move(r).as_texts();
}

Result<std::uint64_t> RedisBackend::expire_pending_jobs(
    std::int64_t now) const {
  std::vector<std::string> expired;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        members(*conn, keys_.status_set(JobStatus::kPending)));
    TOVRIN_TRY(
        for_pages(ids, [&](const std::vector<std::string>& page) -> Status {
          TOVRIN_ASSIGN_OR_RETURN(
              std::vector<std::optional<LookedAt>> texts,
              look_at_jobs(*conn, keys_, page, 0, page.size()));
          for (std::size_t i = 0; i < page.size(); ++i) {
            if (!texts[i] || !may_expire(texts[i]->text)) continue;
            TOVRIN_ASSIGN_OR_RETURN(Job seen, json::decode<Job>(texts[i]->text));
            if (seen.status != JobStatus::kPending || !seen.expires_at ||
                !(*seen.expires_at < now)) {
              continue;
            }
            // Due as read: archived by a compare-and-write of a fresh read, so
            // a job started or archived meanwhile is left as it is.
            TOVRIN_ASSIGN_OR_RETURN(
                bool done,
                with_fresh_job<bool>(
                    *conn, keys_, page[i],
                    [&](const std::optional<StoredJob>& read)
                        -> Result<std::optional<bool>> {
                      if (!read || read->job.status != JobStatus::kPending ||
                          !read->job.expires_at ||
                          !(*read->job.expires_at < now)) {
                        return std::optional<bool>(false);
                      }
                      Job job = read->job;
                      set_status(job, JobStatus::kCancelled);
                      job.completed_at = now;
                      job.error = "expired";
                      TOVRIN_ASSIGN_OR_RETURN(
                          CasResult r,
                          archive_job(*conn, keys_, *read, job, now,
                                      std::nullopt, Cascade::kPending));
                      if (r == CasResult::kStale) return std::optional<bool>();
                      return std::optional<bool>(true);
                    },
                    ReadForm::kFields));
            if (done) expired.push_back(page[i]);
          }
          return ok_status();
        }));
  }
  // The cascades of the jobs expired here, and of any job whose cascade an
  // error or a crash cut short earlier.
  TOVRIN_TRY(finish_cascades());
  return static_cast<std::uint64_t>(expired.size());
}

Result<std::vector<Job>> RedisBackend::list_timed_out_jobs(
    std::int64_t now, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> ids,
      members(*conn, keys_.status_set(JobStatus::kRunning)));
  std::vector<Job> out;
  TOVRIN_TRY(
      for_pages(ids, [&](const std::vector<std::string>& page) -> Status {
        TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> docs,
                                read_job_fields(*conn, job_keys(page)));
        for (std::optional<Job>& job : docs) {
          if (!job || !in_namespace(*job, ns) || !job->started_at) continue;
          std::int64_t deadline = 0;
          const bool fits = !__builtin_add_overflow(*job->started_at,
                                                    job->timeout_ms, &deadline);
          if (fits && deadline >= now) continue;
          out.push_back(std::move(*job));
        }
        return ok_status();
      }));
  return out;
}

Result<std::vector<std::optional<std::string>>> RedisBackend::claim_owners(
    const std::vector<std::string>& job_ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(job_ids.size());
  if (job_ids.empty()) return out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const DocKey claim_key = [this](const std::string& id) {
    return keys_.exec_claim(id);
  };
  TOVRIN_TRY(
      for_pages(job_ids, [&](const std::vector<std::string>& page) -> Status {
        TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims,
                                read_texts(*conn, page, claim_key));
        for (std::optional<std::string>& claim : claims) {
          out.push_back(claim ? std::optional<std::string>(claim_owner(*claim))
                              : std::nullopt);
        }
        return ok_status();
      }));
  return out;
}

Result<std::vector<std::pair<Job, std::string>>>
RedisBackend::recover_orphaned_jobs(
    const std::vector<std::string>& live_owners, std::int64_t /*now*/,
    const std::optional<std::string>& ns) const {
  std::vector<std::pair<Job, std::string>> out;
  // No live owner known: every claim would look orphaned; take none.
  if (live_owners.empty()) return out;
  const std::set<std::string> live(live_owners.begin(), live_owners.end());
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> ids,
      members(*conn, keys_.status_set(JobStatus::kRunning)));
  const DocKey claim_key = [this](const std::string& id) {
    return keys_.exec_claim(id);
  };
  TOVRIN_TRY(
      for_pages(ids, [&](const std::vector<std::string>& page) -> Status {
        // Claims first: the documents of jobs whose owner is alive are never
        // read.
        TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims,
                                read_texts(*conn, page, claim_key));
        std::vector<std::string> orphans;
        std::vector<std::string> owners;
        for (std::size_t i = 0; i < page.size(); ++i) {
          // A Running job without a claim is left alone.
          if (!claims[i]) continue;
          std::string owner = claim_owner(*claims[i]);
          if (live.contains(owner)) continue;
          orphans.push_back(page[i]);
          owners.push_back(std::move(owner));
        }
        if (orphans.empty()) return ok_status();
        TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> docs,
                                read_job_fields(*conn, job_keys(orphans)));
        for (std::size_t i = 0; i < orphans.size(); ++i) {
          std::optional<Job>& job = docs[i];
          if (!job || !in_namespace(*job, ns) ||
              job->status != JobStatus::kRunning) {
            continue;
          }
          out.emplace_back(std::move(*job), std::move(owners[i]));
        }
        return ok_status();
      }));
  return out;
}

}  // namespace tovrin::storage::redis_backend
